// Leiden-style detection under the constant Potts model: local moving until stable, then the
// refinement that splits every community into well-connected sub-communities, repeated for a
// bounded number of iterations. No randomness: nodes are visited in ascending id order, and each
// choice among candidate labels is the one an ascending scan with a strictly-greater test makes
// (the largest gain, the smallest label among equal gains).
//
// Every weight is 1.0, so each weight sum is a whole number and exact in any order. That lets the
// per-candidate sums be gathered once per node (local moving: weight from v into each
// neighbouring community; refinement: weight from v into each neighbouring refined community) and
// the refinement's per-community degree totals be kept up to date on every merge, instead of
// being rescanned per candidate, while the gain expressions are evaluated exactly as defined.
#include <algorithm>

#include <fmt/format.h>

#include "algorithms/community.hpp"
#include "algorithms/internal/id_index.hpp"
#include "algorithms/internal/leiden_refine.hpp"

namespace vetchdb::algorithms::community {

namespace {

// Scratch sums keyed by a small integer label, reset after each use. Every addition is at least
// 1.0, so a zero sum marks a label not yet added.
class LabelSums {
public:
    void ensure(std::size_t labels) {
        if (sums_.size() < labels) sums_.resize(labels, 0.0);
    }
    void add(std::uint64_t label, double w) {
        if (sums_[label] == 0.0) labels_.push_back(label);
        sums_[label] += w;
    }
    double get(std::uint64_t label) const { return label < sums_.size() ? sums_[label] : 0.0; }
    // Labels added since the last clear, in no particular order.
    const std::vector<std::uint64_t>& labels() const { return labels_; }
    void clear() {
        for (std::uint64_t l : labels_) sums_[l] = 0.0;
        labels_.clear();
    }

private:
    std::vector<double> sums_;
    std::vector<std::uint64_t> labels_;
};

// Candidates are defined to be tried in ascending label order with a strictly-greater test, which
// keeps the smallest label among the largest gains. Scanning them in any order and breaking ties
// towards the smaller label (once some candidate has been taken) picks the same one.
inline bool better(double gain, double best, std::uint64_t label, bool have_target, std::uint64_t target) {
    return gain > best || (gain == best && have_target && label < target);
}

struct LeidenState {
    const internal::Csr& adjacency;
    std::uint32_t n;
    double gamma;
    std::vector<std::uint64_t>& communities;
    std::vector<std::uint64_t>& community_sizes;
    std::uint64_t& next_label;
    LabelSums sums;

    // Local moving: passes until one moves nobody. Returns whether any node moved.
    bool move_nodes(double tolerance) {
        bool moved = false;
        for (;;) {
            bool pass_moved = false;
            sums.ensure(community_sizes.size());
            for (std::uint32_t v = 0; v < n; ++v) {
                const auto neighbours = adjacency.of(v);
                if (neighbours.empty()) continue;
                const std::uint64_t c = communities[v];
                for (std::uint32_t u : neighbours)
                    if (u != v) sums.add(communities[u], 1.0);
                const double k_own = sums.get(c);
                const double n_c = static_cast<double>(community_sizes[c]);
                double best = tolerance;
                std::uint64_t target = c;
                for (std::uint64_t d : sums.labels()) {
                    if (d == c) continue;
                    const double n_d = static_cast<double>(community_sizes[d]);
                    const double gain = (sums.get(d) - k_own) + gamma * ((n_c - 1.0) - n_d);
                    if (better(gain, best, d, target != c, target)) {
                        best = gain;
                        target = d;
                    }
                }
                sums.clear();
                if (target != c) {
                    community_sizes[c] -= 1;
                    communities[v] = target;
                    community_sizes[target] += 1;
                    pass_moved = moved = true;
                }
            }
            if (!pass_moved) return moved;
        }
    }

    // The refinement: returns whether any community was rewritten.
    bool refine_partition() {
        // Members of every label, each list in node order.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> grouped(n);
        for (std::uint32_t v = 0; v < n; ++v) grouped[v] = {communities[v], v};
        std::sort(grouped.begin(), grouped.end());

        bool changed = false;
        std::vector<std::uint32_t> members;
        std::vector<double> internal_degree;
        std::vector<std::uint32_t> ref_comm;  // refined label per member, relative to next_label
        std::vector<std::uint64_t> ref_size;
        std::vector<double> ref_internal;
        std::vector<double> ref_degree;  // sum of internal_degree over the refined community
        std::vector<std::uint32_t> local(n, internal::kNoIndex);
        LabelSums k_into;  // weight from the member at hand into each refined label

        for (std::size_t begin = 0; begin < grouped.size();) {
            const std::uint64_t c = grouped[begin].first;
            std::size_t end = begin;
            while (end < grouped.size() && grouped[end].first == c) ++end;
            const std::size_t s = end - begin;
            if (s < 2) {
                begin = end;
                continue;
            }
            members.clear();
            for (std::size_t i = begin; i < end; ++i) members.push_back(grouped[i].second);
            begin = end;

            // Nodes outside c never hold label c while c is refined: write-backs of earlier
            // communities hand out only labels from next_label up.
            internal_degree.assign(s, 0.0);
            for (std::size_t i = 0; i < s; ++i) {
                const std::uint32_t v = members[i];
                local[v] = static_cast<std::uint32_t>(i);
                for (std::uint32_t u : adjacency.of(v))
                    if (u != v && communities[u] == c) internal_degree[i] += 1.0;
            }
            ref_comm.resize(s);
            ref_size.assign(s, 1);
            ref_internal.assign(s, 0.0);
            ref_degree.assign(internal_degree.begin(), internal_degree.end());
            for (std::size_t i = 0; i < s; ++i) ref_comm[i] = static_cast<std::uint32_t>(i);
            k_into.ensure(s);
            const double s_f = static_cast<double>(s);
            const double threshold = static_cast<double>(s - 1) * gamma;

            for (std::size_t i = 0; i < s; ++i) {
                if (ref_size[ref_comm[i]] != 1) continue;
                if (internal_degree[i] < threshold) continue;
                const std::uint32_t v = members[i];
                for (std::uint32_t u : adjacency.of(v)) {
                    if (u == v || communities[u] != c) continue;
                    const std::uint32_t r = ref_comm[local[u]];
                    if (r != ref_comm[i]) k_into.add(r, 1.0);
                }
                double best = 0.0;
                std::uint32_t target = internal::kNoIndex;
                for (std::uint64_t r : k_into.labels()) {
                    const double n_r = static_cast<double>(ref_size[r]);
                    const double e_r = ref_degree[r] - 2.0 * ref_internal[r];
                    if ((s_f - n_r) * (gamma * n_r) > e_r) continue;
                    const double gain = k_into.get(r) - gamma * n_r;
                    if (better(gain, best, r, target != internal::kNoIndex, target)) {
                        best = gain;
                        target = static_cast<std::uint32_t>(r);
                    }
                }
                if (target != internal::kNoIndex) {
                    ref_internal[target] += k_into.get(target);
                    const std::uint32_t old = ref_comm[i];
                    ref_comm[i] = target;
                    ref_size[target] += 1;
                    ref_size[old] -= 1;
                    ref_degree[target] += internal_degree[i];
                    ref_degree[old] -= internal_degree[i];
                }
                k_into.clear();
            }

            // Write-back. Refined labels held, ascending (relative labels order like absolute).
            std::size_t held = 0;
            for (std::size_t r = 0; r < s; ++r) held += ref_size[r] > 0;
            if (held == s) {
                ensure_labels(next_label + s);
                for (std::size_t i = 0; i < s; ++i) {
                    communities[members[i]] = next_label + i;
                    community_sizes[next_label + i] = 1;
                }
                community_sizes[c] = 0;
                changed = true;
            } else if (held > 1) {
                ensure_labels(next_label + s + held - 1);
                std::vector<std::uint64_t> mapped(s, 0);
                std::uint64_t j = 0;
                bool first = true;
                for (std::size_t r = 0; r < s; ++r) {
                    if (ref_size[r] == 0) continue;
                    mapped[r] = first ? c : next_label + s + j++;
                    first = false;
                    community_sizes[mapped[r]] = ref_size[r];
                }
                for (std::size_t i = 0; i < s; ++i) communities[members[i]] = mapped[ref_comm[i]];
                changed = true;
            }
            next_label += s;
            if (held > 1 && held < s) next_label += held - 1;
            for (std::uint32_t v : members) local[v] = internal::kNoIndex;
        }
        return changed;
    }

    void ensure_labels(std::uint64_t count) {
        if (community_sizes.size() < count) community_sizes.resize(count, 0);
    }
};

}  // namespace

}  // namespace vetchdb::algorithms::community

namespace vetchdb::algorithms::internal {

bool refine_partition(const Csr& adjacency, std::uint32_t n, double gamma, LeidenPartition& partition) {
    community::LeidenState state{adjacency, n, gamma, partition.communities, partition.community_sizes,
                                 partition.next_label, {}};
    return state.refine_partition();
}

}  // namespace vetchdb::algorithms::internal

namespace vetchdb::algorithms::community {

base::Result<CommunityMap, AlgorithmFailure> LeidenCommunity::detect(std::span<const Uuid> nodes,
                                                                     std::span<const EdgeEnds> edges) const {
    const LeidenCommunity& config = *this;
    CommunityMap result;
    if (nodes.empty()) return result;
    const auto graph = internal::index_graph(nodes, edges, internal::NodeNumbering::Ascending);
    const std::uint32_t n = graph.node_count;
    const internal::Csr adjacency = internal::undirected_simple_adjacency(graph);

    if (config.max_iterations > 0) {
        // Local moving visits every node in its first pass and needs a label for each neighbour.
        for (std::uint32_t v = 0; v < n; ++v)
            for (std::uint32_t u : adjacency.of(v))
                if (!graph.listed(u))
                    return base::fail(AlgorithmFailure{fmt::format(
                        "neighbour {} of node {} holds no community: it is not among the nodes",
                        graph.ids[u].to_string(), graph.ids[v].to_string())});
    }

    internal::LeidenPartition partition;
    partition.communities.resize(n);
    partition.community_sizes.assign(n, 1);
    partition.next_label = n;
    for (std::uint32_t v = 0; v < n; ++v) partition.communities[v] = v;
    LeidenState state{adjacency, n, config.gamma, partition.communities, partition.community_sizes,
                      partition.next_label, {}};

    for (std::uint64_t iteration = 1; iteration <= config.max_iterations; ++iteration) {
        const bool moved = state.move_nodes(config.tolerance);
        const bool changed = state.refine_partition();
        if (!moved && !changed) break;
    }

    std::vector<std::uint64_t> labels(partition.communities.begin(), partition.communities.end());
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    result.reserve(n);
    for (std::uint32_t v = 0; v < n; ++v) {
        const auto at = std::lower_bound(labels.begin(), labels.end(), partition.communities[v]);
        result.emplace(graph.ids[v], static_cast<std::uint64_t>(at - labels.begin()));
    }
    return result;
}

}  // namespace vetchdb::algorithms::community
