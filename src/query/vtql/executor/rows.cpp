// Projection naming and the row steps of FIND.
#include "query/vtql/executor/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "query/vtql/executor/where_eval.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::Expression;
using parser::ProjectionAll;
using parser::ProjectionExpression;
using parser::ProjectionWildcard;

// The variable of a call all(v) of one bare variable.
std::optional<std::string> all_call_variable(const Expression& expr) {
    const auto* call = expr.as<Expression::FunctionCall>();
    if (call == nullptr || ascii_lower(call->name) != "all" || call->args.size() != 1) return std::nullopt;
    const auto* prop = call->args[0].as<Expression::Property>();
    if (prop == nullptr || !prop->property.empty()) return std::nullopt;
    return prop->variable;
}

}  // namespace

std::optional<std::string> property_key(const Expression& expr) {
    const auto* prop = expr.as<Expression::Property>();
    if (prop == nullptr) return std::nullopt;
    if (prop->property.empty()) return prop->variable;
    return fmt::format("{}.{}", prop->variable, prop->property);
}

std::string projection_column(const Projection& projection, std::size_t position) {
    if (std::holds_alternative<ProjectionWildcard>(projection)) return "*";
    if (const auto* all = std::get_if<ProjectionAll>(&projection)) return all->variable + ".*";
    const auto& expr = std::get<ProjectionExpression>(projection);
    if (expr.alias) return *expr.alias;
    if (auto key = property_key(expr.expr)) return std::move(*key);
    if (auto variable = all_call_variable(expr.expr)) return *variable + ".*";
    return fmt::format("expr_{}", position);
}

std::vector<std::string> projection_columns(const std::vector<Projection>& projections) {
    std::vector<std::string> columns;
    for (std::size_t i = 0; i < projections.size(); ++i) columns.push_back(projection_column(projections[i], i));
    return columns;
}

std::vector<std::pair<std::string, Expression>> computed_projections(const std::vector<Projection>& projections) {
    std::vector<std::pair<std::string, Expression>> computed;
    for (std::size_t i = 0; i < projections.size(); ++i) {
        const auto* expr = std::get_if<ProjectionExpression>(&projections[i]);
        if (expr == nullptr || property_key(expr->expr) || all_call_variable(expr->expr)) continue;
        computed.emplace_back(projection_column(projections[i], i), expr->expr);
    }
    return computed;
}

std::vector<std::string> plain_projection_keys(const std::vector<Projection>& projections) {
    std::vector<std::string> keys;
    for (const Projection& projection : projections) {
        if (const auto* all = std::get_if<ProjectionAll>(&projection)) {
            keys.push_back(all->variable + ".*");
        } else if (const auto* expr = std::get_if<ProjectionExpression>(&projection)) {
            if (auto key = property_key(expr->expr)) {
                keys.push_back(std::move(*key));
            } else if (auto variable = all_call_variable(expr->expr)) {
                keys.push_back(*variable + ".*");
            }
        }
    }
    return keys;
}

std::vector<std::pair<std::string, std::string>> alias_pairs(const std::vector<Projection>& projections) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Projection& projection : projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr == nullptr || !expr->alias) continue;
        if (auto key = property_key(expr->expr)) pairs.emplace_back(std::move(*key), *expr->alias);
    }
    return pairs;
}

base::Result<std::vector<SortKey>, DbError> resolve_order_keys(const Query& query,
                                                              const std::vector<std::string>* columns) {
    std::vector<SortKey> keys;
    if (!query.order_by) return keys;
    for (const auto& item : query.order_by->items) {
        if (auto key = property_key(item.expression)) {
            keys.push_back({std::move(*key), item.order});
            continue;
        }
        std::optional<std::string> column;
        const auto& projections = query.find.projections;
        for (std::size_t i = 0; i < projections.size() && !column; ++i) {
            const auto* expr = std::get_if<ProjectionExpression>(&projections[i]);
            if (expr == nullptr || !(expr->expr == item.expression)) continue;
            column = columns != nullptr && i < columns->size() ? (*columns)[i] : projection_column(projections[i], i);
        }
        if (!column) {
            return base::fail(DbError::query_execution(
                fmt::format("ORDER BY item {} matches no projected column", item.expression.debug_text())));
        }
        keys.push_back({std::move(*column), item.order});
    }
    return keys;
}

std::vector<std::string> order_by_extra_columns(const Query& query) {
    std::vector<std::string> extras;
    if (!query.order_by) return extras;
    std::unordered_set<std::string> projected;
    for (const Projection& projection : query.find.projections) {
        if (std::holds_alternative<ProjectionWildcard>(projection)) return extras;
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr == nullptr) continue;
        if (expr->alias) {
            projected.insert(*expr->alias);
        } else if (auto key = property_key(expr->expr)) {
            projected.insert(std::move(*key));
        }
    }
    for (const auto& item : query.order_by->items) {
        auto key = property_key(item.expression);
        if (!key || projected.contains(*key)) continue;
        if (std::find(extras.begin(), extras.end(), *key) == extras.end()) extras.push_back(std::move(*key));
    }
    return extras;
}

base::Result<void, DbError> check_distinct_order(const Query& query) {
    if (!query.find.distinct) return {};
    const auto extras = order_by_extra_columns(query);
    if (extras.empty()) return {};
    return base::fail(DbError::query_execution(
        fmt::format("DISTINCT cannot be combined with ORDER BY on a column that is not projected: {}", extras.front())));
}

std::size_t DistinctKeys::KeyHash::operator()(const std::vector<PropertyValue>& key) const {
    struct Sink final : HashSink {
        std::uint64_t h = 1469598103934665603ull;
        void write(const void* data, std::size_t len) override {
            const auto* p = static_cast<const unsigned char*>(data);
            for (std::size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 1099511628211ull;
        }
    } sink;
    hash_group_key(key, sink);
    return static_cast<std::size_t>(sink.h);
}

bool DistinctKeys::is_new(const Row& row) {
    std::vector<PropertyValue> key;
    key.reserve(key_columns_.size());
    for (const std::string& column : key_columns_) {
        const auto it = row.find(column);
        key.push_back(it == row.end() ? PropertyValue::null() : it->second);
    }
    return seen_.insert(std::move(key)).second;
}

void apply_distinct(std::vector<Row>& rows, const std::vector<std::string>& key_columns) {
    DistinctKeys seen(key_columns);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!seen.is_new(rows[i])) continue;
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.resize(kept);
}

bool order_by_less(const std::vector<SortKey>& keys, const Row& a, const Row& b) {
    for (const SortKey& key : keys) {
        const auto ia = a.find(key.column);
        const auto ib = b.find(key.column);
        const bool has_a = ia != a.end();
        const bool has_b = ib != b.end();
        const bool desc = key.order == SortOrder::Desc;
        if (has_a && has_b) {
            const auto order = PropertyValue::cmp(ia->second, ib->second);
            if (order == std::strong_ordering::equal) continue;
            return desc ? order == std::strong_ordering::greater : order == std::strong_ordering::less;
        }
        if (has_a) return !desc;  // missing sorts last ascending, first descending
        if (has_b) return desc;
    }
    return false;
}

void sort_rows(std::vector<Row>& rows, const std::vector<SortKey>& keys) {
    if (rows.size() < 2 || keys.empty()) return;
    std::stable_sort(rows.begin(), rows.end(), [&keys](const Row& a, const Row& b) { return order_by_less(keys, a, b); });
}

void apply_limit(std::vector<Row>& rows, const parser::LimitClause& limit) {
    const std::uint64_t offset = limit.offset.value_or(0);
    if (offset >= rows.size()) {
        rows.clear();
        return;
    }
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(offset));
    if (limit.limit < rows.size()) rows.resize(static_cast<std::size_t>(limit.limit));
}

void remove_columns(QueryResult& result, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::erase_if(result.columns, [&names](const std::string& c) {
        return std::find(names.begin(), names.end(), c) != names.end();
    });
    for (Row& row : result.rows) {
        for (const std::string& name : names) row.erase(name);
    }
}

}  // namespace vetchdb::query::vtql::executor
