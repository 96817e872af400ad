// Schema statistics: the rebuild scan, snapshots and planner statistics.
#include "schema/schema.hpp"

#include <mutex>

#include "base/log.hpp"

namespace vetchdb {

namespace {

constexpr const char* kTarget = "vetchdb::schema";

// Counts records under their label or type, keeping first-seen order and their property
// names. Consecutive records mostly share a label, so the last label's entries are kept at hand.
class Tally {
public:
    Tally(std::vector<std::string>& seen, std::map<std::string, std::uint64_t>& counts,
          std::map<std::string, std::set<std::string>>& names, std::uint64_t& total)
        : seen_(seen), counts_(counts), names_(names), total_(total) {}

    void count(const std::string& name, const PropertyMap& properties) {
        if (!count_ || name != *last_) {
            auto [it, fresh] = counts_.try_emplace(name, 0);
            if (fresh) seen_.push_back(name);
            last_ = &it->first;
            count_ = &it->second;
            names_of_ = &names_[name];
        }
        ++*count_;
        ++total_;
        for (const auto& [property, _] : properties) names_of_->insert(property);
    }

private:
    std::vector<std::string>& seen_;
    std::map<std::string, std::uint64_t>& counts_;
    std::map<std::string, std::set<std::string>>& names_;
    std::uint64_t& total_;
    const std::string* last_ = nullptr;
    std::uint64_t* count_ = nullptr;
    std::set<std::string>* names_of_ = nullptr;
};

}  // namespace

std::pair<std::uint64_t, double> PlannerStats::count_for(std::string_view label) const {
    auto it = node_counts.find(std::string(label));
    std::uint64_t n = it == node_counts.end() ? total_nodes : it->second;
    return {n, static_cast<double>(n)};
}

storage::DbResult<void> GraphSchema::rebuild(const storage::Storage& storage) {
    VLOG_INFO(kTarget, "Rebuilding schema from graph...");
    SchemaData fresh;
    Tally labels(fresh.node_labels, fresh.node_counts, fresh.node_properties, fresh.total_nodes);
    Tally types(fresh.edge_types, fresh.edge_counts, fresh.edge_properties, fresh.total_edges);
    // Record by record as the scans go: no list of every node or edge is held.
    auto nodes = storage.entities().iter();
    while (auto item = nodes->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        Node node = TRY(Node::from_msgpack((*item)->second));
        labels.count(node.label, node.properties);
    }
    VLOG_DEBUG(kTarget, "Scanned {} nodes for schema", fresh.total_nodes);
    auto edges = storage.edges().iter();
    while (auto item = edges->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        Edge edge = TRY(Edge::from_msgpack((*item)->second));
        types.count(edge.edge_type, edge.properties);
    }
    VLOG_DEBUG(kTarget, "Scanned {} edges for schema", fresh.total_edges);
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
