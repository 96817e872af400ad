// Long runs: every algorithm on a 100,000-node graph with 500,000 edges (betweenness from a
// sample of sources), checked for the invariants of its result, and the comparison of the
// community methods with their literal definitions on graphs of a few hundred nodes.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "algorithms/clustering.hpp"
#include "algorithms/community.hpp"
#include "algorithms/degree.hpp"
#include "algorithms/internal/betweenness_sources.hpp"
#include "algorithms/pagerank.hpp"
#include "reference.hpp"

namespace vetchdb::algorithms {
namespace {

// Plain input for the compute functions, which take the two lists directly, without a view.
struct Graph {
    std::vector<Uuid> nodes;
    std::vector<EdgeEnds> edges;
};

// The seed fixes the whole graph: ids come first, then the edges, with source drawn before target
// because braced initialisers are evaluated left to right. Ends are drawn independently, so
// self-loops and parallel edges can occur. `n` must not be zero when edges are requested, as it is
// the divisor.
Graph random_graph(std::size_t n, std::size_t m, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Graph g;
    for (std::size_t i = 0; i < n; ++i) {
        Uuid u;
        for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
        g.nodes.push_back(u);
    }
    for (std::size_t i = 0; i < m; ++i) g.edges.push_back({g.nodes[rng() % n], g.nodes[rng() % n]});
    return g;
}

// The set is sorted, so its last element is the highest number: {0, 1, 2} passes with 2 + 1 = 3,
// while {0, 2} fails with 3 against 2. The map must not be empty, because the last element is read
// unconditionally.
std::uint64_t community_count(const CommunityMap& map) {
    std::set<std::uint64_t> numbers;
    for (auto& [id, c] : map) numbers.insert(c);
    // Dense numbering: 0 .. count - 1.
    EXPECT_EQ(*numbers.rbegin() + 1, numbers.size());
    return numbers.size();
}

TEST(Scale, HundredThousandNodes) {
    const Graph g = random_graph(100000, 500000, 11);

    auto ranks = pagerank::compute(g.nodes, g.edges, 0.85, 100, 0.000001);
    ASSERT_TRUE(ranks.has_value());
    double sum = 0.0;
    for (auto& [id, r] : *ranks) {
        // Every node receives at least (1 - 0.85) / n = 0.0000015; the factor leaves room for
        // rounding.
        EXPECT_GE(r, 0.15 / 100000 * 0.999999);
        sum += r;
    }
    // The total may fall below 1, since nodes without outgoing edges pass no rank on, so only the
    // upper bound is checked.
    EXPECT_LE(sum, 1.0 + 1e-9);

    auto degrees = degree::compute(g.nodes, g.edges, false, degree::DegreeDirection::Both);
    double ends = 0.0;
    for (auto& [id, d] : degrees) ends += d;
    // Each of the 500,000 edges adds two ends, a self-loop included. Whole numbers of this size
    // are exact in a double, so the comparison needs no tolerance.
    EXPECT_EQ(ends, 1000000.0);

    auto coefficients = clustering::compute(g.nodes, g.edges);
    for (auto& [id, c] : coefficients) ASSERT_TRUE(c >= 0.0 && c <= 1.0);

    auto louvain = community::compute(g.nodes, g.edges, 1.0, 100, 0.0);
    EXPECT_EQ(louvain.size(), g.nodes.size());
    // Fewer communities than nodes means that at least one merge took place.
    EXPECT_LT(community_count(louvain), g.nodes.size());

    auto leiden = community::LeidenCommunity{}.detect(g.nodes, g.edges);
    ASSERT_TRUE(leiden.has_value());
    EXPECT_EQ(leiden->size(), g.nodes.size());
    EXPECT_LT(community_count(*leiden), g.nodes.size());

    std::vector<Uuid> sources(g.nodes.begin(), g.nodes.begin() + 20);
    auto between = internal::betweenness_from_sources(g.nodes, g.edges, sources);
    ASSERT_TRUE(between.has_value());
}

// One generator serves all shapes, so changing a shape also changes the graphs after it. The
// `reference::` prefix picks the shared generator over the local random_graph.
TEST(Scale, CommunityMethodsMatchTheirDefinitionsOnLargerGraphs) {
    std::mt19937_64 rng(505);
    const std::pair<std::size_t, std::size_t> shapes[] = {{200, 400}, {300, 1500}, {400, 800}};
    for (auto [n, m] : shapes) {
        auto g = reference::random_graph(rng, n, m, 0, 3);
        reference::expect_identical(community::compute(g.nodes, g.edges, 1.0, 100, 0.0),
                                    reference::reference_louvain(g.nodes, g.edges, 1.0, 100, 0.0));
        for (double gamma : {0.1, 0.03}) {
            auto leiden = community::LeidenCommunity{gamma, 10, 1e-9}.detect(g.nodes, g.edges);
            ASSERT_TRUE(leiden.has_value());
            reference::expect_identical(*leiden, reference::reference_leiden(g.nodes, g.edges, gamma, 10, 1e-9));
        }
    }
}

}  // namespace
}  // namespace vetchdb::algorithms
