// The statements that neither return rows nor change nodes and edges: EXPLAIN (the planner's
// text, nothing run), PROFILE (a query run and timed, with its plan and path counters), and
// CREATE INDEX / DROP INDEX (through the graph's index registry). None begins a transaction.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "index/fulltext_analyzer.hpp"
#include "planner/planner.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"

namespace vetchdb::query::vtql::executor {

// What the planner reads through the context: the executor's own condition extraction (so the
// plan shows what FIND will do) and the graph's statistics.
planner::PlannerServices planner_services(const ExecutorContext& context);

base::Result<ExplainText, DbError> execute_explain(const parser::ExplainStmt& stmt, ExecutorContext& context);
// Errors: QueryExecution "PROFILE only supports queries in F2, got {}" for anything but a
// query; the planner's and the query's errors.
base::Result<ProfileResult, DbError> execute_profile(const parser::ProfileStmt& stmt, ExecutorContext& context);

// The analyzer CREATE INDEX hands on: none without WITH; else the language lowered, and each flag
// as written or, when left out, true exactly when a language is named.
std::optional<FullTextAnalyzer> index_analyzer(const parser::CreateIndexStmt& stmt);
// "Index created: <name>" / "Index dropped: <name as written>".
base::Result<IndexMessage, DbError> execute_create_index(const parser::CreateIndexStmt& stmt, ExecutorContext& context);
base::Result<IndexMessage, DbError> execute_drop_index(const parser::DropIndexStmt& stmt, ExecutorContext& context);

}  // namespace vetchdb::query::vtql::executor
