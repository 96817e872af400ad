// Commit, merge planning, merges and their end, on the updater's threads.
#include "wendex/indexer/segment_updater.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "wendex/index/living_files.hpp"
#include "wendex/indexer/merger.hpp"

namespace wendex {

namespace {
// Turns finished segments, commits and merges into changes of the segment registry and of the
// saved index meta. Adding a segment, committing and ending a merge are jobs passed to schedule(),
// which run one at a time; the merging itself runs on the merge pool and comes back through a
// scheduled end_merge_job(). Those jobs end in plan_merges() or call it near their end, so one
// finished merge can start the next. Three mutexed pieces of state are shared between threads: the
// running merges with their version, the active meta, and the merge policy.
constexpr std::string_view kTarget = "wendex::indexer::segment_updater";
constexpr std::string_view kMergePanic = "Panic caught in merge thread";

// Lowers the calling merge thread's priority to the process's plus kMergeNiceness, once per
// thread (a thread may always lower its own priority; a failure leaves it as it was).
void lower_merge_thread_priority() {
    // Set before the attempt, so a thread whose attempt fails does not try again at each merge.
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    // getpriority() may return -1 as a valid priority, so only errno tells a failure, and it has
    // to be cleared first.
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, 0);
    // The sum is capped at 19, the highest nice value Linux has: a base of 0 gives 10, and a base
    // of 15 gives 19 rather than 25.
    if (errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(base + kMergeNiceness, 19));
}
}  // namespace

// Registered while it lives; its segments are kept out of merge planning.
struct SegmentUpdater::MergeOperation {
    // Not owning: an operation must end before the updater does, since the destructor below locks
    // the updater's mutex.
    SegmentUpdater* updater;
    std::uint64_t key;
    Opstamp target_opstamp;
    std::vector<SegmentId> segment_ids;
    // Runs when the last holder lets go, so a merge that could not start, was cancelled or
    // finished is unregistered in the same way. Its segments can then be planned again and
    // wait_merging_threads() is woken.
    ~MergeOperation() {
        {
            std::lock_guard l(updater->merges_mutex_);
            updater->running_merges_.erase(key);
            ++updater->merges_version_;
        }
        updater->merges_changed_.notify_all();
    }
};

// The members are initialized in the order the header declares them: manager_ reads
// active.segments before active is moved into active_meta_. Swapping those two declarations would
// hand the manager a moved-from list. The pools stay null until create() starts them.
SegmentUpdater::SegmentUpdater(WendexIndex index, IndexMeta active, std::shared_ptr<OpstampGenerator> stamper,
                               const DeleteCursor& cursor, std::shared_ptr<const MergePolicy> policy)
    : index_(std::move(index)), stamper_(std::move(stamper)), manager_(active.segments, cursor),
      active_meta_(std::make_shared<const IndexMeta>(std::move(active))), policy_(std::move(policy)) {}

WendexResult<std::shared_ptr<SegmentUpdater>> SegmentUpdater::create(
    WendexIndex index, IndexMeta active_meta, std::shared_ptr<OpstampGenerator> stamper, const DeleteCursor& cursor,
    std::shared_ptr<const MergePolicy> policy, std::size_t merge_threads) {
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<SegmentUpdater> updater(
        new SegmentUpdater(std::move(index), std::move(active_meta), std::move(stamper), cursor, std::move(policy)));
    updater->updater_pool_ = TRY(NamedPool::create(
        1, [](std::size_t) { return std::string("segment_updater"); }, "Failed to spawn segment updater thread"));
    updater->merge_pool_ = TRY(NamedPool::create(
        merge_threads, [](std::size_t i) { return fmt::format("merge_thread_{}", i); },
        "Failed to spawn segment merging thread", [](const std::string& payload) {
            // A payload equal to kMergePanic is left out of the log; any other gets the error
            // line.
            if (payload != kMergePanic) VLOG_ERROR(kTarget, "uncaught merge panic");
        }));
    return updater;
}

SegmentUpdater::~SegmentUpdater() {
    // Merge threads go first: a merge still running schedules its end on the updater pool and
    // waits for it, so that pool has to exist until the last merge is done.
    merge_pool_.reset();
    updater_pool_.reset();
}

template <class T>
JobResult<T> SegmentUpdater::schedule(std::function<WendexResult<T>()> job) {
    // std::function needs a copyable callable and std::promise can only be moved, hence the shared
    // pointer.
    auto promise = std::make_shared<std::promise<WendexResult<T>>>();
    auto future = promise->get_future();
    std::function<void()> task = [promise, job = std::move(job)]() mutable {
        // A job that throws drops the promise unset: the waiter reads the failure text.
        auto result = job();
        promise->set_value(std::move(result));
    };
    // Every caller waits for its job at once: while the updater thread is idle the job runs
    // here, in its turn all the same, and the result is ready on return.
    if (!updater_pool_->run_here_if_idle(task)) updater_pool_->spawn(std::move(task));
    return JobResult<T>::pending(std::move(future), std::string(kUpdaterFutureFailure));
}

JobResult<void> SegmentUpdater::submit_segment(SegmentEntry entry) {
    if (is_killed()) return JobResult<void>::ready(base::fail(WendexError::system_error(std::string(kUpdaterKilled))));
    // Shared for the same reason as the promise in schedule(): the lambda must be copyable. The
    // entry is moved out when the job runs, which it does once.
    auto shared = std::make_shared<SegmentEntry>(std::move(entry));
    return schedule<void>([this, shared]() -> WendexResult<void> {
        manager_.add_segment(std::move(*shared));
        plan_merges();
        return {};
    });
}

JobResult<void> SegmentUpdater::submit_commit(Opstamp opstamp, std::optional<std::string> payload) {
    if (is_killed()) return JobResult<void>::ready(base::fail(WendexError::system_error(std::string(kUpdaterKilled))));
    return schedule<void>([this, opstamp, payload]() { return commit_job(opstamp, payload); });
}

namespace {

// Whether a commit moving from `before` to `after` left a file of `before` unused: one of its
// segments is gone or has another delete file. Otherwise the commit only added files.
bool drops_files(const IndexMeta& before, const IndexMeta& after) {
    // An empty opstamp stands for a segment without a delete file, so gaining the first one counts
    // as a change. With A at delete opstamp 5 and B before, {A at 5, B, C} gives false, while {A
    // at 9, B, C} gives true because A's older file is no longer used.
    std::unordered_map<SegmentId, std::optional<Opstamp>> kept;
    kept.reserve(after.segments.size());
    for (const SegmentMeta& meta : after.segments) kept.emplace(meta.id(), meta.delete_opstamp());
    return std::any_of(before.segments.begin(), before.segments.end(), [&](const SegmentMeta& meta) {
        const auto it = kept.find(meta.id());
        return it == kept.end() || it->second != meta.delete_opstamp();
    });
}

}  // namespace

// Brings every entry's deletes up to the commit's opstamp, hands the entries to the manager, then
// saves the meta. An error while advancing deletes returns before manager_.commit(), so the
// registry is not given a half-advanced set.
WendexResult<void> SegmentUpdater::commit_job(Opstamp opstamp, std::optional<std::string> payload) {
    // Released before the collection: its segment metas would keep their files living.
    std::shared_ptr<const IndexMeta> before = active_meta();
    std::vector<SegmentEntry> entries = manager_.all_entries();
    std::vector<SegmentId> ids;
    ids.reserve(entries.size());
    std::uint64_t lookups = 0;
    for (SegmentEntry& entry : entries) {
        const auto advanced = advance_deletes(index_, entry, opstamp, &commit_readers_, &lookups);
        // Added before the error check, so the lookups of a failed attempt are counted too.
        delete_lookups_ += lookups;
        lookups = 0;
        TRY(advanced);
        ids.push_back(entry.meta.id());
    }
    commit_readers_.retain(ids);
    manager_.commit(std::move(entries));
    // Has to follow manager_.commit(), because the saved list is read from the manager's committed
    // segments.
    TRY(save_metas(opstamp, std::move(payload)));
    // A collection walks every managed file and takes the folder's meta lock: a commit that
    // only added segments (a stream of one-document commits) leaves nothing to collect, unless
    // something else left files behind since the last collection.
    const bool dropped = drops_files(*before, *active_meta());
    before.reset();
    // The exchange stands first so that it runs whatever `dropped` is; behind a true `dropped` it
    // would be skipped and the flag would cause one more collection at the next commit. Clearing
    // before collecting also keeps a request that arrives during the collection.
    if (collection_due_.exchange(false) || dropped) garbage_collect();
    else ++collections_skipped_;
    plan_merges();
    return {};
}

// Once killed, returns success without writing: callers go on as if saved, and both the file and
// active_meta_ stay as they were.
WendexResult<void> SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) {
    if (is_killed()) return {};
    manager_.drop_empty_committed();
    std::vector<SegmentMeta> metas = manager_.committed_metas();
    // Largest segment first; equal sizes keep the manager's order, so 100, 500, 100 becomes 500,
    // 100, 100 with the two small ones not swapped.
    std::stable_sort(metas.begin(), metas.end(),
                     [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
    auto meta = std::make_shared<IndexMeta>();
    meta->index_settings = index_.settings();
    meta->segments = std::move(metas);
    meta->schema = index_.schema();
    meta->opstamp = opstamp;
    meta->payload = std::move(payload);
    // The qualified name selects the free function, as the plain one would find this member. The
    // file is written before active_meta_ changes, so a failed save leaves the last saved meta in
    // memory.
    TRY(wendex::save_metas(*meta, index_.directory()));
    std::unique_lock lock(meta_mutex_);
    active_meta_ = std::move(meta);
    return {};
}

void SegmentUpdater::garbage_collect() {
    // Failures leave files behind for a later collection; nothing depends on them.
    auto collected = index_.directory().garbage_collect([this] { return living_segment_files(index_.inventory()); });
    // A failed collection, or files it could not delete, makes the next commit collect even if
    // that commit drops no file itself.
    if (!collected || !collected->failed_to_delete_files.empty()) collection_due_.store(true);
}

std::shared_ptr<const IndexMeta> SegmentUpdater::active_meta() const {
    std::shared_lock lock(meta_mutex_);
    return active_meta_;
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
    std::unique_lock lock(policy_mutex_);
    policy_ = std::move(policy);
}

std::shared_ptr<const MergePolicy> SegmentUpdater::merge_policy() const {
    std::shared_lock lock(policy_mutex_);
    return policy_;
}

// Registers the ids before the merge starts, so a planning that runs in between already leaves
// these segments out. Keys only count up, so each operation erases its own entry.
std::shared_ptr<SegmentUpdater::MergeOperation> SegmentUpdater::new_merge_operation(Opstamp target,
                                                                                    std::vector<SegmentId> ids) {
    std::uint64_t key;
    {
        std::lock_guard l(merges_mutex_);
        key = next_merge_id_++;
        running_merges_.emplace(key, ids);
        ++merges_version_;
    }
    merges_changed_.notify_all();
    return std::shared_ptr<MergeOperation>(new MergeOperation{this, key, target, std::move(ids)});
}

void SegmentUpdater::plan_merges() {
    if (is_killed()) return;
    std::set<SegmentId> in_merge;
    std::uint64_t merges_version;
    {
        // The ids and the version are read under one lock so that they describe the same moment;
        // the version is what the idle plan is compared with later.
        std::lock_guard l(merges_mutex_);
        for (const auto& [key, ids] : running_merges_) in_merge.insert(ids.begin(), ids.end());
        merges_version = merges_version_;
    }
    // Taken once: set_merge_policy() may swap the policy meanwhile, and the comparison, the
    // computation and the remembered plan must all concern the same one.
    const auto policy = merge_policy();
    // A segment's commit plans once when it is added and again once committed: the first
    // planning finds the committed segments as the last commit's planning left them.
    std::optional<std::uint64_t> unchanged_since;
    if (idle_committed_plan_ && idle_committed_plan_->merges_version == merges_version &&
        idle_committed_plan_->policy == policy) {
        unchanged_since = idle_committed_plan_->committed_version;
    }
    MergeableMetas metas = manager_.mergeable_metas(in_merge, unchanged_since);
    for (auto* list : {&metas.committed, &metas.uncommitted}) {
        // Merging a single segment without deletes would only rewrite it. A single one with
        // deleted documents stays in the list, as a merge drops them.
        if (list->size() == 1 && list->front().num_deleted_docs() == 0) list->clear();
    }
    std::vector<std::shared_ptr<MergeOperation>> operations;
    const Opstamp current = stamper_->stamp();
    for (auto& candidate : policy->compute_merge_candidates(metas.uncommitted)) {
        operations.push_back(new_merge_operation(current, std::move(candidate.segment_ids)));
    }
    if (!metas.committed_listed) {
        ++committed_plans_skipped_;
    } else {
        auto candidates = policy->compute_merge_candidates(metas.committed);
        // The remembered version was read before this planning registered anything. If an
        // uncommitted merge was registered above, merges_version_ has already moved on and the
        // next planning computes the committed candidates again.
        idle_committed_plan_.reset();
        if (candidates.empty()) idle_committed_plan_ = IdleCommittedPlan{metas.committed_version, merges_version, policy};
        // Committed segments are merged only up to the last commit, so that a delete not committed
        // yet does not show in them.
        const Opstamp committed_opstamp = active_meta()->opstamp;
        for (auto& candidate : candidates) {
            operations.push_back(new_merge_operation(committed_opstamp, std::move(candidate.segment_ids)));
        }
    }
    // Started once all are registered. The results are dropped here: start failures and cancelled
    // merges are logged where they occur.
    for (auto& operation : operations) (void)start_merge(std::move(operation));
}

JobResult<std::optional<SegmentMeta>> SegmentUpdater::merge(const std::vector<SegmentId>& ids) {
    using R = JobResult<std::optional<SegmentMeta>>;
    if (ids.empty()) return R::ready(base::fail(WendexError::invalid_argument("Segment_ids cannot be empty.")));
    if (is_killed()) return R::ready(base::fail(WendexError::system_error(std::string(kUpdaterKilled))));
    // Committed sources take the last commit's opstamp (their deletes up to it); uncommitted ones
    // every delete stamped so far.
    const auto committed = manager_.committed_metas();
    // One id that is not committed is enough to take a fresh stamp as the target.
    const bool all_committed = std::all_of(ids.begin(), ids.end(), [&](const SegmentId& id) {
        return std::any_of(committed.begin(), committed.end(), [&](const SegmentMeta& m) { return m.id() == id; });
    });
    const Opstamp target = all_committed ? active_meta()->opstamp : stamper_->stamp();
    return start_merge(new_merge_operation(target, ids));
}

void SegmentUpdater::wait_merging_threads() {
    std::unique_lock l(merges_mutex_);
    merges_changed_.wait(l, [&] { return running_merges_.empty(); });
}

JobResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(std::shared_ptr<MergeOperation> operation) {
    using R = JobResult<std::optional<SegmentMeta>>;
    auto entries = manager_.start_merge(operation->segment_ids);
    if (!entries) {
        VLOG_WARN(kTarget, "Starting the merge failed for the following reason. This is not fatal. {}",
                  entries.error().to_string());
        // Returning lets go of the operation, which unregisters it.
        return R::ready(base::fail(std::move(entries.error())));
    }
    VLOG_INFO(kTarget, "Starting merge  - {}", debug_segment_ids(operation->segment_ids));
    auto promise = std::make_shared<std::promise<WendexResult<std::optional<SegmentMeta>>>>();
    auto future = promise->get_future();
    merge_pool_->spawn([this, promise, operation = std::move(operation), entries = std::move(*entries)]() mutable {
        lower_merge_thread_priority();
        auto result = merge_job(operation, std::move(entries));
        // Let go before the result is published, so that a caller woken by the result does not
        // depend on this lambda being destroyed first.
        operation.reset();
        promise->set_value(std::move(result));
    });
    return R::pending(std::move(future), std::string(kMergeFutureFailure));
}

// Works in two parts: on the merge thread it advances the sources' deletes and writes the merged
// segment without touching the registry, then it schedules end_merge_job() and waits for it.
// Success therefore means that the registry has taken the change.
WendexResult<std::optional<SegmentMeta>> SegmentUpdater::merge_job(const std::shared_ptr<MergeOperation>& operation,
                                                                   std::vector<SegmentEntry> entries) {
    const auto cancelled = [&](WendexError error) -> WendexResult<std::optional<SegmentMeta>> {
        VLOG_WARN(kTarget, "Merge of {} was cancelled: {}", debug_segment_ids(operation->segment_ids), error.debug());
        collection_due_.store(true);  // its unfinished files
        return base::fail(std::move(error));
    };
    std::optional<SegmentEntry> merged;
    {
        std::vector<Segment> segments;
        std::vector<std::optional<AliveBitSet>> alive;
        std::uint64_t alive_docs = 0;
        for (SegmentEntry& entry : entries) {
            if (auto r = advance_deletes(index_, entry, operation->target_opstamp); !r) return cancelled(std::move(r.error()));
            segments.push_back(index_.segment(entry.meta));
            // Kept in step with `segments`, index by index; an empty entry means that the source
            // has no deletes.
            alive.push_back(entry.alive ? std::optional<AliveBitSet>(entry.alive->to_alive_bitset()) : std::nullopt);
            alive_docs += entry.meta.num_docs();
        }
        // With no document left alive no segment is created and `merged` stays empty; the end job
        // still runs, to retire the sources.
        if (alive_docs > 0) {
            const Segment target = index_.new_segment();
            auto merger = IndexMerger::open(index_.schema(), segments, std::move(alive));
            if (!merger) return cancelled(std::move(merger.error()));
            auto serializer = SegmentSerializer::for_segment(target);
            if (!serializer) return cancelled(std::move(serializer.error()));
            auto max_doc = std::move(*merger).write(std::move(*serializer), target);
            if (!max_doc) return cancelled(std::move(max_doc.error()));
            // All sources were advanced to the same target opstamp, so the first one's cursor
            // serves for the merged segment. It starts without an alive set because deleted
            // documents were not written.
            merged = SegmentEntry{target.with_max_doc(*max_doc).meta(), entries.front().cursor, std::nullopt};
        }
    }
    if (is_killed()) return base::fail(WendexError::system_error(std::string(kUpdaterKilled)));
    std::optional<SegmentMeta> merged_meta;
    if (merged) merged_meta = merged->meta;
    auto shared = std::make_shared<std::optional<SegmentEntry>>(std::move(merged));
    TRY(schedule<void>([this, operation, shared]() { return end_merge_job(operation, std::move(*shared)); }).wait());
    return merged_meta;
}

WendexResult<void> SegmentUpdater::end_merge_job(const std::shared_ptr<MergeOperation>& operation,
                                                 std::optional<SegmentEntry> merged) {
    VLOG_INFO(kTarget, "End merge {}", merged ? fmt::format("Some({})", merged->meta.debug()) : std::string("None"));
    const auto previous = active_meta();
    if (merged) {
        // Catches up with commits made while the merge ran. With a merge target of 10 and a commit
        // at 20, a pending delete stamped 15 is applied now, while one stamped 25 waits for a
        // later commit. Without this the merged segment would bring back documents that the commit
        // had deleted.
        if (const DeleteOperation* op = merged->cursor.current(); op && op->opstamp < previous->opstamp) {
            if (auto r = advance_deletes(index_, *merged, previous->opstamp); !r) {
                VLOG_ERROR(kTarget, "Merge of {} was cancelled (advancing deletes failed): {}",
                           debug_segment_ids(operation->segment_ids), r.error().debug());
                return r;
            }
        }
    }
    const SegmentsStatus status = TRY(manager_.end_merge(operation->segment_ids, std::move(merged)));
    // A merge changes which files hold the documents, not what was committed, so the last commit's
    // opstamp and payload are written again.
    if (status == SegmentsStatus::Committed) TRY(save_metas(previous->opstamp, previous->payload));
    // The ending operation is still registered here, so follow-up merges are registered before it
    // goes. wait_merging_threads() thus sees no empty moment between them.
    plan_merges();
    garbage_collect();
    return {};
}

}  // namespace wendex
