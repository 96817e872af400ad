// Expansion of linear patterns into PathBindings (plain and quantified hops) and the join of
// the binding lists of a multi-pattern FROM.
#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include <array>
#include <deque>
#include <memory>
#include <unordered_map>

#include "query/vtql/executor/operators.hpp"
#include "query/vtql/executor/path_query.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::Direction;
using parser::NodePattern;
using parser::RelationshipPattern;

DbError path_error(std::string text) { return DbError::query_execution(std::move(text)); }

// The path counters, updated only while the context holds some.
class Counters {
public:
    explicit Counters(ExecutorContext& context) : context_(context) {}
    void frontier_state() { ++delta_.frontier_states_visited; }
    void cycle_prune() { ++delta_.cycle_prunes; }
    void depth(std::uint64_t d) { delta_.max_depth_observed = std::max(delta_.max_depth_observed, d); }
    // Adds the counts of this expansion to the context's (when it holds some).
    void flush() {
        context_.update_path_metrics([this](PathMetrics& m) {
            m.frontier_states_visited += delta_.frontier_states_visited;
            m.cycle_prunes += delta_.cycle_prunes;
            m.max_depth_observed = std::max(m.max_depth_observed, delta_.max_depth_observed);
        });
    }

private:
    ExecutorContext& context_;
    PathMetrics delta_;
};

// Binds `name` to `node` unless the name already binds another node (a repeated variable binds
// one node) or an edge; false when the path does not match.
bool bind_node(PathBinding& binding, const std::optional<std::string>& name, const std::shared_ptr<const Node>& node) {
    if (!name) return true;
    if (binding.edge_binding(*name) != nullptr) return false;
    for (auto& [key, bound] : binding.node_bindings) {
        if (key == *name) return bound->id == node->id;
    }
    binding.node_bindings.emplace_back(*name, node);
    return true;
}

bool bind_edge(PathBinding& binding, const std::optional<std::string>& name, const std::shared_ptr<const Edge>& edge) {
    if (!name) return true;
    if (binding.node_binding(*name) != nullptr) return false;
    for (auto& [key, bound] : binding.edge_bindings) {
        if (key == *name) return bound->id == edge->id;
    }
    binding.edge_bindings.emplace_back(*name, edge);
    return true;
}

// The records one expansion reads: each node, and each node's neighbour list along a direction,
// is read once and shared by every path through it. The memo forgets what it holds once it holds
// `max_records` nodes and edges (paths keep the records they use), so it stays bounded however
// much of the graph a long expansion walks through. Lives for one expansion on the statement's
// thread.
class ExpansionReads {
public:
    using Edges = std::vector<std::shared_ptr<const Edge>>;

    ExpansionReads(const Graph& graph, std::size_t max_records) : graph_(graph), max_records_(max_records) {}

    // The node, or null when it cannot be read (a missing or failing node is skipped, and read
    // again when met again).
    std::shared_ptr<const Node> node(const Uuid& id) {
        if (auto at = nodes_.find(id); at != nodes_.end()) return at->second;
        auto node = graph_->storage->get_node(id);
        if (!node) return nullptr;
        if (nodes_.size() >= max_records_) nodes_.clear();
        return nodes_.emplace(id, std::make_shared<const Node>(std::move(*node))).first->second;
    }

    // The edges of load_neighbours, in its order; a failed read is not kept. The list stays valid
    // until the next call.
    base::Result<const Edges*, DbError> neighbours(const Uuid& id, Direction direction) {
        auto& lists = neighbours_[static_cast<std::size_t>(direction)];
        if (auto at = lists.find(id); at != lists.end()) return &at->second;
        Edges shared;
        for (Edge& edge : TRY(load_neighbours(graph_, id, direction))) {
            shared.push_back(std::make_shared<const Edge>(std::move(edge)));
        }
        if (edges_held_ + shared.size() > max_records_) {
            for (auto& held : neighbours_) held.clear();
            edges_held_ = 0;
        }
        edges_held_ += shared.size();
        return &lists.emplace(id, std::move(shared)).first->second;
    }

private:
    const Graph& graph_;
    const std::size_t max_records_;
    std::size_t edges_held_ = 0;
    std::unordered_map<Uuid, std::shared_ptr<const Node>> nodes_;
    std::array<std::unordered_map<Uuid, Edges>, 3> neighbours_;  // by Direction
};

// `path` extended by one hop, each list allocated once; `binds` leaves room for one more variable.
PathBinding extended_by(const PathBinding& path, std::shared_ptr<const Edge> edge, std::shared_ptr<const Node> node,
                        bool binds) {
    PathBinding out{path.nodes.followed_by(std::move(node)), path.edges.followed_by(std::move(edge)), {},
                    path.edge_bindings};
    out.node_bindings.reserve(path.node_bindings.size() + (binds ? 1 : 0));
    out.node_bindings.insert(out.node_bindings.end(), path.node_bindings.begin(), path.node_bindings.end());
    return out;
}

// The neighbour at the other end of `edge` from `current` along `direction`.
const Uuid& neighbour_of(const Edge& edge, const Uuid& current, Direction direction) {
    switch (direction) {
        case Direction::Outgoing: return edge.target;
        case Direction::Incoming: return edge.source;
        case Direction::Bidirectional: return edge.source == current ? edge.target : edge.source;
    }
    return edge.target;
}

bool edge_matches(const Edge& edge, const RelationshipPattern& rel) {
    if (rel.rel_type && edge.edge_type != *rel.rel_type) return false;
    return has_all_properties(edge.properties, rel.properties);
}

DbError cap_error(std::size_t max_states) {
    return path_error(fmt::format(
        "Path expansion exceeded {} frontier states and bindings; narrow the pattern or lower the quantifier's maximum",
        max_states));
}

// Where a hop's bindings go: collected for the next hop, or handed on one at a time.
class BindingSink {
public:
    virtual ~BindingSink() = default;
    // False stops the hop.
    virtual base::Result<bool, DbError> emit(PathBinding binding) = 0;
    // The bindings held until the hop ends: they count toward the cap.
    virtual std::size_t held() const = 0;
};

class CollectedBindings final : public BindingSink {
public:
    base::Result<bool, DbError> emit(PathBinding binding) override {
        bindings.push_back(std::move(binding));
        return true;
    }
    std::size_t held() const override { return bindings.size(); }

    std::vector<PathBinding> bindings;
};

// False when the sink stopped the hop.
base::Result<bool, DbError> plain_step(ExpansionReads& reads, std::vector<PathBinding> current,
                                       const RelationshipPattern& rel, const NodePattern& next, std::size_t max_states,
                                       BindingSink& sink) {
    for (const PathBinding& binding : current) {
        if (binding.nodes.empty()) return base::fail(path_error("Linear pattern binding missing current node"));
        const Uuid here = binding.nodes.back().id;
        for (const auto& edge : *TRY(reads.neighbours(here, rel.direction))) {
            if (!edge_matches(*edge, rel)) continue;
            const auto node = reads.node(neighbour_of(*edge, here, rel.direction));
            if (!node || !node_matches_pattern(*node, next)) continue;
            PathBinding extended = extended_by(binding, edge, node, next.variable.has_value());
            if (!bind_edge(extended, rel.variable, edge) || !bind_node(extended, next.variable, node)) continue;
            if (!TRY(sink.emit(std::move(extended)))) return false;
            if (sink.held() > max_states) return base::fail(cap_error(max_states));
        }
    }
    return true;
}

// One state of a quantified hop: the path so far and the hop's depth. The nodes this hop has
// visited are the last depth + 1 nodes of the path (its start and the nodes it reached); a short
// hop scans them, a long one keeps them in a set as well, so a lookup costs the same at any depth.
class HopState {
public:
    HopState(PathBinding binding, std::uint64_t depth) : binding_(std::move(binding)), depth_(depth) {}

    const PathBinding& binding() const { return binding_; }
    std::uint64_t depth() const { return depth_; }
    const Uuid& current() const { return binding_.nodes.back().id; }

    bool visited(const Uuid& id) const {
        if (!visited_.empty()) return visited_.contains(id);
        const std::size_t n = binding_.nodes.size();
        for (std::size_t i = n - 1 - depth_; i < n; ++i) {
            if (binding_.nodes[i].id == id) return true;
        }
        return false;
    }

    // A successor of this state that leaves it as it is (the path is copied).
    HopState branched(std::shared_ptr<const Edge> edge, std::shared_ptr<const Node> node) const {
        HopState out(extended_by(binding_, std::move(edge), std::move(node), false), depth_ + 1, visited_);
        out.reached();
        return out;
    }

    // This state one hop further, in place: the last successor of a state takes its path over
    // instead of copying it, so a hop along a chain costs the same at any depth.
    void extend(std::shared_ptr<const Edge> edge, std::shared_ptr<const Node> node) {
        binding_.nodes.push_back(std::move(node));
        binding_.edges.push_back(std::move(edge));
        ++depth_;
        reached();
    }

private:
    HopState(PathBinding binding, std::uint64_t depth, absl::flat_hash_set<Uuid, base::MixedUuidHash> visited)
        : binding_(std::move(binding)), depth_(depth), visited_(std::move(visited)) {}

    // Records the path's last node as visited.
    void reached() {
        if (!visited_.empty()) {
            visited_.insert(binding_.nodes.back().id);
        } else if (depth_ >= kScanDepth) {
            const std::size_t n = binding_.nodes.size();
            visited_.reserve(depth_ + 1);
            for (std::size_t i = n - 1 - depth_; i < n; ++i) visited_.insert(binding_.nodes[i].id);
        }
    }

    static constexpr std::uint64_t kScanDepth = 32;

    PathBinding binding_;
    std::uint64_t depth_ = 0;
    absl::flat_hash_set<Uuid, base::MixedUuidHash> visited_;  // empty while depth_ < kScanDepth
};

// False when the sink stopped the hop.
base::Result<bool, DbError> quantified_step(ExpansionReads& reads, Counters& counters, std::vector<PathBinding> current,
                                            const RelationshipPattern& rel, const parser::Quantifier& quantifier,
                                            const NodePattern& next, std::size_t max_states, BindingSink& sink) {
    const std::uint64_t max = *quantifier.max;
    // The successors of one state, in edge order.
    struct Hop {
        std::shared_ptr<const Edge> edge;
        std::shared_ptr<const Node> node;
    };
    std::vector<Hop> queued;
    for (PathBinding& start : current) {
        if (start.nodes.empty()) return base::fail(path_error("Linear pattern binding missing current node"));
        std::deque<HopState> queue;
        queue.emplace_back(std::move(start), 0);
        while (!queue.empty()) {
            HopState state = std::move(queue.front());
            queue.pop_front();
            counters.frontier_state();
            if (state.depth() >= max) continue;
            const Uuid here = state.current();
            const std::uint64_t d = state.depth() + 1;
            queued.clear();
            for (const auto& edge : *TRY(reads.neighbours(here, rel.direction))) {
                if (!edge_matches(*edge, rel)) continue;
                const Uuid& neighbour = neighbour_of(*edge, here, rel.direction);
                if (state.visited(neighbour)) {
                    counters.cycle_prune();
                    continue;
                }
                auto node = reads.node(neighbour);
                if (!node) continue;
                counters.depth(d);
                const bool emits = d >= quantifier.min && node_matches_pattern(*node, next);
                if (emits) {
                    PathBinding emitted = extended_by(state.binding(), edge, node, next.variable.has_value());
                    if (bind_node(emitted, next.variable, node) && !TRY(sink.emit(std::move(emitted)))) return false;
                }
                if (d < max) queued.push_back(Hop{edge, std::move(node)});
                // The bindings of every start so far count: they are all held until the step ends.
                if (sink.held() + queue.size() + queued.size() > max_states) return base::fail(cap_error(max_states));
            }
            // Every successor but the last gets a copy of the path; the last takes it over.
            for (std::size_t i = 0; i + 1 < queued.size(); ++i) {
                queue.push_back(state.branched(std::move(queued[i].edge), std::move(queued[i].node)));
            }
            if (!queued.empty()) {
                state.extend(std::move(queued.back().edge), std::move(queued.back().node));
                queue.push_back(std::move(state));
            }
        }
    }
    return true;
}

base::Result<std::vector<PathBinding>, DbError> seed_bindings(const ExecutorContext& context,
                                                              const NodePattern& pattern) {
    NodeStream scan = node_scan_stream(context, pattern.label);
    std::vector<PathBinding> seeds;
    for (;;) {
        std::optional<Node> node = TRY(scan->next());
        if (!node) break;
        if (!node_matches_pattern(*node, pattern)) continue;
        auto shared_node = std::make_shared<const Node>(std::move(*node));
        PathBinding binding;
        if (pattern.variable) binding.node_bindings.emplace_back(*pattern.variable, shared_node);
        binding.nodes.push_back(std::move(shared_node));
        seeds.push_back(std::move(binding));
    }
    return seeds;
}

}  // namespace

const Node* PathBinding::node_binding(std::string_view name) const {
    for (const auto& [key, node] : node_bindings) {
        if (key == name) return node.get();
    }
    return nullptr;
}

const Edge* PathBinding::edge_binding(std::string_view name) const {
    for (const auto& [key, edge] : edge_bindings) {
        if (key == name) return edge.get();
    }
    return nullptr;
}

bool node_matches_pattern(const Node& node, const NodePattern& pattern) {
    if (pattern.label && node.label != *pattern.label) return false;
    return has_all_properties(node.properties, pattern.properties);
}

namespace {

// The first node pattern of a linear pattern, once its shape and quantifiers pass; the checks
// come before any read, so a refused pattern costs nothing.
base::Result<const NodePattern*, DbError> checked_linear_start(const std::vector<parser::PatternElement>& elements) {
    if (elements.size() % 2 == 0) {
        return base::fail(path_error("Linear pattern must alternate node and relationship elements"));
    }
    const auto* first = std::get_if<NodePattern>(&elements.front());
    if (first == nullptr) return base::fail(path_error("Pattern must start with node"));
    for (std::size_t i = 1; i < elements.size(); i += 2) {
        const auto* rel = std::get_if<RelationshipPattern>(&elements[i]);
        if (rel == nullptr) return base::fail(path_error("Expected relationship in linear pattern"));
        if (std::get_if<NodePattern>(&elements[i + 1]) == nullptr) {
            return base::fail(path_error("Expected node after relationship"));
        }
        if (!rel->quantifier) continue;
        if (!rel->quantifier->max) {
            return base::fail(path_error(
                "Unbounded quantified traversals are not supported in Path Queries F1; provide an upper bound"));
        }
        if (rel->quantifier->min == 0) {
            return base::fail(path_error(
                "Zero-hop quantifiers ({0} or {0,n}) are not supported in Path Queries F1; min must be >= 1"));
        }
        if (rel->variable) {
            return base::fail(path_error("Relationship variables on quantified hops are not supported in Path Queries F1"));
        }
    }
    return first;
}

// The bindings one hop of the pattern (elements[i], elements[i + 1]) makes from `current`, in
// order, go to `sink`; false when it stopped the hop.
base::Result<bool, DbError> step(ExpansionReads& reads, Counters& counters, std::vector<PathBinding> current,
                                 const std::vector<parser::PatternElement>& elements, std::size_t i,
                                 std::size_t max_states, BindingSink& sink) {
    const auto& rel = std::get<RelationshipPattern>(elements[i]);
    const auto& next = std::get<NodePattern>(elements[i + 1]);
    return rel.quantifier
               ? quantified_step(reads, counters, std::move(current), rel, *rel.quantifier, next, max_states, sink)
               : plain_step(reads, std::move(current), rel, next, max_states, sink);
}

// Depth first over the pattern's hops: each binding a hop makes goes on through the later hops
// at once, which gives the bindings in the order the hop-by-hop expansion lists them (each hop's
// list is its start bindings' successors one start after the other, in the order it makes them).
class DepthFirstExpansion {
public:
    DepthFirstExpansion(ExecutorContext& context, const std::vector<parser::PatternElement>& elements,
                        const BindingVisitor& visit, std::size_t max_states)
        : elements_(elements), visit_(visit), max_states_(max_states), counters_(context),
          reads_(context.graph(), max_states) {}

    // False once the visitor asked to stop.
    base::Result<bool, DbError> descend(PathBinding binding, std::size_t i) {
        if (i >= elements_.size()) return visit_(std::move(binding));
        Onward onward(*this, i + 2);
        std::vector<PathBinding> one;
        one.push_back(std::move(binding));
        return step(reads_, counters_, std::move(one), elements_, i, max_states_, onward);
    }

    Counters& counters() { return counters_; }

private:
    // Hands each binding of hop i on to the next hop; holds none.
    class Onward final : public BindingSink {
    public:
        Onward(DepthFirstExpansion& expansion, std::size_t next) : expansion_(expansion), next_(next) {}
        base::Result<bool, DbError> emit(PathBinding binding) override {
            return expansion_.descend(std::move(binding), next_);
        }
        std::size_t held() const override { return 0; }

    private:
        DepthFirstExpansion& expansion_;
        std::size_t next_;
    };

    const std::vector<parser::PatternElement>& elements_;
    const BindingVisitor& visit_;
    const std::size_t max_states_;
    Counters counters_;
    ExpansionReads reads_;
};

}  // namespace

base::Result<std::vector<PathBinding>, DbError> expand_quantified_path(
    ExecutorContext& context, const std::vector<parser::PatternElement>& elements, std::size_t max_states) {
    const NodePattern* first = TRY(checked_linear_start(elements));
    std::vector<PathBinding> bindings = TRY(seed_bindings(context, *first));
    Counters counters(context);
    ExpansionReads reads(context.graph(), max_states);
    for (std::size_t i = 1; i < elements.size() && !bindings.empty(); i += 2) {
        CollectedBindings next;
        auto stepped = step(reads, counters, std::move(bindings), elements, i, max_states, next);
        if (!stepped) {
            counters.flush();
            return base::fail(std::move(stepped.error()));
        }
        bindings = std::move(next.bindings);
    }
    counters.flush();
    return bindings;
}

base::Result<void, DbError> visit_quantified_path(ExecutorContext& context,
                                                  const std::vector<parser::PatternElement>& elements,
                                                  const BindingVisitor& visit, std::size_t max_states) {
    const NodePattern* first = TRY(checked_linear_start(elements));
    std::vector<PathBinding> seeds = TRY(seed_bindings(context, *first));
    DepthFirstExpansion expansion(context, elements, visit, max_states);
    base::Result<void, DbError> outcome;
    for (PathBinding& seed : seeds) {
        auto more = expansion.descend(std::move(seed), 1);
        if (!more) {
            outcome = base::fail(std::move(more.error()));
            break;
        }
        if (!*more) break;
    }
    expansion.counters().flush();
    return outcome;
}

base::Result<std::vector<PathBinding>, DbError> pattern_bindings(ExecutorContext& context,
                                                                 const parser::Pattern& pattern) {
    if (pattern.elements.size() != 1) return expand_quantified_path(context, pattern.elements);
    const auto* node = std::get_if<NodePattern>(&pattern.elements.front());
    if (node == nullptr) return base::fail(path_error("Pattern must start with node"));
    return seed_bindings(context, *node);
}

base::Result<std::vector<PathBinding>, DbError> join_pattern_bindings(std::vector<PathBinding> left,
                                                                      std::vector<PathBinding> right,
                                                                      std::size_t max_states) {
    std::vector<PathBinding> joined;
    if (left.empty() || right.empty()) return joined;
    for (const PathBinding& l : left) {
        for (const PathBinding& r : right) {
            PathBinding merged = l;
            bool compatible = true;
            for (const auto& [name, node] : r.node_bindings) compatible = compatible && bind_node(merged, name, node);
            for (const auto& [name, edge] : r.edge_bindings) compatible = compatible && bind_edge(merged, name, edge);
            if (!compatible) continue;
            merged.nodes.append(r.nodes);
            merged.edges.append(r.edges);
            joined.push_back(std::move(merged));
            if (joined.size() > max_states) return base::fail(cap_error(max_states));
        }
    }
    return joined;
}

}  // namespace vetchdb::query::vtql::executor
