// POSIX file helpers of the engine.
#include "file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/fork_locks.hpp"
#include "base/read_open.hpp"

namespace kiln {

// A child of fork shares the data file's open file description, and with it the parent's lock on
// the database: the parent's close would not free the directory for as long as a child forked
// while it was open lives. The child gets a read-only descriptor of its own instead.
DataFile::DataFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
    // Runs for every DataFile, including the short-lived ones in write_whole_file and
    // read_whole_file; the destructor undoes it.
    base::keep_lock_from_children(fd_, path_);
}

DataFile::~DataFile() {
    if (fd_ < 0) return;
    // Has to precede the close: once closed, the descriptor number can be reused by another
    // thread's open, and the entry would then refer to the wrong file.
    base::forget_lock_holder(fd_);
    ::close(fd_);
}

Result<void> DataFile::pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
    // Handles partial writes: if 4 of 10 bytes at offset 100 go out, the next round writes 6 at
    // 104. An empty span succeeds without a system call, and after a failure the earlier pieces
    // stay written.
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(Error::io_errno(errno));
        }
        // Without this exit a call that makes no progress would loop forever.
        if (n == 0)
            return base::fail(Error::io_custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> DataFile::pread_exact(std::span<std::uint8_t> bytes, std::uint64_t offset) const {
    while (!bytes.empty()) {
        ssize_t n = ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(Error::io_errno(errno));
        }
        // Zero means end of file. Reading 8 bytes at offset 96 of a 100-byte file gets 4, then 0,
        // and fails with those 4 already in the caller's buffer.
        if (n == 0)
            return base::fail(Error::io_custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> DataFile::sync_all() const {
    // Not retried, even on EINTR; the caller decides what a failed sync means.
    if (::fsync(fd_) != 0) return base::fail(Error::io_errno(errno));
    return {};
}

Result<void> DataFile::set_len(std::uint64_t len) const {
    // A `len` beyond the current end extends the file with zeros. This call does not take
    // shrink_mu_.
    while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return base::fail(Error::io_errno(errno));
    }
    return {};
}

Result<void> DataFile::shrink_to(std::uint64_t len) const {
    // Covers the length check and the cut together. Otherwise, on a 100-byte file, a call for 80
    // could read 100, let a call for 50 finish, then extend the file to 80.
    std::lock_guard lock(shrink_mu_);
    if (TRY(this->len()) <= len) return {};
    return set_len(len);
}

Result<std::uint64_t> DataFile::len() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return base::fail(Error::io_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> DataFile::room_to_grow() const {
    struct statvfs vfs {};
    if (::fstatvfs(fd_, &vfs) != 0) return base::fail(Error::io_errno(errno));
    std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    struct rlimit limit {};
    // If the limit cannot be read, only the volume's free space counts.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t length = TRY(len());
        const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
        // The comparison keeps the unsigned subtraction from wrapping: a cap of 100 with a length
        // of 120 gives 0.
        room = std::min(room, cap > length ? cap - length : 0);
    }
    return room;
}

Result<void> fsync_path(const std::filesystem::path& path, bool directory) {
    int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(Error::io_errno(errno));
    int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return base::fail(Error::io_errno(err));
    return {};
}

Result<void> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                              unsigned mode, bool exclusive, bool sync) {
    // With `exclusive` an existing file is left untouched and the open fails with EEXIST;
    // otherwise it is emptied first, so a failed write leaves it incomplete.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return base::fail(Error::io_errno(errno));
    // Owns the descriptor from here on, so the early returns of TRY close it too.
    DataFile file(fd, path);
    TRY(file.pwrite_all(bytes, 0));
    if (sync) TRY(file.sync_all());
    return {};
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    int fd = base::open_for_reading(path.c_str());
    if (fd < 0) return base::fail(Error::io_errno(errno));
    DataFile file(fd, path);
    std::uint64_t len = TRY(file.len());
    // The size is read once: a file that shrinks before the read gives UnexpectedEof, and bytes
    // appended later are not returned.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
    TRY(file.pread_exact(out, 0));
    return out;
}

}  // namespace kiln
