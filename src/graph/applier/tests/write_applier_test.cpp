// The write applier: grouping of queued commits (one append and one sync per group), the edge
// checks across a group, a failed group append, apply failures and the "wal_applied_upto"
// watermark, faults (exceptions) at each step of a group, dropped replies, and the thread's end
// with the last graph handle. Log syncs are counted (and failed on demand) by wrapping the
// system calls on the log file.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "graph/testing/test_graph.hpp"
#include "graph/tests/open_test_support.hpp"
#include "storage/graph_writes.hpp"
#include "wal/tests/log_syscall_hooks.hpp"

// The tables below name only the fields each row needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vetchdb {
namespace {

using namespace graph_testing;
using namespace log_hooks;
using base::log::CaptureSink;
using base::log::Level;

// Builds a commit of `nodes` fresh nodes and no edges, with the transaction id reused as the start
// timestamp. The record counts below rest on its size in the log, which is `nodes` + 2: one node
// gives 3 records, two give 4. With `nodes` = 0 the set is empty and the caller fills in deletes
// or edges.
WriteSet nodes_only(std::uint64_t tx, int nodes = 1) {
    WriteSet ws;
    ws.tx_id = tx;
    ws.start_timestamp = tx;
    for (int i = 0; i < nodes; ++i) ws.written_nodes.push_back(make_node());
    return ws;
}

// The producers of one test: each sends its item from its own thread and keeps the answer.
class Producers {
public:
    // Keeps its own copy of the graph handle, and each item's closure takes another, so the graph
    // outlives the sends whatever the test does with its own handle.
    explicit Producers(const Graph& graph) : graph_(graph) {}
    // Destroying a std::thread that is still joinable ends the process, so an early return from a
    // test must pass through here. The answer slots are members and go after this body has run, so
    // no thread writes into a freed slot.
    ~Producers() { join(); }

    // Queues a commit and returns its index among the answers.
    std::size_t commit(WriteSet ws, std::shared_ptr<CommitValidator> validator = nullptr) {
        // The closure owns the write set and is mutable because the send takes it by non-const
        // reference. Two levels come back: an empty outer answer means the queue did not accept
        // the item, and it is turned into an error so that text() shows it like a refusal.
        return start([graph = graph_, ws = std::move(ws), validator]() mutable {
            auto answer = graph.send_commit_to_applier(ws, validator);
            return answer ? *answer : base::fail(DbError::other("applier has ended"));
        });
    }
    std::size_t op(plan::Op op) {
        return start([graph = graph_, op = std::move(op)]() mutable {
            auto answer = graph.send_op_to_applier(op);
            return answer ? *answer : base::fail(DbError::other("applier has ended"));
        });
    }
    // Waits until the queue holds `n` items (the applier is held at the gate meanwhile); the two
    // minutes only stop a hang.
    void wait_queued(std::size_t n) {
        // Polls once a millisecond, so 120,000 rounds make up the two minutes.
        for (int i = 0; i < 120'000 && graph_->applier->queued() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Exact equality also catches an item too many. An ASSERT in a helper returns from the
        // helper alone: the test goes on and is merely marked as failed.
        ASSERT_EQ(graph_->applier->queued(), n);
    }
    // May run twice, once from the test and once from the destructor; joinable() turns the second
    // pass into a no-op.
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // Call it after join(): before that the slot's optional may still be empty, and reading it
    // would race with the thread that fills it. The two dereferences go through the unique_ptr and
    // then the optional. Success reads as "ok", so a single string comparison covers both
    // outcomes.
    std::string text(std::size_t i) const {
        const auto& r = **answers_[i];
        return r ? std::string("ok") : r.error().to_string();
    }

private:
    // Reserves the answer slot, starts the thread, then blocks until the item is counted in the
    // queue. That count is expected to equal the number of items sent so far, so items must be
    // sent while the applier is held: after the gate opens the queue drains and wait_queued would
    // fail.
    std::size_t start(std::function<DbResult<void>()> body) {
        const std::size_t index = answers_.size();
        // Each slot has its own heap allocation because the vector may reallocate as later items
        // are added, while earlier threads still hold a raw pointer to theirs.
        answers_.push_back(std::make_unique<std::optional<DbResult<void>>>());
        auto* slot = answers_.back().get();
        threads_.emplace_back([slot, body = std::move(body)] { *slot = body(); });
        // Queue order is send order: wait for this item before the next one is sent.
        wait_queued(index + 1);
        return index;
    }

    Graph graph_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<std::optional<DbResult<void>>>> answers_;
};

std::vector<WalRecord> log_records(const Graph& graph) { return graph->wal->read_all().value(); }

// Counts the log records that belong to transaction `tx`, Abort records included. Record kinds
// without a `tx_id` member are skipped at compile time: inside the generic lambda the
// requires-expression is simply false for them. The comparison adds 0 or 1, so a logged commit of
// two nodes gives 4 and a refused one gives 0.
std::size_t records_of(const std::vector<WalRecord>& records, std::uint64_t tx) {
    std::size_t n = 0;
    for (const auto& r : records) {
        std::visit(
            [&](const auto& v) {
                if constexpr (requires { v.tx_id; }) n += v.tx_id == tx;
            },
            r.v);
    }
    return n;
}

TEST(WriteApplier, OneCommitAloneIsAGroupOfOne) {
    ScratchDir dir;
    // An open gate lets the applier run at once, so nothing can pile up behind the commit and the
    // group stays at one.
    ApplierGate gate(/*open=*/true);
    auto writer = std::make_shared<RecordingWriter>();
    auto tg = make_test_graph(dir, {.next_timestamp = 5, .hooks = gate.hooks(), .writer = writer});
    Unwatch unwatch;
    watch(tg.wal_path);
    CaptureSink capture(Level::Debug);

    WriteSet ws = nodes_only(1);
    auto answer = tg.graph->send_commit_to_applier(ws, nullptr);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->has_value()) << answer->error().to_string();
    // The marker and the clocks checked below belong to the end of the group, so the test waits
    // for the group and not just for the commit's answer.
    gate.wait_groups(1);

    ASSERT_EQ(writer->applied().size(), 1u);
    // The graph starts at timestamp 5, so the first commit draws 5, and the watermark below ends
    // on the same number.
    EXPECT_EQ(writer->applied()[0].commit_timestamp, 5u);
    EXPECT_EQ(log_records(*tg.graph).size(), 3u);
    EXPECT_EQ(syncs.load(), 1);
    // The "Group commit" line is for groups of several transactions; a lone commit must not write
    // it.
    EXPECT_FALSE(capture.contains("Group commit"));
    EXPECT_EQ(stored_meta(*tg.graph, "wal_applied_upto"), 5u);
    EXPECT_GE(writer->persists(), 1);
}

TEST(WriteApplier, TwentyQueuedCommitsMakeAGroupOfSixteenThenOfFour) {
    ScratchDir dir;
    ApplierGate gate;
    auto writer = std::make_shared<RecordingWriter>();
    auto tg = make_test_graph(dir, {.hooks = gate.hooks(), .writer = writer});
    Unwatch unwatch;
    watch(tg.wal_path);
    CaptureSink capture(Level::Debug);
    {
        Producers producers(*tg.graph);
        // commit() returns after its item is in the queue, so the loop fixes the order 1 to 20 and
        // the whole backlog stands before the gate opens.
        for (std::uint64_t tx = 1; tx <= 20; ++tx) producers.commit(nodes_only(tx));
        gate.release();
        producers.join();
        for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(producers.text(i), "ok");
    }
    // A group takes at most 16 items, so 20 split into 16 and 4. With one node each, a commit logs
    // 3 records: 16 × 3 = 48 and 4 × 3 = 12. One sync per group makes the total of 2 below, where
    // syncing per commit would give 20.
    EXPECT_TRUE(capture.contains(Level::Debug, "Group commit: 16 transactions, 48 WAL records, 1 fsync"));
    EXPECT_TRUE(capture.contains(Level::Debug, "Group commit: 4 transactions, 12 WAL records, 1 fsync"));
    EXPECT_EQ(syncs.load(), 2);
    // Commit timestamps follow queue order.
    const auto applied = writer->applied();
    ASSERT_EQ(applied.size(), 20u);
    for (std::size_t i = 0; i < applied.size(); ++i) {
        // Transaction ids were handed out from 1 in queue order and the graph's timestamps also
        // start at 1, so entry i must carry i + 1 in both fields.
        EXPECT_EQ(applied[i].tx_id, i + 1);
        EXPECT_EQ(applied[i].commit_timestamp, i + 1);
    }
}

// One row of the group table: what is stored first, what is queued (in order) while the
// applier is held, and what must hold afterwards.
struct GroupCase {
    // Designated initializers must follow declaration order, which is why the rows name setup and
    // faults after queue and check. The functions run in another order: setup, faults, queue, and
    // check once the groups are over.
    const char* name;
    std::uint64_t next_timestamp = 1;
    std::function<void(const Graph&, RecordingWriter&, Producers&)> queue;
    std::function<void(const Graph&, RecordingWriter&, Producers&, const CaptureSink&)> check;
    // The empty defaults here and below let the loop call both functions without testing them,
    // since calling an empty std::function throws.
    std::function<void(const Graph&)> setup = [](const Graph&) {};
    std::function<void()> faults = [] {};
    // How many groups to wait for before check runs. A row that queues more than fits into one
    // group has to raise it.
    int groups = 1;
};

TEST(WriteApplier, GroupEdgeCases) {
    // Shared by the rows, whose lambdas capture them by reference. Each row stores them, or not,
    // in a graph of its own, so rows do not affect one another.
    const Node n = make_node();
    const Node m = make_node();
    const std::vector<GroupCase> cases = {
        {.name = "delete then edge in one group",
         .queue = [&](const Graph&, RecordingWriter&, Producers& p) {
             WriteSet a = nodes_only(1, 0);
             a.deleted_nodes.push_back({n.id, n});
             p.commit(std::move(a));
             WriteSet b = nodes_only(2, 0);
             // Setup has stored `n`, and the delete ahead of this commit sits in the same group. A
             // look at storage alone could still find the node, so the check has to take the
             // group's earlier deletes into account.
             b.written_edges.push_back(make_edge(m.id, n.id));
             p.commit(std::move(b));
         },
         .check = [&](const Graph& g, RecordingWriter& w, Producers& p, const CaptureSink&) {
             EXPECT_EQ(p.text(0), "ok");
             EXPECT_EQ(p.text(1), "Node not found: " + n.id.to_string());
             EXPECT_EQ(records_of(log_records(g), 2), 0u);
             ASSERT_EQ(w.applied().size(), 1u);
             // Timestamps start at 1 and the delete draws that one, so the next is 2. A refused
             // commit that drew a number would leave 3 here.
             EXPECT_EQ(g->next_timestamp.load(), 2u) << "the rejected commit drew no timestamp";
         },
         .setup = [&](const Graph& g) {
             store_node(g, n);
             store_node(g, m);
         }},
        {.name = "direct delete then edge in one group",
         .queue = [&](const Graph&, RecordingWriter&, Producers& p) {
             // A direct write has no log record, yet the edge check must see its delete as it sees
             // one made by a commit. Here the deleted node is the edge's source; in the row above
             // it was the target.
             p.op(plan::DeleteNode{n.id});
             WriteSet b = nodes_only(2, 0);
             b.written_edges.push_back(make_edge(n.id, m.id));
             p.commit(std::move(b));
         },
         .check = [&](const Graph& g, RecordingWriter& w, Producers& p, const CaptureSink&) {
             EXPECT_EQ(p.text(0), "ok");
             EXPECT_EQ(p.text(1), "Node not found: " + n.id.to_string());
             EXPECT_TRUE(w.applied().empty());
             EXPECT_EQ(w.ops().size(), 1u);
         },
         .setup = [&](const Graph& g) {
             store_node(g, n);
             store_node(g, m);
         }},
        {.name = "create then edge in one group",
         .queue = [&](const Graph&, RecordingWriter&, Producers& p) {
             WriteSet a = nodes_only(1, 0);
             a.written_nodes.push_back(n);
             p.commit(std::move(a));
             WriteSet b = nodes_only(2, 0);
             // Setup stores `m` but not `n`, so this edge can be accepted only because of the node
             // written by the commit ahead of it in the group.
             b.written_edges.push_back(make_edge(n.id, m.id));
             p.commit(std::move(b));
         },
         .check = [&](const Graph&, RecordingWriter& w, Producers& p, const CaptureSink& log) {
             EXPECT_EQ(p.text(0), "ok");
             EXPECT_EQ(p.text(1), "ok");
             EXPECT_EQ(w.applied().size(), 2u);
             // Each commit holds one item, a node or an edge, and so logs 3 records: 6 for the
             // group.
             EXPECT_TRUE(log.contains("Group commit: 2 transactions, 6 WAL records, 1 fsync"));
         },
         .setup = [&](const Graph& g) { store_node(g, m); }},
        {.name = "nodes only never read storage",
         .queue = [&](const Graph& g, RecordingWriter& w, Producers& p) {
             // Before the write set is applied: the writer's own reads (the record counts) are
             // not the applier's.
             std::static_pointer_cast<storage::MemoryEngine>(g->storage->engine())
                 ->set_fault_hook([&w](std::string_view op, std::string_view tree) -> std::optional<DbError> {
                     // Any existence check in "entities" before the first apply gets an error. If
                     // the edge check read storage for a commit without edges, that error would
                     // come back as the commit's answer instead of "ok".
                     if (tree == "entities" && op == "contains_key" && w.applied().empty()) {
                         return DbError::other("entities read");
                     }
                     return std::nullopt;
                 });
             p.commit(nodes_only(1, 3));
         },
         .check = [&](const Graph&, RecordingWriter& w, Producers& p, const CaptureSink&) {
             EXPECT_EQ(p.text(0), "ok");
             EXPECT_EQ(w.applied().size(), 1u);
         }},
        {.name = "a commit the log cannot read back is refused alone",
         .queue = [&](const Graph&, RecordingWriter&, Producers& p) {
             WriteSet a = nodes_only(1);
             a.written_nodes[0].label = "bad \xFF label";  // not UTF-8
             p.commit(std::move(a));
             p.commit(nodes_only(2, 2));
         },
         .check = [&](const Graph& g, RecordingWriter& w, Producers& p, const CaptureSink&) {
             EXPECT_TRUE(p.text(0).starts_with("Serialization error: JSON serialize error: ")) << p.text(0);
             EXPECT_EQ(p.text(1), "ok");
             const auto records = log_records(g);
             // The refused commit must leave no record at all, not even its opening one, while its
             // neighbour in the group logs in full: two nodes plus 2 make 4.
             EXPECT_EQ(records_of(records, 1), 0u);
             EXPECT_EQ(records_of(records, 2), 4u);
             ASSERT_EQ(w.applied().size(), 1u);
         }},
        {.name = "failed group append",
         .queue = [&](const Graph&, RecordingWriter&, Producers& p) {
             p.commit(nodes_only(1));
             // Placed between the two commits to show that a failed append takes down the group's
             // commits but not its direct writes, which do not depend on the log.
             p.op(plan::DeleteNode{n.id});
             p.commit(nodes_only(2));
         },
         .check = [&](const Graph& g, RecordingWriter& w, Producers& p, const CaptureSink&) {
             const std::string prefix = "group WAL fsync failed, commit aborted before apply: ";
             // rfind with position 0 finds the text at the very start or not at all, so this is a
             // prefix test. What follows the prefix is the cause reported by the log, which the
             // test leaves open.
             EXPECT_EQ(p.text(0).rfind(prefix, 0), 0u) << p.text(0);
             EXPECT_EQ(p.text(1), "ok");
             EXPECT_EQ(p.text(2).rfind(prefix, 0), 0u) << p.text(2);
             EXPECT_TRUE(w.applied().empty());
             EXPECT_EQ(w.ops().size(), 1u);
             // Nothing of the group landed as a commit, so no marker may be written: it would
             // claim that timestamps were applied which never were.
             EXPECT_EQ(stored_meta(g, "wal_applied_upto"), std::nullopt);
             EXPECT_GE(w.persists(), 1) << "the clocks are persisted whatever happened";
             // The records of the failed append must not remain readable. The callers were told
             // their commits were aborted, and records left behind could bring them back at a
             // redo.
             EXPECT_TRUE(log_records(g).empty());
         },
         .setup = [&](const Graph& g) { store_node(g, n); },
         .faults = [] { failing_sync_a = 1; }},
        {.name = "apply of 11 fails, its Abort is written",
         .next_timestamp = 10,
         .queue = [&](const Graph&, RecordingWriter& w, Producers& p) {
             // Timestamps start at 10, so transactions 1, 2 and 3 draw 10, 11 and 12, and the
             // failing one is the 11 of the row's name. The set is filled before anything is
             // queued, while the applier is held.
             w.failing_tx = {2};
             for (std::uint64_t tx = 1; tx <= 3; ++tx) p.commit(nodes_only(tx));
         },
         .check = [&](const Graph& g, RecordingWriter&, Producers& p, const CaptureSink&) {
             EXPECT_EQ(p.text(0), "ok");
             EXPECT_EQ(p.text(1), "apply failed on purpose");
             EXPECT_EQ(p.text(2), "ok");
             // The written Abort settles 11 in the log, so the watermark can move past it to 12,
             // the last commit applied.
             EXPECT_EQ(stored_meta(g, "wal_applied_upto"), 12u);
             const auto records = log_records(g);
             ASSERT_FALSE(records.empty());
             // The Abort names the transaction id, 2, and not the timestamp 11. It comes last
             // because the group's own records were appended before any apply was tried.
             EXPECT_EQ(records.back(), (WalRecord{wal::Abort{2}}));
         }},
        {.name = "apply of 11 fails, its Abort cannot be written",
         .next_timestamp = 10,
         .queue = [&](const Graph&, RecordingWriter& w, Producers& p) {
             w.failing_tx = {2};
             for (std::uint64_t tx = 1; tx <= 3; ++tx) p.commit(nodes_only(tx));
         },
         .check = [&](const Graph& g, RecordingWriter&, Producers& p, const CaptureSink& log) {
             EXPECT_EQ(p.text(1), "apply failed on purpose");
             EXPECT_EQ(p.text(2), "ok");
             // Without an Abort the log still shows transaction 2 as committed, so the watermark
             // stops at 10, just below it, although 12 was applied. Moving it to 12 would hide the
             // unsettled 11.
             EXPECT_EQ(stored_meta(g, "wal_applied_upto"), 10u);
             EXPECT_TRUE(log.contains(Level::Warn, "applier: apply failed for tx 2 AND its Abort record could not be "
                                                   "written"));
         },
         .faults = [] { failing_sync_b = 2; }},
        {.name = "a stored marker above the watermark stays",
         .next_timestamp = 10,
         .queue = [&](const Graph&, RecordingWriter&, Producers& p) {
             for (std::uint64_t tx = 1; tx <= 3; ++tx) p.commit(nodes_only(tx));
         },
         .check = [&](const Graph& g, RecordingWriter& w, Producers&, const CaptureSink&) {
             EXPECT_EQ(w.applied().size(), 3u);
             // The group ends at 12 and 15 is already stored. The marker moves upward or stays:
             // writing 12 over 15 would take back what was recorded as applied.
             EXPECT_EQ(stored_meta(g, "wal_applied_upto"), 15u);
         },
         .setup = [&](const Graph& g) {
             ASSERT_TRUE(g->storage->catalog()
                             .insert(storage::meta_key("wal_applied_upto"), storage::encode_be_u64(15))
                             .has_value());
         }},
    };

    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ApplierGate gate;
        auto writer = std::make_shared<RecordingWriter>();
        auto tg = make_test_graph(dir, {.next_timestamp = c.next_timestamp, .hooks = gate.hooks(), .writer = writer});
        const Graph& g = *tg.graph;
        // Runs before the log is watched and before any fault is armed, so whatever setup stores
        // neither counts as a sync nor uses up the fault meant for the group.
        c.setup(g);
        Unwatch unwatch;
        watch(tg.wal_path);
        c.faults();
        CaptureSink capture(Level::Debug);
        // Declared after the gate, the graph and the writer, so it is destroyed before them and
        // its threads are joined while the objects they use still exist.
        Producers producers(g);
        c.queue(g, *writer, producers);
        // The gate opens after the row has queued its last item; this is what puts the items into
        // one group.
        gate.release();
        producers.join();
        // Producers have their answers by now, but the marker and the clocks are checked too, so
        // check waits for the end of the group.
        gate.wait_groups(c.groups);
        c.check(g, *writer, producers, capture);
    }
}

TEST(WriteApplier, AFailedTornAppendLeavesNoGarbageBeforeLaterGroups) {
    ScratchDir dir;
    auto writer = std::make_shared<RecordingWriter>();
    auto tg = make_test_graph(dir, {.writer = writer});
    Unwatch unwatch;
    watch(tg.wal_path);

    tear_next_write = true;  // half the group's buffer reaches the file, then the write fails
    // Four nodes make six records, so half of the buffer is more than a few stray bytes and may
    // include whole frames, which must disappear as well.
    WriteSet first = nodes_only(1, 4);
    auto failed = tg.graph->send_commit_to_applier(first, nullptr);
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().to_string().rfind("group WAL fsync failed, commit aborted before apply: ", 0), 0u);

    // Each send waits for its answer, so this commit forms a second group that is appended after
    // the failure has been dealt with.
    WriteSet second = nodes_only(2, 2);
    auto ok = tg.graph->send_commit_to_applier(second, nullptr);
    ASSERT_TRUE(ok.has_value() && ok->has_value());

    // The file holds exactly the second group's frames: a reopen finds nothing torn.
    EXPECT_EQ(std::filesystem::file_size(tg.wal_path), (*tg.graph)->wal->position());
    const auto records = log_records(*tg.graph);
    EXPECT_EQ(records.size(), 4u);
    EXPECT_EQ(records_of(records, 1), 0u);
    EXPECT_EQ(records_of(records, 2), 4u);
}

// A large first commit over the storage layer is staged while the group's records are built,
// written and synced (the sync below waits until every node has been looked for in
// "entities"); the engine takes its writes only after the sync has returned, and none when the
// sync fails or its records cannot be built (then nothing is written to the log).
TEST(WriteApplier, ALargeCommitIsStagedWhileItsRecordsAreSynced) {
    struct Case {
        const char* name;
        bool sync_fails = false;
        bool bad_record = false;
    };
    // Exactly the threshold, so this is the smallest commit that takes the staged road.
    const int n = static_cast<int>(applier::kStageBesideLogFrom);
    for (const Case c : {Case{"sync succeeds"}, Case{"sync fails", true}, Case{"a record the log cannot read back", false, true}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto tg = make_test_graph(dir);
        const Graph& g = *tg.graph;
        // Atomic because the hooks run on the threads that stage, sync and apply, while the test
        // thread reads the totals.
        std::atomic<int> entity_reads{0};
        std::atomic<int> transactions{0};
        std::atomic<int> transactions_before_sync{0};
        tg.engine->set_fault_hook([&](std::string_view op, std::string_view tree) -> std::optional<DbError> {
            if (op == "contains_key" && tree == "entities") entity_reads.fetch_add(1);
            if (op == "transaction") {
                transactions.fetch_add(1);
                // Looks at the order as it happens: a transaction that begins while no sync has
                // returned means storage ran ahead of the log. Totals taken at the end could not
                // show that.
                if (syncs_returned.load() == 0) transactions_before_sync.fetch_add(1);
            }
            return std::nullopt;
        });
        Unwatch unwatch;
        watch(tg.wal_path);
        std::atomic<bool> staged_during_sync{false};
        // Holds the sync open for up to 5 seconds (5000 rounds of 1 ms) until the staging has
        // looked for all `n` nodes. If staging started only after the sync, the count could not
        // reach `n` in here, the wait would run out and the flag would stay false.
        on_sync = [&] {
            for (int i = 0; i < 5000 && entity_reads.load() < n; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (entity_reads.load() >= n) staged_during_sync = true;
        };
        if (c.sync_fails) failing_sync_a = 1;
        WriteSet ws = nodes_only(1, n);
        const Uuid first = ws.written_nodes[0].id;
        // The last node carries the bad label, so the failure comes when the records before it
        // have been dealt with and there is work to throw away.
        if (c.bad_record) ws.written_nodes[n - 1].label = "bad \xFF label";  // not UTF-8
        auto answer = g.send_commit_to_applier(ws, nullptr);
        // The callback refers to locals of this round, so it is cleared before they go out of
        // scope; the later commit in the failed-sync case then runs without it too.
        on_sync = nullptr;
        ASSERT_TRUE(answer.has_value());
        // With a bad record the append is never reached, so no sync runs and the flag cannot be
        // set. When the sync fails it is still set, because the wait happens before the failure is
        // reported.
        EXPECT_EQ(staged_during_sync.load(), !c.bad_record);
        EXPECT_EQ(transactions_before_sync.load(), 0);
        if (c.bad_record) {
            ASSERT_FALSE(answer->has_value());
            EXPECT_TRUE(answer->error().to_string().starts_with("Serialization error: JSON serialize error: "))
                << answer->error().to_string();
            EXPECT_EQ(syncs.load(), 0);
            EXPECT_EQ(transactions.load(), 0);
            EXPECT_EQ(g->storage->record_counts().value().nodes, 0u);
            EXPECT_EQ(std::filesystem::file_size(tg.wal_path), 0u);
        } else if (c.sync_fails) {
            ASSERT_FALSE(answer->has_value());
            EXPECT_EQ(answer->error().to_string().rfind("group WAL fsync failed, commit aborted before apply: ", 0), 0u)
                << answer->error().to_string();
            // Staging was complete at this point, yet the engine must not have been given a
            // transaction: the staged writes are dropped together with the failed append.
            EXPECT_EQ(transactions.load(), 0);
            EXPECT_EQ(g->storage->record_counts().value().nodes, 0u);
            EXPECT_FALSE(g->storage->entities().contains_key(storage::node_key(first)).value());
            EXPECT_TRUE(log_records(g).empty());
            // The applier goes on.
            WriteSet next = nodes_only(2, 1);
            // The fault was for the first sync alone, so this commit succeeds. The count of 1
            // below also shows that none of the dropped nodes came in with it.
            ASSERT_TRUE(g.send_commit_to_applier(next, nullptr)->has_value());
            EXPECT_EQ(g->storage->record_counts().value().nodes, 1u);
        } else {
            ASSERT_TRUE(answer->has_value()) << answer->error().to_string();
            // However large the commit, it lands in a single engine transaction, so no part of it
            // can be seen without the rest.
            EXPECT_EQ(transactions.load(), 1);
            EXPECT_EQ(g->storage->record_counts().value().nodes, static_cast<std::uint64_t>(n));
            EXPECT_TRUE(g->storage->entities().contains_key(storage::node_key(first)).value());
            EXPECT_EQ(log_records(g).size(), static_cast<std::size_t>(n) + 2);
        }
    }
}

// The end points of a large commit's edges are looked up once, by the applier's check before
// the records are appended: the staging beside the append does not look them up again. An edge
// to a node that is nowhere refuses the commit before anything is logged or stored.
TEST(WriteApplier, ALargeCommitLooksUpEachStoredEndPointOnce) {
    // The edge loop below takes its sources from the first 1000 new nodes, so this threshold has
    // to be at least `edges`.
    const int nodes = static_cast<int>(storage::kStageInPartsFrom);
    const int edges = 1000;
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "an end point is nowhere" : "every end point is there");
        ScratchDir dir;
        auto tg = make_test_graph(dir);
        const Graph& g = *tg.graph;
        WriteSet stored = nodes_only(1, 3);
        std::vector<Uuid> ends;
        for (const Node& node : stored.written_nodes) ends.push_back(node.id);
        // Committed before the hook is installed, so the reads of this commit are not in the
        // count.
        ASSERT_TRUE(g.send_commit_to_applier(stored, nullptr)->has_value());
        std::atomic<int> entity_reads{0};
        tg.engine->set_fault_hook([&](std::string_view op, std::string_view tree) -> std::optional<DbError> {
            if (op == "contains_key" && tree == "entities") entity_reads.fetch_add(1);
            return std::nullopt;
        });
        WriteSet ws = nodes_only(2, nodes);
        // Declares every node of the set as new. The exact total checked below depends on it,
        // since it leaves no room for lookups of the nodes themselves.
        ws.new_nodes = ws.written_nodes.size();
        // Edge e runs from the commit's own node e to stored node e % 3, so edge 4 points at
        // stored node 1. The sources are found within the commit; the targets have to be looked up
        // in storage.
        for (int e = 0; e < edges; ++e)
            ws.written_edges.push_back(make_edge(ws.written_nodes[e].id, ends[e % 3]));
        ws.new_edges = ws.written_edges.size();
        const Uuid nowhere = Uuid::new_v4();
        // The bad target sits in the middle, at edge 500, so the check must get past many good
        // edges to find it and still refuse the whole commit.
        if (missing) ws.written_edges[edges / 2].target = nowhere;
        auto answer = g.send_commit_to_applier(ws, nullptr);
        ASSERT_TRUE(answer.has_value());
        if (missing) {
            ASSERT_FALSE(answer->has_value());
            EXPECT_EQ(answer->error().kind(), DbErrorKind::NodeNotFound) << answer->error().to_string();
            EXPECT_EQ(records_of(log_records(g), 2), 0u);
            // The three nodes are those of the first commit: none of the refused set was stored,
            // though all but one of its edges were fine.
            EXPECT_EQ(g->storage->record_counts().value().nodes, 3u);
            continue;
        }
        ASSERT_TRUE(answer->has_value()) << answer->error().to_string();
        // One read for each edge's target, 1000 in all, although there are just three distinct
        // targets: lookups are counted per edge, not per node. A second look by the staging would
        // make it 2000.
        EXPECT_EQ(entity_reads.load(), edges);
        EXPECT_EQ(records_of(log_records(g), 2), static_cast<std::size_t>(nodes + edges) + 2);
        EXPECT_EQ(g->storage->record_counts().value().edges, static_cast<std::uint64_t>(edges));
    }
}

// A direct write queued before a large commit in the same group is applied before the commit
// is staged: the commit's new version of the node the direct write stored unindexes the
// value that write indexed.
TEST(WriteApplier, ALargeCommitAfterADirectWriteOfItsGroupIsStagedAfterIt) {
    ScratchDir dir;
    ApplierGate gate;
    auto tg = make_test_graph(dir, {.hooks = gate.hooks()});
    const Graph& g = *tg.graph;
    Node node = make_node();
    node.properties.insert_or_assign("name", PropertyValue::string("old"));
    Producers producers(g);
    // The gate is closed, so this write and the large commit below wait together and end up in one
    // group, in this order.
    producers.op(plan::PutNode{node});
    WriteSet ws = nodes_only(1, static_cast<int>(applier::kStageBesideLogFrom));
    Node changed = node;
    changed.properties.insert_or_assign("name", PropertyValue::string("new"));
    // Has the same id as the node of the direct write, so it replaces that node. It comes on top
    // of the threshold's worth of fresh nodes, which already make the commit large enough to be
    // staged.
    ws.written_nodes.push_back(changed);
    producers.commit(std::move(ws));
    gate.release();
    producers.join();
    gate.wait_groups(1);
    EXPECT_EQ(producers.text(0), "ok");
    EXPECT_EQ(producers.text(1), "ok");
    // Staging has to read the stored node to learn which index entry to remove. Staged before the
    // direct write landed, it would find no node, and "old" would still lead to this id.
    EXPECT_TRUE(g->storage->lookup_property_index("name", PropertyValue::string("old")).value().empty());
    EXPECT_EQ(g->storage->lookup_property_index("name", PropertyValue::string("new")).value(),
              std::vector<Uuid>{node.id});
}

TEST(WriteApplier, ACommitWhoseCallerStoppedWaitingIsStillApplied) {
    ScratchDir dir;
    ApplierGate gate;
    auto writer = std::make_shared<RecordingWriter>();
    auto tg = make_test_graph(dir, {.hooks = gate.hooks(), .writer = writer});
    {
        auto [sender, receiver] = WorkReply::make();
        // Sends the work by hand, since the graph's own send would wait for the answer. send()
        // returns something only when it could not take the item, so false means the work was
        // accepted.
        ASSERT_FALSE((*tg.graph)->applier->send(Work{CommitWrite{nodes_only(7), nullptr, *tg.graph, std::move(sender)}}));
    }  // the receiver is gone
    gate.release();
    WriteSet later = nodes_only(8);
    // Serves as the barrier: the queue is worked in order, so once this commit is answered the one
    // before it has been dealt with, and the list can be read without further waiting.
    ASSERT_TRUE(tg.graph->send_commit_to_applier(later, nullptr)->has_value());
    ASSERT_EQ(writer->applied().size(), 2u);
    EXPECT_EQ(writer->applied()[0].tx_id, 7u);
}

// A StorageWriter over a RecordingWriter whose steps throw on demand, as a fault of the step
// would (an exception, not an error it returns).
class FaultyWriter final : public StorageWriter {
public:
    explicit FaultyWriter(std::shared_ptr<RecordingWriter> inner) : inner_(std::move(inner)) {}

    DbResult<void> apply_write_set(const Graph& graph, const WriteSet& writes, std::uint64_t ts) override {
        // Throws before the inner writer is called, so a step that gave up never appears in the
        // recorder's lists; checks on applied() and ops() count completed steps. The other two
        // overrides do the same.
        if (throw_on_tx.contains(writes.tx_id)) throw std::runtime_error("apply gave up");
        return inner_->apply_write_set(graph, writes, ts);
    }
    DbResult<void> apply_op(const Graph& graph, plan::Op op) override {
        if (throw_on_op) throw std::runtime_error("direct write gave up");
        return inner_->apply_op(graph, std::move(op));
    }
    DbResult<void> persist_clocks(const Graph& graph) override {
        if (throw_on_persist) throw std::runtime_error("clocks gave up");
        return inner_->persist_clocks(graph);
    }

    // Set before the work is queued.
    std::set<std::uint64_t> throw_on_tx;
    bool throw_on_op = false;
    bool throw_on_persist = false;

private:
    std::shared_ptr<RecordingWriter> inner_;
};

class ThrowingValidator final : public CommitValidator {
public:
    DbResult<void> validate(const Graph&, const GroupCommits&) override {
        // Stands for a fault in the check itself. A validator that merely refuses a commit would
        // return an error instead.
        throw std::runtime_error("validator gave up");
    }
};

// While alive, the log's own line after its first append has synced throws: the append's
// caller gets an exception although the records are durable.
class ThrowAfterFirstAppend {
public:
    ThrowAfterFirstAppend() {
        base::log::set_sink(std::make_shared<const base::log::Sink>([armed = armed_](const base::log::Record& r) {
                                // The name is tested first, so other log lines leave the trigger
                                // armed. exchange(false) then lets one append throw and later ones
                                // pass, which matters because the Abort records are appended
                                // afterwards and must get through.
                                if (r.message.starts_with("WAL append_batch") && armed->exchange(false))
                                    throw std::runtime_error("log line gave up");
                            }),
                            Level::Debug);
    }
    // The sink is global to the process, so it has to be taken down here or it would stay in place
    // for later tests.
    ~ThrowAfterFirstAppend() { base::log::set_sink(nullptr, Level::Off); }
    ThrowAfterFirstAppend(const ThrowAfterFirstAppend&) = delete;
    ThrowAfterFirstAppend& operator=(const ThrowAfterFirstAppend&) = delete;

private:
    // Shared with the sink's closure, which holds its own reference, so the flag stays valid
    // however long the logger keeps the sink.
    std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(true);
};

// The answer expected for a commit whose group was hit by an exception before its records counted
// as durable; `fault` is the text of the exception.
std::string lost_text(std::string_view fault) {
    return fmt::format("write applier failed before the commit was durable, commit aborted: {}", fault);
}

// An exception thrown inside a group is answered with what happened on disk: a commit whose
// records were not durable when it came is failed and given an Abort record (some of its
// records may be in the log); one whose records were durable is done, and when its apply threw
// the open database refuses further work until reopened (the next open's redo completes it).
// A direct write that throws fails alone, and a fault after the group landed is only logged.
TEST(WriteApplier, AFaultInsideAGroupIsAnsweredWithWhatHappenedOnDisk) {
    struct FaultCase {
        const char* name;
        std::uint64_t next_timestamp = 1;
        std::function<void(FaultyWriter&, Producers&)> queue;
        // The log pointer is null in a row with throw_after_append, so such a check must not use
        // it.
        std::function<void(const Graph&, RecordingWriter&, Producers&, const CaptureSink*)> check;
        bool throw_after_append = false;
    };
    const Node n = make_node();
    const std::vector<FaultCase> cases = {
        {.name = "a validator throws before anything is logged",
         .queue = [&](FaultyWriter&, Producers& p) {
             p.commit(nodes_only(1));
             p.op(plan::DeleteNode{n.id});
             // The validator belongs to the second commit, but its exception interrupts the check
             // of the whole group, so the first commit is lost as well.
             p.commit(nodes_only(2), std::make_shared<ThrowingValidator>());
         },
         .check = [](const Graph& g, RecordingWriter& w, Producers& p, const CaptureSink*) {
             EXPECT_EQ(p.text(0), lost_text("validator gave up"));
             EXPECT_EQ(p.text(1), "ok") << "a direct write has no log record to wait for";
             EXPECT_EQ(p.text(2), lost_text("validator gave up"));
             EXPECT_TRUE(w.applied().empty());
             EXPECT_EQ(w.ops().size(), 1u);
             // Neither commit got as far as its own records, so the log holds the two Aborts and
             // nothing else, in queue order.
             EXPECT_EQ(log_records(g), (std::vector<WalRecord>{WalRecord{wal::Abort{1}}, WalRecord{wal::Abort{2}}}));
             EXPECT_EQ(stored_meta(g, "wal_applied_upto"), std::nullopt);
             EXPECT_TRUE(g.check_in_step().has_value());
         }},
        {.name = "the append throws once its records are durable",
         .queue = [](FaultyWriter&, Producers& p) {
             p.commit(nodes_only(1));
             p.commit(nodes_only(2));
         },
         .check = [](const Graph& g, RecordingWriter& w, Producers& p, const CaptureSink*) {
             EXPECT_EQ(p.text(0), lost_text("log line gave up"));
             EXPECT_EQ(p.text(1), lost_text("log line gave up"));
             EXPECT_TRUE(w.applied().empty());
             const auto records = log_records(g);
             // Two commits of one node give 2 × 3 = 6 records, which did reach the disk, and the
             // two Aborts follow at 6 and 7. Without them a redo would bring back commits whose
             // callers were told they had failed.
             ASSERT_EQ(records.size(), 8u);
             EXPECT_EQ(records[6], (WalRecord{wal::Abort{1}}));
             EXPECT_EQ(records[7], (WalRecord{wal::Abort{2}}));
             EXPECT_EQ(stored_meta(g, "wal_applied_upto"), std::nullopt);
         },
         .throw_after_append = true},
        {.name = "an apply throws once the records are durable",
         .next_timestamp = 10,
         .queue = [](FaultyWriter& f, Producers& p) {
             // Timestamps 10, 11 and 12 go to transactions 1, 2 and 3, so the apply that throws is
             // the one for 11.
             f.throw_on_tx = {2};
             for (std::uint64_t tx = 1; tx <= 3; ++tx) p.commit(nodes_only(tx));
         },
         .check = [](const Graph& g, RecordingWriter& w, Producers& p, const CaptureSink*) {
             // The caller of transaction 2 also hears "ok": its records are durable, so the commit
             // stands even though storage does not have it yet. Compare an apply that returns an
             // error, which is answered with that error and given an Abort.
             for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.text(i), "ok") << i;
             ASSERT_EQ(w.applied().size(), 2u);
             EXPECT_EQ(w.applied()[1].tx_id, 3u);
             EXPECT_EQ(records_of(log_records(g), 2), 3u) << "no Abort for a commit that is done";
             // Transaction 3 was applied at 12, but the marker may not pass the 11 that storage
             // lacks.
             EXPECT_EQ(stored_meta(g, "wal_applied_upto"), 10u) << "the redo at the next open starts below it";
             auto in_step = g.check_in_step();
             ASSERT_FALSE(in_step.has_value());
             EXPECT_NE(in_step.error().to_string().find("must be closed and reopened"), std::string::npos);
             EXPECT_NE(in_step.error().to_string().find("apply gave up"), std::string::npos);
         }},
        {.name = "a direct write throws",
         .queue = [&](FaultyWriter& f, Producers& p) {
             f.throw_on_op = true;
             p.op(plan::DeleteNode{n.id});
             p.commit(nodes_only(1));
         },
         .check = [](const Graph& g, RecordingWriter& w, Producers& p, const CaptureSink*) {
             EXPECT_EQ(p.text(0), "direct write failed: direct write gave up");
             // The commit behind the failed direct write lands normally, and the database stays in
             // step: a direct write leaves nothing in the log that storage could fall behind.
             EXPECT_EQ(p.text(1), "ok");
             EXPECT_EQ(w.applied().size(), 1u);
             EXPECT_TRUE(g.check_in_step().has_value());
         }},
        {.name = "persisting the clocks throws after the group landed",
         .queue = [](FaultyWriter& f, Producers& p) {
             f.throw_on_persist = true;
             p.commit(nodes_only(1));
         },
         .check = [](const Graph& g, RecordingWriter& w, Producers& p, const CaptureSink* log) {
             EXPECT_EQ(p.text(0), "ok");
             EXPECT_EQ(w.applied().size(), 1u);
             // The marker is there although persisting the clocks threw, so the two do not depend
             // on each other; 1 is the first timestamp of a graph with default settings.
             EXPECT_EQ(stored_meta(g, "wal_applied_upto"), 1u);
             EXPECT_TRUE(log->contains(Level::Warn, "applier: failed to persist logical clocks after batch: clocks gave up"));
         }},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ApplierGate gate;
        auto recording = std::make_shared<RecordingWriter>();
        auto faulty = std::make_shared<FaultyWriter>(recording);
        auto tg = make_test_graph(dir, {.next_timestamp = c.next_timestamp, .hooks = gate.hooks(), .writer = faulty});
        const Graph& g = *tg.graph;
        // A row uses one of these two or the other. With the throwing sink there is no captured
        // log, and check is handed a null pointer.
        std::optional<CaptureSink> capture;
        std::optional<ThrowAfterFirstAppend> thrower;
        if (c.throw_after_append) thrower.emplace();
        else capture.emplace(Level::Debug);
        Producers producers(g);
        c.queue(*faulty, producers);
        gate.release();
        producers.join();
        gate.wait_groups(1);
        // Removed before check runs, so the sink is out of the way when check reads the log.
        thrower.reset();
        c.check(g, *recording, producers, capture ? &*capture : nullptr);
    }
}

// Over a database on disk, a commit whose landing throws after its records are durable is
// done, staged beside the append (a large one) or not: its records stay without an Abort, the
// open database refuses the next commit, and once reopened the log's redo has completed it.
TEST(WriteApplier, ACommitWhoseLandingThrowsAfterItsRecordsAreDurableIsDoneOnceReopened) {
    // One node takes the plain road and the threshold the staged one; both must end in the same
    // state.
    for (const int nodes : {1, static_cast<int>(applier::kStageBesideLogFrom)}) {
        SCOPED_TRACE(fmt::format("{} node(s)", nodes));
        open_testing::TempDir dir;
        WriteSet ws;
        std::vector<Node> sent;
        std::uint64_t refused_tx = 0;
        {
            auto opened = open_testing::open_dir(dir.path);
            ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
            const Graph& g = *opened;
            g->before_landing = [] { throw std::runtime_error("landing gave up"); };
            // A real database hands out its own ids, so transaction id and start timestamp come
            // from its counters, and the start timestamp set by nodes_only is replaced.
            ws = nodes_only(g->next_tx_id.fetch_add(1), nodes);
            ws.start_timestamp = g->next_timestamp.fetch_add(1);
            sent = ws.written_nodes;  // the applier takes the write set
            auto answer = g.send_commit_to_applier(ws, nullptr);
            ASSERT_TRUE(answer.has_value());
            EXPECT_TRUE(answer->has_value()) << answer->error().to_string();
            // The count is that of a complete commit. An Abort would add one, and the redo would
            // then have nothing to complete.
            EXPECT_EQ(records_of(log_records(g), ws.tx_id), static_cast<std::size_t>(nodes) + 2);
            EXPECT_FALSE(g.check_in_step().has_value());

            // With the hook gone, the refusals that follow can come only from the state the first
            // fault left behind, not from a second fault.
            g->before_landing = nullptr;
            WriteSet next = nodes_only(g->next_tx_id.fetch_add(1));
            next.start_timestamp = g->next_timestamp.fetch_add(1);
            auto refused = g.send_commit_to_applier(next, nullptr);
            ASSERT_TRUE(refused.has_value());
            ASSERT_FALSE(refused->has_value());
            EXPECT_NE(refused->error().to_string().find("must be closed and reopened"), std::string::npos)
                << refused->error().to_string();
            // Refused before logging, so nothing of it can land later, and the applied-upto
            // marker stays below the commit that still has to be redone.
            refused_tx = next.tx_id;
            EXPECT_EQ(records_of(log_records(g), refused_tx), 0u);
            // The same on the road of a commit made without the applier.
            WriteSet inline_write = nodes_only(g->next_tx_id.fetch_add(1));
            // Calls the commit path directly on this thread, so the refusal has to be made there
            // as well and not just in the applier's loop.
            auto inline_refused = applier::WriteApplier::commit_inline(g, inline_write, nullptr);
            ASSERT_FALSE(inline_refused.has_value());
            EXPECT_EQ(records_of(log_records(g), inline_write.tx_id), 0u);
            EXPECT_LT(open_testing::meta(g, "wal_applied_upto"), next.start_timestamp);
        }
        // The block above has ended and dropped its handle, so the directory is closed before it
        // is opened again. This second open is where the redo supplies the nodes that never
        // landed.
        auto reopened = open_testing::open_dir(dir.path);
        ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
        EXPECT_TRUE(reopened->check_in_step().has_value());
        // Guards the loop below: had the copy been taken after the write set was moved away, it
        // would be empty and the loop would pass without checking anything.
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(nodes));
        for (const Node& node : sent) {
            auto stored = (*reopened)->storage->get_node(node.id);
            ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
            EXPECT_EQ(*stored, node);
        }
        auto counts = (*reopened)->storage->record_counts();
        ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
        // An exact count also shows that neither refused commit, each with one node of its own,
        // came back with the redo.
        EXPECT_EQ(counts->nodes, static_cast<std::uint64_t>(nodes));
    }
}

TEST(WriteApplier, ThreadEndsWithTheLastHandle) {
    ScratchDir dir;
    // A baseline, so the later checks are about the thread this test adds and do not assume that
    // no other applier is running.
    const int before = applier_threads();
    CaptureSink capture(Level::Debug);
    {
        auto tg = make_test_graph(dir, {.writer = std::make_shared<RecordingWriter>()});
        Graph copy = *tg.graph;
        // The thread names itself once it runs (the two minutes only stop a hang).
        for (int i = 0; i < 120'000 && applier_threads() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(applier_threads(), before + 1);
        // Drops one of two handles. The commit through `copy` below shows that the thread still
        // serves the queue, and the missing exit line that it has not ended.
        tg.graph.reset();
        WriteSet ws = nodes_only(1);
        EXPECT_TRUE(copy.send_commit_to_applier(ws, nullptr)->has_value());
        EXPECT_FALSE(capture.contains("Write applier task exited"));
    }
    // Checked right after the block without polling, so dropping the last handle must itself wait
    // until the thread has written this line and gone.
    EXPECT_TRUE(capture.contains(Level::Debug, "Write applier task exited (all graph handles dropped)"));
    EXPECT_EQ(applier_threads(), before);
}

TEST(WriteApplier, ClosedQueueHandsTheWorkBack) {
    ScratchDir dir;
    auto writer = std::make_shared<RecordingWriter>();
    // With no applier running there is nobody to take the work, so both sends must come back empty
    // at once instead of waiting for an answer.
    auto tg = make_test_graph(dir, {.start_applier = false, .writer = writer});
    WriteSet ws = nodes_only(3, 2);
    const WriteSet copy = ws;
    EXPECT_FALSE(tg.graph->send_commit_to_applier(ws, nullptr).has_value());
    // The send takes the write set by reference and must leave it whole when it fails, so that the
    // caller can still use it, for example to commit without the applier. A set already moved from
    // would show up here as an empty node list.
    EXPECT_EQ(ws.written_nodes, copy.written_nodes);
    EXPECT_EQ(ws.tx_id, 3u);
    plan::Op op = plan::DeleteNode{copy.written_nodes[0].id};
    EXPECT_FALSE(tg.graph->send_op_to_applier(op).has_value());
    // The same rule for direct writes: the operation still holds its kind and its id after the
    // failed send. std::get would throw if the variant held another kind.
    EXPECT_EQ(std::get<plan::DeleteNode>(op).id, copy.written_nodes[0].id);
    EXPECT_TRUE(writer->applied().empty());
}

}  // namespace
}  // namespace vetchdb
