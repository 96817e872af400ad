// Version history of nodes and edges: versions, current-version pointers and version lists.
#include <algorithm>
#include <functional>

#include "base/log.hpp"
#include "storage/records/id_lists.hpp"
#include "storage/storage.hpp"

namespace vetchdb::storage {

namespace {

Bytes encode_le_u64(std::uint64_t v) {
    Bytes out(8);
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

std::uint64_t saturating_next(std::uint64_t t) { return t == UINT64_MAX ? t : t + 1; }

// The stored version list with `version` added: unchanged when already present; otherwise
// added and sorted newest first. A list already in descending order whose head is older than
// `version` (every ordinary commit) only gets the new head.
std::vector<std::uint64_t> add_version(std::vector<std::uint64_t> list, std::uint64_t version) {
    if (std::find(list.begin(), list.end(), version) != list.end()) return list;
    if (list.empty() || (version > list.front() && std::is_sorted(list.begin(), list.end(), std::greater<>()))) {
        list.insert(list.begin(), version);
        return list;
    }
    list.push_back(version);
    std::sort(list.begin(), list.end(), std::greater<>());
    return list;
}

}  // namespace

DbResult<VersionedNode> Storage::get_node_version(const Uuid& id, std::uint64_t version) const {
    auto value = TRY(history().get(version_key(id, version)));
    if (!value) return base::fail(DbError::node_not_found(fmt::format("{}:v{}", id.to_string(), version)));
    return VersionedNode::from_msgpack(*value);
}

DbResult<std::uint64_t> Storage::get_current_version(const Uuid& id) const {
    auto value = TRY(history().get(current_version_key(id)));
    if (!value) return base::fail(DbError::node_not_found(id.to_string()));
    if (value->size() != 8) return base::fail(DbError::other("Invalid version format"));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t((*value)[i]) << (8 * i);
    return v;
}

DbResult<void> Storage::commit_node_version(const Node& node, const VersionedNode& version,
                                            const std::optional<VersionedNode>& previous) {
    std::vector<KvWrite> history_writes;
    if (previous)
        history_writes.push_back({version_key(version.id, previous->version), TRY(previous->to_msgpack())});
    history_writes.push_back({version_key(version.id, version.version), TRY(version.to_msgpack())});
    history_writes.push_back({current_version_key(version.id), encode_le_u64(version.version)});
    auto stored_list = TRY(history().get(version_list_key(version.id)));
    std::vector<std::uint64_t> list;
    if (stored_list) list = TRY(decode_u64_list(*stored_list));
    history_writes.push_back({version_list_key(version.id), encode_u64_list(add_version(std::move(list), version.version))});

    std::vector<KvTreeWrites> tx;
    tx.push_back({"history", std::move(history_writes)});
    tx.push_back({"indexes", {{timestamp_key(version.timestamp, version.id, version.version), Bytes{}}}});
    tx.push_back({"entities", {{node_key(node.id), TRY(node.to_msgpack())}}});
    TRY(engine_->transaction(std::move(tx)));
    TRY(raise_next_timestamp(catalog(), saturating_next(version.timestamp)));
    VLOG_DEBUG("vetchdb::storage", "Committed node {} v{} atomically", version.id.to_string(), version.version);
    return {};
}

DbResult<void> Storage::put_initial_edge_version(const Edge& edge, std::uint64_t timestamp) {
    VersionedEdge first{edge.id, 1, timestamp, edge, timestamp, std::nullopt, std::nullopt};
    auto bytes = TRY(first.to_msgpack());
    TRY(versioned_edges().insert(versioned_edge_key(edge.id, 1), bytes));
    TRY(versioned_edges_current().insert(edge_key(edge.id), bytes));
    return raise_next_timestamp(catalog(), saturating_next(timestamp));
}

}  // namespace vetchdb::storage
