// The one entry of the query language: execute_statement parses and builds a statement, makes
// its ExecutorContext and dispatches it, answering with one VtqlResult or one DbError (the first
// error ends the statement; no partial result). execute_query runs one FIND.
//
// Synchronous: everything runs on the caller's thread. Two callers may run statements on one
// graph at once; they share nothing but the graph.
//
// Logs under "vetchdb::query::vtql::executor".
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "graph/graph.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"

namespace vetchdb::query::vtql::executor {

inline constexpr std::string_view kSketchMessage =
    "SKETCH: not yet available via execute_statement. Use SketchManager directly.";
inline constexpr std::string_view kCommitMessage =
    "COMMIT: not yet available via execute_statement. Use SketchManager directly.";

// Parses `text` (the whole statement, UTF-8) and runs it on `graph`. Errors: QueryParse
// "Parse error: ..." and "Invalid statement structure", the builder's refusals, the handler's
// errors.
base::Result<VtqlResult, DbError> execute_statement(const Graph& graph, std::string_view text);
// The same with a context the caller made (tests set its seams first).
base::Result<VtqlResult, DbError> execute_statement(ExecutorContext& context, std::string_view text);
// Dispatches a built statement.
base::Result<VtqlResult, DbError> execute_built_statement(const parser::Statement& statement, ExecutorContext& context);

// Runs one FIND query and returns its table.
base::Result<QueryResult, DbError> execute_query(ExecutorContext& context, parser::Query query);

}  // namespace vetchdb::query::vtql::executor
