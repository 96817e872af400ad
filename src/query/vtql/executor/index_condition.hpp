// Indexed-condition extraction: whether a FIND query has the one WHERE shape a property index
// can answer, `variable.property = literal` on the labelled node that starts its first
// pattern, and if so the condition with the name and kind of the index registered for that
// label and property. FIND runs it before choosing a road, UPDATE and DELETE before choosing
// where their candidates come from; EXPLAIN shows its outcome (or the reason it does not apply).
// Reads only the statement and the graph's index registry.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "graph/graph.hpp"
#include "index/graph_index.hpp"
#include "planner/planner.hpp"
#include "query/vtql/parser/ast.hpp"

namespace vetchdb {
class IndexManager;
}

namespace vetchdb::query::vtql::executor {

class ExecutorContext;

// Found (planner::IndexedCondition::Indexable) or NotApplicable (NotIndexable with its reason).
using IndexConditionOutcome = planner::IndexedCondition;

// The reasons, in the order the tests run.
inline constexpr std::string_view kReasonRelationships = "el patrón tiene relaciones (pipeline de patrones)";
inline constexpr std::string_view kReasonNoWhere = "sin cláusula WHERE";
inline constexpr std::string_view kReasonShape =
    "la condición no es `var.prop = literal` (operador no-Eq, RHS no literal o expresión compuesta)";
inline constexpr std::string_view kReasonNoPatterns = "FROM sin patrones";
inline constexpr std::string_view kReasonNoStartNode = "el patrón no inicia con un nodo";
inline constexpr std::string_view kReasonNoLabel = "nodo sin label (full scan)";
inline constexpr std::string_view kReasonVariable = "la variable del WHERE no es la del patrón";
// `v.id` and `v.label` read the node's id and label, which no property index holds (a stored
// property of that name is shadowed by them).
inline constexpr std::string_view kReasonNodeMember = "la condición lee el id o el label del nodo, no una propiedad guardada";

// Never fails today; the error channel is passed on by callers unchanged.
base::Result<IndexConditionOutcome, DbError> extract_indexed_condition(const ExecutorContext& context,
                                                                       const parser::Query& query);
// The same for the patterns and WHERE of any statement (a write statement has one pattern).
base::Result<IndexConditionOutcome, DbError> extract_indexed_condition(const ExecutorContext& context,
                                                                       std::span<const parser::Pattern> patterns,
                                                                       const std::optional<parser::WhereClause>& filter);

// The ids of the nodes the index registered for the condition's label and property answers for
// equality with its value, in the index's order; none when no index is registered for them.
// Errors (Index): "Index not found: {}" when the registry lacks the name, "Index {} does not
// answer equality" for an index of another type than hash or ordered; the lookup's own.
base::Result<std::optional<IdList>, DbError> indexed_equal_ids(const Graph& graph,
                                                               const IndexConditionOutcome::Indexable& condition);

// The graph's index registry, or null when the graph has none (or another implementation).
std::shared_ptr<IndexManager> index_registry(const Graph& graph);

}  // namespace vetchdb::query::vtql::executor
