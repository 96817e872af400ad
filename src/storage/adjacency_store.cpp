// Adjacency keys rebuilt from the stored edges (crash-safe through a catalog marker), loaded at
// open, and the largest timestamp the store knows.
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "base/side_thread.hpp"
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

namespace {

// One direction's keys as the tree holds them: the nodes in key order, each with its edges
// (node i's are edges[ends[i - 1] .. ends[i])). A node's keys are adjacent in the tree, so a
// node is listed once.
struct DirectionKeys {
    std::vector<Uuid> nodes;
    std::vector<std::size_t> ends;
    std::vector<Uuid> edges;
};

// The map of one direction, sized for its nodes up front: one insertion per node, no rehash.
AdjacencyMap to_map(DirectionKeys&& keys) {
    AdjacencyMap map;
    map.reserve(keys.nodes.size());
    // The slots of nodes a few places ahead are asked for while this one is inserted: each
    // insertion lands at a random place of a table far larger than the processor's caches.
    constexpr std::size_t kAhead = 8;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < keys.nodes.size(); ++i) {
        if (i + kAhead < keys.nodes.size()) map.prefetch(keys.nodes[i + kAhead]);
        const std::size_t end = keys.ends[i];
        AdjacencyList& list = map[keys.nodes[i]];
        list.insert(list.end(), keys.edges.begin() + begin, keys.edges.begin() + end);
        begin = end;
    }
    keys = {};
    return map;
}

// Bytes [at, at + n) of the key `prefix` ++ `rest`.
void key_bytes(ByteView prefix, ByteView rest, std::size_t at, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i, ++at) out[i] = at < prefix.size() ? prefix[at] : rest[at - prefix.size()];
}

// The adjacency keys of one part of the tree: those below "O" (`scan` from the first key, which
// stops at the first key of "O" or above), or those from "O" on. Every key read is checked, so
// the two parts together check each key once. `any` tells whether the part held a key.
struct AdjacencyPart {
    DirectionKeys outgoing, incoming;
    bool any = false;
};

DbResult<AdjacencyPart> read_adjacency_part(KvIter& scan, std::optional<std::uint8_t> stop_at) {
    AdjacencyPart part;
    std::uint8_t key[kAdjacencyKeyLen];
    while (auto run = scan.next_run()) {
        if (!*run) return base::fail(std::move(run->error()));
        const ByteView prefix = (*run)->prefix;
        for (const ByteView rest : (*run)->keys) {
            const std::size_t size = prefix.size() + rest.size();
            if (size == 0) return base::fail(malformed_key("adjacency", ByteView{}));
            std::uint8_t first = 0;
            key_bytes(prefix, rest, 0, 1, &first);
            if (stop_at && first >= *stop_at) return part;
            if (size != kAdjacencyKeyLen || (first != 'O' && first != 'I')) {
                Bytes whole(size);
                key_bytes(prefix, rest, 0, size, whole.data());
                return base::fail(malformed_key("adjacency", whole));
            }
            key_bytes(prefix, rest, 0, kAdjacencyKeyLen, key);
            part.any = true;
            Uuid node, edge;
            std::memcpy(node.bytes.data(), key + 1, 16);
            std::memcpy(edge.bytes.data(), key + 37, 16);
            DirectionKeys& keys = first == 'O' ? part.outgoing : part.incoming;
            if (keys.nodes.empty() || keys.nodes.back() != node) {
                keys.nodes.push_back(node);
                keys.ends.push_back(keys.edges.size());
            }
            keys.edges.push_back(edge);
            keys.ends.back() = keys.edges.size();
        }
    }
    return part;
}

}  // namespace

DbResult<Storage::LoadedAdjacency> Storage::load_adjacency() {
    LoadedAdjacency loaded;
    bool pending = TRY(adjacency_rebuild_pending());
    if (!pending) {
        // The incoming keys ("I...") and the outgoing ones ("O...") are read and turned into
        // their maps on two threads. Of two failures the one of the part that comes first in
        // key order is reported, as a single scan from the first key would.
        auto read_part = [this](bool low) -> DbResult<AdjacencyPart> {
            const auto hold = engine_->hold_reads();  // the scan writes nothing
            if (low) return read_adjacency_part(*adjacency().iter(), std::uint8_t{'O'});
            return read_adjacency_part(*adjacency().range(Bytes{'O'}), std::nullopt);
        };
        std::optional<DbResult<AdjacencyPart>> high;
        std::optional<AdjacencyMap> outgoing;
        {
            base::SideThread beside("vetch-adjacency", [&] {
                high.emplace(read_part(false));
                if (*high) outgoing.emplace(to_map(std::move((*high)->outgoing)));
            });
            auto low = read_part(true);
            if (low) loaded.incoming = to_map(std::move(low->incoming));
            beside.join();
            if (!low) return base::fail(std::move(low.error()));
            if (!*high) return base::fail(std::move(high->error()));
            if (low->any || (*high)->any) {
                loaded.outgoing = std::move(*outgoing);
                VLOG_INFO("vetchdb::graph", "Loaded adjacency for {} outgoing and {} incoming nodes",
                          loaded.outgoing.size(), loaded.incoming.size());
                return loaded;
            }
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
