// Degree centrality: counts of edge ends per node, optionally divided by n - 1.
#include "algorithms/degree.hpp"

#include "algorithms/internal/id_index.hpp"

namespace vetchdb::algorithms::degree {

ScoreMap compute(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges, bool normalized,
                 DegreeDirection direction) {
    const auto graph = internal::index_graph(nodes, edges, internal::NodeNumbering::ListOrder);
    // Counts are whole numbers far below 2^53, so adding 1.0 per end is exact in any order.
    std::vector<double> count(graph.id_count(), 0.0);
    std::vector<bool> has_entry(graph.id_count(), false);
    for (std::uint32_t i = 0; i < graph.node_count; ++i) has_entry[i] = true;
    for (std::size_t e = 0; e < graph.sources.size(); ++e) {
        const std::uint32_t s = graph.sources[e], t = graph.targets[e];
        if (direction != DegreeDirection::In) {
            count[s] += 1.0;
            has_entry[s] = true;
        }
        if (direction != DegreeDirection::Out) {
            count[t] += 1.0;
            has_entry[t] = true;
        }
    }
    const std::uint64_t n = graph.node_count;
    const bool divide = normalized && n >= 2;
    const double divisor = static_cast<double>(n - 1);
    ScoreMap result;
    result.reserve(graph.id_count());
    for (std::uint32_t i = 0; i < graph.id_count(); ++i) {
        if (!has_entry[i]) continue;
        result.emplace(graph.ids[i], divide ? count[i] / divisor : count[i]);
    }
    return result;
}

}  // namespace vetchdb::algorithms::degree
