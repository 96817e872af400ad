// Times PageRank, Louvain-style communities, Leiden and betweenness of this library on a graph
// read from a file written by bench.py, and prints one JSON object with the seconds of each.
//
// Usage: algorithms-bench GRAPH_FILE [SOURCES_FILE]
//   GRAPH_FILE: little-endian u64 node count, u64 edge count, then per edge u32 source and u32
//   target (node indices). SOURCES_FILE: u64 count, then u32 node indices; when given,
//   betweenness runs from those sources only (raw sums), else from every node.
// Node i gets a fixed pseudo-random id, so the id order (which the community methods follow)
// is unrelated to the index order (graph_file.hpp).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "algorithms/betweenness.hpp"
#include "algorithms/community.hpp"
#include "algorithms/internal/betweenness_sources.hpp"
#include "algorithms/pagerank.hpp"
#include "graph_file.hpp"

using namespace vetchdb::algorithms;

namespace {

using algorithms_bench::read_value;

template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s GRAPH_FILE [SOURCES_FILE]\n", argv[0]);
        return 2;
    }
    const auto graph = algorithms_bench::read_graph_file(argv[1], 20261213);
    if (!graph) return 1;
    const auto& [nodes, edges] = *graph;
    std::vector<Uuid> sources;
    if (argc > 2) {
        std::ifstream sin(argv[2], std::ios::binary);
        std::uint64_t k = 0;
        read_value(sin, k);
        for (std::uint64_t i = 0; i < k; ++i) {
            std::uint32_t s = 0;
            if (!read_value(sin, s) || s >= nodes.size()) return 1;
            sources.push_back(nodes[s]);
        }
    }

    double pagerank_s = 0, louvain_s = 0, louvain_moving_s = 0, leiden_s = 0, betweenness_s = 0;
    std::size_t louvain_communities = 0, leiden_communities = 0;
    double rank_sum = 0, max_betweenness = 0;
    pagerank_s = seconds([&] {
        auto r = pagerank::compute(nodes, edges, 0.85, 100, 0.000001);
        for (auto& [id, v] : *r) rank_sum += v;
    });
    louvain_s = seconds([&] {
        auto r = community::compute(nodes, edges, 1.0, 100, 0.0001);
        for (auto& [id, c] : r) louvain_communities = std::max<std::size_t>(louvain_communities, c + 1);
    });
    // With the query function's tolerance of 0.0001 nobody moves once the graph has more than a few
    // thousand edges (every gain is scaled by 1/2m); tolerance 0 shows the cost of real moving.
    std::size_t louvain_moving_communities = 0;
    louvain_moving_s = seconds([&] {
        auto r = community::compute(nodes, edges, 1.0, 100, 0.0);
        for (auto& [id, c] : r) louvain_moving_communities = std::max<std::size_t>(louvain_moving_communities, c + 1);
    });
    leiden_s = seconds([&] {
        auto r = community::LeidenCommunity{}.detect(nodes, edges);
        for (auto& [id, c] : *r) leiden_communities = std::max<std::size_t>(leiden_communities, c + 1);
    });
    betweenness_s = seconds([&] {
        auto r = sources.empty() ? betweenness::compute(nodes, edges, false)
                                 : internal::betweenness_from_sources(nodes, edges, sources);
        for (auto& [id, v] : *r) max_betweenness = std::max(max_betweenness, v);
    });
    std::printf(
        "{\"pagerank\": %.6f, \"louvain\": %.6f, \"louvain_tolerance_0\": %.6f, \"leiden\": %.6f, "
        "\"betweenness\": %.6f, \"rank_sum\": %.6f, \"louvain_communities\": %zu, "
        "\"louvain_tolerance_0_communities\": %zu, \"leiden_communities\": %zu, \"max_betweenness\": %.3f}\n",
        pagerank_s, louvain_s, louvain_moving_s, leiden_s, betweenness_s, rank_sum, louvain_communities,
        louvain_moving_communities, leiden_communities, max_betweenness);
    return 0;
}
