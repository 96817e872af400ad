// Degree centrality: the number of edge ends at each node, by direction, optionally divided by
// n - 1 (only when n >= 2). End points that are not nodes get entries of their own.
#pragma once

#include <cstdint>
#include <span>

#include "algorithms/run.hpp"
#include "algorithms/types.hpp"

namespace vetchdb::algorithms::degree {

// Which end of an edge is counted.
enum class DegreeDirection : std::uint8_t {
    Both = 0,  // source and target
    In = 1,    // target
    Out = 2,   // source
};

ScoreMap compute(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges, bool normalized,
                 DegreeDirection direction);

// Entry over a whole-graph view (see run.hpp); failed runs give "degree join error: {}".
template <class View>
auto degree_centrality(View& view, bool normalized, DegreeDirection direction) {
    return detail::run_on_view<ScoreMap>(
        view, "degree", "degree", [=](std::vector<Uuid> nodes, std::vector<EdgeEnds> edges) {
            return compute(nodes, edges, normalized, direction);
        });
}

}  // namespace vetchdb::algorithms::degree
