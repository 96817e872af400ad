// Completion and abandonment of reserved log slots.
#include "pagecache/reservation.hpp"

#include "base/log.hpp"
#include "fatal.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/header.hpp"
#include "serialization.hpp"

namespace kiln {

Reservation::Reservation(Reservation&& other) noexcept
    : iobufs_(std::move(other.iobufs_)), iobuf_(std::move(other.iobuf_)), slot_(other.slot_),
      slot_len_(other.slot_len_), header_len_(other.header_len_), lsn_(other.lsn_),
      pointer_(other.pointer_), flushed_(other.flushed_), is_blob_rewrite_(other.is_blob_rewrite_) {
    other.flushed_ = true;  // the moved-from husk must not release the slot again
}

// A reservation dropped unfinished ends here as a Canceled message. A destructor cannot return the
// error, so it is recorded as the shared global error.
Reservation::~Reservation() {
    if (flushed_) return;
    if (auto r = flush(false); !r) iobufs_->config()->global_error->record(r.error());
}

Result<std::pair<Lsn, DiskPtr>> Reservation::complete() { return flush(true); }

// A blob rewrite keeps its blob file; otherwise the file goes first, and the slot still ends as a
// Canceled message.
Result<std::pair<Lsn, DiskPtr>> Reservation::abort() {
    if (pointer_.is_blob() && !is_blob_rewrite_) {
        VLOG_TRACE("kiln::pagecache::reservation", "removing blob for aborted reservation at lsn {}",
                   pointer_.blob_lsn);
        remove_blob_file(*iobufs_->config(), pointer_.blob_lsn);
    }
    return flush(false);
}

Result<std::pair<Lsn, DiskPtr>> Reservation::seal_batch(Lsn required_lsn) {
    // Written before flush computes the checksum, which covers the payload.
    write_u64_le(static_cast<std::uint64_t>(required_lsn), slot_ + header_len_);
    return flush(true);
}

Result<std::pair<Lsn, DiskPtr>> Reservation::flush(bool valid) {
    if (flushed_) fatal("flushing already-flushed reservation!");
    // Set before the steps that can fail, so that after an error the destructor does not drop the
    // writer count a second time.
    flushed_ = true;
    if (!valid) slot_[4] = static_cast<std::uint8_t>(MessageKind::Canceled);
    seal_message_checksum(slot_, header_len_, slot_len_ - header_len_);

    std::uint64_t h = iobuf_->header.load(std::memory_order_relaxed);
    std::uint64_t next;
    // A failed exchange reloads h, so the count is checked afresh on each try. The release half
    // publishes the finished slot to the thread that writes the buffer.
    do {
        if (header::n_writers(h) == 0) fatal("writer count underflow while completing a reservation");
        next = h - header::WRITER_UNIT;
    } while (!iobuf_->header.compare_exchange_weak(h, next, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed));
    // Judged on the value this thread installed: of the writers leaving a sealed buffer, just the
    // one that brings the count to zero submits it.
    if (header::sealed_and_idle(next)) {
        TRY(iobufs_->check_error_and_wake());
        VLOG_TRACE("kiln::pagecache::logger",
                   "asynchronously writing iobuf with lsn {} to log from exit_reservation", iobuf_->lsn);
        TRY(iobufs_->submit_write(iobuf_, false));
    }
    return std::make_pair(lsn_, pointer_);
}

}  // namespace kiln
