// Local clustering coefficient over the undirected simple neighbour relation.
//
// links(v) is counted from both ends: for every member x of N(v), the members y != x of N(v) that
// are also in N(x), so each linked pair {x, y} is seen twice and links is half that count. The
// intersection scans the smaller side: N(x) against a marker of N(v), or N(v) by binary search
// in the sorted N(x), so a hub costs its neighbours little and itself only its own degree times
// theirs. The counter is 64-bit: a node with k neighbours can have up to
// k(k-1)/2 linked pairs, beyond 2^31 once k exceeds 65,536.
#include "algorithms/clustering.hpp"

#include <algorithm>

#include "algorithms/internal/id_index.hpp"

namespace vetchdb::algorithms::clustering {

ScoreMap compute(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges) {
    const auto graph = internal::index_graph(nodes, edges, internal::NodeNumbering::ListOrder);
    const internal::Csr adjacency = internal::undirected_simple_adjacency(graph);
    std::vector<std::uint32_t> mark(graph.id_count(), internal::kNoIndex);
    ScoreMap result;
    result.reserve(graph.node_count);
    for (std::uint32_t v = 0; v < graph.node_count; ++v) {
        const auto neighbours = adjacency.of(v);
        const std::uint64_t k = neighbours.size();
        if (k <= 1) {
            result.emplace(graph.ids[v], 0.0);
            continue;
        }
        for (std::uint32_t x : neighbours) mark[x] = v;
        std::uint64_t seen_twice = 0;
        for (std::uint32_t x : neighbours) {
            const auto of_x = adjacency.of(x);
            if (of_x.size() <= k) {
                for (std::uint32_t y : of_x) seen_twice += (y != x && mark[y] == v);
            } else {
                for (std::uint32_t y : neighbours)
                    seen_twice += (y != x && std::binary_search(of_x.begin(), of_x.end(), y));
            }
        }
        const std::uint64_t links = seen_twice / 2;
        const std::uint64_t pairs = k * (k - 1) / 2;
        result.emplace(graph.ids[v], static_cast<double>(links) / static_cast<double>(pairs));
    }
    return result;
}

}  // namespace vetchdb::algorithms::clustering
