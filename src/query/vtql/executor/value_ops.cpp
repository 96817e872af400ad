// Comparison and arithmetic of values.
#include "query/vtql/executor/value_ops.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace vetchdb::query::vtql::executor {

// Classifies operators and computes comparisons and arithmetic on property values. Comparison
// yields a plain bool, while arithmetic and unary return either a value or an execution error for
// wrong operand kinds and zero divisors. An evaluator can unroll a chain of operations with
// arithmetic_spine and then feed the operands to arithmetic one step at a time. No state is shared
// between calls.
bool is_arithmetic(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Add:
        case BinaryOperator::Sub:
        case BinaryOperator::Mul:
        case BinaryOperator::Div:
        case BinaryOperator::Mod: return true;
        default: return false;
    }
}

// For a + b - c, parsed as (a + b) - c, the spine becomes [Sub, Add] and a is returned. Folding
// from the back gives a + b first, then - c.
const parser::Expression& arithmetic_spine(const parser::Expression& expr,
                                           std::vector<const parser::Expression::BinaryOp*>& spine) {
    const parser::Expression* first = &expr;
    while (const auto* b = first->as<parser::Expression::BinaryOp>()) {
        if (!is_arithmetic(b->op)) break;
        // Appends without clearing, and the pointers borrow from the tree. The right operand stays
        // in its node and may itself be arithmetic.
        spine.push_back(b);
        first = b->left.get();
    }
    return *first;
}

bool is_comparison(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Eq:
        case BinaryOperator::NotEq:
        case BinaryOperator::Lt:
        case BinaryOperator::Gt:
        case BinaryOperator::LtEq:
        case BinaryOperator::GtEq: return true;
        default: return false;
    }
}

// Equality uses operator== and the ordering operators use cmp. LtEq therefore means "not greater"
// under cmp, not "Lt or Eq".
bool compare_with_op(const PropertyValue& left, BinaryOperator op, const PropertyValue& right) {
    switch (op) {
        case BinaryOperator::Eq: return left == right;
        case BinaryOperator::NotEq: return !(left == right);
        case BinaryOperator::Lt: return PropertyValue::cmp(left, right) == std::strong_ordering::less;
        case BinaryOperator::Gt: return PropertyValue::cmp(left, right) == std::strong_ordering::greater;
        case BinaryOperator::LtEq: return PropertyValue::cmp(left, right) != std::strong_ordering::greater;
        case BinaryOperator::GtEq: return PropertyValue::cmp(left, right) != std::strong_ordering::less;
        default: return false;
    }
}

namespace {

// Bool is not a number here, so adding true to 1 is an error.
bool is_number(const PropertyValue& v) { return v.tag() == ValueTag::Int || v.tag() == ValueTag::Float; }

// Call only after is_number has passed: anything but Int is read as Float. Ints beyond 2^53 may
// round.
double as_double(const PropertyValue& v) {
    return v.tag() == ValueTag::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// Two's-complement wrapping without signed overflow.
std::int64_t wrap(std::uint64_t bits) { return static_cast<std::int64_t>(bits); }

}  // namespace

base::Result<PropertyValue, DbError> arithmetic(BinaryOperator op, const PropertyValue& left,
                                                const PropertyValue& right) {
    // Must come first, since the float branch relies on as_double getting numbers.
    if (!is_number(left) || !is_number(right)) {
        return base::fail(DbError::query_execution(
            fmt::format("VM arithmetic operator '{}' requires numeric operands, got {} and {}",
                        parser::binary_operator_name(op), left.to_debug_text(), right.to_debug_text())));
    }
    if (left.tag() == ValueTag::Int && right.tag() == ValueTag::Int) {
        const std::int64_t a = left.as_int();
        const std::int64_t b = right.as_int();
        const auto ua = static_cast<std::uint64_t>(a);
        const auto ub = static_cast<std::uint64_t>(b);
        switch (op) {
            // Adding as unsigned avoids signed overflow, which is undefined: INT64_MAX + 1 wraps
            // to INT64_MIN.
            case BinaryOperator::Add: return PropertyValue::integer(wrap(ua + ub));
            case BinaryOperator::Sub: return PropertyValue::integer(wrap(ua - ub));
            case BinaryOperator::Mul: return PropertyValue::integer(wrap(ua * ub));
            case BinaryOperator::Div:
                if (b == 0) return base::fail(DbError::query_execution("VM division by zero"));
                // The result is a Float even when the division is exact: 6 / 3 gives 2.0.
                return PropertyValue::floating(static_cast<double>(a) / static_cast<double>(b));
            case BinaryOperator::Mod:
                // Integer % by zero is undefined, so the test has to precede it.
                if (b == 0) return base::fail(DbError::query_execution("VM modulo by zero"));
                if (b == -1) return PropertyValue::integer(0);  // INT64_MIN % -1 would trap
                return PropertyValue::integer(a % b);
            default: break;
        }
    } else {
        const double a = as_double(left);
        const double b = as_double(right);
        switch (op) {
            case BinaryOperator::Add: return PropertyValue::floating(a + b);
            case BinaryOperator::Sub: return PropertyValue::floating(a - b);
            case BinaryOperator::Mul: return PropertyValue::floating(a * b);
            case BinaryOperator::Div:
                // Negative zero equals 0.0 and is caught too.
                if (b == 0.0) return base::fail(DbError::query_execution("VM division by zero"));
                return PropertyValue::floating(a / b);
            case BinaryOperator::Mod:
                if (b == 0.0) return base::fail(DbError::query_execution("VM modulo by zero"));
                // The result keeps the dividend's sign: -7.5 mod 2 gives -1.5.
                return PropertyValue::floating(std::fmod(a, b));
            default: break;
        }
    }
    // Reached with two numbers only when the operator is not arithmetic.
    return base::fail(DbError::query_execution(
        fmt::format("VM arithmetic operator '{}' requires numeric operands, got {} and {}",
                    parser::binary_operator_name(op), left.to_debug_text(), right.to_debug_text())));
}

base::Result<PropertyValue, DbError> unary(UnaryOperator op, const PropertyValue& value) {
    // Any operator other than Not is treated as negation below.
    if (op == UnaryOperator::Not) {
        if (value.tag() != ValueTag::Bool) {
            return base::fail(DbError::query_execution(
                fmt::format("VM operator 'not' requires Bool, got {}", value.to_debug_text())));
        }
        return PropertyValue::boolean(!value.as_bool());
    }
    if (value.tag() == ValueTag::Int) {
        // Negating INT64_MIN wraps back to INT64_MIN instead of overflowing.
        return PropertyValue::integer(wrap(0 - static_cast<std::uint64_t>(value.as_int())));
    }
    if (value.tag() == ValueTag::Float) return PropertyValue::floating(-value.as_float());
    return base::fail(DbError::query_execution(
        fmt::format("VM unary '-' requires numeric operand, got {}", value.to_debug_text())));
}

}  // namespace vetchdb::query::vtql::executor
