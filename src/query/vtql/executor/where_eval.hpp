// WHERE evaluation on one node bound to a pattern variable and on one match of a one-hop
// pattern (source, edge, target).
//
// A condition is true or false, or fails with an error; it never fails on operand kinds:
//   - And / Or short-circuit left to right (a flat chain of one connective is walked in a loop,
//     so generated chains of any length are safe);
//   - Not negates its condition;
//   - a comparison resolves both operands; an operand without value (a variable that names
//     nothing, a missing property, an expression that is no operand, arithmetic on a missing or
//     non-numeric value) makes it false; otherwise compare_with_op decides (Int 30 = Float 30.0
//     is false, 30 <= 30.0 true, 'abc' > 5 true);
//   - operands are literals, property accesses (v.id and bare v give the id text, v.label the
//     label; on a match, any variable other than the two node variables reads the edge, whose
//     id, type / edge_type and properties it gives) and arithmetic over them;
//   - a literal, a property or arithmetic standing alone is true only when it is the Bool true;
//   - instanceof(v, 'C') and subclassof(v, 'C') test the node that v names against the
//     statement's taxonomy snapshot (false when v names no node, when there is no taxonomy or
//     the class does not resolve); has_embedding(v, 'model') asks storage whether that node has
//     an embedding of the model (its read error is the evaluation's error);
//   - similar_to and hybrid select nodes before the filter runs and are true in the filter
//     operator (false in the node filter of the index road); any other call fails with
//     QueryExecution "Function '{}' is not supported in WHERE".
//
// Not thread-safe per context (the taxonomy snapshot fills its caches); one statement, one
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "graph/graph.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/parser/expression.hpp"
#include "types/property_value.hpp"

namespace vetchdb::query::vtql::executor {

using parser::Expression;

// A flat chain of one connective (a AND b AND c ..., or the same with OR), evaluated left to right
// in a loop rather than by recursion, so generated chains of any length are safe; it stops at the
// first operand that decides it. `test(operand)` gives an operand's truth or its error.
template <class Test>
base::Result<bool, DbError> eval_connective_chain(const Expression& expr, parser::BinaryOperator op, Test&& test) {
    std::vector<const Expression*> rights;
    const Expression* first = &expr;
    while (const auto* b = first->as<Expression::BinaryOp>()) {
        if (b->op != op) break;
        rights.push_back(b->right.get());
        first = b->left.get();
    }
    const bool deciding = op == parser::BinaryOperator::Or;  // the value that ends the chain
    if (TRY(test(*first)) == deciding) return deciding;
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
        if (TRY(test(**it)) == deciding) return deciding;
    }
    return !deciding;
}

// One match of a node-relationship-node pattern. The end nodes are shared, never null: the
// matches of one source node share its record, and every match reaching a neighbour shares the
// neighbour's (so a match is copied or kept without copying property maps).
struct PatternMatch {
    std::shared_ptr<const Node> source;
    std::shared_ptr<const Node> target;
    std::optional<Edge> edge;
};

// Where the reference-node calls (similar_to, hybrid) stand.
enum class ReferenceCalls : std::uint8_t {
    Pass,    // the WHERE filter operator: they were applied as id sets before
    Reject,  // the node filter of the index road
};

// A node's value under a member name: "" and "id" give the id text, "label" the label, any
// other name the property of that name (none when the node lacks it).
std::optional<PropertyValue> node_member(const Node& node, std::string_view member);

// ASCII letters lowered; function names of the language compare this way.
std::string ascii_lower(std::string_view text);

// The value an operand has on `node` under `variable`, or none.
std::optional<PropertyValue> node_property_value(const Node& node, const Expression& operand,
                                                 std::string_view variable);
// The value an operand has on a match, or none.
std::optional<PropertyValue> row_operand_value(const PatternMatch& match, const Expression& operand,
                                               std::string_view source_variable, std::string_view target_variable);

// The condition on one node. Errors: the embedding test's storage error, the unknown-function
// refusal.
base::Result<bool, DbError> eval_node_condition(ExecutorContext& context, const Node& node,
                                                const Expression& condition, std::string_view variable,
                                                ReferenceCalls reference_calls = ReferenceCalls::Pass);

// The condition on one match (the row filter of one-hop patterns).
base::Result<bool, DbError> eval_row_where(ExecutorContext& context, const PatternMatch& match,
                                           const Expression& condition, std::string_view source_variable,
                                           std::string_view target_variable);

// The class test shared with the semantic path filters: "instanceof" (any case) holds for an
// Individual that is an instance of the class or of a descendant; "subclassof" for a Class that
// is a strict descendant. Other kinds and other relation names give false.
bool node_in_class(const Node& node, std::string_view relation, TaxonomyIndex& taxonomy, const Uuid& class_id);

}  // namespace vetchdb::query::vtql::executor
