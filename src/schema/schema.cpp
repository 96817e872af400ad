// Schema statistics: the rebuild scan, snapshots and planner statistics.
#include "schema/schema.hpp"

#include <algorithm>
#include <mutex>

#include "base/log.hpp"

namespace vetchdb {

namespace {

constexpr const char* kTarget = "vetchdb::schema";

// Counts one record under its label or type, keeping first-seen order and its property names.
void count(const std::string& name, const PropertyMap& properties, std::vector<std::string>& seen,
           std::map<std::string, std::uint64_t>& counts, std::map<std::string, std::set<std::string>>& names,
           std::uint64_t& total) {
    if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
        seen.push_back(name);
        names[name];
        counts[name] = 0;
    }
    ++counts[name];
    ++total;
    auto& set = names[name];
    for (const auto& [property, _] : properties) set.insert(property);
}

}  // namespace

std::pair<std::uint64_t, double> PlannerStats::count_for(std::string_view label) const {
    auto it = node_counts.find(std::string(label));
    std::uint64_t n = it == node_counts.end() ? total_nodes : it->second;
    return {n, static_cast<double>(n)};
}

storage::DbResult<void> GraphSchema::rebuild(const storage::Storage& storage) {
    VLOG_INFO(kTarget, "Rebuilding schema from graph...");
    SchemaData fresh;
    auto nodes = TRY(storage.get_all_nodes());
    VLOG_DEBUG(kTarget, "Scanning {} nodes for schema", nodes.size());
    for (const Node& node : nodes)
        count(node.label, node.properties, fresh.node_labels, fresh.node_counts, fresh.node_properties,
              fresh.total_nodes);
    auto edges = TRY(storage.get_all_edges());
    VLOG_DEBUG(kTarget, "Scanning {} edges for schema", edges.size());
    for (const Edge& edge : edges)
        count(edge.edge_type, edge.properties, fresh.edge_types, fresh.edge_counts, fresh.edge_properties,
              fresh.total_edges);
    {
        std::unique_lock lock(mutex_);
        data_ = std::move(fresh);
    }
    dirty_.exchange(false);
    VLOG_INFO(kTarget, "Schema rebuilt successfully");
    return {};
}

storage::DbResult<SchemaData> GraphSchema::snapshot(const storage::Storage& storage) {
    if (dirty_.load()) TRY(rebuild(storage));
    std::shared_lock lock(mutex_);
    return data_;
}

storage::DbResult<std::vector<std::string>> GraphSchema::label_properties(const storage::Storage& storage,
                                                                         std::string_view label) {
    auto data = TRY(snapshot(storage));
    auto it = data.node_properties.find(std::string(label));
    if (it == data.node_properties.end()) return std::vector<std::string>{};
    return std::vector<std::string>(it->second.begin(), it->second.end());
}

storage::DbResult<PlannerStats> GraphSchema::stats(const storage::Storage& storage) {
    auto data = TRY(snapshot(storage));
    PlannerStats stats;
    stats.node_counts = data.node_counts;
    stats.edge_counts = data.edge_counts;
    stats.total_nodes = data.total_nodes;
    stats.total_edges = data.total_edges;
    if (data.total_nodes != 0)
        stats.avg_degree = static_cast<double>(data.total_edges) / static_cast<double>(data.total_nodes);
    for (const auto& [label, n] : data.node_counts) {
        // A label whose properties cannot be read is left out of the estimates.
        auto names = label_properties(storage, label);
        if (!names) continue;
        for (const auto& name : *names) stats.index_estimates[label + "_" + name] = n / 2;
    }
    return stats;
}

}  // namespace vetchdb
