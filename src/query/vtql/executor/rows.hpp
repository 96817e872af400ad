// The row steps of FIND: column names of projections, the row keys the projection operator is
// asked for, ORDER BY helper columns, DISTINCT, ORDER BY, OFFSET/LIMIT and the removal of helper
// columns.
//
// Every function works on one result and keeps nothing; none fails except the resolution of
// ORDER BY items and the DISTINCT check, which refuse queries they cannot answer soundly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"
#include "types/db_error.hpp"

namespace vetchdb::query::vtql::executor {

using parser::Projection;
using parser::Query;
using parser::SortOrder;

// "v.p", or "v" for a bare variable, when `expr` is a property access.
std::optional<std::string> property_key(const parser::Expression& expr);

// The column name of the projection at `position` (from 0) of the FIND list, one rule on every
// road: "*" for the wildcard, "v.*" for all(v) and for a call all(v) of a bare variable (any
// case), the alias, "v.p" or "v"; "expr_<position>" for any other expression (computed on
// each node: arithmetic over properties and literals).
std::string projection_column(const Projection& projection, std::size_t position);
// The names of all projections in order.
std::vector<std::string> projection_columns(const std::vector<Projection>& projections);
// The projections computed per node: (column, expression) of every unaliased or aliased
// expression that is neither a property access nor all(v).
std::vector<std::pair<std::string, parser::Expression>> computed_projections(const std::vector<Projection>& projections);

// The keys the projection operator is asked for: "v.*" for all(v), "v.p" or "v" for property
// accesses (aliased or not); nothing for the wildcard and other expressions.
std::vector<std::string> plain_projection_keys(const std::vector<Projection>& projections);

// (plain key, alias) of every aliased property projection.
std::vector<std::pair<std::string, std::string>> alias_pairs(const std::vector<Projection>& projections);

// One resolved ORDER BY item: the row key it sorts on and its direction.
struct SortKey {
    std::string column;
    SortOrder order = SortOrder::Asc;
};

// Resolves the query's ORDER BY items: a property access sorts on its key "v.p"; any other
// expression sorts on the column of the projection whose expression equals it (its alias or
// its name). Errors (QueryExecution): "ORDER BY item {} matches no projected column" (the
// item as written) when no projection with a column has that expression. A road naming its
// columns otherwise passes them, one per projection in order.
base::Result<std::vector<SortKey>, DbError> resolve_order_keys(const Query& query,
                                                              const std::vector<std::string>* columns = nullptr);

// ORDER BY helper columns: property-access items whose key is no result column (empty without
// ORDER BY and when a projection is the wildcard). Listed once each, in item order.
std::vector<std::string> order_by_extra_columns(const Query& query);

// DISTINCT keys on the result's columns; an ORDER BY helper column would become part of the key
// and make rows with equal projected values distinct. Errors (QueryExecution): "DISTINCT cannot
// be combined with ORDER BY on a column that is not projected: {}" (the column).
base::Result<void, DbError> check_distinct_order(const Query& query);

// The DISTINCT keys seen so far over fixed key columns (a missing value counts as Null); keys
// compare by value equality (Int 1 and Float 1.0 are two keys). Used while rows stream and on
// finished tables alike.
class DistinctKeys {
public:
    explicit DistinctKeys(std::vector<std::string> key_columns) : key_columns_(std::move(key_columns)) {}
    // Records the row's key; true when it had not been seen.
    bool is_new(const Row& row);

private:
    struct KeyHash {
        std::size_t operator()(const std::vector<PropertyValue>& key) const;
    };
    std::vector<std::string> key_columns_;
    std::unordered_set<std::vector<PropertyValue>, KeyHash> seen_;
};

// Keeps the first row of each key over `key_columns`, in order.
void apply_distinct(std::vector<Row>& rows, const std::vector<std::string>& key_columns);

// The order of two values of one sort key: negative when a comes first, positive when b does, 0
// when equal. A missing value (null pointer) orders after any value, before it when descending.
int compare_sort_values(const PropertyValue* a, const PropertyValue* b, bool descending);

// True when row a sorts before row b: per key, present values by the value order (reversed for
// Desc); a missing value sorts after present ones ascending and before them descending.
bool order_by_less(const std::vector<SortKey>& keys, const Row& a, const Row& b);
// Stable sort by the keys.
void sort_rows(std::vector<Row>& rows, const std::vector<SortKey>& keys);

// The first `keep` rows of the stable sort by the keys, found without sorting every row: a
// bounded heap ordered by the keys and then by arrival (so ties keep their arrival order, as
// the stable sort does). Holds at most `keep` rows.
class TopRows {
public:
    TopRows(std::vector<SortKey> keys, std::size_t keep) : keys_(std::move(keys)), keep_(keep) {}
    void add(Row row);
    // The kept rows in sorted order; the heap is left empty.
    std::vector<Row> take();

private:
    struct Entry {
        Row row;
        std::uint64_t sequence = 0;
    };
    bool before(const Entry& a, const Entry& b) const;
    std::vector<SortKey> keys_;
    std::size_t keep_;
    std::uint64_t sequence_ = 0;
    std::vector<Entry> heap_;  // a max-heap under `before`: the last kept row on top
};

// The number of rows ORDER BY with LIMIT needs (offset + limit) when a TopRows should keep them:
// keys and a limit of modest size; none otherwise (sort everything).
std::optional<std::size_t> top_rows_bound(const std::vector<SortKey>& keys,
                                          const std::optional<parser::LimitClause>& limit);

// ORDER BY then OFFSET/LIMIT over a finished table: the same rows as sort_rows and apply_limit,
// through a TopRows when top_rows_bound allows.
void sort_and_limit(std::vector<Row>& rows, const std::vector<SortKey>& keys,
                    const std::optional<parser::LimitClause>& limit);

// Drops the first `offset` rows, then keeps at most `limit`.
void apply_limit(std::vector<Row>& rows, const parser::LimitClause& limit);

// Removes each name from the columns and from every row.
void remove_columns(QueryResult& result, const std::vector<std::string>& names);

}  // namespace vetchdb::query::vtql::executor
