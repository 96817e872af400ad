// Reading segment headers and messages, the log iterator, and the start-up segment scan.
#include "pagecache/iterator.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/log.hpp"
#include "fatal.hpp"
#include "pagecache/blob_io.hpp"
#include "threadpool.hpp"

namespace kiln {

namespace {
constexpr const char* kLogger = "kiln::pagecache::logger";
constexpr const char* kIter = "kiln::pagecache::iterator";
}  // namespace

Result<std::size_t> read_at(const DataFile& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buf.size()) {
        std::size_t want = std::min<std::size_t>(buf.size() - done, INT_MAX);
        ssize_t n = ::pread(file.fd(), buf.data() + done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(Error::io_errno(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<SegmentHeader> read_segment_header(const DataFile& file, LogOffset lid) {
    VLOG_TRACE(kLogger, "reading segment header at {}", lid);
    std::array<std::uint8_t, SEG_HEADER_LEN> buf{};
    TRY(file.pread_exact(buf, lid));
    SegmentHeader h = decode_segment_header(buf);
    if (!h.ok)
        VLOG_DEBUG(kLogger, "segment with lsn {} had computed crc {}, but stored crc {}", h.lsn,
                   crc32(std::span<const std::uint8_t>(buf).subspan(4)), ~read_u32_le(buf.data()));
    if (h.lsn < static_cast<Lsn>(lid))
        VLOG_DEBUG(kLogger, "segment had lsn {} but we expected something greater, as the base lid is {}",
                   h.lsn, lid);
    return h;
}

namespace {

// Copies up to out.size() bytes at `offset` from the source; returns the count available.
Result<std::size_t> source_read(const MessageSource& src, std::span<std::uint8_t> out, LogOffset offset) {
    if (src.segment) {
        if (offset < src.segment_base) return std::size_t{0};
        std::size_t start = static_cast<std::size_t>(offset - src.segment_base);
        if (start >= src.segment_valid) return std::size_t{0};
        std::size_t n = std::min(out.size(), src.segment_valid - start);
        if (n) std::memcpy(out.data(), src.segment->data() + start, n);
        return n;
    }
    return read_at(*src.file, out, offset);
}

// The bytes of one message as read: room in place for the messages of a page (a leaf's base
// and its deltas), so that reading one back takes no allocation; the heap for longer ones.
class MessageBytes {
public:
    MessageBytes() = default;
    MessageBytes(const MessageBytes&) = delete;
    MessageBytes& operator=(const MessageBytes&) = delete;

    // `n` bytes whose contents are left to the caller.
    void reset(std::size_t n) {
        size_ = n;
        if (n <= kInPlace) {
            data_ = in_place_;
        } else {
            heap_.resize(n);
            data_ = heap_.data();
        }
    }
    // Keeps the first min(n, size) bytes.
    void resize(std::size_t n) {
        if (n > kInPlace && data_ == in_place_) {
            heap_.resize(n);
            std::memcpy(heap_.data(), in_place_, size_);
            data_ = heap_.data();
        } else if (data_ != in_place_) {
            heap_.resize(n);
            data_ = heap_.data();
        }
        size_ = n;
    }
    std::span<std::uint8_t> span() { return {data_, size_}; }

private:
    static constexpr std::size_t kInPlace = 2048;
    std::uint8_t in_place_[kInPlace];
    std::vector<std::uint8_t> heap_;
    std::uint8_t* data_ = in_place_;
    std::size_t size_ = 0;
};

// The blob file of `out`, a blob-kind message at `lid` whose file is not read yet: `Blob` with the
// contents when the file is there and intact, `DanglingBlob` when it is gone, an error otherwise.
Result<ReadOutcome> read_blob_of(ReadOutcome out, LogOffset lid, const ConfigInner& config) {
    auto blob = read_blob(config, out.blob_lsn);
    if (!blob) {
        const IoError* io = blob.error().io_error();
        if (io && io->kind() == IoErrorKind::NotFound) {
            VLOG_DEBUG(kLogger, "underlying blob file not found for blob {} in segment number {}", out.blob_lsn,
                       out.header.segment_number);
            out.kind = ReadOutcome::Kind::DanglingBlob;
            return out;
        }
        VLOG_DEBUG(kLogger, "failed to read blob: {}", blob.error().to_string());
        return base::fail(blob.error());
    }
    // A blob whose kind disagrees with its pointer was not written for this message.
    if (blob->first != out.header.kind) return base::fail(Error::corruption(DiskPtr::blob_at(lid, out.blob_lsn)));
    VLOG_TRACE(kLogger, "read a successful blob message for blob {} in segment number {}", out.blob_lsn,
               out.header.segment_number);
    out.payload = std::move(blob->second);
    return out;
}

// Whether read_message_into reads a blob-kind message's file (Now) or leaves that to its caller
// (Later: the outcome is `Blob` with the blob lsn and no contents, for read_blob_of).
enum class BlobFile { Now, Later };

// read_message over `buffer`; an inline payload is left in it (`inline_payload` spans it) when
// `inline_payload` is given, else copied into the outcome.
Result<ReadOutcome> read_message_into(const MessageSource& src, LogOffset lid, Lsn expected_lsn,
                                      const ConfigInner& config, std::size_t expected_size, MessageBytes& buffer,
                                      std::span<const std::uint8_t>* inline_payload,
                                      BlobFile blob_file = BlobFile::Now) {
    const std::uint64_t S = config.segment_size;
    const LogOffset seg_start = lid - lid % S;
    const LogOffset ceiling = seg_start + S;
    VLOG_TRACE(kLogger, "reading message from segment: {} at lid: {}", seg_start, lid);
    // Offsets come from disk too (snapshot entries): one inside a segment header or in the red
    // zone cannot point at a message.
    if (seg_start + SEG_HEADER_LEN > lid || ceiling - lid < MAX_MSG_HEADER_LEN) {
        VLOG_ERROR(kLogger, "no message can start at offset {} of segment {}", lid, seg_start / S);
        return base::fail(Error::corruption(DiskPtr::inline_at(lid)));
    }

    // The first read takes the header and, when the message is short or its size is known, the
    // payload with it: a page read back from the file then costs one read per fragment, not two.
    // Whatever the first read did not cover is read after the header, as its length says.
    // Bytes the source does not hold read as zeros.
    // A loaded segment that holds the whole window is read where it lies, not copied: the
    // bytes are those a copy would hold, and what follows them is the rest of the segment.
    constexpr std::size_t kWindow = 128;
    const bool in_place = src.segment && expected_size == 0 && lid >= src.segment_base &&
                          lid - src.segment_base + kWindow <= src.segment_valid;
    std::span<const std::uint8_t> bytes;
    std::size_t in_window = 0;  // bytes of the source from lid on that `bytes` holds
    if (in_place) {
        const std::size_t start = static_cast<std::size_t>(lid - src.segment_base);
        bytes = std::span<const std::uint8_t>(src.segment->data() + start, src.segment_valid - start);
        in_window = bytes.size();
    } else {
        buffer.reset(std::max<std::size_t>(kWindow, std::min<std::uint64_t>(expected_size, ceiling - lid)));
        const std::span<std::uint8_t> window = buffer.span();
        in_window = TRY(source_read(src, window, lid));
        std::fill(window.begin() + static_cast<std::ptrdiff_t>(in_window), window.end(), std::uint8_t{0});
        bytes = window;
    }
    // Fewer bytes than the message needs: the source ends inside it.
    auto short_source = [&src] {
        return Error::io_custom(IoErrorKind::UnexpectedEof,
                                src.segment ? "failed to fill buffer" : "failed to fill whole buffer");
    };
    auto header = decode_message_header(bytes);
    if (!header) return ReadOutcome::corrupted();  // cannot happen with a 128-byte window
    const std::size_t header_len = message_header_len(*header);
    VLOG_TRACE(kLogger, "read message header at lid {}: kind {} len {} pid {}", lid,
               static_cast<int>(header->kind), header->len, header->pid);
    if (lid + header_len > ceiling) return ReadOutcome::corrupted();
    // A header reaching past the bytes the source holds was never wholly written, even if the
    // missing bytes happen to read as the zeros the window is padded with.
    if (in_window > 0 && header_len > in_window) return base::fail(short_source());
    if (header->len > ceiling - lid - header_len) {
        VLOG_TRACE(kLogger, "read a corrupted message with impossibly long length {}", header->len);
        return ReadOutcome::corrupted();
    }
    if (header->kind == MessageKind::Corrupted) {
        VLOG_TRACE(kLogger, "read a corrupted message with Corrupted MessageKind: {}", bytes[4]);
        return ReadOutcome::corrupted();
    }

    const std::size_t len = static_cast<std::size_t>(header->len);
    const bool whole = header_len + len <= in_window;
    if (in_place) {
        if (!whole) return base::fail(short_source());  // in place, the window runs to the source's end
        bytes = bytes.first(header_len + len);
    } else {
        buffer.resize(header_len + len);
        const std::span<std::uint8_t> all = buffer.span();
        if (!whole) {
            std::size_t got = TRY(source_read(src, all.subspan(header_len), lid + header_len));
            if (got < len) return base::fail(short_source());
        }
        bytes = all;
    }
    const std::span<const std::uint8_t> payload = bytes.subspan(header_len);
    if (message_checksum({bytes.data(), header_len}, payload) != header->crc32) {
        VLOG_TRACE(kLogger, "read a message with a bad checksum with header at lid {}", lid);
        return ReadOutcome::corrupted();
    }
    if (header->segment_number != static_cast<std::uint64_t>(expected_lsn) / S) {
        VLOG_DEBUG(kLogger, "header with segment number {} does not contain expected segment_number {}",
                   header->segment_number, static_cast<std::uint64_t>(expected_lsn) / S);
        return ReadOutcome::corrupted();
    }

    ReadOutcome out;
    out.header = *header;
    out.size = static_cast<std::uint32_t>(header_len + len);
    switch (header->kind) {
        case MessageKind::Canceled:
            VLOG_TRACE(kLogger, "read failed of len {}", len);
            out.kind = ReadOutcome::Kind::Canceled;
            return out;
        case MessageKind::Cap:
            VLOG_TRACE(kLogger, "read pad in segment number {}", header->segment_number);
            out.kind = ReadOutcome::Kind::Cap;
            return out;
        case MessageKind::BatchManifest:
            if (len != 8) return ReadOutcome::corrupted();
            out.kind = ReadOutcome::Kind::BatchManifest;
            out.batch_last_lsn = static_cast<Lsn>(read_u64_le(payload.data()));
            return out;
        case MessageKind::BlobMeta:
        case MessageKind::BlobNode:
        case MessageKind::BlobLink: {
            if (len != 8) return ReadOutcome::corrupted();
            out.blob_lsn = static_cast<Lsn>(read_u64_le(payload.data()));
            out.kind = ReadOutcome::Kind::Blob;
            if (blob_file == BlobFile::Later) return out;
            return read_blob_of(std::move(out), lid, config);
        }
        default:
            VLOG_TRACE(kLogger, "read a successful inline message");
            out.kind = ReadOutcome::Kind::Inline;
            if (inline_payload) *inline_payload = payload;
            else out.payload.assign(payload.begin(), payload.end());
            return out;
    }
}

}  // namespace

Result<ReadOutcome> read_message(const MessageSource& src, LogOffset lid, Lsn expected_lsn,
                                 const ConfigInner& config, std::size_t expected_size) {
    MessageBytes buffer;
    return read_message_into(src, lid, expected_lsn, config, expected_size, buffer, nullptr);
}

// ---- LogIter -------------------------------------------------------------------------------

namespace {

// One of the things kept from segments unloaded before, or a fresh one when there is none.
template <class T>
T take_spare(std::vector<T>& spares) {
    if (spares.empty()) return T{};
    T spare = std::move(spares.back());
    spares.pop_back();
    return spare;
}

// Segments read ahead at once: as many as fit in 32 MiB, at least 2 and at most 16.
std::size_t read_ahead_depth(std::uint64_t segment_size) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>((std::uint64_t{32} << 20) / segment_size, 2, 16));
}

// Whether LogIter::next stops reading the segment at this outcome (it ends the segment or the
// iteration, or an error does).
bool ends_walk(const Result<ReadOutcome>& outcome, const std::optional<Lsn>& max_lsn) {
    if (!outcome) return true;
    using K = ReadOutcome::Kind;
    switch (outcome->kind) {
        case K::Inline:
        case K::Blob:
        case K::DanglingBlob:
        case K::Canceled:
            return false;
        case K::BatchManifest:
            return max_lsn && outcome->batch_last_lsn > *max_lsn;
        case K::Cap:
        case K::Corrupted:
            return true;
    }
    return true;
}

// Loads the segment of `lsn` at `lid` into `buffer` as LogIter::read_segment does; with `walk`,
// also reads its messages from the first on, as LogIter::next goes from one to the next.
SegmentLoad load_segment(const RunningConfig& config, Lsn lsn, LogOffset lid, std::vector<std::uint8_t> buffer,
                         std::vector<SegmentStep> steps, std::optional<Lsn> max_lsn, bool walk) {
    const std::uint64_t S = config->segment_size;
    SegmentLoad load;
    load.steps = std::move(steps);
    load.steps.clear();
    load.header = read_segment_header(*config.file, lid);
    if (!load.header) return load;
    const SegmentHeader h = *load.header;
    if (lid % S != 0 || h.lsn % static_cast<Lsn>(S) != 0 || h.lsn != lsn) return load;
    buffer.resize(static_cast<std::size_t>(S));
    load.got = read_at(*config.file, buffer, lid);
    load.buffer = std::move(buffer);
    if (!load.got || !walk) return load;
    const MessageSource src{nullptr, &load.buffer, std::min<std::size_t>(*load.got, S), lid};
    MessageBytes bytes;
    std::span<const std::uint8_t> inline_payload;
    for (Lsn at = lsn + static_cast<Lsn>(SEG_HEADER_LEN);
         at <= lsn + static_cast<Lsn>(S - MAX_MSG_HEADER_LEN) && !(max_lsn && at > *max_lsn);) {
        auto outcome = read_message_into(src, lid + static_cast<LogOffset>(at - lsn), at, *config, 0, bytes,
                                         &inline_payload, BlobFile::Later);
        const bool last = ends_walk(outcome, max_lsn);
        const Lsn size = outcome ? static_cast<Lsn>(outcome->size) : 0;
        load.steps.push_back(SegmentStep{at, std::move(outcome)});
        if (last) break;
        at += size;
    }
    return load;
}

}  // namespace

LogIter::~LogIter() {
    for (auto& [lsn, slot] : ahead_) slot.wait();
}

void LogIter::read_ahead() {
    if (!read_ahead_ || base::log::enabled(base::log::Level::Debug)) return;
    const std::size_t depth = read_ahead_depth(config_->segment_size);
    auto it = ahead_.empty() ? segments_.begin() : segments_.upper_bound(ahead_.back().first);
    for (; it != segments_.end() && ahead_.size() < depth; ++it) {
        const auto [lsn, lid] = *it;
        if (max_lsn_ && lsn > *max_lsn_) return;
        auto slot = threadpool::spawn([config = config_, lsn, lid, buffer = take_spare(spare_buffers_),
                                       steps = take_spare(spare_steps_), max = max_lsn_]() mutable {
            return load_segment(config, lsn, lid, std::move(buffer), std::move(steps), max, true);
        });
        if (!slot) {  // the pool cannot take work: the segments are read as they are loaded
            read_ahead_ = false;
            return;
        }
        ahead_.emplace_back(lsn, std::move(*slot));
    }
}

Result<void> LogIter::read_segment() {
    const std::uint64_t S = config_->segment_size;
    if (segments_.empty())
        return base::fail(Error::io_custom(IoErrorKind::Other, "no segments remaining to iterate over"));
    auto [lsn, lid] = *segments_.begin();
    if (max_lsn_ && lsn > *max_lsn_)
        return base::fail(Error::io_custom(IoErrorKind::Other, "next segment is above our configured max_lsn"));
    if (lsn + static_cast<Lsn>(S) < cur_lsn_.value_or(0))
        fatal("caller is responsible for providing segments that contain the initial cur_lsn value or higher");
    VLOG_TRACE(kIter, "LogIter::read_segment lsn: {} cur_lsn: {}", lsn, cur_lsn_.value_or(0));
    // Past this point the segment is one the log holds up to the iteration's end: a failure to
    // load it is no end of the log, and ending there would take what follows for a torn tail.
    auto stop = [&](Error e) -> Result<void> {
        failure_ = e;
        return base::fail(std::move(e));
    };
    read_ahead();
    SegmentLoad load;
    if (!ahead_.empty() && ahead_.front().first == lsn) {
        auto done = ahead_.front().second.wait();
        ahead_.pop_front();
        if (!done) fatal("thread pool should not crash");
        load = std::move(*done);
    } else {
        load = load_segment(config_, lsn, lid, take_spare(spare_buffers_), {}, max_lsn_, false);
    }
    if (!load.header) return stop(load.header.error());
    const SegmentHeader h = *load.header;
    if (lid % S != 0) {
        VLOG_DEBUG(kIter, "segment offset not divisible by segment length");
        return stop(Error::corruption());
    }
    if (h.lsn % static_cast<Lsn>(S) != 0) {
        VLOG_DEBUG(kIter, "expected a segment header lsn that is divisible by the segment_size ({}) instead it was {}",
                   S, h.lsn);
        return stop(Error::corruption(DiskPtr::inline_at(lid)));
    }
    if (h.lsn != lsn) {
        VLOG_DEBUG(kIter, "segment header lsn ({}) != expected lsn ({})", h.lsn, lsn);
        return stop(Error::io_custom(IoErrorKind::Other, "encountered torn segment"));
    }
    if (!load.got) return stop(load.got.error());
    VLOG_TRACE(kIter, "setting stored segment buffer length to {} after read", *load.got);
    cur_lsn_ = lsn + static_cast<Lsn>(SEG_HEADER_LEN);
    segment_ = std::move(load.buffer);
    segment_valid_ = std::min<std::size_t>(*load.got, S);
    segment_base_ = lid;
    if (steps_.capacity() > 0) spare_steps_.push_back(std::move(steps_));
    steps_ = std::move(load.steps);
    next_step_ = 0;
    segments_.erase(segments_.begin());
    read_ahead();
    return {};
}

void LogIter::drop_segment() {
    if (segment_) spare_buffers_.push_back(std::move(*segment_));
    segment_.reset();
    steps_.clear();
    next_step_ = 0;
}

std::optional<PageId> LogIter::pid_ahead(std::size_t n) const {
    const std::size_t at = next_step_ + n;
    if (at >= steps_.size() || !steps_[at].outcome) return std::nullopt;
    return steps_[at].outcome->header.pid;
}

Result<ReadOutcome> LogIter::step_at(Lsn lsn, LogOffset lid) {
    // Read ahead while debug logging was off; read again now that its lines are asked for.
    if (next_step_ < steps_.size() && steps_[next_step_].lsn == lsn && !base::log::enabled(base::log::Level::Debug))
        return std::move(steps_[next_step_++].outcome);
    steps_.clear();
    next_step_ = 0;
    const MessageSource src{nullptr, &*segment_, segment_valid_, segment_base_};
    // An inline payload is checked where it lies and not copied out: the item carries none.
    MessageBytes bytes;
    std::span<const std::uint8_t> inline_payload;
    return read_message_into(src, lid, lsn, *config_, 0, bytes, &inline_payload, BlobFile::Later);
}

bool LogIter::damaged_below_stable(Lsn lsn, LogOffset lid, std::string_view what) {
    if (!stable_mark_ || lsn > *stable_mark_) return false;
    const std::uint64_t S = config_->segment_size;
    VLOG_ERROR(kIter, "{} at lsn {} (segment {}, offset {}) lies at or below the stable lsn {} the log recorded",
               what, lsn, lid / S, lid, *stable_mark_);
    failure_ = Error::corruption(DiskPtr::inline_at(lid));
    return true;
}

std::optional<LogItem> LogIter::next() {
    const Lsn S = static_cast<Lsn>(config_->segment_size);
    for (;;) {
        Lsn cur = cur_lsn_.value_or(0);
        if (cur < 0) fatal("negative cur_lsn in LogIter");
        Lsn seg_start = cur - cur % S;
        if (cur < seg_start + static_cast<Lsn>(SEG_HEADER_LEN) || cur > seg_start + S - static_cast<Lsn>(MAX_MSG_HEADER_LEN))
            drop_segment();
        if (!segment_) {
            if (auto r = read_segment(); !r) {
                VLOG_DEBUG(kIter, "unable to load new segment: {}", r.error().to_string());
                return std::nullopt;
            }
        }
        if (max_lsn_ && *cur_lsn_ > *max_lsn_) {
            VLOG_DEBUG(kIter, "hit max_lsn {} in iterator, stopping", *max_lsn_);
            return std::nullopt;
        }
        const Lsn lsn = *cur_lsn_;
        const LogOffset lid = segment_base_ + static_cast<LogOffset>(lsn % S);
        auto outcome = step_at(lsn, lid);
        if (outcome && outcome->kind == ReadOutcome::Kind::Blob) outcome = read_blob_of(std::move(*outcome), lid, *config_);
        if (!outcome) {
            VLOG_DEBUG(kIter, "failed to read log message at lid {} with expected lsn {} during iteration: {}", lid,
                       lsn, outcome.error().to_string());
            // The operating system failing a read (of the data file or a blob) says nothing of
            // the bytes: only a short or damaged message can be a torn write.
            const IoError* io = outcome.error().io_error();
            if (io && io->os_code()) failure_ = outcome.error();
            else damaged_below_stable(lsn, lid, "an unreadable message");
            return std::nullopt;
        }
        using K = ReadOutcome::Kind;
        switch (outcome->kind) {
            case K::Inline:
                VLOG_TRACE(kIter, "read inline flush with header at lsn {} in LogIter::next", lsn);
                cur_lsn_ = lsn + outcome->size;
                return LogItem{log_kind_of(outcome->header.kind), outcome->header.pid, lsn, DiskPtr::inline_at(lid),
                               outcome->size};
            case K::Blob:
                VLOG_TRACE(kIter, "read blob flush in LogIter::next");
                cur_lsn_ = lsn + outcome->size;
                return LogItem{log_kind_of(outcome->header.kind), outcome->header.pid, lsn,
                               DiskPtr::blob_at(lid, outcome->blob_lsn), outcome->size};
            case K::BatchManifest:
                if (max_lsn_ && outcome->batch_last_lsn > *max_lsn_) {
                    VLOG_DEBUG(kIter,
                               "cutting recovery short due to torn batch. required stable lsn: {} actual max "
                               "possible lsn: {}",
                               outcome->batch_last_lsn, *max_lsn_);
                    return std::nullopt;
                }
                cur_lsn_ = lsn + outcome->size;
                continue;
            case K::Canceled:
                VLOG_TRACE(kIter, "read zeroed in LogIter::next");
                cur_lsn_ = lsn + outcome->size;
                continue;
            case K::DanglingBlob:
                // Yielded like any blob message: when a later message replaces the page the
                // missing file never mattered; when it is the page's newest fragment, reading
                // the page reports the missing file instead of showing an older version.
                VLOG_DEBUG(kIter, "encountered dangling blob pointer at lsn {} ptr {}", lsn, lid);
                cur_lsn_ = lsn + outcome->size;
                return LogItem{log_kind_of(outcome->header.kind), outcome->header.pid, lsn,
                               DiskPtr::blob_at(lid, outcome->blob_lsn), outcome->size};
            case K::Cap:
                VLOG_TRACE(kIter, "read cap in LogIter::next");
                drop_segment();
                continue;
            case K::Corrupted:
                VLOG_TRACE(kIter, "read corrupted msg in LogIter::next as lid {} lsn {}", lid, lsn);
                if (damaged_below_stable(lsn, lid, "a damaged message")) return std::nullopt;
                if (!continue_after_corruption_) return std::nullopt;
                drop_segment();
                continue;
        }
    }
}

// ---- page fragments ------------------------------------------------------------------------

Result<Update> read_fragment(const RunningConfig& config, PageId pid, Lsn lsn, DiskPtr pointer,
                             std::uint64_t log_size, SharedBlock* into) {
    const std::uint64_t S = config->segment_size;
    const std::uint64_t expected_segment = static_cast<std::uint64_t>(lsn) / S;
    ReadOutcome outcome;
    MessageBytes buffer;
    std::span<const std::uint8_t> payload;
    if (pointer.is_inline()) {
        MessageSource src;
        src.file = config.file.get();
        auto r = read_message_into(src, pointer.offset, lsn, *config, static_cast<std::size_t>(log_size), buffer,
                                   &payload);
        if (!r) {
            VLOG_DEBUG(kIter, "failed to read page: {}", r.error().to_string());
            return base::fail(r.error());
        }
        outcome = std::move(*r);
    } else {
        auto blob = read_blob(*config, pointer.blob_lsn);
        if (!blob) {
            VLOG_DEBUG(kIter, "failed to read page: {}", blob.error().to_string());
            return base::fail(blob.error());
        }
        outcome.kind = ReadOutcome::Kind::Blob;
        outcome.header.kind = blob->first;
        outcome.header.pid = pid;
        outcome.header.segment_number = expected_segment;
        outcome.payload = std::move(blob->second);
    }
    if (outcome.kind != ReadOutcome::Kind::Inline && outcome.kind != ReadOutcome::Kind::Blob) {
        VLOG_DEBUG(kIter, "read unexpected page at {}", pointer.debug());
        return base::fail(Error::corruption(pointer));
    }
    // Bytes on disk that name another page or segment are damage, not a broken invariant.
    if (outcome.header.pid != pid || outcome.header.segment_number != expected_segment) {
        VLOG_ERROR(kIter, "expected pid {} segment {} on pull of pointer {}, but got pid {} segment {}", pid,
                   expected_segment, pointer.debug(), outcome.header.pid, outcome.header.segment_number);
        return base::fail(Error::corruption(pointer));
    }
    if (outcome.header.kind == MessageKind::Free)
        return base::fail(Error::reportable_bug(fmt::format("non-link/replace found in pull of pid {}", pid)));
    if (outcome.kind == ReadOutcome::Kind::Blob) payload = outcome.payload;
    auto update = into ? decode_update(outcome.header.kind, payload, *into)
                       : decode_update(outcome.header.kind, payload);
    if (!update) return base::fail(Error::corruption(pointer));
    return std::move(*update);
}

Result<Update> read_reserved_page(const RunningConfig& config, PageId pid, const PageState& state) {
    const char* name = pid == META_PID ? "META" : "counter";
    if (const auto* freed = std::get_if<PageState::Free>(&state.v)) {
        VLOG_ERROR(kIter, "page {} is corrupt at {}: the {} page is marked free", pid, freed->pointer.debug(), name);
        return base::fail(Error::corruption(freed->pointer));
    }
    const auto* present = std::get_if<PageState::Present>(&state.v);
    if (!present) fatal(fmt::format("the {} page has no recovered state", name));
    const DiskPtr at = present->base.pointer;
    Update update = TRY(read_fragment(config, pid, present->base.lsn, at, present->base.size));
    if (!present->frags.empty() || !(pid == META_PID ? update.is_meta() : update.is_counter())) {
        VLOG_ERROR(kIter, "page {} is corrupt at {}: not a single {} record", pid, at.debug(), name);
        return base::fail(Error::corruption(at));
    }
    return update;
}

// ---- start-up scan -------------------------------------------------------------------------

namespace {

// A message at `offset` whose checksum holds, read straight from the file and bounded only by
// `limit` (the end of the bytes it may span), with its length in the log; nullopt otherwise.
Result<std::optional<std::pair<MessageHeader, std::uint64_t>>> intact_message_at(const DataFile& file,
                                                                                 LogOffset offset,
                                                                                 LogOffset limit) {
    using Out = std::optional<std::pair<MessageHeader, std::uint64_t>>;
    std::array<std::uint8_t, MAX_MSG_HEADER_LEN> window{};
    const std::size_t got = TRY(read_at(file, window, offset));
    auto header = decode_message_header(std::span<const std::uint8_t>(window.data(), got));
    if (!header || header->kind == MessageKind::Corrupted) return Out{};
    const std::size_t header_len = message_header_len(*header);
    if (header_len > got || header->len > limit - std::min(limit, offset + header_len)) return Out{};
    std::vector<std::uint8_t> whole(header_len + static_cast<std::size_t>(header->len));
    if (TRY(read_at(file, whole, offset)) < whole.size()) return Out{};
    if (!verify_message_checksum(whole.data(), header_len, static_cast<std::size_t>(header->len))) return Out{};
    return Out{std::make_pair(*header, std::uint64_t{whole.size()})};
}

// The lsn of the segment whose bytes lie in `seg` (a slot whose header is unreadable), as the
// first intact message past the header names it (every message carries lsn / segment_size);
// nullopt when there is none. Damage that took the header may have taken any number of
// messages with it, so the whole slot is searched; a slot zeroed as free space holds none.
std::optional<Lsn> segment_lsn_from_messages(std::span<const std::uint8_t> seg, LogOffset lid, std::uint64_t S) {
    const std::size_t got = seg.size();
    if (std::all_of(seg.begin(), seg.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    const std::size_t last = std::min<std::size_t>(got, S - MAX_MSG_HEADER_LEN);
    for (std::size_t at = SEG_HEADER_LEN; at < last && at + 5 <= got; ++at) {
        if (message_kind_from_byte(seg[at + 4]) == MessageKind::Corrupted) continue;
        auto header = decode_message_header(seg.subspan(at, got - at));
        if (!header) continue;
        const std::size_t header_len = message_header_len(*header);
        if (header->len > got - at - std::min(got - at, header_len)) continue;
        if (!verify_message_checksum(seg.data() + at, header_len, static_cast<std::size_t>(header->len))) continue;
        // An lsn never lies below its offset: a message that says so is not this slot's.
        if (header->segment_number >= static_cast<std::uint64_t>(std::numeric_limits<Lsn>::max()) / S ||
            header->segment_number * S < lid)
            continue;
        return static_cast<Lsn>(header->segment_number * S);
    }
    return std::nullopt;
}

// The smallest segment size a database can have.
constexpr std::uint64_t MIN_SEGMENT_SIZE = 256;

// The offset of the first intact segment header in [from, to) (bounded by the file's `len`) at a
// multiple of the smallest segment size, for a segment of at least that size; nullopt if none.
// Reads the range once, a block at a time.
Result<std::optional<LogOffset>> segment_header_past(const DataFile& file, LogOffset from, LogOffset to,
                                                     std::uint64_t len) {
    constexpr std::uint64_t BLOCK = 1 << 20;
    to = std::min<LogOffset>(to, len);
    LogOffset at = (from + MIN_SEGMENT_SIZE - 1) / MIN_SEGMENT_SIZE * MIN_SEGMENT_SIZE;
    std::vector<std::uint8_t> block;
    while (at + SEG_HEADER_LEN <= to) {
        const LogOffset block_end = std::min<LogOffset>(to, at + BLOCK);
        block.resize(static_cast<std::size_t>(block_end - at));
        const std::size_t got = TRY(read_at(file, block, at));
        for (std::size_t i = 0; i + SEG_HEADER_LEN <= got; i += MIN_SEGMENT_SIZE) {
            const SegmentHeader h =
                decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN>(block.data() + i, SEG_HEADER_LEN));
            if (h.ok && h.lsn >= 0 && h.lsn % static_cast<Lsn>(MIN_SEGMENT_SIZE) == 0)
                return std::optional<LogOffset>{at + i};
        }
        if (got < block.size()) break;
        at = block_end;
    }
    return std::optional<LogOffset>{};
}

// A slot whose header does not read (zeroed or garbage) is free space, or a segment whose header
// was destroyed. Only the second can hold acknowledged messages, and skipping it would drop them
// without a word, so recovery refuses the open when it finds a destroyed segment that held
// messages the log vouches for. The format names no segment's slot, so the evidence is
// indirect, and each test below is one that no crash of the log can make a good file fail:
//
// - A segment the log vouches for is missing from the ordering: a segment lsn in [min_lsn,
//   recorded_stable] (a segment freed by cleaning loses its header to its slot's next segment,
//   or its slot is cut from the file), or `continued_into`, the segment the log rolled over to
//   after the last one the tail read finished. Without one no slot is read.
// - Messages in the slot name their segment. The first intact message past the damage names
//   such a missing segment: the slot held it. A segment's header is written and synced before
//   any other byte of it, a freed slot is overwritten from its start by its next segment's
//   header, and recovery zeroes a torn segment's header last, so no crash leaves a segment's
//   messages under an unreadable header.
// - A slot is taken for a new segment only when no slot below it is free (the accountant takes
//   the lowest free offset and grows the file only when none is free), so a slot free since the
//   start of the run lies above every slot the run took. A segment written in this run (above
//   the snapshot's segment) at or below the recorded stable lsn and at an offset above a
//   damaged slot shows that the slot was taken before it, for a segment whose bytes were
//   stable, and so whose header was written and synced: that header was destroyed since. Only
//   with a snapshot does min_lsn mark where the run began.
Result<void> check_damaged_headers(const RunningConfig& config, const std::map<Lsn, LogOffset>& ordering,
                                   const std::vector<LogOffset>& damaged, Lsn min_lsn, Lsn recorded_stable,
                                   std::optional<Lsn> continued_into, bool have_snapshot, std::uint64_t len) {
    const Lsn S = static_cast<Lsn>(config->segment_size);
    if (damaged.empty()) return {};
    Lsn missing = 0;
    if (recorded_stable >= min_lsn) {
        const Lsn top = recorded_stable - recorded_stable % S;
        const auto present = static_cast<Lsn>(std::distance(ordering.lower_bound(min_lsn), ordering.upper_bound(top)));
        missing = (top - min_lsn) / S + 1 - present;
    }
    if (continued_into && (*continued_into < min_lsn || ordering.contains(*continued_into))) continued_into.reset();
    if (missing <= 0 && !continued_into) return {};
    VLOG_DEBUG(kIter,
               "{} segments at or below the recorded stable lsn {} are missing, the log continued into lsn {}; {} "
               "segment headers are damaged",
               missing, recorded_stable, continued_into.value_or(-1), damaged.size());

    std::vector<ResultSlot<Result<std::optional<Lsn>>>> searches;
    searches.reserve(damaged.size());
    for (LogOffset lid : damaged) {
        auto file = config.file;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(S), len - lid));
        searches.push_back(TRY(threadpool::spawn([file, lid, want, S]() -> Result<std::optional<Lsn>> {
            std::vector<std::uint8_t> seg(want);
            const std::size_t got = TRY(read_at(*file, seg, lid));
            return segment_lsn_from_messages(std::span<const std::uint8_t>(seg.data(), got), lid,
                                             static_cast<std::uint64_t>(S));
        })));
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const LogOffset lid = damaged[i];
        auto result = searches[i].wait();
        if (!result) fatal("thread pool should not crash");
        if (!*result) return base::fail(result->error());
        const std::optional<Lsn> named = **result;
        if (!named || ordering.contains(*named)) continue;
        if (*named >= min_lsn && *named <= recorded_stable) {
            VLOG_ERROR(kIter,
                       "the header of segment {} (offset {}, lsn {}) is damaged, and the segment lies below the "
                       "stable lsn {} the log recorded",
                       lid / static_cast<std::uint64_t>(S), lid, *named, recorded_stable);
            return base::fail(Error::corruption(DiskPtr::inline_at(lid)));
        }
        if (named == continued_into) {
            VLOG_ERROR(kIter,
                       "the header of segment {} (offset {}, lsn {}) is damaged, and the log continued into it "
                       "after the segment before it",
                       lid / static_cast<std::uint64_t>(S), lid, *named);
            return base::fail(Error::corruption(DiskPtr::inline_at(lid)));
        }
    }
    // Without a snapshot min_lsn says nothing of where the run began (a database whose snapshot
    // file was lost replays its whole log, and its free slots were zeroed at the last start).
    if (missing <= 0 || !have_snapshot) return {};

    std::optional<std::pair<Lsn, LogOffset>> highest;  // the run's segment at the highest offset
    for (auto it = ordering.lower_bound(min_lsn + S); it != ordering.end() && it->first <= recorded_stable; ++it)
        if (!highest || it->second > highest->second) highest = *it;
    if (highest && damaged.front() < highest->second) {
        const LogOffset lid = damaged.front();
        VLOG_ERROR(kIter,
                   "the header of segment {} (offset {}) is damaged, and the segment of lsn {} at offset {} was "
                   "written after that slot was taken, below the stable lsn {} the log recorded",
                   lid / static_cast<std::uint64_t>(S), lid, highest->first, highest->second, recorded_stable);
        return base::fail(Error::corruption(DiskPtr::inline_at(lid)));
    }
    return {};
}

// The messages of the segment at `lid` walked as if segments took `size` bytes: none may cross
// the segment end or start in its last 32 bytes, and a cap fills the segment to exactly 32 bytes
// before its end. Gives the offset past the last message, or why the messages do not fit.
struct SegmentWalk {
    LogOffset end = 0;
    std::optional<std::string> misfit;
};

Result<SegmentWalk> walk_segment(const DataFile& file, LogOffset lid, std::uint64_t size, std::uint64_t len) {
    LogOffset at = lid + SEG_HEADER_LEN;
    while (at + MAX_MSG_HEADER_LEN <= len) {
        auto msg = TRY(intact_message_at(file, at, len));
        if (!msg) break;
        const LogOffset end = at + msg->second;
        if (at + MAX_MSG_HEADER_LEN > lid + size || end > lid + size)
            return SegmentWalk{at, fmt::format("the message at offset {} reaches past the segment end", at)};
        if (msg->first.kind == MessageKind::Cap) {
            if (at + msg->first.len + MAX_MSG_HEADER_LEN != lid + size)
                return SegmentWalk{at, fmt::format("the cap at offset {} ends the segment elsewhere", at)};
            return SegmentWalk{lid + size, std::nullopt};
        }
        at = end;
    }
    return SegmentWalk{at, std::nullopt};
}

// Whether the first message of the segment at `lid` (header `h`), which names the earlier segment
// `named`, would be the segment's own under a larger segment size: one that puts `lid` at a slot
// boundary, makes `named` the header's lsn / size, and fits every message of the slot.
Result<bool> first_message_fits_a_larger_size(const DataFile& file, const SegmentHeader& h, LogOffset lid,
                                              std::uint64_t named, std::uint64_t S, std::uint64_t len) {
    const auto lsn = static_cast<std::uint64_t>(h.lsn);
    if (named == 0 || lsn % named != 0) return false;
    const std::uint64_t size = lsn / named;
    if (size <= S || size % S != 0 || !std::has_single_bit(size / S) || lid % size != 0) return false;
    const SegmentWalk walk = TRY(walk_segment(file, lid, size, len));
    return !walk.misfit;
}

}  // namespace

Result<void> check_segment_size(const DataFile& file, std::uint64_t S) {
    const std::uint64_t len = TRY(file.len());
    const std::uint64_t count = len / S + (len % S >= SEG_HEADER_LEN ? 1 : 0);
    auto refuse = [&](std::string why) -> Result<void> {
        VLOG_ERROR(kIter, "the data file does not fit segment_size {}: {}", S, why);
        return base::fail(Error::unsupported(fmt::format(
            "the data file was not written with segment_size {} ({}); its conf file, which records the segment "
            "size, is missing or empty: open it with the segment size it was created with",
            S, why)));
    };
    bool walked = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const LogOffset lid = i * S;
        SegmentHeader h = TRY(read_segment_header(file, lid));
        if (!h.ok) continue;
        if (h.lsn < static_cast<Lsn>(lid) || h.lsn % static_cast<Lsn>(S) != 0)
            return refuse(fmt::format("the segment header at offset {} holds lsn {}", lid, h.lsn));
        // Every message names its segment: lsn / segment_size. A first message naming a later
        // segment than the header's means a larger size. One naming an earlier segment is what a
        // slot taken again shows until its first message lands (its header is written before any
        // message, so the former segment's messages still follow it); it gives a smaller size
        // away only when under some larger size it is the segment's own.
        auto first = TRY(intact_message_at(file, lid + SEG_HEADER_LEN, len));
        const std::uint64_t own = static_cast<std::uint64_t>(h.lsn) / S;
        if (first && first->first.segment_number != own) {
            const std::uint64_t named = first->first.segment_number;
            if (named > own || TRY(first_message_fits_a_larger_size(file, h, lid, named, S, len)))
                return refuse(fmt::format("the first message of the segment at offset {} names segment {}", lid,
                                          named));
            continue;  // the slot holds none of its own segment's messages
        }
        if (walked) continue;
        walked = true;
        // A smaller segment size puts further headers inside this segment.
        for (std::uint64_t size = S / 2; size >= MIN_SEGMENT_SIZE && lid + size + SEG_HEADER_LEN <= len; size /= 2) {
            SegmentHeader inner = TRY(read_segment_header(file, lid + size));
            if (inner.ok && inner.lsn > h.lsn && inner.lsn % static_cast<Lsn>(size) == 0)
                return refuse(fmt::format("a segment header lies at offset {}", lid + size));
        }
        const SegmentWalk walk = TRY(walk_segment(file, lid, S, len));
        if (walk.misfit) return refuse(*walk.misfit);
        // Past the last message this segment holds nothing of its own, so an intact header there
        // is another segment's: the file was written with a smaller size. (The headers looked at
        // above catch a newer segment only; the one walked may well be the newest.)
        if (auto inner = TRY(segment_header_past(file, walk.end, lid + S, len)))
            return refuse(fmt::format("a segment header lies at offset {}", *inner));
    }
    return {};
}

std::optional<Lsn> tail_tear(const std::map<Lsn, LogOffset>& ordering, Lsn max_header_stable_lsn, std::uint64_t S,
                             std::map<Lsn, LogOffset>* tail) {
    const Lsn first_tip = std::max<Lsn>(0, max_header_stable_lsn - max_header_stable_lsn % static_cast<Lsn>(S));
    std::optional<Lsn> missing;
    Lsn expected = first_tip;
    std::size_t walked = 0;
    for (auto it = ordering.lower_bound(first_tip); it != ordering.end(); ++it) {
        if (it->first != expected) {
            VLOG_DEBUG(kIter, "failed to find expected segment at lsn {}, tear detected", expected);
            missing = expected;
            break;
        }
        if (tail) tail->insert(*it);
        ++walked;
        expected += static_cast<Lsn>(S);
    }
    VLOG_DEBUG(kIter, "in clean_tail_tears, found missing item in tail: {} and we'll scan {} segments above lowest lsn {}",
               missing.value_or(-1), walked, first_tip);
    return missing;
}

Result<LogIter> recovery_iterator(const RunningConfig& config, Lsn min_lsn_in) {
    const std::uint64_t S = config->segment_size;
    const Lsn min_lsn = min_lsn_in - min_lsn_in % static_cast<Lsn>(S);
    const std::uint64_t len = TRY(config.file->len());
    const std::uint64_t count = len / S + (len % S >= SEG_HEADER_LEN ? 1 : 0);
    VLOG_TRACE(kIter, "file len: {} segment len {} segments: {}", len, S, count);

    std::vector<ResultSlot<Result<SegmentHeader>>> slots;
    slots.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        LogOffset lid = i * S;
        auto file = config.file;
        slots.push_back(TRY(threadpool::spawn([file, lid, min_lsn]() -> Result<SegmentHeader> {
            auto h = read_segment_header(*file, lid);
            if (!h) return h;
            VLOG_TRACE(kIter, "SA scanned header at lid {} during startup: lsn {} ok {}", lid, h->lsn, h->ok);
            // A header carrying the largest lsn cannot have been written by the log.
            if (!(h->ok && h->lsn >= min_lsn && h->lsn != std::numeric_limits<Lsn>::max()))
                VLOG_TRACE(kIter, "not using segment at lid {}, ok: {} lsn: {} min lsn: {}", lid, h->ok, h->lsn,
                           min_lsn);
            return h;
        })));
    }
    std::map<Lsn, LogOffset> ordering;
    Lsn max_header_stable_lsn = min_lsn;
    // The highest lsn a segment header records as stable: every byte of the log up to it was
    // synced before that header was built, so no torn write can lie there.
    Lsn recorded_stable = -1;
    std::vector<LogOffset> damaged_headers;  // in offset order
    for (std::uint64_t i = 0; i < count; ++i) {
        const LogOffset lid = i * S;
        auto result = slots[i].wait();
        if (!result) fatal("thread pool should not crash");
        // A header that cannot be read may be a segment's like any other: skipping it could
        // drop what it holds.
        if (!*result) {
            VLOG_ERROR(kIter, "failed to read the header of segment {} (offset {}): {}", lid / S, lid,
                       result->error().to_string());
            return base::fail(result->error());
        }
        const SegmentHeader h = **result;
        if (!h.ok) {
            damaged_headers.push_back(lid);
            continue;
        }
        // A header whose lsn lies below its own offset cannot have been written by the log
        // (lsns never fall behind offsets), and no torn write keeps a checksum: damage.
        if (h.lsn < static_cast<Lsn>(lid)) {
            VLOG_ERROR(kIter, "the header of segment {} (offset {}) holds lsn {}, below its offset", lid / S, lid,
                       h.lsn);
            return base::fail(Error::corruption(DiskPtr::inline_at(lid)));
        }
        if (h.lsn < min_lsn || h.lsn == std::numeric_limits<Lsn>::max()) continue;
        max_header_stable_lsn = std::max(max_header_stable_lsn, h.max_stable_lsn);
        recorded_stable = std::max(recorded_stable, h.max_stable_lsn);
        auto [it, inserted] = ordering.emplace(h.lsn, lid);
        if (!inserted) {
            VLOG_ERROR(kIter,
                       "duplicate segment LSN {} detected at both {} and {}, one should have been zeroed out "
                       "during recovery",
                       h.lsn, it->second, lid);
            return base::fail(Error::corruption(DiskPtr::inline_at(lid)));
        }
    }
    VLOG_DEBUG(kIter, "ordering before clearing tears: {} segments, max_header_stable_lsn: {}", ordering.size(),
               max_header_stable_lsn);

    std::map<Lsn, LogOffset> tail;
    const std::optional<Lsn> missing = tail_tear(ordering, max_header_stable_lsn, S, &tail);
    // The segment holding the recorded stable lsn was whole on disk when that was recorded; it
    // cannot be missing through a torn write (and taking it as a tear would discard the log).
    if (missing && *missing <= recorded_stable) {
        // Named by its slot when its messages are found there.
        TRY(check_damaged_headers(config, ordering, damaged_headers, min_lsn, recorded_stable, std::nullopt, min_lsn_in > 0, len));
        VLOG_ERROR(kIter, "the segment of lsn {} is missing or its header is damaged, below the stable lsn {} the log "
                   "recorded", *missing, recorded_stable);
        return base::fail(Error::corruption());
    }
    LogIter tail_iter(config, std::move(tail), missing, false, recorded_stable);
    while (tail_iter.next()) {
    }
    if (tail_iter.failure()) return base::fail(*tail_iter.failure());
    // A tail read that finished its last segment (at its cap, or in its red zone) and found no
    // next one: the log rolled over into the next segment, whose header, written before any of
    // its bytes, is either not there (a crash before it was written; the segment holds nothing)
    // or destroyed.
    std::optional<Lsn> continued_into;
    if (tail_iter.cur_lsn() && !tail_iter.loaded_segment())
        continued_into = *tail_iter.cur_lsn() - *tail_iter.cur_lsn() % static_cast<Lsn>(S) + static_cast<Lsn>(S);
    TRY(check_damaged_headers(config, ordering, damaged_headers, min_lsn, recorded_stable, continued_into, min_lsn_in > 0, len));
    const Lsn tip = tail_iter.cur_lsn() ? *tail_iter.cur_lsn() - 1 : -1;
    VLOG_DEBUG(kIter, "filtering out segments after detected tear at (lsn, lid) {}", tip);

    std::map<Lsn, LogOffset> segments(ordering.lower_bound(min_lsn), ordering.end());
    VLOG_TRACE(kIter, "generated iterator over {} segments with lsn >= {}", segments.size(), min_lsn);
    return LogIter(config, std::move(segments), tip, true, recorded_stable);
}

}  // namespace kiln
