// Shortest path: the fewest-edges path from `source` to `target` following edges forwards, by
// breadth-first search over the whole graph's edge list. Neither id needs to be a stored node; a
// source equal to the target always gives a path of cost 0.0. Among several shortest paths the
// first discovered in edge-list order is returned.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "algorithms/run.hpp"
#include "algorithms/types.hpp"

namespace vetchdb::algorithms::shortest_path {

struct ShortestPath {
    std::vector<Uuid> path;  // from source to target, both included
    double cost = 0.0;       // number of edges: path.size() - 1
};

std::optional<ShortestPath> compute(const Uuid& source, const Uuid& target, std::span<const EdgeEnds> edges);

// Entry: reads only `view.edges()` (a failure is returned unchanged), then always runs one
// blocking-pool task, even for an empty edge list; failed runs give
// "shortest path join error: {}". Returns nothing when the target cannot be reached.
template <class View>
auto shortest_path(View& view, const Uuid& source, const Uuid& target)
    -> base::Result<std::optional<ShortestPath>, typename detail::view_error<View>::type> {
    using E = typename detail::view_error<View>::type;
    std::optional<E> error;
    typename detail::list_of<detail::edge_read_t<View>>::type edges;
    if (!detail::take_read(view.edges(), edges, error)) return base::fail(std::move(*error));
    auto outcome = detail::run_blocking(
        "shortest path", "shortest path", [source, target, edges = std::move(edges)]() mutable {
            std::vector<EdgeEnds> ends = detail::edge_ends(edges);
            std::exchange(edges, {});
            return compute(source, target, ends);
        });
    if (!outcome) return base::fail(ErrorTraits<E>::other(std::move(outcome.error())));
    return std::move(*outcome);
}

}  // namespace vetchdb::algorithms::shortest_path
