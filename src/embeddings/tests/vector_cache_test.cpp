// Building a model's index from storage and the graph's per-model cache: which stored embeddings
// a model takes (exactly its own node embeddings), the build's texts, a search after an add,
// the stale-entry race replayed with a write during a build; the embedding lookups.
#include <gtest/gtest.h>

#include "embeddings/tests/embeddings_test_support.hpp"
#include "storage/keys.hpp"

namespace vetchdb {
namespace {

using namespace embeddings_testing;

// Checks how a model's index is built from stored embeddings and when the graph caches it. Tests
// seed storage with embed, then either build directly or go through vector_search, which tries the
// cache, builds on a miss and stores the result only if the model's generation has not moved. Some
// write to storage or its trees directly, to set up entries that embed does not make. The hooks
// are shared beyond one fixture, so a test that sets them depends on TearDown to reset them.
class VectorCacheTest : public ::testing::Test {
protected:
    // Runs even after a fatal assertion. The hook captures a test's locals by reference, so
    // leaving it installed would let a later build call into a finished test.
    void TearDown() override { embeddings::set_hooks_for_testing({}); }

    Uuid node(std::uint32_t n) {
        auto id = g_.write_node(Node{id_of(n), "Doc", {}, NodeKind::Individual}, false);
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void.
        EXPECT_TRUE(id) << id.error().to_string();
        return id_of(n);
    }
    // Writes the node before its embedding. A fatal failure here leaves only this helper; the
    // calling test goes on.
    void embed(std::uint32_t n, std::vector<float> v, std::string model = "m") {
        auto done = g_.add_node_embedding(node(n), std::move(v), model);
        ASSERT_TRUE(done) << done.error().to_string();
    }
    std::vector<Uuid> nodes_of(const std::shared_ptr<HnswIndex>& index) {
        std::vector<Uuid> out;
        for (std::uint64_t i = 0; i < index->size(); ++i) out.push_back(*index->node_of(i));
        return out;
    }

    Graph g_ = memory_graph();
};

TEST_F(VectorCacheTest, AModelTakesExactlyItsOwnNodeEmbeddings) {
    embed(1, {1, 0}, "b");
    // The key ends in the model name after a colon, so this one also ends in ":b". Matching on the
    // key's ending alone would wrongly give node 2 to model b.
    embed(2, {0, 1}, "a:b");
    embed(3, {1, 1}, "b:");
    // Shares the model name b but belongs to an edge, so it must not appear in the node index.
    ASSERT_TRUE(g_->storage->put_edge_embedding(EdgeEmbedding{id_of(4), {1, 1}, "b", 1}));
    auto b = g_.build_embedding_index("b");
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(nodes_of(*b), std::vector<Uuid>{id_of(1)});
    auto ab = g_.build_embedding_index("a:b");
    ASSERT_TRUE(ab);
    EXPECT_EQ(nodes_of(*ab), std::vector<Uuid>{id_of(2)});
    auto none = g_.build_embedding_index("zzz");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "build_embedding_index: no embeddings found for model 'zzz'");
    // An edge embedding alone is no embedding of the model.
    ASSERT_TRUE(g_->storage->put_edge_embedding(EdgeEmbedding{id_of(4), {1, 1}, "edge_only", 1}));
    EXPECT_FALSE(g_.build_embedding_index("edge_only"));
}

TEST_F(VectorCacheTest, AKeyThatIsNotUtf8OrAValueThatDoesNotDecodeFailsTheBuild) {
    embed(1, {1, 0});
    auto tree = g_->storage->engine()->open_tree("embeddings").value();
    const std::string bad_value_key = id_of(2).to_string() + ":m";
    // In the first case the byte at index 0 is valid text and the one at index 1 is not, hence the
    // index in the message. The second case has a proper key for model m, so the build gets as far
    // as decoding its value.
    struct Case {
        storage::Bytes key, value;
        std::string text;
    } cases[] = {
        {{'z', 0xff, ':', 'm'}, {0x90}, "invalid utf-8 sequence of 1 bytes from index 1"},
        {storage::to_bytes(bad_value_key), {0x01}, "Serialization error: MessagePack deserialize error: "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(tree->insert(c.key, c.value));
        auto r = g_.build_embedding_index("m");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << r.error().to_string();
        // Removed again so that each failure comes from one bad entry alone, and so the last build
        // can succeed on node 1.
        ASSERT_TRUE(tree->remove(c.key));
    }
    EXPECT_TRUE(g_.build_embedding_index("m"));
}

TEST_F(VectorCacheTest, DimensionTextNamesTheFirstNodeInKeyOrder) {
    // Written in descending order but read in key order: node 1 sets the expected dimension to 3,
    // node 2 with 2 is the first mismatch, and node 3 with 4 is never reported.
    embed(3, {1, 2, 3, 4});
    embed(2, {1, 2});
    embed(1, {1, 2, 3});
    auto r = g_.vector_search("m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "HnswIndex::build_batch: node " + id_of(2).to_string() + " has dimension 2, expected 3");
    // A failed build returns before the cache is touched, so the next search will try again.
    EXPECT_EQ(g_->vector_indexes.find("m"), nullptr);
}

TEST_F(VectorCacheTest, ASearchAfterAnAddSeesTheVector) {
    embed(1, {1, 0, 0});
    embed(2, {0, 1, 0});
    auto first = g_.vector_search("m");
    ASSERT_TRUE(first);
    // Compares shared pointers, so it holds only if both searches return the very same index
    // object.
    EXPECT_EQ(g_.vector_search("m").value(), *first) << "the second search is served from the cache";
    // The write drops the model's cached index, which makes the next search build a new one.
    embed(3, {0, 0, 1});
    auto second = g_.vector_search("m");
    ASSERT_TRUE(second);
    auto hits = (*second)->search(std::vector<float>{0, 0.1f, 1}, 1, 30);
    ASSERT_TRUE(hits && hits->size() == 1);
    EXPECT_EQ(hits->front().node_id, id_of(3));
    EXPECT_EQ((*first)->size(), 2u) << "an index handed out before the add stays as it was";
}

TEST_F(VectorCacheTest, ABuildThatMissedAWriteDuringItIsNotCached) {
    embed(1, {1, 0, 0});
    embed(2, {0, 1, 0});
    // The write lands after the build scanned storage and before it stores its index.
    bool wrote = false;
    embeddings::set_hooks_for_testing({.after_scan = [&](std::string_view) {
        // Later builds run the hook too; the flag limits the write to the first, so the second
        // search builds undisturbed.
        if (wrote) return;
        wrote = true;
        embed(3, {0, 0, 1});
    }});
    auto raced = g_.vector_search("m");
    ASSERT_TRUE(raced);
    ASSERT_TRUE(wrote);
    // The caller still gets the index it built, made from the two embeddings scanned before the
    // write.
    EXPECT_EQ((*raced)->size(), 2u);
    auto after = g_.vector_search("m");
    ASSERT_TRUE(after);
    // The write moved the generation past the one read before the build, so the store was refused
    // and this search rebuilt with all three.
    EXPECT_EQ((*after)->size(), 3u) << "the stale index was cached after the write's removal";
    EXPECT_EQ(g_->vector_indexes.find("m"), *after);
}

TEST_F(VectorCacheTest, EmbeddingLookups) {
    auto& store = *g_->storage;
    auto edge = store.load_edge_embedding(id_of(9), "m");
    ASSERT_FALSE(edge);
    EXPECT_EQ(edge.error().to_string(), "Embedding not found for edge " + id_of(9).to_string() + " model m");
    ASSERT_TRUE(store.put_edge_embedding(EdgeEmbedding{id_of(9), {1, 2}, "m", 1}));
    EXPECT_EQ(store.load_edge_embedding(id_of(9), "m").value().vector, (std::vector<float>{1, 2}));
    EXPECT_TRUE(store.get_edge_embedding_bytes(id_of(9), "m").value().has_value());
    // The same id and model under the node lookup find nothing: edge and node embeddings are kept
    // apart.
    EXPECT_FALSE(store.get_node_embedding_bytes(id_of(9), "m").value().has_value());

    auto missing = store.get_path_reference_embedding("r", "n", "e");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "Query execution error: PathReferenceEmbedding 'r' (node_model=n, edge_model=e) not found");
    // Stored as b then a, so the listing below shows key order and not insertion order.
    for (const char* name : {"b", "a"})
        ASSERT_TRUE(store.put_path_reference_embedding(PathReferenceEmbedding{name, "n", "e", {1}, 5}));
    ASSERT_TRUE(store.put_path_reference_embedding(PathReferenceEmbedding{"c", "n", "other", {1}, 5}));
    auto tree = g_->storage->engine()->open_tree("path_ref_embeddings").value();
    auto value = PathReferenceEmbedding{"x", "n", "e", {1}, 5}.to_msgpack().value();
    // The explicit length keeps the zero bytes, at which a plain literal would end. This key has
    // two parts and the next has four, while their value is valid for n and e, so only the key's
    // shape can exclude them.
    ASSERT_TRUE(tree->insert(storage::to_bytes(std::string("x\0n", 3)), value));
    ASSERT_TRUE(tree->insert(storage::to_bytes(std::string("x\0n\0e\0z", 7)), value));
    auto listed = store.list_path_reference_embeddings("n", "e");
    ASSERT_TRUE(listed);
    // Only a and b remain: c has another edge model, and the two raw keys do not have exactly
    // three parts.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0).name, "a");
    EXPECT_EQ(listed->at(1).name, "b");
    EXPECT_EQ(store.get_path_reference_embedding("a", "n", "e").value().vector, (std::vector<float>{1}));
}

}  // namespace
}  // namespace vetchdb
