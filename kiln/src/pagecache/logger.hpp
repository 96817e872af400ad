// Log: the write side of the data file. Writers reserve a message slot for a page update
// (`reserve`), fill and complete it; `flush` makes everything reserved so far durable. Large
// payloads go to blob files, written before `reserve` returns.
//
// Thread safety: every member may be called from any number of threads; each call pins an
// epoch guard for its whole run. Dropping the Log flushes it and syncs the file (errors are
// only logged).
#pragma once

#include <memory>

#include "pagecache/iobuf.hpp"
#include "pagecache/page_state.hpp"
#include "pagecache/reservation.hpp"
#include "serialization.hpp"

namespace kiln {

class Log {
public:
    explicit Log(std::shared_ptr<IoBufs> iobufs) : iobufs_(std::move(iobufs)) {}
    // Builds the segment accountant from a recovered snapshot and starts the log where the
    // snapshot says writing resumes.
    static Result<std::unique_ptr<Log>> start(const RunningConfig& config, const Snapshot& snapshot);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Reserves a message of `kind` for page `pid` holding `update`, inline or through a blob.
    Result<Reservation> reserve(LogKind kind, PageId pid, const Update& update);
    // Reserves a pointer message to the existing blob `blob_lsn` (segment cleaning).
    Result<Reservation> reserve_blob_rewrite(LogKind kind, PageId pid, Lsn blob_lsn);
    // Reserves a batch manifest in a buffer that stays sealed until the manifest is sealed.
    Result<Reservation> reserve_batch_manifest();
    // Makes everything reserved so far durable; the bytes by which the stable lsn advanced.
    Result<std::int64_t> flush();
    // Seals the current buffer if it holds anything; the bytes it sealed.
    Result<std::size_t> roll();

    IoBufs& iobufs() { return *iobufs_; }
    const std::shared_ptr<IoBufs>& shared_iobufs() const { return iobufs_; }

private:
    struct Payload;
    Result<Reservation> reserve_inner(MessageKind kind, PageId pid, const Payload& payload,
                                      bool is_blob_rewrite, const EpochGuard& guard,
                                      std::shared_ptr<IoBuf>* claimed_in = nullptr);

    std::shared_ptr<IoBufs> iobufs_;
};

}  // namespace kiln
