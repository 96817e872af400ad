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
    if (variable == variables.source) return match.source.id;
    if (variable == variables.target) return match.target.id;
    return std::nullopt;
}

// One match as the algorithm conditions of WHERE see it.
class MatchScope final : public ConditionScope {
public:
    MatchScope(ExecutorContext& context, const PatternMatch& match, const PatternVariables& variables,
               const AlgorithmCache& cache)
        : context_(context), match_(match), variables_(variables), cache_(cache) {}
    std::optional<PropertyValue> property(const Expression::Property& access) const override {
        return relationship_operand_value(match_, Expression::property(access.variable, access.property), variables_);
    }
    DbResult<std::optional<PropertyValue>> call(const Expression::FunctionCall& call) const override {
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

// One group as HAVING sees it: grouped properties give the group's value, other properties the
// first match's, calls aggregate over the group's matches.
class GroupScope final : public ConditionScope {
public:
    GroupScope(std::span<const PatternMatch> matches, const PatternVariables& variables,
               const std::vector<Expression>& group_by, const std::vector<PropertyValue>& values,
               const AlgorithmCache& cache)
        : matches_(matches), variables_(variables), group_by_(group_by), values_(values), cache_(cache) {}
    std::optional<PropertyValue> property(const Expression::Property& access) const override {
        const Expression operand = Expression::property(access.variable, access.property);
        for (std::size_t i = 0; i < group_by_.size() && i < values_.size(); ++i) {
            if (group_by_[i] == operand) return values_[i];
        }
        if (matches_.empty()) return std::nullopt;
        return relationship_operand_value(matches_.front(), operand, variables_);
    }
    DbResult<std::optional<PropertyValue>> call(const Expression::FunctionCall& call) const override {
        return std::optional<PropertyValue>(
            TRY(aggregate_relationship_rows(Expression::function_call(call.name, call.args), matches_, variables_, cache_)));
    }

private:
    std::span<const PatternMatch> matches_;
    const PatternVariables& variables_;
    const std::vector<Expression>& group_by_;
    const std::vector<PropertyValue>& values_;
    const AlgorithmCache& cache_;
};

// A projection's column on this road (see the header).
std::string column_name(const ProjectionExpression& projection, std::size_t position) {
    if (projection.alias) return *projection.alias;
    if (const auto* call = projection.expr.as<Expression::FunctionCall>()) return call->name;
    if (const auto* prop = projection.expr.as<Expression::Property>()) {
        return prop->property.empty() ? prop->variable : fmt::format("{}.{}", prop->variable, prop->property);
    }
    return fmt::format("col_{}", position);
}

bool is_computed_per_group(const Expression& expr) {
    const auto* call = expr.as<Expression::FunctionCall>();
    if (call == nullptr) return false;
    const std::string name = ascii_lower(call->name);
    return name == "sum" || name == "avg" || name == "min" || name == "max" || name == "count" ||
           is_algorithm_name(call->name);
}

}  // namespace

PatternVariables relationship_pattern_context(const std::optional<std::string>& source_variable,
                                              const std::optional<std::string>& target_variable,
                                              const std::optional<std::string>& relationship_variable,
                                              const parser::Query& query) {
    PatternVariables variables{source_variable.value_or(""), target_variable.value_or(""), relationship_variable};
    if (source_variable && target_variable) return variables;
    std::vector<std::string> listed;
    for (const auto& projection : query.find.projections) {
        if (const auto* all = std::get_if<ProjectionAll>(&projection)) {
            if (std::find(listed.begin(), listed.end(), all->variable) == listed.end()) listed.push_back(all->variable);
        } else if (const auto* expr = std::get_if<ProjectionExpression>(&projection)) {
            collect_expression_variables(expr->expr, listed);
        }
    }
    if (query.filter) collect_expression_variables(query.filter->condition, listed);
    if (relationship_variable) std::erase(listed, *relationship_variable);
    if (!source_variable) {
        variables.source = "n";
        for (const std::string& name : listed) {
            if (!target_variable || name != *target_variable) {
                variables.source = name;
                break;
            }
        }
    }
    if (!target_variable) {
        variables.target = "m";
        for (const std::string& name : listed) {
            if (name != variables.source) {
                variables.target = name;
                break;
            }
        }
    }
    return variables;
}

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
    if (const auto* prop = operand.as<Expression::Property>(); prop != nullptr && prop->property.empty()) {
        if (prop->variable == variables.source) return PropertyValue::string(match.source.id.to_string());
        if (prop->variable == variables.target) return PropertyValue::string(match.target.id.to_string());
        if (variables.relationship && prop->variable == *variables.relationship && match.edge) {
            return PropertyValue::string(match.edge->id.to_string());
        }
        return std::nullopt;
    }
    return row_operand_value(match, operand, variables.source, variables.target);
}

DbResult<PropertyValue> aggregate_relationship_rows(const Expression& expression,
                                                    std::span<const PatternMatch> matches,
                                                    const PatternVariables& variables, const AlgorithmCache& cache) {
    const auto* call = expression.as<Expression::FunctionCall>();
    if (call == nullptr) return base::fail(refusal("Not an aggregation expression"));
    if (is_algorithm_name(call->name)) {
        if (matches.empty()) return PropertyValue::null();
        auto value = TRY(algorithm_call_value(*call, cache, [&](std::string_view variable) {
            return node_named(matches.front(), variable, variables);
        }));
        return value.value_or(PropertyValue::null());
    }
    const std::string name = ascii_lower(call->name);
    if (name == "count") {
        if (call->args.empty() || call->args.front().as<Expression::Wildcard>() != nullptr) {
            return PropertyValue::integer(static_cast<std::int64_t>(matches.size()));
        }
        std::int64_t present = 0;
        for (const PatternMatch& match : matches) {
            const auto value = relationship_operand_value(match, call->args.front(), variables);
            if (value && value->tag() != ValueTag::Null) ++present;
        }
        return PropertyValue::integer(present);
    }
    if (name != "sum" && name != "avg" && name != "min" && name != "max") {
        return base::fail(refusal(fmt::format("Unsupported aggregation for relationship patterns: {}", call->name)));
    }
    if (call->args.empty()) return base::fail(refusal(fmt::format("{}() requires an argument", call->name)));
    const Expression& argument = call->args.front();
    if (name == "sum" || name == "avg") {
        double total = 0.0;
        std::size_t counted = 0;
        for (const PatternMatch& match : matches) {
            const auto value = relationship_operand_value(match, argument, variables);
            if (!value) continue;
            if (value->tag() == ValueTag::Float) {
                total += value->as_float();
            } else if (value->tag() == ValueTag::Int) {
                total += static_cast<double>(value->as_int());
            } else {
                continue;
            }
            ++counted;
        }
        if (name == "sum") return PropertyValue::floating(total);
        if (counted == 0) return PropertyValue::null();
        return PropertyValue::floating(total / static_cast<double>(counted));
    }
    std::optional<PropertyValue> best;
    for (const PatternMatch& match : matches) {
        auto value = relationship_operand_value(match, argument, variables);
        if (!value) continue;
        if (!best || (name == "min" ? *value < *best : *value > *best)) best = std::move(value);
    }
    return best.value_or(PropertyValue::null());
}

bool takes_pattern_aggregation_road(const parser::Query& query) {
    if (query.group_by) return true;
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr != nullptr && is_aggregate_function(expr->expr)) return true;
    }
    return false;
}

DbResult<AlgorithmCache> pattern_algorithm_cache(ExecutorContext& context, const parser::Query& query) {
    const AlgorithmNames names = collect_algorithm_names(query);
    if (names.empty()) return AlgorithmCache{};
    // The routines read the nodes' ids only.
    NodeStream scan = node_scan_stream(context, std::nullopt, PropertySelection::only({}));
    const std::vector<Node> nodes = TRY(collect(*scan));
    return precompute_algorithms(context.graph(), names, nodes);
}

Pull<PatternMatch> AlgorithmMatchFilter::next() {
    for (;;) {
        std::optional<PatternMatch> match = TRY(input_->next());
        if (!match) return match;
        const MatchScope scope(context_, *match, variables_, cache_);
        if (TRY(eval_condition(scope, condition_))) return match;
    }
}

DbResult<QueryResult> execute_pattern_aggregation(ExecutorContext&, RecordStream<PatternMatch>& stream,
                                                  const PatternVariables& variables, const parser::Query& query,
                                                  const AlgorithmCache& cache) {
    // The plan, before any match is read.
    QueryResult result;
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
    TRY(check_unique_columns(result.columns));
    const std::vector<Expression> group_by = query.group_by ? query.group_by->expressions : std::vector<Expression>{};
    const Expression* having = query.having ? &query.having->condition : nullptr;

    std::vector<PatternMatch> matches = TRY(collect(stream));
    VLOG_DEBUG(kTarget, "Aggregating {} pattern matches", matches.size());

    // Groups: runs of equal encoded keys (the debug texts of the grouped values, which tell the
    // variants apart) after a stable sort, so each group keeps the stream order of its matches.
    // Without GROUP BY every match is in the one group, in stream order.
    std::vector<std::string> keys;
    std::vector<std::vector<PropertyValue>> values;
    if (query.group_by) keys.reserve(matches.size());
    for (const PatternMatch& match : query.group_by ? std::span<const PatternMatch>(matches)
                                                    : std::span<const PatternMatch>()) {
        std::vector<PropertyValue> grouped;
        std::vector<std::string> texts;
        for (const Expression& expr : group_by) {
            grouped.push_back(relationship_operand_value(match, expr, variables).value_or(PropertyValue::null()));
            texts.push_back(grouped.back().to_debug_text());
        }
        keys.push_back(encode_group_key(texts));
        values.push_back(std::move(grouped));
    }
    // The matches bucketed by key in one pass (stream order kept inside a bucket), then the
    // buckets in key order: the order a stable sort by key gives, without comparing the keys of
    // every match.
    std::vector<std::size_t> order;
    {
        std::unordered_map<std::string_view, std::size_t> bucket_of;
        std::vector<std::vector<std::size_t>> buckets;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto [it, added] = bucket_of.emplace(keys[i], buckets.size());
            if (added) buckets.emplace_back();
            buckets[it->second].push_back(i);
        }
        std::vector<std::size_t> by_key(buckets.size());
        for (std::size_t b = 0; b < by_key.size(); ++b) by_key[b] = b;
        std::sort(by_key.begin(), by_key.end(),
                  [&](std::size_t a, std::size_t b) { return keys[buckets[a].front()] < keys[buckets[b].front()]; });
        order.reserve(keys.size());
        for (std::size_t b : by_key) order.insert(order.end(), buckets[b].begin(), buckets[b].end());
    }
    std::vector<PatternMatch> sorted;
    if (query.group_by) {
        sorted.reserve(matches.size());
        for (std::size_t i : order) sorted.push_back(std::move(matches[i]));
    } else {
        sorted = std::move(matches);
    }

    // Without GROUP BY the one group exists also without matches.
    std::vector<std::pair<std::span<const PatternMatch>, std::vector<PropertyValue>>> groups;
    if (!query.group_by) groups.emplace_back(std::span<const PatternMatch>(sorted), std::vector<PropertyValue>{});
    for (std::size_t begin = 0; query.group_by && begin < sorted.size();) {
        std::size_t end = begin + 1;
        while (end < sorted.size() && keys[order[end]] == keys[order[begin]]) ++end;
        groups.emplace_back(std::span<const PatternMatch>(sorted.data() + begin, end - begin), values[order[begin]]);
        begin = end;
    }

    for (const auto& [members, group_values] : groups) {
        if (having != nullptr) {
            const GroupScope scope(members, variables, group_by, group_values, cache);
            if (!TRY(eval_condition(scope, *having))) continue;
        }
        Row row;
        for (std::size_t i = 0; i < projections.size(); ++i) {
            const Expression& expr = projections[i]->expr;
            PropertyValue value = PropertyValue::null();
            if (is_computed_per_group(expr)) {
                value = TRY(aggregate_relationship_rows(expr, members, variables, cache));
            } else if (!members.empty()) {
                const GroupScope scope(members, variables, group_by, group_values, cache);
                value = TRY(eval_operand(scope, expr)).value_or(PropertyValue::null());
            }
            row.insert_or_assign(result.columns[i], std::move(value));
        }
        result.rows.push_back(std::move(row));
    }

    if (query.find.distinct) apply_distinct(result.rows, result.columns);
    if (query.order_by) sort_rows(result.rows, TRY(resolve_order_keys(query, &result.columns)));
    if (query.limit) apply_limit(result.rows, *query.limit);
    return result;
}

}  // namespace vetchdb::query::vtql::executor
