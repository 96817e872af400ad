// Path and pattern embedding functions of path queries (pattern_embedding, path_embedding, their
// presence tests and path_embedding_similarity). Reads the graph's stored embeddings; keeps
// nothing; errors are QueryExecution texts or the storage read's error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "query/vtql/executor/path_query.hpp"
#include "query/vtql/parser/expression.hpp"

namespace vetchdb::query::vtql::executor {

using parser::Expression;

// Node 0, edge 0, node 1, ... , last node, side by side.
base::Result<std::vector<float>, DbError> compute_pattern_embedding(const Graph& graph, const PathBinding& path,
                                                                    const std::string& node_model,
                                                                    const std::string& edge_model);
// The mean of the node vectors followed by the mean of the edge vectors.
base::Result<std::vector<float>, DbError> compute_path_embedding(const Graph& graph, const PathBinding& path,
                                                                 const std::string& node_model,
                                                                 const std::string& edge_model);
// Every node has a vector of node_model and every edge one of edge_model (false without edges).
base::Result<bool, DbError> all_have_embeddings(const Graph& graph, const PathBinding& path,
                                                const std::string& node_model, const std::string& edge_model);
// Cosine similarity in 32-bit floats, summed in index order, of two vectors of one length; none
// when either norm is zero.
std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b);
// Cosine; refuses different lengths, empty and zero-norm vectors.
base::Result<float, DbError> cosine_similarity_checked(const std::vector<float>& a, const std::vector<float>& b);

// The function named `function` (any case) over one path.
base::Result<PropertyValue, DbError> eval_path_embedding_function(const Graph& graph, const PathBinding& path,
                                                                  const std::string& function,
                                                                  const std::vector<Expression>& args);

}  // namespace vetchdb::query::vtql::executor
