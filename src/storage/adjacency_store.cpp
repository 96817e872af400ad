// Adjacency keys rebuilt from the stored edges (crash-safe through a catalog marker), loaded at
// open, and the largest timestamp the store knows.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "base/side_thread.hpp"
#include "base/table_growth.hpp"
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

// Adds one direction's (node, edge) pairs to its map in groups: the slots of a group's nodes are
// asked for before any of them is inserted, since each insertion lands at a random place of a
// table far larger than the processor's caches. Pairs are inserted in the order given.
class AdjacencyFiller {
public:
    explicit AdjacencyFiller(AdjacencyMap& map) : map_(map) {}
    void add(const Uuid& node, const Uuid& edge) {
        pending_[count_++] = {node, edge};
        if (count_ == kGroup) flush();
    }
    void flush() {
        for (std::size_t i = 0; i < count_; ++i) map_.prefetch(pending_[i].first);
        for (std::size_t i = 0; i < count_; ++i) map_[pending_[i].first].push_back(pending_[i].second);
        count_ = 0;
    }

private:
    static constexpr std::size_t kGroup = 16;
    AdjacencyMap& map_;
    std::array<std::pair<Uuid, Uuid>, kGroup> pending_;
    std::size_t count_ = 0;
};

// Bytes [at, at + n) of the key `prefix` ++ `rest`.
void key_bytes(ByteView prefix, ByteView rest, std::size_t at, std::size_t n, std::uint8_t* out) {
    if (at < prefix.size()) {
        const std::size_t from_prefix = std::min(n, prefix.size() - at);
        std::memcpy(out, prefix.data() + at, from_prefix);
        out += from_prefix;
        at += from_prefix;
        n -= from_prefix;
    }
    if (n > 0) std::memcpy(out, rest.data() + (at - prefix.size()), n);
}

// The adjacency keys of one part of the tree into `map`: those below "O" (`scan` from the first
// key, stopping at the first key of "O" or above: the incoming ones), or those from "O" on (the
// outgoing ones). Every key read is checked, so the two parts together check each key once.
// True when the part held a key.
DbResult<bool> read_adjacency_part(KvIter& scan, std::optional<std::uint8_t> stop_at, AdjacencyMap& map) {
    bool any = false;
    AdjacencyFiller filler(map);
    std::uint8_t key[kAdjacencyKeyLen];
    while (auto run = scan.next_run()) {
        if (!*run) return base::fail(std::move(run->error()));
        const ByteView prefix = (*run)->prefix;
        for (const ByteView rest : (*run)->keys) {
            const std::size_t size = prefix.size() + rest.size();
            std::uint8_t first = 0;
            if (size > 0) key_bytes(prefix, rest, 0, 1, &first);
            if (size > 0 && stop_at && first >= *stop_at) {
                filler.flush();
                return any;
            }
            if (size != kAdjacencyKeyLen || (first != 'O' && first != 'I')) {
                Bytes whole(size);
                key_bytes(prefix, rest, 0, size, whole.data());
                return base::fail(malformed_key("adjacency", whole));
            }
            key_bytes(prefix, rest, 0, kAdjacencyKeyLen, key);
            any = true;
            Uuid node, edge;
            std::memcpy(node.bytes.data(), key + 1, 16);
            std::memcpy(edge.bytes.data(), key + 37, 16);
            filler.add(node, edge);
        }
    }
    filler.flush();
    return any;
}

}  // namespace

DbResult<Storage::LoadedAdjacency> Storage::load_adjacency() {
    LoadedAdjacency loaded;
    bool pending = TRY(adjacency_rebuild_pending());
    if (!pending) {
        // The incoming keys ("I...") and the outgoing ones ("O...") are read into their maps on
        // two threads. Of two failures the one of the part that comes first in key order is
        // reported, as a single scan from the first key would. Each map is sized up front for
        // the nodes that can have a list in it (no more than the stored nodes or edges), when
        // the catalog holds their counts.
        std::size_t expected = 0;
        auto nodes = get_meta_u64(catalog(), kNodeCountMeta);
        auto edges = get_meta_u64(catalog(), kEdgeCountMeta);
        if (nodes && *nodes && edges && *edges) expected = static_cast<std::size_t>(std::min(**nodes, **edges));
        auto read_part = [this, expected](bool low, AdjacencyMap& map) -> DbResult<bool> {
            if (expected) base::make_table_room(map, expected);
            const auto hold = engine_->hold_reads();  // the scan writes nothing
            if (low) return read_adjacency_part(*adjacency().iter(), std::uint8_t{'O'}, map);
            return read_adjacency_part(*adjacency().range(Bytes{'O'}), std::nullopt, map);
        };
        std::optional<DbResult<bool>> high;
        base::SideThread beside("vetch-adjacency", [&] { high.emplace(read_part(false, loaded.outgoing)); });
        auto low = read_part(true, loaded.incoming);
        beside.join();
        if (!low) return base::fail(std::move(low.error()));
        if (!*high) return base::fail(std::move(high->error()));
        if (*low || **high) {
            VLOG_INFO("vetchdb::graph", "Loaded adjacency for {} outgoing and {} incoming nodes",
                      loaded.outgoing.size(), loaded.incoming.size());
            return loaded;
        }
        loaded = {};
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
