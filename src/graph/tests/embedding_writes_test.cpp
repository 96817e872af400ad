// Graph::add_edge_embedding and Graph::add_path_reference_embedding: what is stored, and that a
// refused write stores nothing and names its own fault (an absent edge apart from an unreadable
// one; an empty, zero-norm or NUL-named reference). An edge's vectors go with the edge on every
// road that deletes it. Graph::add_node_embedding racing the deletion of its node: the vector
// never outlives the node.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "graph/open.hpp"
#include "graph/testing/test_graph.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb {
namespace {

using namespace graph_testing;

class EmbeddingWrites : public ::testing::Test {
protected:
    void SetUp() override { tg_ = make_test_graph(dir_); }
    const Graph& g() { return *tg_.graph; }
    auto& store() { return *g()->storage; }
    ScratchDir dir_;
    TestGraph tg_;
};

TEST_F(EmbeddingWrites, EdgeVectorIsStoredOnlyForAReadableEdge) {
    Node a = make_node("P"), b = make_node("P");
    for (const Node& n : {a, b}) ASSERT_TRUE(g().submit_write(plan::PutNode{n, false}).has_value());
    Edge e = make_edge(a.id, b.id);
    ASSERT_TRUE(g().submit_write(plan::PutEdge{e, 2}).has_value());

    ASSERT_TRUE(g().add_edge_embedding(e.id, {0.5f, 0.25f}, "m").has_value());
    ASSERT_TRUE(g().add_edge_embedding(e.id, {1.0f}, "m").has_value());  // replaces
    EXPECT_EQ(store().load_edge_embedding(e.id, "m").value(), (EdgeEmbedding{e.id, {1.0f}, "m", 1}));

    Uuid absent = Uuid::new_v4();
    EXPECT_EQ(g().add_edge_embedding(absent, {1.0f}, "m").error().to_string(),
              "Edge not found: " + absent.to_string());

    // A record that does not decode, and a read that fails, are reported as what they are.
    const std::uint8_t garbage[] = {0xC1};
    ASSERT_TRUE(store().edges().insert(storage::edge_key(e.id), garbage).has_value());
    EXPECT_EQ(g().add_edge_embedding(e.id, {2.0f}, "n").error().kind(), DbErrorKind::Serialization);
    tg_.engine->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        if (op == "get" && tree == "edges") return DbError::storage({"disk on fire", KvErrorKind::Io});
        return std::nullopt;
    });
    EXPECT_EQ(g().add_edge_embedding(e.id, {2.0f}, "n").error().message(), "disk on fire");
    tg_.engine->set_fault_hook(nullptr);
    for (const Uuid& id : {e.id, absent}) EXPECT_FALSE(store().load_edge_embedding(id, "n").has_value());
}

TEST_F(EmbeddingWrites, PathReferenceNeedsADirectionAndNamesWithoutNul) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> vector;
        const char* error;  // null: stored
    } cases[] = {
        {{}, "Query execution error: PathReferenceEmbedding E-8 cannot persist an empty vector"},
        {{0.0f, -0.0f}, "Query execution error: PathReferenceEmbedding E-8 cannot persist a zero-norm vector"},
        {{1e-30f, 0.0f}, "Query execution error: PathReferenceEmbedding E-8 cannot persist a zero-norm vector"},
        {{nan, 0.0f}, nullptr},
        {{0.0f, 1.0f}, nullptr},
    };
    for (const Case& c : cases) {
        auto done = g().add_path_reference_embedding("ref", "n", "e", c.vector);
        auto stored = store().get_path_reference_embedding("ref", "n", "e");
        if (c.error) {
            EXPECT_EQ(done.error().to_string(), c.error);
            EXPECT_FALSE(stored.has_value());
            continue;
        }
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(stored.value().vector.size(), c.vector.size());
        EXPECT_GT(stored.value().created_at, 0u);
    }
    EXPECT_EQ(store().get_path_reference_embedding("ref", "n", "e").value().vector, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(g().add_path_reference_embedding(std::string("a\0b", 3), "n", "e", {1.0f}).error().kind(),
              DbErrorKind::Other);
    EXPECT_TRUE(store().list_path_reference_embeddings("n", "e").value().size() == 1);
}

// Every road that deletes an edge takes its vectors with it (and no other edge's): a transaction's
// edge deletion, the deletion of either end node, a direct write, and one write set deleting
// an edge and its end node together.
TEST(EdgeEmbeddingsOfDeletedEdges, GoWithTheEdgeOnEveryRoad) {
    enum class Road { TxEdge, TxSource, TxTarget, DirectEdge, DirectNode, TxEdgeAndNode };
    for (Road road : {Road::TxEdge, Road::TxSource, Road::TxTarget, Road::DirectEdge, Road::DirectNode,
                      Road::TxEdgeAndNode}) {
        SCOPED_TRACE(static_cast<int>(road));
        auto graph = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default).value();
        Node a = make_node("P"), b = make_node("P"), c = make_node("P");
        Edge doomed = make_edge(a.id, b.id), kept = make_edge(b.id, c.id);
        auto tx = graph.begin_transaction();
        for (const Node& n : {a, b, c}) ASSERT_TRUE(tx->add_node(n).has_value());
        for (const Edge& e : {doomed, kept}) ASSERT_TRUE(tx->add_edge(e).has_value());
        ASSERT_TRUE(tx->commit().has_value());
        for (const Edge& e : {doomed, kept})
            for (const char* model : {"m", "n"}) ASSERT_TRUE(graph.add_edge_embedding(e.id, {1.0f}, model).has_value());

        auto del = graph.begin_transaction();
        switch (road) {
            case Road::TxEdge: ASSERT_TRUE(del->delete_edge(doomed.id).has_value()); break;
            case Road::TxSource: ASSERT_TRUE(del->delete_node(a.id).has_value()); break;
            case Road::TxTarget: ASSERT_TRUE(del->delete_node(b.id).has_value()); break;
            case Road::DirectEdge: ASSERT_TRUE(graph.submit_write(plan::DeleteEdge{doomed.id, 9}).has_value()); break;
            case Road::DirectNode: ASSERT_TRUE(graph.submit_write(plan::DeleteNode{a.id}).has_value()); break;
            case Road::TxEdgeAndNode:
                ASSERT_TRUE(del->delete_edge(doomed.id).has_value());
                ASSERT_TRUE(del->delete_node(a.id).has_value());
                break;
        }
        ASSERT_TRUE(del->commit().has_value());
        const bool kept_goes = road == Road::TxTarget;  // b is an end of both edges
        for (const char* model : {"m", "n"}) {
            EXPECT_FALSE(graph->storage->get_edge_embedding_bytes(doomed.id, model).value().has_value()) << model;
            EXPECT_EQ(graph->storage->get_edge_embedding_bytes(kept.id, model).value().has_value(), !kept_goes) << model;
        }
    }
}

// A tree that runs `on_contains` (once, on the thread that armed it) after a contains_key has read
// its answer, and
// forwards everything to the tree it wraps.
class PausingTree final : public storage::KvTree {
public:
    PausingTree(storage::KvTreeHandle inner, std::function<void()>& on_contains, std::atomic<std::thread::id>& armed)
        : inner_(std::move(inner)), on_contains_(on_contains), armed_(armed) {}
    DbResult<std::optional<storage::Bytes>> get(storage::ByteView key) override { return inner_->get(key); }
    DbResult<void> insert(storage::ByteView key, storage::ByteView value) override { return inner_->insert(key, value); }
    DbResult<void> remove(storage::ByteView key) override { return inner_->remove(key); }
    DbResult<bool> contains_key(storage::ByteView key) override {
        auto found = inner_->contains_key(key);
        std::thread::id self = std::this_thread::get_id();
        if (armed_.compare_exchange_strong(self, std::thread::id{})) on_contains_();
        return found;
    }
    std::unique_ptr<storage::KvIter> iter() override { return inner_->iter(); }
    std::unique_ptr<storage::KvIter> scan_prefix(storage::ByteView prefix) override { return inner_->scan_prefix(prefix); }
    std::unique_ptr<storage::KvIter> range(storage::ByteView start) override { return inner_->range(start); }
    DbResult<void> apply_batch(std::vector<storage::KvWrite> writes) override { return inner_->apply_batch(std::move(writes)); }
    DbResult<void> update(storage::ByteView key, const storage::UpdateFn& fn) override { return inner_->update(key, fn); }
    DbResult<void> clear() override { return inner_->clear(); }

private:
    storage::KvTreeHandle inner_;
    std::function<void()>& on_contains_;
    std::atomic<std::thread::id>& armed_;
};

// The in-memory engine with its node tree ("entities") wrapped in a PausingTree.
class PausingEngine final : public storage::KvEngine {
public:
    std::string_view name() const override { return inner_->name(); }
    DbResult<storage::KvTreeHandle> open_tree(std::string_view name) override {
        auto tree = TRY(inner_->open_tree(name));
        if (name != "entities") return tree;
        return storage::KvTreeHandle(std::make_shared<PausingTree>(std::move(tree), on_contains, armed));
    }
    DbResult<void> transaction(std::vector<storage::KvTreeWrites>&& trees) override {
        return inner_->transaction(std::move(trees));
    }
    DbResult<void> flush() override { return inner_->flush(); }

    std::function<void()> on_contains;
    std::atomic<std::thread::id> armed;

private:
    std::shared_ptr<storage::MemoryEngine> inner_ = storage::MemoryEngine::create();
};

// The node is deleted by another writer right after add_node_embedding has looked it up. The
// deletion takes the node's embeddings with it, so it must land wholly before the lookup (the
// write is refused) or after the vector is stored (and remove it): a vector left behind would be
// found by every later search as a hit of a node that does not exist.
TEST(EmbeddingWriteRace, ANodeDeletedWhileItsVectorIsWrittenLeavesNoVectorBehind) {
    ScratchDir dir;
    auto engine = std::make_shared<PausingEngine>();
    GraphParts parts;
    parts.storage = storage::Storage::open(engine, storage::StorageProfile::Default).value();
    parts.wal = Wal::open(dir.path() / "vetch.wal").value();
    const Graph graph = Graph::assemble(std::move(parts)).value();
    const Node node = make_node("P");
    ASSERT_TRUE(graph.submit_write(plan::PutNode{node, false}).has_value());

    std::future<DbResult<void>> deletion;
    engine->on_contains = [&] {
        deletion = std::async(std::launch::async, [&] { return graph.submit_write(plan::DeleteNode{node.id}); });
        // Long enough for the deletion to land unless this write keeps other writers out.
        deletion.wait_for(std::chrono::milliseconds(300));
    };
    engine->armed = std::this_thread::get_id();
    const auto written = graph.add_node_embedding(node.id, {1.0f, 0.0f}, "m");
    ASSERT_TRUE(deletion.valid());
    ASSERT_TRUE(deletion.get().has_value());
    if (!written) {
        EXPECT_EQ(written.error().kind(), DbErrorKind::NodeNotFound);
    }
    EXPECT_FALSE(graph->storage->entities().contains_key(storage::node_key(node.id)).value());
    EXPECT_FALSE(graph->storage->get_node_embedding_bytes(node.id, "m").value().has_value());
}

}  // namespace
}  // namespace vetchdb
