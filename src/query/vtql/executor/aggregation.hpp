// The aggregation road of a FIND over one node pattern: taken when a projection is an aggregate
// or algorithm call (functions.hpp) or the query has GROUP BY. It receives the nodes the pattern
// and the ordinary WHERE matched, in match order, and answers one table:
//   - explicit grouping (GROUP BY v.p, ...): one row per group;
//   - implicit grouping (no GROUP BY, some projections are plain properties v.p): those
//     properties act as the GROUP BY list;
//   - otherwise one row of aggregate values over all nodes (also when no node matched).
// Grouped tables have the columns "v.id" (the id of the group's first node), one per grouped
// property (its projection's alias when it has one, else "v.p"; none for v.id), then one per
// aggregate or algorithm projection (its alias, else the function name).
//
// Before grouping, every algorithm the query names is computed once (algorithm_cache.hpp) and
// the algorithm condition is applied to the nodes: the algorithm conjuncts of the WHERE and a
// HAVING without GROUP BY (algorithm_filter.hpp). With GROUP BY, HAVING keeps the group rows on
// which it holds: aggregate and algorithm calls are computed over the group's nodes, a grouped
// property reads the group's first node.
//
// Group keys are the list of texts of the grouped values (missing and Null "null", Bool
// "true"/"false", Int decimal, Float the shortest text that reads back ("2", "0.5", "NaN",
// "inf"), String itself, "<bytes>", "<object>", "<list>"); groups are ordered by their texts
// compared byte-wise, element by element, and each grouped column holds its text as a String.
//
// Refusals (QueryExecution), before anything is read:
//   - "GROUP BY only supports property expressions", "Unknown variable in GROUP BY: {}";
//   - two columns of one name: "Duplicate column name '{}' in FIND: give each projection its
//     own name with AS";
//   - a projection the road cannot compute: with grouping, anything but a grouped property, v.id
//     and aggregate or algorithm calls: "Projection {} cannot be computed per group: FIND may
//     take the grouped properties and aggregate or algorithm calls"; without grouping, a
//     projection that is no call: "Not an aggregation expression"; the wildcard or all(v) next to
//     aggregates: "FIND * and all() cannot be combined with aggregate or algorithm calls";
//   - a HAVING that is not Boolean on a group: "HAVING condition must be Boolean, got {}".
// The function table's errors end the query as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/executor/functions.hpp"
#include "query/vtql/executor/operators.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"

namespace vetchdb::query::vtql::executor {

struct AggregationOptions {
    // Where knn_nodes finds each model's vector index.
    ModelIndexSource model_indexes = graph_model_index;
};

// Refuses two columns of one name (QueryExecution "Duplicate column name '{}' in FIND: give
// each projection its own name with AS"); shared by the pattern aggregation road.
DbResult<void> check_unique_columns(const std::vector<std::string>& columns);

// One text standing for a key's list of texts whose byte order is the list's order (element by
// element, each compared byte-wise): each text with its zero bytes written as 0x00 0x01, then
// 0x00 0x00. Groups are the runs of equal encoded keys after a stable sort.
std::string encode_group_key(const std::vector<std::string>& texts);

// True when the query takes this road: GROUP BY, or an expression projection passing
// is_aggregate_or_algorithm_call.
bool takes_aggregation_road(const parser::Query& query);

// Runs the road over `nodes` matched by the pattern variable `variable`.
DbResult<QueryResult> execute_aggregation_query(ExecutorContext& context, std::vector<Node> nodes,
                                                const parser::Query& query, std::string_view variable,
                                                const AggregationOptions& options = {});

// Runs the road over the nodes of `nodes`, pulled to their end. Without algorithm names in the
// query and without HAVING, when every call is one of the five aggregates with a valid argument,
// the nodes are folded into running aggregates as they stream (each lent node read once, only
// each group's first id and key kept); otherwise they are collected for the road above. Same
// table either way.
DbResult<QueryResult> execute_aggregation_stream(ExecutorContext& context, RecordStream<Node>& nodes,
                                                 const parser::Query& query, std::string_view variable,
                                                 const AggregationOptions& options = {});

// The key texts of one node, one per GROUP BY expression. Errors: the two GROUP BY refusals.
DbResult<std::vector<std::string>> group_by_key(const Node& node, std::string_view variable,
                                                const std::vector<parser::Expression>& group_by);

// The text of a value in a group key (above).
std::string group_key_text(const PropertyValue* value);

// Appends the text of a grouped value (none: missing) to an encoded key, as encode_group_key
// writes each text.
void append_group_key_value(std::string& out, const PropertyValue* value);

}  // namespace vetchdb::query::vtql::executor
