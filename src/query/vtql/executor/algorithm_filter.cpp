// Conditions on algorithm values over nodes and rows.
#include "query/vtql/executor/algorithm_filter.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/value_ops.hpp"
#include "query/vtql/executor/where_eval.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::Expression;

// Decides conditions that compare graph-algorithm values, on nodes or on result rows, in two
// phases: a check that refuses malformed conditions, then an evaluation against a filled
// AlgorithmCache. check_algorithm_condition and check_operand call each other down the expression
// tree and read no stored data. eval_condition and eval_operand do the same for values and ask a
// ConditionScope what each name means, so NodeScope and RowScope share one set of rules. The
// evaluation does not repeat the check, so node_algorithm_condition, which builds and checks the
// condition, has to come first where a refusal is wanted.
bool is_connective(const Expression& expr) {
    const auto* bin = expr.as<Expression::BinaryOp>();
    return bin != nullptr && (bin->op == BinaryOperator::And || bin->op == BinaryOperator::Or);
}

// An algorithm call of `expr` (for messages). Left spines are walked in a loop.
const Expression::FunctionCall* some_algorithm_call(const Expression& expr) {
    for (const Expression* e = &expr; e != nullptr; e = e->spine_child()) {
        if (const auto* call = e->as<Expression::FunctionCall>()) {
            if (is_algorithm_name(call->name)) return call;
            for (const Expression& arg : call->args) {
                if (const auto* found = some_algorithm_call(arg)) return found;
            }
            // A call ends the spine: once its name and arguments are searched, nothing lies
            // further to the left.
            return nullptr;
        }
        if (const auto* bin = e->as<Expression::BinaryOp>()) {
            if (const auto* found = some_algorithm_call(*bin->right)) return found;
        }
    }
    return nullptr;
}

// Checks the operands of a comparison (or of an algorithm value standing alone): every call is
// an algorithm call on a pattern variable.
DbResult<void> check_operand(const Expression& expr, std::span<const std::string> variables) {
    if (const auto* call = expr.as<Expression::FunctionCall>()) {
        if (!is_algorithm_name(call->name)) {
            return base::fail(DbError::query_execution(fmt::format("Function '{}' is not supported in WHERE", call->name)));
        }
        // shortestpath is in the algorithm name table and so passes the test above, but
        // AlgorithmCache has no member for it; without this refusal shortestPath(n) would evaluate
        // to Null.
        if (ascii_lower(call->name) == "shortestpath") {
            return base::fail(DbError::query_execution(
                "shortestPath() is not supported in WHERE or HAVING; project it in FIND"));
        }
        // An empty property marks a bare variable: n passes, while n.age and an empty argument
        // list do not. The variable must also belong to the pattern, so pagerank(m) is refused in
        // a query over n alone.
        const Expression::Property* arg = call->args.empty() ? nullptr : call->args[0].as<Expression::Property>();
        const bool bare_pattern_variable =
            arg != nullptr && arg->property.empty() &&
            std::find(variables.begin(), variables.end(), arg->variable) != variables.end();
        if (!bare_pattern_variable) {
            const std::string example = variables.empty() ? std::string("n") : variables.front();
            return base::fail(DbError::query_execution(fmt::format(
                "{}() takes a pattern variable as its first argument, as in {}({})", call->name, call->name, example)));
        }
        return {};
    }
    if (const auto* bin = expr.as<Expression::BinaryOp>()) {
        if (is_connective(expr) || is_comparison(bin->op)) {
            // A condition used as a value (a comparison compared with true).
            TRY(check_algorithm_condition(expr, variables));
            return {};
        }
        // Arithmetic: the left spine in a loop (generated sums are long), the rest recursively.
        const Expression* first = &expr;
        // For pagerank(n) + degree(n) + 1 this checks 1, then degree(n), and leaves pagerank(n)
        // for the call after the loop.
        while (const auto* b = first->as<Expression::BinaryOp>()) {
            if (!is_arithmetic(b->op)) break;
            TRY(check_operand(*b->right, variables));
            first = b->left.get();
        }
        return check_operand(*first, variables);
    }
    if (const auto* un = expr.as<Expression::UnaryOp>()) {
        // Not takes a condition while the other unary operators take a value, so each operand goes
        // to the matching checker: NOT pagerank(n) is refused, -pagerank(n) > 0 passes.
        if (un->op == UnaryOperator::Not) return check_algorithm_condition(*un->expr, variables);
        return check_operand(*un->expr, variables);
    }
    return {};
}

// Reads names from one node. It keeps references and a view, so the context, node, variable text
// and cache must outlive it; a name other than the bound variable has no value.
class NodeScope final : public ConditionScope {
public:
    NodeScope(ExecutorContext& context, const Node& node, std::string_view variable, const AlgorithmCache& cache)
        : context_(context), node_(node), variable_(variable), cache_(cache) {}
    std::optional<PropertyValue> property(const Expression::Property& access) const override {
        if (access.variable != variable_) return std::nullopt;
        return node_member(node_, access.property);
    }
    DbResult<std::optional<PropertyValue>> call(const Expression::FunctionCall& call) const override {
        return algorithm_call_value(call, cache_, [this](std::string_view variable) -> std::optional<Uuid> {
            if (variable != variable_) return std::nullopt;
            return node_.id;
        });
    }
    // Parts without algorithm calls go to the ordinary WHERE evaluation, so functions it supports
    // still work beside an algorithm conjunct.
    std::optional<DbResult<bool>> plain_condition(const Expression& expr) const override {
        return eval_node_condition(context_, node_, expr, variable_);
    }

private:
    ExecutorContext& context_;
    const Node& node_;
    std::string_view variable_;
    const AlgorithmCache& cache_;
};

// Reads names from the columns of one row. It leaves plain_condition at the base default, so even
// parts without algorithm calls are evaluated by eval_condition itself, and a call to any
// non-algorithm function is refused.
class RowScope final : public ConditionScope {
public:
    RowScope(const Row& row, const AlgorithmCache& cache) : row_(row), cache_(cache) {}
    std::optional<PropertyValue> property(const Expression::Property& access) const override {
        // n.age reads the column "n.age" and a bare n reads "n.id"; an absent column is no value,
        // which is different from a column holding Null.
        const std::string key = access.property.empty() ? access.variable + ".id"
                                                        : access.variable + "." + access.property;
        const auto it = row_.find(key);
        if (it == row_.end()) return std::nullopt;
        return it->second;
    }
    DbResult<std::optional<PropertyValue>> call(const Expression::FunctionCall& call) const override {
        return algorithm_call_value(call, cache_,
                                    [this](std::string_view variable) { return row_node_id(row_, variable); });
    }

private:
    const Row& row_;
    const AlgorithmCache& cache_;
};

// Each operand returns to eval_condition, so in pagerank(n) > 0.1 AND n.age = 3 the second operand
// can still take the scope's ordinary route.
DbResult<bool> connective(const ConditionScope& scope, const Expression& expr, BinaryOperator op) {
    return eval_connective_chain(expr, op, [&scope](const Expression& operand) { return eval_condition(scope, operand); });
}

// An absent side is neutral, not false: the other side is returned unchanged, and the result is
// empty only when both are.
std::optional<Expression> join_and(std::optional<Expression> left, std::optional<Expression> right) {
    if (!left) return right;
    if (!right) return left;
    return Expression::binary(std::move(*left), BinaryOperator::And, std::move(*right));
}

}  // namespace

DbResult<bool> eval_condition(const ConditionScope& scope, const Expression& expr) {
    // The test comes before any splitting, so the largest part free of algorithm calls is handed
    // over whole. A scope without an ordinary evaluation returns none and control falls through to
    // the rules below.
    if (!contains_algorithm_call(expr)) {
        if (auto plain = scope.plain_condition(expr)) return std::move(*plain);
    }
    if (is_connective(expr)) return connective(scope, expr, expr.as<Expression::BinaryOp>()->op);
    if (const auto* un = expr.as<Expression::UnaryOp>(); un != nullptr && un->op == UnaryOperator::Not) {
        // Not simply inverts, so a comparison that was false because an operand had no value
        // becomes true under NOT.
        return !TRY(eval_condition(scope, *un->expr));
    }
    if (const auto* bin = expr.as<Expression::BinaryOp>(); bin != nullptr && is_comparison(bin->op)) {
        auto left = TRY(eval_operand(scope, *bin->left));
        // The right operand is not computed once the left has no value, so an error it would raise
        // does not surface. A node the cache lacks gives Null, which counts as a value and reaches
        // compare_with_op.
        if (!left) return false;
        auto right = TRY(eval_operand(scope, *bin->right));
        if (!right) return false;
        return compare_with_op(*left, bin->op, *right);
    }
    // A value standing as a condition: no value is false, a Bool decides, anything else is
    // refused rather than read as either.
    auto value = TRY(eval_operand(scope, expr));
    if (!value) return false;
    if (value->tag() != ValueTag::Bool) {
        return base::fail(
            DbError::query_execution(fmt::format("Condition must be Boolean, got {}", value->to_debug_text())));
    }
    return value->as_bool();
}

// There are three outcomes to keep apart: an error ends the evaluation, an empty optional means no
// value, and a held value may itself be Null.
DbResult<std::optional<PropertyValue>> eval_operand(const ConditionScope& scope, const Expression& expr) {
    if (const auto* lit = expr.as<Expression::Literal>()) return std::optional<PropertyValue>(lit->value);
    if (const auto* prop = expr.as<Expression::Property>()) return scope.property(*prop);
    if (const auto* call = expr.as<Expression::FunctionCall>()) return scope.call(*call);
    if (const auto* bin = expr.as<Expression::BinaryOp>()) {
        if (is_connective(expr) || is_comparison(bin->op)) {
            // A condition used as an operand has a Bool unless it fails: if a property inside it
            // is missing, the comparison yields false here rather than no value.
            return std::optional<PropertyValue>(PropertyValue::boolean(TRY(eval_condition(scope, expr))));
        }
        // Arithmetic: walk the left spine down to its first operand, then fold back up, so long
        // generated sums never deepen the stack. A missing operand or an arithmetic error leaves
        // the result without value.
        std::vector<const Expression::BinaryOp*> spine;
        auto acc = TRY(eval_operand(scope, arithmetic_spine(expr, spine)));
        // The spine is folded in reverse to keep left association: 10 - 3 - 2 gives 7, then 5. The
        // test of acc ends the loop at once when the first operand has no value.
        for (auto it = spine.rbegin(); it != spine.rend() && acc; ++it) {
            auto right = TRY(eval_operand(scope, *(*it)->right));
            if (!right) return std::optional<PropertyValue>();
            auto value = arithmetic((*it)->op, *acc, *right);
            if (!value) return std::optional<PropertyValue>();
            acc = std::move(*value);
        }
        return acc;
    }
    if (const auto* un = expr.as<Expression::UnaryOp>()) {
        if (un->op == UnaryOperator::Not) {
            return std::optional<PropertyValue>(PropertyValue::boolean(!TRY(eval_condition(scope, *un->expr))));
        }
        auto value = TRY(eval_operand(scope, *un->expr));
        if (!value) return std::optional<PropertyValue>();
        auto negated = unary(un->op, *value);
        if (!negated) return std::optional<PropertyValue>();
        return std::optional<PropertyValue>(std::move(*negated));
    }
    return std::optional<PropertyValue>();
}

DbResult<void> check_algorithm_condition(const Expression& condition, std::span<const std::string> variables) {
    // Without an algorithm call there is nothing to refuse here; other functions are left to the
    // evaluation, so the "not supported" refusal arises only beside an algorithm call.
    if (!contains_algorithm_call(condition)) return {};
    if (const auto* bin = condition.as<Expression::BinaryOp>()) {
        if (is_connective(condition)) {
            // Flat chains of one connective are long; walk their left spine in a loop.
            const Expression* first = &condition;
            std::vector<const Expression*> rights;
            // The walk stops where the connective changes. For A AND B AND (C OR D) it collects (C
            // OR D) and B and ends at A, so A is checked first, then (C OR D), then B; the first
            // refusal found is the one reported.
            while (const auto* b = first->as<Expression::BinaryOp>()) {
                if (b->op != bin->op) break;
                rights.push_back(b->right.get());
                first = b->left.get();
            }
            TRY(check_algorithm_condition(*first, variables));
            for (const Expression* right : rights) TRY(check_algorithm_condition(*right, variables));
            return {};
        }
        if (is_comparison(bin->op)) {
            TRY(check_operand(*bin->left, variables));
            return check_operand(*bin->right, variables);
        }
    }
    if (const auto* un = condition.as<Expression::UnaryOp>(); un != nullptr && un->op == UnaryOperator::Not) {
        return check_algorithm_condition(*un->expr, variables);
    }
    // An algorithm value (or arithmetic over one) standing where a condition belongs.
    TRY(check_operand(condition, variables));
    const Expression::FunctionCall* call = some_algorithm_call(condition);
    const std::string example = variables.empty() ? std::string("n") : variables.front();
    return base::fail(DbError::query_execution(fmt::format("{}() is a number, not a condition: compare it, as in {}({}) > 0.5",
                                                           call->name, call->name, example)));
}

DbResult<std::optional<Expression>> node_algorithm_condition(const parser::Query& query, std::string_view variable) {
    std::optional<Expression> condition;
    // Only the conjuncts with algorithm calls are taken from WHERE, but HAVING is joined whole.
    // WHERE n.age > 3 AND pagerank(n) > 0.1 HAVING degree(n) > 2 gives pagerank(n) > 0.1 AND
    // degree(n) > 2; the test on n.age is not part of the result.
    if (query.filter) condition = algorithm_conjuncts(query.filter->condition);
    if (query.having && !query.group_by) condition = join_and(std::move(condition), query.having->condition);
    if (condition) {
        const std::array<std::string, 1> variables = {std::string(variable)};
        TRY(check_algorithm_condition(*condition, variables));
    }
    return condition;
}

// Does not check the condition: with an unchecked pagerank(m) on a node bound to n, the call has
// no value and its comparison is false instead of refused.
DbResult<bool> eval_node_algorithm_condition(ExecutorContext& context, const Node& node, std::string_view variable,
                                             const Expression& condition, const AlgorithmCache& cache) {
    const NodeScope scope(context, node, variable, cache);
    return eval_condition(scope, condition);
}

std::optional<Uuid> row_node_id(const Row& row, std::string_view variable) {
    const PropertyValue* value = row.get_named(fmt::format("{}.id", variable));
    // Calls such as pagerank(n) need the column to parse as an id, whereas a bare n used as an
    // operand takes the column's value as it is.
    if (value == nullptr || value->tag() != ValueTag::String) return std::nullopt;
    auto id = Uuid::parse(value->as_string());
    if (!id) return std::nullopt;
    return *id;
}

DbResult<bool> eval_algorithm_filter(const Row& row, const Expression& condition, const AlgorithmCache& cache) {
    const RowScope scope(row, cache);
    return eval_condition(scope, condition);
}

DbResult<std::vector<Node>> filter_nodes_by_algorithms(ExecutorContext& context, std::vector<Node> nodes,
                                                       std::string_view variable, const Expression& condition,
                                                       const AlgorithmCache& cache) {
    std::vector<Node> kept;
    kept.reserve(nodes.size());
    for (Node& node : nodes) {
        // The node is moved only after its condition has been evaluated, since the evaluation
        // reads it. The first error ends the filter and no partial list is returned.
        if (TRY(eval_node_algorithm_condition(context, node, variable, condition, cache))) kept.push_back(std::move(node));
    }
    return kept;
}

DbResult<void> filter_rows_by_algorithm_condition(ExecutorContext& context, const parser::Query& query,
                                                  std::vector<Row>& rows, std::string_view variable) {
    const std::optional<Expression> condition = TRY(node_algorithm_condition(query, variable));
    if (!condition) return {};
    const Graph& graph = context.graph();
    // The scan covers every stored node, not just those in the rows, because betweenness,
    // clustering and community_fast depend on which nodes they are given.
    const std::vector<Node> all = TRY(graph->storage->get_all_nodes());
    const AlgorithmCache cache = TRY(precompute_algorithms(graph, query, all));
    std::unordered_map<Uuid, const Node*> by_id;
    by_id.reserve(all.size());
    // The map points into `all`, so that vector must stay alive and unchanged until the last row
    // is decided.
    for (const Node& node : all) by_id.emplace(node.id, &node);
    const std::string id_column = std::string(variable) + ".id";
    std::vector<Row> kept;
    kept.reserve(rows.size());
    for (Row& row : rows) {
        const auto it = row.find(id_column);
        if (it == row.end() || it->second.tag() != ValueTag::String) continue;
        const auto id = Uuid::parse(it->second.as_string());
        if (!id) continue;
        const auto node = by_id.find(*id);
        if (node == by_id.end()) continue;
        // The condition reads the stored node and not the row, so it may use properties the query
        // never projected.
        if (TRY(eval_node_algorithm_condition(context, *node->second, variable, *condition, cache))) {
            kept.push_back(std::move(row));
        }
    }
    // An error above returns before this assignment, when rows kept so far have already been moved
    // from, so callers must not use `rows` after a failure.
    rows = std::move(kept);
    return {};
}

}  // namespace vetchdb::query::vtql::executor
