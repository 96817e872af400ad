// Louvain-style local moving: passes over the nodes in ascending id order, each node moving to
// the neighbouring community of largest modularity gain, until a pass moves nobody.
//
// The gain of a move needs, per candidate community c, the weight from v into c (in_c) and the
// total degree of c (tot_c). Both are sums of whole numbers (every weight is 1.0), so they are
// exact in any order: in_c is gathered once per node over its neighbours, and tot_c is kept per
// community and updated on every move instead of being summed over all nodes per candidate. The
// gain expression itself is evaluated exactly as written, so every decision matches the
// recomputing definition. The tolerance bounds the gain expressed in edges (gain × two_m).
#include "algorithms/community.hpp"
#include "algorithms/internal/id_index.hpp"

#include <algorithm>
#include <cstring>

namespace vetchdb::algorithms::community {

std::vector<std::uint64_t> communities(const DenseGraph& graph, double resolution, std::uint64_t max_iterations,
                                       double tolerance) {
    if (!graph.ascending) {
        // Numbered again in ascending order, computed there, and read back in the caller's order.
        std::vector<EdgeEnds> ends(graph.sources.size());
        for (std::size_t e = 0; e < ends.size(); ++e) ends[e] = {graph.ids[graph.sources[e]], graph.ids[graph.targets[e]]};
        const std::span<const Uuid> listed(graph.ids.data(), graph.node_count);
        const DenseGraph sorted = internal::index_graph(listed, ends, internal::NodeNumbering::Ascending);
        const std::vector<std::uint64_t> numbers = communities(sorted, resolution, max_iterations, tolerance);
        std::vector<std::uint32_t> order(graph.node_count);  // caller's number by ascending rank
        for (std::uint32_t v = 0; v < graph.node_count; ++v) order[v] = v;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return std::memcmp(graph.ids[a].bytes.data(), graph.ids[b].bytes.data(), 16) < 0;
        });
        std::vector<std::uint64_t> by_caller(graph.node_count);
        for (std::uint32_t rank = 0; rank < graph.node_count; ++rank) by_caller[order[rank]] = numbers[rank];
        return by_caller;
    }
    // Dense index = position in ascending id order = starting community label.
    const std::uint32_t n = graph.node_count;
    const internal::Csr adjacency = internal::undirected_simple_adjacency(graph);

    // k[u]: degree in the simple graph, a self-loop counting once; ids outside the node list
    // count in two_m and in their neighbours' sums but belong to no community.
    double weight_sum = 0.0;
    std::vector<double> k(graph.id_count());
    for (std::uint32_t u = 0; u < graph.id_count(); ++u) {
        k[u] = static_cast<double>(adjacency.degree(u));
        weight_sum += k[u];
    }
    const double two_m = (weight_sum * 0.5) * 2.0;
    const double two_m_sq = two_m * two_m;

    std::vector<std::uint32_t> comm(n);
    std::vector<double> total(n);  // tot_c per community label
    for (std::uint32_t v = 0; v < n; ++v) {
        comm[v] = v;
        total[v] = k[v];
    }

    // in_c scratch, indexed by label. A touched label holds at least 1.0, so 0.0 marks untouched.
    std::vector<double> weight_into(n, 0.0);
    std::vector<std::uint32_t> touched;
    for (std::uint64_t pass = 1; max_iterations > 0; ++pass) {
        bool moved = false;
        for (std::uint32_t v = 0; v < n; ++v) {
            const std::uint32_t c_old = comm[v];
            touched.clear();
            for (std::uint32_t u : adjacency.of(v)) {
                if (!graph.listed(u)) continue;
                const std::uint32_t c = comm[u];
                if (weight_into[c] == 0.0) touched.push_back(c);
                weight_into[c] += 1.0;
            }
            const double in_old = weight_into[c_old];
            const double k_v = k[v];
            const double tot_old = total[c_old];
            // Candidates in ascending order with a strictly-greater test keep, among the largest
            // gains, the smallest label; scanning them unordered with that tie rule is the same.
            double best = 0.0;
            std::uint32_t best_c = c_old;
            for (std::uint32_t c : touched) {
                if (c == c_old) continue;
                const double gain = (weight_into[c] - in_old) / two_m -
                                    resolution * k_v * (total[c] - tot_old + k_v) / two_m_sq;
                if (gain > best || (gain == best && best_c != c_old && c < best_c)) {
                    best = gain;
                    best_c = c;
                }
            }
            for (std::uint32_t c : touched) weight_into[c] = 0.0;
            // `best` is half a modularity gain, which shrinks like 1 / two_m: a fixed tolerance
            // on it would stop every move once the graph has a few thousand edges. Scaled by
            // two_m it counts edges gained, and every gain above the tolerance before still is.
            if (best * two_m > tolerance && best_c != c_old) {
                total[c_old] -= k_v;
                total[best_c] += k_v;
                comm[v] = best_c;
                moved = true;
            }
        }
        if (!moved || pass >= max_iterations) break;
    }

    // Number the labels densely in ascending order.
    std::vector<std::uint64_t> number(n, 0);
    std::vector<bool> held(n, false);
    for (std::uint32_t v = 0; v < n; ++v) held[comm[v]] = true;
    std::uint64_t next = 0;
    for (std::uint32_t label = 0; label < n; ++label)
        if (held[label]) number[label] = next++;
    std::vector<std::uint64_t> result(n);
    for (std::uint32_t v = 0; v < n; ++v) result[v] = number[comm[v]];
    return result;
}

namespace {
CommunityMap community_map(const DenseGraph& graph, const std::vector<std::uint64_t>& numbers) {
    CommunityMap result;
    result.reserve(numbers.size());
    for (std::uint32_t v = 0; v < numbers.size(); ++v) result.emplace(graph.ids[v], numbers[v]);
    return result;
}
}  // namespace

base::Result<CommunityMap, std::string> detect_communities_dense(DenseGraph graph, double resolution,
                                                                 std::uint64_t max_iterations, double tolerance) {
    if (graph.node_count == 0) return CommunityMap{};
    return detail::run_blocking("community", "community detect",
                                [graph = std::move(graph), resolution, max_iterations, tolerance]() {
                                    return community_map(graph, communities(graph, resolution, max_iterations, tolerance));
                                });
}

CommunityMap compute(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges, double resolution,
                     std::uint64_t max_iterations, double tolerance) {
    const DenseGraph graph = internal::index_graph(nodes, edges, internal::NodeNumbering::Ascending);
    return community_map(graph, communities(graph, resolution, max_iterations, tolerance));
}

}  // namespace vetchdb::algorithms::community
