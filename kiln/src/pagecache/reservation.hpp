// A claimed slot for one log message, owned by one writer until it ends exactly once: by
// `complete` (a valid message), `abort` (a Canceled message, its new blob file removed) or by
// being dropped unfinished (a Canceled message). The slot's checksum is always written before
// the buffer's writer count drops, so a buffer is never written with an unfinished message.
//
// Not thread-safe: a Reservation belongs to the thread that holds it; it may move between
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "pagecache/iobuf.hpp"

namespace kiln {

class Reservation {
public:
    Reservation(std::shared_ptr<IoBufs> iobufs, std::shared_ptr<IoBuf> iobuf, std::uint8_t* slot,
                std::size_t slot_len, std::size_t header_len, Lsn lsn, DiskPtr pointer,
                bool is_blob_rewrite)
        : iobufs_(std::move(iobufs)), iobuf_(std::move(iobuf)), slot_(slot), slot_len_(slot_len),
          header_len_(header_len), lsn_(lsn), pointer_(pointer), is_blob_rewrite_(is_blob_rewrite) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();

    Lsn lsn() const { return lsn_; }
    DiskPtr pointer() const { return pointer_; }
    // Bytes the message takes in the log (header plus inline payload or blob pointer).
    std::size_t log_size() const { return slot_len_; }
    bool is_blob_rewrite() const { return is_blob_rewrite_; }

    Result<std::pair<Lsn, DiskPtr>> complete();
    Result<std::pair<Lsn, DiskPtr>> abort();
    // Fills a batch manifest's payload with the lsn that must be stable, then completes it.
    Result<std::pair<Lsn, DiskPtr>> seal_batch(Lsn required_lsn);

private:
    Result<std::pair<Lsn, DiskPtr>> flush(bool valid);

    std::shared_ptr<IoBufs> iobufs_;
    std::shared_ptr<IoBuf> iobuf_;
    std::uint8_t* slot_;
    std::size_t slot_len_;
    std::size_t header_len_;
    Lsn lsn_;
    DiskPtr pointer_;
    bool flushed_ = false;
    bool is_blob_rewrite_;
};

}  // namespace kiln
