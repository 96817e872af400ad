// Clause validation of FIND queries, run on a copy of the query before anything is read:
// aggregates belong in FIND and HAVING, algorithm functions may stand in HAVING without GROUP
// BY, and the path features (the path program, path reducers, path.result, semantic path
// filters, path and pattern embedding functions) need a single path pattern and may stand only
// in some clauses. Also the checks of the path metadata properties (path.depth ...).
//
// Every refusal of the clause validation is SemanticValidation with the texts below (its
// display text is "Semantic validation error: " + the message); the path metadata checks
// refuse with QueryExecution. Nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "query/vtql/parser/ast.hpp"
#include "types/db_error.hpp"

namespace vetchdb::query::vtql::executor {

using parser::Expression;
using parser::Query;

// Where an expression stands, for the embedding-function rules.
enum class ClauseKind : std::uint8_t { Find, Where, OrderBy, GroupBy, Having };

// The rules of every clause, in their fixed order; the first refusal is returned.
base::Result<void, DbError> validate_query(const Query& query);
// HAVING: properties must be GROUP BY expressions (bare variables pass), calls must be
// aggregates, knn_nodes, embedding_similarity or algorithms.
base::Result<void, DbError> validate_having(const Expression& expr, const std::vector<Expression>& group_by);
// "Aggregation functions not allowed in WHERE clause. Use HAVING instead."
base::Result<void, DbError> validate_where_no_aggregates(const Expression& expr);
base::Result<void, DbError> validate_path_embedding_calls(const Expression& expr, ClauseKind kind, const Query& query);
base::Result<void, DbError> validate_pattern_embedding_calls(const Expression& expr, ClauseKind kind,
                                                             const Query& query);

// ---- path metadata properties ----
enum class PathProperty : std::uint8_t { Depth, Nodes, Edges, Start, End, State, Result };
// Appends the kind of every path.<name> access of a known name, in walk order.
void path_metadata_property(const Expression& expr, std::vector<PathProperty>& out);
// The first path.<name> access whose name is none of the seven (an empty name counts).
std::optional<std::string> unknown_path_property(const Expression& expr);
// The path metadata checks of a query (QueryExecution). Passes when no known path property is
// used anywhere.
base::Result<void, DbError> check_path_metadata(const Query& query);

}  // namespace vetchdb::query::vtql::executor
