// The index writer and its indexing workers.
#include "wendex/indexer/index_writer.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "wendex/index/living_files.hpp"
#include "wendex/indexer/document_check.hpp"
#include "wendex/query/term_query.hpp"

namespace wendex {

namespace {
constexpr std::string_view kTarget = "wendex::indexer::index_writer";
constexpr std::string_view kCommitTarget = "wendex::indexer::prepared_commit";
constexpr std::string_view kKilledAdd =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked.";
constexpr std::string_view kKilledWorker =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";
constexpr std::string_view kWorkerPanicked = "An indexing worker panicked";
constexpr std::string_view kLockMessage =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";
}  // namespace

// Alive flag and receiver shared by the writer and one generation of workers; a worker that
// fails kills it (flag cleared, receiver dropped).
struct IndexWriter::Status {
    std::atomic<bool> alive{true};
    std::shared_mutex mutex;
    std::optional<Channel::Receiver> receiver;

    void kill() {
        alive.store(false);
        std::unique_lock l(mutex);
        receiver.reset();
    }
    std::optional<Channel::Receiver> operation_receiver() {
        std::shared_lock l(mutex);
        return receiver;
    }
};

// What a worker thread runs next, and how its current generation ended. A worker without a
// generation is parked here: a generation is handed out only when its first batch is sent.
struct IndexWriter::Handoff {
    struct Generation {
        Channel::Receiver receiver;
        std::shared_ptr<Status> status;
        DeleteCursor cursor;
        std::uint64_t number = 0;
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool done = true;                     // no generation runs; `outcome` holds how the last ended
    WendexResult<void> outcome;
    std::optional<Generation> next;       // set by the writer
    bool exit = false;                    // set by the teardown

    // Blocks until the current generation ended; its outcome.
    WendexResult<void> wait_done() {
        std::unique_lock l(mutex);
        changed.wait(l, [&] { return done; });
        return outcome;
    }
    void hand(Generation generation) {
        {
            std::lock_guard l(mutex);
            done = false;
            next.emplace(std::move(generation));
        }
        changed.notify_all();
    }
    void stop() {
        {
            std::lock_guard l(mutex);
            exit = true;
        }
        changed.notify_all();
    }
    // Worker side: the next generation, or nothing once stopped.
    std::optional<Generation> wait_next() {
        std::unique_lock l(mutex);
        changed.wait(l, [&] { return next || exit; });
        std::optional<Generation> generation = std::move(next);
        next.reset();
        return generation;
    }
    void finish(WendexResult<void> result) {
        {
            std::lock_guard l(mutex);
            outcome = std::move(result);
            done = true;
        }
        changed.notify_all();
    }
};

namespace {

// Indexes the batches `next` gives, one segment at a time within `budget`, and hands each
// segment with the deletes that already hit it to the updater, waiting for it to be registered.
// Ends when `next` gives nothing, or at the first error (the segment under construction is lost).
WendexResult<void> index_batches(const std::function<std::optional<AddBatch>()>& next, SegmentUpdater& updater,
                                 DeleteCursor& cursor, std::uint64_t budget, const WendexIndex& index) {
    while (true) {
        std::optional<AddBatch> batch = next();
        if (!batch) return {};
        cursor.skip_below(batch->front().opstamp);
        const Segment segment = index.new_segment();
        WrittenSegment written = TRY(index_documents_with_opstamps(budget, segment, std::move(*batch), next));
        if (updater.is_killed()) continue;
        const Segment finished = index.segment(written.meta);
        auto alive = TRY(new_segment_alive_bitset(finished, cursor, written.doc_opstamps));
        TRY(updater.submit_segment(SegmentEntry{written.meta, cursor, std::move(alive)}).wait());
    }
}

WendexResult<void> run_worker(BoundedChannel<AddBatch>::Receiver receiver, SegmentUpdater& updater,
                              DeleteCursor cursor, std::uint64_t budget, const WendexIndex& index) {
    const auto next = [&]() -> std::optional<AddBatch> {
        std::optional<AddBatch> b;
        while ((b = receiver.recv()) && b->empty()) {}
        return b;
    };
    return index_batches(next, updater, cursor, budget, index);
}

}  // namespace

WendexResult<std::unique_ptr<IndexWriter>> IndexWriter::create(const WendexIndex& index, IndexWriterOptions options) {
    std::size_t threads = options.num_threads;
    if (threads == 0) {
        const unsigned online = std::thread::hardware_concurrency();
        if (online == 0) return base::fail(WendexError::system_error("The number of processors cannot be determined"));
        threads = std::min<std::size_t>(online, kMaxIndexingThreads);
    }
    std::unique_ptr<IndexWriter> writer(new IndexWriter(index));
    writer->num_threads_ = threads;
    writer->per_thread_budget_ = options.memory_budget / threads;
    auto lock = index.directory().acquire_lock(writer_lock());
    if (!lock) return base::fail(WendexError::lock_failure(std::move(lock.error()), std::string(kLockMessage)));
    writer->lock_ = std::move(*lock);
    auto [sender, receiver, leftovers] = Channel::make(kOperationChannelCapacity);
    IndexMeta metas = TRY(index.load_metas());
    writer->stamper_ = std::make_shared<OpstampGenerator>(metas.opstamp);
    std::shared_ptr<const MergePolicy> policy = options.merge_policy;
    if (!policy) policy = std::make_shared<LogMergePolicy>();
    writer->updater_ = TRY(SegmentUpdater::create(index, std::move(metas), writer->stamper_,
                                                  writer->delete_queue_.cursor(), std::move(policy),
                                                  options.merge_threads));
    // Files of work a crashed writer never committed (segments, delete files whose names the
    // next commits would take again) go before anything is written.
    (void)index.directory().garbage_collect([&] { return living_segment_files(index.inventory()); });
    writer->status_ = std::make_shared<Status>();
    writer->status_->receiver = std::move(receiver);
    writer->sender_ = std::move(sender);
    writer->leftovers_ = std::move(leftovers);
    writer->generation_cursor_ = writer->delete_queue_.cursor();
    for (std::size_t i = 0; i < threads; ++i) {
        if (auto started = writer->add_indexing_worker(); !started) return base::fail(std::move(started.error()));
    }
    return writer;
}

IndexWriter::~IndexWriter() { teardown(); }

void IndexWriter::teardown() {
    if (!updater_) return;
    updater_->kill();
    sender_ = Channel::Sender();
    leftovers_ = Channel::Leftovers();
    for (Worker& worker : workers_) {
        worker.handoff->stop();
        if (worker.thread.joinable()) worker.thread.join();
    }
    workers_.clear();
    updater_->wait_merging_threads();
    updater_.reset();
    lock_.reset();
}

WendexResult<void> IndexWriter::add_indexing_worker() {
    auto receiver = status_->operation_receiver();
    if (!receiver) return base::fail(WendexError::error_in_thread(std::string(kKilledWorker)));
    Worker worker;
    worker.number = worker_counter_;
    worker.handoff = std::make_shared<Handoff>();
    try {
        worker.thread = base::start_thread([handoff = worker.handoff, updater = updater_, budget = per_thread_budget_,
                                            index = index_]() mutable {
            while (std::optional<Handoff::Generation> generation = handoff->wait_next()) {
                base::set_current_thread_name(fmt::format("thrd-wendex-index{}", generation->number));
                WendexResult<void> result =
                    base::fail(WendexError::error_in_thread(std::string(kWorkerPanicked)));
                try {
                    result = run_worker(std::move(generation->receiver), *updater, std::move(generation->cursor),
                                        budget, index);
                } catch (...) {
                }
                const bool failed = !result;
                if (failed) generation->status->kill();
                generation.reset();
                handoff->finish(std::move(result));
                if (failed) return;
            }
        });
    } catch (const std::system_error& e) {
        return base::fail(WendexError(IoError::custom(IoErrorKind::Other, e.what())));
    }
    // Named from here, as it starts parked: it takes its name only with a generation otherwise.
    std::string name = fmt::format("thrd-wendex-index{}", worker.number);
    name.resize(std::min<std::size_t>(name.size(), 15));
    ::pthread_setname_np(worker.thread.native_handle(), name.c_str());
    ++worker_counter_;
    std::lock_guard l(held_mutex_);
    if (generation_started_) hand_generation(worker);
    workers_.push_back(std::move(worker));
    return {};
}

void IndexWriter::hand_generation(Worker& worker) {
    // A killed status holds no receiver: adds fail until the next commit, nothing to serve.
    if (auto receiver = status_->operation_receiver()) {
        worker.handoff->hand(Handoff::Generation{std::move(*receiver), status_, generation_cursor_, worker.number});
    }
}

void IndexWriter::start_generation() {
    generation_started_ = true;
    ++worker_generations_;
    for (Worker& worker : workers_) hand_generation(worker);
    // The channel is new and far larger than what is held: this never blocks.
    for (AddBatch& batch : held_) sender_.send(std::move(batch));
    held_.clear();
}

std::vector<std::uint64_t> IndexWriter::worker_numbers() const {
    std::vector<std::uint64_t> out;
    for (const Worker& w : workers_) out.push_back(w.number);
    return out;
}

WendexResult<Opstamp> IndexWriter::add_document(Document document) {
    TRY(check_document(index_.schema(), document, index_.fast_field_tokenizers()));
    std::unique_lock l(held_mutex_);
    // Stamped under the lock, so what is held is in stamp order.
    const Opstamp opstamp = stamper_->stamp();
    if (!status_->alive.load()) return base::fail(WendexError::error_in_thread(std::string(kKilledAdd)));
    AddBatch batch;
    batch.push_back(AddOperation{opstamp, std::move(document)});
    if (!generation_started_) {
        if (held_.size() < kCommitThreadDocuments) {
            held_.push_back(std::move(batch));
            return opstamp;
        }
        start_generation();
    }
    l.unlock();
    if (!sender_.send(std::move(batch))) return base::fail(WendexError::error_in_thread(std::string(kKilledAdd)));
    return opstamp;
}

WendexResult<Opstamp> IndexWriter::delete_term(const Term& term) {
    TermQuery query(term, RecordOption::Basic);
    std::shared_ptr<const Weight> weight = TRY(query.weight(ScoringMode::unscored(index_.schema())));
    return delete_queue_.push_stamped(*stamper_, std::move(weight));
}

WendexResult<void> IndexWriter::barrier() {
    std::optional<WendexError> first_error;
    std::unique_lock l(held_mutex_);
    // Deletes stamped from here on belong to the next generation; what is held was stamped in
    // this one and is indexed with its cursor.
    DeleteCursor held_cursor = std::exchange(generation_cursor_, delete_queue_.cursor());
    std::deque<AddBatch> held = std::move(held_);
    held_.clear();
    if (!generation_started_) {
        // No batch reached the workers: they are parked, there is nothing to join, and the
        // unused channel serves the next generation. Only the numbers move on.
        for (Worker& worker : workers_) worker.number = worker_counter_++;
    } else {
        generation_started_ = false;
        auto [sender, receiver, leftovers] = Channel::make(kOperationChannelCapacity);
        Channel::Leftovers old_leftovers = std::move(leftovers_);
        sender_ = std::move(sender);
        leftovers_ = std::move(leftovers);
        status_ = std::make_shared<Status>();
        status_->receiver = std::move(receiver);
        std::vector<Worker> old = std::move(workers_);
        workers_.clear();
        l.unlock();
        // Dropping our sender closed the old channel: each worker drains it, hands off its
        // segment and reports the generation done. A worker that failed has ended; the others
        // park until the next generation's first batch, under new numbers.
        for (Worker& worker : old) {
            if (auto outcome = worker.handoff->wait_done(); !outcome) {
                if (!first_error) first_error = std::move(outcome.error());
                worker.thread.join();
                continue;
            }
            if (workers_.size() == num_threads_) {
                worker.handoff->stop();
                worker.thread.join();
                continue;
            }
            worker.number = worker_counter_++;
            workers_.push_back(std::move(worker));
        }
        l.lock();
        // What failed workers left in the old channel goes to the new generation (the new
        // channel is empty and as large as the old one, so this never blocks).
        // They were stamped in the old generation: the new one takes its cursor, which still
        // sees the deletes stamped after them (an older cursor only keeps more of the queue:
        // deletes apply by stamp).
        std::deque<AddBatch> left = old_leftovers.take_all();
        if (!left.empty()) {
            generation_cursor_ = held_cursor;
            start_generation();
            for (AddBatch& batch : left) sender_.send(std::move(batch));
        }
    }
    l.unlock();
    // A few documents are indexed here, into one segment, rather than in woken workers' segments.
    WendexResult<void> indexed;
    if (!held.empty()) {
        const auto next = [&]() -> std::optional<AddBatch> {
            if (held.empty()) return std::nullopt;
            AddBatch batch = std::move(held.front());
            held.pop_front();
            return batch;
        };
        // An exception ends this indexing as it ends a worker's (the batch it was in is lost).
        indexed = base::fail(WendexError::error_in_thread(std::string(kWorkerPanicked)));
        try {
            indexed = index_batches(next, *updater_, held_cursor, per_thread_budget_, index_);
        } catch (...) {
        }
        if (indexed) ++commit_thread_indexings_;
        else {
            // Those not reached wait for the next commit, as a failed worker's batches do, with
            // the cursor that still sees the deletes stamped after them (an older cursor only
            // keeps more of the queue: deletes apply by stamp).
            l.lock();
            held_ = std::move(held);
            generation_cursor_ = std::move(held_cursor);
            l.unlock();
        }
    }
    while (workers_.size() < num_threads_) TRY(add_indexing_worker());
    if (first_error) return base::fail(std::move(*first_error));
    return indexed;
}

WendexResult<PreparedCommit> IndexWriter::prepare_commit() {
    VLOG_INFO(kTarget, "Preparing commit");
    TRY(barrier());
    const Opstamp opstamp = stamper_->stamp();
    VLOG_INFO(kTarget, "Prepared commit {}", opstamp);
    return PreparedCommit(*this, opstamp);
}

WendexResult<Opstamp> PreparedCommit::commit() {
    VLOG_INFO(kCommitTarget, "committing {}", opstamp_);
    TRY(writer_->updater_->submit_commit(opstamp_, payload_).wait());
    return opstamp_;
}

WendexResult<Opstamp> IndexWriter::commit() {
    PreparedCommit prepared = TRY(prepare_commit());
    return prepared.commit();
}

WendexResult<void> IndexWriter::delete_all() {
    TRY(barrier());
    updater_->segment_manager().clear();
    updater_->request_collection();
    return {};
}

JobResult<std::optional<SegmentMeta>> IndexWriter::merge(const std::vector<SegmentId>& ids) {
    return updater_->merge(ids);
}

}  // namespace wendex
