// Graph::add_edge_embedding and Graph::add_path_reference_embedding: what is stored, and that a
// refused write stores nothing and names its own fault (an absent edge apart from an unreadable
// one; an empty, zero-norm or NUL-named reference).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph/testing/test_graph.hpp"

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

}  // namespace
}  // namespace vetchdb
