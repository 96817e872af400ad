// PageRank by synchronous power iteration over the directed edges.
//
// The per-node sums run over each node's incoming edges in edge-list order, so every score is the
// same floating-point value, bit for bit, as a map-based evaluation in that order. A source's
// share rank[u] / out_degree[u] is computed once per node and iteration instead of once per edge:
// the division has the same operands either way.
#include "algorithms/pagerank.hpp"

#include <cmath>

#include <fmt/format.h>

#include "algorithms/internal/id_index.hpp"
#include "base/log.hpp"
#include "runtime/runtime.hpp"

namespace vetchdb::algorithms::pagerank {

namespace {
// Graphs with this many edges between nodes from on have their iterations computed in kParts
// parts at once.
constexpr std::size_t kPartedEdges = 262144;
constexpr std::uint32_t kParts = 4;
}  // namespace

base::Result<std::vector<double>, AlgorithmFailure> ranks(const DenseGraph& graph, double damping,
                                                          std::uint64_t max_iterations, double tolerance) {
    const std::uint32_t n = graph.node_count;
    if (n == 0) return std::vector<double>();
    const double n_f = static_cast<double>(n);

    std::vector<double> rank(n, 1.0 / n_f);
    std::vector<std::uint64_t> out_degree(graph.id_count(), 0);
    // Incoming lists, grouped by target, each in edge-list order.
    std::vector<std::uint32_t> in_offsets(n + 1, 0);
    const Uuid* orphan_source = nullptr;  // a source outside the node list feeding a listed target
    for (std::size_t e = 0; e < graph.sources.size(); ++e) {
        const std::uint32_t s = graph.sources[e], t = graph.targets[e];
        ++out_degree[s];
        if (!graph.listed(t)) continue;  // its share leaves the graph
        if (!graph.listed(s) && orphan_source == nullptr) orphan_source = &graph.ids[s];
        ++in_offsets[t + 1];
    }
    for (std::uint32_t i = 0; i < n; ++i) in_offsets[i + 1] += in_offsets[i];
    std::vector<std::uint32_t> incoming(in_offsets[n]);
    {
        std::vector<std::uint32_t> fill(in_offsets.begin(), in_offsets.end() - 1);
        for (std::size_t e = 0; e < graph.sources.size(); ++e) {
            const std::uint32_t t = graph.targets[e];
            if (graph.listed(t)) incoming[fill[t]++] = graph.sources[e];
        }
    }
    const double base = (1.0 - damping) / n_f;

    if (max_iterations > 0 && orphan_source != nullptr) {
        // The first iteration would need the rank of a node that has none.
        return base::fail(AlgorithmFailure{
            fmt::format("edge source {} has no rank: it is not among the nodes", orphan_source->to_string())});
    }

    // share[u] = rank[u] / out_degree[u], the part of u's rank each of its edges carries; the
    // shares of the next iteration are computed as its ranks are.
    std::vector<double> next(n);
    std::vector<double> share(n), next_share(n);
    for (std::uint32_t u = 0; u < n; ++u)
        share[u] = out_degree[u] == 0 ? 0.0 : rank[u] / static_cast<double>(out_degree[u]);
    // One iteration over the nodes [begin, end): their next ranks and shares, and each one's
    // change in `moved` when given.
    const auto step = [&](std::uint32_t begin, std::uint32_t end, double* moved) {
        double change = 0.0;
        for (std::uint32_t v = begin; v < end; ++v) {
            double sum = 0.0;
            for (std::uint32_t k = in_offsets[v]; k < in_offsets[v + 1]; ++k) sum += share[incoming[k]];
            const double updated = sum * damping + base;
            const double difference = std::fabs(updated - rank[v]);
            if (moved != nullptr) moved[v] = difference;
            change += difference;
            next[v] = updated;
            next_share[v] = out_degree[v] == 0 ? 0.0 : updated / static_cast<double>(out_degree[v]);
        }
        return change;
    };
    // A large graph's iterations run in parts on tasks of the runtime's blocking pool (this
    // thread takes the last); the change is then summed over the nodes in order as one pass
    // would, so every figure is the same.
    const std::uint32_t parts = incoming.size() >= kPartedEdges ? kParts : 1;
    std::vector<double> moved(parts > 1 ? n : 0);
    for (std::uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
        double change = 0.0;
        if (parts == 1) {
            change = step(0, n, nullptr);
        } else {
            std::vector<runtime::JoinHandle<double>> tasks;
            for (std::uint32_t p = 0; p + 1 < parts; ++p) {
                const auto begin = static_cast<std::uint32_t>(std::uint64_t{n} * p / parts);
                const auto end = static_cast<std::uint32_t>(std::uint64_t{n} * (p + 1) / parts);
                tasks.push_back(runtime::spawn_blocking([&step, &moved, begin, end] { return step(begin, end, moved.data()); }));
            }
            step(static_cast<std::uint32_t>(std::uint64_t{n} * (parts - 1) / parts), n, moved.data());
            std::optional<std::string> failed;
            for (auto& task : tasks) {
                if (auto joined = task.join(); !joined && !failed) failed = joined.error().to_string();
            }
            if (failed) return base::fail(AlgorithmFailure{fmt::format("iteration part failed: {}", *failed)});
            for (std::uint32_t v = 0; v < n; ++v) change += moved[v];
        }
        rank.swap(next);
        share.swap(next_share);
        if (change < tolerance) {
            VLOG_INFO("vetchdb::algorithms::pagerank", "PageRank converged after {} iterations", iteration);
            break;
        }
    }

    return rank;
}

namespace {
ScoreMap score_map(const DenseGraph& graph, const std::vector<double>& rank) {
    ScoreMap result;
    result.reserve(rank.size());
    for (std::uint32_t v = 0; v < rank.size(); ++v) result.emplace(graph.ids[v], rank[v]);
    return result;
}
}  // namespace

base::Result<ScoreMap, std::string> pagerank_dense(DenseGraph graph, double damping, std::uint64_t max_iterations,
                                                   double tolerance) {
    if (graph.node_count == 0) return ScoreMap{};
    return detail::run_blocking("pagerank", "pagerank",
                                [graph = std::move(graph), damping, max_iterations,
                                 tolerance]() -> base::Result<ScoreMap, AlgorithmFailure> {
                                    return score_map(graph, TRY(ranks(graph, damping, max_iterations, tolerance)));
                                });
}

base::Result<ScoreMap, AlgorithmFailure> compute(std::span<const Uuid> nodes,
                                                 std::span<const EdgeEnds> edges, double damping,
                                                 std::uint64_t max_iterations, double tolerance) {
    const DenseGraph graph = internal::index_graph(nodes, edges, internal::NodeNumbering::ListOrder);
    return score_map(graph, TRY(ranks(graph, damping, max_iterations, tolerance)));
}

}  // namespace vetchdb::algorithms::pagerank
