// The value operations every evaluator of the language shares: the comparison of WHERE
// (compare_with_op) and the arithmetic of Add, Sub, Mul, Div, Mod and unary Neg and Not, with
// their typing, wrapping and error texts. WHERE operands and the path programs compute through
// these same functions.
//
// Pure functions; thread-safe.
#pragma once

#include <vector>

#include "base/result.hpp"
#include "query/vtql/parser/expression.hpp"
#include "types/db_error.hpp"
#include "types/property_value.hpp"

namespace vetchdb::query::vtql::executor {

using parser::BinaryOperator;
using parser::UnaryOperator;

// Eq and NotEq by value equality (the same variant: Int 2 != Float 2.0); Lt, Gt, LtEq, GtEq by
// the total value order (Int and Float compared as numbers, kinds ordered Null < Bool <
// numbers < String < Bytes < List < Object). Every other operator gives false. Never fails.
bool compare_with_op(const PropertyValue& left, BinaryOperator op, const PropertyValue& right);

bool is_arithmetic(BinaryOperator op);
bool is_comparison(BinaryOperator op);

// Puts the arithmetic operations down the left spine of `expr` into `spine`, outermost first,
// and returns the operand below the innermost one (`expr` itself when it is no arithmetic). An
// evaluator folds the spine back up in a loop, so a long generated sum never deepens the stack.
const parser::Expression& arithmetic_spine(const parser::Expression& expr,
                                           std::vector<const parser::Expression::BinaryOp*>& spine);

// Add, Sub, Mul, Div, Mod on two numbers. Two Ints: Add, Sub and Mul wrap in two's complement;
// Div gives the Float quotient (7 / 2 = 3.5); Mod the Int remainder with the dividend's sign.
// An Int with a Float computes in floats. Errors (QueryExecution): "VM arithmetic operator '{}'
// requires numeric operands, got {} and {}" (operator name, debug texts), "VM division by
// zero", "VM modulo by zero". `op` must be arithmetic.
base::Result<PropertyValue, DbError> arithmetic(BinaryOperator op, const PropertyValue& left,
                                                const PropertyValue& right);

// Neg of an Int (wrapping) or a Float; Not of a Bool. Errors (QueryExecution): "VM unary '-'
// requires numeric operand, got {}", "VM operator 'not' requires Bool, got {}".
base::Result<PropertyValue, DbError> unary(UnaryOperator op, const PropertyValue& value);

}  // namespace vetchdb::query::vtql::executor
