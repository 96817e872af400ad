// Local clustering coefficient: for each node with k > 1 neighbours (undirected, repeats
// collapsed, a self-loop making the node its own neighbour), the linked neighbour pairs divided
// by k(k-1)/2; 0.0 otherwise. One entry per node.
#pragma once

#include <span>

#include "algorithms/run.hpp"
#include "algorithms/types.hpp"

namespace vetchdb::algorithms::clustering {

ScoreMap compute(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges);

// Entry over a GraphView (see run.hpp); failed runs give "clustering join error: {}".
template <class View>
auto clustering_coefficient(View& view) {
    return detail::run_on_view<ScoreMap>(
        view, "clustering", "clustering",
        [](std::vector<Uuid> nodes, std::vector<EdgeEnds> edges) { return compute(nodes, edges); });
}

}  // namespace vetchdb::algorithms::clustering
