// Opening, scanning, appending to and reading back the write-ahead log.
#include "wal/wal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "wal/wal_format.hpp"

namespace vetchdb {
namespace {

constexpr const char* kTarget = "vetchdb::wal";

DbError io_from_errno(int err) { return DbError::io(IoError::from_errno(err)); }

int full_sync(int fd) {
    for (;;) {
#ifdef __APPLE__
        int rc = ::fcntl(fd, F_FULLFSYNC);
#else
        int rc = ::fsync(fd);
#endif
        if (rc == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int truncate_to(int fd, std::uint64_t length) {
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Makes a newly created file's directory entry durable, so a synced log cannot vanish with
// its directory's unsynced metadata after a power loss.
int sync_parent_directory(const std::filesystem::path& file) {
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno;
    int err = full_sync(dfd);
    ::close(dfd);
    // Some file systems cannot sync a directory; there is nothing more to do on those.
    if (err == EINVAL || err == ENOTSUP) return 0;
    return err;
}

// Sequential positioned reads over a file, through a buffer; the descriptor's offset is
// left alone so a scan never disturbs appends.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd), buffer_(kBufferBytes) {}

    // Fills `dst` with the next `n` bytes. Returns false when the file ends first.
    base::Result<bool, DbError> read_exact(unsigned char* dst, std::uint64_t n) {
        while (n > 0) {
            if (begin_ == end_) {
                if (n >= kBufferBytes) {
                    // Large payloads go straight to their destination.
                    ssize_t got = pread_some(dst, n);
                    if (got < 0) return base::fail(io_from_errno(errno));
                    if (got == 0) return false;
                    dst += got;
                    n -= static_cast<std::uint64_t>(got);
                    continue;
                }
                ssize_t got = pread_some(buffer_.data(), buffer_.size());
                if (got < 0) return base::fail(io_from_errno(errno));
                if (got == 0) return false;
                begin_ = 0;
                end_ = static_cast<std::size_t>(got);
            }
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
            std::memcpy(dst, buffer_.data() + begin_, take);
            begin_ += take;
            dst += take;
            n -= take;
        }
        return true;
    }

private:
    static constexpr std::size_t kBufferBytes = 256 * 1024;

    ssize_t pread_some(unsigned char* dst, std::uint64_t n) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 30));
        for (;;) {
            ssize_t got = ::pread(fd_, dst, want, static_cast<off_t>(file_offset_));
            if (got < 0 && errno == EINTR) continue;
            if (got > 0) file_offset_ += static_cast<std::uint64_t>(got);
            return got;
        }
    }

    int fd_;
    std::uint64_t file_offset_ = 0;
    std::vector<unsigned char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
base::Result<std::string, DbError> read_at(int fd, std::uint64_t offset, std::uint64_t n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return base::fail(io_from_errno(errno));
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// Looks for intact frames after the damaged frame at `damaged`: each offset past it where a
// length fitting the file is followed by a payload that decodes starts a chain of frames,
// followed until it ends or breaks. A chain that breaks before the end of the file does not end
// the search: a second damaged region may lie between the damaged frame and a later commit,
// and cutting at the first would destroy that commit. Only the first kSearchBytes after the
// damage are searched for a frame start.
base::Result<void, DbError> look_past_damage(int fd, std::uint64_t file_bytes, Wal::Damage& damage) {
    constexpr std::uint64_t kSearchBytes = 64ull << 20;
    const std::uint64_t from = damage.offset + 1;
    if (from + wal::kFrameLengthBytes >= file_bytes) return {};
    auto window = TRY(read_at(fd, from, std::min(kSearchBytes, file_bytes - from)));

    auto decode_at = [&](std::uint64_t offset) -> base::Result<std::optional<std::pair<WalRecord, std::uint64_t>>, DbError> {
        auto head = TRY(read_at(fd, offset, wal::kFrameLengthBytes + 1));
        if (head.size() < wal::kFrameLengthBytes + 1 || head.back() != '{') return std::nullopt;
        const std::uint64_t length = wal::decode_frame_length(reinterpret_cast<const unsigned char*>(head.data()));
        const std::uint64_t room = file_bytes - offset - wal::kFrameLengthBytes;
        if (length > room) return std::nullopt;
        auto payload = TRY(read_at(fd, offset + wal::kFrameLengthBytes, length));
        auto record = WalRecord::from_json(payload);
        if (!record) return std::nullopt;
        return std::pair{std::move(*record), offset + wal::kFrameLengthBytes + length};
    };

    for (std::size_t i = 0; i + wal::kFrameLengthBytes < window.size(); ++i) {
        // A payload always starts with '{': skip to the next candidate cheaply.
        const void* brace = std::memchr(window.data() + i + wal::kFrameLengthBytes, '{',
                                        window.size() - i - wal::kFrameLengthBytes);
        if (brace == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const char*>(brace) - window.data()) - wal::kFrameLengthBytes;
        auto first = TRY(decode_at(from + i));
        if (!first) continue;
        if (!damage.intact_offset) damage.intact_offset = from + i;
        const std::uint64_t chain_start = from + i;
        std::uint64_t chain_end = chain_start;
        std::optional<std::pair<WalRecord, std::uint64_t>> next = std::move(first);
        while (next) {
            const auto& v = next->first.v;
            if (std::holds_alternative<wal::Begin>(v) || std::holds_alternative<wal::Abort>(v)) {
                damage.intact_offset = chain_start;
                damage.later_append_follows = true;
                return {};
            }
            chain_end = next->second;
            if (chain_end >= file_bytes) return {};
            next = TRY(decode_at(chain_end));
        }
        // The chain broke at chain_end: the search goes on from there (its frames were read).
        if (chain_end - from > i + 1) i = static_cast<std::size_t>(chain_end - from) - 1;
    }
    return {};
}

// Whether the first bytes of a log whose first frame cannot be read are what a crash during its
// first append leaves: the start of that append, cut short and perhaps followed by bytes that
// were never written (zeros). Every append begins with a Begin or an Abort record, whose frame
// is short; any other start (a long or zero length, other text) is not a cut first append.
base::Result<bool, DbError> could_be_cut_first_append(int fd, std::uint64_t file_bytes) {
    // Longer than the longest Begin or Abort payload (73 bytes, with 20-digit numbers).
    constexpr std::uint64_t kLongestBatchStart = 128;
    // A page or more of zeros at the start: the append's first page was never written.
    constexpr std::uint64_t kWindow = 4096 + wal::kFrameLengthBytes;
    const std::string head = TRY(read_at(fd, 0, std::min(file_bytes, kWindow)));
    if (head.find_first_not_of('\0') == std::string::npos) return true;

    const std::size_t length_bytes = std::min(head.size(), wal::kFrameLengthBytes);
    for (std::size_t i = 1; i < length_bytes; ++i)
        if (head[i] != '\0') return false;
    const auto length = static_cast<unsigned char>(head[0]);
    if (length == 0 || length > kLongestBatchStart) return false;

    std::string_view payload(head);
    payload.remove_prefix(length_bytes);
    payload = payload.substr(0, length);
    while (!payload.empty() && payload.back() == '\0') payload.remove_suffix(1);
    for (std::string_view start : {R"({"Begin":{"tx_id":)", R"({"Abort":{"tx_id":)"}) {
        const std::size_t n = std::min(payload.size(), start.size());
        if (payload.substr(0, n) == start.substr(0, n)) return true;
    }
    return false;
}

base::Result<std::uint64_t, DbError> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::fail(io_from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Wal::Wal(std::filesystem::path path, int fd, std::uint64_t position)
    : path_(std::move(path)), fd_(fd), position_(position) {}

Wal::~Wal() { ::close(fd_); }

base::Result<std::shared_ptr<Wal>, DbError> Wal::open(const std::filesystem::path& path, OpenOptions options) {
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) return base::fail(io_from_errno(errno));
    auto fail_closed = [fd](DbError e) {
        ::close(fd);
        return base::fail(std::move(e));
    };
    if (created) {
        if (int err = sync_parent_directory(path); err != 0) return fail_closed(io_from_errno(err));
    }

    auto size = file_size(fd);
    if (!size) return fail_closed(size.error());
    auto scanned = scan(fd);
    if (!scanned) return fail_closed(scanned.error());
    const std::uint64_t valid = scanned->valid_length;

    if (scanned->damage && scanned->damage->later_append_follows) {
        return fail_closed(DbError::io(IoError::custom(fmt::format(
            "WAL corrupted at offset {}: the record there cannot be read but intact records of later commits "
            "follow (from offset {}); refusing to cut them off. Nothing was changed",
            scanned->damage->offset, *scanned->damage->intact_offset))));
    }
    if (scanned->damage && scanned->damage->offset == 0) {
        // Nothing of the log can be read. A crash during its first append is the one harmless
        // way to get here; anything else may hide acknowledged commits the stores lack.
        bool cut_first_append = false;
        if (!options.first_append_synced) {
            auto could_be = could_be_cut_first_append(fd, *size);
            if (!could_be) return fail_closed(could_be.error());
            cut_first_append = *could_be;
        }
        if (!cut_first_append) {
            return fail_closed(DbError::io(IoError::custom(fmt::format(
                "the write-ahead log {} cannot be read from its start ({}); it may hold acknowledged commits "
                "the database has not stored yet, so it is left as it is and the open refused. Moving the file "
                "aside opens the database without it, losing any commit only it holds",
                path.string(), scanned->damage->reason))));
        }
    }
    if (valid < *size) {
        VLOG_WARN(kTarget,
                  "WAL has a torn tail ({} bytes past the last valid record) — truncating (crash during append)",
                  *size - valid);
        if (int err = truncate_to(fd, valid); err != 0) return fail_closed(io_from_errno(err));
        // The cut must be durable before new frames follow it, or a crash could bring the
        // torn bytes back in front of acknowledged batches.
        if (int err = full_sync(fd); err != 0) return fail_closed(io_from_errno(err));
    }
    VLOG_INFO(kTarget, "WAL opened at {}, size: {} bytes", path.string(), valid);
    std::shared_ptr<Wal> wal(new Wal(path, fd, valid));
    wal->opened_records_ = std::move(scanned->records);
    return wal;
}

base::Result<Wal::ScanResult, DbError> Wal::scan(int fd) {
    auto size = file_size(fd);
    if (!size) return base::fail(size.error());
    const std::uint64_t file_bytes = *size;

    ScanResult out;
    FrameReader reader(fd);
    std::string payload;
    std::string reason = "the file ends inside a record's length field";
    for (;;) {
        unsigned char length_bytes[wal::kFrameLengthBytes];
        auto got_length = reader.read_exact(length_bytes, sizeof length_bytes);
        if (!got_length) return base::fail(got_length.error());
        if (!*got_length) break;  // the file ends at or inside a length field
        const std::uint64_t length = wal::decode_frame_length(length_bytes);

        // valid + 8 <= file_bytes holds here, so this comparison cannot overflow.
        const std::uint64_t room = file_bytes - out.valid_length - wal::kFrameLengthBytes;
        if (out.valid_length + wal::kFrameLengthBytes > file_bytes || length > room) {
            VLOG_WARN(kTarget, "WAL record length ({}) exceeds file — torn tail, stopping scan", length);
            reason = fmt::format("record length {} exceeds the file", length);
            break;
        }
        payload.resize(static_cast<std::size_t>(length));
        auto got_payload = reader.read_exact(reinterpret_cast<unsigned char*>(payload.data()), length);
        if (!got_payload) return base::fail(got_payload.error());
        if (!*got_payload) {
            VLOG_WARN(kTarget, "WAL payload truncated — torn tail, stopping scan");
            reason = "record cut short";
            break;
        }
        auto record = WalRecord::from_json(payload);
        if (!record) {
            VLOG_WARN(kTarget, "WAL tail record undecodable ({}) — torn tail, stopping scan", record.error());
            reason = fmt::format("record undecodable: {}", record.error());
            break;
        }
        out.records.push_back(std::move(*record));
        out.valid_length += wal::kFrameLengthBytes + length;
    }
    if (out.valid_length < file_bytes) {
        out.damage = Damage{out.valid_length, std::nullopt, false, std::move(reason)};
        TRY(look_past_damage(fd, file_bytes, *out.damage));
    }
    return out;
}

// Serialised before the file lock, which then covers only the write and the sync.
base::Result<std::string, DbError> Wal::frames_of(std::span<const WalRecord> records) {
    std::string buffer;
    for (const WalRecord& record : records)
        TRY(wal::append_frame_in_place(buffer, [&](std::string& out) { return record.append_json(out); }));
    return buffer;
}

base::Result<std::uint64_t, DbError> Wal::append_batch(std::span<const WalRecord> records) {
    if (records.empty()) return position();
    const std::string buffer = TRY(frames_of(records));
    return append_frames(buffer, records.size());
}

base::Result<std::uint64_t, DbError> Wal::append_batch_unsynced(std::span<const WalRecord> records) {
    if (records.empty()) return position();
    const std::string buffer = TRY(frames_of(records));
    const std::string_view piece = buffer;
    return append(std::span<const std::string_view>(&piece, 1), records.size(), Sync::No);
}

base::Result<std::uint64_t, DbError> Wal::append_frames(std::string_view frames, std::size_t count) {
    return append_frames(std::span<const std::string_view>(&frames, 1), count);
}

base::Result<std::uint64_t, DbError> Wal::append_frames(std::span<const std::string_view> pieces, std::size_t count) {
    return append(pieces, count, Sync::Full);
}

base::Result<std::uint64_t, DbError> Wal::append(std::span<const std::string_view> pieces, std::size_t count,
                                                 Sync sync) {
    std::size_t bytes = 0;
    for (std::string_view piece : pieces) bytes += piece.size();
    if (bytes == 0) return position();
    std::lock_guard file_lock(file_mutex_);
    std::lock_guard position_lock(position_mutex_);
    opened_records_.reset();  // the file no longer holds only what open read
    if (broken_) {
        return base::fail(DbError::io(
            IoError::custom("write-ahead log refuses appends after a failed append could not be cut off")));
    }

    int err = 0;
    std::size_t left = bytes;
    {
        // One piece alone goes through write(); more through writev(), IOV_MAX at a time.
        std::vector<iovec> iov;
        iov.reserve(pieces.size());
        for (std::string_view piece : pieces)
            if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
        std::size_t next = 0;
        while (left > 0) {
            const int n = static_cast<int>(std::min<std::size_t>(iov.size() - next, IOV_MAX));
            ssize_t wrote = n == 1 ? ::write(fd_, iov[next].iov_base, iov[next].iov_len) : ::writev(fd_, &iov[next], n);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (wrote == 0) break;
            left -= static_cast<std::size_t>(wrote);
            // Skips what was written: whole pieces, then the start of a partly written one.
            auto done = static_cast<std::size_t>(wrote);
            while (done > 0 && done >= iov[next].iov_len) done -= iov[next++].iov_len;
            if (done > 0) {
                iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + done;
                iov[next].iov_len -= done;
            }
        }
    }
    std::optional<DbError> failure;
    if (err != 0) {
        failure = io_from_errno(err);
    } else if (left > 0) {
        failure = DbError::io(IoError::custom("failed to write whole buffer"));
    } else if (int sync_err = sync == Sync::Full ? full_sync(fd_) : 0; sync_err != 0) {
        failure = io_from_errno(sync_err);
    }
    if (failure) {
        // Whatever part of the batch reached the file must go: a later batch written behind
        // it would sit past a torn frame and be cut off at the next open, and a batch that was
        // reported as failed must not come back at recovery.
        int undo = truncate_to(fd_, position_);
        if (undo == 0) undo = full_sync(fd_);
        if (undo != 0) {
            broken_ = true;
            VLOG_ERROR(kTarget, "WAL append failed and its partial batch could not be removed: {}",
                       IoError::from_errno(undo).to_string());
        }
        return base::fail(std::move(*failure));
    }

    const std::uint64_t start = position_;
    position_ += bytes;
    VLOG_DEBUG(kTarget, "WAL append_batch: {} record(s), {} bytes at position {}", count, bytes, start);
    return start;
}

base::Result<std::vector<WalRecord>, DbError> Wal::read_all() {
    std::lock_guard file_lock(file_mutex_);
    std::optional<std::vector<WalRecord>> kept = std::move(opened_records_);
    opened_records_.reset();
    // A file of another length was written behind the log's back: read it again.
    if (kept && file_size(fd_).value_or(~std::uint64_t{0}) == position()) {
        std::vector<WalRecord> records = std::move(*kept);
        VLOG_INFO(kTarget, "Read {} records from WAL", records.size());
        return records;
    }
    auto scanned = scan(fd_);
    if (!scanned) return base::fail(scanned.error());
    VLOG_INFO(kTarget, "Read {} records from WAL", scanned->records.size());
    return std::move(scanned->records);
}

void Wal::wait_idle() { std::lock_guard file_lock(file_mutex_); }

std::uint64_t Wal::position() const {
    std::lock_guard position_lock(position_mutex_);
    return position_;
}

}  // namespace vetchdb
