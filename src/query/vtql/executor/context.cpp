// ExecutorContext: path counters, the per-statement taxonomy snapshot and the scan seam.
#include "query/vtql/executor/context.hpp"

#include <fmt/format.h>

#include "query/vtql/executor/reads.hpp"

#ifdef VETCH_HAVE_EMBEDDINGS
#include "embeddings/hnsw_index.hpp"
#include "embeddings/hybrid.hpp"
#endif

namespace vetchdb::query::vtql::executor {

// Holds what one statement shares between its operations and chooses, for each outside read,
// between a replaceable function and the graph's own. Path counters live in an optional slot:
// recording fills it, updating changes it only while filled, taking or clearing empties it, all
// under one mutex. The taxonomy is fetched once and kept without a lock. Node scans and reference
// searches go to the replacement when one is set, else to storage and the vector indexes.
std::optional<TaxonomyIndex> registry_taxonomy_snapshot(const Graph& graph) {
    if (!graph->index_manager) return std::nullopt;
    return graph->index_manager->taxonomy_snapshot();
}

void ExecutorContext::clear_path_profile() {
    std::lock_guard lock(path_profile_mutex_);
    path_profile_.reset();
}

void ExecutorContext::record_path_metrics(const PathMetrics& metrics) {
    std::lock_guard lock(path_profile_mutex_);
    path_profile_ = metrics;
}

// `change` runs with the mutex held, and the mutex is not recursive, so it must not call back into
// the path counter methods. On an empty slot it is not called at all.
void ExecutorContext::update_path_metrics(const std::function<void(PathMetrics&)>& change) {
    std::lock_guard lock(path_profile_mutex_);
    if (path_profile_) change(*path_profile_);
}

std::optional<PropertyValue> ExecutorContext::take_path_metrics() {
    std::optional<PathMetrics> taken;
    {
        // The lock covers only the swap; the object is built afterwards from the local copy. A
        // second call finds the slot empty and returns nothing.
        std::lock_guard lock(path_profile_mutex_);
        taken.swap(path_profile_);
    }
    if (!taken) return std::nullopt;
    auto as_int = [](std::uint64_t v) { return PropertyValue::integer(static_cast<std::int64_t>(v)); };
    return PropertyValue::object({{"bindings_examined", as_int(taken->bindings_examined)},
                                  {"bindings_emitted", as_int(taken->bindings_emitted)},
                                  {"frontier_states_visited", as_int(taken->frontier_states_visited)},
                                  {"cycle_prunes", as_int(taken->cycle_prunes)},
                                  {"max_depth_observed", as_int(taken->max_depth_observed)}});
}

TaxonomyIndex* ExecutorContext::taxonomy() {
    if (!taxonomy_taken_) {
        // Set before the source is asked, so an answer of "no taxonomy" is remembered too and not
        // asked for again on each class test.
        taxonomy_taken_ = true;
        taxonomy_ = taxonomy_source ? taxonomy_source(graph_) : registry_taxonomy_snapshot(graph_);
    }
    return taxonomy_ ? &*taxonomy_ : nullptr;
}

// A replacement is returned as it is, and `selection` is then dropped.
ScanBatchFn ExecutorContext::scan_batch_reader(PropertySelection selection) const {
    if (scan_batches) return scan_batches;
    // The reader keeps its own graph handle: a scan may outlive the statement's context.
    return [graph = graph_, selection = std::move(selection)](const std::optional<std::string>& label,
                                                              const std::optional<std::string>& cursor,
                                                              std::size_t limit) {
        return graph->storage->scan_nodes_batch(label, cursor, limit, selection);
    };
}

DbResult<std::vector<Uuid>> ExecutorContext::search_references(const ReferenceSearch& search) const {
    if (reference_search) return reference_search(graph_, search);
    return graph_reference_search(graph_, search);
}

#ifdef VETCH_HAVE_EMBEDDINGS
DbResult<std::vector<Uuid>> graph_reference_search(const Graph& graph, const ReferenceSearch& search) {
    std::vector<Uuid> ids;
    // The presence of text alone picks the hybrid search, which ignores `ef`; the vector search
    // below ignores `overfetch` and `rrf_k`. Both keep the order of the hits.
    if (search.text) {
        HybridSearchRequest request;
        request.text = search.text;
        request.vector = search.vector;
        request.model = search.model;
        request.k = search.k;
        request.overfetch = search.overfetch;
        request.rrf_k = static_cast<float>(search.rrf_k);
        for (const HybridHit& hit : TRY(graph.search_hybrid(request))) ids.push_back(hit.node_id);
        return ids;
    }
    // This shared pointer keeps the index alive until the search over it is done.
    const std::shared_ptr<HnswIndex> index = TRY(graph.vector_search(search.model));
    for (const VectorHit& hit : TRY(index->search(search.vector, search.k, search.ef))) ids.push_back(hit.node_id);
    return ids;
}
#else
DbResult<std::vector<Uuid>> graph_reference_search(const Graph&, const ReferenceSearch& search) {
    return base::fail(DbError::query_execution(
        fmt::format("{}: vector search over model '{}' is not available in this build",
                    search.text ? "hybrid" : "similar_to", search.model)));
}
#endif

}  // namespace vetchdb::query::vtql::executor
