// Projection naming and the row steps of FIND.
#include "query/vtql/executor/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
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
    // The code takes a property access with an empty property name as a bare variable, so ALL(n)
    // yields "n" while all(n.name) or a call with two arguments yields none.
    const auto* call = expr.as<Expression::FunctionCall>();
    if (call == nullptr || ascii_lower(call->name) != "all" || call->args.size() != 1) return std::nullopt;
    const auto* prop = call->args[0].as<Expression::Property>();
    if (prop == nullptr || !prop->property.empty()) return std::nullopt;
    return prop->variable;
}

}  // namespace

// Looks at the expression alone and never at an alias, so callers that need the result's column
// name go through projection_column.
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
    // The alias is tested before the key: n.name AS who becomes "who", and without the alias
    // "n.name".
    if (expr.alias) return *expr.alias;
    if (auto key = property_key(expr.expr)) return std::move(*key);
    if (auto variable = all_call_variable(expr.expr)) return *variable + ".*";
    // The position counts the whole FIND list: in FIND n.name, n.age * 2 the second item is
    // "expr_1", though it is the first computed one.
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
        // Passes the index in the full list, not a count of computed items, so the name equals the
        // one projection_columns gives the same projection.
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
            // Ignores an alias on purpose: the value is asked for under its plain key, and
            // alias_pairs holds the renaming. Duplicates stay, so n.name and n.name AS x give
            // "n.name" twice.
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
        // An aliased computed expression has no key and is left out; computed_projections already
        // lists it under its alias.
        if (auto key = property_key(expr->expr)) pairs.emplace_back(std::move(*key), *expr->alias);
    }
    return pairs;
}

base::Result<std::vector<SortKey>, DbError> resolve_order_keys(const Query& query,
                                                              const std::vector<std::string>* columns) {
    std::vector<SortKey> keys;
    if (!query.order_by) return keys;
    for (const auto& item : query.order_by->items) {
        // A property access is accepted without looking for a projection, because
        // order_by_extra_columns reports the keys that the result columns lack. This function
        // therefore does not fail on such an item.
        if (auto key = property_key(item.expression)) {
            keys.push_back({std::move(*key), item.order});
            continue;
        }
        std::optional<std::string> column;
        const auto& projections = query.find.projections;
        // Stops at the first projection with an equal expression, so when the same expression is
        // projected twice the earlier column is sorted on.
        for (std::size_t i = 0; i < projections.size() && !column; ++i) {
            const auto* expr = std::get_if<ProjectionExpression>(&projections[i]);
            if (expr == nullptr || !(expr->expr == item.expression)) continue;
            // The caller's names are used by projection index, hence the need for one per
            // projection in order; an index past their end falls back to the default name.
            column = columns != nullptr && i < columns->size() ? (*columns)[i] : projection_column(projections[i], i);
        }
        if (!column) {
            return base::fail(DbError::query_execution(
                fmt::format("ORDER BY item {} matches no projected column", item.written())));
        }
        keys.push_back({std::move(*column), item.order});
    }
    return keys;
}

std::vector<std::string> order_by_extra_columns(const Query& query) {
    std::vector<std::string> extras;
    if (!query.order_by) return extras;
    // Every result column: an item naming one (an alias, a property, a computed "expr_<i>")
    // sorts on it and leaves it in place.
    std::unordered_set<std::string> projected;
    const auto& projections = query.find.projections;
    for (std::size_t i = 0; i < projections.size(); ++i) {
        // Nothing has been added to extras yet, so this returns an empty list whatever the other
        // projections are.
        if (std::holds_alternative<ProjectionWildcard>(projections[i])) return extras;
        projected.insert(projection_column(projections[i], i));
    }
    for (const auto& item : query.order_by->items) {
        // An item without a key is a computed expression; resolve_order_keys ties it to a
        // projected column or fails, so it never needs a helper. With FIND n.name AS who ORDER BY
        // who, n.name, the alias is found among the projected names but "n.name" is not, so it
        // becomes a helper.
        auto key = property_key(item.expression);
        if (!key || projected.contains(*key)) continue;
        if (std::find(extras.begin(), extras.end(), *key) == extras.end()) extras.push_back(std::move(*key));
    }
    return extras;
}

base::Result<void, DbError> check_distinct_order(const Query& query) {
    if (!query.find.distinct) return {};
    // FIND DISTINCT n.name ORDER BY n.age has the helper "n.age" and is refused; the error names
    // just the first helper.
    const auto extras = order_by_extra_columns(query);
    if (extras.empty()) return {};
    return base::fail(DbError::query_execution(
        fmt::format("DISTINCT cannot be combined with ORDER BY on a column that is not projected: {}", extras.front())));
}

namespace {

bool holds_negative_zero(const PropertyValue& value) {
    switch (value.tag()) {
        // -0.0 == 0.0 holds, so the comparison finds either zero and the sign bit tells them
        // apart.
        case ValueTag::Float: return value.as_float() == 0.0 && std::signbit(value.as_float());
        case ValueTag::List: return std::ranges::any_of(value.as_list(), holds_negative_zero);
        case ValueTag::Object:
            return std::ranges::any_of(value.as_object(), [](const auto& pair) { return holds_negative_zero(pair.second); });
        default: return false;
    }
}

// `value` with every negative zero, at any depth, made a positive one.
PropertyValue positive_zeros(PropertyValue value) {
    switch (value.tag()) {
        case ValueTag::Float:
            // Matches both zeros; rewriting a positive one changes nothing.
            if (value.as_float() == 0.0) return PropertyValue::floating(0.0);
            break;
        case ValueTag::List:
            for (PropertyValue& element : value.as_list()) element = positive_zeros(std::move(element));
            break;
        case ValueTag::Object:
            for (auto& pair : value.as_object()) pair.second = positive_zeros(std::move(pair.second));
            break;
        default: break;
    }
    return value;
}

}  // namespace

// Keys compare with value equality, under which 0.0 equals -0.0, while a value's hash input
// takes a float's bit pattern: a key holding a negative zero is hashed as the key with a
// positive one, so that equal keys meet.
std::size_t DistinctKeys::KeyHash::operator()(const std::vector<PropertyValue>& key) const {
    // The state carries over from one write to the next, so the hash depends on the sequence of
    // bytes and not on how they are split into calls. The unsigned multiplication wraps by
    // definition.
    struct Sink final : HashSink {
        std::uint64_t h = 1469598103934665603ull;
        void write(const void* data, std::size_t len) override {
            const auto* p = static_cast<const unsigned char*>(data);
            for (std::size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 1099511628211ull;
        }
    } sink;
    // Checked first so that a key without a negative zero is hashed without copying its values.
    // The rewritten copy serves the hash alone; the stored key keeps its own zeros.
    if (std::ranges::any_of(key, holds_negative_zero)) {
        std::vector<PropertyValue> positive;
        positive.reserve(key.size());
        for (const PropertyValue& value : key) positive.push_back(positive_zeros(value));
        hash_group_key(positive, sink);
    } else {
        hash_group_key(key, sink);
    }
    return static_cast<std::size_t>(sink.h);
}

bool DistinctKeys::is_new(const Row& row) {
    // With no key columns each row gives the same empty key, so just the first row counts as new.
    std::vector<PropertyValue> key;
    key.reserve(key_columns_.size());
    for (const std::string& column : key_columns_) {
        // A row lacking the column and a row holding Null there produce the same key, and so are
        // duplicates of each other.
        const auto it = row.find(column);
        key.push_back(it == row.end() ? PropertyValue::null() : it->second);
    }
    // The insert both tests and records, so a second call with the same row returns false.
    return seen_.insert(std::move(key)).second;
}

void apply_distinct(std::vector<Row>& rows, const std::vector<std::string>& key_columns) {
    DistinctKeys seen(key_columns);
    // Next slot to fill, never ahead of i. For keys A, B, A, C the third row is skipped, C moves
    // from slot 3 to slot 2, and the resize to 3 drops the moved-from tail.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!seen.is_new(rows[i])) continue;
        // The test avoids moving a row onto itself while no duplicate has been found.
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.resize(kept);
}

int compare_sort_values(const PropertyValue* a, const PropertyValue* b, bool descending) {
    if (a != nullptr && b != nullptr) {
        const auto order = PropertyValue::cmp(*a, *b);
        if (order == std::strong_ordering::equal) return 0;
        // Comparing with the direction flips the result: for 1 and 2, "less" is true, so ascending
        // gives -1 and descending gives 1.
        return (order == std::strong_ordering::less) != descending ? -1 : 1;
    }
    // Absence is decided by the pointer; a stored Null is a present value and is ordered by cmp
    // above.
    if (a != nullptr) return descending ? 1 : -1;
    if (b != nullptr) return descending ? -1 : 1;
    return 0;
}

namespace {

// The order of two rows under the keys: negative when a comes first, positive when b does, 0
// when equal (missing values after present ones ascending, before them descending).
int compare_rows(const std::vector<SortKey>& keys, const Row& a, const Row& b) {
    // The first key that differs decides; later keys only break ties.
    for (const SortKey& key : keys) {
        const bool descending = key.order == SortOrder::Desc;
        const int order = compare_sort_values(a.get_named(key.column), b.get_named(key.column), descending);
        if (order != 0) return order;
    }
    return 0;
}

// Beyond this many rows to keep, a LIMIT sorts all rows instead of keeping a bounded heap.
constexpr std::uint64_t kTopRowsLimit = 1 << 16;

}  // namespace

// Equal rows give false both ways round, as the strict ordering of standard algorithms requires.
bool order_by_less(const std::vector<SortKey>& keys, const Row& a, const Row& b) { return compare_rows(keys, a, b) < 0; }

void sort_rows(std::vector<Row>& rows, const std::vector<SortKey>& keys) {
    if (rows.size() < 2 || keys.empty()) return;
    // Each row's key values looked up once, then positions sorted (stably) and rows moved once.
    const std::size_t width = keys.size();
    // One flat table: key k of row r is at r * width + k, so with two keys, key 1 of row 3 is at
    // index 7. The pointers refer to values inside the rows, so the rows must not be changed or
    // moved until sorting is done.
    std::vector<const PropertyValue*> values(rows.size() * width);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t k = 0; k < width; ++k) values[r * width + k] = rows[r].get_named(keys[k].column);
    }
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Applies the same rule as compare_sort_values, written out over the cached pointers. The two
    // must agree, or sort_and_limit would order rows differently depending on which path it takes.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < width; ++k) {
            const PropertyValue* va = values[a * width + k];
            const PropertyValue* vb = values[b * width + k];
            const bool desc = keys[k].order == SortOrder::Desc;
            if (va != nullptr && vb != nullptr) {
                const auto cmp = PropertyValue::cmp(*va, *vb);
                if (cmp == std::strong_ordering::equal) continue;
                return (cmp == std::strong_ordering::less) != desc;
            }
            if (va != nullptr) return !desc;
            // When both values are missing the key counts as a tie and the loop goes on to the
            // next one.
            if (vb != nullptr) return desc;
        }
        return false;
    });
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    // order[i] is the old position of the row that belongs at i: {2, 0, 1} puts the old third row
    // first.
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

std::optional<std::size_t> top_rows_bound(const std::vector<SortKey>& keys,
                                          const std::optional<parser::LimitClause>& limit) {
    if (keys.empty() || !limit) return std::nullopt;
    const std::uint64_t offset = limit->offset.value_or(0);
    // Each number is checked before they are added, so the sum cannot overflow and is at most
    // 131072. LIMIT 10 OFFSET 20 gives 30.
    if (offset > kTopRowsLimit || limit->limit > kTopRowsLimit) return std::nullopt;
    return static_cast<std::size_t>(offset + limit->limit);
}

bool TopRows::before(const Entry& a, const Entry& b) const {
    const int order = compare_rows(keys_, a.row, b.row);
    // The arrival number settles ties, so no two entries are equal and the heap, which is not
    // stable itself, still gives the stable order.
    return order != 0 ? order < 0 : a.sequence < b.sequence;
}

void TopRows::add(Row row) {
    // The number advances for rejected rows too, so it reflects arrival among all rows offered.
    Entry entry{std::move(row), sequence_++};
    const auto worse = [this](const Entry& a, const Entry& b) { return before(a, b); };
    if (heap_.size() < keep_) {
        heap_.push_back(std::move(entry));
        std::push_heap(heap_.begin(), heap_.end(), worse);
    } else if (keep_ > 0 && before(entry, heap_.front())) {
        // Moves the last kept row to the back, where the new one overwrites it. Keeping 2 of 5, 3,
        // 4 ascending, the 4 replaces the 5 and take returns 3, 4.
        std::pop_heap(heap_.begin(), heap_.end(), worse);
        heap_.back() = std::move(entry);
        std::push_heap(heap_.begin(), heap_.end(), worse);
    }
}

std::vector<Row> TopRows::take() {
    // Needs the comparator the heap was built with; the result runs from first to last under
    // `before`.
    std::sort_heap(heap_.begin(), heap_.end(), [this](const Entry& a, const Entry& b) { return before(a, b); });
    std::vector<Row> rows;
    rows.reserve(heap_.size());
    for (Entry& entry : heap_) rows.push_back(std::move(entry.row));
    heap_.clear();
    return rows;
}

void sort_and_limit(std::vector<Row>& rows, const std::vector<SortKey>& keys,
                    const std::optional<parser::LimitClause>& limit) {
    const std::optional<std::size_t> bound = top_rows_bound(keys, limit);
    // When the bound covers the whole table a heap would discard nothing, so a plain sort is used.
    if (bound && *bound < rows.size()) {
        TopRows top(keys, *bound);
        for (Row& row : rows) top.add(std::move(row));
        rows = top.take();
    } else {
        sort_rows(rows, keys);
    }
    // Runs after either path, since TopRows keeps the offset rows as well: of 100 rows with LIMIT
    // 10 OFFSET 20 it keeps 30, and this drops the first 20.
    if (limit) apply_limit(rows, *limit);
}

void apply_limit(std::vector<Row>& rows, const parser::LimitClause& limit) {
    const std::uint64_t offset = limit.offset.value_or(0);
    // Also covers an empty table, and keeps the iterator arithmetic below within the rows.
    if (offset >= rows.size()) {
        rows.clear();
        return;
    }
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(offset));
    // Resizes only to shrink, as a larger limit would append empty rows: 5 rows with OFFSET 3
    // LIMIT 10 leave 2.
    if (limit.limit < rows.size()) rows.resize(static_cast<std::size_t>(limit.limit));
}

void remove_columns(QueryResult& result, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::erase_if(result.columns, [&names](const std::string& c) {
        return std::find(names.begin(), names.end(), c) != names.end();
    });
    // Helper columns must stay until sorting is over; once erased, their values are missing in
    // each row and the sort key would see nothing but ties.
    for (Row& row : result.rows) {
        for (const std::string& name : names) row.erase(name);
    }
}

}  // namespace vetchdb::query::vtql::executor
