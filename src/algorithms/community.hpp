// Community detection: Louvain-style local moving (modularity) and Leiden (constant Potts model
// with refinement). Both are deterministic: nodes are visited in ascending id order (16-byte
// unsigned), candidate communities tried in ascending label order, ties kept by the smaller
// label, and no random numbers are drawn. Communities are numbered 0, 1, 2, ... in ascending
// order of their internal labels. Edges count once per pair of distinct nodes, with weight 1.0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/dense_graph.hpp"
#include "algorithms/run.hpp"
#include "algorithms/types.hpp"
#include "base/result.hpp"

namespace vetchdb::algorithms::community {

// Louvain-style local moving only (no aggregation): passes over the nodes, each moving to the
// neighbouring community of largest gain when that gain times two_m (the gain counted in edges)
// exceeds `tolerance`, until a pass moves nobody or `max_iterations` passes ran. End points
// outside the node list weigh in the degrees but belong to no community. Never fails.
CommunityMap compute(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges, double resolution,
                     std::uint64_t max_iterations, double tolerance);

// The same detection over a densely numbered graph, on the caller's thread: the community number
// of each node by its number (ids[0, node_count)), what `compute` gives over the lists the graph
// was numbered from. Nodes are visited in ascending id order whatever the graph's numbering (a
// graph numbered otherwise is numbered again first).
std::vector<std::uint64_t> communities(const DenseGraph& graph, double resolution, std::uint64_t max_iterations,
                                       double tolerance);

// Entry over a graph its caller numbered (dense_graph.hpp): the detection and the map of
// numbers as one blocking-pool task (see run.hpp), no task for a graph without nodes; failed runs
// give "community detect join error: {}".
base::Result<CommunityMap, std::string> detect_communities_dense(DenseGraph graph, double resolution,
                                                                 std::uint64_t max_iterations, double tolerance);

// Entry over a whole-graph view (see run.hpp); failed runs give "community detect join error: {}".
template <class View>
auto detect_communities(View& view, double resolution, std::uint64_t max_iterations, double tolerance) {
    return detail::run_on_view<CommunityMap>(
        view, "community", "community detect",
        [=](std::vector<Uuid> nodes, std::vector<EdgeEnds> edges) {
            return compute(nodes, edges, resolution, max_iterations, tolerance);
        });
}

// Configuration of a Leiden detection.
struct LeidenCommunity {
    double gamma = 0.1;                // CPM resolution
    std::uint64_t max_iterations = 10;  // local moving + refinement rounds
    double tolerance = 1e-9;           // a local move must gain strictly more

    // The defaults with another resolution.
    static LeidenCommunity with_gamma(double gamma) { return LeidenCommunity{gamma, 10, 1e-9}; }

    // The whole detection, on the caller's thread. Fails when an edge joins a node to an id that
    // is not a node (and at least one iteration runs); edges between two such ids are ignored.
    base::Result<CommunityMap, AlgorithmFailure> detect(std::span<const Uuid> nodes,
                                                        std::span<const EdgeEnds> edges) const;
};

// Leiden as one blocking-pool task over a whole-graph view (see run.hpp); failed runs give
// "leiden detect join error: {}".
template <class View>
auto leiden_detect(View& view, LeidenCommunity config = {}) {
    return detail::run_on_view<CommunityMap>(
        view, "leiden", "leiden detect", [=](std::vector<Uuid> nodes, std::vector<EdgeEnds> edges) {
            return config.detect(nodes, edges);
        });
}

}  // namespace vetchdb::algorithms::community
