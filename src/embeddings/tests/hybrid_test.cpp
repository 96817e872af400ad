// Hybrid search over a graph whose full-text indexes are stand-ins answering scripted rankings:
// the RRF scores' bits, the fusion against a numpy float32 model, the vector paths at the 1024
// threshold, the widening of the filtered search, the allowed set, index discovery and the
// texts of the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "embeddings/hybrid.hpp"
#include "embeddings/tests/embeddings_test_support.hpp"
#include "index/graph_indexes.hpp"
#include "index/index_manager.hpp"

namespace vetchdb {
namespace {

using namespace embeddings_testing;
using PV = PropertyValue;

// Scripted answers of every stand-in full-text index: query text -> ranking; and the lengths
// asked of them, in order (none: the whole ranking).
std::mutex g_script_mutex;
// Global because the factory creates the indexes inside the graph and the test gets no pointer to
// them. Entries stay from one test to the next, so a test scripts each text it relies on.
std::map<std::string, ScoredList> g_script;
// Grows with every scored lookup in the process, so a test that compares it clears it first.
std::vector<std::optional<std::size_t>> g_asked;

// Writes are accepted and dropped, and plain lookups find nothing: only the scored lookups answer,
// from the script. The answer depends on the query text alone, so two indexes give the same
// ranking and a test must look at the reported index name to tell which one was asked.
class ScriptedFullText final : public GraphIndex {
public:
    base::Result<void, DbError> insert(PropertyValue, const Uuid&) override { return {}; }
    base::Result<void, DbError> remove(const PropertyValue&, const Uuid&) override { return {}; }
    base::Result<IdList, DbError> lookup(const IndexQuery&) const override { return IdList{}; }
    base::Result<ScoredList, DbError> lookup_scored(const IndexQuery& q) const override {
        std::lock_guard lock(g_script_mutex);
        g_asked.push_back(std::nullopt);
        return ranking(q);
    }
    // The cut keeps the front of the list, so a scripted ranking has to be written best hit first.
    base::Result<ScoredList, DbError> lookup_best(const IndexQuery& q, std::size_t limit) const override {
        std::lock_guard lock(g_script_mutex);
        g_asked.push_back(limit);
        ScoredList out = ranking(q);
        if (out.size() > limit) out.resize(limit);
        return out;
    }
    // The caller must hold g_script_mutex, which is not recursive, so this function cannot lock it
    // itself. The query has to be a full-text one, as the pointer from get_if is used unchecked. A
    // text without a script gives an empty ranking.
    static ScoredList ranking(const IndexQuery& q) {
        auto it = g_script.find(q.get_if<IndexQuery::FullText>()->text);
        return it == g_script.end() ? ScoredList{} : it->second;
    }
    base::Result<void, DbError> clear() override { return {}; }
    std::uint64_t len() const override { return 0; }
};

// Scripting the same text again replaces its earlier ranking.
void script(const std::string& text, ScoredList ranking) {
    std::lock_guard lock(g_script_mutex);
    g_script[text] = std::move(ranking);
}

Graph open_with_registry() {
    set_open_extensions(index::with_index_registry(
        OpenExtensions{}, [](const std::optional<std::filesystem::path>&, const FullTextAnalyzer&) -> DbResult<std::unique_ptr<GraphIndex>> {
            return std::unique_ptr<GraphIndex>(std::make_unique<ScriptedFullText>());
        }));
    Graph g = memory_graph();
    set_open_extensions(OpenExtensions{});
    return g;
}

// The index is named after label and property, so "Doc" gives "Doc_text". A failing ASSERT in a
// helper leaves only the helper; the calling test goes on with the failure recorded.
void fulltext_index(const Graph& g, const std::string& label) {
    auto made = g.create_index(label, "text", IndexType::FullText, FullTextAnalyzer{});
    ASSERT_TRUE(made) << made.error().to_string();
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

DbResult<HybridExplain> explain(const Graph& g, HybridSearchRequest r) { return g.search_hybrid_explain(r); }

TEST(HybridFusion, RankZeroScoresAndTiesByNodeId) {
    Graph g = open_with_registry();
    fulltext_index(g, "Doc");
    // Node a is found by both branches, b and c only by the vector branch, d only by the text
    // branch.
    const Uuid a = id_of(1), b = id_of(2), c = id_of(3), d = id_of(4);
    for (auto [id, v] : {std::pair{a, std::vector<float>{1, 0, 0}}, {b, {0, 1, 0}}, {c, {0, 0, 1}}})
        ASSERT_TRUE(g->storage->put_node_embedding(Embedding::make(id, v, "m")));
    script("both", {{a, 2.5f}, {d, 1.5f}});
    // By cosine distance to (1, 0.1, 0) the vector order is a, b, c, with ranks 0, 1 and 2.
    auto r = explain(g, {.text = "both", .vector = std::vector<float>{1, 0.1f, 0}, .model = "m"});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->hits.size(), 4u);
    EXPECT_EQ(r->hits[0].node_id, a);
    // Ranks count from zero and rank r adds 1/(60 + r). Node a is first in both branches: 1/60 +
    // 1/60 = 1/30, whose float bits these are. Node c, at vector rank 2, gets 1/62 and comes last.
    EXPECT_EQ(bits(r->hits[0].score), 0x3D088889u);
    EXPECT_EQ(r->hits[0].text_score, 2.5f);
    EXPECT_EQ(r->hits[0].vector_distance, embeddings::cosine_distance(std::vector<float>{1, 0.1f, 0}, std::vector<float>{1, 0, 0}));
    // b (vector rank 1) and d (text rank 1) tie at 1/61: ascending id.
    EXPECT_EQ(r->hits[1].node_id, b);
    EXPECT_EQ(r->hits[2].node_id, d);
    EXPECT_EQ(bits(r->hits[1].score), bits(r->hits[2].score));
    EXPECT_EQ(r->hits[3].node_id, c);
    EXPECT_EQ(r->text_index, "Doc_text");
    EXPECT_EQ(r->vector_path, VectorPath::Unfiltered);
    EXPECT_FALSE(r->allowed_set_size);
    EXPECT_EQ(r->candidates, 40u);
    EXPECT_EQ(r->ef_search, 30u);
    // Each branch was asked for 40 candidates; the text ranking has two entries and the model
    // three vectors.
    EXPECT_EQ(r->text, (BranchStats{40, 2}));
    EXPECT_EQ(r->vector, (BranchStats{40, 3}));

    script("one", {{d, 1.0f}});
    auto one = g.search_hybrid({.text = "one"});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    // A single branch at rank 0 gives 1/60, half of the score of node a above.
    EXPECT_EQ(bits(one->front().score), 0x3C888889u);
    EXPECT_EQ(one->front().text_rank, 0u);
    EXPECT_FALSE(one->front().vector_rank);
}

TEST(HybridFusion, MatchesANumpyFloat32ModelOn500RankingPairs) {
    const auto script_path = std::filesystem::path(VETCH_TEST_SOURCE_DIR) / "rrf_model.py";
    // The model's error output is dropped; a missing interpreter or module shows as a non-zero
    // exit status or no output, and the test is then skipped, not failed.
    FILE* pipe = popen(("python3 " + script_path.string() + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    if (pclose(pipe) != 0 || text.empty()) GTEST_SKIP() << "python3 with numpy is needed for the fusion oracle";
    std::istringstream lines(text);
    std::string line;
    int cases = 0;
    // One case per line: the bits of rrf_k in hex, k, a separator, the text ids up to ";", the
    // vector ids up to ";", then the expected hits as id:score with the score's bits in hex.
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string rrf_hex, sep, tok;
        std::size_t k = 0;
        in >> rrf_hex >> k >> sep;
        // Passing the bits in hex avoids any rounding on the way through decimal text.
        const float rrf_k = std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(rrf_hex, nullptr, 16)));
        // Scores and distances are the constants 1.0 and 0.5, so only an id's position in its
        // ranking can tell the entries apart.
        embeddings::BranchRanking text_rank, vector_rank;
        std::size_t position = 0;
        while (in >> tok && tok != ";") text_rank.record_distinct(id_of(std::stoul(tok)), 1.0f);
        while (in >> tok && tok != ";") vector_rank.record_at(id_of(std::stoul(tok)), position++, 0.5f);
        std::vector<std::pair<Uuid, std::uint32_t>> want;
        while (in >> tok) {
            auto colon = tok.find(':');
            want.emplace_back(id_of(std::stoul(tok.substr(0, colon))),
                              static_cast<std::uint32_t>(std::stoul(tok.substr(colon + 1), nullptr, 16)));
        }
        // The expected list is already ordered and cut to k, so size, order and score bits must
        // all agree.
        auto got = embeddings::fuse(text_rank, vector_rank, rrf_k, k);
        ASSERT_EQ(got.size(), want.size()) << line;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].node_id, want[i].first) << line << " position " << i;
            EXPECT_EQ(bits(got[i].score), want[i].second) << line << " position " << i;
        }
        ++cases;
    }
    // Output that stopped early would otherwise pass on the cases it did contain.
    EXPECT_EQ(cases, 500);
}

// A 2000-point model "m" over nodes Doc 0..1999 with the properties small (i < 1024), big
// (i < 1025) and few (i < 5), all Bool.
class HybridLargeTest : public ::testing::Test {
protected:
    // Built once and shared by the tests of the suite, so a test that changes the graph has to put
    // it back before it ends.
    static void SetUpTestSuite() {
        graph_ = new Graph(open_with_registry());
        data_ = new Clustered(clustered(2000, 5, 16, 21));
        std::vector<Node> nodes;
        // Node i carries the id of data_->points[i], which lets a test take the first 1024 points
        // as the vectors of the nodes with small set.
        for (std::uint32_t i = 0; i < 2000; ++i)
            nodes.push_back(Node{id_of(i), "Doc",
                                 {{"small", PV::boolean(i < 1024)}, {"big", PV::boolean(i < 1025)}, {"few", PV::boolean(i < 5)}},
                                 NodeKind::Individual});
        ASSERT_TRUE(graph_->batch_insert_nodes(nodes));
        for (const auto& [id, v] : data_->points) ASSERT_TRUE((*graph_)->storage->put_node_embedding(Embedding::make(id, v, "m")));
    }
    static void TearDownTestSuite() {
        delete graph_;
        delete data_;
    }
    // A hook may capture locals of the test that set it, as the one recording `rounds` does; left
    // installed, it would refer to a dead object in the next test.
    void TearDown() override { embeddings::set_hooks_for_testing({}); }

    // With empty `props` the request still carries a filter object, but one without any condition.
    static HybridSearchRequest vector_request(std::vector<std::pair<std::string, PropertyValue>> props, std::size_t k = 10) {
        return {.vector = data_->queries[0], .model = "m", .k = k, .filter = HybridFilter{std::move(props), std::nullopt}};
    }

    static Graph* graph_;
    static Clustered* data_;
};
Graph* HybridLargeTest::graph_ = nullptr;
Clustered* HybridLargeTest::data_ = nullptr;

TEST_F(HybridLargeTest, TheThresholdChoosesTheVectorPath) {
    // Exactly 1024 nodes are allowed, the largest set that is still scanned exactly.
    auto exact = explain(*graph_, vector_request({{"small", PV::boolean(true)}}));
    ASSERT_TRUE(exact) << exact.error().to_string();
    EXPECT_EQ(exact->allowed_set_size, 1024u);
    EXPECT_EQ(exact->vector_path, VectorPath::ExactOverAllowed);
    Pairs allowed(data_->points.begin(), data_->points.begin() + 1024);
    auto truth = model_knn(allowed, data_->queries[0], 10);
    ASSERT_EQ(exact->hits.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(exact->hits[i].node_id, truth[i].node_id);
        // Without a text branch the fused order is the vector order, so rank and position agree.
        EXPECT_EQ(exact->hits[i].vector_rank, i);
        EXPECT_EQ(exact->hits[i].vector_distance, truth[i].distance);
    }
    // One more allowed node tips the choice to the filtered graph search. It is approximate, so
    // the hits are only checked for being allowed: ids below 1025.
    auto filtered = explain(*graph_, vector_request({{"big", PV::boolean(true)}}));
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->allowed_set_size, 1025u);
    EXPECT_EQ(filtered->vector_path, VectorPath::HnswFiltered);
    for (const auto& h : filtered->hits) EXPECT_LT(h.node_id, id_of(1025));
    // A filter without conditions counts as no filter: there is no allowed set, not a set of all
    // 2000 nodes.
    auto unfiltered = explain(*graph_, vector_request({}));
    ASSERT_TRUE(unfiltered);
    EXPECT_FALSE(unfiltered->allowed_set_size);
    EXPECT_EQ(unfiltered->vector_path, VectorPath::Unfiltered);

    // A small index answers a filtered search exactly but reports the filtered path.
    Graph small = open_with_registry();
    ASSERT_TRUE(small.write_node(Node{id_of(1), "Doc", {{"few", PV::boolean(true)}}, NodeKind::Individual}, false));
    ASSERT_TRUE(small.add_node_embedding(id_of(1), {1, 0}, "m"));
    // One allowed node is far below 1024, so the size of the allowed set alone does not lead to
    // ExactOverAllowed.
    auto s = explain(small, {.vector = std::vector<float>{1, 1}, .model = "m", .filter = HybridFilter{{{"few", PV::boolean(true)}}, std::nullopt}});
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->vector_path, VectorPath::HnswFiltered);
    EXPECT_EQ(s->hits.size(), 1u);
}

TEST_F(HybridLargeTest, TheFilteredSearchWidensFourfoldUpTo4096) {
    std::vector<std::uint64_t> rounds;
    // The hook gets the ef of each round of the filtered search, which the result itself does not
    // show.
    embeddings::set_hooks_for_testing({.filtered_round = [&](std::uint64_t ef) { rounds.push_back(ef); }});
    // 1025 allowed nodes cannot fill 300 x 4 candidates.
    auto wide = explain(*graph_, vector_request({{"big", PV::boolean(true)}}, 300));
    ASSERT_TRUE(wide);
    // k 300 asks for 1200 candidates, so ef starts there and not at 30. Four times that is 4800,
    // cut to 4096, and the search ends after that round.
    EXPECT_EQ(rounds, (std::vector<std::uint64_t>{1200, 4096}));
    // At most 1025 hits can exist for 1200 requested.
    EXPECT_TRUE(wide->vector->underfilled());
    // Five allowed points on the graph: 40 candidates, ef 30.
    rounds.clear();
    auto index = graph_->vector_search("m").value();
    std::vector<Uuid> five;
    for (std::uint32_t i = 0; i < 5; ++i) five.push_back(id_of(i));
    auto few = index->search_filtered(data_->queries[0], 40, 30, five);
    ASSERT_TRUE(few);
    // Starts at the larger of k 40 and ef 30, then grows fourfold; 2560 would become 10240 and is
    // cut to 4096. Five points can never fill 40 places, so every round is used.
    EXPECT_EQ(rounds, (std::vector<std::uint64_t>{40, 160, 640, 2560, 4096}));
    // An upper bound only, because the graph search need not reach all five.
    EXPECT_LE(few->size(), 5u);
}

TEST_F(HybridLargeTest, KZeroAndAnEmptyAllowedSet) {
    // Added to the shared graph, so it is dropped at the end: the refusal test expects a graph
    // without a full-text index.
    fulltext_index(*graph_, "Doc");
    script("zero", {{id_of(1), 1.0f}});
    auto zero = explain(*graph_, {.text = "zero", .vector = data_->queries[0], .model = "m", .k = 0});
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->hits.empty());
    // With k 0 both branches are reported as asked for 0 and returning 0, not as absent.
    EXPECT_EQ(zero->text, (BranchStats{0, 0}));
    EXPECT_EQ(zero->vector, (BranchStats{0, 0}));
    // The largest k: candidates saturate, and every size comes from what the branches found.
    auto all = explain(*graph_, {.text = "zero", .vector = data_->queries[0], .model = "m",
                                 .k = std::numeric_limits<std::size_t>::max()});
    ASSERT_TRUE(all) << all.error().to_string();
    // Multiplying this k by the overfetch would wrap around, so the product stays at the maximum.
    EXPECT_EQ(all->candidates, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(all->vector->returned, 2000u);
    // The one text hit, node 1, also has a vector, so the union of both branches is still 2000.
    EXPECT_EQ(all->hits.size(), 2000u);
    // A list value cannot be in the property index: nothing is allowed, nothing comes back.
    auto none = explain(*graph_, {.text = "zero", .vector = data_->queries[0], .model = "m",
                                  .filter = HybridFilter{{{"small", PV::list({PV::boolean(true)})}}, std::nullopt}});
    ASSERT_TRUE(none);
    // The set is present with size 0, unlike a missing set, which means no filter. It also keeps
    // out the text hit on node 1.
    EXPECT_EQ(none->allowed_set_size, 0u);
    EXPECT_TRUE(none->hits.empty());
    ASSERT_TRUE(graph_->drop_index("Doc_text"));
}

TEST_F(HybridLargeTest, RefusalTexts) {
    // The same text is expected without a filter, for 1024 allowed nodes, for 1025, and for a
    // label that no node has. The dimension is thus checked whichever vector path is chosen, even
    // when nothing is allowed.
    const std::string dim = "HnswIndex(m): query dimension 2 != index dimension 16";
    std::vector<std::pair<HybridSearchRequest, std::string>> cases = {
        {{}, "search_hybrid: provide at least one of `text` or `vector`"},
        {{.text = "x"},
         "Index error: search_hybrid: no full-text index exists — create one with `create index on <Label>(<property>) type "
         "fulltext`"},
        {{.text = "x", .text_index = "nope"}, "Index error: Index not found: nope"},
        {{.vector = std::vector<float>{1, 2}}, "search_hybrid: a `vector` needs the `model` of its embeddings"},
        {{.vector = std::vector<float>{1, 2}, .model = "m"}, dim},
        {{.vector = std::vector<float>{1, 2}, .model = "m", .filter = HybridFilter{{{"small", PV::boolean(true)}}, {}}}, dim},
        {{.vector = std::vector<float>{1, 2}, .model = "m", .filter = HybridFilter{{{"big", PV::boolean(true)}}, {}}}, dim},
        {{.vector = std::vector<float>{1, 2}, .model = "m", .filter = HybridFilter{{}, std::string("Nobody")}}, dim},
        {{.vector = std::vector<float>{1, 2}, .model = "ghost"}, "build_embedding_index: no embeddings found for model 'ghost'"},
    };
    for (const auto& [request, want] : cases) {
        auto r = graph_->search_hybrid_explain(request);
        ASSERT_FALSE(r) << want;
        EXPECT_EQ(r.error().to_string(), want);
    }
}

TEST_F(HybridLargeTest, AStoredZeroVectorIsLeftOutOfTheExactScanOverAllowedNodes) {
    // Written past the cache (the cached index keeps the old vector): only the stored one is read.
    auto& store = *(*graph_)->storage;
    // Kept so that the shared graph can be restored after the search.
    const auto original = store.get_node_embedding(id_of(5), "m").value();
    ASSERT_TRUE(store.put_node_embedding(Embedding::make(id_of(5), std::vector<float>(16, 0.0f), "m")));
    // k 2000 exceeds the 1024 allowed nodes, so a missing node was left out and not merely cut
    // off.
    auto r = explain(*graph_, vector_request({{"small", PV::boolean(true)}}, 2000));
    // Restored before the assertions, since a failing ASSERT would leave the test with the zero
    // vector still stored.
    ASSERT_TRUE(store.put_node_embedding(original));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->vector_path, VectorPath::ExactOverAllowed);
    // It has no direction, so no distance: every other allowed node is found, it is not.
    ASSERT_EQ(r->hits.size(), 1023u);
    for (const auto& hit : r->hits) EXPECT_NE(hit.node_id, id_of(5));
}

TEST(HybridDiscovery, TheFilterLabelChoosesTheFullTextIndex) {
    Graph g = open_with_registry();
    fulltext_index(g, "Doc");
    fulltext_index(g, "Note");
    ASSERT_TRUE(g.write_node(Node{id_of(1), "Note", {}, NodeKind::Individual}, false));
    // Node 1 is a Note and node 2 is never written. Both indexes answer this same ranking, so the
    // filter alone decides the hits: none for Doc, node 1 for Note.
    script("q", {{id_of(1), 1.0f}, {id_of(2), 0.5f}});
    for (const char* label : {"Doc", "Note"}) {
        auto r = explain(g, {.text = "q", .filter = HybridFilter{{}, std::string(label)}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text_index, std::string(label) + "_text");
        EXPECT_EQ(r->hits.size(), label == std::string("Note") ? 1u : 0u) << "only allowed nodes are ranked";
    }
}

// With an allowed set, the text branch takes the first admitted hits of the whole ranking,
// however it reads the ranking: in prefixes growing fourfold from the candidates when the index
// is the filter's label's own, else whole at once.
TEST(HybridDiscovery, TheTextBranchTakesTheFirstAdmittedHitsOfTheWholeRanking) {
    Graph g = open_with_registry();
    fulltext_index(g, "Doc");
    fulltext_index(g, "Note");
    // Ids 0..299: every seventh a Doc, the others Notes; the ranking lists them all, by id.
    std::vector<Node> nodes;
    ScoredList ranking;
    for (std::uint32_t i = 0; i < 300; ++i) {
        nodes.push_back(Node{id_of(i), i % 7 == 0 ? "Doc" : "Note", {}, NodeKind::Individual});
        // Scores fall from 300 to 1 with no ties, so position i of the ranking is node i.
        ranking.push_back({id_of(i), 300.0f - static_cast<float>(i)});
    }
    ASSERT_TRUE(g.batch_insert_nodes(nodes));
    script("q", ranking);
    using Asks = std::vector<std::optional<std::size_t>>;
    // `asks` is the exact sequence of lengths expected from the index. For 20 Notes, the first 20
    // entries include Docs 0, 7 and 14 and leave only 17, so a second request for 80 follows.
    struct Case {
        const char* label;
        std::optional<std::string> index;
        std::size_t candidates;
        Asks asks;
    } cases[] = {
        {"Doc", std::nullopt, 4, {4, 16, 64}},       // Docs 0, 7, 14 among the first 16
        {"Doc", std::nullopt, 40, {40, 160, 640}},   // the 40th Doc (273) in the last, short answer
        {"Note", std::nullopt, 20, {20, 80}},
        {"Doc", std::string("Note_text"), 12, {std::nullopt}},  // another label's index: read whole
    };
    // Rebuilds the number from the last two bytes of the id, high byte first, which is enough for
    // ids up to 299, and applies the same rule of seven as above.
    const auto label_of = [](const Uuid& id) { return (id.bytes[14] << 8 | id.bytes[15]) % 7 == 0 ? "Doc" : "Note"; };
    for (const auto& c : cases) {
        {
            // The lock has its own block because the search below takes the same mutex inside the
            // index; holding it longer would deadlock.
            std::lock_guard lock(g_script_mutex);
            g_asked.clear();
        }
        // One candidate per hit, so that every hit the text branch takes is listed.
        HybridSearchRequest r{.text = "q", .k = c.candidates, .filter = HybridFilter{{}, std::string(c.label)},
                              .text_index = c.index, .overfetch = 1};
        auto found = explain(g, r);
        ASSERT_TRUE(found) << found.error().to_string();
        // Ranks count the admitted hits only: for label Doc, node 7 has rank 1 although it stands
        // at position 7 of the ranking.
        std::vector<std::pair<std::size_t, Uuid>> expected;
        for (const auto& hit : ranking)
            if (expected.size() < c.candidates && label_of(hit.id) == std::string(c.label))
                expected.emplace_back(expected.size(), hit.id);
        std::vector<std::pair<std::size_t, Uuid>> got;
        // Every hit has a text rank here, as the request has no vector, so the optional can be
        // read directly.
        for (const auto& hit : found->hits) got.emplace_back(*hit.text_rank, hit.node_id);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << c.label << " " << c.candidates;
        std::lock_guard lock(g_script_mutex);
        EXPECT_EQ(g_asked, c.asks) << c.label << " " << c.candidates;
    }
}

}  // namespace
}  // namespace vetchdb
