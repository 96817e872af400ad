// IndexWriter: the one writing handle of an index. Every added document and delete takes the
// next opstamp; documents travel as batches over a bounded channel (10,000 batches) to a fixed
// number of indexing worker threads "thrd-wendex-index{n}" (n counts up across commits and is
// never reused; Linux shows 15 characters), each building one segment at a time within its
// share of the memory budget and handing it to the segment updater. A commit is a barrier: the
// channel is closed, every worker hands off its last segment, a new generation of workers serves
// a new channel (the same threads, renamed with their new numbers; only a failed worker's thread
// is replaced), and the updater applies the queued deletes, writes "meta.json" and plans merges.
//
// A commit of a few documents wakes no worker: up to kCommitThreadDocuments documents added
// since the last commit are held by the writer, and the commit indexes them into one segment on
// its own thread (with the updater idle, it also registers and commits it there); the next
// document past them hands the generation to the workers and sends them all. A generation that
// received no batch ends without waking its parked workers; only their numbers move on.
//
// Refusals happen in the caller's thread: a document that does not fit the schema is refused by
// add_document (nothing queued, no opstamp taken), so a worker only ends on I/O errors. After a
// worker failed, the next commit reports its error; the full number of workers is restarted and
// batches it left in the old channel move to the new one, so acknowledged documents are not lost.
//
// Thread safety: add_document and delete_term may be called from several threads at once;
// commit, prepare_commit, delete_all and destruction need exclusive access (the owner serialises
// them). Destruction commits nothing: documents since the last commit are dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "wendex/index/index.hpp"
#include "wendex/indexer/delete_queue.hpp"
#include "wendex/indexer/merge_policy.hpp"
#include "wendex/indexer/primitives.hpp"
#include "wendex/indexer/segment_updater.hpp"
#include "wendex/indexer/segment_writer.hpp"
#include "wendex/schema/term.hpp"

namespace wendex {

inline constexpr std::size_t kOperationChannelCapacity = 10'000;
inline constexpr std::uint64_t kDefaultWriterBudget = 50'000'000;
inline constexpr std::size_t kMaxIndexingThreads = 3;
// Documents a commit indexes on its own thread when no more were added since the last commit.
inline constexpr std::size_t kCommitThreadDocuments = 16;

struct IndexWriterOptions {
    // Indexing threads; 0: the online processors, at most 3.
    std::size_t num_threads = 0;
    // Total budget shared evenly by the threads.
    std::uint64_t memory_budget = kDefaultWriterBudget;
    // Default: LogMergePolicy with the writer's values.
    std::shared_ptr<const MergePolicy> merge_policy;
    std::size_t merge_threads = 4;
};

class IndexWriter;

class PreparedCommit {
public:
    Opstamp opstamp() const { return opstamp_; }
    void set_payload(std::string payload) { payload_ = std::move(payload); }
    WendexResult<Opstamp> commit();

private:
    friend class IndexWriter;
    PreparedCommit(IndexWriter& writer, Opstamp opstamp) : writer_(&writer), opstamp_(opstamp) {}
    IndexWriter* writer_;
    Opstamp opstamp_;
    std::optional<std::string> payload_;
};

class IndexWriter {
public:
    // LockFailure (the writer lock is held by another writer of this directory, in this process
    // or another) and the updater's SystemError.
    static WendexResult<std::unique_ptr<IndexWriter>> create(const WendexIndex& index,
                                                             IndexWriterOptions options = {});
    ~IndexWriter();
    IndexWriter(const IndexWriter&) = delete;
    IndexWriter& operator=(const IndexWriter&) = delete;

    // Checks the document against the schema (refusal: the check's error, nothing taken), then
    // stamps and queues it. Blocks while the channel is full. ErrorInThread after a worker
    // failed, until the next commit.
    WendexResult<Opstamp> add_document(Document document);
    // Queues the deletion of every document holding the term that was added before this call.
    // The error of building the term's weight is returned and nothing is queued.
    WendexResult<Opstamp> delete_term(const Term& term);
    // Drops every segment (after the workers handed off theirs); durable at the next commit.
    WendexResult<void> delete_all();
    WendexResult<PreparedCommit> prepare_commit();
    WendexResult<Opstamp> commit();

    // Merges chosen segments (all committed or all uncommitted); see SegmentUpdater::merge.
    JobResult<std::optional<SegmentMeta>> merge(const std::vector<SegmentId>& ids);
    void wait_merging_threads() { updater_->wait_merging_threads(); }
    void set_merge_policy(std::shared_ptr<const MergePolicy> policy) { updater_->set_merge_policy(std::move(policy)); }

    const WendexIndex& index() const { return index_; }
    std::uint64_t per_thread_budget() const { return per_thread_budget_; }
    std::size_t num_threads() const { return num_threads_; }
    // The numbers of the running worker threads, in spawn order.
    std::vector<std::uint64_t> worker_numbers() const;
    // The opstamp of the last commit read at creation or made since.
    Opstamp committed_opstamp() const { return updater_->active_meta()->opstamp; }
    std::shared_ptr<SegmentUpdater> segment_updater() const { return updater_; }
    // Commits (or other barriers) that indexed their held documents on their own thread.
    std::uint64_t commit_thread_indexings() const { return commit_thread_indexings_; }
    // Generations handed to the workers (each started by its first batch).
    std::uint64_t worker_generations() const { return worker_generations_; }

    struct Status;

private:
    friend class PreparedCommit;
    // One indexing thread. It serves one generation (channel) at a time: when the channel ends
    // it hands off its last segment, reports the generation done and waits for the next one
    // (a receiver, a delete cursor and a number) or for the end, so a commit restarts no thread.
    // A generation that fails ends the thread with its error.
    struct Handoff;
    struct Worker {
        std::uint64_t number = 0;
        std::thread thread;
        std::shared_ptr<Handoff> handoff;
    };
    using Channel = BoundedChannel<AddBatch>;

    IndexWriter(WendexIndex index) : index_(std::move(index)) {}
    WendexResult<void> add_indexing_worker();
    // Closes the channel (if the generation started), joins every worker and readies a full
    // new generation; moves batches a failed generation left behind to the new channel; indexes
    // the held documents. Returns the first worker error, else the error of that indexing.
    WendexResult<void> barrier();
    // Hands the current channel to every worker and sends what is held (held_mutex_ held).
    void start_generation();
    // Hands the current channel, status and delete cursor to one worker, under its number.
    void hand_generation(Worker& worker);
    void teardown();

    WendexIndex index_;
    std::unique_ptr<LockGuard> lock_;
    std::shared_ptr<OpstampGenerator> stamper_;
    DeleteQueue delete_queue_;
    std::shared_ptr<SegmentUpdater> updater_;
    std::shared_ptr<Status> status_;
    Channel::Sender sender_;
    Channel::Leftovers leftovers_;  // what a failed generation left in the current channel
    std::vector<Worker> workers_;
    std::uint64_t per_thread_budget_ = 0;
    std::size_t num_threads_ = 0;
    std::uint64_t worker_counter_ = 0;
    // Documents added while the workers had no generation, in stamp order; the generation's
    // delete cursor as it began. Guarded by held_mutex_ (with generation_started_).
    std::mutex held_mutex_;
    std::deque<AddBatch> held_;
    bool generation_started_ = false;
    DeleteCursor generation_cursor_;
    std::uint64_t commit_thread_indexings_ = 0;
    std::uint64_t worker_generations_ = 0;
};

}  // namespace wendex
