// Upsert by business key: outcomes and what each commits (an unchanged upsert logs only an
// Abort), value equality, links and stubs, the embedding, the refusal texts, and the key locks
// under concurrent upserts (one node per key, one stub per missing target, no table growth).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "embeddings/tests/embeddings_test_support.hpp"
#include "embeddings/upsert.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb {
namespace {

using namespace embeddings_testing;
using PV = PropertyValue;

// Exercises Graph::upsert on a graph that each test gets fresh, since gtest builds a new fixture
// per test. The helper fixes the label Person and the key email, so tests vary only props, links
// and embedding. Results are checked from three sides: the returned outcome and id, the committed
// nodes, and the kinds of log records. The key lock table is shared by the whole process and
// outlives the graph, so expecting it to be empty relies on every earlier KeyLock having been
// released.
class UpsertTest : public ::testing::Test {
protected:
    using Outcome = std::pair<UpsertOutcome, Uuid>;
    DbResult<Outcome> upsert(PropertyMap props, std::vector<UpsertLink> links = {},
                             std::optional<std::pair<std::vector<float>, std::string>> embedding = std::nullopt) {
        return g_.upsert("Person", "email", props, embedding, links);
    }
    // Rereads the whole log on each call, so a size taken earlier marks where later records begin.
    std::vector<std::string> wal_kinds() {
        std::vector<std::string> out;
        auto records = g_->wal->read_all().value();
        for (const auto& r : records) out.emplace_back(wal_variant_name(r));
        return out;
    }
    // Sees committed nodes only, so a write buffered in a transaction that was dropped does not
    // show up here.
    std::vector<Node> stored(const std::string& label, const std::string& key, PV value) {
        return find_committed_nodes(g_, label, key, value).value();
    }
    static UpsertLink link_to(std::string target, bool stub) {
        return UpsertLink{"knows", "Person", "email", PV::string(std::move(target)), {{"since", PV::integer(1)}}, stub};
    }

    Graph g_ = memory_graph();
};

TEST_F(UpsertTest, CreatedThenUnchangedWithOnlyAnAbortThenUpdated) {
    PropertyMap props{{"email", PV::string("a@x")}, {"name", PV::string("Ann")}, {"age", PV::integer(3)}};
    auto first = upsert(props);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->first, UpsertOutcome::Created);
    const auto logged = wal_kinds().size();
    auto again = upsert(props);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Outcome{UpsertOutcome::Unchanged, first->second}));
    // The expected list is the current log cut back to its earlier length plus one Abort. With n
    // records before, only a log of n + 1 ending in Abort matches; a second extra record would
    // make the sizes differ.
    EXPECT_EQ(wal_kinds(), [&] {
        auto kinds = wal_kinds();
        kinds.resize(logged);
        kinds.push_back("Abort");
        return kinds;
    }());
    // Leaves out age on purpose: the upsert compares and writes the whole map, so a property
    // absent from props disappears from the node.
    auto changed = upsert({{"email", PV::string("a@x")}, {"name", PV::string("Ann B")}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Outcome{UpsertOutcome::Updated, first->second}));
    auto node = g_->storage->get_node(first->second).value();
    EXPECT_EQ(node.properties, (PropertyMap{{"email", PV::string("a@x")}, {"name", PV::string("Ann B")}}))
        << "properties are replaced as a whole";
    EXPECT_EQ(upsert_outcome_name(changed->first), "updated");
}

// The email stays the same throughout, so each call after the first finds the same node and only
// the comparison of n decides the outcome.
TEST_F(UpsertTest, IntegerAgainstFloatAndNaNCountAsChanges) {
    ASSERT_TRUE(upsert({{"email", PV::string("a@x")}, {"n", PV::integer(1)}}));
    EXPECT_EQ(upsert({{"email", PV::string("a@x")}, {"n", PV::floating(1.0)}})->first, UpsertOutcome::Updated);
    const PropertyMap nan{{"email", PV::string("a@x")}, {"n", PV::floating(std::numeric_limits<double>::quiet_NaN())}};
    EXPECT_EQ(upsert(nan)->first, UpsertOutcome::Updated);
    // The same map again is still an update, because NaN is unequal to itself and the stored map
    // therefore never equals the wanted one.
    EXPECT_EQ(upsert(nan)->first, UpsertOutcome::Updated);
}

TEST_F(UpsertTest, RefusalTextsWriteNothing) {
    // Refused before any lock is taken or transaction begun, since the key's value is needed for
    // both the lock hash and the lookup.
    auto missing = upsert({{"name", PV::string("Ann")}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "upsert: key 'email' missing from props for label 'Person'");
    // Writes the nodes directly, past upsert and its key locks, which is how two nodes come to
    // share one business key.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(g_.write_node(Node{Uuid::new_v4(), "Person", {{"email", PV::string("a@x")}}, NodeKind::Individual}, false));
    auto twice = upsert({{"email", PV::string("a@x")}, {"name", PV::string("Ann")}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), DbErrorKind::AmbiguousUpsertKey);
    EXPECT_EQ(twice.error().to_string(),
              "Ambiguous upsert key: 2 nodes match Person.email=String(\"a@x\"); deduplicate before upserting");
    auto no_target = upsert({{"email", PV::string("b@x")}}, {link_to("ghost@x", false)});
    ASSERT_FALSE(no_target);
    EXPECT_EQ(no_target.error().to_string(),
              "Node not found: link target Person.email=String(\"ghost@x\") not found (set create_target_stub to create it)");
    // The node b@x was already buffered when its link failed to resolve; returning without a
    // commit must discard it together with the link.
    EXPECT_TRUE(stored("Person", "email", PV::string("b@x")).empty());
    EXPECT_EQ(upsert::key_lock_table_size(), 0u);
}

TEST_F(UpsertTest, LinksStubsAndTheEmbedding) {
    const PropertyMap props{{"email", PV::string("a@x")}};
    auto made = upsert(props).value();
    // The props equal the stored ones, so the node is not rewritten and only the added links turn
    // the outcome into Updated.
    auto linked = upsert(props, {link_to("t@x", true), link_to("t@x", true)});
    ASSERT_TRUE(linked) << linked.error().to_string();
    EXPECT_EQ(linked->first, UpsertOutcome::Updated);
    auto stub = stored("Person", "email", PV::string("t@x"));
    ASSERT_EQ(stub.size(), 1u) << "the second link finds the stub the first made";
    EXPECT_EQ(stub[0].properties, (PropertyMap{{"email", PV::string("t@x")}}));
    auto edges = g_.get_outgoing_edges(made.second).value();
    // The existing edges are read once, before the links are handled, so the second link does not
    // see the edge buffered for the first.
    ASSERT_EQ(edges.size(), 2u) << "two links of one type and target add two edges";
    // The edge exists: its props are neither compared nor applied.
    auto other_props = link_to("t@x", false);
    other_props.props = {{"since", PV::integer(99)}};
    EXPECT_EQ(upsert(props, {other_props})->first, UpsertOutcome::Unchanged);
    EXPECT_EQ(g_.get_outgoing_edges(made.second).value().size(), 2u);

    // Neither props nor links change here; the differing embedding alone yields Updated. It is
    // stored after the transaction commits.
    auto embedded = upsert(props, {}, std::pair{std::vector<float>{1, 2}, std::string("m")});
    EXPECT_EQ(embedded->first, UpsertOutcome::Updated);
    EXPECT_EQ(g_.get_node_embedding(made.second, "m").value().vector, (std::vector<float>{1, 2}));
    EXPECT_EQ(upsert(props, {}, std::pair{std::vector<float>{1, 2}, std::string("m")})->first, UpsertOutcome::Unchanged);
    // One differing component is enough, as vectors of equal length are compared element by
    // element.
    EXPECT_EQ(upsert(props, {}, std::pair{std::vector<float>{1, 3}, std::string("m")})->first, UpsertOutcome::Updated);
}

// The first thread to get the key's lock creates and commits the node. The others wait for that
// lock before their lookup, so they find the node with equal props and report Unchanged.
TEST_F(UpsertTest, ConcurrentUpsertsOfOneKeyMakeOneNode) {
    std::vector<std::thread> threads;
    std::atomic<int> created{0}, failed{0};
    for (int i = 0; i < 32; ++i)
        threads.emplace_back([&] {
            auto r = upsert({{"email", PV::string("same@x")}, {"name", PV::string("S")}});
            if (!r) ++failed;
            else if (r->first == UpsertOutcome::Created) ++created;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(stored("Person", "email", PV::string("same@x")).size(), 1u);
    // An entry counts its waiters as well as its holder, so it is erased only when the last thread
    // using it lets go.
    EXPECT_EQ(upsert::key_lock_table_size(), 0u);
}

// Each thread locks its own key and the shared target's key before looking anything up. Whoever
// gets the target first commits the stub, and the rest find it. Taking locks in ascending hash
// order keeps the threads from waiting on each other in a cycle.
TEST_F(UpsertTest, SixteenKeysLinkingOneMissingTargetMakeOneStub) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    // The index is captured by value, because the loop variable moves on while the threads run.
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            if (!upsert({{"email", PV::string(fmt::format("k{}@x", i))}}, {link_to("shared@x", true)})) ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(stored("Person", "email", PV::string("shared@x")).size(), 1u);
    EXPECT_EQ(upsert::key_lock_table_size(), 0u);
}

TEST(UpsertKeyLocks, TheTableKeepsOnlyKeysInUse) {
    {
        auto held = upsert::key_lock("L", "k", PV::integer(1));
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            auto lock = upsert::key_lock("L", "k", PV::integer(1));
            got = true;
        });
        // Gives the waiter time to block on the lock. If it has not started by then, the two
        // checks below still hold, so a slow machine cannot fail them.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(got.load()) << "a second holder of one key waits";
        EXPECT_EQ(upsert::key_lock_table_size(), 1u);
        // Assigning an empty lock releases the held one. This must come before the join, which
        // would otherwise wait forever for a thread that needs this lock.
        held = upsert::KeyLock{};
        waiter.join();
        EXPECT_TRUE(got.load());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The ranges do not overlap: thread 1 takes 25000 to 49999, and four threads make
            // 100000 keys. Each lock is dropped at the end of its iteration, which removes its
            // entry.
            for (int i = 0; i < 25'000; ++i) auto lock = upsert::key_lock("L", "k", PV::integer(t * 25'000 + i));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(upsert::key_lock_table_size(), 0u) << "after 100k distinct keys";
    // 1 and 1.0 are different keys; their locks are taken together without waiting on each other.
    auto both = upsert::lock_keys({upsert::key_hash("L", "k", PV::integer(1)), upsert::key_hash("L", "k", PV::floating(1.0)),
                                   upsert::key_hash("L", "k", PV::integer(1))});
    // Three hashes went in, but the repeated one is merged; locking the same mutex twice from one
    // thread would otherwise hang.
    EXPECT_EQ(upsert::key_lock_table_size(), 2u);
}

}  // namespace
}  // namespace vetchdb
