// The function table of FIND projections over a list of nodes (the nodes one single-node pattern
// matched, or one group's nodes): the aggregates count, sum, avg, min and max; the means of the
// seven algorithm values read from the query's AlgorithmCache (pagerank, betweenness,
// clustering, degree, community, community_fast, leiden); and shortestPath,
// embedding_similarity and knn_nodes, which compute their own values. Names match exactly, with
// case (PageRank is none of them here).
//
// Every refusal is DbError::QueryExecution with the texts below, except a failed shortest-path
// task (DbError::Other "shortest path join error: ..."); storage and vector-search errors pass
// unchanged. Argument checks run in the order given; the first failing one decides.
//
// Runs on the caller's thread; the shortest-path search runs as a task of the runtime's blocking
// pool that the caller waits for. The cache and the model index map are only read.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "graph/graph.hpp"
#include "query/vtql/executor/algorithm_cache.hpp"
#include "query/vtql/parser/ast.hpp"
#include "query/vtql/parser/expression.hpp"
#include "types/property_value.hpp"

namespace vetchdb::query::vtql::executor {

// One model's nearest-neighbour search: the hits for a query vector (node id and distance,
// closest first, at most k) searched with breadth ef, or the index's error (a dimension
// mismatch ...). Shared read-only while the query runs.
using VectorSearchFn =
    std::function<DbResult<std::vector<std::pair<Uuid, float>>>(std::span<const float> query, std::size_t k,
                                                                std::size_t ef)>;
// Model name -> its search, filled before any knn_nodes call is evaluated.
using ModelIndexMap = std::map<std::string, VectorSearchFn, std::less<>>;
// Where a query obtains a model's vector index (building it when missing). A failure is not
// reported where the map is filled; the knn_nodes call then finds no index for the model.
using ModelIndexSource = std::function<DbResult<VectorSearchFn>(const Graph& graph, std::string_view model)>;

// The source a query uses unless the caller gives one: the graph's cached vector index of the
// model, built from its stored node embeddings when missing.
DbResult<VectorSearchFn> graph_model_index(const Graph& graph, std::string_view model);

// True when the expression itself (not a sub-expression) is a call of one of the fifteen names
// of the table, compared with case.
bool is_aggregate_or_algorithm_call(const parser::Expression& expr);

// True for the five aggregate names (with case).
bool is_aggregate_name(std::string_view name);

// Evaluates one projection over `nodes` (in match order): its column name (the alias, else the
// function name as written) and value. `variable` is the pattern variable.
//
//   count                     Int: the number of nodes; arguments never examined
//   sum(v.p)                  Float: Ints widened, Floats as they are, other kinds add 0; 0.0
//                             when no node has p
//   avg(v.p)                  Float: sum / number of nodes (those without p included; NaN for
//                             no node)
//   max(v.p), min(v.p)        the first value found, replaced only by a strictly greater
//                             (smaller) number when it is a number itself (Int with Int as
//                             integers, else as floats; NaN never replaces); "No values found
//                             for max()" when no node has p
//   the algorithm names       Float: the mean of the cache's values over the nodes (a node the
//                             map lacks adds nothing but counts; the sum starts at -0.0; 0.0
//                             for no node); "<name> algorithm not precomputed" when the member
//                             was not computed
//   shortestPath('a', 'b')    Float: the number of edges on the shortest directed path, -1.0
//                             without one, 0.0 for the same id (nothing read)
//   embedding_similarity(n, 'ref-id', 'model')
//                             Float: the mean cosine similarity (32-bit) of the nodes' vectors
//                             with the reference node's, over the nodes that have one
//   knn_nodes(n, k, 'model')  String "[\"id\",...]": the k nearest nodes to the first node's
//                             vector (ef 30); "[]" for no node or no vector. k must be at least 1:
//                             "knn_nodes: k must be at least 1, got {}"
//
// Errors: "Not an aggregation expression", "Unknown aggregation function: {}", the argument
// refusals of each function, "No values found for max()"/"min()".
DbResult<std::pair<std::string, PropertyValue>> eval_function_call(std::span<const Node> nodes,
                                                                   std::string_view variable, const Graph& graph,
                                                                   const parser::ProjectionExpression& projection,
                                                                   const AlgorithmCache& cache,
                                                                   const ModelIndexMap& model_indexes);

// The running value of one of the five aggregates over nodes fed one at a time in match order:
// the value eval_function_call gives over the same list, without holding the nodes. Made by
// `of` only for count, and for sum, avg, min and max whose argument passes the checks (any other
// call, or a refused argument, gives none: the caller evaluates over the list, which reports it).
class NodeAggregate {
public:
    static std::optional<NodeAggregate> of(const parser::Expression::FunctionCall& call, std::string_view variable);
    void add(const Node& node);
    // count Int, sum and avg Float, min and max the value kept ("No values found for max()"
    // without one).
    DbResult<PropertyValue> value() const;

private:
    enum class Kind : std::uint8_t { Count, Sum, Avg, Min, Max };
    NodeAggregate(Kind kind, std::string_view property) : kind_(kind), property_(property) {}

    Kind kind_;
    std::string_view property_;  // into the query, which outlives the aggregate
    std::uint64_t nodes_ = 0;
    double sum_ = 0.0;
    std::optional<PropertyValue> extreme_;
};

// The column name of an aggregate or algorithm projection: its alias, else the call's name.
std::string function_column_name(const parser::ProjectionExpression& projection);

}  // namespace vetchdb::query::vtql::executor
