// Claiming message slots in IO buffers, blob payloads, batch manifests and the log's flush.
#include "pagecache/logger.hpp"

#include <immintrin.h>
#include <sched.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "fatal.hpp"
#include "file_io.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/header.hpp"
#include "pagecache/iterator.hpp"
#include "pagecache/snapshot.hpp"

namespace kiln {

namespace {
constexpr const char* kTarget = "kiln::pagecache::logger";

// Exponential back-off: spin up to 2^6 pauses, snooze by yielding past that.
class Backoff {
public:
    void spin() {
        for (std::uint32_t i = 0; i < (1u << std::min(step_, 6u)); ++i) _mm_pause();
        if (step_ < 7) ++step_;
    }
    void snooze() {
        if (step_ <= 6) {
            for (std::uint32_t i = 0; i < (1u << step_); ++i) _mm_pause();
        } else {
            sched_yield();
        }
        if (step_ < 11) ++step_;
    }
    // Like snooze, but past the short spins it returns false instead of yielding: the caller
    // then sleeps until what it waits for has happened.
    bool snooze_briefly() {
        if (step_ > 6) return false;
        for (std::uint32_t i = 0; i < (1u << step_); ++i) _mm_pause();
        ++step_;
        return true;
    }

private:
    std::uint32_t step_ = 0;
};
}  // namespace

// What goes after the message header: an encoded update, an 8-byte lsn, or nothing yet.
struct Log::Payload {
    const Update* update = nullptr;           // inline or blob-written update
    std::vector<std::uint8_t> blob_bytes;     // the encoded update when it goes to a blob
    std::optional<Lsn> fixed_lsn;             // blob rewrite / manifest payload
    std::size_t inline_len = 0;               // length of the payload in the log
    bool new_blob = false;
};

Result<Reservation> Log::reserve(LogKind kind, PageId pid, const Update& update) {
    EpochGuard guard;
    Payload payload;
    const std::size_t n = encoded_size(update);
    const bool blob = payload_goes_to_blob(n, iobufs_->segment_size());
    const MessageKind message_kind = choose_message_kind(pid, kind, blob);
    if (blob) {
        payload.blob_bytes = encode_to_vec(update);
        payload.new_blob = true;
        payload.inline_len = 8;
    } else {
        payload.update = &update;
        payload.inline_len = n;
    }
    return reserve_inner(message_kind, pid, payload, false, guard);
}

Result<Reservation> Log::reserve_blob_rewrite(LogKind kind, PageId pid, Lsn blob_lsn) {
    EpochGuard guard;
    Payload payload;
    payload.fixed_lsn = blob_lsn;
    payload.inline_len = 8;
    return reserve_inner(choose_message_kind(pid, kind, true), pid, payload, true, guard);
}

Result<Reservation> Log::reserve_inner(MessageKind kind, PageId pid, const Payload& payload,
                                       bool is_blob_rewrite, const EpochGuard& guard,
                                       std::shared_ptr<IoBuf>* claimed_in) {
    IoBufs& iobufs = *iobufs_;
    const std::uint64_t S = iobufs.segment_size();
    Backoff backoff;
    bool first = true;
    for (;; first = false) {
        TRY(iobufs.check_error_and_wake());
        // Read before the buffer: an installation after this read moves it.
        const std::uint64_t successors = iobufs.successor_count();
        std::shared_ptr<IoBuf> iobuf = iobufs.current_iobuf(guard);
        std::uint64_t h = iobuf->header.load(std::memory_order_acquire);
        if (header::is_sealed(h)) {
            if (first) VLOG_TRACE(kTarget, "io buffer already sealed, spinning");
            // The sealer is building the successor, which may take a new segment from the
            // accountant: past a short spin, sleep until it is installed. Yielding instead let
            // every other writer of a large unit take turns with the sealer for the processor.
            if (!backoff.snooze_briefly()) {
                iobuf.reset();
                iobufs.wait_for_successor(successors);
            }
            continue;
        }
        if (iobuf->offset == UNPLACED_OFFSET) fatal("created reservation for uninitialized slot");
        const SegmentNumber segment_number = static_cast<std::uint64_t>(iobuf->lsn) / S;
        const std::size_t header_len = message_header_len(payload.inline_len, segment_number, pid);
        const std::size_t size = header_len + payload.inline_len;
        VLOG_TRACE(kTarget, "reserving buf of len {}", size);
        const std::uint64_t used = header::offset(h);
        if (used + size > iobuf->capacity || iobuf->capacity - used < MAX_MSG_HEADER_LEN) {
            if (first) VLOG_TRACE(kTarget, "io buffer too full, spinning");
            TRY(iobufs.maybe_seal(iobuf, h, true, guard));
            backoff.spin();
            continue;
        }
        if (size >= (1u << 24)) fatal("reservation of 2^24 bytes or more");
        const std::uint64_t bumped = h + size;
        if (header::n_writers(bumped) == header::MAX_WRITERS) {
            if (first) VLOG_TRACE(kTarget, "spinning because our buffer has {} writers already",
                                  header::n_writers(bumped));
            backoff.snooze();
            continue;
        }
        if (!iobuf->header.compare_exchange_weak(h, bumped + header::WRITER_UNIT,
                                                 std::memory_order_acq_rel)) {
            if (first) VLOG_TRACE(kTarget, "CAS failed while claiming buffer slot, spinning");
            backoff.spin();
            continue;
        }

        const Lsn lsn = iobuf->lsn + static_cast<Lsn>(used);
        const LogOffset lid = iobuf->offset + used;
        VLOG_TRACE(kTarget, "reserved {} bytes at lsn {} lid {}", size, lsn, lid);
        iobufs.bump_max_reserved_lsn(lsn + static_cast<Lsn>(size) - 1);

        std::uint8_t* slot = iobuf->bytes() + used;
        MessageHeader mh;
        mh.kind = kind;
        mh.len = payload.inline_len;
        mh.segment_number = segment_number;
        mh.pid = pid;
        encode_message_header(mh, slot);
        std::uint8_t* cursor = slot + header_len;
        DiskPtr pointer = DiskPtr::inline_at(lid);
        const bool blob = payload.new_blob || is_blob_rewrite;
        if (payload.update) {
            encode(*payload.update, cursor);
        } else if (payload.fixed_lsn) {
            write_u64_le(static_cast<std::uint64_t>(*payload.fixed_lsn), cursor);
            cursor += 8;
            if (is_blob_rewrite) pointer = DiskPtr::blob_at(lid, *payload.fixed_lsn);
        } else if (payload.new_blob) {
            write_u64_le(static_cast<std::uint64_t>(lsn), cursor);
            cursor += 8;
            pointer = DiskPtr::blob_at(lid, lsn);
        } else {
            std::memset(cursor, 0, payload.inline_len);
            cursor += payload.inline_len;
        }
        if (cursor != slot + size)
            fatal(fmt::format("trying to serialize header {} and item but there were buffer "
                              "leftovers at the end",
                              static_cast<int>(kind)));
        (void)blob;
        if (claimed_in) *claimed_in = iobuf;
        Reservation reservation(iobufs_, std::move(iobuf), slot, size, header_len, lsn, pointer,
                                is_blob_rewrite);
        if (payload.new_blob) {
            if (auto r = write_blob(*iobufs.config(), lsn, kind, payload.blob_bytes); !r) {
                // Release the slot as Canceled before reporting the failure.
                if (auto released = reservation.abort(); !released)
                    iobufs.config()->global_error->record(released.error());
                return base::fail(r.error());
            }
        }
        return reservation;
    }
}

Result<Reservation> Log::reserve_batch_manifest() {
    EpochGuard guard;
    TRY(iobufs_->roll_iobuf(guard));
    if (iobufs_->segment_size() / 4 - SEG_HEADER_LEN < 40)
        fatal("internal error: entered unreachable code: unexpected combination of PageId, LogKind, "
              "and blob status: batch manifest cannot be inline");
    Payload payload;
    payload.inline_len = 8;
    std::shared_ptr<IoBuf> iobuf;
    Reservation reservation =
        TRY(reserve_inner(MessageKind::BatchManifest, BATCH_MANIFEST_PID, payload, false, guard, &iobuf));
    std::uint64_t h = iobuf->header.load(std::memory_order_acquire);
    if (auto r = iobufs_->maybe_seal(iobuf, h, false, guard); !r) {
        (void)reservation.abort();
        return base::fail(r.error());
    }
    return reservation;
}

Result<std::unique_ptr<Log>> Log::start(const RunningConfig& config, const Snapshot& snapshot) {
    auto sa = TRY(SegmentAccountant::start(config, snapshot, std::make_shared<SegmentCleaner>()));
    auto [offset, lsn] = recovered_coords(snapshot, config->segment_size);
    constexpr const char* kIobuf = "kiln::pagecache::iobuf";
    LogOffset lid;
    Lsn start_lsn;
    if (offset && lsn) {
        VLOG_DEBUG(kIobuf, "starting log at recovered active offset {}, recovered lsn {}", *offset, *lsn);
        lid = *offset;
        start_lsn = *lsn;
    } else if (lsn) {
        lid = TRY(sa.next(*lsn));
        start_lsn = *lsn;
        VLOG_DEBUG(kIobuf, "starting log at clean offset {}, recovered lsn {}", lid, start_lsn);
    } else {
        VLOG_DEBUG(kIobuf, "starting log for a totally fresh system");
        start_lsn = 0;
        lid = TRY(sa.next(0));
    }
    try {
        return std::make_unique<Log>(IoBufs::start(config, std::move(sa), lid, start_lsn, offset.has_value()));
    } catch (const std::bad_alloc&) {
        return base::fail(Error::io_custom(IoErrorKind::OutOfMemory, "failed to allocate critical IO buffer"));
    }
}

Result<std::int64_t> Log::flush() {
    EpochGuard guard;
    return iobufs_->make_stable(iobufs_->max_reserved_lsn(), false, guard);
}

Result<std::size_t> Log::roll() {
    EpochGuard guard;
    return iobufs_->roll_iobuf(guard);
}

namespace {

// After a clean close every acknowledged write is stable, but segment headers record the stable
// lsn only when a segment starts: nothing on disk would vouch for what the newest segment (and
// the end of the one before it) holds, and damage there would read as a torn tail. So the
// current segment's header is rewritten with the stable lsn the log reached (or written, if its
// buffer never was), which recovery then holds every byte up to as durable.
Result<void> record_stable_lsn_in_header(IoBufs& iobufs) {
    EpochGuard guard;
    auto iobuf = iobufs.current_iobuf(guard);
    if (iobuf->offset == UNPLACED_OFFSET) return {};
    const Lsn stable = iobufs.stable_lsn();
    const Lsn segment_lsn = iobuf->lsn - static_cast<Lsn>(iobuf->base);
    const LogOffset segment_lid = iobuf->offset - iobuf->base;
    const DataFile& file = *iobufs.config().file;
    const SegmentHeader on_disk = TRY(read_segment_header(file, segment_lid));
    const bool in_place = on_disk.ok && on_disk.lsn == segment_lsn;
    // A header neither in the file nor still to be written means the slot is not this
    // segment's as expected: leave it alone.
    if (!in_place && !iobuf->area->header_pending.load(std::memory_order_acquire)) return {};
    if (in_place && on_disk.max_stable_lsn >= stable) return {};
    VLOG_DEBUG(kTarget, "recording stable lsn {} in the header of the segment at lsn {}", stable, segment_lsn);
    std::array<std::uint8_t, SEG_HEADER_LEN> header{};
    encode_segment_header(segment_lsn, stable, header.data());
    TRY(file.pwrite_all(header, segment_lid));
    return file.sync_all();
}

}  // namespace

Log::~Log() {
    if (iobufs_->config()->global_error->is_set()) return;
    if (auto r = flush(); !r)
        VLOG_ERROR(kTarget, "failed to flush from IoBufs::drop: {}", r.error().to_string());
    if (!iobufs_->config()->temporary) {
        if (auto r = iobufs_->config().file->sync_all(); !r)
            VLOG_ERROR(kTarget, "failed to sync the data file while dropping the log: {}",
                       r.error().to_string());
    }
    // Write jobs still finishing on the IO pool hold the buffers (and through them the data
    // file and its lock); wait for them so that closing releases the file deterministically.
    for (int i = 0; iobufs_.use_count() > 1 && i < 10'000; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!iobufs_->config()->temporary && iobufs_.use_count() == 1 &&
        !iobufs_->config()->global_error->is_set()) {
        if (auto r = record_stable_lsn_in_header(*iobufs_); !r)
            VLOG_ERROR(kTarget, "failed to record the stable lsn while dropping the log: {}", r.error().to_string());
    }
    VLOG_DEBUG(kTarget, "IoBufs dropped");
}

}  // namespace kiln
