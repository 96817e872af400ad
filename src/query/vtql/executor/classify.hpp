// Function classification: the name tables that tell the families of functions apart
// (algorithms, aggregates, path reducers, path_eval, path and pattern embedding functions,
// semantic path filters), the expression walkers built on them, and the split of a WHERE
// condition into its algorithm conjuncts and the rest.
//
// Names compare by their lowercase form (ASCII letters; path_eval ignores ASCII case only);
// variables and property names compare exactly. Every walker visits a binary operation's left
// side before its right side, a unary operation's operand, and a call before its arguments (in
// order), stops at the first yes, and runs in a loop over an explicit stack, so flat chains of
// any length never deepen the call stack. Nothing here fails or keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "query/vtql/parser/expression.hpp"

namespace vetchdb::query::vtql::executor {

using parser::Expression;

// What a walk does after visiting one expression.
enum class Walk : std::uint8_t {
    Descend,       // go on into its operands / arguments
    SkipChildren,  // go on with the next expression, not below this one
    Stop,          // end the walk
};

// Visits `root` and the expressions below it in walk order (see above). Returns true when the
// visitor stopped the walk.
bool walk_expression(const Expression& root, const std::function<Walk(const Expression&)>& visit);

// ---- name tests ----
bool is_algorithm_name(std::string_view name);
// A call named by an algorithm (degree, leiden, pagerank, community, clustering, betweenness,
// shortestpath, community_fast) or an aggregate (sum, avg, min, max, count).
bool is_algorithm_function(const Expression& expr);
bool is_aggregate_function(const Expression& expr);
bool is_path_eval(std::string_view name);
bool is_path_reducer(std::string_view name);
bool is_path_embedding_function(std::string_view name);
bool is_semantic_path_filter(std::string_view name);

// The names of the semantic path filters, lowercase.
std::span<const std::string_view> semantic_path_filter_names();

// ---- walkers ----
// Some call anywhere, arguments included, is an algorithm function.
bool contains_algorithm_call(const Expression& expr);
bool contains_path_eval(const Expression& expr);
// Some call reached through operators only (the arguments of calls are not searched) is a path
// reducer.
bool contains_path_reducer(const Expression& expr);
bool contains_path_embedding_function(const Expression& expr);
bool contains_semantic_path_filter(const Expression& expr);
// Some property access is exactly path.result, call arguments included.
bool contains_path_result(const Expression& expr);
// Some property access anywhere has the variable exactly "path" and the property exactly `name`.
bool references_path_property(const Expression& expr, std::string_view name);
// HAVING holds only literals and algorithm calls (whose arguments are literals, properties or
// themselves algorithm-only): then it may stand without GROUP BY.
bool having_is_algorithm_only(const Expression& expr);

// ---- the WHERE split ----
// The non-And leaves of an And tree, left to right (the top-level conjuncts of a condition).
std::vector<const Expression*> and_conjuncts(const Expression& condition);
// The part of `condition` that needs algorithm values: nothing when it calls no algorithm; a
// non-And condition whole; the algorithm parts of both sides of an And.
std::optional<Expression> algorithm_conjuncts(const Expression& condition);
// The part that can be evaluated while nodes stream: the whole condition when it calls no
// algorithm; the remainders of both sides of an And; otherwise nothing.
std::optional<Expression> strip_algorithm_conjuncts(const Expression& condition);
// The And of the top-level conjuncts that `keep` accepts, in their order (folded to the left);
// nothing when it accepts none.
std::optional<Expression> join_conjuncts_if(const Expression& condition,
                                            const std::function<bool(const Expression&)>& keep);

// The end of a one-hop pattern that a WHERE conjunct reads when it reads exactly one of them,
// only through property accesses (v.p, v.id, v.label, bare v) and arithmetic, and calls no
// function: such a conjunct is decided by that end's node alone, the same on the node as on
// every match of it, and never fails. Nothing when it reads both ends or neither, another
// variable, a wildcard, or calls a function, or when the two ends have one name.
enum class PatternEnd : std::uint8_t { Source, Target };
std::optional<PatternEnd> single_end_conjunct(const Expression& conjunct, std::string_view source,
                                              std::string_view target);

}  // namespace vetchdb::query::vtql::executor
