// Fewest-edges path by breadth-first search along directed edges.
#include "algorithms/shortest_path.hpp"

#include <algorithm>

#include "algorithms/internal/id_index.hpp"

namespace vetchdb::algorithms::shortest_path {

// Numbers the ids densely, packs the forward edges into an offset array and a target array, and
// walks them breadth-first from the source. The first visit to a node records its parent, and
// those links are followed back from the target to rebuild the path. A node is marked when it is
// queued, so it enters the queue at most once. Out-edges keep their edge-list order, which settles
// ties between equally short paths. An unreached target gives nullopt.
std::optional<ShortestPath> compute(const Uuid& source, const Uuid& target,
                                    std::span<const EdgeEnds> edges) {
    // Equal ids must leave here, because the search relies on source and target having the two
    // different numbers 0 and 1.
    if (source == target) return ShortestPath{{source}, 0.0};
    const Uuid endpoints[2] = {source, target};
    // Number the two end points first (0 and 1), then every id the edges name.
    const auto graph = internal::index_graph(endpoints, edges, internal::NodeNumbering::ListOrder);
    const std::size_t count = graph.id_count();

    std::vector<std::uint32_t> offsets(count + 1, 0);
    // Counting one slot to the right lets the running sum give start positions: sources 0, 0, 2
    // count as 0 2 0 1 and sum to 0 2 2 3.
    for (std::uint32_t s : graph.sources) ++offsets[s + 1];
    for (std::size_t i = 0; i < count; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> out(offsets[count]);
    {
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::size_t e = 0; e < graph.sources.size(); ++e) out[fill[graph.sources[e]]++] = graph.targets[e];
    }

    constexpr std::uint32_t kSource = 0, kTarget = 1;
    std::vector<std::uint32_t> parent(count, internal::kNoIndex);
    std::vector<bool> visited(count, false);
    std::vector<std::uint32_t> queue;
    queue.reserve(count);
    visited[kSource] = true;
    queue.push_back(kSource);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t v = queue[head];
        if (v == kTarget) {
            std::vector<Uuid> path;
            // The source has no parent, so the walk stops there before reading its kNoIndex entry.
            for (std::uint32_t at = kTarget; at != kSource; at = parent[at]) path.push_back(graph.ids[at]);
            path.push_back(graph.ids[kSource]);
            std::reverse(path.begin(), path.end());
            const double cost = static_cast<double>(path.size() - 1);
            return ShortestPath{std::move(path), cost};
        }
        for (std::uint32_t k = offsets[v]; k < offsets[v + 1]; ++k) {
            const std::uint32_t w = out[k];
            if (visited[w]) continue;
            visited[w] = true;
            parent[w] = v;
            queue.push_back(w);
        }
    }
    return std::nullopt;
}

}  // namespace vetchdb::algorithms::shortest_path
