// The write applier thread: grouping queued work, the group's single log append, applying in
// queue order and recording progress; and the commit's own path once the applier has ended.
#include "graph/applier/write_applier.hpp"

#include <absl/container/flat_hash_set.h>

#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/free_aside.hpp"
#include "base/log.hpp"
#include "base/side_thread.hpp"
#include "base/table_growth.hpp"
#include "base/thread.hpp"
#include "storage/keys.hpp"

namespace vetchdb::applier {
namespace {

constexpr const char* kTarget = "vetchdb::graph::applier";
constexpr const char* kGraphTarget = "vetchdb::graph";

const Graph& graph_of(const Work& item) {
    return std::visit([](const auto& w) -> const Graph& { return w.graph; }, item);
}

// Raises the catalog meta "wal_applied_upto" to at least `timestamp` (never lowers it). Never
// past a commit whose landing failed: only the next open's redo lands it, and it redoes only
// what lies above the marker. So a graph out of step takes no further commits into the log.
DbResult<void> advance_applied_upto(const Graph& graph, std::uint64_t timestamp) {
    return graph->storage->catalog().update(storage::meta_key("wal_applied_upto"), storage::keep_max_u64(timestamp));
}

// What an exception thrown by a step says, for answers and log lines.
std::string fault_text(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
    return e.what();
}

// Appends the Abort records of `tx_ids` as one batch (one sync); an exception is its error.
DbResult<void> append_aborts(const Graph& graph, std::span<const std::uint64_t> tx_ids) {
    try {
        std::vector<WalRecord> aborts;
        aborts.reserve(tx_ids.size());
        for (std::uint64_t tx : tx_ids) aborts.push_back(WalRecord{wal::Abort{tx}});
        auto appended = graph->wal->append_batch(aborts);
        if (!appended) return base::fail(appended.error());
        return {};
    } catch (const std::exception& e) {
        return base::fail(DbError::other(fault_text(e)));
    }
}
DbResult<void> append_abort(const Graph& graph, std::uint64_t tx_id) {
    return append_aborts(graph, std::span<const std::uint64_t>(&tx_id, 1));
}

// Runs `step`; running out of memory in it is the error `text` (Other), like its other failures,
// instead of an exception that would leave the applier.
template <class Step>
auto out_of_memory_as(Step&& step, const char* text) -> decltype(step()) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return base::fail(DbError::other(text));
    }
}

// Runs a commit's apply, whose records are in the log. Running out of memory before the write
// set lands fails the commit like an error of the engine, so that its Abort record is written and
// the next open does not redo a commit its caller was told had failed. (Once it has landed the
// commit stands: the graph then marks itself out of step instead of failing it.)
template <class Apply>
DbResult<void> apply_logged(Apply&& apply) {
    return out_of_memory_as(std::forward<Apply>(apply), "out of memory applying the commit");
}

// Builds a commit's log records into `out` (a string of frames or a list of pieces): running out
// of memory gives an error and leaves `out` as it was, like any other failure of the build.
template <class Out, class Build>
DbResult<std::size_t> frames_or_out_of_memory(Out& out, Build&& build) {
    const std::size_t before = out.size();
    auto built = out_of_memory_as(std::forward<Build>(build), "out of memory building the commit's log records");
    if (!built) out.resize(before);
    return built;
}

// Runs a step of bookkeeping after commits have landed. Its failure, an exception included,
// is logged as "<what>: <error>" and goes no further: those commits are done.
template <class Step>
void after_landing(const char* target, std::string_view what, Step&& step) {
    std::optional<DbError> failed;
    try {
        if (auto done = step(); !done) failed = std::move(done.error());
    } catch (const std::exception& e) {
        failed = DbError::other(fault_text(e));
    }
    if (failed) VLOG_WARN(target, "{}: {}", what, *failed);
}

// How far a group's log append got. An exception thrown around it (a fault of a step, not an
// error it returned) leaves Unknown once the append has started: its records may be durable.
enum class Logged : std::uint8_t { NotYet, Unknown, Durable, Failed };

constexpr std::size_t kNoItem = std::numeric_limits<std::size_t>::max();

// What became of one item in the group's first pass.
struct Outcome {
    enum class Kind : std::uint8_t { ApplyLater, Rejected, Accepted } kind = Kind::ApplyLater;
    std::optional<DbError> error;       // Rejected
    std::uint64_t commit_timestamp = 0; // Accepted
};

// Everything the group's commits write or delete, in the forms the checks of later commits
// of the same group need.
class GroupState {
public:
    void note_commit(const WriteSet& writes, std::uint64_t commit_timestamp) {
        for (const auto& [id, node] : writes.deleted_nodes) {
            mark_deleted(id);
            commits_.commit_timestamps[id] = commit_timestamp;
            commits_.pending_nodes[id] = nullptr;
        }
        for (const Node& node : writes.written_nodes) {
            mark_written(node.id);
            commits_.commit_timestamps[node.id] = commit_timestamp;
            commits_.pending_nodes[node.id] = &node;
        }
    }

    // A direct write is applied in the second pass, before every later commit of the group:
    // a node it deletes is gone for them, a node it writes is there.
    void note_direct(const plan::Op& op) {
        if (const auto* del = std::get_if<plan::DeleteNode>(&op)) mark_deleted(del->id);
        if (const auto* put = std::get_if<plan::PutNode>(&op)) mark_written(put->node.id);
    }

    const std::unordered_set<Uuid>& written() const { return written_; }
    const std::unordered_set<Uuid>& deleted() const { return deleted_; }
    const GroupCommits& commits() const { return commits_; }

private:
    void mark_deleted(const Uuid& id) {
        written_.erase(id);
        deleted_.insert(id);
    }
    void mark_written(const Uuid& id) {
        deleted_.erase(id);
        written_.insert(id);
    }

    // Never share an id.
    std::unordered_set<Uuid> written_;
    std::unordered_set<Uuid> deleted_;
    GroupCommits commits_;
};

// The answers of a group that are held back until the group is over (see process_group).
using Answers = std::vector<std::pair<WorkReply::Sender, DbResult<void>>>;

std::size_t items_of(const WriteSet& writes) {
    return writes.written_nodes.size() + writes.written_edges.size() + writes.deleted_nodes.size() +
           writes.deleted_edges.size();
}

// Frees the group's write sets on a thread of their own when they are large (their records'
// buffers take a while), so the last answer does not wait for it; the items keep the rest.
void free_write_sets_beside(std::vector<Work>& group) {
    std::size_t items = 0;
    for (const Work& item : group)
        if (const auto* commit = std::get_if<CommitWrite>(&item)) items += items_of(commit->writes);
    if (items < base::kFreeAsideFrom) return;
    std::vector<WriteSet> doomed;
    doomed.reserve(group.size());
    for (Work& item : group)
        if (auto* commit = std::get_if<CommitWrite>(&item)) doomed.push_back(std::move(commit->writes));
    base::free_aside(std::move(doomed));
}

WorkReply::Sender& reply_of(Work& item) {
    return std::visit([](auto& w) -> WorkReply::Sender& { return w.reply; }, item);
}

// The answer of a commit whose records a fault of its group left short of durable.
DbError lost_commit(std::string_view fault) {
    return DbError::other(fmt::format("write applier failed before the commit was durable, commit aborted: {}", fault));
}

// Writes the Abort records of the group's commits that a fault left short of durable (every
// commit not refused): some of their records may have reached the log before it, and the next
// open must not redo a commit its caller was told had failed.
void abort_lost_commits(const Graph& graph, const std::vector<Work>& group, const std::vector<Outcome>& outcomes,
                        std::string_view fault) {
    std::vector<std::uint64_t> lost;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const auto* commit = std::get_if<CommitWrite>(&group[i]);
        if (commit && outcomes[i].kind != Outcome::Kind::Rejected) lost.push_back(commit->writes.tx_id);
    }
    if (lost.empty()) return;
    if (auto aborted = append_aborts(graph, lost); !aborted) {
        VLOG_WARN(kTarget,
                  "applier: group failed ({}) AND the Abort records of its {} commit(s) could not be written ({}); "
                  "the next open's redo will replay those whose records are in the log",
                  fault, lost.size(), aborted.error());
    }
}

// Applies a direct write; an exception (thrown before the write landed: the storage layer
// answers for one after) fails it.
DbResult<void> apply_direct(StorageWriter& writer, ApplyOp& op) {
    try {
        return writer.apply_op(op.graph, std::move(op.op));
    } catch (const std::exception& e) {
        return base::fail(DbError::other(fmt::format("direct write failed: {}", fault_text(e))));
    }
}

void process_group(std::vector<Work>& group, Answers& answers) {
    std::optional<Graph> group_graph(graph_of(group.front()));
    const Graph& graph = *group_graph;
    StorageWriter& writer = *graph->storage_writer;
    std::unique_lock commit_lock(graph->commit_mutex);
    // Every item but the last is answered as soon as it is resolved, so its producer can queue
    // its next commit while the rest of the group is applied (the next group is then fuller).
    // The last one is answered only once the group has let go of every graph handle: its
    // producer, still waiting, holds a handle until then, so whichever producer drops the last
    // handle does it on its own thread and the database closes at once.
    auto answer = [&](Work& item, DbResult<void> result) {
        if (&item == &group.back()) {
            answers.emplace_back(std::move(reply_of(item)), std::move(result));
        } else {
            reply_of(item).send(std::move(result));
        }
    };

    std::vector<Outcome> outcomes(group.size());
    std::size_t records = 0;
    std::size_t accepted = 0;
    // The commit staged while the group's records are appended (see kStageBesideLogFrom): the
    // first accepted one, when it is large and no direct write comes before it (that write
    // would change what the staging reads). When it is the group's last item no later check
    // depends on it, and its frames are built beside as well (after the others').
    // (An index, kNoItem for none: an optional here, set inside the try below, is taken by the
    // compiler for one read uninitialised.)
    std::size_t beside = kNoItem;
    Logged logged = Logged::NotYet;
    std::optional<DbError> append_error;
    std::optional<DbResult<void>> beside_result;
    std::optional<std::string> beside_fault;  // the staging of the `beside` commit threw
    // A fault of the first pass or of the append: the commits it leaves without durable
    // records are failed, and given Abort records in case some of theirs reached the log.
    std::optional<std::string> group_fault;
    try {
        // First pass: decide every commit and collect the log frames of the accepted ones.
        std::string frames;
        GroupState state;
        bool frames_beside = false;
        bool direct_before = false;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (auto* op = std::get_if<ApplyOp>(&group[i])) {
                state.note_direct(op->op);
                direct_before = true;
                continue;
            }
            auto& commit = std::get<CommitWrite>(group[i]);
            Outcome& outcome = outcomes[i];
            // Refused before its records reach the log: it could not land before a reopen.
            if (auto in_step = commit.graph.check_in_step(); !in_step) {
                outcome = {Outcome::Kind::Rejected, in_step.error(), 0};
                continue;
            }
            if (commit.validator) {
                if (auto valid = commit.validator->validate(commit.graph, state.commits()); !valid) {
                    outcome = {Outcome::Kind::Rejected, valid.error(), 0};
                    continue;
                }
            }
            if (auto ends = WriteApplier::check_edge_endpoints(commit.graph, commit.writes, state.written(),
                                                               state.deleted());
                !ends) {
                outcome = {Outcome::Kind::Rejected, ends.error(), 0};
                continue;
            }
            const std::uint64_t ts = graph->next_timestamp.fetch_add(1);
            if (!direct_before && accepted == 0 && items_of(commit.writes) >= kStageBesideLogFrom) {
                beside = i;
                if (i + 1 == group.size()) {
                    frames_beside = true;
                    outcome = {Outcome::Kind::Accepted, std::nullopt, ts};
                    ++accepted;
                    continue;
                }
            }
            // A commit whose records the log could not read back, or that runs out of memory while
            // they are built, is refused alone.
            auto framed = frames_or_out_of_memory(
                frames, [&] { return WriteSet::append_wal_frames(commit.writes, ts, frames); });
            if (!framed) {
                outcome = {Outcome::Kind::Rejected, framed.error(), 0};
                if (beside == i) beside = kNoItem;
                continue;
            }
            records += *framed;
            // Only later items of the group read what the group's commits write.
            if (i + 1 < group.size()) state.note_commit(commit.writes, ts);
            outcome = {Outcome::Kind::Accepted, std::nullopt, ts};
            ++accepted;
        }

        if (beside != kNoItem) {
            auto& commit = std::get<CommitWrite>(group[beside]);
            const std::uint64_t ts = outcomes[beside].commit_timestamp;
            std::vector<std::string> pieces;
            std::optional<DbError> frames_error;
            std::optional<std::string> log_fault;
            // Running out of memory on this thread is an error of the step it stopped, as on the
            // applier's own thread, and any other exception a fault of the group: neither may reach
            // the applier's join as an exception.
            const std::function<void()> log_beside = [&] {
                try {
                    if (frames_beside) {
                        auto framed = frames_or_out_of_memory(
                            pieces, [&] { return append_wal_frame_pieces(commit.writes, ts, pieces); });
                        if (!framed) {
                            frames_error = std::move(framed.error());
                            return;
                        }
                        records += *framed;
                    }
                    logged = Logged::Unknown;
                    auto appended = out_of_memory_as(
                        [&]() -> DbResult<std::uint64_t> {
                            std::vector<std::string_view> parts;
                            parts.reserve(pieces.size() + 1);
                            if (!frames.empty()) parts.emplace_back(frames);
                            parts.insert(parts.end(), pieces.begin(), pieces.end());
                            return graph->wal->append_frames(parts, records);
                        },
                        "out of memory appending the log records");
                    logged = appended ? Logged::Durable : Logged::Failed;
                    if (!appended) append_error = std::move(appended.error());
                    // The records are in the log (or failed): their memory goes before the engine,
                    // which lands the write only after this, needs its own.
                    std::vector<std::string>().swap(pieces);
                } catch (const std::exception& e) {
                    log_fault = fault_text(e);
                }
            };
            {
                base::SideThread log(kLogThreadName, log_beside);
                try {
                    beside_result = apply_logged([&] {
                        return writer.apply_write_set_when_logged(commit.graph, commit.writes, ts, [&] {
                            log.join();
                            return logged == Logged::Durable;
                        });
                    });
                } catch (const std::exception& e) {
                    beside_fault = fault_text(e);
                }
                log.join();  // a writer that never asked still has the records written
            }
            if (frames_error) {
                // Refused alone, as above (it is the group's last item and nothing was appended).
                outcomes[beside] = {Outcome::Kind::Rejected, std::move(frames_error), 0};
                --accepted;
            }
            if (log_fault) group_fault = std::move(log_fault);
        } else if (records != 0) {
            logged = Logged::Unknown;
            auto appended = graph->wal->append_frames(frames, records);
            logged = appended ? Logged::Durable : Logged::Failed;
            if (!appended) append_error = appended.error();
        }
        std::string().swap(frames);
        if (accepted > 1) {
            VLOG_DEBUG(kTarget, "Group commit: {} transactions, {} WAL records, 1 fsync", accepted, records);
        }
    } catch (const std::exception& e) {
        group_fault = fault_text(e);
    }
    if (group_fault) VLOG_ERROR(kTarget, "applier: group failed: {}", *group_fault);
    // The commits whose records the fault left short of durable: every commit not refused.
    const bool lost = group_fault && (logged == Logged::NotYet || logged == Logged::Unknown);
    if (lost) abort_lost_commits(graph, group, outcomes, *group_fault);

    // Second pass: apply in queue order and answer. The watermark is the last commit resolved
    // (applied, or given its Abort record) before the first one whose failure went unrecorded.
    bool all_resolved = true;
    std::optional<std::uint64_t> watermark;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (auto* op = std::get_if<ApplyOp>(&group[i])) {
            answer(group[i], apply_direct(writer, *op));
            continue;
        }
        auto& commit = std::get<CommitWrite>(group[i]);
        const Outcome& outcome = outcomes[i];
        if (outcome.kind == Outcome::Kind::Rejected) {
            answer(group[i], base::fail(*outcome.error));
            continue;
        }
        if (lost) {
            all_resolved = false;
            answer(group[i], base::fail(lost_commit(*group_fault)));
            continue;
        }
        if (append_error) {
            all_resolved = false;
            answer(group[i], base::fail(DbError::other(
                                 fmt::format("group WAL fsync failed, commit aborted before apply: {}", *append_error))));
            continue;
        }
        // The records are durable: the commit is done whatever its apply does next, except an
        // error returned before it landed (then its Abort record is written below).
        std::optional<std::string> fault = beside == i ? std::move(beside_fault) : std::nullopt;
        DbResult<void> applied;
        if (beside == i) {
            if (!fault) applied = std::move(*beside_result);
        } else {
            try {
                applied = apply_logged(
                    [&] { return writer.apply_write_set(commit.graph, commit.writes, outcome.commit_timestamp); });
            } catch (const std::exception& e) {
                fault = fault_text(e);
            }
        }
        if (fault) {
            // Nothing says how much of it landed: the open database is out of step with storage
            // and refuses further work until reopened, when the log's redo completes the commit
            // (the marker stays below it).
            all_resolved = false;
            commit.graph.mark_out_of_step(*fault);
            answer(group[i], {});
            continue;
        }
        if (applied) {
            if (all_resolved) watermark = outcome.commit_timestamp;
            answer(group[i], {});
            continue;
        }
        if (auto aborted = append_abort(graph, commit.writes.tx_id); aborted) {
            if (all_resolved) watermark = outcome.commit_timestamp;
        } else {
            all_resolved = false;
            VLOG_WARN(kTarget,
                      "applier: apply failed for tx {} AND its Abort record could not be written ({}); the next "
                      "open's redo will retry the write-set",
                      commit.writes.tx_id, aborted.error());
        }
        answer(group[i], base::fail(applied.error()));
    }

    if (watermark) {
        after_landing(kTarget, "applier: failed to advance WAL applied-upto marker",
                      [&] { return advance_applied_upto(graph, *watermark); });
    }
    after_landing(kTarget, "applier: failed to persist logical clocks after batch",
                  [&] { return writer.persist_clocks(graph); });
    // Unlock before the items' handles go, then let them go before the last answer.
    commit_lock.unlock();
    free_write_sets_beside(group);
    group.clear();
    group_graph.reset();
}

}  // namespace

DbResult<std::unique_ptr<ApplierHandle>> ApplierHandle::spawn(ApplierHooks hooks) {
    std::unique_ptr<ApplierHandle> handle(new ApplierHandle());
    handle->channel_ = std::make_shared<WorkChannel>(kQueueCapacity);
    try {
        handle->thread_ = base::start_thread(
            [channel = handle->channel_, hooks = std::move(hooks)]() mutable { WriteApplier::run(channel, std::move(hooks)); });
    } catch (const std::system_error& e) {
        return base::fail(DbError::other(fmt::format("failed to start the write applier thread: {}", e.what())));
    }
    return handle;
}

std::unique_ptr<ApplierHandle> ApplierHandle::ended() {
    std::unique_ptr<ApplierHandle> handle(new ApplierHandle());
    handle->channel_ = std::make_shared<WorkChannel>(kQueueCapacity);
    handle->channel_->close_receiving();
    return handle;
}

ApplierHandle::~ApplierHandle() {
    channel_->close_sending();
    if (!thread_.joinable()) return;
    // The last handle may go on the applier thread itself (an item held it); that thread then
    // finds the queue closed and drained and ends on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void WriteApplier::run(std::shared_ptr<WorkChannel> channel, ApplierHooks hooks) {
    base::set_current_thread_name(kThreadName);
    for (;;) {
        if (hooks.before_wait) hooks.before_wait();
        auto first = channel->receive();
        if (!first) break;
        std::vector<Work> group;
        group.reserve(kMaxGroup);
        group.push_back(std::move(*first));
        while (group.size() < kMaxGroup) {
            auto more = channel->try_receive();
            if (!more) break;
            group.push_back(std::move(*more));
        }
        Answers answers;
        answers.reserve(group.size());
        try {
            process_group(group, answers);
        } catch (const std::exception& e) {
            // The group's steps answer for their own faults; only its set-up (taking
            // commit_mutex) and clean-up are left to fail here. Unanswered items answer "write
            // applier dropped ..." when they go.
            VLOG_ERROR(kTarget, "applier: group failed: {}", fault_text(e));
            group.clear();
        }
        for (auto& [reply, result] : answers) reply.send(std::move(result));
    }
    channel->close_receiving();
    VLOG_DEBUG(kTarget, "Write applier task exited (all graph handles dropped)");
}

DbResult<void> WriteApplier::check_edge_endpoints(const Graph& graph, const WriteSet& writes,
                                                  const std::unordered_set<Uuid>& written_in_group,
                                                  const std::unordered_set<Uuid>& deleted_in_group) {
    if (writes.written_edges.empty()) return {};
    base::GrowthSafe<absl::flat_hash_set<Uuid, base::MixedUuidHash>> own_written;
    own_written.reserve(writes.written_nodes.size());
    for (const Node& node : writes.written_nodes) own_written.insert(node.id);
    base::GrowthSafe<absl::flat_hash_set<Uuid, base::MixedUuidHash>> own_deleted;
    for (const auto& [id, node] : writes.deleted_nodes) own_deleted.insert(id);

    auto check = [&](const Uuid& id) -> DbResult<void> {
        auto missing = [&] { return base::fail(DbError::node_not_found(id.to_string())); };
        if (own_written.contains(id)) return {};
        if (own_deleted.contains(id) || deleted_in_group.contains(id)) return missing();
        if (written_in_group.contains(id)) return {};
        const bool stored = TRY(graph->storage->entities().contains_key(storage::node_key(id)));
        if (!stored) return missing();
        return {};
    };
    for (const Edge& edge : writes.written_edges) {
        TRY(check(edge.source));
        TRY(check(edge.target));
    }
    return {};
}

DbResult<void> WriteApplier::commit_inline(const Graph& graph, const WriteSet& writes, CommitValidator* validator) {
    StorageWriter& writer = *graph->storage_writer;
    std::lock_guard commit_lock(graph->commit_mutex);
    TRY(graph.check_in_step());
    if (validator) TRY(validator->validate(graph, GroupCommits{}));
    TRY(check_edge_endpoints(graph, writes, {}, {}));
    const std::uint64_t ts = graph->next_timestamp.fetch_add(1);
    std::string frames;
    const std::size_t records = TRY(WriteSet::append_wal_frames(writes, ts, frames));
    if (auto appended = graph->wal->append_frames(frames, records); !appended) return base::fail(appended.error());

    auto applied = apply_logged([&] { return writer.apply_write_set(graph, writes, ts); });
    if (applied) {
        after_landing(kGraphTarget, "inline commit: failed to advance WAL applied-upto marker",
                      [&] { return advance_applied_upto(graph, ts); });
        // The commit is durable and applied: reporting a failure now would invite a retry
        // that writes everything twice.
        after_landing(kGraphTarget, "inline commit: failed to persist logical clocks",
                      [&] { return writer.persist_clocks(graph); });
        return {};
    }
    if (auto aborted = append_abort(graph, writes.tx_id); !aborted) {
        VLOG_WARN(kGraphTarget,
                  "inline commit: apply failed for tx {} AND its Abort record could not be written ({}); the next "
                  "open's redo will retry the write-set",
                  writes.tx_id, aborted.error());
    } else {
        (void)advance_applied_upto(graph, ts);
    }
    (void)writer.persist_clocks(graph);
    return base::fail(applied.error());
}

DbResult<void> WriteApplier::apply_op_inline(const Graph& graph, plan::Op op) {
    std::lock_guard commit_lock(graph->commit_mutex);
    return graph->storage_writer->apply_op(graph, std::move(op));
}

}  // namespace vetchdb::applier
