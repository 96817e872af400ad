// The algorithms over the database's own records: nodes and edges stored in the storage layer's
// trees, read back through the whole-graph view, and a record that cannot be decoded failing
// the call before any task starts.
#include <gtest/gtest.h>

#include <atomic>

#include "algorithms/community.hpp"
#include "algorithms/degree.hpp"
#include "algorithms/pagerank.hpp"
#include "algorithms/shortest_path.hpp"
#include "algorithms/views.hpp"
#include "storage/kv/memory_engine.hpp"
#include "storage/storage.hpp"

namespace vetchdb::algorithms {
namespace {

using storage::Storage;

// Runs the graph algorithms end to end over an in-memory store. Each test writes records straight
// into the storage trees, or none at all, reads them back through a WholeGraphView and checks what
// the algorithm returns. SetUp opens a new store per test, so no records carry over. The view
// keeps only a pointer to the store, which the fixture's shared_ptr holds open through the test
// body.
class WholeGraph : public ::testing::Test {
protected:
    void SetUp() override {
        storage_ = Storage::open(storage::KvEngineHandle(storage::MemoryEngine::create()),
                                 storage::StorageProfile::Default)
                       .value();
    }
    Uuid add_node(std::string label) {
        Node node{Uuid::new_v4(), std::move(label), {}, NodeKind::Individual};
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(storage_->entities().insert(storage::node_key(node.id), node.to_msgpack().value()).has_value());
        return node.id;
    }
    void add_edge(const Uuid& from, const Uuid& to) {
        Edge edge{Uuid::new_v4(), from, to, "KNOWS", {}};
        EXPECT_TRUE(storage_->edges().insert(storage::edge_key(edge.id), edge.to_msgpack().value()).has_value());
    }
    std::shared_ptr<Storage> storage_;
};

TEST_F(WholeGraph, AlgorithmsReadTheStoredRecords) {
    const Uuid a = add_node("Person"), b = add_node("Person"), c = add_node("City");
    add_edge(a, b);
    add_edge(b, c);
    WholeGraphView view(*storage_);

    auto degrees = degree::degree_centrality(view, false, degree::DegreeDirection::Both);
    ASSERT_TRUE(degrees.has_value());
    EXPECT_EQ(degrees->at(a), 1.0);
    // b has one edge in from a and one out to c, and Both counts the two.
    EXPECT_EQ(degrees->at(b), 2.0);
    EXPECT_EQ(degrees->at(c), 1.0);

    auto ranks = pagerank::pagerank(view, 0.85, 100, 0.000001);
    ASSERT_TRUE(ranks.has_value());
    EXPECT_EQ(ranks->size(), 3u);
    // Rank flows along the chain: a has nothing coming in, b receives from a, and c from b.
    EXPECT_GT(ranks->at(c), ranks->at(b));

    auto leiden = community::leiden_detect(view);
    ASSERT_TRUE(leiden.has_value());
    EXPECT_EQ(leiden->at(a), 0u);
    EXPECT_EQ(leiden->at(c), 0u);

    auto path = shortest_path::shortest_path(view, a, c);
    // The outer result says the call succeeded, the inner one that a path exists; both must hold
    // before the double dereference below.
    ASSERT_TRUE(path.has_value() && path->has_value());
    EXPECT_EQ((*path)->cost, 2.0);
    EXPECT_EQ((*path)->path, (std::vector<Uuid>{a, b, c}));
}

TEST_F(WholeGraph, UndecodableRecordFailsBeforeAnyTask) {
    const Uuid a = add_node("Person");
    add_edge(a, a);
    const std::uint8_t garbage[] = {0xC1};
    ASSERT_TRUE(storage_->edges().insert(storage::edge_key(Uuid::new_v4()), garbage).has_value());
    std::atomic<int> tasks{0};
    set_task_hook_for_testing([&](std::string_view) { tasks.fetch_add(1); });
    WholeGraphView view(*storage_);
    auto ranks = pagerank::pagerank(view, 0.85, 100, 0.000001);
    // The hook captures the local counter by reference, so it is cleared before the ASSERT below
    // can return early.
    set_task_hook_for_testing(nullptr);
    ASSERT_FALSE(ranks.has_value());
    EXPECT_EQ(ranks.error().kind(), DbErrorKind::Serialization);
    EXPECT_EQ(ranks.error().message().rfind("MessagePack deserialize error: ", 0), 0u) << ranks.error().message();
    EXPECT_EQ(tasks.load(), 0);
}

TEST_F(WholeGraph, EmptyGraphGivesEmptyMaps) {
    WholeGraphView view(*storage_);
    auto communities = community::detect_communities(view, 1.0, 100, 0.0001);
    ASSERT_TRUE(communities.has_value());
    EXPECT_TRUE(communities->empty());
}

}  // namespace
}  // namespace vetchdb::algorithms
