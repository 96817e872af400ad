// Expression: the syntax tree of one expression of either language (query expressions and
// path programs), its two operator enumerations, structural equality and debugging text.
//
// Ownership: an expression owns its operands and arguments exclusively (no sharing, no cycles);
// copying copies the whole tree. Copy, equality, debugging text and destruction walk the "spine"
// (the left operand of a binary operation, the operand of a unary one) in a loop and recurse
// only into right operands and call arguments, so long left-folded chains and long prefix
// chains never deepen the stack; right-nesting needs parentheses or a tighter precedence level,
// which the parser's nesting limit bounds. Every node caches its height and its nesting, and the
// builders refuse trees nested deeper than kMaxExpressionHeight, so evaluators that loop over
// left chains of one operator and recurse elsewhere have a known bound.
// Thread safety: plain values; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "types/property_value.hpp"

namespace vetchdb::query::vtql::parser {

enum class BinaryOperator : std::uint8_t { Eq, NotEq, Lt, Gt, LtEq, GtEq, And, Or, Add, Sub, Mul, Div, Mod };
enum class UnaryOperator : std::uint8_t { Not, Neg };

std::string_view binary_operator_name(BinaryOperator op) noexcept;
std::string_view unary_operator_name(UnaryOperator op) noexcept;

// Deepest nesting the builders produce (see Expression::nesting; a leaf has nesting 1). A flat
// left-folded chain of one operator ("a or b or c ...", a generated list of alternatives) counts
// as one level however long it is, since every walk over a left chain is a loop; beyond this
// nesting the build fails with kExpressionTooDeepMessage.
inline constexpr std::uint32_t kMaxExpressionHeight = 2048;
inline constexpr std::string_view kExpressionTooDeepMessage = "Expression nested too deeply";

class Expression {
public:
    struct Literal {
        PropertyValue value;
    };
    struct Property {
        std::string variable;
        std::string property;  // empty for a bare name
    };
    struct BinaryOp {
        std::unique_ptr<Expression> left;
        BinaryOperator op;
        std::unique_ptr<Expression> right;
    };
    struct UnaryOp {
        UnaryOperator op;
        std::unique_ptr<Expression> expr;
    };
    struct FunctionCall {
        std::string name;  // as written, no case folding
        std::vector<Expression> args;
    };
    struct Wildcard {};

    using Node = std::variant<Literal, Property, BinaryOp, UnaryOp, FunctionCall, Wildcard>;

    static Expression literal(PropertyValue value);
    static Expression property(std::string variable, std::string property);
    static Expression binary(Expression left, BinaryOperator op, Expression right);
    static Expression unary(UnaryOperator op, Expression expr);
    static Expression function_call(std::string name, std::vector<Expression> args);
    static Expression wildcard();

    Expression(const Expression& other);
    Expression& operator=(const Expression& other);
    Expression(Expression&&) noexcept = default;
    Expression& operator=(Expression&& other) noexcept;
    // Inline for leaves and moved-from nodes, which the builders make and drop by the dozen.
    ~Expression() {
        if (std::holds_alternative<BinaryOp>(node_) || std::holds_alternative<UnaryOp>(node_)) {
            release_spine();
        }
    }

    const Node& node() const { return node_; }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&node_);
    }
    // Height of the tree: 1 for a leaf.
    std::uint32_t height() const { return height_; }
    // Height in which a binary operation whose left operand is a binary operation with the same
    // operator adds no level of its own: the depth a walk that loops over left chains of one
    // operator (and recurses elsewhere) reaches. 1 for a leaf.
    std::uint32_t nesting() const { return nesting_; }

    // Deep copy (the same as copy construction).
    Expression clone() const { return *this; }

    // Structural equality: same variant and equal fields; literals by PropertyValue equality
    // (Int 2 != Float 2.0, NaN != NaN, 0.0 == -0.0), texts byte for byte, no commutativity.
    friend bool operator==(const Expression& a, const Expression& b);

    // "BinaryOp { left: Property { variable: \"n\", property: \"age\" }, op: Eq, right:
    // Literal(Int(3)) }".
    std::string debug_text() const;
    void append_debug_text(std::string& out) const;

    // The spine child: the left operand of a BinaryOp, the operand of a UnaryOp, else null.
    const Expression* spine_child() const;

private:
    Expression(Node node, std::uint32_t height, std::uint32_t nesting)
        : node_(std::move(node)), height_(height), nesting_(nesting) {}
    // Builds the node's alternative in place (one move less than going through a Node).
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Node>)
    Expression(T&& alternative, std::uint32_t height, std::uint32_t nesting)
        : node_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(alternative)),
          height_(height),
          nesting_(nesting) {}
    // Moves the spine child out of this node (null when there is none).
    std::unique_ptr<Expression> detach_spine_child() noexcept;
    // Destroys the spine below this node iteratively.
    void release_spine() noexcept;
    Node node_;
    std::uint32_t height_ = 1;
    std::uint32_t nesting_ = 1;
};

// True when `expr` calls one of `names` (ASCII case-insensitive), at any depth: as the call
// itself, inside an operand of an operator or inside an argument of a call.
bool expression_calls_any(const Expression& expr, std::span<const std::string_view> names);

}  // namespace vetchdb::query::vtql::parser
