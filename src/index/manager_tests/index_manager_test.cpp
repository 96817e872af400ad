// The index registry over real databases: create, upkeep and reopen; the catalogue's repair at
// open (duplicates, recounted sizes, damaged files moved aside, values and links the rebuild
// cannot take); the name checks of create and drop; racing creates; the taxonomy snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/log.hpp"
#include "graph/open.hpp"
#include "index/graph_indexes.hpp"
#include "index/index_manager.hpp"
#include "index/manager_tests/fake_fulltext.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
using PV = PropertyValue;
using Bytes = std::vector<std::uint8_t>;

// Runs the index registry through a real database on disk. A test opens a graph in a directory
// named after itself, writes nodes and edges, creates or drops indexes, and then judges the
// outcome from three sides: lookups in the live registry, the catalogue file decoded from disk,
// and captured log records. The open extensions have to be installed before the graph is opened,
// because the registry behind the graph comes from them. Reopen tests close the first graph before
// opening the directory again, and the repair tests overwrite the catalogue in between.
class IndexManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_open_extensions(index::with_index_registry(OpenExtensions{}, fake_fulltext_opener()));
        dir_ = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // TearDown leaves the directory in place, so this removal is what gives a repeated run an
        // empty database.
        fs::remove_all(dir_);
    }
    void TearDown() override { set_open_extensions(OpenExtensions{}); }

    Graph open() {
        auto g = Graph::open(dir_, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
        EXPECT_TRUE(g) << g.error().to_string();
        return std::move(*g);
    }
    // The cast to a reference throws std::bad_cast when the graph carries some other manager, so a
    // missing extension fails the test instead of going unnoticed.
    static IndexManager& registry(const Graph& g) { return dynamic_cast<IndexManager&>(*g->index_manager); }
    static Uuid node(const Graph& g, std::string label, std::vector<std::pair<std::string, PV>> props) {
        Node n{Uuid::new_v4(), std::move(label), {}, NodeKind::Individual};
        for (auto& [k, v] : props) n.properties.emplace(k, std::move(v));
        auto id = g.write_node(std::move(n), false);
        EXPECT_TRUE(id) << id.error().to_string();
        return *id;
    }
    static Uuid edge(const Graph& g, const Uuid& from, const Uuid& to, std::string type) {
        auto id = g.write_edge(Edge{Uuid::new_v4(), from, to, std::move(type), {}}, 1);
        EXPECT_TRUE(id) << id.error().to_string();
        return *id;
    }
    // A failed lookup is recorded as a test failure and then read as an empty list, so the
    // caller's comparison can still run.
    static IdList find(const Graph& g, const std::string& name, PV value) {
        auto r = registry(g).lookup(name, IndexQuery::equals(std::move(value)));
        EXPECT_TRUE(r) << r.error().to_string();
        return r.value_or(IdList{});
    }
    fs::path catalogue() const { return dir_ / "indexes" / "metadata.bin"; }
    // Reads the file and not the registry's memory, so it shows what a reopen would find. Bytes
    // that do not decode come back as an empty list; a test that must know that nothing was saved
    // checks that the file does not exist.
    std::vector<IndexMetadata> stored() const {
        std::ifstream in(catalogue(), std::ios::binary);
        Bytes b(std::istreambuf_iterator<char>(in), {});
        return index::decode_metadata(b).value_or(std::vector<IndexMetadata>{});
    }

    fs::path dir_;
};

TEST_F(IndexManagerTest, CreatedIndexIsFilledKeptCurrentAndRebuiltAtReopen) {
    Uuid ann, bob;
    {
        Graph g = open();
        ann = node(g, "Person", {{"age", PV::integer(30)}});
        // Same age under another label: a fill that ignored the label would put a third id under
        // 30.
        node(g, "Robot", {{"age", PV::integer(30)}});
        auto name = g.create_index("Person", "age", IndexType::BTree, std::nullopt);
        ASSERT_TRUE(name) << name.error().to_string();
        EXPECT_EQ(*name, "Person_age");
        // Written after the creation, so bob reaches the index through upkeep, whereas ann came in
        // through the fill.
        bob = node(g, "Person", {{"age", PV::integer(30)}});
        EXPECT_EQ(find(g, "Person_age", PV::integer(30)), (IdList{ann, bob}));
        ASSERT_EQ(registry(g).list_metadata().size(), 1u);
        EXPECT_EQ(registry(g).list_metadata()[0].size, 2u);
        ASSERT_TRUE(g.close());
    }
    Graph g = open();
    auto found = find(g, "Person_age", PV::integer(30));
    // The rebuild's order is not part of the check, and the ids are random, so both lists are
    // sorted before they are compared.
    std::sort(found.begin(), found.end());
    IdList want{ann, bob};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
    EXPECT_EQ(registry(g).find_index_name("Person", "age"), "Person_age");
}

TEST_F(IndexManagerTest, FindIndexNameChecksTheCataloguedLabelAndProperty) {
    Graph g = open();
    ASSERT_TRUE(g.create_index("a_b", "c", IndexType::Hash, std::nullopt));
    EXPECT_EQ(registry(g).find_index_name("a_b", "c"), "a_b_c");
    // Label "a" with property "b_c" joins to the same text, a_b_c, as the index just created. A
    // search by joined name alone would return the wrong index here.
    EXPECT_EQ(registry(g).find_index_name("a", "b_c"), std::nullopt);
    // An empty label and "taxonomy" join to "_taxonomy", which must not be reported as a
    // catalogued index even with a graph taxonomy installed.
    registry(g).install_taxonomy_index(TaxonomyIndex{});
    EXPECT_EQ(registry(g).find_index_name("", "taxonomy"), std::nullopt);
}

TEST_F(IndexManagerTest, CreateAndDropRefuseBadNamesAndTouchNothing) {
    Graph g = open();
    fs::create_directories(dir_ / "outside");
    struct Case { std::string label, property; IndexType type; std::optional<FullTextAnalyzer> analyzer; const char* message; };
    // The explicit length 3 keeps the zero byte inside the second property; without it the string
    // would end after "b". The blank property mixes a plain space with U+3000, the ideographic
    // space, so the blank check has to know more than ASCII.
    const std::vector<Case> cases = {
        {"..", "/x", IndexType::FullText, std::nullopt, "must not contain"},
        {"a", std::string("b\0c", 3), IndexType::FullText, std::nullopt, "must not contain"},
        {"", "age", IndexType::Hash, std::nullopt, "must not be blank"},
        {"Person", " \u3000", IndexType::BTree, std::nullopt, "must not be blank"},
        {"Person", "age", IndexType::Hash, FullTextAnalyzer{}, "an analyzer only applies to full-text indexes, not Hash"},
    };
    for (const Case& c : cases) {
        auto r = g.create_index(c.label, c.property, c.type, c.analyzer);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().kind(), DbErrorKind::Index);
        EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
    }
    EXPECT_TRUE(fs::exists(dir_ / "outside"));
    // The directory is new, so a catalogue file here would mean that a refused create had saved
    // something.
    EXPECT_FALSE(fs::exists(catalogue()));
    EXPECT_TRUE(registry(g).list_metadata().empty());

    // The graph's own taxonomy cannot be dropped by name: the call must fail and the snapshot must
    // still answer.
    registry(g).install_taxonomy_index(TaxonomyIndex{});
    auto dropped = g.drop_index("_taxonomy");
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(registry(g).taxonomy_snapshot().has_value());

    ASSERT_TRUE(g.create_index("Person", "age", IndexType::Hash, std::nullopt));
    // The name is made of label and property without the type, so an ordered index collides with
    // the hash index on the same pair.
    auto again = g.create_index("Person", "age", IndexType::BTree, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Index error: Index Person_age already exists");
    ASSERT_TRUE(g.drop_index("Person_age"));
    EXPECT_TRUE(stored().empty());
    // Dropping a name that was not created counts as success.
    EXPECT_TRUE(g.drop_index("never"));
}

TEST_F(IndexManagerTest, RacingCreatesOfOneNameLetExactlyOneWin) {
    Graph g = open();
    for (int i = 0; i < 50; ++i) node(g, "P", {{"v", PV::integer(i)}});
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> wins{0};
        std::vector<std::thread> threads;
        // Four threads ask for the same name, and a success adds 1 to the counter. Exactly one win
        // means that the name check and the registration cannot be split by another create.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] { wins += g.create_index("P", "v", IndexType::BTree, std::nullopt).has_value(); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(wins.load(), 1);
        ASSERT_EQ(stored().size(), 1u);
        EXPECT_EQ(stored()[0].size, 50u);
        // Frees the name, so the next round starts without an index and can have a winner again.
        ASSERT_TRUE(g.drop_index("P_v"));
    }
}

TEST_F(IndexManagerTest, FailedPopulationRegistersAndSavesNothing) {
    // Built without a graph, so the test can hand in its own population source. The node reader
    // fails at once; the edge reader would succeed with no edges.
    IndexManager m(dir_ / "indexes");
    PopulationSource broken{[](std::string_view, const PropertySelection&, const NodeBatchSink&) -> DbResult<void> {
                                return base::fail(DbError::other("disk gone"));
                            },
                            [] { return DbResult<std::vector<Edge>>(std::vector<Edge>{}); }};
    auto r = m.create_index("P", "v", IndexType::Hash, std::nullopt, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "disk gone");
    EXPECT_TRUE(m.list_metadata().empty());
    EXPECT_EQ(m.find_index_name("P", "v"), std::nullopt);
    EXPECT_FALSE(fs::exists(catalogue()));
}

TEST_F(IndexManagerTest, ReopenRepairsTheCatalogue) {
    Uuid c1, c2;
    {
        Graph g = open();
        for (int i = 0; i < 5; ++i) node(g, "Person", {{"age", PV::integer(i)}});
        node(g, "Doc", {{"text", PV::string("hola")}});
        // Together with the node above this makes two Doc nodes, of which one can be indexed.
        node(g, "Doc", {{"text", PV::integer(3)}});  // a value full text cannot take
        node(g, "Person", {});
        c1 = node(g, "Class", {});
        c2 = node(g, "Class", {});
        edge(g, c1, c2, "subClassOf");
        edge(g, c1, c1, "subClassOf");  // a self-loop the taxonomy cannot take
        ASSERT_TRUE(g.close());
    }
    // Seven records, of which three names survive. The fifth field decides between the Person_age
    // duplicates: the record with 7200 stands between 3600 and 1800, so keeping simply the first
    // or the last would fail. The recorded size 7 is wrong as well, since five Person nodes have
    // an age.
    const std::vector<IndexMetadata> written = {
        {"Person_age", "Person", "age", IndexType::BTree, 3600, 7},
        {"Person_age", "Person", "age", IndexType::Hash, 7200, 7},   // later: kept
        {"Person_age", "Person", "age", IndexType::BTree, 1800, 7},
        {"Person_x", "Person", "  ", IndexType::Hash, 0, 0},          // blank property: dropped
        {"fulltext_..", "..", "/", IndexType::FullText, 0, 0},        // would leave the directory
        {"Class_subClassOf", "Class", "subClassOf", IndexType::Taxonomy, 0, 0},
        {"Doc_text", "Doc", "text", IndexType::FullText, 0, 0},
    };
    fs::create_directories(catalogue().parent_path());
    ASSERT_TRUE(index::save_metadata(catalogue().parent_path(), written));
    // Has to exist before the open, because the messages checked below are logged while the graph
    // opens.
    base::log::CaptureSink logs;
    Graph g = open();
    EXPECT_TRUE(logs.contains(base::log::Level::Info, "Rebuilt index Person_age with 5 entries"));
    EXPECT_TRUE(logs.contains(base::log::Level::Warn, "self-loops are not allowed"));
    EXPECT_TRUE(logs.contains(base::log::Level::Warn, "Full-text index only supports string values"));
    std::vector<IndexMetadata> now = stored();
    std::sort(now.begin(), now.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0].name, "Class_subClassOf");
    // Two Class nodes, c1 and c2; the refused self-loop neither adds to the count nor stops the
    // rebuild.
    EXPECT_EQ(now[0].size, 2u);
    EXPECT_EQ(now[1].name, "Doc_text");
    EXPECT_EQ(now[1].size, 1u);
    // Type and 7200 come from the kept record, while the size is recounted from 7 to 5.
    EXPECT_EQ(now[2], (IndexMetadata{"Person_age", "Person", "age", IndexType::Hash, 7200, 5}));
    auto ids = registry(g).lookup("Class_subClassOf", IndexQuery::equals(PV::string("Class")));
    EXPECT_TRUE(ids);
}

TEST_F(IndexManagerTest, DamagedCatalogueOpensWithoutIndexesAndIsMovedAside) {
    { ASSERT_TRUE(open().close()); }
    Bytes truncated = index::encode_metadata(std::vector<IndexMetadata>{{"P_v", "P", "v", IndexType::Hash, 0, 0}});
    // Cuts a valid encoding short, so the decoder runs out of bytes partway through.
    truncated.resize(30);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the graph opens it.
    std::ofstream(catalogue(), std::ios::binary).write(reinterpret_cast<const char*>(truncated.data()), truncated.size());
    base::log::CaptureSink logs;
    Graph g = open();
    EXPECT_TRUE(registry(g).list_metadata().empty());
    EXPECT_TRUE(logs.contains(base::log::Level::Error, "Failed to load index metadata: "));
    // The part of the name after the prefix is left open; what counts is that exactly one file was
    // moved aside.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(catalogue().parent_path()))
        aside += e.path().filename().string().starts_with("metadata.bin.damaged-");
    EXPECT_EQ(aside, 1);
    // The next save writes a fresh catalogue; the damaged one stays aside.
    ASSERT_TRUE(g.create_index("P", "v", IndexType::Hash, std::nullopt));
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(IndexManagerTest, SnapshotPrefersTheGraphTaxonomyAndWaitsOutAWriter) {
    Graph g = open();
    Uuid a = node(g, "Class", {}), b = node(g, "Class", {});
    edge(g, a, b, "subClassOf");
    ASSERT_TRUE(g.create_index("Class", "subClassOf", IndexType::Taxonomy, std::nullopt));
    // Holds one class where the created index covers both a and b, so the length of the snapshot
    // tells which taxonomy answered. The repeated installs must replace one another: the length
    // stays 1 after ten of them.
    TaxonomyIndex graph_taxonomy;
    graph_taxonomy.register_class(a, "Only");
    for (int i = 0; i < 10; ++i) registry(g).install_taxonomy_index(graph_taxonomy);
    auto snap = g->index_manager->taxonomy_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->len(), 1u);
    EXPECT_TRUE(snap->direct_superclasses(b).empty());

    // While a create holds the index table, the snapshot waits and then answers.
    for (int i = 0; i < 2000; ++i) node(g, "Bulk", {{"v", PV::integer(i)}});
    std::thread creator([&] { ASSERT_TRUE(g.create_index("Bulk", "v", IndexType::BTree, std::nullopt)); });
    // Whichever side gets the lock first, a snapshot must come back with a value; giving up on a
    // busy lock would return nothing.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(registry(g).taxonomy_snapshot().has_value());
    creator.join();
}

// A fill reads its label in batches of a few thousand nodes: every node of the label lands, none
// of another label, whichever batch it falls in; nodes without the property are passed over.
TEST_F(IndexManagerTest, FillOverManyBatchesTakesEveryNodeOfTheLabelOnce) {
    Graph g = open();
    constexpr int kNodes = 10'000;
    std::vector<Node> nodes;
    // Counted while the nodes are made. Of 10,000 nodes 6,666 are labelled P, and 1,333 of those
    // have no "v", which leaves 5,333 entries; 667 of them hold 7.
    std::size_t with_value = 0, sevens = 0;
    for (int i = 0; i < kNodes; ++i) {
        Node n{Uuid::new_v4(), i % 3 == 0 ? "Robot" : "P", {}, NodeKind::Individual};
        if (i % 5 != 0) n.properties.emplace("v", PV::integer(i % 10));
        // Present on every node, so a node without "v" still has a property that the fill must not
        // mistake for it.
        n.properties.emplace("other", PV::string("x"));
        if (n.label == "P" && i % 5 != 0) {
            ++with_value;
            sevens += i % 10 == 7;
        }
        nodes.push_back(std::move(n));
    }
    ASSERT_TRUE(g.batch_insert_nodes(nodes, storage::BatchIds::New));
    ASSERT_TRUE(g.create_index("P", "v", IndexType::Hash, std::nullopt));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].size, with_value);
    // Robots hold 7 as well, 333 of them, so a fill that ignored the label would find 1,000 ids. A
    // node read twice or lost between batches shows up in the sizes or in the sorted comparison.
    IdList found = find(g, "P_v", PV::integer(7));
    IdList want;
    for (const Node& n : nodes)
        if (n.label == "P" && n.properties.contains("v") && n.properties.at("v") == PV::integer(7)) want.push_back(n.id);
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want.size(), sevens);
    EXPECT_EQ(found, want);
}

}  // namespace
}  // namespace vetchdb
