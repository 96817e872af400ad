// The write statements. ADD creates the nodes and relationships of one pattern inside one
// transaction that it begins and commits itself: nothing reaches storage before the commit and
// a failure leaves nothing behind.
//
// Logs under "vetchdb::query::vtql::executor::write".
#pragma once

#include "base/result.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"

namespace vetchdb::query::vtql::executor {

// Walks the pattern: a node whose variable was seen before refers back to that node (its label
// and properties at the later occurrence are not applied); any other node is created (label
// "Node" when none is written, kind Individual, a fresh random id); a relationship makes one edge
// between the nodes written before and after it, from the first to the second for "->" and from
// the second to the first for "<-" (type "RELATED_TO" when none is written).
// Errors (QueryExecution, before anything is written): "ADD cannot create an undirected
// relationship (<->); write its direction with -> or <-", "ADD cannot create a quantified
// relationship; write each hop", "Relationship in ADD pattern has no source node"; then the
// transaction's and the commit's errors.
base::Result<WriteSummary, DbError> execute_add(const parser::AddStmt& add, ExecutorContext& context);

}  // namespace vetchdb::query::vtql::executor
