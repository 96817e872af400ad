// The one entry of the query language: execute_statement parses and builds a statement, makes
// its ExecutorContext and dispatches it, answering with one VtqlResult or one DbError (the first
// error ends the statement; no partial result). execute_query runs one FIND.
//
// Synchronous: everything runs on the caller's thread. Two callers may run statements on one
// graph at once; they share nothing but the graph.
//
// Logs under "vetchdb::query::vtql::executor".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// The reference-node calls of a WHERE (similar_to, hybrid) select nodes before the WHERE filter
// runs, which then takes them as true; FIND's node scan and the selection of UPDATE and DELETE
// apply them alike. Each must be a top-level AND conjunct with string literal arguments, at most
// one of each kind (else QueryExecution).
//
// How many nodes a reference call selects: the statement's LIMIT, or 10.
std::size_t reference_hits(const std::optional<parser::LimitClause>& limit);
// One id set for each reference call of `where`, each searched with `k` hits.
base::Result<std::vector<std::unordered_set<Uuid>>, DbError> reference_selections(const ExecutorContext& context,
                                                                                   const parser::Expression& where,
                                                                                   std::size_t k);
// Refuses a reference call in the WHERE of a relationship pattern (not supported there).
base::Result<void, DbError> refuse_reference_calls_over_relationships(const parser::Expression& where);

}  // namespace vetchdb::query::vtql::executor
