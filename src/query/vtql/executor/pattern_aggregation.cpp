// One-hop pattern variables, operands, algorithm conditions on matches and the aggregating road.
#include "query/vtql/executor/pattern_aggregation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/log.hpp"
#include "query/vtql/executor/aggregation.hpp"
#include "query/vtql/executor/algorithm_filter.hpp"
#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/rows.hpp"
#include "query/vtql/executor/where_eval.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

constexpr std::string_view kTarget = "vetchdb::query::vtql::executor";

using parser::ProjectionAll;
using parser::ProjectionExpression;
using parser::ProjectionWildcard;

DbError refusal(std::string text) { return DbError::query_execution(std::move(text)); }

// The node of a match that a bare variable names, or none.
std::optional<Uuid> node_named(const PatternMatch& match, std::string_view variable,
                               const PatternVariables& variables) {
    // The source is tested first, so it wins if both ends carry the same name. The relationship
    // variable names no node and gives none.
    if (variable == variables.source) return match.source->id;
    if (variable == variables.target) return match.target->id;
    return std::nullopt;
}

// One match as the algorithm conditions of WHERE see it.
class MatchScope final : public ConditionScope {
public:
    // Holds references only, so a scope must not outlive its match; the filters below build a new
    // one for each match they pull.
    MatchScope(ExecutorContext& context, const PatternMatch& match, const PatternVariables& variables,
               const AlgorithmCache& cache)
        : context_(context), match_(match), variables_(variables), cache_(cache) {}
    std::optional<PropertyValue> property(const Expression::Property& access) const override {
        return relationship_operand_value(match_, Expression::property(access.variable, access.property), variables_);
    }
    DbResult<std::optional<PropertyValue>> call(const Expression::FunctionCall& call) const override {
        // The lambda turns the variable in the call into the id of this match's node, by which the
        // precomputed value is found in the cache.
        return algorithm_call_value(call, cache_,
                                    [this](std::string_view variable) { return node_named(match_, variable, variables_); });
    }
    std::optional<DbResult<bool>> plain_condition(const Expression& expr) const override {
        return eval_row_where(context_, match_, expr, variables_.source, variables_.target);
    }

private:
    ExecutorContext& context_;
    const PatternMatch& match_;
    const PatternVariables& variables_;
    const AlgorithmCache& cache_;
};

// One group as HAVING and the projections see it: grouped properties give the group's value,
// other properties the first match's, calls the group's running aggregate of that call.
class GroupScope final : public ConditionScope {
public:
    // Two pairs of lists run in parallel and must keep the same order: values[i] belongs to
    // group_by[i], and aggregates[i] to calls[i]. The scope borrows them all, so the group and the
    // plan must outlive it.
    GroupScope(const PatternMatch* first, const PatternVariables& variables, const std::vector<Expression>& group_by,
               const std::vector<PropertyValue>& values, const std::vector<const Expression::FunctionCall*>& calls,
               const std::vector<MatchAggregate>& aggregates, const AlgorithmCache& cache)
        : first_(first), variables_(variables), group_by_(group_by), values_(values), calls_(calls),
          aggregates_(aggregates), cache_(cache) {}
    std::optional<PropertyValue> property(const Expression::Property& access) const override {
        const Expression operand = Expression::property(access.variable, access.property);
        // Grouped expressions are tried before the first match is read, so a grouped property
        // yields the value the group was formed with.
        for (std::size_t i = 0; i < group_by_.size() && i < values_.size(); ++i) {
            if (group_by_[i] == operand) return values_[i];
        }
        // The single group of a query without GROUP BY may have met no match; its properties then
        // have no value.
        if (first_ == nullptr) return std::nullopt;
        return relationship_operand_value(*first_, operand, variables_);
    }
    DbResult<std::optional<PropertyValue>> call(const Expression::FunctionCall& call) const override {
        return std::optional<PropertyValue>(TRY(value_of(&call)));
    }
    // The group's value of a call of the query (each was given a running aggregate before the
    // stream was read).
    DbResult<PropertyValue> value_of(const Expression::FunctionCall* call) const {
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            // Calls are matched by address, not by content: two count(*) calls in one query have
            // separate aggregates. The lookup therefore needs the very expressions the calls were
            // collected from, and a copy of the query would not be found.
            if (calls_[i] == call) return aggregates_[i].value(first_, variables_, cache_);
        }
        return base::fail(refusal(fmt::format("No aggregate was kept for the call {}", call->name)));
    }

private:
    const PatternMatch* first_;
    const PatternVariables& variables_;
    const std::vector<Expression>& group_by_;
    const std::vector<PropertyValue>& values_;
    const std::vector<const Expression::FunctionCall*>& calls_;
    const std::vector<MatchAggregate>& aggregates_;
    const AlgorithmCache& cache_;
};

// A projection's column on this road (see the header).
std::string column_name(const ProjectionExpression& projection, std::size_t position) {
    // An alias wins. A call is named without its arguments, so count(n) and count(m) are both
    // called `count` unless aliased.
    if (projection.alias) return *projection.alias;
    if (const auto* call = projection.expr.as<Expression::FunctionCall>()) return call->name;
    if (const auto* prop = projection.expr.as<Expression::Property>()) {
        return prop->property.empty() ? prop->variable : fmt::format("{}.{}", prop->variable, prop->property);
    }
    // Any other expression is named by its position counted from 0, so a computed second
    // projection becomes col_1.
    return fmt::format("col_{}", position);
}

// Tells whether the projection as a whole is one aggregate or algorithm call. A call nested in a
// larger expression, such as sum(n.x) + 1, gives false and is evaluated as an operand over the
// group.
bool is_computed_per_group(const Expression& expr) {
    const auto* call = expr.as<Expression::FunctionCall>();
    if (call == nullptr) return false;
    const std::string name = ascii_lower(call->name);
    return name == "sum" || name == "avg" || name == "min" || name == "max" || name == "count" ||
           is_algorithm_name(call->name);
}

}  // namespace

// A grouped value's part of a group's lookup key: its tag, then the plain payload of Null,
// Bool, Int and String values (length first) or the debug text of any other value, so two
// values give the same part exactly when their debug texts are equal.
void append_group_identity(std::string& out, const PropertyValue& value) {
    // Parts are simply concatenated, so each must mark its own end. The tag comes first to keep
    // Int 1 apart from Bool true, and the lengths keep ("ab", "c") apart from ("a", "bc").
    out.push_back(static_cast<char>(value.tag()));
    switch (value.tag()) {
        case ValueTag::Null: return;
        case ValueTag::Bool: out.push_back(value.as_bool() ? '1' : '0'); return;
        case ValueTag::Int: {
            // The unsigned copy makes the shifts well defined for negative values. Eight bytes are
            // written, lowest first: 258 becomes 2, 1 and six zero bytes. The fixed width needs no
            // length.
            const std::uint64_t bits = static_cast<std::uint64_t>(value.as_int());
            for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(bits >> shift));
            return;
        }
        case ValueTag::String: {
            const std::string& text = value.as_string();
            // The length goes before the text, so a string may contain any byte, zero included:
            // "ab" is written as 2, seven zero bytes, then the two letters.
            const std::uint64_t size = text.size();
            for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(size >> shift));
            out += text;
            return;
        }
        default: {
            // Eight bytes are held open for the length, the text is written straight behind them,
            // and the length is filled in afterwards, which saves a temporary string. The place is
            // kept as an offset because appending may move the buffer.
            const std::size_t at = out.size();
            out.append(8, '\0');
            value.append_debug_text(out);
            const std::uint64_t size = out.size() - at - 8;
            for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>(size >> (8 * i));
            return;
        }
    }
}

// Settles the names by which the query addresses the two ends. An end the pattern leaves unnamed
// takes the first suitable variable the query uses: with both ends unnamed and a query that reads
// x.name and then y.age, the source becomes x and the target y.
PatternVariables relationship_pattern_context(const std::optional<std::string>& source_variable,
                                              const std::optional<std::string>& target_variable,
                                              const std::optional<std::string>& relationship_variable,
                                              const parser::Query& query) {
    PatternVariables variables{source_variable.value_or(""), target_variable.value_or(""), relationship_variable};
    if (source_variable && target_variable) return variables;
    // The names are kept in order of first use, projections before WHERE, because the choice below
    // takes the first one that fits.
    std::vector<std::string> listed;
    for (const auto& projection : query.find.projections) {
        if (const auto* all = std::get_if<ProjectionAll>(&projection)) {
            if (std::find(listed.begin(), listed.end(), all->variable) == listed.end()) listed.push_back(all->variable);
        } else if (const auto* expr = std::get_if<ProjectionExpression>(&projection)) {
            collect_expression_variables(expr->expr, listed);
        }
    }
    if (query.filter) collect_expression_variables(query.filter->condition, listed);
    // The relationship's own name must go, or an unnamed end could take it and r.since would be
    // read from a node.
    if (relationship_variable) std::erase(listed, *relationship_variable);
    if (!source_variable) {
        variables.source = "n";
        for (const std::string& name : listed) {
            // The target's given name is passed over, so that both ends do not end up with one
            // name. If nothing else is listed the fallback `n` stays.
            if (!target_variable || name != *target_variable) {
                variables.source = name;
                break;
            }
        }
    }
    if (!target_variable) {
        variables.target = "m";
        // The source is settled by now, whether given or just chosen, so comparing with it keeps
        // the target from taking the same name. This is why the source is resolved first.
        for (const std::string& name : listed) {
            if (name != variables.source) {
                variables.target = name;
                break;
            }
        }
    }
    return variables;
}

// Appends to the list it is given, skipping names already there, so calls over several expressions
// build one list in order of first use. The walk descends into call arguments, so count(x)
// contributes x.
void collect_expression_variables(const Expression& expression, std::vector<std::string>& variables) {
    walk_expression(expression, [&variables](const Expression& e) {
        if (const auto* prop = e.as<Expression::Property>()) {
            if (std::find(variables.begin(), variables.end(), prop->variable) == variables.end()) {
                variables.push_back(prop->variable);
            }
        }
        return Walk::Descend;
    });
}

std::optional<PropertyValue> relationship_operand_value(const PatternMatch& match, const Expression& operand,
                                                        const PatternVariables& variables) {
    // A property access with an empty property is a bare variable. It stands for the id text of
    // the node or edge it names, and gives no value for an unknown name or for a relationship
    // variable on a match without an edge.
    if (const auto* prop = operand.as<Expression::Property>(); prop != nullptr && prop->property.empty()) {
        if (prop->variable == variables.source) return PropertyValue::string(match.source->id.to_string());
        if (prop->variable == variables.target) return PropertyValue::string(match.target->id.to_string());
        if (variables.relationship && prop->variable == *variables.relationship && match.edge) {
            return PropertyValue::string(match.edge->id.to_string());
        }
        return std::nullopt;
    }
    return row_operand_value(match, operand, variables.source, variables.target);
}

// Sorts the call into a kind once, so that add need not compare names for each match. A call that
// cannot be computed is not refused here: its kind is remembered and value returns the error. The
// call is kept as a pointer, so the expression must outlive the aggregate.
MatchAggregate::MatchAggregate(const Expression& expression) {
    call_ = expression.as<Expression::FunctionCall>();
    if (call_ == nullptr) {
        kind_ = Kind::NotACall;
        return;
    }
    if (is_algorithm_name(call_->name)) {
        kind_ = Kind::Algorithm;
        return;
    }
    const std::string name = ascii_lower(call_->name);
    if (name == "count") {
        // count() and count(*) count matches, whereas count(n.x) counts only those in which n.x
        // has a value other than Null.
        kind_ = call_->args.empty() || call_->args.front().as<Expression::Wildcard>() != nullptr ? Kind::CountAll
                                                                                                 : Kind::Count;
    } else if (name != "sum" && name != "avg" && name != "min" && name != "max") {
        // The name is judged before the arguments, so an unknown function without arguments is
        // reported as unsupported and not as lacking an argument.
        kind_ = Kind::Unsupported;
    } else if (call_->args.empty()) {
        kind_ = Kind::MissingArgument;
    } else {
        kind_ = name == "sum" ? Kind::Sum : name == "avg" ? Kind::Avg : name == "min" ? Kind::Min : Kind::Max;
    }
}

void MatchAggregate::add(const PatternMatch& match, const PatternVariables& variables, std::uint64_t times) {
    // Counts can take a repeated match in one step. The other kinds replay it one by one, so that
    // a Float sum is rounded just as if the equal matches had come singly from a stream.
    if (times != 1 && kind_ != Kind::Count && kind_ != Kind::CountAll) {
        for (std::uint64_t i = 0; i < times; ++i) add(match, variables);
        return;
    }
    matches_ += times;
    switch (kind_) {
        case Kind::Count: {
            // A bare variable has a value exactly when it names an end or the match's edge;
            // checked without building the id text, its role found once (the variables are the
            // query's, the same for every match).
            const Expression& argument = call_->args.front();
            if (bare_ == Bare::Unknown) {
                const auto* prop = argument.as<Expression::Property>();
                if (prop == nullptr || !prop->property.empty()) {
                    bare_ = Bare::No;
                } else if (prop->variable == variables.source || prop->variable == variables.target) {
                    bare_ = Bare::End;
                } else if (variables.relationship && prop->variable == *variables.relationship) {
                    bare_ = Bare::Edge;
                } else {
                    bare_ = Bare::Nothing;
                }
            }
            // The role must agree with relationship_operand_value, which gives a value for the
            // same names. An unknown name, or the relationship variable on a match without an
            // edge, leaves the count as it is.
            if (bare_ != Bare::No) {
                if (bare_ == Bare::End || (bare_ == Bare::Edge && match.edge)) present_ += times;
                return;
            }
            const auto value = relationship_operand_value(match, argument, variables);
            // An absent property and a stored Null both go uncounted: matches holding 5, Null and
            // nothing at all add 1 in total.
            if (value && value->tag() != ValueTag::Null) present_ += times;
            return;
        }
        case Kind::Sum:
        case Kind::Avg: {
            const auto value = relationship_operand_value(match, call_->args.front(), variables);
            if (!value) return;
            // A value that is neither Int nor Float is passed over without touching present_, the
            // divisor of the average: 2, "x" and 4 give 6 / 2 = 3.0.
            if (value->tag() == ValueTag::Float) {
                total_ += value->as_float();
            } else if (value->tag() == ValueTag::Int) {
                total_ += static_cast<double>(value->as_int());
            } else {
                return;
            }
            ++present_;
            return;
        }
        case Kind::Min:
        case Kind::Max: {
            auto value = relationship_operand_value(match, call_->args.front(), variables);
            if (!value) return;
            // The strict comparison keeps the earlier of two equal values. No kind of value is
            // filtered out, so a minimum over strings works too, by the order PropertyValue
            // defines.
            if (!best_ || (kind_ == Kind::Min ? *value < *best_ : *value > *best_)) best_ = std::move(value);
            return;
        }
        // The remaining kinds gather nothing from a match; an algorithm value is read from the
        // group's first match in value().
        default: return;
    }
}

// Reads the running totals without changing them, so HAVING and a projection can both ask. `first`
// matters to algorithm calls alone and is null for a group without matches.
DbResult<PropertyValue> MatchAggregate::value(const PatternMatch* first, const PatternVariables& variables,
                                              const AlgorithmCache& cache) const {
    switch (kind_) {
        case Kind::NotACall: return base::fail(refusal("Not an aggregation expression"));
        case Kind::Algorithm: {
            if (first == nullptr) return PropertyValue::null();
            auto value = TRY(algorithm_call_value(*call_, cache, [&](std::string_view variable) {
                return node_named(*first, variable, variables);
            }));
            return value.value_or(PropertyValue::null());
        }
        case Kind::CountAll: return PropertyValue::integer(static_cast<std::int64_t>(matches_));
        case Kind::Count: return PropertyValue::integer(static_cast<std::int64_t>(present_));
        case Kind::Unsupported:
            return base::fail(refusal(fmt::format("Unsupported aggregation for relationship patterns: {}", call_->name)));
        case Kind::MissingArgument: return base::fail(refusal(fmt::format("{}() requires an argument", call_->name)));
        // A sum is a Float even over Ints: 2 and 3 give 5.0. With no numeric value at all it is
        // 0.0, while Avg, Min and Max without values give Null.
        case Kind::Sum: return PropertyValue::floating(total_);
        case Kind::Avg:
            if (present_ == 0) return PropertyValue::null();
            return PropertyValue::floating(total_ / static_cast<double>(present_));
        case Kind::Min:
        case Kind::Max: return best_.value_or(PropertyValue::null());
    }
    return PropertyValue::null();
}

// Computes one aggregate over matches already held in memory, with the same folding as the
// streaming road. The first match in the span supplies the algorithm value, so its order matters
// for those calls.
DbResult<PropertyValue> aggregate_relationship_rows(const Expression& expression,
                                                    std::span<const PatternMatch> matches,
                                                    const PatternVariables& variables, const AlgorithmCache& cache) {
    MatchAggregate aggregate(expression);
    for (const PatternMatch& match : matches) aggregate.add(match, variables);
    return aggregate.value(matches.empty() ? nullptr : &matches.front(), variables, cache);
}

// GROUP BY is enough by itself, even without an aggregate. HAVING alone does not lead here.
bool takes_pattern_aggregation_road(const parser::Query& query) {
    if (query.group_by) return true;
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr != nullptr && is_aggregate_function(expr->expr)) return true;
    }
    return false;
}

namespace {

// A count of nothing, *, a bare variable or a property: the same for the matches in any order.
bool is_order_free_count(const Expression::FunctionCall& call) {
    // The test is deliberately narrow: several arguments, or a computed one as in count(n.x + 1),
    // give false.
    if (ascii_lower(call.name) != "count" || call.args.size() > 1) return false;
    return call.args.empty() || call.args.front().as<Expression::Wildcard>() != nullptr ||
           call.args.front().as<Expression::Property>() != nullptr;
}

}  // namespace

// True only when a different order of matches cannot change a group's result. Sums and averages
// are excluded because Float addition depends on its order, and ungrouped properties because they
// come from whichever match is first in its group.
bool aggregation_ignores_match_order(const parser::Query& query) {
    const std::vector<Expression> none;
    const std::vector<Expression>& grouped = query.group_by ? query.group_by->expressions : none;
    const auto is_grouped = [&](const Expression& expr) {
        return std::find(grouped.begin(), grouped.end(), expr) != grouped.end();
    };
    if (query.having) {
        // Its calls order-free counts, and every property it reads a grouped value.
        bool order_free = true;
        // Each visit that judges a node overwrites order_free, which works because the walk stops
        // at the first failure and so leaves false as the last word.
        walk_expression(query.having->condition, [&](const Expression& e) {
            if (const auto* call = e.as<Expression::FunctionCall>()) {
                order_free = is_order_free_count(*call);
                // The arguments of an accepted count are skipped. Otherwise the n.x in count(n.x)
                // > 2 would be judged as an ungrouped property and fail the check.
                return order_free ? Walk::SkipChildren : Walk::Stop;
            }
            if (e.as<Expression::Property>() != nullptr || e.as<Expression::Wildcard>() != nullptr) {
                order_free = is_grouped(e);
                return order_free ? Walk::SkipChildren : Walk::Stop;
            }
            return Walk::Descend;
        });
        if (!order_free) return false;
    }
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr == nullptr) return false;
        if (const auto* call = expr->expr.as<Expression::FunctionCall>()) {
            if (!is_order_free_count(*call)) return false;
            continue;
        }
        // The projection must itself be a grouped property. An expression built on one, such as
        // n.x + 1, gives false even when n.x is grouped.
        if (expr->expr.as<Expression::Property>() == nullptr || !is_grouped(expr->expr)) return false;
    }
    return true;
}

DbResult<AlgorithmCache> pattern_algorithm_cache(ExecutorContext& context, const parser::Query& query) {
    const AlgorithmNames names = collect_algorithm_names(query);
    // A query that names no algorithm pays for no scan and gets an empty cache.
    if (names.empty()) return AlgorithmCache{};
    // The routines read the nodes' ids only.
    NodeStream scan = node_scan_stream(context, std::nullopt, PropertySelection::only({}));
    // The nodes are gathered in full first, because the routines take them as one list. An error
    // of the scan ends the query here.
    const std::vector<Node> nodes = TRY(collect(*scan));
    return precompute_algorithms(context.graph(), names, nodes);
}

// Pulls until a match satisfies the condition or the input ends. An error from the input or from
// the condition is passed on at once; it does not count as a rejected match.
Pull<PatternMatch> AlgorithmMatchFilter::next() {
    for (;;) {
        std::optional<PatternMatch> match = TRY(input_->next());
        if (!match) return match;
        const MatchScope scope(context_, *match, variables_, cache_);
        if (TRY(eval_condition(scope, condition_))) return match;
    }
}

// The same filter over lent matches: the pointer comes from the input and is passed on as it is,
// so rejected matches are never copied here. The caller has to finish with it before pulling
// again.
Pull<const PatternMatch*> AlgorithmMatchFilter::next_view() {
    for (;;) {
        std::optional<const PatternMatch*> match = TRY(input_->next_view());
        if (!match) return match;
        const MatchScope scope(context_, **match, variables_, cache_);
        if (TRY(eval_condition(scope, condition_))) return match;
    }
}

// Lists the algorithm calls among the projections of a query without aggregates. Each must be a
// plain call on a bare variable; other projections without calls pass unlisted, and any remaining
// use of a call is refused.
DbResult<std::vector<AlgorithmProjection>> algorithm_projection_specs(const parser::Query& query) {
    const DbError refused = DbError::query_execution(
        "HAVING or an algorithm projection over a relationship pattern without aggregates is not supported by this "
        "executor yet");
    if (query.having) return base::fail(refused);
    std::vector<AlgorithmProjection> specs;
    const auto& projections = query.find.projections;
    for (std::size_t i = 0; i < projections.size(); ++i) {
        const auto* expr = std::get_if<ProjectionExpression>(&projections[i]);
        if (expr == nullptr) continue;
        const auto* call = expr->expr.as<Expression::FunctionCall>();
        if (call != nullptr && ascii_lower(call->name) == "all") continue;
        if (call != nullptr && is_collected_algorithm_name(call->name) && !call->args.empty()) {
            const auto* arg = call->args.front().as<Expression::Property>();
            if (arg != nullptr && arg->property.empty()) {
                // Without an alias the column is the lower-cased name with its variable, so a call
                // F(n) becomes the column f(n). The aggregating road differs: there the column is
                // the bare call name.
                std::string column =
                    expr->alias ? *expr->alias : fmt::format("{}({})", ascii_lower(call->name), arg->variable);
                specs.push_back({i, std::move(column), call->name, arg->variable});
                continue;
            }
        }
        // What arrives here is not a call of the accepted form. The walk starts at the expression
        // itself, so both a call with a computed argument and one buried in arithmetic are found
        // and refused, while n.name passes.
        bool calls = false;
        walk_expression(expr->expr, [&calls](const Expression& e) {
            calls = calls || e.as<Expression::FunctionCall>() != nullptr;
            return calls ? Walk::Stop : Walk::Descend;
        });
        if (calls) return base::fail(refused);
    }
    return specs;
}

Pull<Row> AlgorithmColumns::next() {
    std::optional<Row> row = TRY(input_->next());
    if (!row) return row;
    for (const AlgorithmProjection& projection : projections_) {
        // The node is identified from the row by its variable. If the row holds no id for it, the
        // column is left out of the row and not set to Null.
        if (const std::optional<Uuid> id = row_node_id(*row, projection.variable)) {
            row->insert_or_assign(projection.column, cached_algorithm_value(projection.function, *id, cache_));
        }
    }
    // The helper columns go last, so that each projection above still sees the row with them in
    // place.
    for (const std::string& helper : helpers_) row->erase(helper);
    return row;
}

namespace {

// The aggregating road over the matches `pull` hands out (a DbResult of an optional pair: a
// match lent until the next call, and how many equal matches it stands for; none at the end).
template <class PullMatch>
DbResult<QueryResult> aggregate_matches(const PullMatch& pull, const PatternVariables& variables,
                                        const parser::Query& query, const AlgorithmCache& cache) {
    // The plan, before any match is read.
    QueryResult result;
    // These point into the query, which must stay in place until the result is built. Their index
    // matches that of result.columns.
    std::vector<const ProjectionExpression*> projections;
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        const auto* call = expr != nullptr ? expr->expr.as<Expression::FunctionCall>() : nullptr;
        if (expr == nullptr || (call != nullptr && ascii_lower(call->name) == "all")) {
            return base::fail(refusal("Wildcard/all() projections are not supported with pattern aggregations"));
        }
        result.columns.push_back(column_name(*expr, projections.size()));
        projections.push_back(expr);
    }
    // Rows are filled by column name, so with two equal names the second value would overwrite the
    // first.
    TRY(check_unique_columns(result.columns));
    const std::vector<Expression> group_by = query.group_by ? query.group_by->expressions : std::vector<Expression>{};
    const Expression* having = query.having ? &query.having->condition : nullptr;

    // Every call of the projections and of HAVING, at any depth, gets a running aggregate per
    // group, so matches are folded in as they stream and never held.
    std::vector<const Expression::FunctionCall*> calls;
    // Runs parallel to `calls`: the expression at i builds the aggregate at i of each group, and
    // the call at i is the address by which GroupScope finds it again.
    std::vector<const Expression*> call_expressions;
    auto collect_calls = [&](const Expression& root) {
        walk_expression(root, [&](const Expression& e) {
            if (const auto* call = e.as<Expression::FunctionCall>()) {
                calls.push_back(call);
                call_expressions.push_back(&e);
            }
            // The walk goes on below a call, so a call nested in another's arguments gets an
            // aggregate of its own.
            return Walk::Descend;
        });
    };
    for (const ProjectionExpression* projection : projections) collect_calls(projection->expr);
    if (having != nullptr) collect_calls(*having);

    struct Group {
        std::vector<PropertyValue> values;      // the grouped values of its first match
        std::optional<PatternMatch> first;      // its first match
        std::vector<MatchAggregate> aggregates;  // one per collected call
    };
    auto new_group = [&](std::vector<PropertyValue> values) {
        // The aggregates are built in the order of the collected calls, on which the lookup by
        // index relies.
        Group group{std::move(values), std::nullopt, {}};
        group.aggregates.reserve(call_expressions.size());
        for (const Expression* e : call_expressions) group.aggregates.emplace_back(*e);
        return group;
    };
    // Without GROUP BY the one group exists also without matches. With GROUP BY, a match joins
    // the group of equal grouped values, equal meaning the same variant and content (Int 2 and
    // Float 2.0 are two groups): the lookup key is the variant with the plain payload of Null,
    // Bool, Int and String values and the debug text of any other value.
    std::vector<Group> groups;
    if (!query.group_by) groups.push_back(new_group({}));
    std::unordered_map<std::string, std::size_t> group_of;
    // Grouped values that read nothing but the source are the same for all matches of one
    // source (they come in a run): its group is looked up once per source.
    bool source_groups = true;
    for (const Expression& expr : group_by) {
        walk_expression(expr, [&](const Expression& e) {
            const auto* prop = e.as<Expression::Property>();
            // GROUP BY n.city keeps the shortcut for a source called n, whereas one that also
            // reads m.city or the relationship switches it off, since matches of one source may
            // then fall into different groups.
            if (prop != nullptr && prop->variable != variables.source) source_groups = false;
            return source_groups ? Walk::Descend : Walk::Stop;
        });
    }
    std::optional<Uuid> last_source;
    std::size_t last_group = 0;
    // The group of every source met, for matches whose sources do not come in runs.
    IdMap<std::size_t> source_group;
    std::uint64_t total = 0;
    std::vector<PropertyValue> grouped;
    std::string identity;
    for (;;) {
        // Lent: read in place, and only a group's first match is copied.
        const std::optional<std::pair<const PatternMatch*, std::uint64_t>> lent = TRY(pull());
        if (!lent) break;
        const PatternMatch& match = *lent->first;
        const std::uint64_t times = lent->second;
        total += times;
        std::size_t index = 0;
        // The group is sought by the cheapest means first: the source of the previous match, then
        // the map of sources seen, then the full key. Before the first match last_source is empty
        // and equals no id. Without GROUP BY none of these runs, and index 0 is the single group.
        if (query.group_by && source_groups && last_source == match.source->id) {
            index = last_group;
        } else if (const auto known = query.group_by && source_groups ? source_group.find(match.source->id)
                                                                       : source_group.end();
                   known != source_group.end()) {
            index = known->second;
            // Remembering the source lets the rest of its run take the first branch without
            // another map lookup.
            last_source = match.source->id;
            last_group = index;
        } else if (query.group_by) {
            // Both buffers are reused from match to match to spare allocations, so they must be
            // emptied or the previous key would run into this one.
            grouped.clear();
            identity.clear();
            for (const Expression& expr : group_by) {
                // A missing value is grouped as Null, so matches without n.city and matches that
                // store Null there share a group.
                grouped.push_back(relationship_operand_value(match, expr, variables).value_or(PropertyValue::null()));
                append_group_identity(identity, grouped.back());
            }
            // The index offered is the one the new group will get, so the push_back must follow
            // directly. With three groups held, a new key maps to 3 and the group lands at
            // position 3.
            const auto [it, added] = group_of.try_emplace(identity, groups.size());
            if (added) groups.push_back(new_group(grouped));
            index = it->second;
            last_source = match.source->id;
            last_group = index;
            // The map is valid only while the source alone decides the group, hence the condition.
            if (source_groups) source_group.emplace(match.source->id, index);
        }
        // Taken after a possible push_back, which can move the groups and would leave an earlier
        // reference dangling.
        Group& group = groups[index];
        for (MatchAggregate& aggregate : group.aggregates) aggregate.add(match, variables, times);
        // The match is lent until the next pull, so the group needs its own copy. It is made once
        // per group, and later matches do not replace it.
        if (!group.first) group.first = match;
    }
    VLOG_DEBUG(kTarget, "Aggregating {} pattern matches", total);

    // Groups in the order of their grouped values' debug texts, compared element by element.
    std::vector<std::size_t> order(groups.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (query.group_by) {
        std::vector<std::string> keys;
        keys.reserve(groups.size());
        for (const Group& group : groups) {
            std::vector<std::string> texts;
            for (const PropertyValue& value : group.values) texts.push_back(value.to_debug_text());
            keys.push_back(encode_group_key(texts));
        }
        // Indices are sorted in place of the groups, which hold a match and their aggregates and
        // would be costly to move.
        std::sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    }

    const auto layout = std::make_shared<RowLayout>(result.columns);
    for (std::size_t index : order) {
        const Group& group = groups[index];
        const PatternMatch* first = group.first ? &*group.first : nullptr;
        const GroupScope scope(first, variables, group_by, group.values, calls, group.aggregates, cache);
        // HAVING is decided before any projection is computed, so an error in a projection does
        // not surface for a group that is dropped.
        if (having != nullptr && !TRY(eval_condition(scope, *having))) continue;
        Row row(layout);
        for (std::size_t i = 0; i < projections.size(); ++i) {
            const Expression& expr = projections[i]->expr;
            PropertyValue value = PropertyValue::null();
            // A whole call is asked of its aggregate even when the group has no match; anything
            // else then stays Null. Over no matches and without GROUP BY, count(*) gives 0 and
            // sum(n.x) gives 0.0, but sum(n.x) + 1 and n.name give Null.
            if (is_computed_per_group(expr)) {
                value = TRY(scope.value_of(expr.as<Expression::FunctionCall>()));
            } else if (first != nullptr) {
                value = TRY(eval_operand(scope, expr)).value_or(PropertyValue::null());
            }
            row.insert_or_assign(result.columns[i], std::move(value));
        }
        result.rows.push_back(std::move(row));
    }

    // Duplicates go before the limit is applied, so LIMIT 10 counts ten distinct rows.
    if (query.find.distinct) apply_distinct(result.rows, result.columns);
    std::vector<SortKey> sort_keys;
    // The sort keys are resolved against the output columns, and an error in ORDER BY is reported
    // only after the matches have been read.
    if (query.order_by) sort_keys = TRY(resolve_order_keys(query, &result.columns));
    sort_and_limit(result.rows, sort_keys, query.limit);
    return result;
}

}  // namespace

// Adapts a stream to the shared aggregation: each match is lent by the stream and stands for
// exactly one, so memory grows with the number of groups and not with that of the matches.
DbResult<QueryResult> execute_pattern_aggregation(ExecutorContext&, RecordStream<PatternMatch>& stream,
                                                  const PatternVariables& variables, const parser::Query& query,
                                                  const AlgorithmCache& cache) {
    using Lent = std::optional<std::pair<const PatternMatch*, std::uint64_t>>;
    return aggregate_matches(
        [&stream]() -> DbResult<Lent> {
            const std::optional<const PatternMatch*> lent = TRY(stream.next_view());
            if (!lent) return Lent();
            return Lent(std::pair(*lent, std::uint64_t{1}));
        },
        variables, query, cache);
}

// The same aggregation over matches already merged with their counts. The lent pointers lead into
// the span, which must stay unchanged during the call.
DbResult<QueryResult> execute_counted_pattern_aggregation(ExecutorContext&, std::span<const CountedMatch> matches,
                                                          const PatternVariables& variables,
                                                          const parser::Query& query, const AlgorithmCache& cache) {
    using Lent = std::optional<std::pair<const PatternMatch*, std::uint64_t>>;
    std::size_t next = 0;
    return aggregate_matches(
        [&]() -> DbResult<Lent> {
            while (next < matches.size() && matches[next].count == 0) ++next;
            // Entries with a count of 0 have been stepped over by now, since handing one out would
            // open a group for a match that does not occur. Counts of 2, 0 and 3 yield the first
            // entry twice over and the third three times, five matches in total.
            if (next == matches.size()) return Lent();
            const CountedMatch& counted = matches[next++];
            return Lent(std::pair(&counted.match, counted.count));
        },
        variables, query, cache);
}

}  // namespace vetchdb::query::vtql::executor
