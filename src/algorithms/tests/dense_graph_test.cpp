// A graph numbered by its reader (DenseGraphBuilder) and the entries that take one: the numbering
// rule (nodes in list order or ascending, then outside end points by first appearance), and the
// scores and partitions of the dense entries against the list entries on the same lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "algorithms/community.hpp"
#include "algorithms/dense_graph.hpp"
#include "algorithms/pagerank.hpp"

namespace vetchdb::algorithms {
namespace {

// Generates random node and edge lists and sends them down two roads, the list entries and a graph
// numbered by build(), whose results must match exactly. The numbering test works out the expected
// ids by plain linear search and then maps each numbered edge back to its ids. closed_lists()
// filters the output of random_lists() for the comparison of values, while the failure test keeps
// the unfiltered lists. That last test also uses the global task hook to count started tasks.
struct Lists {
    std::vector<Uuid> nodes;
    std::vector<EdgeEnds> edges;
};

Uuid random_id(std::mt19937_64& rng) {
    Uuid u;
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
    return u;
}

// memcmp compares the bytes as unsigned values from the first one on, which is the ascending order
// the tests expect.
bool id_less(const Uuid& a, const Uuid& b) { return std::memcmp(a.bytes.data(), b.bytes.data(), 16) < 0; }

// 60 nodes (one listed twice) in random order, 6 end points outside the list, 400 edges with
// self-loops and repeats; `by_source` groups the edges by source as an adjacency tree does.
Lists random_lists(unsigned seed, bool by_source) {
    std::mt19937_64 rng(seed);
    Lists lists;
    for (int i = 0; i < 60; ++i) lists.nodes.push_back(random_id(rng));
    // The repeated entry makes 61 list entries for 60 distinct nodes, so a builder that numbered
    // it twice would be caught.
    lists.nodes.push_back(lists.nodes[17]);
    std::vector<Uuid> ends = lists.nodes;
    for (int i = 0; i < 6; ++i) ends.push_back(random_id(rng));
    for (int i = 0; i < 400; ++i) {
        const Uuid& a = ends[rng() % ends.size()];
        // Every fiftieth edge is a forced self-loop, which makes at least 8 of the 400.
        lists.edges.push_back({a, i % 50 == 0 ? a : ends[rng() % ends.size()]});
    }
    if (by_source) {
        // A stable sort keeps edges of one source in the order they were drawn.
        std::stable_sort(lists.edges.begin(), lists.edges.end(),
                         [](const EdgeEnds& a, const EdgeEnds& b) { return id_less(a.source, b.source); });
    }
    return lists;
}

DenseGraph build(const Lists& lists, bool ascending) {
    DenseGraphBuilder builder;
    for (const Uuid& id : lists.nodes) builder.add_node(id);
    // The ascending numbering comes after the last node and before the first edge, so that ids
    // first met in edges are numbered behind all listed nodes.
    if (ascending) builder.number_ascending();
    for (const EdgeEnds& edge : lists.edges) builder.add_edge(edge.source, edge.target);
    return builder.finish();
}

TEST(DenseGraph, NumbersNodesThenOutsideEndsByFirstAppearance) {
    for (const bool ascending : {false, true}) {
        for (const bool by_source : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "ascending " << ascending << " by_source " << by_source);
            const Lists lists = random_lists(3, by_source);
            std::vector<Uuid> expected;
            for (const Uuid& id : lists.nodes) {
                if (std::find(expected.begin(), expected.end(), id) == expected.end()) expected.push_back(id);
            }
            // Sorting happens before the outside ends are appended, so those stay in order of
            // first appearance even in ascending mode.
            if (ascending) std::sort(expected.begin(), expected.end(), id_less);
            const std::size_t listed = expected.size();
            for (const EdgeEnds& edge : lists.edges) {
                // The source is looked at before the target, which decides the numbers when one
                // edge brings in two new ids.
                for (const Uuid* end : {&edge.source, &edge.target}) {
                    if (std::find(expected.begin(), expected.end(), *end) == expected.end()) expected.push_back(*end);
                }
            }
            const DenseGraph graph = build(lists, ascending);
            EXPECT_EQ(graph.ids, expected);
            EXPECT_EQ(graph.node_count, listed);
            EXPECT_EQ(graph.ascending, ascending);
            // The loop below indexes by the edge list, so a length mismatch has to stop the test
            // here.
            ASSERT_EQ(graph.sources.size(), lists.edges.size());
            for (std::size_t e = 0; e < lists.edges.size(); ++e) {
                EXPECT_EQ(graph.ids[graph.sources[e]], lists.edges[e].source);
                EXPECT_EQ(graph.ids[graph.targets[e]], lists.edges[e].target);
            }
        }
    }
}

// Edges among listed nodes only (an outside source fails PageRank on both roads).
Lists closed_lists(unsigned seed, bool by_source) {
    Lists lists = random_lists(seed, by_source);
    const auto outside = [&](const Uuid& id) {
        return std::find(lists.nodes.begin(), lists.nodes.end(), id) == lists.nodes.end();
    };
    // The source alone decides. An edge from a listed node to an outside target stays in, so the
    // comparisons below cover such targets too.
    std::erase_if(lists.edges, [&](const EdgeEnds& edge) { return outside(edge.source); });
    return lists;
}

TEST(DenseGraph, DenseEntriesGiveTheListEntriesValues) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        for (const bool ascending : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " ascending " << ascending);
            // Seed 2 gives edges grouped by source; seeds 1 and 3 leave them in random order.
            const Lists lists = closed_lists(seed, seed % 2 == 0);
            const ScoreMap ranks = *pagerank::compute(lists.nodes, lists.edges, 0.85, 100, 1e-6);
            const auto dense_ranks = pagerank::pagerank_dense(build(lists, ascending), 0.85, 100, 1e-6);
            ASSERT_TRUE(dense_ranks.has_value()) << dense_ranks.error();
            EXPECT_EQ(*dense_ranks, ranks);  // bit for bit
            const CommunityMap numbers = community::compute(lists.nodes, lists.edges, 1.0, 100, 0.0001);
            const auto dense_numbers =
                community::detect_communities_dense(build(lists, ascending), 1.0, 100, 0.0001);
            ASSERT_TRUE(dense_numbers.has_value()) << dense_numbers.error();
            EXPECT_EQ(*dense_numbers, numbers);
        }
    }
}

TEST(DenseGraph, FailuresAndEmptyGraphs) {
    int tasks = 0;
    // The hook counts tasks, which shows below that empty graphs return without starting one.
    set_task_hook_for_testing([&tasks](std::string_view) { ++tasks; });
    EXPECT_TRUE(pagerank::pagerank_dense(DenseGraph{}, 0.85, 100, 1e-6)->empty());
    EXPECT_TRUE(community::detect_communities_dense(DenseGraph{}, 1.0, 100, 1e-4)->empty());
    EXPECT_EQ(tasks, 0);
    const Lists lists = random_lists(5, true);  // outside sources feed listed targets
    const auto failed = pagerank::pagerank_dense(build(lists, false), 0.85, 100, 1e-6);
    ASSERT_FALSE(failed.has_value());
    const auto listed = pagerank::compute(lists.nodes, lists.edges, 0.85, 100, 1e-6);
    ASSERT_FALSE(listed.has_value());
    // Position 0 means the message begins with the prefix; the check after it requires the list
    // entry's own message inside.
    EXPECT_EQ(failed.error().find("pagerank join error: "), 0u) << failed.error();
    EXPECT_NE(failed.error().find(listed.error().message), std::string::npos) << failed.error();
    // The one task belongs to the failed dense run; the direct call to compute() adds none.
    EXPECT_EQ(tasks, 1);
    // The hook refers to the local counter and must not outlive it.
    set_task_hook_for_testing(nullptr);
}

}  // namespace
}  // namespace vetchdb::algorithms
