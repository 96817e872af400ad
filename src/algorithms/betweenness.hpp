// Betweenness centrality (Brandes) over the edges taken as undirected and unweighted; parallel
// edges multiply shortest-path counts, self-loops do nothing. With `normalized` and n > 2 every
// value is divided by (n - 1)(n - 2). Every end point an edge names must be a node: an edge with
// exactly one end outside the node list fails the run.
//
// Cost: one breadth-first search per node, O(n (n + m)) time, O(n + m) memory.
#pragma once

#include <span>

#include "algorithms/run.hpp"
#include "algorithms/types.hpp"
#include "base/result.hpp"

namespace vetchdb::algorithms::betweenness {

base::Result<ScoreMap, AlgorithmFailure> compute(std::span<const Uuid> nodes,
                                                 std::span<const EdgeEnds> edges, bool normalized);

// Entry over a GraphView (see run.hpp); failed runs give "betweenness join error: {}".
template <class View>
auto betweenness_centrality(View& view, bool normalized) {
    return detail::run_on_view<ScoreMap>(
        view, "betweenness", "betweenness",
        [=](std::vector<Uuid> nodes, std::vector<EdgeEnds> edges) {
            return compute(nodes, edges, normalized);
        });
}

}  // namespace vetchdb::algorithms::betweenness
