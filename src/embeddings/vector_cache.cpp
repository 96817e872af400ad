// Graph::build_embedding_index (a fresh index of one model, built on the runtime's blocking
// pool) and Graph::vector_search (the per-model cache in front of it).
//
// No lock is held during a build. Two callers that miss one model both build; each returns its
// own index and the later store replaces the earlier. A build stores only when no removal of its
// model (an embedding write) or clear (an embedding deletion) happened since it read the cache's
// generation, which it does before scanning storage.
#include "base/log.hpp"
#include "embeddings/hnsw_index.hpp"
#include "runtime/runtime.hpp"

namespace vetchdb {

namespace {
constexpr std::string_view kTarget = "vetchdb::embeddings";
}

DbResult<std::shared_ptr<HnswIndex>> Graph::build_embedding_index(std::string_view model) const {
    auto pairs = TRY((*this)->storage->node_embeddings_of_model(model));
    if (auto hook = embeddings::current_hooks().after_scan) hook(model);
    if (pairs.empty())
        return base::fail(DbError::other(fmt::format("build_embedding_index: no embeddings found for model '{}'", model)));
    const std::size_t dimension = pairs.front().second.size();
    auto task = runtime::spawn_blocking(
        [name = std::string(model), pairs = std::move(pairs), dimension]() mutable {
            return HnswIndex::build_batch(std::move(name), std::move(pairs), dimension);
        });
    auto joined = task.join();
    if (!joined)
        return base::fail(DbError::other(fmt::format("build_embedding_index join error: {}", joined.error().to_string())));
    return std::move(*joined);
}

DbResult<std::shared_ptr<HnswIndex>> Graph::vector_search(std::string_view model) const {
    auto& cache = (*this)->vector_indexes;
    if (auto cached = cache.find(model)) return cached;
    const auto seen = cache.generation(model);
    auto built = TRY(build_embedding_index(model));
    if (!cache.store_if_unchanged(model, seen, built))
        VLOG_DEBUG(kTarget, "vector index of model {} not cached: an embedding write came during its build", model);
    return built;
}

}  // namespace vetchdb
