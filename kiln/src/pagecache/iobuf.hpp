// IO buffers and the log's stability state.
//
// An IoBuf is one region of a segment written to `db` with one positioned write. Writers claim
// slots in the current IoBuf through its atomic header word (header.hpp); the buffer is sealed
// when full, rolled, or flushed, a successor is installed (in the same segment or in a new one
// from the segment accountant), and whichever of the sealer and the last completing writer
// sees it sealed with no writers submits its write to the IO thread pool. After the write and
// sync, the lsn interval it covered is marked durable and `stable_lsn` advances once every
// lower interval is durable and no open batch holds it back.
//
// Thread safety: IoBufs is shared by all writers, the IO jobs and the flusher. Claims and
// completions use only compare-and-swap on header words. The stability mutex guards the
// intervals and the installation of a successor; the accountant's mutex is never held with it.
// Old IoBufs are released through epoch reclamation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "epoch.hpp"
#include "kiln/config.hpp"
#include "pagecache/segment.hpp"

namespace kiln {

// One segment-sized memory area, aligned to 8192 bytes, shared by the IoBufs of a segment.
class SegmentArea {
public:
    explicit SegmentArea(std::size_t len);
    ~SegmentArea();
    SegmentArea(const SegmentArea&) = delete;
    SegmentArea& operator=(const SegmentArea&) = delete;
    std::uint8_t* data() const { return ptr_; }

    // Set while the segment header stored at the area's start has not reached the file. The
    // slot a new segment is given may still hold an older segment's header and messages; until
    // the new header is in the file, no other byte of the new segment may be written there, or
    // the old header would vouch for messages that are not its own.
    std::atomic<bool> header_pending{false};
    std::mutex header_mu;

private:
    std::uint8_t* ptr_;
};

// Areas whose buffers have all been written and released, kept for the segments that follow: a
// fresh area is fresh memory, and each of its 4 KiB pages costs a fault and a clearing by the
// kernel on first touch, on the writers' threads, while the writers of a large unit wait for the
// sealer to install it. Holds at most a few megabytes.
class SegmentAreaPool : public std::enable_shared_from_this<SegmentAreaPool> {
public:
    explicit SegmentAreaPool(std::size_t area_len);
    SegmentAreaPool(const SegmentAreaPool&) = delete;
    SegmentAreaPool& operator=(const SegmentAreaPool&) = delete;
    // A kept area, or a fresh one; it comes back here when its last holder lets it go. Throws
    // std::bad_alloc when no memory is left for a fresh one.
    std::shared_ptr<SegmentArea> take();
    // Test hook: the next `count` takes of any pool run out of memory.
    static void fail_next_takes_for_testing(int count);
    std::size_t kept() const;
    // How many areas it has allocated (fresh memory) in all.
    std::size_t made() const { return made_.load(std::memory_order_relaxed); }

private:
    void give_back(SegmentArea* area);

    std::size_t area_len_;
    std::size_t limit_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<SegmentArea>> kept_;
    std::atomic<std::size_t> made_{0};
};

class IoBuf : public std::enable_shared_from_this<IoBuf> {
public:
    IoBuf(std::shared_ptr<SegmentArea> area, std::size_t base, LogOffset offset, Lsn lsn,
          std::size_t capacity, std::uint64_t header_word)
        : header(header_word), area(std::move(area)), base(base), offset(offset), lsn(lsn),
          capacity(capacity) {}
    IoBuf(const IoBuf&) = delete;
    IoBuf& operator=(const IoBuf&) = delete;

    // Writes the 20-byte segment header at the area's start and sets the word to offset 20; the
    // first write of any buffer of the segment puts it in the file before its own bytes.
    void store_segment_header(Lsn segment_lsn, Lsn max_stable_lsn, std::uint64_t word_base);
    // This buffer's bytes: area + base.
    std::uint8_t* bytes() const { return area->data() + base; }

    alignas(128) std::atomic<std::uint64_t> header;
    alignas(128) std::shared_ptr<SegmentArea> area;
    std::size_t base;
    LogOffset offset;
    Lsn lsn;
    std::size_t capacity;
    Lsn stored_max_stable_lsn = -1;
};

// Synced lsn intervals not yet joined to the stable prefix, and open batches. Not thread-safe
// on its own: IoBufs guards it with the stability mutex.
class StabilityIntervals {
public:
    explicit StabilityIntervals(Lsn stable_lsn) : stable_lsn_(stable_lsn) {}
    // Records [whence, whence + len) as synced; returns the new published stable lsn, if any.
    std::optional<Lsn> mark_interval(Lsn whence, std::uint64_t len);
    // Registers a batch whose manifest is at `low` and that needs `high` stable to count.
    void insert_batch(Lsn low, Lsn high);
    Lsn stable_lsn() const { return stable_lsn_; }
    const std::vector<std::pair<Lsn, Lsn>>& fsynced_ranges() const { return fsynced_ranges_; }
    const std::map<Lsn, Lsn>& batches() const { return batches_; }

private:
    std::vector<std::pair<Lsn, Lsn>> fsynced_ranges_;  // descending; the lowest is last
    std::map<Lsn, Lsn> batches_;
    Lsn stable_lsn_;
};

class IoBufs : public std::enable_shared_from_this<IoBufs> {
public:
    // Starts the log at file offset `lid` and lsn `lsn` (lsn >= lid). With `continue_segment`
    // writing goes on inside an existing segment; otherwise a fresh segment header is stored.
    static std::shared_ptr<IoBufs> start(RunningConfig config, SegmentAccountant accountant,
                                         LogOffset lid, Lsn lsn, bool continue_segment);
    ~IoBufs();
    IoBufs(const IoBufs&) = delete;
    IoBufs& operator=(const IoBufs&) = delete;

    const RunningConfig& config() const { return config_; }
    std::uint64_t segment_size() const { return segment_size_; }
    SharedAccountant& accountant() { return *accountant_; }
    SegmentAreaPool& area_pool() { return *areas_; }
    const std::shared_ptr<SegmentCleaner>& cleaner() const { return cleaner_; }

    // The buffer taking new reservations; stays valid while `guard` is held.
    std::shared_ptr<IoBuf> current_iobuf(const EpochGuard& guard) const;

    Lsn stable_lsn() const { return stable_lsn_.load(std::memory_order_acquire); }
    Lsn max_reserved_lsn() const { return max_reserved_lsn_.load(std::memory_order_acquire); }
    Lsn max_header_stable_lsn() const { return max_header_stable_lsn_->load(std::memory_order_acquire); }
    void bump_max_reserved_lsn(Lsn lsn);

    // Returns the engine-wide error, after waking every waiter so that they see it too.
    Result<void> check_error_and_wake();
    void record_error_and_wake(const Error& error);

    Result<void> maybe_seal(const std::shared_ptr<IoBuf>& iobuf, std::uint64_t h, bool from_reserve,
                            const EpochGuard& guard);
    // Successors installed, and engine-wide errors recorded, so far. A writer that finds the
    // current buffer sealed reads this first, then sleeps in `wait_for_successor` until it moves:
    // every seal is followed by an installation or by a recorded error, and both move it.
    std::uint64_t successor_count() const { return successors_.load(std::memory_order_seq_cst); }
    void wait_for_successor(std::uint64_t seen);
    // Seals the current buffer when it holds anything; returns the bytes it sealed, or 0.
    Result<std::size_t> roll_iobuf(const EpochGuard& guard);
    // Writes a sealed buffer to the file, syncs, marks its interval and informs the accountant.
    Result<void> write_to_log(IoBuf& iobuf);
    // Bytes by which stable_lsn advanced while waiting for `lsn` to be stable.
    Result<std::int64_t> make_stable(Lsn lsn, bool partial_durability, const EpochGuard& guard);
    // Last writer of a sealed buffer (or its sealer): hands its write to the IO pool.
    Result<void> submit_write(std::shared_ptr<IoBuf> iobuf, bool from_seal);

    // Registers a batch interval (manifest lsn, required lsn); the manifest must lie above the
    // intervals' stable lsn.
    void insert_batch(Lsn low, Lsn high);
    // Snapshot of the stability intervals, for tests.
    StabilityIntervals intervals_snapshot();

private:
    IoBufs(RunningConfig config, SegmentAccountant accountant, Lsn start_lsn);
    // Makes every write completed before the call durable. Concurrent callers share fsyncs:
    // one runs at a time and each caller waits for the first that starts after it arrived,
    // so a burst of buffer writes costs a few syncs instead of one each. A failed sync fails
    // this and every later call (the kernel may have dropped the dirty pages).
    Result<void> sync_written();
    // Puts the segment header of `iobuf`'s segment in the file (synced unless temporary) if it
    // is not there yet; every buffer write of the segment runs this before writing its bytes.
    Result<void> write_segment_header(const IoBuf& iobuf);
    void install(std::shared_ptr<IoBuf> successor, const EpochGuard& guard);
    void successor_moved();

    RunningConfig config_;
    std::uint64_t segment_size_;
    std::shared_ptr<SegmentAreaPool> areas_;
    std::shared_ptr<SegmentCleaner> cleaner_;
    std::unique_ptr<SharedAccountant> accountant_;

    std::atomic<IoBuf*> current_{nullptr};
    std::shared_ptr<IoBuf> current_owner_;  // guarded by stability_mu_

    std::atomic<Lsn> max_reserved_lsn_;
    std::atomic<Lsn> stable_lsn_;
    // Shared so that the epoch-deferred raise of it never keeps the log (and its file) alive.
    std::shared_ptr<std::atomic<Lsn>> max_header_stable_lsn_;

    std::mutex sync_mu_;
    std::condition_variable sync_done_;
    std::uint64_t syncs_started_ = 0;  // guarded by sync_mu_, like the three below
    std::uint64_t syncs_done_ = 0;     // the generation of the last sync that finished
    bool syncing_ = false;
    std::optional<Error> sync_error_;

    std::atomic<std::uint64_t> successors_{0};
    std::atomic<std::uint32_t> successor_waiters_{0};
    std::mutex successor_mu_;
    std::condition_variable successor_moved_;

    std::mutex stability_mu_;
    StabilityIntervals intervals_;
    std::condition_variable interval_updated_;
};

}  // namespace kiln
