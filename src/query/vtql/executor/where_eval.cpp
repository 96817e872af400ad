// WHERE evaluation: operands, comparisons, connectives, class and embedding tests, over a node
// scope or a match scope.
#include "query/vtql/executor/where_eval.hpp"

#include <fmt/format.h>

#include <vector>

#include "query/vtql/executor/value_ops.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

// What the names of a condition resolve to.
class Scope {
public:
    // No value covers two cases alike: a variable the scope does not bind and a property its
    // record lacks. Evaluator does not tell them apart.
    virtual std::optional<PropertyValue> property(const Expression::Property& access) const = 0;
    // The node a bare variable names, or null.
    virtual const Node* node_named(std::string_view variable) const = 0;

protected:
    // Protected and non-virtual, so no scope can be destroyed through a Scope reference or
    // pointer. The scopes are locals of the entry functions below, and Evaluator only borrows
    // them.
    ~Scope() = default;
};

// Binds one node to one variable name. It keeps a reference and a view, so the node and the text
// behind the variable must outlive the scope.
class NodeScope final : public Scope {
public:
    NodeScope(const Node& node, std::string_view variable) : node_(node), variable_(variable) {}
    std::optional<PropertyValue> property(const Expression::Property& access) const override {
        if (access.variable != variable_) return std::nullopt;
        return node_member(node_, access.property);
    }
    const Node* node_named(std::string_view variable) const override {
        return variable == variable_ ? &node_ : nullptr;
    }

private:
    const Node& node_;
    std::string_view variable_;
};

// Binds the two end nodes of a match by name and leaves every other variable to the edge. It
// borrows the match and both names, which must outlive it.
class MatchScope final : public Scope {
public:
    MatchScope(const PatternMatch& match, std::string_view source_variable, std::string_view target_variable)
        : match_(match), source_(source_variable), target_(target_variable) {}
    std::optional<PropertyValue> property(const Expression::Property& access) const override {
        // The source variable wins when both node variables have one name.
        if (access.variable == source_) return node_member(*match_.source, access.property);
        if (access.variable == target_) return node_member(*match_.target, access.property);
        if (!match_.edge) return std::nullopt;
        const Edge& edge = *match_.edge;
        if (access.property.empty() || access.property == "id") return PropertyValue::string(edge.id.to_string());
        // The names id, type and edge_type are taken before the property map is searched, so an
        // edge property stored under one of them cannot be read through a condition.
        if (access.property == "type" || access.property == "edge_type") return PropertyValue::string(edge.edge_type);
        const auto it = edge.properties.find(access.property);
        if (it == edge.properties.end()) return std::nullopt;
        return it->second;
    }
    // An edge variable gives null, so a class or embedding test on it is false. The source is
    // asked first, in the same order as property(), so both methods agree when the names are
    // equal.
    const Node* node_named(std::string_view variable) const override {
        if (variable == source_) return match_.source.get();
        if (variable == target_) return match_.target.get();
        return nullptr;
    }

private:
    const PatternMatch& match_;
    std::string_view source_;
    std::string_view target_;
};

// Two levels work together: operand() gives a value or none and cannot fail, while test() gives a
// truth or an error and falls back on operand() for whatever is no connective, comparison, Not or
// call. operand() never calls test(), so a caller that needs only values can pass a null context.
class Evaluator {
public:
    Evaluator(const Scope& scope, ExecutorContext* context, ReferenceCalls reference_calls)
        : scope_(scope), context_(context), reference_calls_(reference_calls) {}

    std::optional<PropertyValue> operand(const Expression& expr) const {
        if (const auto* lit = expr.as<Expression::Literal>()) return lit->value;
        if (const auto* prop = expr.as<Expression::Property>()) return scope_.property(*prop);
        if (const auto* un = expr.as<Expression::UnaryOp>()) {
            // Not has no operand value, so a comparison with a Not on one side is false.
            if (un->op != UnaryOperator::Neg) return std::nullopt;
            auto value = operand(*un->expr);
            if (!value) return std::nullopt;
            // A value that cannot be negated becomes no value; the error of unary() is dropped
            // here on purpose of the rule that operand kinds never fail a condition.
            auto negated = unary(UnaryOperator::Neg, *value);
            if (!negated) return std::nullopt;
            return std::move(*negated);
        }
        if (const auto* bin = expr.as<Expression::BinaryOp>(); bin != nullptr && is_arithmetic(bin->op)) {
            // Walk the left spine of arithmetic operations down to its first operand, then fold
            // back up: long generated sums never deepen the stack.
            std::vector<const Expression::BinaryOp*> spine;
            // For 10 - 4 + 3 the spine holds + and then -, and the first operand is 10. The
            // reverse walk computes 10 - 4 = 6 and then 6 + 3 = 9, keeping left-to-right order.
            // Only left nesting is flattened: each right operand still recurses through operand().
            auto acc = operand(arithmetic_spine(expr, spine));
            // When the first operand has no value the loop does not start, and the empty acc is
            // returned.
            for (auto it = spine.rbegin(); it != spine.rend() && acc; ++it) {
                auto right = operand(*(*it)->right);
                if (!right) return std::nullopt;
                auto next = arithmetic((*it)->op, *acc, *right);
                if (!next) return std::nullopt;
                acc = std::move(*next);
            }
            return acc;
        }
        return std::nullopt;
    }

    // Connectives and comparisons are picked out before the fallback, because operand() has no
    // value for them and is_true() would make them false.
    base::Result<bool, DbError> test(const Expression& expr) {
        if (const auto* bin = expr.as<Expression::BinaryOp>()) {
            if (bin->op == BinaryOperator::And || bin->op == BinaryOperator::Or) return connective(expr, bin->op);
            if (is_comparison(bin->op)) {
                auto left = operand(*bin->left);
                // A missing value gives plain false, not a third "unknown" state. For a node
                // without age, age > 5 is false and so NOT (age > 5) is true.
                if (!left) return false;
                auto right = operand(*bin->right);
                if (!right) return false;
                return compare_with_op(*left, bin->op, *right);
            }
            return is_true(operand(expr));
        }
        if (const auto* un = expr.as<Expression::UnaryOp>()) {
            // TRY leaves with the error before the negation applies, so a failed test is never
            // turned into a truth.
            if (un->op == UnaryOperator::Not) return !TRY(test(*un->expr));
            return is_true(operand(expr));
        }
        if (const auto* call = expr.as<Expression::FunctionCall>()) return function(*call);
        return is_true(operand(expr));
    }

private:
    // Only the Bool true counts: Int 1 and the text 'true' are both false here.
    static bool is_true(const std::optional<PropertyValue>& value) {
        return value && value->tag() == ValueTag::Bool && value->as_bool();
    }

    // Each operand goes back to test(), so a AND (b OR c) runs as one chain inside another and
    // only changes of connective deepen the stack. An operand behind the deciding one is not
    // evaluated, so its error cannot surface either.
    base::Result<bool, DbError> connective(const Expression& expr, BinaryOperator op) {
        return eval_connective_chain(expr, op, [this](const Expression& operand) { return test(operand); });
    }

    // The node a call's first argument names (a bare variable), or null.
    const Node* argument_node(const Expression::FunctionCall& call) const {
        if (call.args.empty()) return nullptr;
        const auto* prop = call.args[0].as<Expression::Property>();
        // An empty property name marks a bare variable: v is accepted, v.name is not.
        if (prop == nullptr || !prop->property.empty()) return nullptr;
        return scope_.node_named(prop->variable);
    }

    // Gives a pointer into the expression, valid only as long as the expression lives, or null
    // when argument i is absent or no string literal.
    static const std::string* string_argument(const Expression::FunctionCall& call, std::size_t i) {
        if (call.args.size() <= i) return nullptr;
        const auto* lit = call.args[i].as<Expression::Literal>();
        if (lit == nullptr || lit->value.tag() != ValueTag::String) return nullptr;
        return &lit->value.as_string();
    }

    // A known function with the wrong arguments gives false, while an unknown name is an error.
    // Names are matched in lower case, but the error text keeps the spelling of the query.
    base::Result<bool, DbError> function(const Expression::FunctionCall& call) {
        const std::string name = ascii_lower(call.name);
        if (name == "instanceof" || name == "subclassof") {
            const std::string* reference = string_argument(call, 1);
            const Node* node = argument_node(call);
            // Both helpers accept a short argument list, so the count can be checked after them; a
            // third argument also makes the test false.
            if (call.args.size() != 2 || reference == nullptr || node == nullptr || context_ == nullptr) return false;
            TaxonomyIndex* taxonomy = context_->taxonomy();
            if (taxonomy == nullptr) return false;
            const auto class_id = taxonomy->resolve_class(*reference);
            if (!class_id) return false;
            return node_in_class(*node, name, *taxonomy, *class_id);
        }
        if (name == "has_embedding") {
            const std::string* model = string_argument(call, 1);
            const Node* node = argument_node(call);
            if (call.args.size() != 2 || model == nullptr || node == nullptr || context_ == nullptr) return false;
            auto stored = context_->graph()->storage->get_node_embedding(node->id, *model);
            if (stored) return true;
            // The store reports a missing embedding as Other "Embedding not found ...".
            if (stored.error().kind() == DbErrorKind::Other &&
                stored.error().message().starts_with("Embedding not found")) {
                return false;
            }
            // Any other storage error is passed on, so a failed read is not mistaken for a missing
            // embedding.
            return base::fail(std::move(stored).error());
        }
        // The arguments are not looked at here; the mode given by the caller alone decides the
        // answer.
        if (name == "similar_to" || name == "hybrid") return reference_calls_ == ReferenceCalls::Pass;
        return base::fail(DbError::query_execution(fmt::format("Function '{}' is not supported in WHERE", call.name)));
    }

    const Scope& scope_;
    ExecutorContext* context_;
    ReferenceCalls reference_calls_;
};

}  // namespace

// Only the bytes A to Z change, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<PropertyValue> node_member(const Node& node, std::string_view member) {
    // The built-in names come before the property map, so a property stored as "id" or "label" is
    // hidden by them.
    if (member.empty() || member == "id") return PropertyValue::string(node.id.to_string());
    if (member == "label") return PropertyValue::string(node.label);
    const auto it = node.properties.find(std::string(member));
    if (it == node.properties.end()) return std::nullopt;
    return it->second;
}

std::optional<PropertyValue> node_property_value(const Node& node, const Expression& operand,
                                                 std::string_view variable) {
    const NodeScope scope(node, variable);
    // The null context is enough: operand() never reaches function(), the one place that uses it.
    // The mode is likewise unused on this path.
    return Evaluator(scope, nullptr, ReferenceCalls::Pass).operand(operand);
}

std::optional<PropertyValue> row_operand_value(const PatternMatch& match, const Expression& operand,
                                               std::string_view source_variable, std::string_view target_variable) {
    const MatchScope scope(match, source_variable, target_variable);
    return Evaluator(scope, nullptr, ReferenceCalls::Pass).operand(operand);
}

// Unlike the two value functions above, this needs a real context, since the condition may ask the
// taxonomy or storage.
base::Result<bool, DbError> eval_node_condition(ExecutorContext& context, const Node& node,
                                                const Expression& condition, std::string_view variable,
                                                ReferenceCalls reference_calls) {
    const NodeScope scope(node, variable);
    return Evaluator(scope, &context, reference_calls).test(condition);
}

base::Result<bool, DbError> eval_row_where(ExecutorContext& context, const PatternMatch& match,
                                           const Expression& condition, std::string_view source_variable,
                                           std::string_view target_variable) {
    const MatchScope scope(match, source_variable, target_variable);
    return Evaluator(scope, &context, ReferenceCalls::Pass).test(condition);
}

bool node_in_class(const Node& node, std::string_view relation, TaxonomyIndex& taxonomy, const Uuid& class_id) {
    const std::string lowered = ascii_lower(relation);
    if (lowered == "instanceof") {
        // The kind is checked first, so the taxonomy is not asked about a node of another kind.
        return node.kind == NodeKind::Individual && taxonomy.is_instance_of(node.id, node.label, class_id);
    }
    if (lowered == "subclassof") {
        return node.kind == NodeKind::Class && taxonomy.is_subclass_of(node.id, node.label, class_id);
    }
    return false;
}

}  // namespace vetchdb::query::vtql::executor
