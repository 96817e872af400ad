// Brandes' betweenness accumulation over undirected, unweighted breadth-first searches.
//
// Buffers are allocated once and reset only where the previous search wrote. The predecessor
// lists are not stored: in the accumulation, the predecessors of w are exactly the neighbours v
// with dist[v] = dist[w] - 1, each met once per parallel edge, and every contribution to delta[v]
// arrives in the same order as with explicit lists (stack order of w, then edge multiplicity),
// so the sums are the same floating-point values.
#include "algorithms/betweenness.hpp"

#include <fmt/format.h>

#include "algorithms/internal/betweenness_sources.hpp"
#include "algorithms/internal/id_index.hpp"

namespace vetchdb::algorithms::betweenness {

namespace {

struct Searcher {
    explicit Searcher(const internal::Csr& adjacency, std::uint32_t n)
        : adjacency(adjacency), dist(n, -1), sigma(n, 0.0), delta(n, 0.0) {
        order.reserve(n);
    }

    // Adds the dependencies of source `s` to `centrality`.
    void accumulate_from(std::uint32_t s, std::vector<double>& centrality) {
        order.clear();
        dist[s] = 0;
        sigma[s] = 1.0;
        order.push_back(s);
        for (std::size_t head = 0; head < order.size(); ++head) {
            const std::uint32_t v = order[head];
            const std::int32_t next_dist = dist[v] + 1;
            const double sigma_v = sigma[v];
            for (std::uint32_t w : adjacency.of(v)) {
                if (dist[w] < 0) {
                    order.push_back(w);
                    dist[w] = next_dist;
                }
                if (dist[w] == next_dist) sigma[w] += sigma_v;
            }
        }
        for (std::size_t i = order.size(); i-- > 0;) {
            const std::uint32_t w = order[i];
            if (w != s) {
                const std::int32_t pred_dist = dist[w] - 1;
                const double sigma_w = sigma[w];
                const double factor = 1.0 + delta[w];
                for (std::uint32_t v : adjacency.of(w))
                    if (dist[v] == pred_dist) delta[v] += (sigma[v] / sigma_w) * factor;
                centrality[w] += delta[w];
            }
        }
        for (std::uint32_t v : order) {
            dist[v] = -1;
            sigma[v] = 0.0;
            delta[v] = 0.0;
        }
    }

    const internal::Csr& adjacency;
    std::vector<std::int32_t> dist;
    std::vector<double> sigma;
    std::vector<double> delta;
    std::vector<std::uint32_t> order;  // BFS order: the queue, read backwards it is the stack
};

// The raw sums over `sources` (indices into the node list), or the failure of a search that
// meets an end point outside the node list.
base::Result<std::vector<double>, AlgorithmFailure> raw_sums(const internal::IndexedGraph& graph,
                                                             std::span<const std::uint32_t> sources) {
    // A search examines every neighbour of every node it reaches, and each listed node is reached
    // by its own search, so a mixed edge (one end listed, one not) always fails the run; an edge
    // with both ends outside the list is never reached.
    for (std::size_t e = 0; e < graph.sources.size(); ++e) {
        const std::uint32_t s = graph.sources[e], t = graph.targets[e];
        if (graph.listed(s) != graph.listed(t)) {
            const Uuid& missing = graph.listed(s) ? graph.ids[t] : graph.ids[s];
            return base::fail(AlgorithmFailure{
                fmt::format("edge end point {} is not among the nodes", missing.to_string())});
        }
    }
    const internal::Csr adjacency = internal::undirected_multi_adjacency(graph, /*skip_self_loops=*/true);
    std::vector<double> centrality(graph.id_count(), 0.0);
    Searcher searcher(adjacency, static_cast<std::uint32_t>(graph.id_count()));
    for (std::uint32_t s : sources) searcher.accumulate_from(s, centrality);
    return centrality;
}

}  // namespace

base::Result<ScoreMap, AlgorithmFailure> compute(std::span<const Uuid> nodes,
                                                 std::span<const EdgeEnds> edges, bool normalized) {
    const auto graph = internal::index_graph(nodes, edges, internal::NodeNumbering::ListOrder);
    const std::uint32_t n = graph.node_count;
    std::vector<std::uint32_t> sources(n);
    for (std::uint32_t i = 0; i < n; ++i) sources[i] = i;
    auto centrality = TRY(raw_sums(graph, sources));
    if (normalized && n > 2) {
        const std::uint64_t pairs = (static_cast<std::uint64_t>(n) - 1) * (static_cast<std::uint64_t>(n) - 2);
        const double divisor = static_cast<double>(pairs);
        for (std::uint32_t i = 0; i < n; ++i) centrality[i] /= divisor;
    }
    ScoreMap result;
    result.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) result.emplace(graph.ids[i], centrality[i]);
    return result;
}

}  // namespace vetchdb::algorithms::betweenness

namespace vetchdb::algorithms::internal {

base::Result<ScoreMap, AlgorithmFailure> betweenness_from_sources(std::span<const Uuid> nodes,
                                                                  std::span<const EdgeEnds> edges,
                                                                  std::span<const Uuid> sources) {
    const auto graph = index_graph(nodes, edges, NodeNumbering::ListOrder);
    IdIndex index(graph.node_count);
    for (std::uint32_t i = 0; i < graph.node_count; ++i) {
        bool inserted = false;
        index.find_or_insert(graph.ids[i], i, inserted);
    }
    std::vector<std::uint32_t> source_indices;
    for (const Uuid& id : sources) {
        const std::uint32_t i = index.find(id);
        if (i == kNoIndex) return base::fail(AlgorithmFailure{fmt::format("source {} is not among the nodes", id.to_string())});
        source_indices.push_back(i);
    }
    auto centrality = TRY(betweenness::raw_sums(graph, source_indices));
    ScoreMap result;
    result.reserve(graph.node_count);
    for (std::uint32_t i = 0; i < graph.node_count; ++i) result.emplace(graph.ids[i], centrality[i]);
    return result;
}

}  // namespace vetchdb::algorithms::internal
