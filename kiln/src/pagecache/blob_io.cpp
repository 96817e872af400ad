// Blob file write, read, removal and recovery-time collection.
#include "pagecache/blob_io.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "base/log.hpp"
#include "base/read_open.hpp"
#include "file_io.hpp"

namespace kiln {

namespace {
// Stores, loads and deletes the files holding updates that are kept outside the log, one file per
// lsn, so the lsn alone leads back to the path. The writer and the reader share a fixed 5-byte
// head, and both compute the checksum over the kind byte first and the update second; a change to
// one side must be made in the other. Writing, reading and single removal first confirm that the
// database directory is still in place. Recovery instead scans the whole directory and decides
// from the file names alone, without opening a blob.
constexpr const char* kTarget = "kiln::pagecache::blob_io";
}

Result<void> write_blob(const ConfigInner& config, Lsn lsn, MessageKind kind,
                        std::span<const std::uint8_t> update) {
    TRY(config.check_directory_in_place());
    auto path = config.blob_path(lsn);
    // O_EXCL makes an lsn whose file already exists an error, so an earlier blob is never
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return base::fail(Error::io_errno(errno));
    DataFile file(fd, path);
    std::uint8_t kind_byte = static_cast<std::uint8_t>(kind);
    // The kind byte's checksum seeds the one over the update, giving one CRC over both in file
    // order without joining them in a buffer.
    std::uint32_t crc = crc32(update, crc32({&kind_byte, 1}));
    std::uint8_t head[5];
    write_u32_le(crc, head);
    head[4] = kind_byte;
    TRY(file.pwrite_all({head, 5}, 0));
    // A 100-byte update makes a 105-byte file: CRC in bytes 0 to 3, kind in byte 4, update from
    // byte 5.
    TRY(file.pwrite_all(update, 5));
    if (!config.temporary) {
        TRY(file.sync_all());
        // Syncing the file does not by itself make its new directory entry durable, so the parent
        // directory is synced too.
        TRY(fsync_dir(path.parent_path()));
    }
    VLOG_TRACE(kTarget, "successfully wrote blob at {}", path.string());
    return {};
}

Result<std::pair<MessageKind, std::vector<std::uint8_t>>> read_blob(const ConfigInner& config, Lsn lsn) {
    // Under a moved directory's old name the same lsn may name another database's blob.
    TRY(config.check_directory_in_place());
    auto path = config.blob_path(lsn);
    int fd = base::open_for_reading(path.c_str());
    if (fd < 0) {
        // errno is captured before the logging call, which could change it.
        auto err = Error::io_errno(errno);
        VLOG_DEBUG(kTarget, "failed to open file for blob read at {}: {}", path.string(),
                   err.io_error()->display());
        return base::fail(err);
    }
    DataFile file(fd, path);
    std::uint8_t head[5];
    if (auto r = file.pread_exact({head, 4}, 0); !r) {
        VLOG_DEBUG(kTarget, "failed to read the initial CRC bytes in the blob at {}: {}",
                   path.string(), r.error().to_string());
        return base::fail(r.error());
    }
    if (auto r = file.pread_exact({head + 4, 1}, 4); !r) {
        VLOG_DEBUG(kTarget, "failed to read the initial CRC bytes in the blob at {}: {}",
                   path.string(), r.error().to_string());
        return base::fail(r.error());
    }
    auto len = file.len();
    if (!len) {
        VLOG_DEBUG(kTarget, "failed to read data after the CRC bytes in blob at {}: {}",
                   path.string(), len.error().to_string());
        return base::fail(len.error());
    }
    // A 105-byte file yields a 100-byte update and a 5-byte file an empty one; the comparison
    // keeps the subtraction from going below zero.
    std::vector<std::uint8_t> rest(*len > 5 ? static_cast<std::size_t>(*len - 5) : 0);
    if (auto r = file.pread_exact(rest, 5); !r) {
        VLOG_DEBUG(kTarget, "failed to read data after the CRC bytes in blob at {}: {}",
                   path.string(), r.error().to_string());
        return base::fail(r.error());
    }
    std::uint32_t stored = read_u32_le(head);
    // The kind byte is decoded only after this check, so a damaged one is reported as corruption.
    if (crc32(rest, crc32({head + 4, 1})) != stored) {
        VLOG_WARN(kTarget, "blob {} failed crc check!", lsn);
        return base::fail(Error::corruption(DiskPtr::blob_at(0, lsn)));
    }
    return std::make_pair(message_kind_from_byte(head[4]), std::move(rest));
}

void remove_blob_file(const ConfigInner& config, Lsn lsn) {
    auto path = config.blob_path(lsn);
    // Checked before the unlink, because the path may by now lead into another database's
    // directory.
    if (auto in_place = config.check_directory_in_place(); !in_place) {
        VLOG_DEBUG(kTarget, "not removing blob at {}: {}", path.string(), in_place.error().to_string());
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        VLOG_DEBUG(kTarget, "removing blob at {} failed: {}", path.string(),
                   IoError::from_errno(errno).display());
    } else {
        VLOG_TRACE(kTarget, "successfully removed blob at {}", path.string());
    }
}

Result<void> gc_blobs(const ConfigInner& config, Lsn stable_lsn) {
    auto dir_path = config.get_path() / "blobs";
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) return base::fail(Error::io_errno(errno));
    VLOG_DEBUG(kTarget, "gc_blobs removing any blob with an lsn above {}", stable_lsn);
    // Names are gathered first and unlinked after the scan, so the directory does not change under
    // readdir and a failed scan removes nothing.
    std::vector<std::filesystem::path> doomed;
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        std::string_view digits = name;
        // from_chars accepts no leading plus, so it is stripped here: "+12" reads as 12.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::int64_t lsn = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), lsn);
        // The whole name must be a number: "12a" stops early, "+" leaves no digits, and "+-12" is
        // caught by the last test. Such files are logged and kept.
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
            (name.front() == '+' && digits.front() == '-')) {
            VLOG_WARN(kTarget, "blobs directory contains unparsable path ({}): {}",
                      (dir_path / name).string(), "invalid digit found in string");
            continue;
        }
        // With a stable_lsn of 500, blob 499 stays and blob 500 goes.
        if (lsn >= stable_lsn) doomed.push_back(dir_path / name);
    }
    // Saved before closedir, which may overwrite errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return base::fail(Error::io_errno(err));
    if (!doomed.empty()) {
        VLOG_WARN(kTarget, "removing {} blobs that have a higher lsn than our stable log: {}",
                  doomed.size(), stable_lsn);
        // The first failed unlink ends the pass with an error; files already removed stay removed.
        for (const auto& path : doomed)
            if (::unlink(path.c_str()) != 0) return base::fail(Error::io_errno(errno));
    }
    return {};
}

}  // namespace kiln
