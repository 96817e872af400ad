// Adjacency keys rebuilt from the stored edges (crash-safe through a catalog marker), loaded at
// open, and the largest timestamp the store knows.
#include <cstring>

#include "base/log.hpp"
#include "storage/storage.hpp"

namespace vetchdb::storage {

namespace {
constexpr std::string_view kRebuildMarker = "adjacency_rebuild_pending";
}

DbResult<bool> Storage::adjacency_rebuild_pending() const {
    return TRY(catalog().contains_key(meta_key(kRebuildMarker)));
}

DbResult<std::pair<AdjacencyMap, AdjacencyMap>> Storage::rebuild_adjacency_from_edges() {
    // The marker is durable before the first key is removed, so a crash anywhere below leaves
    // it set and the next open finishes the rebuild; it goes only after the last batch.
    TRY(catalog().insert(meta_key(kRebuildMarker), encode_be_u64(1)));
    TRY(engine_->flush());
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
    TRY(engine_->flush());
    TRY(catalog().remove(meta_key(kRebuildMarker)));
    return std::pair{std::move(outgoing), std::move(incoming)};
}

DbResult<Storage::LoadedAdjacency> Storage::load_adjacency() {
    LoadedAdjacency loaded;
    bool pending = TRY(adjacency_rebuild_pending());
    bool empty = true;
    if (!pending) {
        auto scan = adjacency().iter();
        while (auto item = scan->next_view()) {  // the keys are read in place, not copied out
            if (!*item) return base::fail(std::move(item->error()));
            const ByteView key = (*item)->first;
            if (key.size() != kAdjacencyKeyLen || (key[0] != 'O' && key[0] != 'I'))
                return base::fail(malformed_key("adjacency", key));
            empty = false;
            Uuid node, edge;
            std::memcpy(node.bytes.data(), key.data() + 1, 16);
            std::memcpy(edge.bytes.data(), key.data() + 37, 16);
            (key[0] == 'O' ? loaded.outgoing : loaded.incoming)[node].push_back(edge);
        }
        if (!empty) {
            VLOG_INFO("vetchdb::graph", "Loaded adjacency for {} outgoing and {} incoming nodes",
                      loaded.outgoing.size(), loaded.incoming.size());
            return loaded;
        }
        VLOG_INFO("vetchdb::graph", "No adjacency entries found, rebuilding from edges...");
    } else {
        VLOG_WARN("vetchdb::graph", "An adjacency rebuild was interrupted: rebuilding from edges...");
    }
    auto [outgoing, incoming] = TRY(rebuild_adjacency_from_edges());
    loaded.outgoing = std::move(outgoing);
    loaded.incoming = std::move(incoming);
    loaded.rebuilt = true;
    return loaded;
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
