// ExecutorContext: what one statement carries through every operation it runs: the graph, the
// path counters of a path query, the statement's one taxonomy snapshot, and the seams through
// which tests watch or fail the storage reads of a scan.
//
// Made fresh for each statement and dropped with it; used by the one thread that runs the
// statement, except `path_profile`, which sits behind its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "rdf_owl/taxonomy.hpp"

namespace vetchdb::query::vtql::executor {

// The five counters of a path query.
struct PathMetrics {
    std::uint64_t bindings_examined = 0;
    std::uint64_t bindings_emitted = 0;
    std::uint64_t frontier_states_visited = 0;
    std::uint64_t cycle_prunes = 0;
    std::uint64_t max_depth_observed = 0;
};

// One batch of a node scan: up to `limit` nodes after `cursor`, of `label` when given, and the
// cursor of the next batch (absent when the batch was not full). Storage::scan_nodes_batch by
// default; tests put a counting or failing stand-in in its place.
using ScanBatchFn = std::function<DbResult<std::pair<std::vector<Node>, std::optional<std::string>>>(
    const std::optional<std::string>& label, const std::optional<std::string>& cursor, std::size_t limit)>;

// One reference-node search of similar_to or hybrid: the `k` nearest nodes to `vector` in the
// vector index of `model` (ef 30); with `text`, the hybrid search that fuses the full-text
// ranking of the text with that vector ranking (candidates over-fetched `overfetch` times,
// reciprocal-rank fusion with `rrf_k`), over every node.
struct ReferenceSearch {
    std::string model;
    std::vector<float> vector;
    std::size_t k = 10;
    std::size_t ef = 30;
    std::optional<std::string> text;
    std::size_t overfetch = 4;
    double rrf_k = 60.0;
};
// The ids of the hits, best first.
using ReferenceSearchFn = std::function<DbResult<std::vector<Uuid>>(const Graph&, const ReferenceSearch&)>;

// The default search: the graph's per-model vector indexes and hybrid search.
DbResult<std::vector<Uuid>> graph_reference_search(const Graph& graph, const ReferenceSearch& search);

// A source of taxonomy snapshots: an owned copy of the graph's class hierarchy, taken while no
// index write holds the registry (the call waits for one in progress), or none when the graph
// has no taxonomy.
using TaxonomySourceFn = std::function<std::optional<TaxonomyIndex>(const Graph&)>;

// The default source: the snapshot of the index registry the graph holds ("_taxonomy" first),
// or none without a registry or taxonomy (every class test is then false).
std::optional<TaxonomyIndex> registry_taxonomy_snapshot(const Graph& graph);

class ExecutorContext {
public:
    explicit ExecutorContext(Graph graph) : graph_(std::move(graph)) {}
    ExecutorContext(const ExecutorContext&) = delete;
    ExecutorContext& operator=(const ExecutorContext&) = delete;

    const Graph& graph() const { return graph_; }

    // ---- path counters ----
    void clear_path_profile();
    void record_path_metrics(const PathMetrics& metrics);
    // Applies `change` to the counters when the slot holds some (a path query started them).
    void update_path_metrics(const std::function<void(PathMetrics&)>& change);
    // Takes the counters out (leaving none) as an Object of bindings_examined,
    // bindings_emitted, frontier_states_visited, cycle_prunes and max_depth_observed, each an
    // Int; none when no path query recorded any.
    std::optional<PropertyValue> take_path_metrics();

    // ---- taxonomy ----
    // The statement's taxonomy snapshot, taken on first use and reused for every later class
    // test of the statement (so a statement sees one hierarchy throughout); null when the graph
    // has none. The snapshot's cached walks fill as it is used, hence not const.
    TaxonomyIndex* taxonomy();

    // ---- seams ----
    // Replaces the storage read of every node scan this statement opens (tests).
    ScanBatchFn scan_batches;
    // Replaces the taxonomy source (tests; and the registry once it offers snapshots).
    TaxonomySourceFn taxonomy_source;
    // Replaces the vector and hybrid searches of similar_to and hybrid (tests).
    ReferenceSearchFn reference_search;
    // Called before each change UPDATE or DELETE puts into its transaction; an error ends the
    // statement there, mid-way (tests inject faults with it).
    std::function<DbResult<void>()> before_write;

    // The scan read to use: the seam when set, else the graph's storage decoding only the
    // selected properties of each node (the seam may give more).
    ScanBatchFn scan_batch_reader(PropertySelection selection = PropertySelection::all()) const;
    // The reference search to use: the seam when set, else graph_reference_search.
    DbResult<std::vector<Uuid>> search_references(const ReferenceSearch& search) const;

private:
    Graph graph_;
    std::mutex path_profile_mutex_;
    std::optional<PathMetrics> path_profile_;
    bool taxonomy_taken_ = false;
    std::optional<TaxonomyIndex> taxonomy_;
};

}  // namespace vetchdb::query::vtql::executor
