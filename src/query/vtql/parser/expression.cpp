// Expression construction, deep copy, structural equality, debugging text and the
// function-call test.
#include "query/vtql/parser/expression.hpp"

#include <algorithm>

#include "types/text_format.hpp"

namespace vetchdb::query::vtql::parser {

std::string_view binary_operator_name(BinaryOperator op) noexcept {
    switch (op) {
        case BinaryOperator::Eq: return "Eq";
        case BinaryOperator::NotEq: return "NotEq";
        case BinaryOperator::Lt: return "Lt";
        case BinaryOperator::Gt: return "Gt";
        case BinaryOperator::LtEq: return "LtEq";
        case BinaryOperator::GtEq: return "GtEq";
        case BinaryOperator::And: return "And";
        case BinaryOperator::Or: return "Or";
        case BinaryOperator::Add: return "Add";
        case BinaryOperator::Sub: return "Sub";
        case BinaryOperator::Mul: return "Mul";
        case BinaryOperator::Div: return "Div";
        case BinaryOperator::Mod: return "Mod";
    }
    return "Eq";
}

std::string_view unary_operator_name(UnaryOperator op) noexcept {
    return op == UnaryOperator::Not ? "Not" : "Neg";
}

Expression Expression::literal(PropertyValue value) { return {Literal{std::move(value)}, 1}; }

Expression Expression::property(std::string variable, std::string property) {
    return {Property{std::move(variable), std::move(property)}, 1};
}

Expression Expression::binary(Expression left, BinaryOperator op, Expression right) {
    const std::uint32_t height = std::max(left.height_, right.height_) + 1;
    return {BinaryOp{std::make_unique<Expression>(std::move(left)), op,
                     std::make_unique<Expression>(std::move(right))},
            height};
}

Expression Expression::unary(UnaryOperator op, Expression expr) {
    const std::uint32_t height = expr.height_ + 1;
    return {UnaryOp{op, std::make_unique<Expression>(std::move(expr))}, height};
}

Expression Expression::function_call(std::string name, std::vector<Expression> args) {
    std::uint32_t height = 0;
    for (const Expression& arg : args) height = std::max(height, arg.height_);
    return {FunctionCall{std::move(name), std::move(args)}, height + 1};
}

Expression Expression::wildcard() { return {Wildcard{}, 1}; }

namespace {

Expression::Node copy_node(const Expression::Node& node) {
    return std::visit(
        [](const auto& n) -> Expression::Node {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Expression::BinaryOp>) {
                return Expression::BinaryOp{std::make_unique<Expression>(*n.left), n.op,
                                            std::make_unique<Expression>(*n.right)};
            } else if constexpr (std::is_same_v<T, Expression::UnaryOp>) {
                return Expression::UnaryOp{n.op, std::make_unique<Expression>(*n.expr)};
            } else {
                return n;
            }
        },
        node);
}

}  // namespace

Expression::Expression(const Expression& other) : node_(copy_node(other.node_)), height_(other.height_) {}

Expression& Expression::operator=(const Expression& other) {
    if (this != &other) {
        node_ = copy_node(other.node_);
        height_ = other.height_;
    }
    return *this;
}

bool operator==(const Expression& a, const Expression& b) {
    if (a.node_.index() != b.node_.index()) return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b.node_);
            if constexpr (std::is_same_v<T, Expression::Literal>) {
                return x.value == y.value;
            } else if constexpr (std::is_same_v<T, Expression::Property>) {
                return x.variable == y.variable && x.property == y.property;
            } else if constexpr (std::is_same_v<T, Expression::BinaryOp>) {
                return *x.left == *y.left && x.op == y.op && *x.right == *y.right;
            } else if constexpr (std::is_same_v<T, Expression::UnaryOp>) {
                return x.op == y.op && *x.expr == *y.expr;
            } else if constexpr (std::is_same_v<T, Expression::FunctionCall>) {
                return x.name == y.name && x.args == y.args;
            } else {
                return true;  // Wildcard
            }
        },
        a.node_);
}

void Expression::append_debug_text(std::string& out) const {
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Literal>) {
                out += "Literal(";
                n.value.append_debug_text(out);
                out += ')';
            } else if constexpr (std::is_same_v<T, Property>) {
                out += "Property { variable: ";
                text::append_debug_quoted(out, n.variable);
                out += ", property: ";
                text::append_debug_quoted(out, n.property);
                out += " }";
            } else if constexpr (std::is_same_v<T, BinaryOp>) {
                out += "BinaryOp { left: ";
                n.left->append_debug_text(out);
                out += ", op: ";
                out += binary_operator_name(n.op);
                out += ", right: ";
                n.right->append_debug_text(out);
                out += " }";
            } else if constexpr (std::is_same_v<T, UnaryOp>) {
                out += "UnaryOp { op: ";
                out += unary_operator_name(n.op);
                out += ", expr: ";
                n.expr->append_debug_text(out);
                out += " }";
            } else if constexpr (std::is_same_v<T, FunctionCall>) {
                out += "FunctionCall { name: ";
                text::append_debug_quoted(out, n.name);
                out += ", args: [";
                for (std::size_t i = 0; i < n.args.size(); ++i) {
                    if (i > 0) out += ", ";
                    n.args[i].append_debug_text(out);
                }
                out += "] }";
            } else {
                out += "Wildcard";
            }
        },
        node_);
}

std::string Expression::debug_text() const {
    std::string out;
    append_debug_text(out);
    return out;
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool expression_calls_any(const Expression& expr, std::span<const std::string_view> names) {
    if (const auto* call = expr.as<Expression::FunctionCall>()) {
        for (std::string_view name : names) {
            if (ascii_iequals(call->name, name)) return true;
        }
        for (const Expression& arg : call->args) {
            if (expression_calls_any(arg, names)) return true;
        }
        return false;
    }
    if (const auto* bin = expr.as<Expression::BinaryOp>()) {
        return expression_calls_any(*bin->left, names) || expression_calls_any(*bin->right, names);
    }
    if (const auto* un = expr.as<Expression::UnaryOp>()) {
        return expression_calls_any(*un->expr, names);
    }
    return false;
}

}  // namespace vetchdb::query::vtql::parser
