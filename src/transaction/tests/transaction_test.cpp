// Transactions over a graph assembled on the in-memory engine with a stand-in storage writer:
// commit (through the applier and inline), the records it logs, failures, rollbacks and drop
// releasing locks, the isolation levels, serializable validation atomic with the commit, a
// refused read lock, and closing.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "graph/testing/test_graph.hpp"
#include "transaction/transaction.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vetchdb {
namespace {

using namespace graph_testing;
using base::log::CaptureSink;
using base::log::Level;

Node counter(std::string name, std::int64_t value, std::string label = "Counter") {
    Node n = make_node(std::move(label));
    n.properties.emplace("name", PropertyValue::string(std::move(name)));
    n.properties.emplace("v", PropertyValue::integer(value));
    return n;
}

std::string text(const DbResult<void>& r) { return r ? "ok" : r.error().to_string(); }
template <class T>
std::string text(const DbResult<T>& r) {
    return r ? "ok" : r.error().to_string();
}

// Commits `nodes` in one transaction of its own.
void commit_nodes(const Graph& g, const std::vector<Node>& nodes) {
    auto tx = g.begin_transaction();
    for (const Node& n : nodes) ASSERT_TRUE(tx->add_node(n).has_value());
    ASSERT_EQ(text(tx->commit()), "ok");
}

struct Fixture {
    explicit Fixture(TestGraphOptions options = {}) {
        if (!options.writer) options.writer = writer;
        tg = make_test_graph(dir, std::move(options));
    }
    const Graph& g() const { return *tg.graph; }

    ScratchDir dir;
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    TestGraph tg;
};

std::vector<std::string> record_kinds(const Graph& g) {
    static const char* names[] = {"Begin", "InsertNode", "UpdateNode", "DeleteNode", "InsertEdge",
                                  "DeleteEdge", "Commit", "Abort", "Checkpoint"};
    std::vector<std::string> out;
    const auto records = g->wal->read_all().value();
    for (const auto& r : records) out.push_back(names[r.v.index()]);
    return out;
}

TEST(TransactionCommit, FirstTransactionOfAFreshInMemoryGraph) {
    auto opened = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const Graph g = *opened;
    auto tx = g.begin_transaction();
    EXPECT_EQ(tx->tx_id(), 1u);
    EXPECT_EQ(tx->start_timestamp(), 1u);
    ASSERT_TRUE(tx->add_node(make_node()).has_value());
    const std::string committed = text(tx->commit());
    if (committed == "storage operations not available") GTEST_SKIP() << "the storage layer is not built in";
    ASSERT_EQ(committed, "ok");
    EXPECT_EQ(record_kinds(g), (std::vector<std::string>{"Begin", "InsertNode", "Commit"}));
}

TEST(TransactionCommit, RecordsAndOutcomesThroughTheApplierAndInline) {
    for (bool applier : {true, false}) {
        SCOPED_TRACE(applier ? "through the applier" : "inline");
        Fixture f({.start_applier = applier});
        const Node stored = counter("a", 1);
        commit_nodes(f.g(), {stored});

        // An empty transaction logs Begin and Commit and draws a commit timestamp.
        auto empty = f.g().begin_transaction();
        const std::uint64_t before = f.g()->next_timestamp.load();
        ASSERT_EQ(text(empty->commit()), "ok");
        EXPECT_EQ(f.g()->next_timestamp.load(), before + 1);
        EXPECT_EQ(empty->state(), TransactionState::Committed);

        // Deletions log the stored record; an edge to a deleted node fails with no record.
        auto del = f.g().begin_transaction();
        ASSERT_TRUE(del->delete_node(stored.id).has_value());
        ASSERT_EQ(text(del->commit()), "ok");
        auto edge = f.g().begin_transaction();
        const Node fresh = make_node();
        ASSERT_TRUE(edge->add_node(fresh).has_value());
        ASSERT_TRUE(edge->add_edge(make_edge(fresh.id, stored.id)).has_value());
        EXPECT_EQ(text(edge->commit()), "Node not found: " + stored.id.to_string());
        EXPECT_EQ(edge->state(), TransactionState::RolledBack);

        // A node added and deleted again is neither pending nor stored.
        auto ghost = f.g().begin_transaction();
        const Node n = make_node();
        ASSERT_TRUE(ghost->add_node(n).has_value());
        ASSERT_TRUE(ghost->delete_node(n.id).has_value());
        EXPECT_EQ(text(ghost->commit()), "Node not found: " + n.id.to_string());

        EXPECT_EQ(record_kinds(f.g()), (std::vector<std::string>{"Begin", "InsertNode", "Commit", "Begin", "Commit",
                                                                  "Begin", "DeleteNode", "Commit"}));
        EXPECT_EQ(text(empty->commit()), "Transaction is not active");
        EXPECT_EQ(text(empty->rollback()), "Transaction is not active");
        EXPECT_EQ(text(empty->add_node(make_node())), "Transaction is not active");
        std::lock_guard lock(f.g()->active_transactions.mutex);
        EXPECT_TRUE(f.g()->active_transactions.value.empty()) << "every ending unregisters";
    }
}

// Writes added as drawn at random reach the write set marked as new, whatever else the
// transaction writes; an id once drawn stays new when written again without the mark.
TEST(TransactionCommit, IdsDrawnAtRandomReachTheWriteSetMarkedAsNew) {
    Fixture f;
    const Node stored = counter("stored", 1);
    commit_nodes(f.g(), {stored});
    auto tx = f.g().begin_transaction();
    const Node first = make_node(), second = make_node();
    const Edge drawn_edge = make_edge(first.id, stored.id), given_edge = make_edge(stored.id, second.id);
    ASSERT_TRUE(tx->add_node(first, storage::BatchIds::New).has_value());
    Node changed = stored;
    changed.properties["v"] = PropertyValue::integer(2);
    ASSERT_TRUE(tx->add_node(changed, storage::BatchIds::MayExist).has_value());
    ASSERT_TRUE(tx->add_node(second, storage::BatchIds::New).has_value());
    ASSERT_TRUE(tx->add_node(counter("again", 3)).has_value());
    Node rewritten = second;
    rewritten.label = "Other";
    ASSERT_TRUE(tx->add_node(rewritten).has_value());
    ASSERT_TRUE(tx->add_edge(drawn_edge, storage::BatchIds::New).has_value());
    ASSERT_TRUE(tx->add_edge(given_edge).has_value());
    ASSERT_EQ(text(tx->commit()), "ok");
    EXPECT_EQ(f.writer->applied().back().new_ids, (std::set<Uuid>{first.id, second.id, drawn_edge.id}));
    // A transaction without drawn ids marks none.
    auto plain = f.g().begin_transaction();
    ASSERT_TRUE(plain->add_node(make_node()).has_value());
    ASSERT_EQ(text(plain->commit()), "ok");
    EXPECT_TRUE(f.writer->applied().back().new_ids.empty());
}

// Writes of drawn ids are kept aside until something looks a write up by id; every such
// lookup must see them as if they had been in the maps from the start.
TEST(TransactionCommit, WritesOfDrawnIdsAreSeenByEveryLookupById) {
    Fixture f;
    const Node first = counter("first", 1), second = counter("second", 2);
    const Edge edge = make_edge(first.id, second.id);
    auto fresh_tx = [&](IsolationLevel level = IsolationLevel::ReadCommitted) {
        auto tx = f.g().begin_transaction();
        tx->set_isolation(level);
        EXPECT_TRUE(tx->add_node(first, storage::BatchIds::New).has_value());
        EXPECT_TRUE(tx->add_node(second, storage::BatchIds::New).has_value());
        EXPECT_TRUE(tx->add_edge(edge, storage::BatchIds::New).has_value());
        return tx;
    };
    {
        auto tx = fresh_tx();
        EXPECT_EQ(tx->write_set(), (std::unordered_set<Uuid>{first.id, second.id}));
        ASSERT_TRUE(tx->delete_node(second.id).has_value());
        ASSERT_TRUE(tx->delete_edge(edge.id).has_value());
        EXPECT_EQ(tx->node_writes().size(), 1u);
        EXPECT_TRUE(tx->node_writes().contains(first.id));
        EXPECT_TRUE(tx->edge_writes().empty());
        ASSERT_TRUE(tx->rollback().has_value());
    }
    {
        // A later write of a drawn id replaces it and keeps it marked as drawn.
        auto tx = fresh_tx();
        Node renamed = first;
        renamed.properties.insert_or_assign("name", PropertyValue::string("renamed"));
        ASSERT_TRUE(tx->add_node(renamed).has_value());
        EXPECT_EQ(tx->node_writes().size(), 2u);
        EXPECT_EQ(tx->node_writes().at(first.id).properties.at("name"), PropertyValue::string("renamed"));
        ASSERT_EQ(text(tx->commit()), "ok");
        EXPECT_EQ(f.writer->applied().back().new_ids, (std::set<Uuid>{first.id, second.id, edge.id}));
        EXPECT_EQ(f.g()->storage->get_node(first.id).value().properties.at("name"), PropertyValue::string("renamed"));
    }
    {
        // Serializable validation reads the write set, which holds the drawn ids once the
        // level is raised: a later commit of the same id by another transaction conflicts.
        auto late = f.g().begin_transaction();
        const Node drawn = counter("drawn", 4);
        ASSERT_TRUE(late->add_node(drawn, storage::BatchIds::New).has_value());
        late->set_isolation(IsolationLevel::Serializable);
        commit_nodes(f.g(), {drawn});
        EXPECT_NE(text(late->commit()).find("Write-Write conflict on node " + drawn.id.to_string()), std::string::npos);
    }
}

TEST(TransactionCommit, InlineCommitWhoseClocksCannotBePersistedStillSucceeds) {
    Fixture f({.start_applier = false});
    f.writer->fail_persist = true;
    CaptureSink capture(Level::Warn);
    auto tx = f.g().begin_transaction();
    ASSERT_TRUE(tx->add_node(make_node()).has_value());
    EXPECT_EQ(text(tx->commit()), "ok");
    EXPECT_EQ(tx->state(), TransactionState::Committed);
    EXPECT_EQ(f.writer->applied().size(), 1u);
    EXPECT_TRUE(capture.contains(Level::Warn, "inline commit: failed to persist logical clocks: "));
    EXPECT_EQ(stored_meta(f.g(), "wal_applied_upto"), f.writer->applied()[0].commit_timestamp);
}

// A second serializable writer of the node must get it at once, not after the lock timeout.
void expect_node_free_for_a_writer(const Graph& g, const Uuid& id) {
    auto other = g.begin_transaction();
    other->set_isolation(IsolationLevel::Serializable);
    Node n = make_node();
    n.id = id;
    const std::uint64_t slices = g->lock_manager->slices_begun();
    EXPECT_TRUE(other->add_node(n).has_value());
    EXPECT_EQ(g->lock_manager->slices_begun(), slices) << "the writer waited for the lock";
    EXPECT_EQ(g->lock_manager->holder_of(id), (std::pair{other->tx_id(), LockMode::Write}));
    ASSERT_TRUE(other->rollback().has_value());
}

TEST(TransactionEnd, RollbacksAndDropReleaseLocks) {
    enum class End { Rollback, RollbackAsync, Drop, FailedCommit };
    for (End end : {End::Rollback, End::RollbackAsync, End::Drop, End::FailedCommit}) {
        SCOPED_TRACE(static_cast<int>(end));
        Fixture f;
        CaptureSink capture(Level::Warn);
        const Node n = make_node();
        auto tx = f.g().begin_transaction();
        tx->set_isolation(IsolationLevel::Serializable);
        ASSERT_TRUE(tx->add_node(n).has_value());
        ASSERT_EQ(f.g()->lock_manager->holder_of(n.id), (std::pair{tx->tx_id(), LockMode::Write}));
        switch (end) {
            case End::Rollback: ASSERT_TRUE(tx->rollback().has_value()); break;
            case End::RollbackAsync: ASSERT_TRUE(tx->rollback_async().has_value()); break;
            case End::Drop: tx.reset(); break;
            case End::FailedCommit:
                ASSERT_TRUE(tx->add_edge(make_edge(n.id, Uuid::new_v4())).has_value());
                ASSERT_FALSE(tx->commit().has_value());
                break;
        }
        EXPECT_EQ(f.g()->lock_manager->holder_of(n.id), std::nullopt);
        expect_node_free_for_a_writer(f.g(), n.id);
        if (end == End::Drop) {
            EXPECT_TRUE(capture.contains(Level::Warn, "dropped without commit - auto-rollback"));
            EXPECT_TRUE(capture.contains(Level::Warn, "dropped with locks held - may cause delays"));
        }
        if (end == End::RollbackAsync) {
            EXPECT_EQ(record_kinds(f.g()).back(), "Abort");
        }
        std::lock_guard lock(f.g()->active_transactions.mutex);
        if (tx) {
            EXPECT_FALSE(f.g()->active_transactions.value.contains(tx->tx_id()));
        }
    }
}

// Two interleaved transactions per row: the first looks up, the second commits a change, the
// first looks up again and commits.
struct IsolationCase {
    const char* name;
    IsolationLevel level;
    // The second transaction's change to the looked-up set: "update" rewrites the matching
    // node, "insert" adds another matching node.
    const char* change;
    std::size_t first_lookup;
    std::size_t second_lookup;
    std::string commit_text;  // "ok" or the conflict text (with <id> for the matching node)
};

TEST(TransactionIsolation, InterleavedTransactions) {
    const std::vector<IsolationCase> cases = {
        {"read uncommitted reads committed data", IsolationLevel::ReadUncommitted, "insert", 1, 2, "ok"},
        {"read committed sees the new commit", IsolationLevel::ReadCommitted, "insert", 1, 2, "ok"},
        {"repeatable read keeps its candidates", IsolationLevel::RepeatableRead, "insert", 1, 1, "ok"},
        {"repeatable read reads its snapshot version", IsolationLevel::RepeatableRead, "update", 1, 1, "ok"},
        {"serializable: read then overwritten", IsolationLevel::Serializable, "update", 1, 1,
         "Transaction conflict: Read-Write conflict on node <id>: read stale data"},
        {"serializable: phantom", IsolationLevel::Serializable, "insert", 1, 1,
         "Transaction conflict: Phantom conflict on predicate Counter.name = String(\"a\"): result set changed "
         "during transaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const Node a = counter("a", 1);
        commit_nodes(f.g(), {a});

        auto first = f.g().begin_transaction();
        first->set_isolation(c.level);
        const auto lookup = [&] { return first->find_nodes("Counter", "name", PropertyValue::string("a")).value(); };
        const auto seen = lookup();
        EXPECT_EQ(seen.size(), c.first_lookup);
        // The first transaction's own pending node is never found by a lookup.
        ASSERT_TRUE(first->add_node(counter("a", 100)).has_value());

        auto second = f.g().begin_transaction();
        if (std::string_view(c.change) == "update") {
            Node updated = a;
            updated.properties.insert_or_assign("v", PropertyValue::integer(2));
            ASSERT_TRUE(second->add_node(updated).has_value());
        } else {
            ASSERT_TRUE(second->add_node(counter("a", 7)).has_value());
        }
        // The second transaction is read committed: it takes no lock, so it commits while the
        // first still holds its read locks.
        ASSERT_EQ(text(second->commit()), "ok");

        const auto again = lookup();
        EXPECT_EQ(again.size(), c.second_lookup);
        if (c.level == IsolationLevel::RepeatableRead && std::string_view(c.change) == "update") {
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(again[0].properties.at("v"), PropertyValue::integer(1)) << "the snapshot's version";
        }
        std::string expected = c.commit_text;
        if (auto at = expected.find("<id>"); at != std::string::npos) expected.replace(at, 4, a.id.to_string());
        EXPECT_EQ(text(first->commit()), expected);
        EXPECT_EQ(text(first->commit()), "Transaction is not active");
    }
}

TEST(TransactionIsolation, SerializableWriteWriteConflict) {
    Fixture f;
    const Node a = counter("a", 1);
    commit_nodes(f.g(), {a});
    auto first = f.g().begin_transaction();
    first->set_isolation(IsolationLevel::Serializable);
    auto second = f.g().begin_transaction();
    second->set_isolation(IsolationLevel::Serializable);
    ASSERT_TRUE(second->add_node(counter("b", 1)).has_value());
    Node updated = a;
    updated.properties.insert_or_assign("v", PropertyValue::integer(5));
    ASSERT_TRUE(second->add_node(updated).has_value());
    ASSERT_EQ(text(second->commit()), "ok");
    const std::uint64_t committed_at = *f.g().node_commit_timestamp(a.id);

    ASSERT_TRUE(first->add_node(updated).has_value());  // the lock is free again
    EXPECT_EQ(text(first->commit()), fmt::format("Transaction conflict: Write-Write conflict on node {}: modified by "
                                                 "tx at t={}",
                                                 a.id.to_string(), committed_at));
    // Begun after that commit: passes.
    auto third = f.g().begin_transaction();
    third->set_isolation(IsolationLevel::Serializable);
    ASSERT_TRUE(third->add_node(updated).has_value());
    EXPECT_EQ(text(third->commit()), "ok");
}

// A long-lived writer: the commit times of nodes no open transaction can conflict with are
// dropped, while a transaction open across the flood still sees the write that conflicts with it.
TEST(TransactionIsolation, CommitTimesStayBoundedAndStillCatchConflicts) {
    Fixture f;
    f.g()->commit_times_min_drop = f.g()->commit_times_drop_from = 64;
    auto tracked = [&] {
        std::shared_lock lock(f.g()->node_commit_timestamps.mutex);
        return f.g()->node_commit_timestamps.value.size();
    };
    const Node first = counter("first", 0);
    commit_nodes(f.g(), {first});
    std::size_t most = 0;
    for (int i = 0; i < 400; ++i) {
        commit_nodes(f.g(), {counter("n" + std::to_string(i), i)});
        most = std::max(most, tracked());
    }
    EXPECT_LT(most, 200u);
    EXPECT_FALSE(f.g().node_commit_timestamp(first.id).has_value());

    const Node a = counter("a", 1);
    commit_nodes(f.g(), {a});
    auto open = f.g().begin_transaction();
    open->set_isolation(IsolationLevel::Serializable);
    Node updated = a;
    updated.properties.insert_or_assign("v", PropertyValue::integer(2));
    commit_nodes(f.g(), {updated});
    const std::uint64_t committed_at = *f.g().node_commit_timestamp(a.id);
    for (int i = 0; i < 400; ++i) commit_nodes(f.g(), {counter("m" + std::to_string(i), i)});
    ASSERT_EQ(f.g().node_commit_timestamp(a.id), committed_at);
    ASSERT_TRUE(open->add_node(updated).has_value());
    EXPECT_EQ(text(open->commit()), fmt::format("Transaction conflict: Write-Write conflict on node {}: modified by "
                                                "tx at t={}",
                                                a.id.to_string(), committed_at));
}

TEST(TransactionIsolation, ConflictingSerializableCommitsInOneGroupCannotBothPass) {
    // Both look the same predicate up (nothing found), then each inserts a matching node
    // under its own id: no lock stands between them. Queued into one applier group, the
    // second one sees the first as committed and fails on the phantom.
    ScratchDir dir;
    ApplierGate gate;
    auto writer = std::make_shared<RecordingWriter>();
    auto tg = make_test_graph(dir, {.hooks = gate.hooks(), .writer = writer});
    const Graph& g = *tg.graph;
    std::vector<std::unique_ptr<Transaction>> txs;
    for (int i = 0; i < 2; ++i) {
        txs.push_back(g.begin_transaction());
        txs.back()->set_isolation(IsolationLevel::Serializable);
        ASSERT_TRUE(txs.back()->find_nodes("Counter", "name", PropertyValue::string("z")).value().empty());
        ASSERT_TRUE(txs.back()->add_node(counter("z", i)).has_value());
    }
    std::vector<std::string> answers(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] { answers[i] = text(txs[i]->commit()); });
        // Until the commit is queued; the two minutes only stop a hang.
        for (int w = 0; w < 120'000 && g->applier->queued() < static_cast<std::size_t>(i + 1); ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(g->applier->queued(), 2u);
    gate.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(answers[0], "ok");
    EXPECT_EQ(answers[1].rfind("Transaction conflict: Phantom conflict on predicate Counter.name", 0), 0u) << answers[1];
    EXPECT_EQ(writer->applied().size(), 1u);
}

TEST(TransactionReads, RefusedReadLockFailsTheLookup) {
    // tx 2 (serializable) holds Write on M; tx 1 holds Write on N and waits for M; tx 2's
    // lookup returning N asks Read on N: a cycle whose largest member, tx 2, gives up. Its
    // lookup fails with the deadlock instead of leaving N out.
    Fixture f;
    const Node n = counter("n", 1);
    const Node m = counter("m", 1);
    commit_nodes(f.g(), {n, m});
    auto one = f.g().begin_transaction();
    one->set_isolation(IsolationLevel::Serializable);
    auto two = f.g().begin_transaction();
    two->set_isolation(IsolationLevel::Serializable);
    ASSERT_TRUE(two->add_node(m).has_value());
    ASSERT_TRUE(one->add_node(n).has_value());
    std::thread waiter([&] { EXPECT_TRUE(one->add_node(m).has_value()); });
    for (int i = 0; i < 3000 && !f.g()->lock_manager->wait_for_snapshot().edges().contains(one->tx_id()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto found = two->find_nodes("Counter", "name", PropertyValue::string("n"));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), DbErrorKind::Deadlock);
    EXPECT_FALSE(two->read_set().contains(n.id));
    ASSERT_TRUE(two->rollback().has_value());  // releases M: tx 1 goes on
    waiter.join();
    EXPECT_EQ(text(one->commit()), "ok");
}

TEST(TransactionReads, SerializableLookupKeepsItsOwnWriteLock) {
    Fixture f;
    const Node a = counter("a", 1);
    commit_nodes(f.g(), {a});
    auto tx = f.g().begin_transaction();
    tx->set_isolation(IsolationLevel::Serializable);
    Node updated = a;
    updated.properties.insert_or_assign("v", PropertyValue::integer(2));
    ASSERT_TRUE(tx->add_node(updated).has_value());
    const auto found = tx->find_nodes("Counter", "name", PropertyValue::string("a")).value();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].properties.at("v"), PropertyValue::integer(2)) << "its pending form";
    EXPECT_EQ(f.g()->lock_manager->holder_of(a.id), (std::pair{tx->tx_id(), LockMode::Write}));
    ASSERT_EQ(text(tx->commit()), "ok");
}

TEST(TransactionReads, RepeatableReadSeesItsOwnPendingWritesAndDeletes) {
    Fixture f;
    const Node a = counter("a", 1);
    const Node b = counter("b", 1, "Other");
    Node a2 = counter("a", 1);
    commit_nodes(f.g(), {a, a2, b});
    auto tx = f.g().begin_transaction();
    tx->set_isolation(IsolationLevel::RepeatableRead);
    Node moved = a;
    moved.properties.insert_or_assign("name", PropertyValue::string("elsewhere"));
    ASSERT_TRUE(tx->add_node(moved).has_value());
    ASSERT_TRUE(tx->delete_node(a2.id).has_value());
    EXPECT_TRUE(tx->find_nodes("Counter", "name", PropertyValue::string("a")).value().empty());
    EXPECT_EQ(tx->read_set(), (std::unordered_set<Uuid>{a.id, a2.id}));
    EXPECT_EQ(tx->predicates().size(), 1u);
}

// The committed lookup gives what a scan of the label would: the same nodes in the same order,
// for values the property index holds (equal keys for both zeros and for every NaN, Int and Float
// apart), for values it cannot hold, after a deletion and after a change of the value.
TEST(TransactionReads, CommittedLookupAgreesWithAScanOfTheLabel) {
    Fixture f;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<PropertyValue> values = {
        PropertyValue::integer(1),      PropertyValue::floating(1.0),  PropertyValue::floating(0.0),
        PropertyValue::floating(-0.0),  PropertyValue::floating(nan),  PropertyValue::string("x"),
        PropertyValue::boolean(true),   PropertyValue::null(),         PropertyValue::list({PropertyValue::integer(1)}),
    };
    std::vector<Node> nodes;
    for (int round = 0; round < 3; ++round) {
        for (const PropertyValue& v : values) {
            Node n = make_node(round == 2 ? "Other" : "Counter");
            n.properties.emplace("k", v);
            nodes.push_back(std::move(n));
        }
    }
    commit_nodes(f.g(), nodes);
    {
        auto tx = f.g().begin_transaction();
        ASSERT_TRUE(tx->delete_node(nodes[0].id).has_value());  // one of the two Counter k = Int 1
        Node changed = nodes[values.size() + 5];                  // the second Counter k = "x"
        changed.properties.insert_or_assign("k", PropertyValue::string("y"));
        ASSERT_TRUE(tx->add_node(changed).has_value());
        ASSERT_EQ(text(tx->commit()), "ok");
    }
    std::vector<PropertyValue> probes = values;
    probes.push_back(PropertyValue::string("y"));
    probes.push_back(PropertyValue::integer(2));
    const auto ids = [](const std::vector<Node>& found) {
        std::vector<Uuid> out;
        for (const Node& n : found) out.push_back(n.id);
        return out;
    };
    for (const PropertyValue& probe : probes) {
        std::vector<Node> scanned = f.g().get_nodes_by_label("Counter").value();
        std::erase_if(scanned, [&](const Node& n) {
            auto it = n.properties.find("k");
            return it == n.properties.end() || !(it->second == probe);
        });
        const auto found = find_committed_nodes(f.g(), "Counter", "k", probe);
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        EXPECT_EQ(ids(*found), ids(scanned)) << probe.to_debug_text();
    }
    EXPECT_EQ(find_committed_nodes(f.g(), "Counter", "k", PropertyValue::integer(1)).value().size(), 1u);
    EXPECT_EQ(find_committed_nodes(f.g(), "Counter", "k", PropertyValue::floating(-0.0)).value().size(), 4u);
    EXPECT_TRUE(find_committed_nodes(f.g(), "Counter", "k", PropertyValue::floating(nan)).value().empty());
}

// A snapshot read never sees part of a commit older than the snapshot: with one of a commit's
// two nodes landed and the other still to come, the lookup waits for the whole commit.
TEST(TransactionReads, SnapshotLookupNeverSeesPartOfAnOlderCommit) {
    for (IsolationLevel level : {IsolationLevel::RepeatableRead, IsolationLevel::Serializable}) {
        Fixture f;
        commit_nodes(f.g(), {counter("a", 1)});
        const auto landing = [&f](std::uint64_t ts) {
            WriteSet writes;
            writes.written_nodes.push_back(counter("a", 1));
            ASSERT_EQ(text(f.g().apply_write_set(writes, ts)), "ok");
        };
        std::unique_lock writer(f.g()->commit_mutex);  // as the applier holds it through a commit
        const std::uint64_t ts = f.g()->next_timestamp.fetch_add(1);
        landing(ts);
        auto tx = f.g().begin_transaction();
        ASSERT_GT(tx->snapshot_timestamp(), ts);
        tx->set_isolation(level);
        auto found = std::async(std::launch::async, [&tx] {
            return tx->find_nodes("Counter", "name", PropertyValue::string("a")).value().size();
        });
        EXPECT_EQ(found.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        landing(ts);
        writer.unlock();
        EXPECT_EQ(found.get(), 3u) << isolation_level_name(level);
    }
}

TEST(TransactionReads, NodeAtTimestamp) {
    Fixture f;
    Node n = counter("a", 1);
    commit_nodes(f.g(), {n});
    const std::uint64_t t1 = f.writer->applied().back().commit_timestamp;
    n.properties.insert_or_assign("v", PropertyValue::integer(2));
    commit_nodes(f.g(), {n});
    const std::uint64_t t2 = f.writer->applied().back().commit_timestamp;
    const auto& store = *f.g()->storage;
    EXPECT_EQ(get_node_at_timestamp(store, n.id, t1).value().properties.at("v"), PropertyValue::integer(1));
    EXPECT_EQ(get_node_at_timestamp(store, n.id, t2 - 1).value().properties.at("v"), PropertyValue::integer(1));
    EXPECT_EQ(get_node_at_timestamp(store, n.id, t2).value().properties.at("v"), PropertyValue::integer(2));
    EXPECT_EQ(text(get_node_at_timestamp(store, n.id, t1 - 1)),
              fmt::format("No version of node {} valid at timestamp {}", n.id.to_string(), t1 - 1));
    const Uuid absent = Uuid::new_v4();
    EXPECT_EQ(text(get_node_at_timestamp(store, absent, 5)), "Node not found: " + absent.to_string());
}

TEST(GraphClose, LogsItsLinesAndAnOpenTransactionOutlivesIt) {
    Fixture f;
    auto tx = f.g().begin_transaction();
    ASSERT_TRUE(tx->add_node(make_node()).has_value());
    CaptureSink capture(Level::Debug);
    ASSERT_TRUE(f.g().close().has_value());
    std::vector<std::string> lines;
    for (const auto& r : capture.records())
        if (r.target == "vetchdb::graph") lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"🔒 Closing VetchDB database...",
                                               "  ✓ Indices flushed (adjacency is persisted per-operation)",
                                               "  ✓ WAL flushed", "  ✓ Storage flushed",
                                               "✅ Database closed successfully"}));
    f.tg.graph.reset();  // the caller's handle goes; the transaction's keeps the database
    EXPECT_EQ(text(tx->commit()), "ok");
    EXPECT_EQ(f.writer->applied().size(), 1u);
}

TEST(GraphClose, FailedEngineFlushIsReturned) {
    Fixture f;
    f.tg.engine->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        if (op == "flush") return DbError::storage(KvError{"disk gone", KvErrorKind::Io});
        return std::nullopt;
    });
    CaptureSink capture(Level::Debug);
    EXPECT_EQ(text(f.g().close()), "Storage error: disk gone");
    EXPECT_FALSE(capture.contains("Storage flushed"));
    EXPECT_FALSE(capture.contains("Database closed successfully"));
}

}  // namespace
}  // namespace vetchdb
