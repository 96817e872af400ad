// One-hop relationship patterns read by the query's names: the variable names of the two node
// ends, the operand values of a match, the algorithm conditions of WHERE applied to matches, and
// the aggregating road (aggregates, GROUP BY and HAVING over the matches of (a)-[r]->(b)).
//
// The aggregating road reads every match (the stream has its WHERE remainder and algorithm
// conditions applied), then groups them: without GROUP BY one group of all matches, which gives
// one row also when nothing matched (count 0, sum 0.0, avg/min/max Null); with GROUP BY, one
// group per distinct list of grouped values (variant and content: Int 2 and Float 2.0 are two
// groups), each group's matches in stream order. Per group, HAVING decides as a WHERE does (And,
// Or, Not, comparisons, a Bool value; aggregate calls over the group's matches, grouped
// properties the group's value, other properties the group's first match); then one row:
//
//   count(x)          Int: matches where x has a value other than Null; count() and count(*) all
//   sum(x)            Float: Int and Float values added as floats (others skipped), 0.0 for none
//   avg(x)            Float: the mean of those values, Null for none
//   min(x), max(x)    the least / greatest value in the value order (Null orders first), the
//                     earlier one on ties, Null when no match has a value
//   pagerank(v), ...  the algorithm value of the node v names in the group's first match
//   any other         its value on the group's first match (Null without one)
//
// Columns: the alias, else a call's name as written ("count"), "v.p", the bare variable, or
// "col_<i>". Then DISTINCT, ORDER BY and LIMIT/OFFSET over the rows, as on the node roads.
//
// Refusals (QueryExecution), before any match is read: two columns of one name ("Duplicate
// column name '{}' in FIND: give each projection its own name with AS"), FIND * or all() with
// aggregates ("Wildcard/all() projections are not supported with pattern aggregations"); while
// computing: "{}() requires an argument", "Unsupported aggregation for relationship patterns: {}",
// "Not an aggregation expression"; HAVING's "Condition must be Boolean, got {}".
//
// Runs on the calling thread; everything belongs to the one query.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "query/vtql/executor/algorithm_cache.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/executor/operators.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"

namespace vetchdb::query::vtql::executor {

// The names under which a query reads the ends and the edge of a one-hop match.
struct PatternVariables {
    std::string source;
    std::string target;
    std::optional<std::string> relationship;
};

// The variables of (s)-[r]->(t): the written names; an unnamed end takes the first variable the
// projections and then WHERE read (the relationship's excepted) that the other end does not
// use, else "n" for the source and "m" for the target.
PatternVariables relationship_pattern_context(const std::optional<std::string>& source_variable,
                                              const std::optional<std::string>& target_variable,
                                              const std::optional<std::string>& relationship_variable,
                                              const parser::Query& query);

// Appends the variables an expression reads, each once, in order of first appearance.
void collect_expression_variables(const parser::Expression& expression, std::vector<std::string>& variables);

// An operand's value on one match: a bare variable gives the id text of the node or edge it
// names (none for any other name); everything else as WHERE reads a match.
std::optional<PropertyValue> relationship_operand_value(const PatternMatch& match, const parser::Expression& operand,
                                                        const PatternVariables& variables);

// The running value of one aggregate or algorithm call (see the table above) over a group's
// matches, fed one match at a time in stream order; the matches themselves are not kept. A call
// the table refuses fails when its value is asked for, as it would over the whole group.
class MatchAggregate {
public:
    explicit MatchAggregate(const parser::Expression& expression);
    // Adds the match `times` times (as many equal matches one after another).
    void add(const PatternMatch& match, const PatternVariables& variables, std::uint64_t times = 1);
    // The value over the matches added; `first` is the group's first match (null for none),
    // whose nodes the algorithm calls read.
    DbResult<PropertyValue> value(const PatternMatch* first, const PatternVariables& variables,
                                  const AlgorithmCache& cache) const;

private:
    enum class Kind : std::uint8_t { NotACall, Algorithm, CountAll, Count, Sum, Avg, Min, Max, Unsupported, MissingArgument };
    const parser::Expression::FunctionCall* call_ = nullptr;  // into the query, which outlives it
    Kind kind_ = Kind::NotACall;
    std::uint64_t matches_ = 0;
    std::uint64_t present_ = 0;  // count: values other than Null; sum/avg: numbers added
    double total_ = 0.0;
    std::optional<PropertyValue> best_;
    // count of a bare variable: what it names (found at the first match).
    enum class Bare : std::uint8_t { Unknown, No, End, Edge, Nothing };
    Bare bare_ = Bare::Unknown;
};

// One aggregate or algorithm call over a group's matches (see the table above).
DbResult<PropertyValue> aggregate_relationship_rows(const parser::Expression& expression,
                                                    std::span<const PatternMatch> matches,
                                                    const PatternVariables& variables, const AlgorithmCache& cache);

// True when a projection is an aggregate call (sum, avg, min, max, count, any case) or the query
// has GROUP BY.
bool takes_pattern_aggregation_road(const parser::Query& query);

// True when the aggregating road's result does not depend on the order of the matches: every
// projection a count call (of nothing, *, a bare variable or a property) or, with GROUP BY, a
// property that is one of the grouped expressions, and HAVING (when there is one) calling such
// counts only and reading no property but grouped ones (so no value is taken from a group's
// first match and nothing is summed in order).
bool aggregation_ignores_match_order(const parser::Query& query);

// The algorithm values a query over a one-hop pattern needs: none read when it names none,
// otherwise computed over every stored node.
DbResult<AlgorithmCache> pattern_algorithm_cache(ExecutorContext& context, const parser::Query& query);

// Keeps the matches on which the algorithm conjuncts of WHERE hold (pagerank(a) > 0.1); the
// parts without algorithm calls are the ordinary WHERE on the match. The condition is checked by
// check_algorithm_condition before the first match is read. The context and cache must outlive
// the stream.
class AlgorithmMatchFilter final : public RecordStream<PatternMatch> {
public:
    AlgorithmMatchFilter(MatchStream input, parser::Expression condition, PatternVariables variables,
                         ExecutorContext& context, const AlgorithmCache& cache)
        : input_(std::move(input)), condition_(std::move(condition)), variables_(std::move(variables)),
          context_(context), cache_(cache) {}
    Pull<PatternMatch> next() override;
    Pull<const PatternMatch*> next_view() override;

private:
    MatchStream input_;
    parser::Expression condition_;
    PatternVariables variables_;
    ExecutorContext& context_;
    const AlgorithmCache& cache_;
};

// An algorithm projection of the one-hop row road: a call of an algorithm function whose first
// argument is a bare variable. Its column is the alias, else "<name in lower case>(<variable>)".
struct AlgorithmProjection {
    std::size_t position = 0;  // in the FIND list
    std::string column;
    std::string function;  // as written
    std::string variable;
};

// The algorithm projections of a query without aggregates over a one-hop pattern, in FIND
// order. Refused (QueryExecution "HAVING or an algorithm projection over a relationship pattern
// without aggregates is not supported by this executor yet"): HAVING, and any other function
// call in a projection (all(v) aside), such as an algorithm call on something other than a
// bare variable or a call nested in an expression.
DbResult<std::vector<AlgorithmProjection>> algorithm_projection_specs(const parser::Query& query);

// Fills each algorithm projection's column of every row with the cache's value for the node
// whose id the row holds under "<variable>.id" (no value when the row holds none, or no UUID
// text), then removes the `helpers` (the id columns only these projections asked for). The
// cache must outlive the stream.
class AlgorithmColumns final : public RecordStream<Row> {
public:
    AlgorithmColumns(std::unique_ptr<RecordStream<Row>> input, std::vector<AlgorithmProjection> projections,
                     std::vector<std::string> helpers, const AlgorithmCache& cache)
        : input_(std::move(input)), projections_(std::move(projections)), helpers_(std::move(helpers)),
          cache_(cache) {}
    Pull<Row> next() override;

private:
    std::unique_ptr<RecordStream<Row>> input_;
    std::vector<AlgorithmProjection> projections_;
    std::vector<std::string> helpers_;
    const AlgorithmCache& cache_;
};

// The aggregating road over the match stream.
DbResult<QueryResult> execute_pattern_aggregation(ExecutorContext& context, RecordStream<PatternMatch>& matches,
                                                  const PatternVariables& variables, const parser::Query& query,
                                                  const AlgorithmCache& cache);

// A match standing for `count` matches of the stream that the query cannot tell apart: same
// source record, and nothing else of them read (counts of nothing, *, or a bare variable).
struct CountedMatch {
    PatternMatch match;
    std::uint64_t count = 0;
};

// The aggregating road over matches given with their counts, for a query whose result does not
// depend on the order of the matches (aggregation_ignores_match_order): the same result as the
// stream holding each match `count` times (none with count 0).
DbResult<QueryResult> execute_counted_pattern_aggregation(ExecutorContext& context,
                                                          std::span<const CountedMatch> matches,
                                                          const PatternVariables& variables,
                                                          const parser::Query& query, const AlgorithmCache& cache);

// The lookup key of a list of grouped values on the aggregating road: two lists give the same
// key exactly when they fall in one group.
void append_group_identity(std::string& out, const PropertyValue& value);

}  // namespace vetchdb::query::vtql::executor
