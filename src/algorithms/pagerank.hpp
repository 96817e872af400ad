// PageRank: power iteration over the directed edges, without redistribution of lost rank.
//
// Every node starts at 1/n; each iteration sets a node's score to damping times the sum of its
// in-neighbours' shares (rank / out-degree) plus (1 - damping)/n, computed from the previous
// iteration's scores only. Iterations stop when the L1 change falls strictly below `tolerance`
// (logging "PageRank converged after {} iterations" at info level under
// "vetchdb::algorithms::pagerank") or after `max_iterations` (silently).
//
// Edges whose target is not a node carry their share away. An edge whose source is not a node
// while its target is makes the run fail (when at least one iteration runs).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/dense_graph.hpp"
#include "algorithms/run.hpp"
#include "algorithms/types.hpp"
#include "base/result.hpp"

namespace vetchdb::algorithms::pagerank {

// The computation over a densely numbered graph, on the caller's thread (the iterations of a
// graph of 262144 edges or more in four parts, three on tasks of the runtime's blocking pool):
// the score of each node by its number (ids[0, node_count)), bit for bit what `compute` gives
// over the lists the graph was numbered from.
base::Result<std::vector<double>, AlgorithmFailure> ranks(const DenseGraph& graph, double damping,
                                                          std::uint64_t max_iterations, double tolerance);

// The computation itself, on the caller's thread (parts as `ranks`).
base::Result<ScoreMap, AlgorithmFailure> compute(std::span<const Uuid> nodes,
                                                 std::span<const EdgeEnds> edges, double damping,
                                                 std::uint64_t max_iterations, double tolerance);

// Entry over a graph its caller numbered (dense_graph.hpp): the computation and the map of
// scores as one blocking-pool task (see run.hpp), no task for a graph without nodes; failed runs
// give "pagerank join error: {}".
base::Result<ScoreMap, std::string> pagerank_dense(DenseGraph graph, double damping, std::uint64_t max_iterations,
                                                   double tolerance);

// Entry over a whole-graph view (see run.hpp); failed runs give "pagerank join error: {}".
template <class View>
auto pagerank(View& view, double damping, std::uint64_t max_iterations, double tolerance) {
    return detail::run_on_view<ScoreMap>(
        view, "pagerank", "pagerank",
        [=](std::vector<Uuid> nodes, std::vector<EdgeEnds> edges) {
            return compute(nodes, edges, damping, max_iterations, tolerance);
        });
}

}  // namespace vetchdb::algorithms::pagerank
