// Statement dispatch and FIND execution on the scan road (node scan, property filter, then the
// WHERE filter or the one-hop traversal with its WHERE, projection, then DISTINCT, ORDER BY,
// OFFSET/LIMIT and the removal of helper columns).
#include "query/vtql/executor/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/log.hpp"
#include "query/vtql/executor/operators.hpp"
#include "query/vtql/executor/rows.hpp"
#include "query/vtql/executor/where_eval.hpp"
#include "query/vtql/executor/update_delete.hpp"
#include "query/vtql/executor/write.hpp"
#include "query/vtql/parser/builder.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

constexpr std::string_view kTarget = "vetchdb::query::vtql::executor";

using parser::Expression;
using parser::NodePattern;
using parser::ProjectionExpression;
using parser::ProjectionWildcard;
using parser::Query;

DbError not_available(std::string_view what) {
    return DbError::query_execution(fmt::format("{} is not supported by this executor yet", what));
}

// The first call in a WHERE that the node condition cannot answer: everything but the class
// and embedding tests and the reference-node selections. Left spines are walked in a loop.
const Expression::FunctionCall* first_unsupported_where_call(const Expression& root) {
    std::vector<const Expression*> pending{&root};
    while (!pending.empty()) {
        const Expression* expr = pending.back();
        pending.pop_back();
        for (; expr != nullptr; expr = expr->spine_child()) {
            if (const auto* bin = expr->as<Expression::BinaryOp>()) pending.push_back(bin->right.get());
            if (const auto* call = expr->as<Expression::FunctionCall>()) {
                const std::string name = ascii_lower(call->name);
                if (name != "instanceof" && name != "subclassof" && name != "has_embedding") return call;
            }
        }
    }
    return nullptr;
}

// Reads rows from the stream: without ORDER BY, OFFSET and LIMIT apply as rows arrive and the
// stream is not pulled once LIMIT rows are kept.
base::Result<std::vector<Row>, DbError> read_rows(RecordStream<Row>& stream, const Query& query, bool streaming_limit) {
    if (streaming_limit && query.limit) {
        return collect_limited(stream, query.limit->offset.value_or(0), query.limit->limit);
    }
    return collect_limited(stream, 0);
}

}  // namespace

base::Result<QueryResult, DbError> execute_query(ExecutorContext& context, Query query) {
    context.clear_path_profile();
    VLOG_INFO(kTarget, "Executing VTQL query with {} patterns", query.from.patterns.size());

    // One node-relationship-node pattern takes the one-hop road; longer or several patterns
    // wait for the multi-hop road.
    bool one_hop = false;
    for (const auto& pattern : query.from.patterns) {
        for (const auto& element : pattern.elements) {
            const auto* rel = std::get_if<parser::RelationshipPattern>(&element);
            if (rel == nullptr) continue;
            if (query.from.patterns.size() != 1 || pattern.elements.size() != 3 || rel->quantifier) {
                return base::fail(not_available("A FIND over several patterns or more than one relationship"));
            }
            one_hop = true;
        }
    }
    if (query.group_by || query.having) return base::fail(not_available("GROUP BY"));
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr == nullptr) continue;
        const auto* call = expr->expr.as<Expression::FunctionCall>();
        if (call != nullptr && ascii_lower(call->name) != "all") {
            return base::fail(not_available(fmt::format("The function '{}' in FIND", call->name)));
        }
    }
    if (query.filter) {
        if (const auto* call = first_unsupported_where_call(query.filter->condition)) {
            const std::string name = ascii_lower(call->name);
            if (name == "similar_to" || name == "hybrid") return base::fail(not_available(fmt::format("{} in WHERE", name)));
            return base::fail(DbError::query_execution(fmt::format("Function '{}' is not supported in WHERE", call->name)));
        }
    }
    TRY(check_distinct_order(query));
    const std::vector<SortKey> sort_keys = TRY(resolve_order_keys(query));

    VLOG_INFO(kTarget, "📊 Using full scan (no index used)");
    if (query.from.patterns.empty()) return base::fail(DbError::query_execution("No patterns in FROM clause"));
    const auto& elements = query.from.patterns.front().elements;
    if (elements.empty()) return base::fail(DbError::query_execution("Empty pattern"));
    const auto* node_pattern = std::get_if<NodePattern>(&elements.front());
    if (node_pattern == nullptr) return base::fail(DbError::query_execution("Pattern cannot start with relationship"));
    const std::string variable = node_pattern->variable.value_or("n");

    NodeStream nodes = node_scan_stream(context, node_pattern->label);
    if (!node_pattern->properties.empty()) {
        nodes = std::make_unique<NodePropertyFilter>(std::move(nodes), node_pattern->properties);
    }
    const auto& projections = query.find.projections;
    const bool lone_wildcard =
        !one_hop && projections.size() == 1 && std::holds_alternative<ProjectionWildcard>(projections[0]);
    const std::vector<std::string> helpers = order_by_extra_columns(query);
    RowStream rows;
    if (one_hop) {
        const auto* target = std::get_if<NodePattern>(&elements[2]);
        if (target == nullptr) return base::fail(DbError::query_execution("Expected node after relationship"));
        const std::string source_variable = node_pattern->variable.value_or("_source");
        const std::string target_variable = target->variable.value_or("_target");
        std::shared_ptr<const Expression> condition;
        if (query.filter) condition = std::make_shared<const Expression>(std::move(query.filter->condition));
        MatchStream matches = one_hop_stream(context, query.from.patterns.front(), std::move(nodes), std::move(condition),
                                             source_variable, target_variable);
        std::vector<std::string> keys;
        for (const auto& projection : projections) {
            if (!std::holds_alternative<ProjectionWildcard>(projection)) continue;
            if (query.find.distinct) return base::fail(not_available("DISTINCT * over a relationship pattern"));
            keys.push_back("*");
        }
        for (std::string& key : plain_projection_keys(projections)) keys.push_back(std::move(key));
        for (const std::string& helper : helpers) {
            if (std::find(keys.begin(), keys.end(), helper) == keys.end()) keys.push_back(helper);
        }
        rows = std::make_unique<PatternRowStream>(std::move(matches), source_variable, target_variable, std::move(keys),
                                                  std::get<parser::RelationshipPattern>(elements[1]).variable);
    } else {
        if (query.filter) {
            auto condition = std::make_shared<const Expression>(std::move(query.filter->condition));
            nodes = std::make_unique<WhereFilter>(std::move(nodes), std::move(condition), variable, context);
        }
        if (lone_wildcard) {
            rows = std::make_unique<NodeBindingProjection>(std::move(nodes), variable);
        } else {
            std::vector<std::string> keys = plain_projection_keys(projections);
            for (const std::string& helper : helpers) {
                if (std::find(keys.begin(), keys.end(), helper) == keys.end()) keys.push_back(helper);
            }
            rows = std::make_unique<NodeProjection>(std::move(nodes), variable, std::move(keys));
        }
    }

    QueryResult result;
    result.rows = TRY(read_rows(*rows, query, sort_keys.empty()));
    result.columns = projection_columns(projections);
    for (const std::string& helper : helpers) {
        if (std::find(result.columns.begin(), result.columns.end(), helper) == result.columns.end()) {
            result.columns.push_back(helper);
        }
    }
    for (const auto& [plain, alias] : alias_pairs(projections)) {
        for (Row& row : result.rows) {
            const auto it = row.find(plain);
            if (it != row.end()) row[alias] = it->second;
        }
    }
    if (query.find.distinct) {
        // Node-binding rows hold no "*" key: they are told apart by the node they show.
        const std::vector<std::string> key_columns =
            lone_wildcard ? std::vector<std::string>{variable + ".id", variable + ".label"} : result.columns;
        apply_distinct(result.rows, key_columns);
    }
    VLOG_DEBUG(kTarget, "After filter and project: {} rows (including {} extras)", result.rows.size(), helpers.size());
    if (!sort_keys.empty()) {
        sort_rows(result.rows, sort_keys);
        if (query.limit) apply_limit(result.rows, *query.limit);
    }
    remove_columns(result, helpers);
    VLOG_INFO(kTarget, "Query execution complete: {} rows", result.rows.size());
    return result;
}

base::Result<VtqlResult, DbError> execute_built_statement(const parser::Statement& statement, ExecutorContext& context) {
    return std::visit(
        [&context](const auto& stmt) -> base::Result<VtqlResult, DbError> {
            using T = std::decay_t<decltype(stmt)>;
            if constexpr (std::is_same_v<T, Query>) {
                if (stmt.export_clause) return base::fail(not_available("EXPORT"));
                return VtqlResult{TRY(execute_query(context, stmt))};
            } else if constexpr (std::is_same_v<T, parser::SketchStmt>) {
                return VtqlResult{MessageText{std::string(kSketchMessage)}};
            } else if constexpr (std::is_same_v<T, parser::CommitStmt>) {
                return VtqlResult{MessageText{std::string(kCommitMessage)}};
            } else if constexpr (std::is_same_v<T, parser::AddStmt>) {
                return VtqlResult{TRY(execute_add(stmt, context))};
            } else if constexpr (std::is_same_v<T, parser::DeleteStmt>) {
                return VtqlResult{TRY(execute_delete(stmt, context))};
            } else if constexpr (std::is_same_v<T, parser::UpdateStmt>) {
                return VtqlResult{TRY(execute_update(stmt, context))};
            } else if constexpr (std::is_same_v<T, parser::CreateIndexStmt>) {
                return base::fail(not_available("CREATE INDEX"));
            } else if constexpr (std::is_same_v<T, parser::DropIndexStmt>) {
                return base::fail(not_available("DROP INDEX"));
            } else if constexpr (std::is_same_v<T, parser::ExplainStmt>) {
                return base::fail(not_available("EXPLAIN"));
            } else {
                return base::fail(not_available("PROFILE"));
            }
        },
        statement.value);
}

base::Result<VtqlResult, DbError> execute_statement(ExecutorContext& context, std::string_view text) {
    const parser::Statement statement = TRY(parser::parse_statement(text));
    return execute_built_statement(statement, context);
}

base::Result<VtqlResult, DbError> execute_statement(const Graph& graph, std::string_view text) {
    const parser::Statement statement = TRY(parser::parse_statement(text));
    ExecutorContext context(graph);
    return execute_built_statement(statement, context);
}

}  // namespace vetchdb::query::vtql::executor
