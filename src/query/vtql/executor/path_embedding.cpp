// Path and pattern embedding functions over one matched path: the pattern vector (node and edge
// vectors side by side), the path vector (node mean then edge mean), the presence test and the
// cosine against a stored path reference. All vector arithmetic is in 32-bit floats.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "query/vtql/executor/path_embedding.hpp"
#include "query/vtql/executor/where_eval.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

// Failures raised in this file are built here, so they surface as query execution errors; errors
// from storage calls pass through TRY unchanged.
DbError embedding_error(std::string text) { return DbError::query_execution(std::move(text)); }

// Returns a pointer into args, not a copy, so it is valid only while the argument list lives. Null
// covers three cases alike: index past the end, an argument that is not a literal, and a literal
// of another type. Callers that need distinct messages check the count first.
const std::string* string_literal_arg(const std::vector<Expression>& args, std::size_t i) {
    if (i >= args.size()) return nullptr;
    const auto* lit = args[i].as<Expression::Literal>();
    return lit != nullptr && lit->value.tag() == ValueTag::String ? &lit->value.as_string() : nullptr;
}

// The two model names of the E-3/E-7 functions, with the family's texts.
base::Result<std::pair<std::string, std::string>, DbError> model_pair(const std::string& function,
                                                                      const std::vector<Expression>& args,
                                                                      std::string_view family, bool presence) {
    // Only the presence functions get this hint, for calls still written with a single model name.
    // It has to come before the count check, which would otherwise answer the same call with the
    // general message.
    if (presence && args.size() == 1) {
        return base::fail(embedding_error(fmt::format("{}(\"model\") was replaced in {}; use {}(node_model, edge_model)",
                                                      function, family, function)));
    }
    if (args.size() != 2) {
        return base::fail(embedding_error(fmt::format(
            "{}(node_model, edge_model) requires exactly 2 string literal model names in {}", function, family)));
    }
    const std::string* node_model = string_literal_arg(args, 0);
    if (node_model == nullptr) {
        return base::fail(embedding_error(fmt::format(
            "{}(node_model, edge_model) requires a string literal node model as first argument in {}", function, family)));
    }
    const std::string* edge_model = string_literal_arg(args, 1);
    if (edge_model == nullptr) {
        return base::fail(embedding_error(fmt::format(
            "{}(node_model, edge_model) requires a string literal edge model as second argument in {}", function, family)));
    }
    return std::pair{*node_model, *edge_model};
}

// Guards both vector builders. After it succeeds there is at least one edge and exactly one more
// node than edges, which the alternating walk and the mean divisors below rely on.
base::Result<void, DbError> check_linear(const PathBinding& path, std::string_view what, std::string_view tag) {
    if (path.nodes.empty() || path.edges.empty()) {
        return base::fail(embedding_error(
            fmt::format("{} requires a materialized linear path with at least one relationship in {}", what, tag)));
    }
    // Three nodes with two edges pass; three nodes with three edges are refused. Adding to the
    // edge count, rather than subtracting from the node count, keeps the unsigned arithmetic from
    // wrapping.
    if (path.nodes.size() != path.edges.size() + 1) {
        return base::fail(embedding_error(fmt::format("{} {} expects nodes = edges + 1, got {} nodes and {} edges", what,
                                                      tag, path.nodes.size(), path.edges.size())));
    }
    return {};
}

// Sums the squares in the same order and precision as cosine_similarity, so a zero found here
// means the cosine would also find a zero norm for that vector.
float squared_norm(const std::vector<float>& v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    return sum;
}

// Widening float to double is exact, so the list shows the stored float value: 0.1f comes out as
// about 0.100000001, not 0.1.
PropertyValue floats_to_list_value(const std::vector<float>& values) {
    ValueList list;
    list.reserve(values.size());
    for (float v : values) list.push_back(PropertyValue::floating(static_cast<double>(v)));
    return PropertyValue::list(std::move(list));
}

}  // namespace

// Walks the path once, appending node 0, edge 0, node 1, edge 1 and so on up to the last node.
// Node and edge dimensions may differ from each other, but each must be constant along the path.
// With 3 nodes of 4 dimensions and 2 edges of 2, the result has 3*4 + 2*2 = 16 values. The length
// therefore grows with the path, unlike that of compute_path_embedding.
base::Result<std::vector<float>, DbError> compute_pattern_embedding(const Graph& graph, const PathBinding& path,
                                                                    const std::string& node_model,
                                                                    const std::string& edge_model) {
    TRY(check_linear(path, "PatternEmbedding", "E-3"));
    const storage::Storage& store = *graph->storage;
    std::vector<float> out;
    std::size_t node_dim = 0;
    std::size_t edge_dim = 0;
    for (std::size_t i = 0; i < path.nodes.size(); ++i) {
        const Embedding node = TRY(store.get_node_embedding(path.nodes[i].id, node_model));
        // The first node fixes the dimension that later nodes must match; the first edge does the
        // same below.
        if (i == 0) node_dim = node.vector.size();
        if (node.vector.size() != node_dim) {
            return base::fail(embedding_error(fmt::format(
                "PatternEmbedding E-3: inconsistent node embedding dimensions for model '{}': expected {}, got {}",
                node_model, node_dim, node.vector.size())));
        }
        out.insert(out.end(), node.vector.begin(), node.vector.end());
        // The last node has no edge after it. Since nodes = edges + 1, this stops exactly there
        // and keeps path.edges[i] in range.
        if (i == path.edges.size()) break;
        const EdgeEmbedding edge = TRY(store.load_edge_embedding(path.edges[i].id, edge_model));
        if (i == 0) edge_dim = edge.vector.size();
        if (edge.vector.size() != edge_dim) {
            return base::fail(embedding_error(fmt::format(
                "PatternEmbedding E-3: inconsistent edge embedding dimensions for model '{}': expected {}, got {}",
                edge_model, edge_dim, edge.vector.size())));
        }
        out.insert(out.end(), edge.vector.begin(), edge.vector.end());
    }
    return out;
}

// Sums nodes and edges separately, then divides each sum by its own count, so the length is node
// dimension plus edge dimension whatever the path length. Nodes [1,0] and [3,4] with one edge [5]
// give [2,2,5]. This fixed length is what lets paths of different lengths be compared with the
// same stored references.
base::Result<std::vector<float>, DbError> compute_path_embedding(const Graph& graph, const PathBinding& path,
                                                                 const std::string& node_model,
                                                                 const std::string& edge_model) {
    TRY(check_linear(path, "PathEmbedding", "E-7"));
    const storage::Storage& store = *graph->storage;
    std::vector<float> node_sum;
    for (std::size_t i = 0; i < path.nodes.size(); ++i) {
        const Embedding node = TRY(store.get_node_embedding(path.nodes[i].id, node_model));
        // The sum takes its size from the first node, so the check that follows compares every
        // later node with it and keeps index d within both vectors.
        if (i == 0) node_sum.assign(node.vector.size(), 0.0f);
        if (node.vector.size() != node_sum.size()) {
            return base::fail(embedding_error(
                fmt::format("PathEmbedding E-7: inconsistent node embedding dimensions for model '{}'", node_model)));
        }
        for (std::size_t d = 0; d < node_sum.size(); ++d) node_sum[d] += node.vector[d];
    }
    std::vector<float> edge_sum;
    for (std::size_t i = 0; i < path.edges.size(); ++i) {
        const EdgeEmbedding edge = TRY(store.load_edge_embedding(path.edges[i].id, edge_model));
        if (i == 0) edge_sum.assign(edge.vector.size(), 0.0f);
        if (edge.vector.size() != edge_sum.size()) {
            return base::fail(embedding_error(
                fmt::format("PathEmbedding E-7: inconsistent edge embedding dimensions for model '{}'", edge_model)));
        }
        for (std::size_t d = 0; d < edge_sum.size(); ++d) edge_sum[d] += edge.vector[d];
    }
    std::vector<float> out;
    out.reserve(node_sum.size() + edge_sum.size());
    // check_linear has ruled out empty nodes and edges, so neither divisor can be zero.
    for (float v : node_sum) out.push_back(v / static_cast<float>(path.nodes.size()));
    for (float v : edge_sum) out.push_back(v / static_cast<float>(path.edges.size()));
    return out;
}

// A missing embedding is a normal false here, while a storage error still ends the call with that
// error. The scan stops at the first element without an embedding. Dimensions are not compared, so
// true does not promise that the vector builders will accept the path.
base::Result<bool, DbError> all_have_embeddings(const Graph& graph, const PathBinding& path,
                                                const std::string& node_model, const std::string& edge_model) {
    // A path without a relationship answers false, where the vector builders report an error for
    // it.
    if (path.nodes.empty() || path.edges.empty()) return false;
    const storage::Storage& store = *graph->storage;
    for (const Node& node : path.nodes) {
        if (!TRY(store.get_node_embedding_bytes(node.id, node_model))) return false;
    }
    for (const Edge& edge : path.edges) {
        if (!TRY(store.get_edge_embedding_bytes(edge.id, edge_model))) return false;
    }
    return true;
}

// The loop runs over the length of a, so b must be at least as long; cosine_similarity_checked
// ensures equal lengths before calling. Empty input leaves both norms at zero and yields nullopt.
std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b) {
    float dot = 0.0f;
    float norm_a = 0.0f;
    float norm_b = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        norm_a += a[i] * a[i];
        norm_b += b[i] * b[i];
    }
    // Avoids a division by zero. The test is on the squared sums, so very small values can count
    // as zero too: 1e-30 squared underflows to 0 in a 32-bit float.
    if (norm_a == 0.0f || norm_b == 0.0f) return std::nullopt;
    // Taking the roots separately keeps the denominator in float range: squared norms of 1e20 each
    // would multiply to 1e40 and overflow, while their roots multiply to 1e20.
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

// Turns the cases without a defined cosine into errors with separate texts. The size check must
// come first because cosine_similarity reads b by a's length.
base::Result<float, DbError> cosine_similarity_checked(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return base::fail(embedding_error(
            fmt::format("PathSimilarity E-8 requires vectors with the same dimension, got {} and {}", a.size(), b.size())));
    }
    if (a.empty()) return base::fail(embedding_error("PathSimilarity E-8 cannot compare empty vectors"));
    const std::optional<float> similarity = cosine_similarity(a, b);
    if (!similarity) return base::fail(embedding_error("PathSimilarity E-8 cannot compare zero-norm vectors"));
    return *similarity;
}

// Dispatches on the lower-cased name, so function names match in any letter case. Each branch
// validates its arguments before touching storage, then builds the vector or runs the presence
// test. Failures come back as errors, not as null values.
base::Result<PropertyValue, DbError> eval_path_embedding_function(const Graph& graph, const PathBinding& path,
                                                                  const std::string& function,
                                                                  const std::vector<Expression>& args) {
    const std::string name = ascii_lower(function);
    if (name == "pattern_embedding" || name == "pattern_has_embeddings") {
        // The last argument turns on the hint for old one-argument calls and is true only for the
        // presence variant.
        const auto [node_model, edge_model] = TRY(model_pair(name, args, "PatternEmbedding E-3", name != "pattern_embedding"));
        if (name == "pattern_has_embeddings") return PropertyValue::boolean(TRY(all_have_embeddings(graph, path, node_model, edge_model)));
        return floats_to_list_value(TRY(compute_pattern_embedding(graph, path, node_model, edge_model)));
    }
    if (name == "path_embedding" || name == "path_has_embeddings") {
        const auto [node_model, edge_model] = TRY(model_pair(name, args, "PathEmbedding E-7", name != "path_embedding"));
        if (name == "path_has_embeddings") return PropertyValue::boolean(TRY(all_have_embeddings(graph, path, node_model, edge_model)));
        return floats_to_list_value(TRY(compute_path_embedding(graph, path, node_model, edge_model)));
    }
    if (name == "path_embedding_similarity") {
        if (args.size() != 3) {
            return base::fail(embedding_error(fmt::format(
                "path_embedding_similarity requires exactly 3 arguments: path_embedding_similarity(ref_name, node_model, "
                "edge_model), got {}",
                args.size())));
        }
        // The names follow argument order, so index i serves both the lookup and the message,
        // where positions count from 1.
        constexpr std::array<std::string_view, 3> kArgs = {"ref_name", "node_model", "edge_model"};
        for (std::size_t i = 0; i < 3; ++i) {
            if (string_literal_arg(args, i) == nullptr) {
                return base::fail(embedding_error(fmt::format(
                    "path_embedding_similarity: {} (arg {}) must be a string literal", kArgs[i], i + 1)));
            }
        }
        // These references point into args and need no null check, as the loop above has already
        // accepted all three positions.
        const std::string& reference_name = *string_literal_arg(args, 0);
        const std::string& node_model = *string_literal_arg(args, 1);
        const std::string& edge_model = *string_literal_arg(args, 2);
        const std::vector<float> vector = TRY(compute_path_embedding(graph, path, node_model, edge_model));
        const PathReferenceEmbedding reference =
            TRY(graph->storage->get_path_reference_embedding(reference_name, node_model, edge_model));
        // cosine_similarity_checked would reject this as well, but the check here can name the
        // reference in the message. A mismatch is an error because the caller asked for this one
        // reference; the functions that scan all references skip such entries instead.
        if (reference.vector.size() != vector.size()) {
            return base::fail(embedding_error(fmt::format(
                "path_embedding_similarity: dimension mismatch — path vector has {} dimensions, reference '{}' has {} "
                "dimensions",
                vector.size(), reference_name, reference.vector.size())));
        }
        return PropertyValue::floating(static_cast<double>(TRY(cosine_similarity_checked(vector, reference.vector))));
    }
    // Recognized only to point callers to pattern_embedding; it fails whatever the arguments are.
    if (name == "pattern_embedding_similarity") {
        return base::fail(embedding_error(
            "pattern_embedding_similarity(...) is no longer the official PatternEmbedding surface in E-3; use "
            "pattern_embedding(node_model, edge_model)"));
    }
    if (name == "path_knn_references") {
        // The exact count must be settled first, because args[2] and args[3] are indexed directly
        // below.
        if (args.size() != 4) {
            return base::fail(embedding_error(fmt::format("path_knn_references requires exactly 4 arguments, got {}", args.size())));
        }
        if (string_literal_arg(args, 0) == nullptr) {
            return base::fail(embedding_error("path_knn_references: node_model (arg 1) must be a string literal"));
        }
        if (string_literal_arg(args, 1) == nullptr) {
            return base::fail(embedding_error("path_knn_references: edge_model (arg 2) must be a string literal"));
        }
        const auto* k_lit = args[2].as<Expression::Literal>();
        // The tag is tested before as_int, so the value is read only from an integer literal. Zero
        // and negative k are refused, which the unsigned cast further down depends on.
        if (k_lit == nullptr || k_lit->value.tag() != ValueTag::Int || k_lit->value.as_int() < 1) {
            return base::fail(embedding_error("path_knn_references: k (arg 3) must be a positive integer literal"));
        }
        const auto* min_lit = args[3].as<Expression::Literal>();
        if (min_lit == nullptr || (min_lit->value.tag() != ValueTag::Int && min_lit->value.tag() != ValueTag::Float)) {
            return base::fail(embedding_error("path_knn_references: min_score (arg 4) must be a numeric literal (0.0..1.0)"));
        }
        // Integer literals are accepted too, so a threshold of 1 means the same as 1.0.
        const float min_score = min_lit->value.tag() == ValueTag::Int ? static_cast<float>(min_lit->value.as_int())
                                                                       : static_cast<float>(min_lit->value.as_float());
        const std::string& node_model = *string_literal_arg(args, 0);
        const std::string& edge_model = *string_literal_arg(args, 1);
        const std::vector<float> vector = TRY(compute_path_embedding(graph, path, node_model, edge_model));
        // Without this check every comparison below would fail and be dropped, and the caller
        // would get an empty list instead of an error.
        if (squared_norm(vector) == 0.0f) {
            return base::fail(embedding_error(
                "path_knn_references: path vector has zero norm — cannot compute similarity (PathKNN E-9)"));
        }
        std::vector<std::pair<std::string, float>> kept;
        for (const PathReferenceEmbedding& reference :
             TRY(graph->storage->list_path_reference_embeddings(node_model, edge_model))) {
            // References of another dimension cannot be compared with this path and are passed
            // over without failing the query.
            if (reference.vector.size() != vector.size()) continue;
            // The result is kept without TRY on purpose: sizes match and the path vector is
            // non-zero, so what can still fail is a zero-norm reference, which is left out. The
            // threshold is inclusive.
            auto score = cosine_similarity_checked(vector, reference.vector);
            if (score && *score >= min_score) kept.emplace_back(reference.name, *score);
        }
        // Highest score first; the stable sort leaves equal scores in the order storage listed
        // them. Sorting has to precede the cut to k, or better matches could be lost.
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        // With k = 3 and five kept references the two lowest are dropped; with two kept, both are
        // returned. k is at least 1, so the cast does not change its value.
        if (kept.size() > static_cast<std::uint64_t>(k_lit->value.as_int())) kept.resize(k_lit->value.as_int());
        ValueList rows;
        for (auto& [reference_name, score] : kept) {
            // The name is moved out of kept, which is not read again after this loop.
            rows.push_back(PropertyValue::object({{"name", PropertyValue::string(std::move(reference_name))},
                                                  {"score", PropertyValue::floating(static_cast<double>(score))}}));
        }
        return PropertyValue::list(std::move(rows));
    }
    if (name == "path_anomaly_score") {
        if (args.size() != 2) {
            return base::fail(embedding_error(fmt::format(
                "path_anomaly_score requires exactly 2 arguments: path_anomaly_score(node_model, edge_model), got {}",
                args.size())));
        }
        if (string_literal_arg(args, 0) == nullptr) {
            return base::fail(embedding_error("path_anomaly_score: node_model (arg 1) must be a string literal"));
        }
        if (string_literal_arg(args, 1) == nullptr) {
            return base::fail(embedding_error("path_anomaly_score: edge_model (arg 2) must be a string literal"));
        }
        const std::string& node_model = *string_literal_arg(args, 0);
        const std::string& edge_model = *string_literal_arg(args, 1);
        const std::vector<float> vector = TRY(compute_path_embedding(graph, path, node_model, edge_model));
        // Checked before the references are read, since a zero vector would otherwise get a score
        // of 1.0 when there are none to compare with.
        if (squared_norm(vector) == 0.0f) {
            return base::fail(embedding_error(
                "path_anomaly_score: path vector has zero norm — cannot compute anomaly score (PathAnomaly E-10)"));
        }
        // Mean of the stored vectors as they are, without scaling to unit length, so references
        // with a larger norm pull the centroid more strongly.
        std::vector<float> centroid(vector.size(), 0.0f);
        std::size_t count = 0;
        for (const PathReferenceEmbedding& reference :
             TRY(graph->storage->list_path_reference_embeddings(node_model, edge_model))) {
            if (reference.vector.size() != vector.size()) continue;
            for (std::size_t d = 0; d < centroid.size(); ++d) centroid[d] += reference.vector[d];
            ++count;
        }
        // With no reference of the right dimension the path gets the highest score, 1.0, and the
        // division by count below is avoided.
        if (count == 0) return PropertyValue::floating(1.0);
        for (float& v : centroid) v /= static_cast<float>(count);
        // References can cancel out: [1,0] and [-1,0] average to [0,0], which has no direction.
        // That also scores 1.0 instead of reaching the zero-norm error in the cosine.
        if (squared_norm(centroid) == 0.0f) return PropertyValue::floating(1.0);
        const float cosine = TRY(cosine_similarity_checked(vector, centroid));
        // One minus the cosine, limited to 0..1. For references [1,0] and [0,1] the centroid is
        // [0.5,0.5]; a path vector [1,0] has cosine about 0.707 and scores about 0.293. A path
        // opposite to the centroid would give 2 and is cut to 1, and the lower bound absorbs a
        // cosine rounded slightly above 1.
        return PropertyValue::floating(static_cast<double>(std::clamp(1.0f - cosine, 0.0f, 1.0f)));
    }
    // Reports the name as the query spelled it, not the lower-cased form.
    return base::fail(embedding_error(fmt::format("{}() is not supported by this executor yet", function)));
}

}  // namespace vetchdb::query::vtql::executor
