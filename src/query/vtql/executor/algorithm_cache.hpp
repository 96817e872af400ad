// The graph-algorithm values of one FIND query: every algorithm the query names (pagerank,
// betweenness, clustering, degree, community, community_fast, leiden) is computed once, before
// rows are filtered or grouped, into an AlgorithmCache that rows, group means and WHERE
// conditions then only read.
//
// What each name computes over:
//   - pagerank (damping 0.85, 100 iterations, tolerance 1e-6), degree (both directions, not
//     normalised), community (resolution 1.0, 100 iterations, tolerance 1e-4) and leiden (gamma
//     0.1, 10 iterations, tolerance 1e-9): every stored node and edge;
//   - betweenness (normalised) and clustering: the view of the given nodes (their ids, and the
//     stored edges whose two ends are both among them, each once);
//   - community_fast: label propagation over the given nodes through the in-memory adjacency
//     (at most 3 passes); it fills the community member, which community fills too. Community
//     runs first when a query names both, so both calls then read the Louvain partition.
// The whole-graph results (pagerank, degree, community, leiden) are kept in the graph's caches
// with the change counter read before computing them, and reused while the counter is unchanged.
//
// Every routine runs as one task on the runtime's blocking pool (the entries of src/algorithms),
// one after another; the caller's thread waits. A failed task is DbError::Other "<name> join
// error: ..." ("community detect ...", "leiden detect ..."); storage read errors pass unchanged.
//
// Thread safety: an AlgorithmCache is filled by one thread and then only read. The graph's
// caches are taken under their read-write locks only to copy or replace an entry.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algorithms/dense_graph.hpp"
#include "base/result.hpp"
#include "graph/graph.hpp"
#include "query/vtql/parser/ast.hpp"
#include "query/vtql/parser/expression.hpp"
#include "types/property_value.hpp"

namespace vetchdb::query::vtql::executor {

using ScoreValues = std::unordered_map<Uuid, double>;
using CommunityValues = std::unordered_map<Uuid, std::uint64_t>;

// One query's algorithm values; a null member was not computed in this query. The maps are
// shared read-only (with the graph's caches for the whole-graph algorithms).
struct AlgorithmCache {
    std::shared_ptr<const ScoreValues> pagerank;
    std::shared_ptr<const ScoreValues> betweenness;
    std::shared_ptr<const ScoreValues> clustering;
    std::shared_ptr<const ScoreValues> degree;
    std::shared_ptr<const CommunityValues> community;  // community and community_fast
    std::shared_ptr<const CommunityValues> leiden;
};

// The algorithm names a query's expressions call, lower-cased, without repeats, in the fixed
// order pagerank, betweenness, clustering, degree, community, community_fast, leiden.
class AlgorithmNames {
public:
    // Adds the names of the algorithm calls in `expr` (any case, at any depth, arguments
    // included). shortestPath, knn_nodes and embedding_similarity compute when evaluated and
    // are never collected.
    void collect(const parser::Expression& expr);
    bool empty() const { return mask_ == 0; }
    bool contains(std::string_view lowered_name) const;
    std::vector<std::string_view> names() const;

private:
    std::uint32_t mask_ = 0;
};

// True when `name` (any case) is one of the seven algorithm names above.
bool is_collected_algorithm_name(std::string_view name);

// Collects the names from every expression projection, the WHERE and the HAVING condition (not
// GROUP BY or ORDER BY).
AlgorithmNames collect_algorithm_names(const parser::Query& query);

// Computes every named algorithm; `nodes` are the query's nodes (the view of betweenness,
// clustering and community_fast). Nothing is read when no algorithm is named.
DbResult<AlgorithmCache> precompute_algorithms(const Graph& graph, const AlgorithmNames& names,
                                               std::span<const Node> nodes);
DbResult<AlgorithmCache> precompute_algorithms(const Graph& graph, const parser::Query& query,
                                               std::span<const Node> nodes);

// The community_fast partition of the given nodes: each starts with its position as label; in
// at most 3 passes every node with neighbours among the given nodes takes the label most of
// them carried in the previous pass (the smallest on a tie); labels are then numbered 0, 1, ...
// in order of first appearance. Errors: an edge read error (edges no longer stored are skipped).
DbResult<CommunityValues> community_fast_labels(const Graph& graph, std::span<const Node> nodes);

// The whole-graph partitions and scores through the graph's caches: reused while the graph's
// change counter equals the stamp stored with them, else computed and stored with the counter
// value read before computing.
DbResult<std::shared_ptr<const CommunityValues>> community_partition(const Graph& graph);
DbResult<std::shared_ptr<const CommunityValues>> leiden_communities(const Graph& graph);
DbResult<std::shared_ptr<const ScoreValues>> pagerank_scores(const Graph& graph);
DbResult<std::shared_ptr<const ScoreValues>> degree_scores(const Graph& graph);

// The whole stored graph numbered for the entries that take a prepared graph (dense_graph.hpp):
// node ids from the keys of the node tree (ascending, so numbered in ascending order), the two
// ends of every edge from the keys of the outgoing half of the adjacency tree, in its order; no
// record is decoded. Without nodes no edge is read. Errors: the storage's.
DbResult<algorithms::DenseGraph> read_whole_graph(const storage::Storage& storage);

// One node's value for a function name (any case): Float for pagerank, betweenness, clustering
// and degree; Int for community, community_fast and leiden; Null when the member was not
// computed, does not hold the node, or the name is none of these.
PropertyValue cached_algorithm_value(std::string_view name, const Uuid& node_id, const AlgorithmCache& cache);

}  // namespace vetchdb::query::vtql::executor
