// Literal, map-based evaluations of the algorithms' definitions (slow, obviously faithful), the
// random multigraphs the fast computations are compared on, and the bit-for-bit comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "algorithms/types.hpp"

namespace vetchdb::algorithms::reference {

// Computes PageRank, betweenness, Louvain-style and Leiden results directly on maps keyed by id,
// makes random multigraphs to run them on, and compares result maps bit for bit. Both community
// methods build on simple_adjacency, label the sorted nodes from 0, and move them one at a time,
// so later nodes see earlier moves. Candidates sit in ordered sets and gains are compared
// strictly, so a tie goes to the lowest label. reference_leiden alternates such moves with
// reference_refine, which updates the same labels, sizes and next free label in place.
template <class K, class V>
using HashMap = std::unordered_map<K, V>;

// ---- literal definitions ----

inline ScoreMap reference_pagerank(const std::vector<Uuid>& nodes, const std::vector<EdgeEnds>& edges, double damping,
                            std::uint64_t max_iterations, double tolerance) {
    const double n = static_cast<double>(nodes.size());
    HashMap<Uuid, double> rank;
    for (auto& id : nodes) rank[id] = 1.0 / n;
    HashMap<Uuid, std::uint64_t> out_degree;
    HashMap<Uuid, std::vector<Uuid>> incoming;
    for (auto& e : edges) {
        // Parallel edges count separately. An edge to an unlisted target also counts in the
        // out-degree, so that share of the rank reaches no node.
        out_degree[e.source] += 1;
        incoming[e.target].push_back(e.source);
    }
    const double base = (1.0 - damping) / n;
    for (std::uint64_t i = 1; i <= max_iterations; ++i) {
        HashMap<Uuid, double> next;
        double change = 0.0;
        for (auto& v : nodes) {
            double sum = 0.0;
            // Terms are added in edge-list order, which matters because floating-point sums depend
            // on order and results are compared bit for bit. at() throws when a source is not a
            // listed node.
            if (auto it = incoming.find(v); it != incoming.end())
                for (auto& u : it->second) sum += rank.at(u) / static_cast<double>(out_degree.at(u));
            double value = sum * damping + base;
            change += std::fabs(value - rank[v]);
            // New values go to a separate map, so the whole round reads the old ranks. For the
            // single edge A to B with damping 0.85, the first round gives A 0.075 and B 0.5 * 0.85
            // + 0.075 = 0.5.
            next[v] = value;
        }
        rank = std::move(next);
        // The new ranks are already in place, so the round that meets the tolerance counts in the
        // result.
        if (change < tolerance) break;
    }
    return ScoreMap(rank.begin(), rank.end());
}

inline ScoreMap reference_betweenness(const std::vector<Uuid>& nodes, const std::vector<EdgeEnds>& edges, bool normalized) {
    HashMap<Uuid, double> centrality;
    for (auto& v : nodes) centrality[v] = 0.0;
    HashMap<Uuid, std::vector<Uuid>> adjacency;
    for (auto& e : edges) {
        // Edges work in both directions. A parallel edge adds its neighbour again and so counts as
        // another shortest path; a self-loop has no effect, since a node is not one step further
        // than itself.
        adjacency[e.source].push_back(e.target);
        adjacency[e.target].push_back(e.source);
    }
    for (auto& s : nodes) {
        HashMap<Uuid, int> dist;
        HashMap<Uuid, double> sigma, delta;
        HashMap<Uuid, std::vector<Uuid>> pred;
        for (auto& v : nodes) {
            dist[v] = -1;
            sigma[v] = 0.0;
            delta[v] = 0.0;
            pred[v] = {};
        }
        dist[s] = 0;
        sigma[s] = 1.0;
        std::deque<Uuid> queue{s};
        std::vector<Uuid> stack;
        while (!queue.empty()) {
            Uuid v = queue.front();
            queue.pop_front();
            stack.push_back(v);
            if (auto it = adjacency.find(v); it != adjacency.end()) {
                for (auto& w : it->second) {
                    // at() throws for a reached neighbour that is not listed, because distances
                    // are set up for listed nodes only.
                    if (dist.at(w) < 0) {
                        queue.push_back(w);
                        dist[w] = dist[v] + 1;
                    }
                    // This test covers a node discovered just now as well as one that another node
                    // of the same level found earlier. With A-B given twice, sigma of B becomes 2
                    // and A is its predecessor twice, each time with half the weight.
                    if (dist[w] == dist[v] + 1) {
                        sigma[w] += sigma[v];
                        pred[w].push_back(v);
                    }
                }
            }
        }
        // Nodes leave the stack farthest first, so delta[w] is complete before it is shared among
        // the predecessors of w.
        while (!stack.empty()) {
            Uuid w = stack.back();
            stack.pop_back();
            for (auto& v : pred[w]) delta[v] += (sigma[v] / sigma[w]) * (1.0 + delta[w]);
            if (w != s) centrality[w] += delta[w];
        }
    }
    const std::uint64_t n = nodes.size();
    // The divisor would be zero for one or two nodes. Each pair is counted from both ends: on the
    // path A-B-C, B collects 1 from A and 1 from C, and 2 / (2 * 1) gives 1.
    if (normalized && n > 2) {
        const double divisor = static_cast<double>((n - 1) * (n - 2));
        for (auto& [id, value] : centrality) value /= divisor;
    }
    return ScoreMap(centrality.begin(), centrality.end());
}

using Adj = HashMap<Uuid, HashMap<Uuid, double>>;

inline Adj simple_adjacency(const std::vector<EdgeEnds>& edges) {
    Adj adj;
    for (auto& e : edges) {
        // Assigning instead of adding makes repeated and opposite edges collapse to weight 1. A
        // self-loop becomes one entry in its own row.
        adj[e.source][e.target] = 1.0;
        adj[e.target][e.source] = 1.0;
    }
    return adj;
}

inline CommunityMap reference_louvain(std::vector<Uuid> nodes, const std::vector<EdgeEnds>& edges, double resolution,
                               std::uint64_t max_iterations, double tolerance) {
    std::sort(nodes.begin(), nodes.end());
    HashMap<Uuid, std::uint64_t> comm;
    // The starting label is the position in id order, which makes the result independent of the
    // order of the list.
    for (std::size_t i = 0; i < nodes.size(); ++i) comm[nodes[i]] = i;
    Adj adj = simple_adjacency(edges);
    double sum = 0.0;
    HashMap<Uuid, double> k;
    // The rows include ids outside the nodes, so their degrees count in two_m although they belong
    // to no community.
    for (auto& [u, row] : adj) {
        double ku = 0.0;
        for (auto& [w, weight] : row) ku += weight;
        k[u] = ku;
        sum += ku;
    }
    // Without edges this is zero, but then no node has a candidate and the division by it is not
    // reached.
    const double two_m = (sum * 0.5) * 2.0;
    const double two_m_sq = two_m * two_m;
    auto tot = [&](std::uint64_t c) {
        double t = 0.0;
        // Recomputed from scratch on each call, so it reflects the moves made so far. Nodes
        // without edges have no degree entry and are passed over.
        for (auto& [u, cu] : comm)
            if (cu == c && k.count(u)) t += k.at(u);
        return t;
    };
    // A limit of zero skips the loop; otherwise the limit is tested at the end of a pass.
    for (std::uint64_t pass = 1; max_iterations > 0; ++pass) {
        bool moved = false;
        for (auto& v : nodes) {
            const std::uint64_t c_old = comm[v];
            std::set<std::uint64_t> candidates;
            auto row = adj.find(v);
            if (row != adj.end())
                for (auto& [u, w] : row->second)
                    if (comm.count(u)) candidates.insert(comm[u]);
            double best = 0.0;
            std::uint64_t best_c = c_old;
            for (std::uint64_t c : candidates) {
                if (c == c_old) continue;
                const double k_v = k.count(v) ? k[v] : 0.0;
                double in_c = 0.0, in_old = 0.0;
                // A self-loop of v counts towards in_old, since v itself is in its old community.
                for (auto& [u, w] : row->second) {
                    if (!comm.count(u)) continue;
                    if (comm[u] == c) in_c += w;
                    if (comm[u] == c_old) in_old += w;
                }
                const double tot_c = tot(c), tot_old = tot(c_old);
                // For the first move in a triangle at resolution 1, two_m is 6 and all degrees are
                // 2, so the gain is 1 / 6 - 2 * (2 - 2 + 2) / 36 = 1 / 18.
                const double gain = (in_c - in_old) / two_m - resolution * k_v * (tot_c - tot_old + k_v) / two_m_sq;
                if (gain > best) {
                    best = gain;
                    best_c = c;
                }
            }
            // Multiplying by two_m turns the gain into edges, so the tolerance does not depend on
            // the size of the graph. The triangle's 1 / 18 becomes 1 / 3.
            if (best * two_m > tolerance && best_c != c_old) {
                comm[v] = best_c;
                moved = true;
            }
        }
        if (!moved || pass >= max_iterations) break;
    }
    std::set<std::uint64_t> labels;
    for (auto& [u, c] : comm) labels.insert(c);
    std::map<std::uint64_t, std::uint64_t> number;
    // size() is read before the insertion, so ascending labels 1, 5, 8 become 0, 1, 2.
    for (auto l : labels) number.emplace(l, number.size());
    CommunityMap result;
    for (auto& [u, c] : comm) result[u] = number[c];
    return result;
}

inline double weight_to_community(const Uuid& node, std::uint64_t label, const Adj& adj,
                           const HashMap<Uuid, std::uint64_t>& communities) {
    auto row = adj.find(node);
    if (row == adj.end()) return 0.0;
    double sum = 0.0;
    // Self-loops and neighbours without a community are left out. A node without a row has weight
    // 0.
    for (auto& [u, w] : row->second)
        if (u != node && communities.count(u) && communities.at(u) == label) sum += w;
    return sum;
}

inline bool reference_refine(const std::vector<Uuid>& order, const Adj& adj, HashMap<Uuid, std::uint64_t>& communities,
                      HashMap<std::uint64_t, std::uint64_t>& sizes, double gamma, std::uint64_t& next_label) {
    // Communities are handled in ascending label order with members in the caller's order; both
    // decide which new labels are given out.
    std::map<std::uint64_t, std::vector<Uuid>> groups;
    for (auto& v : order) groups[communities[v]].push_back(v);
    bool changed = false;
    for (auto& [c, members] : groups) {
        const std::size_t s = members.size();
        // A community of one cannot split, and it uses up no labels.
        if (s < 2) continue;
        std::set<Uuid> member_set(members.begin(), members.end());
        HashMap<Uuid, double> internal_degree;
        HashMap<Uuid, std::uint64_t> ref_comm;
        std::map<std::uint64_t, std::uint64_t> ref_size;
        std::map<std::uint64_t, double> ref_internal;
        for (std::size_t i = 0; i < s; ++i) {
            const Uuid& v = members[i];
            double d = 0.0;
            if (auto row = adj.find(v); row != adj.end())
                for (auto& [u, w] : row->second)
                    if (u != v && member_set.count(u)) d += w;
            internal_degree[v] = d;
            // Each member starts alone under a trial label, counted up from the next free one.
            ref_comm[v] = next_label + i;
            ref_size[next_label + i] = 1;
            ref_internal[next_label + i] = 0.0;
        }
        // A member needs at least this many neighbours inside the community to move. With s = 4
        // and gamma = 0.1 it is 0.3, so one neighbour is enough.
        const double threshold = static_cast<double>(s - 1) * gamma;
        for (auto& v : members) {
            // Another member has already joined this one. Moving it now could tear that group
            // apart, so only members still alone may move.
            if (ref_size[ref_comm[v]] != 1) continue;
            if (internal_degree[v] < threshold) continue;
            auto row = adj.find(v);
            if (row == adj.end()) continue;
            std::set<std::uint64_t> candidates;
            for (auto& [u, w] : row->second)
                if (member_set.count(u) && ref_comm[u] != ref_comm[v]) candidates.insert(ref_comm[u]);
            double best = 0.0;
            std::optional<std::uint64_t> target;
            double k_target = 0.0;
            for (auto r : candidates) {
                const double n_r = static_cast<double>(ref_size[r]);
                double sum_degree = 0.0;
                for (auto& u : members)
                    if (ref_comm[u] == r) sum_degree += internal_degree[u];
                // Every inner edge appears in two degrees, so taking them off twice leaves the
                // edges from r to the rest of the community. For r = A B in the graph AB AC AD CD,
                // that is (3 + 1) - 2 * 1 = 2.
                const double e_r = sum_degree - 2.0 * ref_internal[r];
                // A group too weakly tied to the rest cannot be joined. In the same example the
                // bound is (4 - 2) * (0.1 * 2) = 0.4, which 2 clears.
                if ((static_cast<double>(s) - n_r) * (gamma * n_r) > e_r) continue;
                double k_r = 0.0;
                for (auto& [u, w] : row->second)
                    if (u != v && member_set.count(u) && ref_comm[u] == r) k_r += w;
                const double gain = k_r - gamma * n_r;
                if (gain > best) {
                    best = gain;
                    target = r;
                    k_target = k_r;
                }
            }
            if (target) {
                // v was alone and brings no inner edges, so its edges into the target are all that
                // is added.
                ref_internal[*target] += k_target;
                ref_size[ref_comm[v]] -= 1;
                ref_comm[v] = *target;
                ref_size[*target] += 1;
            }
        }
        // Trial labels that lost their member are absent here, so the count is the number of
        // groups left.
        std::set<std::uint64_t> held;
        for (auto& v : members) held.insert(ref_comm[v]);
        const std::size_t k = held.size();
        // No member joined another, so the community dissolves: everyone keeps the trial label and
        // the old label drops to size 0.
        if (k == s) {
            for (auto& v : members) {
                communities[v] = ref_comm[v];
                sizes[ref_comm[v]] = 1;
            }
            sizes[c] = 0;
            changed = true;
        } else if (k > 1) {
            std::map<std::uint64_t, std::uint64_t> mapped;
            std::uint64_t j = 0;
            // The right side is evaluated before mapped[r] inserts, so the lowest group finds the
            // map empty and keeps the old label c. The others get labels after the trial range:
            // with next_label 4 and s = 4, the second group becomes 8.
            for (auto r : held) mapped[r] = mapped.empty() ? c : next_label + s + j++;
            // Clearing first matters for c, which still holds the size from before the split.
            for (auto& [r, label] : mapped) sizes[label] = 0;
            for (auto& v : members) {
                communities[v] = mapped[ref_comm[v]];
                sizes[communities[v]] += 1;
            }
            changed = true;
        }
        // The trial range is used up even when nothing changed, so labels are not given out twice.
        // A split also uses k - 1 final labels: from 4 with s = 4 and k = 2 the next free label is
        // 9.
        next_label += s;
        if (k > 1 && k < s) next_label += k - 1;
    }
    return changed;
}

inline CommunityMap reference_leiden(std::vector<Uuid> nodes, const std::vector<EdgeEnds>& edges, double gamma,
                              std::uint64_t max_iterations, double tolerance) {
    std::sort(nodes.begin(), nodes.end());
    Adj adj = simple_adjacency(edges);
    HashMap<Uuid, std::uint64_t> communities;
    HashMap<std::uint64_t, std::uint64_t> sizes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        communities[nodes[i]] = i;
        sizes[i] = 1;
    }
    std::uint64_t next_label = nodes.size();
    for (std::uint64_t it = 1; it <= max_iterations; ++it) {
        bool moved = false;
        // Passes repeat until one moves nobody; only then is the partition refined.
        for (;;) {
            bool pass_moved = false;
            for (auto& v : nodes) {
                const std::uint64_t c = communities[v];
                const double n_c = static_cast<double>(sizes[c]);
                const double k_own = weight_to_community(v, c, adj, communities);
                auto row = adj.find(v);
                if (row == adj.end()) continue;
                // The at() calls below throw when a neighbour is not a listed node, which is how
                // such an edge makes the run fail.
                std::set<std::uint64_t> candidates;
                for (auto& [u, w] : row->second)
                    if (communities.at(u) != c) candidates.insert(communities.at(u));
                // Starting at the tolerance means a gain must exceed it, so a move that just
                // breaks even cannot repeat for ever.
                double best = tolerance;
                std::uint64_t target = c;
                for (auto d : candidates) {
                    // The edges gained minus those lost, plus gamma times the fellow members left
                    // behind minus those joined. For two single nodes with one edge and gamma 0.1
                    // this is 1 - 0 + 0.1 * (0 - 1) = 0.9.
                    const double gain = (weight_to_community(v, d, adj, communities) - k_own) +
                                        gamma * ((n_c - 1.0) - static_cast<double>(sizes[d]));
                    if (gain > best) {
                        best = gain;
                        target = d;
                    }
                }
                if (target != c) {
                    sizes[c] -= 1;
                    communities[v] = target;
                    sizes[target] += 1;
                    pass_moved = moved = true;
                }
            }
            if (!pass_moved) break;
        }
        const bool changed = reference_refine(nodes, adj, communities, sizes, gamma, next_label);
        // Both steps must be quiet to stop early. A graph whose moves merge what refinement splits
        // runs on to max_iterations.
        if (!moved && !changed) break;
    }
    std::set<std::uint64_t> labels;
    for (auto& [u, c] : communities) labels.insert(c);
    std::map<std::uint64_t, std::uint64_t> number;
    // The labels left can have wide gaps after refinement, so they are renumbered from 0 in
    // ascending order.
    for (auto l : labels) number.emplace(l, number.size());
    CommunityMap result;
    for (auto& [u, c] : communities) result[u] = number[c];
    return result;
}

// ---- random inputs ----

struct RandomGraph {
    std::vector<Uuid> nodes;  // random order
    std::vector<EdgeEnds> edges;
};

// n listed nodes with random ids; m edges among them (with repeats and loops); plus `outside`
// edges from listed nodes to ids that are not listed, and `detached` edges between two such ids.
inline RandomGraph random_graph(std::mt19937_64& rng, std::size_t n, std::size_t m, std::size_t outside,
                         std::size_t detached) {
    RandomGraph g;
    auto random_id = [&] {
        Uuid u;
        for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
        return u;
    };
    for (std::size_t i = 0; i < n; ++i) g.nodes.push_back(random_id());
    // The upper bound wraps round for n = 0, so n must be at least 1 when m or outside is not
    // zero.
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    for (std::size_t i = 0; i < m; ++i) {
        auto& a = g.nodes[pick(rng)];
        // About one edge in nine is a forced self-loop.
        auto& b = (rng() % 9 == 0) ? a : g.nodes[pick(rng)];
        g.edges.push_back({a, b});
        // About one edge in seven is added again, half of the time reversed, so the list usually
        // ends up longer than m.
        if (rng() % 7 == 0) g.edges.push_back(rng() % 2 ? EdgeEnds{a, b} : EdgeEnds{b, a});
    }
    for (std::size_t i = 0; i < outside; ++i) {
        const Uuid far = random_id();
        // The outside id is the source about half of the time, and such an edge into a listed node
        // makes reference_pagerank throw.
        g.edges.push_back(rng() % 2 ? EdgeEnds{g.nodes[pick(rng)], far} : EdgeEnds{far, g.nodes[pick(rng)]});
    }
    for (std::size_t i = 0; i < detached; ++i) g.edges.push_back({random_id(), random_id()});
    // Mixing the kinds of edges keeps results from resting on the order in which they were made.
    std::shuffle(g.edges.begin(), g.edges.end(), rng);
    return g;
}

template <class Map>
void expect_identical(const Map& actual, const Map& expected) {
    // Equal sizes, together with every expected key being found below, prove that the key sets are
    // the same. A failed ASSERT returns from this helper but does not end the calling test.
    ASSERT_EQ(actual.size(), expected.size());
    for (auto& [id, value] : expected) {
        auto it = actual.find(id);
        ASSERT_NE(it, actual.end());
        // Comparing bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal.
        if constexpr (std::is_same_v<typename Map::mapped_type, double>)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(it->second), std::bit_cast<std::uint64_t>(value))
                << it->second << " vs " << value;
        else
            EXPECT_EQ(it->second, value);
    }
}

}  // namespace vetchdb::algorithms::reference
