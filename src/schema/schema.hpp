// Schema statistics: which node labels and edge types the database holds, how many nodes and
// edges carry each, and which property names occur under each; and the planner statistics
// derived from them.
//
// The summary is built by one full scan of the stored nodes and edges, on first use (the holder
// starts dirty) and on an explicit rebuild; no write path updates it. Readers get copies.
//
// GraphSchema is safe to use from any thread: the summary sits behind a read-write lock taken
// only to copy it out or to replace it whole, and the dirty flag is atomic. Two readers that
// find it dirty at the same time each rebuild; the later replacement wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.hpp"

namespace vetchdb {

struct SchemaData {
    std::vector<std::string> node_labels;  // first-seen order
    std::vector<std::string> edge_types;   // first-seen order
    std::map<std::string, std::uint64_t> node_counts;
    std::map<std::string, std::uint64_t> edge_counts;
    std::uint64_t total_nodes = 0;
    std::uint64_t total_edges = 0;
    std::map<std::string, std::set<std::string>> node_properties;  // an entry for every label
    std::map<std::string, std::set<std::string>> edge_properties;

    friend bool operator==(const SchemaData&, const SchemaData&) = default;
};

struct PlannerStats {
    std::map<std::string, std::uint64_t> node_counts;
    std::map<std::string, std::uint64_t> edge_counts;
    // "<label>_<property>" -> the label's node count halved (rounded down), for every property
    // recorded under the label, whether or not such an index exists.
    std::map<std::string, std::uint64_t> index_estimates;
    std::uint64_t total_nodes = 0;
    std::uint64_t total_edges = 0;
    double avg_degree = 0.0;  // total_edges / total_nodes; 0.0 without nodes

    // The label's node count, or total_nodes for a label never seen; as integer and as float.
    std::pair<std::uint64_t, double> count_for(std::string_view label) const;
};

class GraphSchema {
public:
    GraphSchema() = default;  // empty summary, dirty
    GraphSchema(const GraphSchema&) = delete;
    GraphSchema& operator=(const GraphSchema&) = delete;

    // A copy of the summary, rebuilt first when dirty (its scan error is returned).
    storage::DbResult<SchemaData> snapshot(const storage::Storage& storage);
    // Rescans every node and edge; on failure the held summary and the flag stay as they were.
    storage::DbResult<void> rebuild(const storage::Storage& storage);
    // Property names recorded for the label (empty for a label never seen).
    storage::DbResult<std::vector<std::string>> label_properties(const storage::Storage& storage,
                                                                 std::string_view label);
    storage::DbResult<PlannerStats> stats(const storage::Storage& storage);

    bool dirty() const { return dirty_.load(); }

private:
    mutable std::shared_mutex mutex_;
    SchemaData data_;
    std::atomic<bool> dirty_{true};
};

}  // namespace vetchdb
