// The index registry as every open now gets it, with the real full-text index: create over
// existing nodes, upkeep on writes, updates and deletes (one index commit per graph write, a
// failed one logged and repaired at reopen), the rebuild at reopen, the graph's class taxonomy
// behind the registry's snapshot, a graph in memory, and an analyzer.json edited behind the
// index's back (the index is rebuilt with it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "graph/open.hpp"
#include "index/fulltext_index.hpp"
#include "graph/tests/open_test_support.hpp"
#include "index/graph_indexes.hpp"
#include "index/manager_tests/wendex_commits.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
using PV = PropertyValue;

// Drives the full-text index through a graph, the way a program would, and checks what searches
// return. Most tests write "Doc" nodes with a "text" property, create the index on it, and search
// it as "Doc_text" through the graph's registry. Several then leave an inner block, which ends the
// first graph, and open the same scratch directory again to compare the hits. Two tests use no
// directory: one has a graph in memory, the other drives a registry without a graph. The helpers
// record a failure and carry on with an empty result, so a broken step shows up in the test's
// report.
class FullTextGraphTest : public ::testing::Test {
protected:
    // Runs before each test body, so the registration is in place when the body opens its graph.
    // One process may run several tests, so the call is repeated.
    void SetUp() override { index::register_index_registry(); }

    // A second call in one test reopens the same directory; the tests close the first graph and
    // let it go out of scope before that.
    DbResult<Graph> open() { return Graph::open(dir_, Graph::StorageEngine::Kiln, storage::StorageProfile::Default); }
    // The cast is to a reference, so a graph holding another kind of manager throws std::bad_cast
    // here instead of giving a null to follow.
    static IndexManager& registry(const Graph& g) { return dynamic_cast<IndexManager&>(*g->index_manager); }
    // One graph write per call. Passing the id of an existing node replaces its text; without an
    // id a new node is made.
    static Uuid put(const Graph& g, const std::string& text, std::optional<Uuid> id = std::nullopt) {
        Node n{id.value_or(Uuid::new_v4()), "Doc", {}, NodeKind::Individual};
        n.properties.emplace("text", PV::string(text));
        auto written = g.write_node(std::move(n), false);
        EXPECT_TRUE(written) << written.error().to_string();
        return written.value_or(Uuid{});
    }
    // A failed lookup is recorded as a test failure before the empty list is returned, so a check
    // that expects no hits cannot hide an error. Hits come in the index's order: compare through
    // sorted() when more than one is expected.
    static IdList find(const Graph& g, const std::string& text) {
        auto hits = registry(g).lookup("Doc_text", IndexQuery::full_text(text));
        EXPECT_TRUE(hits) << hits.error().to_string();
        return hits.value_or(IdList{});
    }
    static IdList sorted(IdList ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Builds the node without writing it, for tests that add several nodes to one transaction.
    static Node doc(const std::string& text, std::optional<Uuid> id = std::nullopt) {
        Node n{id.value_or(Uuid::new_v4()), "Doc", {}, NodeKind::Individual};
        n.properties.emplace("text", PV::string(text));
        return n;
    }

    open_testing::TempDir scratch_;  // removed with the test
    // Refers into scratch_, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    const fs::path& dir_ = scratch_.path;
};

TEST_F(FullTextGraphTest, OpensLoadTheIndexAndCommitsKeepItCurrent) {
    Uuid fox, hen, dog;
    {
        auto g = open();
        ASSERT_TRUE(g) << g.error().to_string();
        fox = put(*g, "The quick foxes");
        hen = put(*g, "A red hen");
        // Both nodes exist already, so the search for "fox" below can succeed only if creation
        // indexed them. It also needs stemming, as the stored word is "foxes".
        auto made = g->create_index("Doc", "text", IndexType::FullText, FullTextAnalyzer{"english", true, true, false});
        ASSERT_TRUE(made) << made.error().to_string();
        EXPECT_EQ(find(*g, "fox"), IdList{fox});
        dog = put(*g, "A lazy dog jumps over the fox");
        put(*g, "The red hen sleeps", hen);  // replaces the node's text
        EXPECT_EQ(find(*g, "sleeping"), IdList{hen});
        ASSERT_TRUE(g->delete_node(fox));
        EXPECT_EQ(find(*g, "fox"), IdList{dog});
        // Three nodes were written, one of them twice, and the fox was deleted: the hen and the
        // dog remain.
        EXPECT_EQ(registry(*g).list_metadata().at(0).size, 2u);
        // A class node without a "text" property: it adds nothing to the index, but is the one
        // entry expected in the taxonomy after the reopen.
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

TEST_F(FullTextGraphTest, AWriteOfManyDocumentsCommitsTheIndexOnceAndAReopenFindsTheSame) {
    constexpr int kDocs = 60;
    IdList added;
    Uuid renewed, gone;
    std::vector<std::pair<std::string, IdList>> seen;
    const char* queries[] = {"common", "words", "renewed", "doomed", "old", "w7 w11"};
    {
        auto g = open();
        ASSERT_TRUE(g) << g.error().to_string();
        renewed = put(*g, "old words");
        gone = put(*g, "doomed words");
        ASSERT_TRUE(g->create_index("Doc", "text", IndexType::FullText, std::nullopt));

        // Starts after the index was created, so that the commits of the creation are not counted.
        base::log::CaptureSink capture;
        auto tx = g->begin_transaction();
        for (int i = 0; i < kDocs; ++i) {
            auto id = tx->add_node(doc("common w" + std::to_string(i)));
            ASSERT_TRUE(id) << id.error().to_string();
            added.push_back(*id);
        }
        // The id exists already, so this replaces "old words"; "old" must then find nothing.
        ASSERT_TRUE(tx->add_node(doc("renewed words", renewed)));
        ASSERT_TRUE(tx->delete_node(gone));
        auto committed = tx->commit();
        ASSERT_TRUE(committed) << committed.error().to_string();
        // This search has to come before the count of commits: a lookup waits for the index
        // commit, which may still be running when the graph's commit returns.
        EXPECT_EQ(sorted(find(*g, "common")), sorted(added)) << "searchable as soon as the write returns";
        EXPECT_EQ(wendex_commits(capture), 1u) << "one graph write, one index commit";
        EXPECT_EQ(find(*g, "words"), IdList{renewed});
        EXPECT_EQ(find(*g, "doomed"), IdList{});
        EXPECT_EQ(find(*g, "old"), IdList{});
        // The 60 added nodes and the renewed one; the deleted one no longer counts.
        EXPECT_EQ(registry(*g).list_metadata().at(0).size, static_cast<std::uint64_t>(kDocs + 1));
        // Keeps the hits of each query for the comparison after the reopen, empty lists included.
        // A query of two words matches a text holding either, so "w7 w11" finds two nodes.
        for (const char* q : queries) seen.emplace_back(q, sorted(find(*g, q)));
        ASSERT_TRUE(g->close());
    }
    auto g = open();
    ASSERT_TRUE(g) << g.error().to_string();
    for (const auto& [q, ids] : seen) EXPECT_EQ(sorted(find(*g, q)), ids) << q;
}

// A node new to the index is added without looking for an older document; every other write
// replaces the node's document. Either way a search finds each node once, with its latest text.
TEST_F(FullTextGraphTest, EachNodeHasOneDocumentWhetherItsWriteAddsOrReplacesIt) {
    auto g = open();
    ASSERT_TRUE(g) << g.error().to_string();
    ASSERT_TRUE(g->create_index("Doc", "text", IndexType::FullText, std::nullopt));
    const Uuid made = Uuid::new_v4(), drawn = Uuid::new_v4(), alone = Uuid::new_v4();
    // An ASSERT inside a lambda returns from that lambda alone, so a failed step is recorded and
    // the test goes on to the commit and the searches.
    const auto commit = [&](const std::function<void(Transaction&)>& body) {
        auto tx = g->begin_transaction();
        body(*tx);
        auto committed = tx->commit();
        ASSERT_TRUE(committed) << committed.error().to_string();
    };
    // The write is held as a function and runs when the loop reaches it, so each step starts from
    // the state left by those before it.
    struct Step {
        const char* what;
        std::function<void()> write;
        std::vector<std::pair<const char*, IdList>> finds;
    };
    // The order matters: "updated in a later transaction" needs the node of the first step, and
    // "added again" needs the deletion before it.
    const Step steps[] = {
        {"created, then updated in the same transaction",
         [&] {
             commit([&](Transaction& tx) {
                 ASSERT_TRUE(tx.add_node(doc("alpha first", made)));
                 ASSERT_TRUE(tx.add_node(doc("alpha second", made)));
             });
         },
         {{"alpha", {made}}, {"first", {}}, {"second", {made}}}},
        {"an id drawn at random", [&] { commit([&](Transaction& tx) { ASSERT_TRUE(tx.add_node(doc("beta", drawn), storage::BatchIds::New)); }); },
         {{"beta", {drawn}}}},
        {"updated in a later transaction",
         [&] { commit([&](Transaction& tx) { ASSERT_TRUE(tx.add_node(doc("gamma second", made))); }); },
         {{"alpha", {}}, {"second", {made}}, {"gamma", {made}}}},
        {"deleted", [&] { commit([&](Transaction& tx) { ASSERT_TRUE(tx.delete_node(made)); }); },
         {{"gamma", {}}, {"second", {}}}},
        {"added again with the same id",
         [&] { commit([&](Transaction& tx) { ASSERT_TRUE(tx.add_node(doc("delta second", made))); }); },
         {{"delta", {made}}, {"second", {made}}}},
        {"deleted and added again in one transaction",
         [&] {
             // The deletion and the new text share one index commit: the deletion must remove the
             // old document without taking the new one with it.
             commit([&](Transaction& tx) {
                 ASSERT_TRUE(tx.delete_node(drawn));
                 ASSERT_TRUE(tx.add_node(doc("epsilon beta", drawn)));
             });
         },
         {{"beta", {drawn}}, {"epsilon", {drawn}}}},
        {"written alone, twice",
         [&] {
             // Two graph writes, each with its own index commit, in contrast to the first step,
             // where both texts came in one transaction.
             put(*g, "zeta beta", alone);
             put(*g, "eta beta", alone);
         },
         {{"zeta", {}}, {"eta", {alone}}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.write();
        // Compared without sorting, as each expected list holds one id at most.
        for (const auto& [query, ids] : step.finds) EXPECT_EQ(find(*g, query), ids) << query;
    }
    EXPECT_EQ(sorted(find(*g, "beta")), sorted({drawn, alone})) << "one document per node";
    // The node "made" matches both "second" and "delta" and must still be listed once.
    EXPECT_EQ(sorted(find(*g, "second delta epsilon eta")), sorted({made, drawn, alone}));
}

TEST_F(FullTextGraphTest, AFailedIndexCommitIsLoggedAsAnErrorAndTheReopenRepairsTheIndex) {
    IdList added;
    {
        auto g = open();
        ASSERT_TRUE(g) << g.error().to_string();
        ASSERT_TRUE(g->create_index("Doc", "text", IndexType::FullText, std::nullopt));
        // The index's files vanish behind its back: its next commit cannot write a segment too
        // large to be held in memory (a document of some megabytes of words that do not compress).
        fs::remove_all(dir_ / "indexes" / "fulltext_Doc_text");
        std::string large = "lost words";
        std::uint64_t state = 7;
        while (large.size() < 3'000'000) {
            // Unsigned arithmetic wraps around, and the fixed start makes the same text on each
            // run. Each pass adds a space and 12 hex digits, 13 bytes, so about 230,000
            // distinct-looking words are needed to pass the limit.
            state = state * 6364136223846793005u + 1442695040888963407u;
            large += fmt::format(" {:012x}", state >> 16);
        }
        base::log::CaptureSink capture;
        auto tx = g->begin_transaction();
        // The large text goes with four small ones in a single transaction, so the one failing
        // index commit loses all five.
        for (int i = 0; i < 5; ++i) added.push_back(tx->add_node(doc(i == 0 ? large : "lost words")).value());
        auto committed = tx->commit();
        ASSERT_TRUE(committed) << "storage holds the write: " << committed.error().to_string();
        // The index commits the write's changes after the write returned: a search waits for
        // that commit, and the graph's next write reports its failure.
        EXPECT_EQ(find(*g, "lost"), IdList{}) << "the failed commit left the searcher as it was";
        const std::string kMissed =
            "secondary index Doc_text missed the changes of a write (rebuilt at the next open): Index error: Failed to commit: ";
        // The search above has already waited for the failed commit, yet nothing is logged until
        // the next write collects the error.
        EXPECT_FALSE(capture.contains(base::log::Level::Error, kMissed));
        added.push_back(put(*g, "lost words"));
        EXPECT_TRUE(capture.contains(base::log::Level::Error, kMissed));
        ASSERT_TRUE(g->close());
    }
    auto g = open();
    ASSERT_TRUE(g) << g.error().to_string();
    // Six nodes: the five whose index commit failed and the one written afterwards, all taken from
    // the graph's storage by the rebuild.
    EXPECT_EQ(sorted(find(*g, "lost")), sorted(added));
}

TEST_F(FullTextGraphTest, AGraphInMemoryHasFullTextIndexesWithoutFiles) {
    auto g = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    ASSERT_TRUE(g) << g.error().to_string();
    // Written before the index exists and the next one after it, so both filling at creation and
    // upkeep on writes are covered without a directory.
    Uuid a = put(*g, "alpha beta");
    ASSERT_TRUE(g->create_index("Doc", "text", IndexType::FullText, std::nullopt));
    Uuid b = put(*g, "beta gamma");
    EXPECT_EQ(find(*g, "alpha"), IdList{a});
    EXPECT_EQ(find(*g, "gamma"), IdList{b});
    EXPECT_FALSE(registry(*g).dir());
}

TEST_F(FullTextGraphTest, SearchesRunBesideCommitsAndNeverSeeLess) {
    IndexManager registry(std::nullopt, index::fulltext_opener());
    // A source with no nodes and no edges: the index starts empty, and its entries come from the
    // insertions below.
    PopulationSource none{[](std::string_view, const PropertySelection&, const NodeBatchSink&) { return DbResult<void>(); },
                          [] { return DbResult<std::vector<Edge>>(std::vector<Edge>{}); }};
    ASSERT_TRUE(registry.create_index("Doc", "text", IndexType::FullText, std::nullopt, none));
    constexpr int kDocs = 40;
    std::atomic<bool> done = false;
    std::atomic<int> failures = 0, shrinks = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            // The size of this reader's latest good result. Documents are only added here, so a
            // later search returning fewer would mean it saw an older state.
            std::size_t seen = 0;
            while (!done) {
                auto hits = registry.lookup("Doc_text", IndexQuery::full_text("alpha"));
                if (!hits) ++failures;
                else if (hits->size() < seen) ++shrinks;
                else seen = hits->size();
            }
        });
    for (int i = 0; i < kDocs; ++i) {
        ASSERT_TRUE(registry.insert_entry("Doc_text", PV::string("alpha " + std::to_string(i)), Uuid::new_v4()));
        // Finishing after each insertion gives the readers many commits to run beside, instead of
        // one at the end.
        ASSERT_TRUE(registry.finish_entries().empty());
    }
    // Must be set before the joins, as the readers loop until they see it.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(shrinks, 0);
    auto all = registry.lookup("Doc_text", IndexQuery::full_text("alpha"));
    ASSERT_TRUE(all);
    // 40 matches stay well under the index's limit of 1000 hits, so the count is not cut short.
    EXPECT_EQ(all->size(), static_cast<std::size_t>(kDocs));
    EXPECT_EQ(registry.list_metadata().at(0).size, static_cast<std::uint64_t>(kDocs));
}

// The tokens on disk no longer match the analyzer the file names: the directory is moved aside
// and the index rebuilt from the nodes with the analyzer the file now holds.
TEST_F(FullTextGraphTest, AnEditedAnalyzerFileRebuildsTheIndexWithIt) {
    Uuid casas;
    {
        auto g = open();
        ASSERT_TRUE(g) << g.error().to_string();
        casas = put(*g, "las casas blancas");
        ASSERT_TRUE(g->create_index("Doc", "text", IndexType::FullText, std::nullopt));
        EXPECT_EQ(find(*g, "casa"), IdList{});  // no stemming yet
        ASSERT_TRUE(g->close());
    }
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the graph opens again.
    std::ofstream(dir_ / "indexes" / "fulltext_Doc_text" / "analyzer.json", std::ios::trunc)
        << R"({"language": "spanish", "stemming": true, "stopwords": true, "ascii_folding": true})";
    auto g = open();
    ASSERT_TRUE(g) << g.error().to_string();
    // The same query found nothing before the edit. It now matches because "casas" was indexed
    // again with Spanish stemming, which brings it and "casa" to one stem.
    EXPECT_EQ(find(*g, "casa"), IdList{casas});
    EXPECT_EQ(registry(*g).analyzer_of("Doc_text")->language, "spanish");
    // Counts the directories moved aside, each match adding 1; exactly one shows that the old
    // index was set aside once.
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "indexes"))
        aside += entry.path().filename().string().starts_with("fulltext_Doc_text.damaged-");
    EXPECT_EQ(aside, 1u);
}

}  // namespace
}  // namespace vetchdb
