// Statement dispatch: each statement kind to its handler (FIND in find.cpp).
#include "query/vtql/executor/executor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "query/vtql/executor/export.hpp"
#include "query/vtql/executor/plan_statements.hpp"
#include "query/vtql/executor/update_delete.hpp"
#include "query/vtql/executor/write.hpp"
#include "query/vtql/parser/builder.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::Query;

// Runs a statement's reads under one read view of its graph: every commit that landed before
// it, whole, and nothing that lands while it runs. Its output (an EXPORT's file) is written
// after the view ends.
template <class Read>
auto read_one_state(ExecutorContext& context, Read&& read) {
    const ReadGate::View view = context.graph()->read_gate.view();
    return read();
}

}  // namespace

base::Result<VtqlResult, DbError> execute_built_statement(const parser::Statement& statement, ExecutorContext& context) {
    return std::visit(
        [&context](const auto& stmt) -> base::Result<VtqlResult, DbError> {
            using T = std::decay_t<decltype(stmt)>;
            if constexpr (std::is_same_v<T, Query>) {
                Query query = stmt;
                // A read of the past waits out a commit still landing before the view is taken
                // (under the view it could not: that commit would wait for the view).
                if (query.time_travel) {
                    query.time_travel->timestamp =
                        std::min(query.time_travel->timestamp, context.graph().settled_timestamp());
                }
                QueryResult result =
                    TRY(read_one_state(context, [&] { return execute_query(context, std::move(query)); }));
                if (stmt.export_clause) return apply_export(std::move(result), *stmt.export_clause);
                return VtqlResult{std::move(result)};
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
                return VtqlResult{TRY(execute_create_index(stmt, context))};
            } else if constexpr (std::is_same_v<T, parser::DropIndexStmt>) {
                return VtqlResult{TRY(execute_drop_index(stmt, context))};
            } else if constexpr (std::is_same_v<T, parser::ExplainStmt>) {
                return VtqlResult{TRY(read_one_state(context, [&] { return execute_explain(stmt, context); }))};
            } else {
                return VtqlResult{TRY(read_one_state(context, [&] { return execute_profile(stmt, context); }))};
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
