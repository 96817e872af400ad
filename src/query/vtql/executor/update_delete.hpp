// UPDATE and DELETE. Both select with FIND's matching (label, property maps, the arrow, the
// edge type, WHERE with FIND's evaluator, then OFFSET/LIMIT on the selection order; a node
// pattern whose WHERE is an indexed equality takes its candidates from the index, in the label
// scan's order, so the road never changes what is selected) and change
// everything through one read-committed transaction that they begin and commit themselves:
// every change is logged, versioned and indexed by the commit, nothing reaches storage before
// it, and a failure anywhere leaves storage as it was. A graph marked read-only is refused
// before anything is read.
//
// Patterns: one node, or node-relationship-node without quantifier. Longer patterns are
// refused until the multi-hop road lands.
//
// Logs under "vetchdb::query::vtql::executor::write".
#pragma once

#include "base/result.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"

namespace vetchdb::query::vtql::executor {

// Sets the assigned properties on the selected nodes and edges. Each distinct node and edge is
// written once, in the order it was first selected; a node selected under several variables
// (source in one row, target in another) gets the assignments of each. Every value is computed
// on the record as read inside the transaction (not on the selection's copy), all assignments
// of one record seeing its values before the statement; arithmetic is the shared one.
// Counters: nodes_updated, edges_updated, properties_changed (one per assignment applied).
// Errors (QueryExecution, nothing written): "UPDATE SET names the unknown variable '{}'" for an
// assignment to a variable the pattern does not bind; "UPDATE SET {v}.{p}: the value {expr}
// cannot be computed for {id}" for a missing operand, a non-numeric operand of arithmetic, a
// division by zero; then the refusals of the selection, read and transaction errors.
base::Result<WriteSummary, DbError> execute_update(const parser::UpdateStmt& update, ExecutorContext& context);

// Deletes the selected nodes with every edge attached to them, or the selected edges of a
// relationship pattern (its nodes stay). nodes_deleted and edges_deleted count distinct
// records: a self-loop, or an edge between two deleted nodes, counts once. A failed read of a
// node's edges fails the statement.
base::Result<WriteSummary, DbError> execute_delete(const parser::DeleteStmt& del, ExecutorContext& context);

}  // namespace vetchdb::query::vtql::executor
