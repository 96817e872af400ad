// Recovery at open: a writer killed at fixed points of a commit, the clock restore, logs with
// unfinished, aborted and already-applied transactions, a malformed adjacency key, and a fault
// injected at every engine operation of a recovering open.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/log.hpp"
#include "graph/open.hpp"
#include "open_test_support.hpp"
#include "graph/recovery.hpp"
#include "storage/kv/memory_engine.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
using namespace open_testing;
using base::log::CaptureSink;
using base::log::Level;
using storage::StorageProfile;

// The age property is what index entries and updates act on. Nodes with the same `n` and age
// compare equal, so a stored node can be checked against a fresh person(n, age).
Node person(std::uint32_t n, std::int64_t age) {
    return Node{id_of(n), "Person", {{"age", PropertyValue::integer(age)}}, NodeKind::Individual};
}

// Appends records to the database's log as a committed writer would have left them.
void append_log(const fs::path& dir, std::vector<WalRecord> records) {
    // The log is opened without a Graph, so nothing is applied to storage. The handle closes when
    // this function returns, before the caller opens the directory for recovery.
    auto wal = Wal::open(dir / "vetch.wal").value();
    ASSERT_TRUE(wal->append_batch(records).has_value());
}

// Wraps `ops` between a Begin and a Commit that carry the same tx and ts. The operations keep the
// tx written in them, so the caller has to pass the same number in both places. One operation
// gives three records.
std::vector<WalRecord> committed(std::uint64_t tx, std::uint64_t ts, std::vector<WalRecord> ops) {
    std::vector<WalRecord> out{WalRecord{wal::Begin{tx, ts}}};
    for (auto& op : ops) out.push_back(std::move(op));
    out.push_back(WalRecord{wal::Commit{tx, ts}});
    return out;
}

// Any error of the lookup counts as absent, not only a missing key.
bool has_node(const Graph& graph, const Uuid& id) { return graph->storage->get_node(id).has_value(); }

// The stored counts beside a count of the two trees' keys.
void expect_counts_match_a_scan(const Graph& graph) {
    // Walks the whole tree instead of asking a counter, so the figure does not depend on the
    // stored counts it is compared with.
    auto keys = [](storage::KvTree& tree) { return storage::collect(*tree.iter()).value().size(); };
    const storage::Storage::RecordCounts scanned{keys(graph->storage->entities()), keys(graph->storage->edges())};
    EXPECT_EQ(graph->storage->record_counts().value(), scanned);
    EXPECT_EQ(graph.node_count().value(), scanned.nodes);
}

// Runs `body` on a fresh storage over the in-memory engine.
std::shared_ptr<storage::Storage> memory_storage(std::shared_ptr<storage::MemoryEngine> engine) {
    // The storage shares ownership of the engine. A test that keeps its own pointer can still take
    // snapshots, set fault hooks or open a second storage over the same data.
    return storage::Storage::open(std::move(engine), StorageProfile::Default).value();
}

// Each case gets a fresh engine, so no clock leaks from one row to the next. The clock restored is
// the larger of the stored one and one past the largest logged value; only when no timestamp clock
// is stored does one past the largest indexed timestamp take its place.
TEST(RecoveryClocks, TheLargerOfStoredAndLoggedWithIndexedTimestampsStandingInForAnAbsentClock) {
    struct Case {
        std::optional<std::uint64_t> stored_ts, stored_tx;
        std::uint64_t indexed, logged_ts, logged_tx;
        std::uint64_t want_ts, want_tx;
    };
    // Row one: no stored clock, so 41 + 1 = 42 beats 30 + 1 = 31, and the tx id is 7 + 1 = 8. Row
    // two: stored 10 loses to 31, while stored tx 20 beats 8. Row three: stored 50 beats 31. Row
    // four: an empty database starts both clocks at 1. Row five: adding one to UINT64_MAX must
    // stay there and not wrap to 0.
    Case cases[] = {
        {std::nullopt, std::nullopt, 41, 30, 7, 42, 8},
        {10, 20, 41, 30, 7, 31, 20},  // a stored clock wins over the indexed timestamps
        {50, std::nullopt, 0, 30, 0, 50, 1},
        {std::nullopt, std::nullopt, 0, 0, 0, 1, 1},
        {std::nullopt, std::nullopt, 0, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
    };
    for (auto& c : cases) {
        auto storage = memory_storage(storage::MemoryEngine::create());
        if (c.stored_ts) {
            ASSERT_TRUE(storage->catalog().insert(storage::meta_key("next_timestamp"), storage::encode_be_u64(*c.stored_ts)).has_value());
        }
        if (c.stored_tx) {
            ASSERT_TRUE(storage->catalog().insert(storage::meta_key("next_tx_id"), storage::encode_be_u64(*c.stored_tx)).has_value());
        }
        // Zero means that the row has no indexed timestamp; no entry is written for it.
        if (c.indexed) {
            ASSERT_TRUE(storage->indexes().insert(storage::timestamp_key(c.indexed, id_of(1), 1), {}).has_value());
        }
        // The log's maxima are filled in by hand, so the rule is tested without writing or
        // analysing a log.
        RecoveryInfo info;
        info.max_timestamp = c.logged_ts;
        info.max_tx_id = c.logged_tx;
        auto clocks = recovery::restore_clocks(*storage, info).value();
        EXPECT_EQ(clocks.next_timestamp, c.want_ts);
        EXPECT_EQ(clocks.next_tx_id, c.want_tx);
    }
}

// Compares the reconciled tree with one rebuilt from nothing on a second engine, then reconciles
// again while counting what touches the adjacency tree.
TEST(RecoveryAdjacency, ReconcilingLeavesExactlyTheKeysOfTheStoredEdgesAndWritesNothingWhenRight) {
    auto engine = storage::MemoryEngine::create();
    auto storage = memory_storage(engine);
    std::vector<Edge> edges = {Edge{id_of(100), id_of(1), id_of(2), "knows", {}},
                               Edge{id_of(101), id_of(2), id_of(2), "likes", {}},  // a self-loop
                               Edge{id_of(102), id_of(3), id_of(1), "knows", {}}};
    // Written straight into the edges tree, which leaves the adjacency tree alone. Before
    // reconciling, that tree holds just the stale key inserted next, so reconciling has to both
    // add and remove keys.
    for (auto& e : edges) ASSERT_TRUE(storage->edges().insert(storage::edge_key(e.id), e.to_msgpack().value()).has_value());
    // A stale key of a deleted edge, and a key of edge 100 missing.
    ASSERT_TRUE(storage->adjacency().insert(storage::adjacency_key(storage::Direction::Outgoing, id_of(9), 1, id_of(1), id_of(99)), {}).has_value());

    // The reference gets the same edges in the same order on an equally fresh storage. Adjacency
    // keys contain an edge type id, so the two trees can match byte for byte only if both storages
    // give the types the same ids.
    auto reference_engine = storage::MemoryEngine::create();
    auto reference = memory_storage(reference_engine);
    for (auto& e : edges) ASSERT_TRUE(reference->edges().insert(storage::edge_key(e.id), e.to_msgpack().value()).has_value());
    auto rebuilt = reference->rebuild_adjacency_from_edges().value();

    auto reconciled = recovery::reconcile_adjacency(*storage).value();
    // The trees are compared whole, which catches a leftover stale key as well as a missing one.
    // The returned pair of maps is checked apart, since the graph uses maps and not the tree's
    // keys.
    EXPECT_EQ(engine->snapshot("adjacency"), reference_engine->snapshot("adjacency"));
    EXPECT_EQ(reconciled.first, rebuilt.first);
    EXPECT_EQ(reconciled.second, rebuilt.second);

    int writes = 0;
    // Returning nullopt lets the operation go on, so the hook only observes. Every operation on
    // the adjacency tree except iter_next counts as a write, which means the second pass may do no
    // more than iterate over it.
    engine->set_fault_hook([&](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        if (tree == "adjacency" && op != "iter_next") ++writes;
        return std::nullopt;
    });
    auto again = recovery::reconcile_adjacency(*storage).value();
    // The hook holds a reference to the local `writes`, and the engine outlives that variable, so
    // the hook is removed first.
    engine->set_fault_hook(nullptr);
    EXPECT_EQ(writes, 0) << "an adjacency that is already right is not written";
    EXPECT_EQ(again.first, rebuilt.first);
}

// Commits one write set (two nodes and an edge) through the applier; the storage writer
// stands in for the real one only to die at a fixed point of the commit.
enum class CrashPoint { AfterLogSyncBeforeApply, AfterApplyBeforeMarker };

// Takes the place of the graph's storage writer and hands the real work to the default one. Only
// apply_write_set kills the process; the other calls pass straight through, so the graph behaves
// normally until the commit is applied.
class DyingWriter final : public StorageWriter {
public:
    explicit DyingWriter(CrashPoint point) : point_(point) {}
    DbResult<void> apply_write_set(const Graph& graph, const WriteSet& writes, std::uint64_t ts) override {
        // SIGKILL cannot be caught, so no destructor or exit handler runs and nothing more is
        // written by this process. Storage has seen none of the write set at this point; only the
        // log knows of it.
        if (point_ == CrashPoint::AfterLogSyncBeforeApply) ::raise(SIGKILL);
        auto applied = default_storage_writer()->apply_write_set(graph, writes, ts);
        // Without the flush the applied records might be lost with the process, and this crash
        // point could look like the earlier one on the next open. A failed apply is not flushed.
        if (applied) (void)graph->storage->engine()->flush();  // the apply is durable
        ::raise(SIGKILL);
        return applied;
    }
    // Single operations are outside the crash points and go to the default writer unchanged.
    DbResult<void> apply_op(const Graph& graph, plan::Op op) override {
        return default_storage_writer()->apply_op(graph, std::move(op));
    }
    DbResult<void> persist_clocks(const Graph& graph) override { return default_storage_writer()->persist_clocks(graph); }

private:
    CrashPoint point_;
};

// Runs in the child of the death test. Exit codes 3 and 4 mark a failed open and a commit that
// returned; neither is a death by SIGKILL, so either one fails the parent's EXPECT_EXIT.
void commit_and_die(const fs::path& dir, CrashPoint point) {
    auto graph = open_dir(dir);
    if (!graph) std::exit(3);
    (*graph)->storage_writer = std::make_shared<DyingWriter>(point);
    // Two nodes and one edge make three logged operations, the number the replay line reports when
    // none of them reached storage.
    WriteSet ws;
    ws.written_nodes = {person(1, 30), person(2, 40)};
    ws.written_edges = {Edge{id_of(100), id_of(1), id_of(2), "knows", {}}};
    // The tx id and timestamp come from the graph's own counters, so the log holds values that
    // this database really handed out. The parent does not know them and reads them back from the
    // log.
    ws.tx_id = (*graph)->next_tx_id.fetch_add(1);
    ws.start_timestamp = (*graph)->next_timestamp.fetch_add(1);
    (void)graph->send_commit_to_applier(ws, nullptr);
    std::exit(4);  // never reached: the writer kills the process
}

// The child of a death test re-runs the test body up to the statement, so the directory is a
// fixed path under the test's working directory rather than a fresh temporary one.
void expect_replayed_after_crash(CrashPoint point, std::string_view replayed_line) {
    // In this style the child starts by running the test binary anew instead of continuing from a
    // bare fork, so it does not inherit a half-copied set of threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The number of the crash point keeps the directories of the two tests apart.
    const fs::path dir = fs::current_path() / fmt::format("crash-point-{}", static_cast<int>(point));
    // Clears what an earlier run may have left behind, for the path is the same on each run and an
    // old log would change the replay counts.
    fs::remove_all(dir);
    EXPECT_EXIT(commit_and_die(dir, point), ::testing::KilledBySignal(SIGKILL), "");

    CaptureSink logs(Level::Info);
    auto graph = open_dir(dir);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    // The commit is the last thing the child logged, so the last record tells its timestamp and tx
    // id. std::get throws if recovery left some other record at the end.
    auto records = (*graph)->wal->read_all().value();
    auto commit = std::get<wal::Commit>(records.back().v);
    EXPECT_TRUE(logs.contains("Crash recovery detected: rebuilding adjacency from edges..."));
    EXPECT_TRUE(logs.contains(replayed_line));
    // The marker must reach the commit's timestamp at both crash points, also when the replay
    // itself had nothing left to apply.
    EXPECT_EQ(meta(*graph, "wal_applied_upto"), commit.timestamp);
    EXPECT_EQ((*graph)->storage->get_node(id_of(2)).value(), person(2, 40));
    EXPECT_EQ((*graph)->storage->get_edge(id_of(100)).value().target, id_of(2));
    // The in-memory maps are checked as well as the stored edge, because they are rebuilt at open
    // and the killed process left nothing of them.
    EXPECT_EQ((*graph)->out_adjacency.value.at(id_of(1)), std::vector<Uuid>{id_of(100)});
    EXPECT_EQ((*graph)->in_adjacency.value.at(id_of(2)), std::vector<Uuid>{id_of(100)});
    // Strictly greater: a counter equal to the logged value would hand out the same timestamp or
    // tx id a second time.
    EXPECT_GT((*graph)->next_timestamp.load(), commit.timestamp);
    EXPECT_GT((*graph)->next_tx_id.load(), commit.tx_id);
    expect_counts_match_a_scan(*graph);

    // Assigning an error destroys the graph held in the result, which closes the directory before
    // it is opened again. The captured lines are cleared too, so the check below sees only the
    // second open.
    graph = base::fail(DbError::other("dropped"));
    logs.clear();
    auto again = open_dir(dir);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(logs.contains("Replayed 0 operations from WAL")) << "a second open replays nothing";
    again = base::fail(DbError::other("dropped"));
    fs::remove_all(dir);
}

// Nothing of the write set reached storage, so both nodes and the edge are replayed.
TEST(RecoveryCrashPoints, KilledAfterTheLogSyncBeforeTheApplyTheCommitIsReplayed) {
    expect_replayed_after_crash(CrashPoint::AfterLogSyncBeforeApply, "Replayed 3 operations from WAL");
}

// The write set was applied and flushed but the marker was not raised. The commit therefore lies
// above the marker, yet replay finds its work present and counts 0 operations.
TEST(RecoveryCrashPoints, KilledAfterTheApplyBeforeTheMarkerTheCommitIsRecognisedAndTheMarkerRaised) {
    expect_replayed_after_crash(CrashPoint::AfterApplyBeforeMarker, "Replayed 0 operations from WAL");
}

// The log mixes each case once: a commit at the marker, one above it, one with a missing endpoint,
// one withdrawn by an abort and one left open. The log lines and the stored records are then
// checked against each other.
TEST(RecoveryReplay, OnlyCommittedWorkAboveTheMarkerIsReplayed) {
    TempDir dir;
    ASSERT_TRUE(open_dir(dir.path).has_value());  // creates the database
    {
        // The inner block closes the engine before the graph opens the same directory. A marker of
        // 5 declares commits up to and including timestamp 5 as applied.
        auto kv = storage::open_kiln_engine(dir.path.string(), StorageProfile::Default).value();
        auto storage = storage::Storage::open(kv, StorageProfile::Default).value();
        ASSERT_TRUE(storage->catalog().insert(storage::meta_key("wal_applied_upto"), storage::encode_be_u64(5)).has_value());
    }
    std::vector<WalRecord> log;
    auto add = [&](std::vector<WalRecord> records) { log.insert(log.end(), records.begin(), records.end()); };
    add(committed(1, 5, {WalRecord{wal::InsertNode{1, person(1, 1)}}}));  // at the marker: skipped
    add(committed(2, 9, {WalRecord{wal::InsertNode{2, person(2, 2)}}}));
    add(committed(3, 10, {WalRecord{wal::InsertEdge{3, Edge{id_of(50), id_of(9), id_of(2), "knows", {}}}}}));  // no source
    add(committed(5, 11, {WalRecord{wal::InsertNode{5, person(5, 5)}}}));
    log.push_back(WalRecord{wal::Abort{5}});  // withdraws the commit of 5
    log.push_back(WalRecord{wal::Begin{7, 12}});  // never finished
    log.push_back(WalRecord{wal::InsertNode{7, person(7, 7)}});
    log.push_back(WalRecord{wal::InsertNode{7, person(8, 8)}});
    append_log(dir.path, log);

    CaptureSink logs(Level::Debug);
    auto graph = open_dir(dir.path);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    EXPECT_TRUE(logs.contains(Level::Warn, "Found 1 uncommitted transactions, will be rolled back"));
    // Four committed groups of three records, the abort, and an open transaction of three records
    // make 12 + 1 + 3 = 16. Transactions 1, 2 and 3 count as committed since 5 was withdrawn; only
    // 7 is unfinished.
    EXPECT_TRUE(logs.contains("Recovery analysis: 16 total records, 3 committed txs, 1 uncommitted txs"));
    // Counted before the marker is applied: the nodes of transactions 1 and 2 and the edge of 3.
    // Of these one lies at the marker and one lacks its source, which leaves the single replayed
    // operation below.
    EXPECT_TRUE(logs.contains("Found 3 operations to replay"));
    EXPECT_TRUE(logs.contains(Level::Debug, "WAL replay: skipping edge " + id_of(50).to_string() +
                                                " — endpoint(s) removed by later non-WAL writes"));
    EXPECT_TRUE(logs.contains("Replayed 1 operations from WAL"));
    // Node 1 was never in storage; its absence proves that the marker alone decided to skip the
    // commit.
    EXPECT_FALSE(has_node(*graph, id_of(1)));
    EXPECT_TRUE(has_node(*graph, id_of(2)));
    EXPECT_FALSE(has_node(*graph, id_of(5)));
    EXPECT_FALSE(has_node(*graph, id_of(7)));
    EXPECT_FALSE((*graph)->storage->get_edge(id_of(50)).has_value());
    // The marker moves to 10, the last commit that stands, although its only edge was skipped. It
    // stops short of 11, which was aborted, and of 12, which never committed.
    EXPECT_EQ(meta(*graph, "wal_applied_upto"), 10u);
    // The unfinished transaction still used tx 7 and timestamp 12, so the clocks must pass them:
    // at least 7 + 1 = 8 and 12 + 1 = 13.
    EXPECT_GE((*graph)->next_tx_id.load(), 8u);
    EXPECT_GE((*graph)->next_timestamp.load(), 13u);
}

// An index registry that counts the entries a finish makes visible.
class CountingIndexes final : public IndexManagerApi {
public:
    // Only the age of a Person is indexed. For other pairs there is no index name, so they should
    // add nothing to the counts.
    std::optional<std::string> find_index_name(std::string_view label, std::string_view property) override {
        if (label == "Person" && property == "age") return "Person_age";
        return std::nullopt;
    }
    DbResult<void> insert_entry(std::string, PropertyValue, const Uuid&) override {
        ++held;
        return {};
    }
    // A removal counts like an insertion, since both are changes a finish makes visible.
    DbResult<void> remove_entry(std::string, PropertyValue, const Uuid&) override {
        ++held;
        return {};
    }
    std::vector<std::pair<std::string, DbError>> finish_entries() override {
        // Takes the held count and resets it in one step. A finish with nothing held leaves no
        // trace, so extra empty finishes do not disturb the expected list.
        if (held > 0) finished.push_back(std::exchange(held, 0));
        return {};
    }
    int held = 0;
    std::vector<int> finished;  // entries made visible by each finish that had any
};

// A replayed transaction finishes its index entries once, as its commit did, not once per
// operation (a full-text index commits on every finish).
TEST(RecoveryReplay, IndexEntriesAreFinishedOncePerReplayedTransaction) {
    // The test keeps its own pointer to the registry, to read the counts after the graph has used
    // it.
    auto indexes = std::make_shared<CountingIndexes>();
    // The extensions outlast this call and apply to later opens, and the factory holds a reference
    // to the local `indexes`.
    set_open_extensions({[&](const auto&, const auto&) -> DbResult<std::shared_ptr<IndexManagerApi>> { return indexes; },
                         nullptr});
    TempDir dir;
    ASSERT_TRUE(open_dir(dir.path).has_value());
    std::vector<WalRecord> log;
    auto add = [&](std::vector<WalRecord> records) { log.insert(log.end(), records.begin(), records.end()); };
    add(committed(1, 2, {WalRecord{wal::InsertNode{1, person(1, 10)}}, WalRecord{wal::InsertNode{1, person(2, 20)}},
                         WalRecord{wal::InsertNode{1, person(3, 30)}}}));
    add(committed(2, 4, {WalRecord{wal::UpdateNode{2, id_of(1), person(1, 10), person(1, 11)}},
                         WalRecord{wal::InsertNode{2, person(4, 40)}}}));
    append_log(dir.path, log);
    auto graph = open_dir(dir.path);
    // Reset before the assertion that may leave the test early, so that no later test opens with a
    // factory that refers to a dead local.
    set_open_extensions({});
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    // Transaction 1 inserts three nodes, giving 3. Transaction 2 removes the entry for age 10,
    // inserts one for 11 and one for node 4, also giving 3. A finish per operation would give a
    // longer list of smaller numbers.
    EXPECT_EQ(indexes->finished, (std::vector<int>{3, 3})) << "the update removes one entry and inserts one";
    // The flag that holds back finishes must be down once the open is done, or later writes would
    // stay held.
    EXPECT_FALSE((*graph)->hold_index_finish.load());
    EXPECT_TRUE(has_node(*graph, id_of(4)));
}

// An unreadable key is reported and fails the open instead of being skipped or deleted. The
// expected text includes the tree, the length and the bytes, so the key can be found from the
// error alone.
TEST(RecoveryReplay, AMalformedAdjacencyKeyStopsTheOpen) {
    TempDir dir;
    ASSERT_TRUE(open_dir(dir.path).has_value());
    storage::Bytes key(52, 0x4F);
    {
        // Inserted through the tree itself, past the code that builds proper keys, and closed
        // again before the graph opens the directory.
        auto kv = storage::open_kiln_engine(dir.path.string(), StorageProfile::Default).value();
        auto storage = storage::Storage::open(kv, StorageProfile::Default).value();
        ASSERT_TRUE(storage->adjacency().insert(key, {}).has_value());
    }
    auto graph = open_dir(dir.path);
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error().to_string(),
              "Storage error: clave malformada en el keyspace adjacency (52 bytes: " + storage::hex_byte_list(key) + ")");
}

// A log of committed work that storage never received: inserts, an update, edges, an edge
// delete and a node delete.
// Four committed transactions storage never received, one list each.
std::vector<std::vector<WalRecord>> unapplied_transactions() {
    // The net result is node 1 at age 11, node 2 and edge 100. Node 3 and edge 101 are created and
    // later deleted, so a replay that stops early or changes the order leaves visibly different
    // records. Edge 101 is deleted before its endpoint, node 3.
    return {
        committed(1, 2, {WalRecord{wal::InsertNode{1, person(1, 10)}}, WalRecord{wal::InsertNode{1, person(2, 20)}},
                         WalRecord{wal::InsertNode{1, person(3, 30)}}}),
        committed(2, 4, {WalRecord{wal::InsertEdge{2, Edge{id_of(100), id_of(1), id_of(2), "knows", {}}}},
                         WalRecord{wal::InsertEdge{2, Edge{id_of(101), id_of(2), id_of(3), "likes", {}}}}}),
        committed(3, 6, {WalRecord{wal::UpdateNode{3, id_of(1), person(1, 10), person(1, 11)}}}),
        committed(4, 8, {WalRecord{wal::DeleteEdge{4, id_of(101), Edge{id_of(101), id_of(2), id_of(3), "likes", {}}}},
                         WalRecord{wal::DeleteNode{4, id_of(3), person(3, 30)}}}),
    };
}

// Flattens the first `transactions` groups into one log. For 2 that is 5 + 4 = 9 records. The
// default takes them all, since the min keeps resize from growing the list with empty groups.
std::vector<WalRecord> unapplied_history(std::size_t transactions = SIZE_MAX) {
    auto all = unapplied_transactions();
    all.resize(std::min(transactions, all.size()));
    std::vector<WalRecord> log;
    for (auto& records : all) log.insert(log.end(), records.begin(), records.end());
    return log;
}

// Random direct writes, deletions and bulk batches, a reopen, then a reopen that replays a log
// of committed work storage never received: the stored counts equal a count of the trees at
// every stage.
TEST(RecoveryReplay, StoredCountsEqualAScanAfterWritesAReopenAndAReplay) {
    TempDir dir;
    {
        auto graph = open_dir(dir.path);
        ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
        // A fixed seed repeats the same draws on each run, so a failure can be reproduced.
        std::mt19937 rng(7);
        // Yields ids from 1000 to 1000 + n - 1. The batch creates 1000 to 1199, so pick(200) stays
        // within those, while pick(260) can also name ids that were never inserted.
        auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n) + 1000; };
        std::vector<Node> batch;
        for (std::uint32_t n = 1000; n < 1200; ++n) batch.push_back(person(n, n));
        ASSERT_TRUE(graph->batch_insert_nodes(batch).has_value());
        std::vector<Edge> edges;
        for (std::uint32_t e = 0; e < 300; ++e) edges.push_back(Edge{id_of(5000 + e), id_of(pick(200)), id_of(pick(200)), "knows", {}});
        ASSERT_TRUE(graph->batch_insert_edges(edges).has_value());
        // Fifteen steps of each kind. Results are ignored because a draw may name a node or edge
        // that is already gone; the counts have to match the trees whether or not a write took
        // effect.
        for (int step = 0; step < 60; ++step) {
            const Uuid a = id_of(pick(260)), b = id_of(pick(200));
            switch (step % 4) {
                case 0: (void)graph->submit_write(plan::PutNode{person(pick(260), step)}); break;
                // These ids start at 9000, clear of the bulk edges 5000 to 5299, so each such step
                // names a new edge.
                case 1: (void)graph->submit_write(plan::PutEdge{Edge{id_of(9000 + step), a, b, "likes", {}}, 1}); break;
                case 2: (void)graph->submit_write(plan::DeleteEdge{id_of(5000 + rng() % 300), 2}); break;
                default: (void)graph->submit_write(plan::DeleteNode{a, 0}); break;
            }
        }
        expect_counts_match_a_scan(*graph);
    }
    {
        auto again = open_dir(dir.path);
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        expect_counts_match_a_scan(*again);
    }
    append_log(dir.path, unapplied_history());
    auto replayed = open_dir(dir.path);
    ASSERT_TRUE(replayed.has_value()) << replayed.error().to_string();
    // The direct writes use node ids from 1000 up, so node 1 can only come from the log. This
    // shows that the replay did run before the counts are compared.
    EXPECT_TRUE(has_node(*replayed, id_of(1)));
    expect_counts_match_a_scan(*replayed);
}

using Snapshot = std::map<std::string, storage::MemoryEngine::Map>;
Snapshot snapshot_of(const storage::MemoryEngine& engine) {
    Snapshot all;
    for (auto& name : engine.tree_names()) all[name] = engine.snapshot(name);
    return all;
}

// The keys whose presence or value differ, one line each ("" when the snapshots are equal).
std::string differences(const Snapshot& got, const Snapshot& want) {
    std::string out;
    // A tree known to only one side is treated as empty on the other, so its keys are listed
    // instead of the lookup failing.
    auto keys_of = [](const Snapshot& s, const std::string& tree) {
        auto it = s.find(tree);
        return it == s.end() ? storage::MemoryEngine::Map{} : it->second;
    };
    std::set<std::string> trees;
    for (auto& [t, m] : got) trees.insert(t);
    for (auto& [t, m] : want) trees.insert(t);
    for (auto& tree : trees) {
        auto g = keys_of(got, tree), w = keys_of(want, tree);
        // This pass finds extra keys and changed values; the one after it needs to look only for
        // keys that are missing.
        for (auto& [k, v] : g)
            if (!w.contains(k)) out += tree + " extra " + storage::hex_byte_list(k) + "\n";
            else if (w.at(k) != v) out += tree + " differs " + storage::hex_byte_list(k) + "\n";
        for (auto& [k, v] : w)
            if (!g.contains(k)) out += tree + " missing " + storage::hex_byte_list(k) + "\n";
    }
    return out;
}

// Opens over a fresh in-memory engine whose k-th operation fails; true when the open met no
// fault (it used fewer than k operations) and succeeded.
std::pair<std::shared_ptr<storage::MemoryEngine>, bool> open_failing_at(const fs::path& dir, int k) {
    auto engine = storage::MemoryEngine::create();
    auto count = std::make_shared<std::atomic<int>>(0);
    // The hook owns the counter through its shared pointer. Only the k-th operation fails and
    // later ones succeed, so whatever the open does after the failure also reaches the engine.
    engine->set_fault_hook([count, k](std::string_view op, std::string_view) -> std::optional<DbError> {
        if (++*count == k) return DbError::storage({"injected fault in " + std::string(op), KvErrorKind::Io});
        return std::nullopt;
    });
    auto storage = storage::Storage::open(engine, StorageProfile::Default);
    // If opening the storage already failed, the graph is not tried. The opened graph is a
    // temporary that is gone at the end of this statement, so operations made while it closes are
    // counted too.
    bool ok = storage && open_over_storage(dir, std::move(*storage)).has_value();
    engine->set_fault_hook(nullptr);
    // An open that succeeds although the fault was hit still returns false, so the caller checks
    // its state with a second open and does not end its loop.
    return {engine, ok && count->load() < k};
}

// Fails the k-th engine operation of a recovering open, for every k; the next open without the
// fault must reach exactly the state an undisturbed open reaches.
TEST(RecoveryFaults, AnOpenFailedAtAnyEngineOperationConvergesOnTheNextOpen) {
    TempDir dir;
    append_log(dir.path, unapplied_history());
    const fs::path log = dir.path / "vetch.wal";
    const fs::path pristine = dir.path / "pristine.wal";
    // An open may change the log, so every round starts from this untouched copy.
    fs::copy_file(log, pristine);

    auto reference_engine = storage::MemoryEngine::create();
    {
        // The records live in the in-memory engine while the log is read from the directory. The
        // block closes the graph before the snapshot is taken.
        auto graph = open_over_storage(dir.path, memory_storage(reference_engine));
        ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
        EXPECT_EQ((*graph)->storage->get_node(id_of(1)).value(), person(1, 11));
        EXPECT_FALSE(has_node(*graph, id_of(3)));
        expect_counts_match_a_scan(*graph);
    }
    const Snapshot target = snapshot_of(*reference_engine);

    // There is no upper bound: k grows until an open finishes in fewer than k operations. That
    // last round is itself an undisturbed open and must match the target.
    for (int k = 1;; ++k) {
        SCOPED_TRACE(k);
        fs::copy_file(pristine, log, fs::copy_options::overwrite_existing);
        auto [engine, first_ok] = open_failing_at(dir.path, k);
        if (first_ok) {
            EXPECT_EQ(differences(snapshot_of(*engine), target), "");
            // Guards against an empty test: if the hook were never reached, the loop would end at
            // k = 1 with nothing failed.
            EXPECT_GT(k, 50);
            break;  // every operation of the open has been failed once
        }
        // Uses the same engine with the hook removed, and the log as the failed open left it, so
        // recovery has to work from that partial state.
        auto second = open_over_storage(dir.path, memory_storage(engine));
        ASSERT_TRUE(second.has_value()) << second.error().to_string();
        // Closes the graph before the snapshot, as was done for the reference.
        second = base::fail(DbError::other("dropped"));
        EXPECT_EQ(differences(snapshot_of(*engine), target), "");
    }
}

// The trees of the graph's records: nodes, edges and their versions.
Snapshot records_of(const storage::MemoryEngine& engine) {
    // Other trees, such as the catalog and the adjacency, are left out, for the claim tested is
    // about records and not about the marker or derived data.
    Snapshot records;
    for (const char* tree : {"entities", "edges", "history", "versioned_edges", "versioned_edges_current"})
        records[tree] = engine.snapshot(tree);
    return records;
}

// An open that fails at any engine operation while it replays leaves whole transactions: the
// records are those the log's first j transactions make, for some j.
TEST(RecoveryFaults, AnOpenFailedAtAnyEngineOperationLeavesWholeTransactions) {
    const std::size_t transactions = unapplied_transactions().size();
    // prefixes[j] holds the records after the first j transactions, so four transactions give five
    // snapshots. prefixes[0] comes from a directory with no log appended.
    std::vector<Snapshot> prefixes;
    for (std::size_t j = 0; j <= transactions; ++j) {
        TempDir prefix_dir;
        if (j > 0) append_log(prefix_dir.path, unapplied_history(j));
        auto engine = storage::MemoryEngine::create();
        ASSERT_TRUE(open_over_storage(prefix_dir.path, memory_storage(engine)).has_value());
        prefixes.push_back(records_of(*engine));
    }
    TempDir dir;
    append_log(dir.path, unapplied_history());
    const fs::path log = dir.path / "vetch.wal";
    const fs::path pristine = dir.path / "pristine.wal";
    fs::copy_file(log, pristine);
    std::set<std::size_t> seen;
    for (int k = 1;; ++k) {
        SCOPED_TRACE(k);
        fs::copy_file(pristine, log, fs::copy_options::overwrite_existing);
        auto [engine, ok] = open_failing_at(dir.path, k);
        if (ok) break;
        // Unlike the convergence test there is no second open: the records are compared just as
        // the failed open left them.
        auto found = std::find(prefixes.begin(), prefixes.end(), records_of(*engine));
        ASSERT_NE(found, prefixes.end()) << "a transaction landed in part";
        seen.insert(static_cast<std::size_t>(found - prefixes.begin()));
    }
    // Each of the five prefixes must have turned up. Index 0 needs a fault before the first
    // transaction lands, and index 4 one after the last has landed but before the open is done.
    EXPECT_EQ(seen.size(), transactions + 1) << "faults met the replay before, between and after its transactions";
}

}  // namespace
}  // namespace vetchdb
