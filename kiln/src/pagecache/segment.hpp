// The segment accountant: for every segment of `db`, which pages still have live fragments in
// it and how many live bytes it holds. It hands the log writer the next segment slot (freed
// slots first, smallest offset first, then the file's tip), deactivates segments once the
// stable lsn has moved past them, picks sparse segments for cleaning, frees segments whose
// pages have all moved, and truncates the file's free tail in the background.
//
// Thread safety: a SegmentAccountant is used only under the mutex of its SharedAccountant.
// Page writes never block on that mutex: they push deferred operations onto a lock-free stack
// that the holder drains as it releases the mutex (or the pusher, when it finds the mutex free
// by then). Lock order: accountant, then cleaner.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kiln/config.hpp"
#include "arena.hpp"
#include "pagecache/page_state.hpp"
#include "threadpool.hpp"

namespace kiln {

class EpochGuard;

// The pages with fragments in an active segment. Every fragment written adds its page, so this
// is an append-only list with repeats (an ordered set cost a node and a rebalance per write);
// the repeats go once, when the segment deactivates.
class PidBag {
public:
    void insert(PageId pid) { pids_.push_back(pid); }
    bool empty() const { return pids_.empty(); }
    std::size_t entries() const { return pids_.size(); }  // repeats included
    bool contains(PageId pid) const { return std::find(pids_.begin(), pids_.end(), pid) != pids_.end(); }
    // The distinct pages, ascending; empties the bag.
    std::vector<PageId> take_sorted_unique();

private:
    std::vector<PageId> pids_;
};

// The live pages of an inactive segment: fixed at deactivation, then only removed from (one
// page per replacement). Removals are only noted (a replacement of a page must not search the
// list of every segment its old fragments lie in: each search is a chain of cache misses in a
// list of thousands) and applied when the live set is asked for, once, when the segment is
// cleaned.
class ShrinkingPidSet {
public:
    ShrinkingPidSet() = default;
    explicit ShrinkingPidSet(std::vector<PageId> sorted_unique) : pids_(std::move(sorted_unique)) {}
    void erase(PageId pid) { erased_.push_back(pid); }
    std::size_t size() const { return live_sorted().size(); }
    std::set<PageId> live() const;

private:
    std::vector<PageId> live_sorted() const;
    std::vector<PageId> pids_;
    // Removed pages in the order of their removal; repeats and pages not in pids_ change nothing.
    std::vector<PageId> erased_;
};

struct SegFree {
    std::optional<Lsn> previous_lsn;
};
struct SegActive {
    Lsn lsn = 0;
    std::uint64_t rss = 0;
    std::uint64_t deferred_replaced_rss = 0;
    PidBag deferred_replaced_pids{};
    PidBag pids{};
    Lsn latest_replacement_lsn = 0;
    std::unordered_set<Lsn> can_free_upon_deactivation{};
    std::unordered_set<Lsn> deferred_rm_blob{};
};
struct SegInactive {
    Lsn lsn = 0;
    std::uint64_t rss = 0;
    ShrinkingPidSet pids;
    std::uint64_t max_pids = 0;
    std::uint64_t replaced_pids = 0;
    Lsn latest_replacement_lsn = 0;
};
struct SegDraining {
    Lsn lsn = 0;
    std::uint64_t max_pids = 0;
    std::uint64_t replaced_pids = 0;
    Lsn latest_replacement_lsn = 0;
};

struct LogSegment {
    std::variant<SegFree, SegActive, SegInactive, SegDraining> v = SegFree{};
    bool is_free() const { return std::holds_alternative<SegFree>(v); }
    bool is_active() const { return std::holds_alternative<SegActive>(v); }
    bool is_inactive() const { return std::holds_alternative<SegInactive>(v); }
    bool is_draining() const { return std::holds_alternative<SegDraining>(v); }
    Lsn lsn() const;  // fatal on a Free segment
    std::string debug() const;
};

// Segments chosen for cleaning and the pages still to be moved out of each.
class SegmentCleaner {
public:
    void add(LogOffset offset, std::set<PageId> pids);
    void remove(LogOffset offset);
    // One (page, segment) to rewrite, removing it from the set; nothing when idle.
    std::optional<std::pair<PageId, LogOffset>> pop();
    // Returns a popped page that could not be moved to its segment's set, while the segment is
    // still listed; once its entry is gone the page stays where it is until it is written again.
    void put_back(PageId pid, LogOffset offset);
    std::map<LogOffset, std::set<PageId>> contents() const;

    // Segments in the map, drained or not: how far cleaning lags. Read without the mutex, so
    // possibly stale; it changes once per segment, not per page, and sits on a line of its own,
    // so writers that check it every few page writes keep it cached.
    std::size_t segments() const { return segments_.load(std::memory_order_relaxed); }
    // Blocks until a page may be waiting (the map holds an entry) or `stop` is set; `stop` is
    // set by the caller of wake_all, which wakes the waiter.
    void wait_for_pages(const std::atomic<bool>& stop);
    // Blocks for `period` or until `stop` is set.
    void wait_for_stop(const std::atomic<bool>& stop, std::chrono::milliseconds period);
    // Blocks while fewer than `count` segments wait and each `quiet` brings another one: returns
    // once `count` wait, a whole `quiet` passes with none added, or `stop` is set.
    void wait_for_backlog(const std::atomic<bool>& stop, std::size_t count, std::chrono::milliseconds quiet);
    void wake_all();

private:
    void publish_locked();

    mutable std::mutex mu_;
    std::condition_variable added_;
    std::map<LogOffset, std::set<PageId>> inner_;
    std::uint64_t added_count_ = 0;  // segments ever added, kept under mu_
    // Whether inner_ holds an entry, kept under mu_: writers try a cleaning step every few
    // page writes, and most find nothing to do, which they learn without taking the mutex. A
    // step that reads a stale "empty" only leaves the page for a later step.
    std::atomic<bool> has_entries_{false};
    alignas(64) std::atomic<std::size_t> segments_{0};  // inner_.size(), kept under mu_
    char pad_[64 - sizeof(std::atomic<std::size_t>)];
};

// A background truncation of the data file's free tail. Whoever needs it settled claims it:
// a queued one runs (or is cancelled) on the claimer's own thread, a running one is waited
// for. Nobody ever waits for a pool thread to pick it up, so a holder of the accountant's
// mutex cannot wait on IO jobs that are themselves queued behind jobs needing that mutex.
class TailTruncation {
public:
    TailTruncation(std::shared_ptr<DataFile> file, LogOffset new_len)
        : file_(std::move(file)), new_len_(new_len) {}
    // Shrinks the file and syncs it unless already claimed; with `cancel` a queued truncation
    // is dropped instead (the tail stays, as when the space is about to be reused). Returns
    // the outcome of the run that took place (success when cancelled).
    Result<void> settle(bool cancel);

private:
    enum class State { Queued, Running, Done };
    std::shared_ptr<DataFile> file_;
    LogOffset new_len_;
    std::mutex mu_;
    std::condition_variable done_;
    State state_ = State::Queued;   // guarded by mu_
    Result<void> outcome_;          // guarded by mu_, set when Done
};

class SegmentAccountant {
public:
    // Builds the accountant from the recovery snapshot and the data file's length: frees every
    // segment no fragment of the snapshot lies in (leaving its bytes as they are), truncating a
    // free tail.
    static Result<SegmentAccountant> start(RunningConfig config, const Snapshot& snapshot,
                                           std::shared_ptr<SegmentCleaner> cleaner);

    SegmentAccountant(SegmentAccountant&&) = default;
    SegmentAccountant& operator=(SegmentAccountant&&) = default;

    // The file slot for the segment starting at `lsn` (a multiple of the segment size).
    Result<LogOffset> next(Lsn lsn);
    void mark_link(PageId pid, const CacheInfo& cache_info);
    Result<void> mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_cache_infos,
                              const CacheInfo& new_cache_info);
    Result<void> stabilize(Lsn stable_lsn);

    // Read access for tests and diagnostics.
    const std::vector<LogSegment>& segments() const { return segments_; }
    const std::set<LogOffset>& free_list() const { return free_; }
    LogOffset tip() const { return tip_; }
    Lsn max_stabilized_lsn() const { return max_stabilized_lsn_; }
    const std::map<Lsn, LogOffset>& ordering() const { return ordering_; }
    const std::shared_ptr<SegmentCleaner>& cleaner() const { return to_clean_; }
    // Settles every pending background truncation (running queued ones on this thread).
    void wait_for_truncations();

private:
    SegmentAccountant(RunningConfig config, std::shared_ptr<SegmentCleaner> cleaner)
        : config_(std::move(config)), to_clean_(std::move(cleaner)) {}

    std::uint64_t seg_size() const { return config_->segment_size; }
    std::size_t index_of(LogOffset offset) const { return static_cast<std::size_t>(offset / seg_size()); }
    Lsn base_lsn(Lsn lsn) const { return lsn - lsn % static_cast<Lsn>(seg_size()); }
    void ensure_segment(std::size_t index);
    void insert_pid(std::size_t index, PageId pid, Lsn base, std::uint64_t size);
    void remove_blob(std::size_t index, Lsn blob_lsn);
    void remove_pid(std::size_t index, PageId pid, Lsn replacement, std::uint64_t size);
    void inactive_to_draining(std::size_t index, Lsn lsn);
    Result<void> possibly_clean_or_free_segment(std::size_t index, Lsn lsn);
    Result<void> free_segment(LogOffset offset);
    Result<void> deactivate_segment(Lsn lsn);
    // Counts a fragment the recovered snapshot names. Corruption when the fragment cannot lie
    // where it says (past the end of the file, or in a segment that holds another lsn).
    Result<void> recovery_add(PageId pid, Lsn lsn, std::uint64_t size, LogOffset offset, std::uint64_t file_len);

    RunningConfig config_;
    std::vector<LogSegment> segments_;
    std::set<LogOffset> free_;
    LogOffset tip_ = 0;
    Lsn max_stabilized_lsn_ = -1;
    std::shared_ptr<SegmentCleaner> to_clean_;
    std::map<Lsn, LogOffset> ordering_;
    std::map<LogOffset, std::shared_ptr<TailTruncation>> async_truncations_;
};

// The accountant behind its mutex, with the stack of operations page writes deferred to it.
class SharedAccountant {
public:
    explicit SharedAccountant(SegmentAccountant sa) : sa_(std::move(sa)) {}
    ~SharedAccountant();

    // Runs `f(accountant)` under the mutex (blocking); on release, applies what page writes
    // deferred meanwhile.
    template <class F>
    auto with_lock(F&& f) {
        Holder holder(*this);
        return f(sa_);
    }
    // Under the mutex: applies every deferred operation (most recent first), then stabilizes.
    Result<void> drain_and_stabilize(Lsn stable_lsn);
    // The IO jobs' form: never waits for the mutex. Records `stable_lsn` and drains and
    // stabilizes now when the mutex is free; otherwise the holder does it as it releases the
    // mutex, up to the highest lsn requested meanwhile. A job blocked here could hold up a
    // holder that waits on work queued behind it, and a long hold would pile up pool threads.
    Result<void> request_stabilize(Lsn stable_lsn);
    // Where an error of a stabilization done for others goes (the engine-wide error).
    void set_error_sink(std::function<void(const Error&)> sink) { error_sink_ = std::move(sink); }
    // Runs mark_replace now when the mutex is free (and drains), else defers it to the holder,
    // which applies it as it releases the mutex: a deferred replacement never waits for a
    // later write (the last move out of a draining segment is what frees the segment).
    Result<void> sa_mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_cache_infos,
                                 const CacheInfo& new_cache_info);
    // Always defers, to the next drain (every stabilize drains first).
    void sa_defer_mark_link(PageId pid, const CacheInfo& cache_info);
    // For the log's close: applies the operations still deferred, then settles every pending
    // background truncation, those that applying them queued included.
    void drain_and_wait_for_truncations();
    // Test hook: the next sa_mark_replace records its change and then reports `error`, as a
    // failing free or truncation inside the accountant would.
    void fail_next_mark_replace_for_testing(Error error);

private:
    struct DeferredOp {
        // Pushed by every page write and freed by whichever thread drains the stack: from the
        // arena, whose blocks move between threads without a lock per block.
        static void* operator new(std::size_t bytes) { return arena::allocate(bytes); }
        static void operator delete(void* p, std::size_t bytes) noexcept { arena::release(p, bytes); }
        bool is_replace = false;
        PageId pid = 0;
        Lsn lsn = 0;
        std::vector<CacheInfo> old_cache_infos;
        CacheInfo new_cache_info;
        DeferredOp* next = nullptr;
    };
    // Locks the mutex; on release applies the operations deferred and runs the stabilization
    // requested meanwhile.
    struct Holder {
        explicit Holder(SharedAccountant& a) : a(a) { a.mu_.lock(); }
        ~Holder() { a.release(); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        SharedAccountant& a;
    };
    void push(DeferredOp* op);
    Result<void> drain_locked();
    Result<void> sa_mark_replace_locked(PageId pid, Lsn lsn, std::span<const CacheInfo> old_cache_infos,
                                        const CacheInfo& new_cache_info);
    // Unlocks, then drains deferred operations and serves pending stabilization requests
    // while there are any and the mutex can be taken without waiting.
    void release();
    Result<void> serve_requests();
    bool work_pending() const {
        return stabilize_requested_.load() || deferred_.load(std::memory_order_relaxed) != nullptr;
    }

    std::mutex mu_;
    SegmentAccountant sa_;
    std::atomic<DeferredOp*> deferred_{nullptr};
    std::optional<Error> injected_failure_;  // guarded by mu_
    std::atomic<bool> stabilize_requested_{false};
    std::atomic<Lsn> requested_stable_lsn_{-1};
    std::function<void(const Error&)> error_sink_;  // set before any IO job runs
};

}  // namespace kiln
