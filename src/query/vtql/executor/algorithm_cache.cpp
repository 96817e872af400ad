// The per-query algorithm values and the graph's caches of whole-graph results.
#include "query/vtql/executor/algorithm_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "algorithms/betweenness.hpp"
#include "algorithms/clustering.hpp"
#include "algorithms/community.hpp"
#include "algorithms/degree.hpp"
#include "algorithms/pagerank.hpp"
#include "query/vtql/executor/where_eval.hpp"
#include "runtime/runtime.hpp"
#include "storage/keys.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::Expression;

// The collected names in their computing order (community before community_fast).
constexpr std::array<std::string_view, 7> kAlgorithmNames = {
    "pagerank", "betweenness", "clustering", "degree", "community", "community_fast", "leiden"};

int algorithm_index(std::string_view name) {
    const std::string lowered = ascii_lower(name);
    for (std::size_t i = 0; i < kAlgorithmNames.size(); ++i) {
        if (kAlgorithmNames[i] == lowered) return static_cast<int>(i);
    }
    return -1;
}

// The given nodes and the stored edges between two of them, each once: what betweenness and
// clustering see. Lenient: a node whose outgoing edges cannot be read contributes none.
class NodeSetView {
public:
    NodeSetView(const Graph& graph, std::span<const Node> nodes) : graph_(graph), nodes_(nodes) {}

    std::vector<Uuid> nodes() const {
        std::vector<Uuid> ids;
        ids.reserve(nodes_.size());
        for (const Node& node : nodes_) ids.push_back(node.id);
        return ids;
    }

    std::vector<Edge> edges() const {
        std::unordered_set<Uuid> members;
        for (const Node& node : nodes_) members.insert(node.id);
        std::unordered_set<Uuid> seen;
        std::vector<Edge> edges;
        for (const Uuid& id : members) {
            auto outgoing = graph_.get_outgoing_edges(id);
            if (!outgoing) continue;
            for (Edge& edge : *outgoing) {
                if (!members.contains(edge.target) || !seen.insert(edge.id).second) continue;
                edges.push_back(std::move(edge));
            }
        }
        return edges;
    }

private:
    const Graph& graph_;
    std::span<const Node> nodes_;
};

// The whole stored graph as the whole-graph routines need it: the ids of the node records and
// the two ends of every stored edge, read from the keys of the node tree and of the outgoing
// half of the adjacency tree (which every edge write and deletion keeps beside the edge
// record), so no record is decoded. Read errors are the storage's DbError; the entries then
// report failed tasks as DbError::Other.
class StoreView {
public:
    explicit StoreView(const storage::Storage& storage) : storage_(storage) {}

    // The ids of the node records, in key order; a large graph is read in parts: the ids whose first byte is below
    // kNodeSampleBytes are read first; when they are many, the rest is read in kReadParts
    // ranges at once, each by a task of the runtime's blocking pool (the caller waits for all
    // of them), and the ranges are joined in key order. Errors: the first range's (in key
    // order) storage error; a failed task "whole graph read join error: {}".
    DbResult<std::vector<Uuid>> node_ids() const {
        std::vector<Uuid> ids;
        TRY(for_each_node(0, kNodeSampleBytes, [&ids](const Uuid& id) { ids.push_back(id); }));
        if (ids.size() * 256 < kPartedReadNodes * kNodeSampleBytes) {
            TRY(for_each_node(kNodeSampleBytes, 256, [&ids](const Uuid& id) { ids.push_back(id); }));
            return ids;
        }
        std::vector<runtime::JoinHandle<DbResult<std::vector<Uuid>>>> tasks;
        for (unsigned p = 0; p < kReadParts; ++p) {
            const unsigned span = 256 - kNodeSampleBytes;
            const unsigned from = kNodeSampleBytes + span * p / kReadParts;
            const unsigned to = kNodeSampleBytes + span * (p + 1) / kReadParts;
            const std::size_t expected = ids.size() * (to - from) / kNodeSampleBytes;
            tasks.push_back(runtime::spawn_blocking([this, from, to, expected]() -> DbResult<std::vector<Uuid>> {
                std::vector<Uuid> part;
                part.reserve(expected + expected / 8);
                TRY(for_each_node(from, to, [&part](const Uuid& id) { part.push_back(id); }));
                return part;
            }));
        }
        std::vector<DbResult<std::vector<Uuid>>> parts;
        for (auto& task : tasks) {
            auto joined = task.join();
            parts.push_back(joined ? std::move(*joined)
                                   : DbResult<std::vector<Uuid>>(base::fail(DbError::other(
                                         fmt::format("whole graph read join error: {}", joined.error().to_string())))));
        }
        std::size_t total = ids.size();
        for (const auto& part : parts) total += part ? part->size() : 0;
        ids.reserve(total);
        for (auto& part : parts) {
            if (!part) return base::fail(std::move(part).error());
            ids.insert(ids.end(), part->begin(), part->end());
        }
        return ids;
    }

    DbResult<std::vector<algorithms::EdgeEnds>> edges() const {
        std::vector<algorithms::EdgeEnds> ends;
        TRY(for_each_edge(0, 256, [&ends](const Uuid& source, const Uuid& target) { ends.push_back({source, target}); }));
        return ends;
    }

    // The graph of `nodes` (this view's node list) and of the edges edges() lists, numbered as
    // they are read (dense_graph.hpp): the same ids and ends in the same order, without a list
    // of edge ends. Node keys come in ascending order, so the numbering is the ascending one.
    // The adjacency keys of a large graph are read in kReadParts ranges of sources at once, each
    // by a task of the runtime's blocking pool (the caller waits for all of them), and appended
    // in key order. Errors: the first range's (in key order) storage error; a failed task
    // "whole graph read join error: {}".
    DbResult<algorithms::DenseGraph> dense(std::span<const Uuid> nodes) const {
        algorithms::DenseGraphBuilder builder(nodes.size());
        builder.add_nodes(nodes);
        if (nodes.size() < kPartedReadNodes) {
            algorithms::EdgePart part = builder.edge_part();
            TRY(for_each_edge(0, 256, [&part](const Uuid& source, const Uuid& target) { part.add_edge(source, target); }));
            builder.append(std::move(part));
            return builder.finish();
        }
        // Ranges by the first byte of the source id; every task is joined before any result is
        // used (they read the builder's node table).
        std::vector<runtime::JoinHandle<DbResult<algorithms::EdgePart>>> tasks;
        for (unsigned p = 0; p < kReadParts; ++p) {
            const unsigned from = 256 * p / kReadParts, to = 256 * (p + 1) / kReadParts;
            tasks.push_back(runtime::spawn_blocking([this, &builder, from, to]() -> DbResult<algorithms::EdgePart> {
                algorithms::EdgePart part = builder.edge_part();
                TRY(for_each_edge(from, to, [&part](const Uuid& source, const Uuid& target) { part.add_edge(source, target); }));
                return part;
            }));
        }
        std::vector<DbResult<algorithms::EdgePart>> parts;
        for (auto& task : tasks) {
            auto joined = task.join();
            parts.push_back(joined ? std::move(*joined)
                                   : DbResult<algorithms::EdgePart>(base::fail(DbError::other(
                                         fmt::format("whole graph read join error: {}", joined.error().to_string())))));
        }
        for (auto& part : parts) {
            if (!part) return base::fail(std::move(part).error());
            builder.append(std::move(*part));
        }
        return builder.finish();
    }

private:
    // Node lists from this size on have their edges read in parts.
    static constexpr std::size_t kPartedReadNodes = 16384;
    static constexpr unsigned kReadParts = 4;
    // The node ids below this first byte tell whether the rest is read in parts.
    static constexpr unsigned kNodeSampleBytes = 16;

    // Calls `visit(id)` for every node key whose id's first byte is in [from_byte, to_byte), in
    // key order.
    template <class Visit>
    DbResult<void> for_each_node(unsigned from_byte, unsigned to_byte, Visit visit) const {
        const std::uint8_t start[2] = {kNodeTag[0], static_cast<std::uint8_t>(from_byte)};
        auto scan = from_byte == 0 ? storage_.entities().scan_prefix(storage::ByteView(kNodeTag, 1))
                                   : storage_.entities().range(storage::ByteView(start, 2));
        while (auto item = scan->next_view()) {
            if (!*item) return base::fail(std::move(*item).error());
            const storage::ByteView key = (*item)->first;
            if (key.empty() || key[0] != kNodeTag[0]) break;
            if (key.size() != storage::kNodeKeyLen) return base::fail(storage::malformed_key("entities", key));
            if (key[1] >= to_byte) break;
            visit(Uuid::from_bytes(key.data() + 1));
        }
        return {};
    }

    // Calls `visit(source, target)` for every edge whose source id's first byte is in
    // [from_byte, to_byte), in the order of the adjacency tree.
    template <class Visit>
    DbResult<void> for_each_edge(unsigned from_byte, unsigned to_byte, Visit visit) const {
        const std::uint8_t outgoing = static_cast<std::uint8_t>(storage::Direction::Outgoing);
        const std::uint8_t start[2] = {outgoing, static_cast<std::uint8_t>(from_byte)};
        auto scan = from_byte == 0 ? storage_.adjacency().scan_prefix(storage::ByteView(start, 1))
                                   : storage_.adjacency().range(storage::ByteView(start, 2));
        while (auto item = scan->next_view()) {
            if (!*item) return base::fail(std::move(*item).error());
            // 'O' + source(16) + type id(4) + target(16) + edge id(16).
            const storage::ByteView key = (*item)->first;
            if (key.empty() || key[0] != outgoing) break;
            if (key.size() != storage::kAdjacencyKeyLen) return base::fail(storage::malformed_key("adjacency", key));
            if (key[1] >= to_byte) break;
            visit(Uuid::from_bytes(key.data() + 1), Uuid::from_bytes(key.data() + 21));
        }
        return {};
    }

    static constexpr std::uint8_t kNodeTag[1] = {'n'};
    const storage::Storage& storage_;
};

template <class T, class E>
DbResult<T> as_db(base::Result<T, E> result) {
    if (!result) {
        if constexpr (std::is_same_v<E, DbError>) {
            return base::fail(std::move(result).error());
        } else {
            return base::fail(DbError::other(std::move(result).error()));
        }
    }
    return std::move(*result);
}

// Reads the cache entry when its stamp equals `stamp`; else runs `compute` and stores its
// result with `stamp` (the value read before computing: a write meanwhile leaves it stale).
template <class Value, class Compute>
DbResult<std::shared_ptr<const std::unordered_map<Uuid, Value>>> through_cache(
    const Graph& graph, RwLocked<std::optional<AlgorithmResultCache<Value>>>& cache, Compute compute) {
    const std::uint64_t stamp = graph->graph_version.load(std::memory_order_acquire);
    std::optional<AlgorithmResultCache<Value>> held;
    {
        std::shared_lock lock(cache.mutex);
        held = cache.value;
    }
    if (held && held->stamp == stamp && held->values) return held->values;
    auto computed = std::make_shared<const std::unordered_map<Uuid, Value>>(TRY(compute()));
    {
        std::unique_lock lock(cache.mutex);
        cache.value = AlgorithmResultCache<Value>{computed, stamp};
    }
    return std::shared_ptr<const std::unordered_map<Uuid, Value>>(computed);
}

// The nodes are read before the edges, and neither read is a snapshot: an edge committed in
// between can end at a node committed with it, after the node read. Adds to `nodes` (ascending)
// the ends in `outside` (ids the node read did not list) that are stored nodes by now, in id
// order; an end that is no node is a stored edge without its node, which the algorithms report.
// True when any joined.
DbResult<bool> join_stored_ends(const storage::Storage& storage, std::vector<Uuid>& nodes, std::vector<Uuid> outside) {
    std::sort(outside.begin(), outside.end());
    outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
    const auto listed = static_cast<std::ptrdiff_t>(nodes.size());
    for (const Uuid& id : outside) {
        if (TRY(storage.entities().contains_key(storage::node_key(id)))) nodes.push_back(id);
    }
    if (nodes.size() == static_cast<std::size_t>(listed)) return false;
    std::inplace_merge(nodes.begin(), nodes.begin() + listed, nodes.end());
    return true;
}

// The node and edge lists of the whole stored graph, for the routines that read through a view
// (nodes(), then edges()): read once, the node list completed as read_whole_graph completes it.
struct WholeGraphLists {
    std::vector<Uuid> node_list;
    std::vector<algorithms::EdgeEnds> edge_list;
    DbResult<std::vector<Uuid>> nodes() { return std::move(node_list); }
    DbResult<std::vector<algorithms::EdgeEnds>> edges() { return std::move(edge_list); }
};

DbResult<WholeGraphLists> read_whole_lists(const storage::Storage& storage) {
    const StoreView view(storage);
    WholeGraphLists lists{TRY(view.node_ids()), {}};
    if (lists.node_list.empty()) return lists;  // no edge read
    lists.edge_list = TRY(view.edges());
    std::vector<Uuid> outside;
    const auto listed = [&lists](const Uuid& id) {
        return std::binary_search(lists.node_list.begin(), lists.node_list.end(), id);
    };
    for (const algorithms::EdgeEnds& e : lists.edge_list) {
        if (!listed(e.source)) outside.push_back(e.source);
        if (!listed(e.target)) outside.push_back(e.target);
    }
    if (!outside.empty()) TRY(join_stored_ends(storage, lists.node_list, std::move(outside)));
    return lists;
}

}  // namespace

DbResult<algorithms::DenseGraph> read_whole_graph(const storage::Storage& storage) {
    const StoreView view(storage);
    std::vector<Uuid> nodes = TRY(view.node_ids());
    if (nodes.empty()) return algorithms::DenseGraph{};  // no edge read
    algorithms::DenseGraph dense = TRY(view.dense(nodes));
    if (dense.id_count() == dense.node_count) return dense;
    std::vector<Uuid> outside(dense.ids.begin() + dense.node_count, dense.ids.end());
    if (!TRY(join_stored_ends(storage, nodes, std::move(outside)))) return dense;
    algorithms::DenseGraphBuilder builder(nodes.size(), dense.sources.size());
    builder.add_nodes(nodes);
    for (std::size_t e = 0; e < dense.sources.size(); ++e)
        builder.add_edge(dense.ids[dense.sources[e]], dense.ids[dense.targets[e]]);
    return builder.finish();
}

bool is_collected_algorithm_name(std::string_view name) { return algorithm_index(name) >= 0; }

void AlgorithmNames::collect(const Expression& expr) {
    // Left spines are walked in a loop, right operands and arguments recursively (the builders
    // bound their nesting).
    for (const Expression* e = &expr; e != nullptr; e = e->spine_child()) {
        if (const auto* bin = e->as<Expression::BinaryOp>()) collect(*bin->right);
        if (const auto* call = e->as<Expression::FunctionCall>()) {
            const int index = algorithm_index(call->name);
            if (index >= 0) mask_ |= 1u << index;
            for (const Expression& arg : call->args) collect(arg);
        }
    }
}

bool AlgorithmNames::contains(std::string_view lowered_name) const {
    const int index = algorithm_index(lowered_name);
    return index >= 0 && (mask_ & (1u << index)) != 0;
}

std::vector<std::string_view> AlgorithmNames::names() const {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < kAlgorithmNames.size(); ++i) {
        if (mask_ & (1u << i)) out.push_back(kAlgorithmNames[i]);
    }
    return out;
}

AlgorithmNames collect_algorithm_names(const parser::Query& query) {
    AlgorithmNames names;
    for (const auto& projection : query.find.projections) {
        if (const auto* expr = std::get_if<parser::ProjectionExpression>(&projection)) names.collect(expr->expr);
    }
    if (query.filter) names.collect(query.filter->condition);
    if (query.having) names.collect(query.having->condition);
    return names;
}

DbResult<std::shared_ptr<const CommunityValues>> community_partition(const Graph& graph) {
    return through_cache(graph, graph->community_cache, [&graph]() -> DbResult<CommunityValues> {
        return as_db(algorithms::community::detect_communities_dense(TRY(read_whole_graph(*graph->storage)), 1.0, 100,
                                                                     0.0001));
    });
}

DbResult<std::shared_ptr<const CommunityValues>> leiden_communities(const Graph& graph) {
    return through_cache(graph, graph->leiden_cache, [&graph]() -> DbResult<CommunityValues> {
        WholeGraphLists lists = TRY(read_whole_lists(*graph->storage));
        return as_db(algorithms::community::leiden_detect(lists, algorithms::community::LeidenCommunity{0.1, 10, 1e-9}));
    });
}

DbResult<std::shared_ptr<const ScoreValues>> pagerank_scores(const Graph& graph) {
    return through_cache(graph, graph->pagerank_cache, [&graph]() -> DbResult<ScoreValues> {
        return as_db(algorithms::pagerank::pagerank_dense(TRY(read_whole_graph(*graph->storage)), 0.85, 100, 0.000001));
    });
}

DbResult<std::shared_ptr<const ScoreValues>> degree_scores(const Graph& graph) {
    return through_cache(graph, graph->degree_cache, [&graph]() -> DbResult<ScoreValues> {
        WholeGraphLists lists = TRY(read_whole_lists(*graph->storage));
        return as_db(algorithms::degree::degree_centrality(lists, false, algorithms::degree::DegreeDirection::Both));
    });
}

DbResult<CommunityValues> community_fast_labels(const Graph& graph, std::span<const Node> nodes) {
    std::unordered_map<Uuid, std::size_t> position;
    position.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) position.emplace(nodes[i].id, i);

    // Neighbours of each node among the given ones, as positions, sorted and unique.
    std::vector<std::vector<std::size_t>> neighbours(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Uuid& id = nodes[i].id;
        std::vector<Uuid> edge_ids;
        {
            std::shared_lock out_lock(graph->out_adjacency.mutex);
            if (const auto it = graph->out_adjacency.value.find(id); it != graph->out_adjacency.value.end()) {
                edge_ids = it->second;
            }
        }
        {
            std::shared_lock in_lock(graph->in_adjacency.mutex);
            if (const auto it = graph->in_adjacency.value.find(id); it != graph->in_adjacency.value.end()) {
                edge_ids.insert(edge_ids.end(), it->second.begin(), it->second.end());
            }
        }
        std::vector<Uuid> ids;
        for (const Uuid& edge_id : edge_ids) {
            auto edge = graph->storage->get_edge(edge_id);
            if (!edge) {
                if (edge.error().kind() == DbErrorKind::EdgeNotFound) continue;
                return base::fail(std::move(edge).error());
            }
            const Uuid& other = edge->source == id ? edge->target : edge->source;
            if (position.contains(other)) ids.push_back(other);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (const Uuid& other : ids) neighbours[i].push_back(position.at(other));
    }

    std::vector<std::size_t> labels(nodes.size());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i;
    std::unordered_map<std::size_t, std::size_t> counts;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<std::size_t> next = labels;
        bool changed = false;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (neighbours[i].empty()) continue;
            counts.clear();
            for (std::size_t other : neighbours[i]) ++counts[labels[other]];
            std::size_t winner = 0;
            std::size_t best = 0;
            for (const auto& [label, count] : counts) {
                if (count > best || (count == best && label < winner)) {
                    winner = label;
                    best = count;
                }
            }
            if (winner != labels[i]) {
                next[i] = winner;
                changed = true;
            }
        }
        labels = std::move(next);
        if (!changed) break;
    }

    CommunityValues result;
    std::unordered_map<std::size_t, std::uint64_t> numbers;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto [it, inserted] = numbers.emplace(labels[i], numbers.size());
        result.emplace(nodes[i].id, it->second);
    }
    return result;
}

DbResult<AlgorithmCache> precompute_algorithms(const Graph& graph, const AlgorithmNames& names,
                                               std::span<const Node> nodes) {
    AlgorithmCache cache;
    for (std::string_view name : names.names()) {
        if (name == "pagerank") {
            cache.pagerank = TRY(pagerank_scores(graph));
        } else if (name == "degree") {
            cache.degree = TRY(degree_scores(graph));
        } else if (name == "betweenness") {
            NodeSetView view(graph, nodes);
            cache.betweenness = std::make_shared<const ScoreValues>(
                TRY(as_db(algorithms::betweenness::betweenness_centrality(view, true))));
        } else if (name == "clustering") {
            NodeSetView view(graph, nodes);
            cache.clustering =
                std::make_shared<const ScoreValues>(TRY(as_db(algorithms::clustering::clustering_coefficient(view))));
        } else if (name == "community") {
            cache.community = TRY(community_partition(graph));
        } else if (name == "community_fast") {
            if (!cache.community) {
                cache.community = std::make_shared<const CommunityValues>(TRY(community_fast_labels(graph, nodes)));
            }
        } else if (name == "leiden") {
            cache.leiden = TRY(leiden_communities(graph));
        }
    }
    return cache;
}

DbResult<AlgorithmCache> precompute_algorithms(const Graph& graph, const parser::Query& query,
                                               std::span<const Node> nodes) {
    return precompute_algorithms(graph, collect_algorithm_names(query), nodes);
}

PropertyValue cached_algorithm_value(std::string_view name, const Uuid& node_id, const AlgorithmCache& cache) {
    const std::string lowered = ascii_lower(name);
    const auto score = [&node_id](const std::shared_ptr<const ScoreValues>& member) {
        if (!member) return PropertyValue::null();
        const auto it = member->find(node_id);
        return it == member->end() ? PropertyValue::null() : PropertyValue::floating(it->second);
    };
    const auto community = [&node_id](const std::shared_ptr<const CommunityValues>& member) {
        if (!member) return PropertyValue::null();
        const auto it = member->find(node_id);
        return it == member->end() ? PropertyValue::null()
                                   : PropertyValue::integer(static_cast<std::int64_t>(it->second));
    };
    if (lowered == "pagerank") return score(cache.pagerank);
    if (lowered == "betweenness") return score(cache.betweenness);
    if (lowered == "clustering") return score(cache.clustering);
    if (lowered == "degree") return score(cache.degree);
    if (lowered == "community" || lowered == "community_fast") return community(cache.community);
    if (lowered == "leiden") return community(cache.leiden);
    return PropertyValue::null();
}

}  // namespace vetchdb::query::vtql::executor
