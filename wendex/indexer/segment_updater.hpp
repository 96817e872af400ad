// SegmentUpdater: owns the segment registries of one index writer and runs every change to them
// as a job on its single thread "segment_updater" (add a worker's segment, commit, end a merge),
// so those never interleave. Each of those jobs has a caller that waits for it at once (a worker,
// the committing thread, a merge thread): when the updater thread is idle and nothing is queued,
// the caller runs the job itself, in the same one-at-a-time order, sparing a round trip of two
// thread wake-ups. Merges run on the pool "merge_thread_0".."merge_thread_3"; only
// their start and end touch the registries. Writes "meta.json" at every commit and after every
// merge of committed segments; collects garbage after every merge and after a commit that left
// a file of the previous one unused (or after files were otherwise left behind).
//
// Lifetime: owned by the index writer (shared with its workers, which are joined before the
// writer lets go). kill() is set by the writer's teardown: no new add-segment or commit job is
// accepted ("Segment updater killed"), nothing more is saved, merges end without touching the
// registries. Destroying the updater stops the merge pool, then the updater pool, running what
// they still hold. All member functions may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "wendex/index/index.hpp"
#include "wendex/index/index_meta.hpp"
#include "wendex/indexer/delete_queue.hpp"
#include "wendex/indexer/merge_policy.hpp"
#include "wendex/indexer/primitives.hpp"
#include "wendex/indexer/segment_manager.hpp"

namespace wendex {

inline constexpr std::string_view kUpdaterFutureFailure =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr std::string_view kMergeFutureFailure = "Merge operation failed.";
inline constexpr std::string_view kUpdaterKilled = "Segment updater killed";
// How much nicer than the rest of the process the merge threads run: a merge is background work
// that a commit (indexing workers, updater) never waits for, so on a busy machine the commits
// take the processor first.
inline constexpr int kMergeNiceness = 10;

class SegmentUpdater {
public:
    // SystemError "Failed to spawn segment updater thread" / "Failed to spawn segment merging
    // thread" when a pool cannot start.
    static WendexResult<std::shared_ptr<SegmentUpdater>> create(WendexIndex index, IndexMeta active_meta,
                                                                std::shared_ptr<OpstampGenerator> stamper,
                                                                const DeleteCursor& cursor,
                                                                std::shared_ptr<const MergePolicy> policy,
                                                                std::size_t merge_threads = 4);
    ~SegmentUpdater();

    JobResult<void> submit_segment(SegmentEntry entry);
    JobResult<void> submit_commit(Opstamp opstamp, std::optional<std::string> payload);
    // Merges the given segments (all committed or all uncommitted) into one; the result is the
    // merged segment's meta (nothing when no document was left alive).
    JobResult<std::optional<SegmentMeta>> merge(const std::vector<SegmentId>& ids);
    // Blocks until no merge is running (merges started meanwhile included).
    void wait_merging_threads();

    std::shared_ptr<const IndexMeta> active_meta() const;
    void set_merge_policy(std::shared_ptr<const MergePolicy> policy);
    std::shared_ptr<const MergePolicy> merge_policy() const;
    SegmentManager& segment_manager() { return manager_; }
    // The next commit collects garbage even if it drops no file of the last one (segments were
    // discarded without a commit: a delete_all).
    void request_collection() { collection_due_.store(true); }
    // Commits that found nothing to collect and skipped the collection.
    std::uint64_t collections_skipped() const { return collections_skipped_.load(); }
    // Merge plannings that left the committed segments out because neither they, the running
    // merges nor the policy had changed since a planning that found nothing to merge in them.
    std::uint64_t committed_plans_skipped() const { return committed_plans_skipped_.load(); }
    // Jobs their callers ran themselves because the updater thread was idle.
    std::uint64_t jobs_run_by_callers() const { return updater_pool_->run_here_count(); }
    // Delete operations looked up in a segment by commits, one per (operation, segment).
    std::uint64_t delete_lookups() const { return delete_lookups_.load(); }
    void kill() { killed_.store(true); }
    bool is_killed() const { return killed_.load(); }
    const WendexIndex& index() const { return index_; }

private:
    struct MergeOperation;
    SegmentUpdater(WendexIndex index, IndexMeta active, std::shared_ptr<OpstampGenerator> stamper,
                   const DeleteCursor& cursor, std::shared_ptr<const MergePolicy> policy);

    template <class T>
    JobResult<T> schedule(std::function<WendexResult<T>()> job);
    WendexResult<void> commit_job(Opstamp opstamp, std::optional<std::string> payload);
    WendexResult<void> save_metas(Opstamp opstamp, std::optional<std::string> payload);
    void garbage_collect();
    void plan_merges();
    std::shared_ptr<MergeOperation> new_merge_operation(Opstamp target, std::vector<SegmentId> ids);
    JobResult<std::optional<SegmentMeta>> start_merge(std::shared_ptr<MergeOperation> operation);
    WendexResult<std::optional<SegmentMeta>> merge_job(const std::shared_ptr<MergeOperation>& operation,
                                                       std::vector<SegmentEntry> entries);
    WendexResult<void> end_merge_job(const std::shared_ptr<MergeOperation>& operation,
                                     std::optional<SegmentEntry> merged);

    WendexIndex index_;
    std::shared_ptr<OpstampGenerator> stamper_;
    SegmentManager manager_;
    mutable std::shared_mutex meta_mutex_;
    std::shared_ptr<const IndexMeta> active_meta_;
    mutable std::shared_mutex policy_mutex_;
    std::shared_ptr<const MergePolicy> policy_;
    std::atomic<bool> killed_{false};
    std::atomic<bool> collection_due_{false};
    std::atomic<std::uint64_t> collections_skipped_{0};
    std::atomic<std::uint64_t> delete_lookups_{0};
    std::atomic<std::uint64_t> committed_plans_skipped_{0};
    // What the last planning of the committed segments saw, kept while it found nothing to
    // merge: the same registry, running merges and policy give the same empty plan (updater
    // jobs only). The policy is held so that its address is not reused by another.
    struct IdleCommittedPlan {
        std::uint64_t committed_version;
        std::uint64_t merges_version;
        std::shared_ptr<const MergePolicy> policy;
    };
    std::optional<IdleCommittedPlan> idle_committed_plan_;
    // Readers of the segments the last commit jobs looked deletes up in (updater thread only).
    SegmentReaderCache commit_readers_;

    // Running merges: segment ids of each live operation.
    std::mutex merges_mutex_;
    std::condition_variable merges_changed_;
    std::map<std::uint64_t, std::vector<SegmentId>> running_merges_;
    std::uint64_t next_merge_id_ = 0;
    // Changes with every merge registered or ended (under merges_mutex_).
    std::uint64_t merges_version_ = 0;

    // Destroyed first (reverse order): merge threads end before the updater thread.
    std::unique_ptr<NamedPool> updater_pool_;
    std::unique_ptr<NamedPool> merge_pool_;
};

}  // namespace wendex
