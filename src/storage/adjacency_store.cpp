// Adjacency keys rebuilt from the stored edges, and the largest timestamp the store knows.
#include "storage/storage.hpp"

namespace vetchdb::storage {

DbResult<std::pair<AdjacencyMap, AdjacencyMap>> Storage::rebuild_adjacency_from_edges() {
    TRY(adjacency().clear());
    AdjacencyMap outgoing, incoming;
    std::vector<KvWrite> pending;
    auto scan = edges().iter();
    while (auto item = scan->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        Edge edge = TRY(Edge::from_msgpack((*item)->second));
        std::uint32_t type_id = TRY(edge_types().intern(catalog(), edge.edge_type));
        pending.push_back({adjacency_key(Direction::Outgoing, edge.source, type_id, edge.target, edge.id), Bytes{}});
        pending.push_back({adjacency_key(Direction::Incoming, edge.target, type_id, edge.source, edge.id), Bytes{}});
        outgoing[edge.source].push_back(edge.id);
        incoming[edge.target].push_back(edge.id);
        if (pending.size() >= kAdjacencyBatchWrites) TRY(adjacency().apply_batch(std::exchange(pending, {})));
    }
    if (!pending.empty()) TRY(adjacency().apply_batch(std::move(pending)));
    return std::pair{std::move(outgoing), std::move(incoming)};
}

DbResult<std::uint64_t> Storage::max_indexed_timestamp() const {
    std::uint64_t max = 0;
    auto timestamps = indexes().scan_prefix(Bytes{'t'});
    while (auto item = timestamps->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        const Bytes& key = (*item)->first;
        if (key.size() != kTimestampKeyLen || key[0] != 't') return base::fail(malformed_key("indexes", key));
        max = std::max(max, read_be(key.data() + 1, 8));
    }
    auto versions = versioned_edges().iter();
    while (auto item = versions->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        auto version = VersionedEdge::from_msgpack((*item)->second);
        if (!version) continue;  // an undecodable edge version does not stop the search
        max = std::max(max, version->timestamp);
        if (version->valid_to) max = std::max(max, *version->valid_to);
    }
    return max;
}

}  // namespace vetchdb::storage
