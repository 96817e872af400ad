// The index registry as every open now gets it, with the real full-text index: create over
// existing nodes, upkeep on writes, updates and deletes, the rebuild at reopen, the graph's
// class taxonomy behind the registry's snapshot, a graph in memory, and an analyzer.json edited
// behind the index's back.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "graph/open.hpp"
#include "index/fulltext_index.hpp"
#include "index/graph_indexes.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
using PV = PropertyValue;

class FullTextGraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        index::register_index_registry();
        dir_ = fs::current_path() / (std::string("ftgraph_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }

    DbResult<Graph> open() { return Graph::open(dir_, Graph::StorageEngine::Kiln, storage::StorageProfile::Default); }
    static IndexManager& registry(const Graph& g) { return dynamic_cast<IndexManager&>(*g->index_manager); }
    static Uuid put(const Graph& g, const std::string& text, std::optional<Uuid> id = std::nullopt) {
        Node n{id.value_or(Uuid::new_v4()), "Doc", {}, NodeKind::Individual};
        n.properties.emplace("text", PV::string(text));
        auto written = g.write_node(std::move(n), false);
        EXPECT_TRUE(written) << written.error().to_string();
        return written.value_or(Uuid{});
    }
    static IdList find(const Graph& g, const std::string& text) {
        auto hits = registry(g).lookup("Doc_text", IndexQuery::full_text(text));
        EXPECT_TRUE(hits) << hits.error().to_string();
        return hits.value_or(IdList{});
    }

    fs::path dir_;
};

TEST_F(FullTextGraphTest, OpensLoadTheIndexAndCommitsKeepItCurrent) {
    Uuid fox, hen, dog;
    {
        auto g = open();
        ASSERT_TRUE(g) << g.error().to_string();
        fox = put(*g, "The quick foxes");
        hen = put(*g, "A red hen");
        auto made = g->create_index("Doc", "text", IndexType::FullText, FullTextAnalyzer{"english", true, true, false});
        ASSERT_TRUE(made) << made.error().to_string();
        EXPECT_EQ(find(*g, "fox"), IdList{fox});
        dog = put(*g, "A lazy dog jumps over the fox");
        put(*g, "The red hen sleeps", hen);  // replaces the node's text
        EXPECT_EQ(find(*g, "sleeping"), IdList{hen});
        ASSERT_TRUE(g->delete_node(fox));
        EXPECT_EQ(find(*g, "fox"), IdList{dog});
        EXPECT_EQ(registry(*g).list_metadata().at(0).size, 2u);
        ASSERT_TRUE(g->write_node(Node{Uuid::new_v4(), "Animal", {}, NodeKind::Class}, false));
        ASSERT_TRUE(g->close());
    }
    auto g = open();
    ASSERT_TRUE(g) << g.error().to_string();
    auto taxonomy = (*g)->index_manager->taxonomy_snapshot();
    ASSERT_TRUE(taxonomy) << "the graph's class taxonomy is installed at open";
    EXPECT_EQ(taxonomy->len(), 1u);
    EXPECT_EQ(find(*g, "fox"), IdList{dog});
    EXPECT_EQ(find(*g, "hens sleep"), IdList{hen});
    ASSERT_TRUE(g->drop_index("Doc_text"));
    EXPECT_FALSE(fs::exists(dir_ / "indexes" / "fulltext_Doc_text"));
}

TEST_F(FullTextGraphTest, AGraphInMemoryHasFullTextIndexesWithoutFiles) {
    auto g = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    ASSERT_TRUE(g) << g.error().to_string();
    Uuid a = put(*g, "alpha beta");
    ASSERT_TRUE(g->create_index("Doc", "text", IndexType::FullText, std::nullopt));
    Uuid b = put(*g, "beta gamma");
    EXPECT_EQ(find(*g, "alpha"), IdList{a});
    EXPECT_EQ(find(*g, "gamma"), IdList{b});
    EXPECT_FALSE(registry(*g).dir());
}

TEST_F(FullTextGraphTest, SearchesRunBesideCommitsAndNeverSeeLess) {
    IndexManager registry(std::nullopt, index::fulltext_opener());
    PopulationSource none{[](std::string_view) { return DbResult<std::vector<Node>>(std::vector<Node>{}); },
                          [] { return DbResult<std::vector<Edge>>(std::vector<Edge>{}); }};
    ASSERT_TRUE(registry.create_index("Doc", "text", IndexType::FullText, std::nullopt, none));
    constexpr int kDocs = 40;
    std::atomic<bool> done = false;
    std::atomic<int> failures = 0, shrinks = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            std::size_t seen = 0;
            while (!done) {
                auto hits = registry.lookup("Doc_text", IndexQuery::full_text("alpha"));
                if (!hits) ++failures;
                else if (hits->size() < seen) ++shrinks;
                else seen = hits->size();
            }
        });
    for (int i = 0; i < kDocs; ++i)
        ASSERT_TRUE(registry.insert_entry("Doc_text", PV::string("alpha " + std::to_string(i)), Uuid::new_v4()));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(shrinks, 0);
    auto all = registry.lookup("Doc_text", IndexQuery::full_text("alpha"));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), static_cast<std::size_t>(kDocs));
    EXPECT_EQ(registry.list_metadata().at(0).size, static_cast<std::uint64_t>(kDocs));
}

TEST_F(FullTextGraphTest, AnEditedAnalyzerFileFailsTheOpenWithTheIndexMessage) {
    {
        auto g = open();
        ASSERT_TRUE(g) << g.error().to_string();
        put(*g, "some words");
        ASSERT_TRUE(g->create_index("Doc", "text", IndexType::FullText, std::nullopt));
        ASSERT_TRUE(g->close());
    }
    std::ofstream(dir_ / "indexes" / "fulltext_Doc_text" / "analyzer.json", std::ios::trunc) << R"({"language": "spanish"})";
    auto g = open();
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().to_string().starts_with("Index error: Failed to open or create index: ")) << g.error().to_string();
}

}  // namespace
}  // namespace vetchdb
