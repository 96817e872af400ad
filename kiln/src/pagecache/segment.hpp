// The segment accountant: for every segment of `db`, which pages still have live fragments in
// it and how many live bytes it holds. It hands the log writer the next segment slot (freed
// slots first, smallest offset first, then the file's tip), deactivates segments once the
// stable lsn has moved past them, picks sparse segments for cleaning, frees segments whose
// pages have all moved, and truncates the file's free tail in the background.
//
// Thread safety: a SegmentAccountant is used only under the mutex of its SharedAccountant.
// Page writes never block on that mutex: they push deferred operations onto a lock-free stack
// that the next holder drains. Lock order: accountant, then cleaner.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kiln/config.hpp"
#include "pagecache/page_state.hpp"
#include "threadpool.hpp"

namespace kiln {

class EpochGuard;

struct SegFree {
    std::optional<Lsn> previous_lsn;
};
struct SegActive {
    Lsn lsn = 0;
    std::uint64_t rss = 0;
    std::uint64_t deferred_replaced_rss = 0;
    std::set<PageId> deferred_replaced_pids;
    std::set<PageId> pids;
    Lsn latest_replacement_lsn = 0;
    std::unordered_set<Lsn> can_free_upon_deactivation;
    std::unordered_set<Lsn> deferred_rm_blob;
};
struct SegInactive {
    Lsn lsn = 0;
    std::uint64_t rss = 0;
    std::set<PageId> pids;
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
    std::map<LogOffset, std::set<PageId>> contents() const;

private:
    mutable std::mutex mu_;
    std::map<LogOffset, std::set<PageId>> inner_;
};

class SegmentAccountant {
public:
    // Builds the accountant from the recovery snapshot and the data file's length: zero-fills
    // and frees every segment no fragment of the snapshot lies in, truncating a free tail.
    static Result<SegmentAccountant> start(RunningConfig config, const Snapshot& snapshot,
                                           std::shared_ptr<SegmentCleaner> cleaner);

    SegmentAccountant(SegmentAccountant&&) = default;
    SegmentAccountant& operator=(SegmentAccountant&&) = default;

    // The file slot for the segment starting at `lsn` (a multiple of the segment size).
    Result<LogOffset> next(Lsn lsn);
    void mark_link(PageId pid, const CacheInfo& cache_info);
    Result<void> mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                              const CacheInfo& new_cache_info);
    Result<void> stabilize(Lsn stable_lsn);

    // Read access for tests and diagnostics.
    const std::vector<LogSegment>& segments() const { return segments_; }
    const std::set<LogOffset>& free_list() const { return free_; }
    LogOffset tip() const { return tip_; }
    Lsn max_stabilized_lsn() const { return max_stabilized_lsn_; }
    const std::map<Lsn, LogOffset>& ordering() const { return ordering_; }
    const std::shared_ptr<SegmentCleaner>& cleaner() const { return to_clean_; }
    // Waits for every pending background truncation.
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
    std::map<LogOffset, ResultSlot<Result<void>>> async_truncations_;
};

// The accountant behind its mutex, with the stack of operations page writes deferred to it.
class SharedAccountant {
public:
    explicit SharedAccountant(SegmentAccountant sa) : sa_(std::move(sa)) {}
    ~SharedAccountant();

    // Runs `f(accountant)` under the mutex (blocking).
    template <class F>
    auto with_lock(F&& f) {
        std::lock_guard lock(mu_);
        return f(sa_);
    }
    // Under the mutex: applies every deferred operation (most recent first), then stabilizes.
    Result<void> drain_and_stabilize(Lsn stable_lsn);
    // Runs mark_replace now when the mutex is free (and drains), else defers it.
    Result<void> sa_mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                                 const CacheInfo& new_cache_info);
    // Always defers.
    void sa_defer_mark_link(PageId pid, const CacheInfo& cache_info);
    // Test hook: the next sa_mark_replace records its change and then reports `error`, as a
    // failing free or truncation inside the accountant would.
    void fail_next_mark_replace_for_testing(Error error);

private:
    struct DeferredOp {
        bool is_replace = false;
        PageId pid = 0;
        Lsn lsn = 0;
        std::vector<CacheInfo> old_cache_infos;
        CacheInfo new_cache_info;
        DeferredOp* next = nullptr;
    };
    void push(DeferredOp* op);
    Result<void> drain_locked();

    std::mutex mu_;
    SegmentAccountant sa_;
    std::atomic<DeferredOp*> deferred_{nullptr};
    std::optional<Error> injected_failure_;  // guarded by mu_
};

}  // namespace kiln
