// The fast computations against literal, map-based evaluations of the definitions on random
// multigraphs (self-loops, parallel and opposite edges, isolated nodes, end points outside the
// node list where the algorithm allows them): results must agree bit for bit.
#include <gtest/gtest.h>

#include "algorithms/betweenness.hpp"
#include "algorithms/community.hpp"
#include "algorithms/pagerank.hpp"
#include "reference.hpp"

namespace vetchdb::algorithms {
namespace {

using namespace reference;

struct Shape {
    std::size_t n, m;
};
const Shape kShapes[] = {{1, 0}, {2, 1}, {5, 4}, {12, 20}, {30, 45}, {60, 150}, {80, 100}, {40, 300}};

TEST(Reference, PageRankMatchesBitForBit) {
    std::mt19937_64 rng(101);
    for (auto [n, m] : kShapes) {
        for (int round = 0; round < 4; ++round) {
            // Targets outside the node list only: sources outside it fail the run.
            auto g = random_graph(rng, n, m, 0, round);
            for (std::size_t i = 0; i < static_cast<std::size_t>(round); ++i) {
                Uuid far;
                far.bytes[3] = static_cast<std::uint8_t>(i + 1);
                g.edges.push_back({g.nodes[i % n], far});
            }
            for (std::uint64_t iterations : {1, 7, 100}) {
                auto actual = pagerank::compute(g.nodes, g.edges, 0.85, iterations, 0.000001);
                ASSERT_TRUE(actual.has_value());
                expect_identical(*actual, reference_pagerank(g.nodes, g.edges, 0.85, iterations, 0.000001));
            }
        }
    }
}

// A graph large enough for the iterations to run in parts: the same bits as one pass.
TEST(Reference, PageRankInPartsMatchesBitForBit) {
    std::mt19937_64 rng(103);
    auto g = random_graph(rng, 30000, 270000, 0, 7);
    Uuid far;
    far.bytes[3] = 1;
    g.edges.push_back({g.nodes[5], far});
    for (std::uint64_t iterations : {2, 100}) {
        auto actual = pagerank::compute(g.nodes, g.edges, 0.85, iterations, 0.000001);
        ASSERT_TRUE(actual.has_value());
        expect_identical(*actual, reference_pagerank(g.nodes, g.edges, 0.85, iterations, 0.000001));
    }
}

TEST(Reference, BetweennessMatchesBitForBit) {
    std::mt19937_64 rng(202);
    for (auto [n, m] : kShapes) {
        for (int round = 0; round < 3; ++round) {
            auto g = random_graph(rng, n, m, 0, round);
            for (bool normalized : {false, true}) {
                auto actual = betweenness::compute(g.nodes, g.edges, normalized);
                ASSERT_TRUE(actual.has_value());
                expect_identical(*actual, reference_betweenness(g.nodes, g.edges, normalized));
            }
        }
    }
}

TEST(Reference, LouvainMatches) {
    std::mt19937_64 rng(303);
    for (auto [n, m] : kShapes) {
        for (int round = 0; round < 4; ++round) {
            auto g = random_graph(rng, n, m, round, round);
            for (std::uint64_t passes : {1, 2, 100}) {
                for (double resolution : {1.0, 0.5}) {
                    auto actual = community::compute(g.nodes, g.edges, resolution, passes, 0.0001);
                    expect_identical(actual, reference_louvain(g.nodes, g.edges, resolution, passes, 0.0001));
                }
            }
        }
    }
}

TEST(Reference, LeidenMatches) {
    std::mt19937_64 rng(404);
    for (auto [n, m] : kShapes) {
        for (int round = 0; round < 4; ++round) {
            auto g = random_graph(rng, n, m, 0, round);
            for (std::uint64_t iterations : {1, 2, 10}) {
                for (double gamma : {0.1, 0.02, 0.4}) {
                    auto actual = community::LeidenCommunity{gamma, iterations, 1e-9}.detect(g.nodes, g.edges);
                    ASSERT_TRUE(actual.has_value());
                    expect_identical(*actual, reference_leiden(g.nodes, g.edges, gamma, iterations, 1e-9));
                }
            }
        }
    }
}

}  // namespace
}  // namespace vetchdb::algorithms
