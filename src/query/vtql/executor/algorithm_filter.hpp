// Conditions on graph-algorithm values: the conjuncts of a WHERE that call an algorithm
// (pagerank(n) > 0.1, community(n) = community_fast(n)), and a HAVING without GROUP BY, which
// acts as one more such conjunct. They cannot run while nodes stream from storage, since the
// values exist only once the query's AlgorithmCache is filled; they are applied afterwards to
// nodes (single-node patterns) or to rows holding "v.id" columns (pattern rows).
//
// Evaluation (eval_condition below): And, Or and Not as usual; a comparison computes both
// operands and compares them with compare_with_op; operands are literals, properties, algorithm
// calls (the cache's value for the node the call's variable names, Null when the member lacks
// it) and arithmetic over them, computed with the shared value operations (a missing operand or
// an arithmetic error leaves the operand without value, and a comparison without both values is
// false). On nodes, a part of the condition without algorithm calls is the ordinary WHERE
// evaluation.
//
// Refused before anything is computed (QueryExecution), so that no condition decides silently:
//   - an algorithm call whose first argument is not a bare pattern variable:
//     "{}() takes a pattern variable as its first argument, as in {}(n)"
//   - an algorithm value standing as a condition, not compared ("pagerank(n)", "-degree(n)"):
//     "{}() is a number, not a condition: compare it, as in {}(n) > 0.5"
//   - shortestPath in a condition: "shortestPath() is not supported in WHERE or HAVING; project
//     it in FIND"
//   - any other function next to an algorithm call: "Function '{}' is not supported in WHERE"
//
// Pure over its inputs except the ordinary WHERE parts, which use the context's taxonomy
// snapshot and storage; one thread per context.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "query/vtql/executor/algorithm_cache.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"
#include "query/vtql/parser/expression.hpp"

namespace vetchdb::query::vtql::executor {

// What the names of a condition read, for conditions evaluated after the scan (algorithm
// conditions on nodes and rows, HAVING on groups).
class ConditionScope {
public:
    // The value of v.p (a bare variable: its id), or none.
    virtual std::optional<PropertyValue> property(const parser::Expression::Property& access) const = 0;
    // The value of a call, none, or the call's refusal.
    virtual DbResult<std::optional<PropertyValue>> call(const parser::Expression::FunctionCall& call) const = 0;
    // The ordinary evaluation of a part without algorithm calls, when the scope has one.
    virtual std::optional<DbResult<bool>> plain_condition(const parser::Expression&) const { return std::nullopt; }

protected:
    ~ConditionScope() = default;
};

// The cache's value of an algorithm call for the node its first argument (a bare variable)
// names (`node_of(variable)`: its id, or none); no value when it names none. Any other call is
// refused.
template <class NodeOf>
DbResult<std::optional<PropertyValue>> algorithm_call_value(const Expression::FunctionCall& call,
                                                            const AlgorithmCache& cache, NodeOf node_of) {
    if (!is_algorithm_name(call.name) || call.args.empty()) {
        return base::fail(DbError::query_execution(fmt::format("Function '{}' is not supported in WHERE", call.name)));
    }
    const auto* arg = call.args[0].as<Expression::Property>();
    if (arg == nullptr || !arg->property.empty()) return std::optional<PropertyValue>();
    const std::optional<Uuid> id = node_of(arg->variable);
    if (!id) return std::optional<PropertyValue>();
    return std::optional<PropertyValue>(cached_algorithm_value(call.name, *id, cache));
}

// And, Or (flat chains in a loop), Not, comparisons by compare_with_op (false when an operand
// has no value); a value standing as a condition is false without value, a Bool decides, any
// other value is refused: "Condition must be Boolean, got {}" (its debug text).
DbResult<bool> eval_condition(const ConditionScope& scope, const parser::Expression& condition);
// Literals, properties, calls (through the scope), arithmetic by the shared value operations
// (no value when an operand has none or the operation fails), a comparison or connective as its
// Bool.
DbResult<std::optional<PropertyValue>> eval_operand(const ConditionScope& scope, const parser::Expression& operand);

// The refusals above, for a condition over the given pattern variables.
DbResult<void> check_algorithm_condition(const parser::Expression& condition,
                                         std::span<const std::string> variables);

// The algorithm condition of a single-node query over `variable`: the algorithm part of its
// WHERE and, when it has no GROUP BY, its HAVING, joined by And; checked as above. None when
// there is neither.
DbResult<std::optional<parser::Expression>> node_algorithm_condition(const parser::Query& query,
                                                                     std::string_view variable);

// The condition on one node bound to `variable`. Errors: those of the ordinary WHERE parts.
DbResult<bool> eval_node_algorithm_condition(ExecutorContext& context, const Node& node, std::string_view variable,
                                             const parser::Expression& condition, const AlgorithmCache& cache);

// The id a row holds for `variable`: its column "v.id" when that is a String of UUID text.
std::optional<Uuid> row_node_id(const Row& row, std::string_view variable);

// The condition on one row: a property v.p reads the column "v.p", a bare variable and an
// algorithm call's variable the column "v.id" (an id that is missing, not a String or not UUID
// text gives no value).
DbResult<bool> eval_algorithm_filter(const Row& row, const parser::Expression& condition,
                                     const AlgorithmCache& cache);

// Keeps the nodes on which the condition holds, in order.
DbResult<std::vector<Node>> filter_nodes_by_algorithms(ExecutorContext& context, std::vector<Node> nodes,
                                                       std::string_view variable,
                                                       const parser::Expression& condition,
                                                       const AlgorithmCache& cache);

// The algorithm condition of a single-node query (node_algorithm_condition) applied to its
// rows, each holding the column "<variable>.id": every algorithm the query names is computed
// over all stored nodes, and a row is kept when the condition holds on its node (read in the
// same scan); a row without a readable id is dropped. Nothing is read without a condition.
DbResult<void> filter_rows_by_algorithm_condition(ExecutorContext& context, const parser::Query& query,
                                                  std::vector<Row>& rows, std::string_view variable);

}  // namespace vetchdb::query::vtql::executor
