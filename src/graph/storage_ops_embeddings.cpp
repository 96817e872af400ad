// The named path reference vectors of Graph: single key-value writes outside any transaction
// that never touch the per-model vector-index cache (it holds node vectors only).
#include <chrono>

#include "graph/graph.hpp"

namespace vetchdb {

namespace {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// A reference vector must have a direction to compare paths with: at least one component and a
// sum of squares (32-bit arithmetic, component order) that is not zero. A NaN or infinite sum
// passes: the comparisons that read the reference report such values themselves.
DbResult<void> check_reference_vector(const std::vector<float>& vector) {
    if (vector.empty())
        return base::fail(DbError::query_execution("PathReferenceEmbedding E-8 cannot persist an empty vector"));
    float sum = 0.0f;
    for (float component : vector) sum += component * component;
    if (sum == 0.0f)
        return base::fail(DbError::query_execution("PathReferenceEmbedding E-8 cannot persist a zero-norm vector"));
    return {};
}

}  // namespace

DbResult<void> Graph::add_path_reference_embedding(std::string name, std::string node_model, std::string edge_model,
                                                   std::vector<float> vector) const {
    std::uint64_t created_at = now_seconds();
    TRY(check_reference_vector(vector));
    TRY((*this)->storage->put_path_reference_embedding(
        PathReferenceEmbedding{std::move(name), std::move(node_model), std::move(edge_model), std::move(vector),
                               created_at}));
    return flush_direct_writes();
}

}  // namespace vetchdb
