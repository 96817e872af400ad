// Values of PageRank, degree, clustering, betweenness and shortest path on small graphs whose
// results are known exactly, including the floating-point bits where they are fixed.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "algorithms/betweenness.hpp"
#include "algorithms/clustering.hpp"
#include "algorithms/degree.hpp"
#include "algorithms/pagerank.hpp"
#include "algorithms/shortest_path.hpp"
#include "base/log.hpp"
#include "test_graphs.hpp"

namespace vetchdb::algorithms {
namespace {

using test::edges;
using test::letter;
using test::letters;

// Log target under which PageRank reports convergence.
constexpr const char* kPageRankTarget = "vetchdb::algorithms::pagerank";

// A capture may hold records from other code too, so only Info records of the PageRank target are
// kept, in the order they were captured.
std::vector<std::string> convergence_lines(const base::log::CaptureSink& capture) {
    std::vector<std::string> lines;
    for (const auto& r : capture.records())
        if (r.target == kPageRankTarget && r.level == base::log::Level::Info) lines.push_back(r.message);
    return lines;
}

// The rank starts at 1 and has no incoming edge, so the first iteration sets it to 1 - 0.85, which
// in doubles is 0.15000000000000002 and not the literal 0.15. The second iteration changes
// nothing, hence convergence after 2.
TEST(PageRank, SingleNodeGivesFifteenHundredthsBitForBit) {
    base::log::CaptureSink capture;
    auto ranks = pagerank::compute(letters("A"), {}, 0.85, 100, 0.000001);
    ASSERT_TRUE(ranks.has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ranks->at(letter('A'))),
              std::bit_cast<std::uint64_t>(0.15000000000000002));
    EXPECT_EQ(convergence_lines(capture), std::vector<std::string>{"PageRank converged after 2 iterations"});
}

TEST(PageRank, KnownGraphs) {
    struct Case {
        const char* name;
        std::string nodes;
        std::string edges;
        std::vector<std::pair<char, double>> expected;
        int converged_after;  // 0: no convergence line
    };
    // For one edge, both ranks start at 0.5 and the base is 0.15 / 2 = 0.075. The first iteration
    // gives B 0.5 * 0.85 + 0.075 = 0.5, the second 0.075 * 0.85 + 0.075 = 0.13875, and the third
    // confirms it. The self-loop and the cycle start at their fixed point and need one iteration.
    const std::vector<Case> cases = {
        {"one edge", "AB", "AB", {{'A', 0.075}, {'B', 0.13875}}, 3},
        {"self-loop", "A", "AA", {{'A', 1.0}}, 1},
        {"cycle", "ABC", "AB BC CA", {{'A', 1.0 / 3}, {'B', 1.0 / 3}, {'C', 1.0 / 3}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::log::CaptureSink capture;
        auto ranks = pagerank::compute(letters(c.nodes), edges(c.edges), 0.85, 100, 0.000001);
        ASSERT_TRUE(ranks.has_value());
        // Comparing sizes first means an extra entry fails the case, which the lookups below would
        // not notice.
        ASSERT_EQ(ranks->size(), c.expected.size());
        for (auto [node, value] : c.expected) EXPECT_DOUBLE_EQ(ranks->at(letter(node)), value) << node;
        EXPECT_EQ(convergence_lines(capture),
                  std::vector<std::string>{fmt::format("PageRank converged after {} iterations", c.converged_after)});
    }
}

// A has three outgoing edges, two of them to B, so B gets two thirds of what A passes on and C one
// third. A single iteration keeps the start value 1/3 visible in the expected numbers.
TEST(PageRank, ParallelEdgesCountOneByOne) {
    auto ranks = pagerank::compute(letters("ABC"), edges("AB AB AC"), 0.85, 1, 0.0);
    ASSERT_TRUE(ranks.has_value());
    const double base = 0.15 / 3;
    EXPECT_DOUBLE_EQ(ranks->at(letter('B')), (1.0 / 3) * (2.0 / 3) * 0.85 + base);
    EXPECT_DOUBLE_EQ(ranks->at(letter('C')), (1.0 / 3) * (1.0 / 3) * 0.85 + base);
    EXPECT_DOUBLE_EQ(ranks->at(letter('A')), base);
}

TEST(PageRank, ZeroIterationsOrNoConvergenceLogsNothing) {
    base::log::CaptureSink capture;
    auto zero = pagerank::compute(letters("ABC"), edges("AB"), 0.85, 0, 0.000001);
    ASSERT_TRUE(zero.has_value());
    // Without an iteration the start value 1/n is returned untouched, so exact equality holds.
    for (auto& [id, value] : *zero) EXPECT_EQ(value, 1.0 / 3);
    // Two iterations of the a -> b graph: not yet converged (it needs three).
    auto bounded = pagerank::compute(letters("AB"), edges("AB"), 0.85, 2, 0.000001);
    ASSERT_TRUE(bounded.has_value());
    EXPECT_DOUBLE_EQ(bounded->at(letter('A')), 0.075);
    // The second iteration still moves B from 0.5 to 0.13875, far more than the tolerance, so the
    // limit ends the run before convergence.
    EXPECT_DOUBLE_EQ(bounded->at(letter('B')), 0.075 * 0.85 + 0.075);
    // One capture spans both runs, so neither may have logged a convergence line.
    EXPECT_TRUE(convergence_lines(capture).empty());
}

TEST(PageRank, DanglingEndPoints) {
    // A target outside the node list carries rank away but is harmless.
    auto away = pagerank::compute(letters("AB"), edges("AB AZ"), 0.85, 100, 0.000001);
    ASSERT_TRUE(away.has_value());
    EXPECT_EQ(away->size(), 2u);
    EXPECT_DOUBLE_EQ(away->at(letter('A')), 0.075);
    // The edge to Z counts in A's out-degree of 2, so B receives only half: 0.075 + 0.85 * 0.075 /
    // 2 = 0.106875.
    EXPECT_DOUBLE_EQ(away->at(letter('B')), 0.075 + 0.85 * 0.075 / 2);
    // A source outside the node list feeding a node fails the run, unless no iteration runs.
    auto failed = pagerank::compute(letters("AB"), edges("ZB"), 0.85, 100, 0.000001);
    ASSERT_FALSE(failed.has_value());
    // The error names the id that is missing from the node list.
    EXPECT_NE(failed.error().message.find(letter('Z').to_string()), std::string::npos);
    EXPECT_TRUE(pagerank::compute(letters("AB"), edges("ZB"), 0.85, 0, 0.000001).has_value());
    // Both ends outside: never read.
    EXPECT_TRUE(pagerank::compute(letters("AB"), edges("ZY"), 0.85, 100, 0.000001).has_value());
}

TEST(Degree, CountsByDirectionAndNormalisation) {
    struct Case {
        const char* name;
        std::string nodes, edges;
        bool normalized;
        degree::DegreeDirection direction;
        std::vector<std::pair<char, double>> expected;  // the whole map
    };
    using D = degree::DegreeDirection;
    // Both adds one for each end, so a self-loop counts 2. Normalising divides by n - 1: B on the
    // three-node path gets 2 / 2 = 1, while a single node keeps its raw count, as the divisor
    // would be zero. An outside id gets an entry only if the chosen direction counts it: Z appears
    // for "AZ" with Both, but not for "ZA" with In.
    const std::vector<Case> cases = {
        {"path both", "ABC", "AB BC", false, D::Both, {{'A', 1}, {'B', 2}, {'C', 1}}},
        {"path in", "ABC", "AB BC", false, D::In, {{'A', 0}, {'B', 1}, {'C', 1}}},
        {"path out", "ABC", "AB BC", false, D::Out, {{'A', 1}, {'B', 1}, {'C', 0}}},
        {"normalised three", "ABC", "AB BC", true, D::Both, {{'A', 0.5}, {'B', 1}, {'C', 0.5}}},
        {"normalised single", "A", "AA", true, D::Both, {{'A', 2}}},
        {"self-loop in", "A", "AA", false, D::In, {{'A', 1}}},
        {"parallel", "AB", "AB AB", false, D::Both, {{'A', 2}, {'B', 2}}},
        {"isolated", "AB", "", false, D::Both, {{'A', 0}, {'B', 0}}},
        {"outside end", "AB", "AZ", true, D::Both, {{'A', 1}, {'B', 0}, {'Z', 1}}},
        {"outside end not counted", "AB", "ZA", false, D::In, {{'A', 1}, {'B', 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = degree::compute(letters(c.nodes), edges(c.edges), c.normalized, c.direction);
        // The size check rejects entries for ids that should not be in the map.
        ASSERT_EQ(result.size(), c.expected.size());
        for (auto [node, value] : c.expected) EXPECT_EQ(result.at(letter(node)), value) << node;
    }
}

TEST(Clustering, KnownGraphs) {
    struct Case {
        const char* name;
        std::string nodes, edges;
        std::vector<std::pair<char, double>> expected;
    };
    // Direction and repeated edges do not matter, but a self-loop makes a node its own neighbour.
    // In "AA AB", A has the neighbours A and B, and that one pair is linked by the edge AB, giving
    // 1. B has a single neighbour, so there is no pair and the result is 0.
    const std::vector<Case> cases = {
        {"triangle", "ABC", "AB BC CA", {{'A', 1}, {'B', 1}, {'C', 1}}},
        {"path", "ABC", "AB BC", {{'A', 0}, {'B', 0}, {'C', 0}}},
        {"star", "ABCD", "AB AC AD", {{'A', 0}, {'B', 0}, {'C', 0}, {'D', 0}}},
        {"both directions count once", "ABC", "AB BA BC CA", {{'A', 1}, {'B', 1}, {'C', 1}}},
        {"self-loop", "AB", "AA AB", {{'A', 1}, {'B', 0}}},
        {"isolated", "ABCD", "AB BC CA", {{'D', 0}, {'A', 1}, {'B', 1}, {'C', 1}}},
        // Centre A with four neighbours, two of the six pairs linked.
        {"partial", "ABCDE", "AB AC AD AE BC DE", {{'A', 2.0 / 6}, {'B', 1}, {'C', 1}, {'D', 1}, {'E', 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = clustering::compute(letters(c.nodes), edges(c.edges));
        ASSERT_EQ(result.size(), c.expected.size());
        for (auto [node, value] : c.expected) EXPECT_DOUBLE_EQ(result.at(letter(node)), value) << node;
    }
}

// A hub whose neighbours are all linked in pairs: with 70,000 neighbours there are 35,000 linked
// pairs and 2,449,965,000 pairs in all; a 32-bit pair count would wrap to a negative number.
TEST(Clustering, HubWithMoreThan65536NeighboursUsesWideCounts) {
    // Must be even, so that every neighbour gets a partner: 1 with 2, 3 with 4, and so on.
    const unsigned k = 70000;
    std::vector<Uuid> nodes{test::id(0)};
    std::vector<EdgeEnds> hub_edges;
    for (unsigned i = 1; i <= k; ++i) {
        nodes.push_back(test::id(i));
        hub_edges.push_back({test::id(0), test::id(i)});
        if (i % 2 == 0) hub_edges.push_back({test::id(i - 1), test::id(i)});
    }
    auto result = clustering::compute(nodes, hub_edges);
    // The product is widened before multiplying, because 70,000 * 69,999 = 4,899,930,000 already
    // exceeds 32 unsigned bits before it is halved.
    const double pairs = static_cast<double>(std::uint64_t{k} * (k - 1) / 2);
    EXPECT_EQ(result.at(test::id(0)), 35000.0 / pairs);
    EXPECT_GT(result.at(test::id(0)), 0.0);
    // Node 1 has just the hub and node 2 as neighbours, and they are linked: one pair of one.
    EXPECT_EQ(result.at(test::id(1)), 1.0);
}

TEST(Betweenness, KnownGraphs) {
    struct Case {
        const char* name;
        std::string nodes, edges;
        bool normalized;
        std::vector<std::pair<char, double>> expected;
    };
    // Edges work in both directions and each ordered pair counts, so the middle of a path scores
    // 2, divided by (n - 1) * (n - 2) when normalised. With two nodes that divisor is zero and the
    // scores stay 0. Parallel edges multiply paths: in the doubled square, A reaches C by two
    // paths through B and one through D, so B gets 2/3 in each direction, 4/3 in all, and D gets
    // 2/3.
    const std::vector<Case> cases = {
        {"path normalised", "ABC", "AB BC", true, {{'A', 0}, {'B', 1}, {'C', 0}}},
        {"path raw", "ABC", "AB BC", false, {{'A', 0}, {'B', 2}, {'C', 0}}},
        {"reversed path", "ABC", "BA CB", false, {{'A', 0}, {'B', 2}, {'C', 0}}},
        {"pair", "AB", "AB", true, {{'A', 0}, {'B', 0}}},
        {"star raw", "CABD", "CA CB CD", false, {{'C', 6}, {'A', 0}, {'B', 0}, {'D', 0}}},
        {"star normalised", "CABD", "CA CB CD", true, {{'C', 1}, {'A', 0}, {'B', 0}, {'D', 0}}},
        {"square", "ABCD", "AB BC CD DA", false, {{'A', 1}, {'B', 1}, {'C', 1}, {'D', 1}}},
        {"square doubled edge", "ABCD", "AB AB BC CD DA", false,
         {{'A', 4.0 / 3}, {'B', 4.0 / 3}, {'C', 2.0 / 3}, {'D', 2.0 / 3}}},
        {"doubled path edge", "ABC", "AB AB BC", false, {{'A', 0}, {'B', 2}, {'C', 0}}},
        {"self-loop", "ABC", "AB BB BC", false, {{'A', 0}, {'B', 2}, {'C', 0}}},
        {"isolated counts in n", "ABCZ", "AB BC", true, {{'A', 0}, {'B', 1.0 / 3}, {'C', 0}, {'Z', 0}}},
        {"unreachable outside pair", "ABC", "AB BC YZ", false, {{'A', 0}, {'B', 2}, {'C', 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = betweenness::compute(letters(c.nodes), edges(c.edges), c.normalized);
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->size(), c.expected.size());
        for (auto [node, value] : c.expected) EXPECT_DOUBLE_EQ(result->at(letter(node)), value) << node;
    }
}

// B is a node, so the search from the node list reaches Z and fails. An edge with both ends
// outside is never reached, as the "unreachable outside pair" case shows.
TEST(Betweenness, EndPointOutsideTheNodesFails) {
    auto result = betweenness::compute(letters("AB"), edges("AB BZ"), true);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find(letter('Z').to_string()), std::string::npos);
}

TEST(ShortestPath, Costs) {
    struct Case {
        const char* name;
        std::string edges;
        char from, to;
        double cost;  // -1: no path
    };
    // Cost is the number of edges walked along their direction. Equal ends cost 0 whether or not
    // the id occurs in an edge, and a shortcut wins over the longer route.
    const std::vector<Case> cases = {
        {"along", "AB BC", 'A', 'C', 2.0},
        {"against", "AB BC", 'C', 'A', -1.0},
        {"itself", "AB BC", 'B', 'B', 0.0},
        {"itself unknown", "", 'Q', 'Q', 0.0},
        {"no edges", "", 'A', 'B', -1.0},
        {"shortcut", "AB BC AC", 'A', 'C', 1.0},
        {"parallel and loops", "AA AB AB BB BC", 'A', 'C', 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = shortest_path::compute(letter(c.from), letter(c.to), edges(c.edges));
        // A real cost cannot be negative, so -1 can stand for a missing path in the same
        // comparison.
        EXPECT_EQ(found ? found->cost : -1.0, c.cost);
        if (found) {
            EXPECT_EQ(found->path.front(), letter(c.from));
            EXPECT_EQ(found->path.back(), letter(c.to));
            // The path lists both ends, so it has one node more than edges: cost 2 means three
            // nodes, cost 0 just the start.
            EXPECT_EQ(found->path.size(), static_cast<std::size_t>(c.cost) + 1);
        }
    }
    // The table checks only the ends and length of a path; here the node in the middle and the
    // order are checked too.
    auto path = shortest_path::compute(letter('A'), letter('C'), edges("AB BC"));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->path, letters("ABC"));
}

}  // namespace
}  // namespace vetchdb::algorithms
