// The graph's writers over a write unit. See graph_writes.hpp for the contract.
#include "storage/graph_writes.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/free_aside.hpp"
#include "base/log.hpp"
#include "base/side_thread.hpp"
#include "base/table_growth.hpp"
#include "storage/key_order.hpp"

namespace vetchdb::storage {

namespace {

constexpr std::string_view kEntities = "entities";
constexpr std::string_view kEdges = "edges";
constexpr std::string_view kHistory = "history";
constexpr std::string_view kIndexes = "indexes";
constexpr std::string_view kAdjacency = "adjacency";
constexpr std::string_view kPropIdx = "prop_idx_v2";
constexpr std::string_view kVersionedEdges = "versioned_edges";
constexpr std::string_view kVersionedEdgesCurrent = "versioned_edges_current";

// The threads that stage parts of a large write beside the caller's part.
constexpr std::string_view kStageThreadName = "vetchdb-stage";
// Property-index entries from which their reads and edits run in two halves at once.
constexpr std::size_t kEditInHalvesFrom = 4096;

// A bulk batch of new ids, and the property-index entries of a write set, stage on several
// threads only from this many times as many as a write set's records do. Below that the
// threads' starts and hand-offs cost more than they save: for bulk batches of 10,000 nodes
// (20,000 entries) the entries took 15-21 ms of wall time a batch on four threads and 5-8 ms on
// one, and batches of 10,000 edges 7-24 ms on three threads and 5-7 ms on one, on a machine with
// more runnable threads than cores.
constexpr std::size_t kBatchPartsFactor = 8;

std::size_t batch_in_parts_from(std::size_t in_parts_from) {
    return in_parts_from > SIZE_MAX / kBatchPartsFactor ? SIZE_MAX : in_parts_from * kBatchPartsFactor;
}

// The thread that applies a long list of adjacency changes to the outgoing map.
constexpr std::string_view kAdjacencyThreadName = "vetchdb-adjmap";

Uuid uuid_at(const std::uint8_t* p) {
    Uuid id;
    std::memcpy(id.bytes.data(), p, 16);
    return id;
}

thread_local std::uint64_t t_adjacency_entries_read = 0;
thread_local std::uint64_t t_secondary_changes_moved = 0;

void remove_all(AdjacencyList& list, const Uuid& id) {
    t_adjacency_entries_read += list.size();
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

void add_once(AdjacencyList& list, const Uuid& id) {
    t_adjacency_entries_read += list.size();
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

DbResult<std::optional<Node>> stored_node(WriteUnit& unit, const Uuid& id) {
    auto bytes = TRY(unit.get(kEntities, node_key(id)));
    if (!bytes) return std::optional<Node>{};
    return std::optional<Node>(TRY(Node::from_msgpack(*bytes)));
}

DbResult<std::optional<Edge>> stored_edge(WriteUnit& unit, const Uuid& id) {
    auto bytes = TRY(unit.get(kEdges, edge_key(id)));
    if (!bytes) return std::optional<Edge>{};
    return std::optional<Edge>(TRY(Edge::from_msgpack(*bytes)));
}

void stage_property_index(GraphWrite& write, std::string_view name, const PropertyValue& value, const Uuid& id,
                          bool add) {
    if (auto key = prop_index_key(name, value)) {
        auto& shard = write.property_index_edits[GraphWrite::index_edit_shard(*key)];
        shard[std::move(*key)].emplace_back(id, add);
    }
}

// Empties the staged property-index edits (many are freed on a thread of their own).
void drop_property_index_edits(GraphWrite& write) {
    if (write.property_index_edit_count() >= base::kFreeAsideFrom)
        base::free_aside(std::exchange(write.property_index_edits, {}));
    for (auto& shard : write.property_index_edits) shard.clear();
}

// Moves the staged property-index edits into the unit, reading the entries in key order with
// WriteUnit::get_all (a batch of new values, which sort together, costs a walk of one leaf
// rather than one descent each). Many entries are read and edited in two halves at once (the
// reads touch nothing of the unit: the property-index tree is not counted and, unless staged
// before in the same unit, has no writes pending); the edits reach the unit in key
// order (the order the engine applies them in, so it need not sort them), and the first entry
// in that order that fails is the error returned.
DbResult<void> stage_property_index_edits(GraphWrite& write, std::size_t halves_from = kEditInHalvesFrom) {
    std::vector<GraphWrite::IndexEdits::iterator> entries;
    {
        std::vector<GraphWrite::IndexEdits::iterator> listed;
        listed.reserve(write.property_index_edit_count());
        for (auto& shard : write.property_index_edits)
            for (auto it = shard.begin(); it != shard.end(); ++it) listed.push_back(it);
        const auto order = byte_order(listed.size(), [&](std::uint32_t i) { return ByteView(listed[i]->first); });
        entries.reserve(listed.size());
        for (std::uint32_t i : order) entries.push_back(listed[i]);
    }
    std::vector<std::optional<DbResult<IdListEdit>>> edited(entries.size());
    // Lists an earlier staging of this unit put fresh are indexed by the first read, which
    // only one thread may do.
    const std::size_t halves = entries.size() < halves_from || write.unit.has_writes(kPropIdx) ? 1 : 2;
    base::in_slices(kStageThreadName, entries.size(), halves, [&](std::size_t begin, std::size_t end) {
        std::vector<ByteView> keys;
        keys.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) keys.emplace_back(entries[i]->first);
        auto stored = write.unit.get_all(kPropIdx, keys);
        for (std::size_t k = 0; k < stored.values.size(); ++k) {
            edited[begin + k].emplace(id_list_edited(stored.values[k], entries[begin + k]->second));
            if (!*edited[begin + k]) return;  // the entries after it are never reached
        }
        if (stored.error) edited[begin + stored.values.size()].emplace(base::fail(std::move(*stored.error)));
    });
    // The keys are distinct, so a rewritten list is put fresh: the unit files it without an index
    // insert per key (a key an earlier staging of this unit put is folded into that write), and
    // the lists reach the engine in the key order they are staged in.
    write.unit.reserve(kPropIdx, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        IdListEdit edit = TRY(std::move(*edited[i]));
        if (edit.kind == IdListEdit::Kind::None) continue;
        const Bytes& key = entries[i]->first;
        if (edit.kind == IdListEdit::Kind::Remove) {
            write.unit.remove(kPropIdx, key);
        } else {
            write.unit.put_fresh(kPropIdx, key, edit.bytes);
        }
    }
    drop_property_index_edits(write);
    return {};
}

void unindex_one(GraphWrite& write, std::string_view label, const std::string& name, const PropertyValue& value,
                 const Uuid& id) {
    if (write.note_secondary) write.effects.secondary.push_back({false, std::string(label), name, value, id});
}

// Closes the current version of an edge at T (no current version: nothing to close).
DbResult<void> close_edge_version(GraphWrite& write, const Uuid& id, std::uint64_t t) {
    WriteUnit& unit = write.unit;
    Bytes current_key = edge_key(id);
    auto current = TRY(unit.get(kVersionedEdgesCurrent, current_key));
    if (!current) return {};
    auto version = TRY(VersionedEdge::from_msgpack(*current));
    version.valid_to = t;
    unit.put(kVersionedEdges, versioned_edge_key(id, version.version), TRY(version.to_msgpack()));
    write.edges_versioned.insert(id);
    unit.remove(kVersionedEdgesCurrent, std::move(current_key));
    return {};
}

// The vectors of an edge ("e:" + edge id + ":" + model in "embeddings") go with the edge.
// They never enter a vector index, so no index is cleared.
DbResult<void> remove_edge_embeddings(WriteUnit& unit, const Uuid& id) {
    auto embeddings = TRY(unit.scan_prefix("embeddings", edge_embedding_key(id, "")));
    for (const auto& [key, _] : embeddings) unit.remove("embeddings", key);
    return {};
}

// Whether any edge holds a vector (most graphs have none: a deletion of many edges then spares
// itself one scan per edge).
DbResult<bool> any_edge_embedding(WriteUnit& unit) {
    return !TRY(unit.scan_prefix("embeddings", as_view(std::string_view("e:")), 1)).empty();
}

// The newest version of an edge in "versioned_edges" (pending ones included), none when it
// has none.
DbResult<std::optional<VersionedEdge>> newest_edge_version(GraphWrite& write, const Uuid& id) {
    const std::string prefix_text = id.to_string() + ":v";
    const ByteView prefix = as_view(prefix_text);
    std::optional<Bytes> newest;
    if (write.edges_versioned.contains(id)) {
        auto versions = TRY(write.unit.scan_prefix(kVersionedEdges, prefix));
        if (!versions.empty()) newest = std::move(versions.back().second);
    } else {
        auto scan = write.storage().versioned_edges().scan_prefix(prefix);
        while (auto item = scan->next()) {
            if (!*item) return base::fail(std::move(item->error()));
            newest = std::move((*item)->second);
        }
    }
    if (!newest) return std::optional<VersionedEdge>{};
    return std::optional<VersionedEdge>(TRY(VersionedEdge::from_msgpack(*newest)));
}

// Stages the version of `edge` written at T. `ids` New: the edge's id was drawn at random just
// now, so it has no version to close or reopen and none is looked for (version 1); with
// `new_noted`, the caller notes such an edge in write.edges_versioned itself.
DbResult<void> stage_edge_version(GraphWrite& write, const Edge& edge, std::uint64_t t,
                                  BatchIds ids = BatchIds::MayExist, bool new_noted = false) {
    WriteUnit& unit = write.unit;
    if (ids == BatchIds::New) {
        // Version one, encoded from `edge` where it is.
        auto bytes = TRY(VersionedEdge::encode(edge.id, 1, t, edge, t, std::nullopt, std::nullopt));
        unit.put_fresh(kVersionedEdges, fixed_versioned_edge_key(edge.id, 1), bytes);
        if (!new_noted) write.edges_versioned.insert(edge.id);
        unit.put_fresh(kVersionedEdgesCurrent, fixed_edge_key(edge.id), bytes);
        write.note_timestamp(t);
        return {};
    }
    VersionedEdge next{edge.id, 1, t, edge, t, std::nullopt, std::nullopt};
    std::optional<Bytes> current;
    if (ids == BatchIds::MayExist) current = TRY(unit.get(kVersionedEdgesCurrent, edge_key(edge.id)));
    if (current) {
        auto version = TRY(VersionedEdge::from_msgpack(*current));
        if (version.timestamp >= t) {
            // The same write again (a redo) or an older one: no new version, same data.
            version.edge_data = edge;
            next = std::move(version);
        } else {
            version.valid_to = t;
            unit.put(kVersionedEdges, versioned_edge_key(edge.id, version.version), TRY(version.to_msgpack()));
            next.version = version.version + 1;
            next.prev_version = version.version;
        }
    } else if (ids == BatchIds::MayExist) {
        if (auto newest = TRY(newest_edge_version(write, edge.id))) {
            if (newest->timestamp >= t) {
                // A replayed write of an edge deleted since: its version opens again (the
                // replayed deletion closes it again), so a redo adds no version.
                newest->edge_data = edge;
                newest->valid_to.reset();
                next = std::move(*newest);
            } else {
                // A deleted edge written again keeps its closed versions.
                next.version = newest->version + 1;
                next.prev_version = newest->version;
            }
        }
    }
    auto bytes = TRY(next.to_msgpack());
    unit.put(kVersionedEdges, versioned_edge_key(edge.id, next.version), bytes);
    write.edges_versioned.insert(edge.id);
    unit.put(kVersionedEdgesCurrent, edge_key(edge.id), std::move(bytes));
    write.note_timestamp(next.timestamp);
    return {};
}

// `ids` New: the edge's id was drawn at random just now, so its keys are put fresh.
void stage_adjacency(WriteUnit& unit, const Edge& e, std::uint32_t type_id, bool present,
                     BatchIds ids = BatchIds::MayExist) {
    const auto out = fixed_adjacency_key(Direction::Outgoing, e.source, type_id, e.target, e.id);
    const auto in = fixed_adjacency_key(Direction::Incoming, e.target, type_id, e.source, e.id);
    if (present && ids == BatchIds::New) {
        unit.put_fresh(kAdjacency, out, {});
        unit.put_fresh(kAdjacency, in, {});
    } else if (present) {
        unit.put(kAdjacency, out, {});
        unit.put(kAdjacency, in, {});
    } else {
        unit.remove(kAdjacency, out);
        unit.remove(kAdjacency, in);
    }
}

// The type ids of a run of edges, each looked up in the interner once per stretch of one type
// (the edges of a load mostly share a type). The edges must outlive it.
class EdgeTypeIds {
public:
    explicit EdgeTypeIds(Storage& storage) : storage_(storage) {}
    DbResult<std::uint32_t> of(const Edge& edge) {
        if (!last_ || *last_ != edge.edge_type) {
            id_ = TRY(storage_.edge_types().intern(storage_.catalog(), edge.edge_type));
            last_ = &edge.edge_type;
        }
        return id_;
    }

private:
    Storage& storage_;
    const std::string* last_ = nullptr;
    std::uint32_t id_ = 0;
};

// Stages `edge` over whatever record its id has (none is looked for when `ids` is New): when
// the stored record's type, source or target differ, its adjacency keys and in-memory entries
// go first.
DbResult<void> stage_edge_record(GraphWrite& write, const Edge& edge, BatchIds ids, EdgeTypeIds& types) {
    Storage& storage = write.storage();
    std::uint32_t type_id = TRY(types.of(edge));
    std::optional<Edge> old;
    if (ids == BatchIds::MayExist) old = TRY(stored_edge(write.unit, edge.id));
    if (old) {
        if (old->edge_type != edge.edge_type || old->source != edge.source || old->target != edge.target) {
            std::uint32_t old_type = TRY(storage.edge_types().intern(storage.catalog(), old->edge_type));
            stage_adjacency(write.unit, *old, old_type, false);
            write.effects.adjacency.push_back({AdjacencyChange::Kind::RemoveOutgoing, old->source, edge.id});
            write.effects.adjacency.push_back({AdjacencyChange::Kind::RemoveIncoming, old->target, edge.id});
        }
    }
    if (ids == BatchIds::New) {
        write.unit.put_new(kEdges, edge_key(edge.id), TRY(edge.to_msgpack()));
    } else {
        write.unit.put(kEdges, edge_key(edge.id), TRY(edge.to_msgpack()));
    }
    stage_adjacency(write.unit, edge, type_id, true, ids);
    write.effects.adjacency.push_back({AdjacencyChange::Kind::AddOutgoing, edge.source, edge.id});
    write.effects.adjacency.push_back({AdjacencyChange::Kind::AddIncoming, edge.target, edge.id});
    return {};
}

DbResult<void> close_node_version(WriteUnit& unit, const Uuid& id, std::uint64_t t) {
    auto current = TRY(current_node_version(unit, id));
    if (!current) return {};
    auto version = TRY(decode_node_version(TRY(unit.get(kHistory, version_key(id, *current))), id, *current));
    if (version.valid_to) return {};
    version.valid_to = t;
    unit.put(kHistory, version_key(id, *current), TRY(version.to_msgpack()));
    return {};
}

// Room in the unit for what a write set's written nodes and edges stage.
void reserve_write_set(WriteUnit& unit, const WriteSetView& set) {
    if (!set.nodes.empty()) {
        unit.reserve(kEntities, set.nodes.size());
        unit.reserve(kHistory, 3 * set.nodes.size());  // version, current pointer, version list
        unit.reserve(kIndexes, set.nodes.size());
    }
    if (!set.edges.empty()) {
        unit.reserve(kEdges, set.edges.size());
        unit.reserve(kAdjacency, 2 * set.edges.size());
        unit.reserve(kVersionedEdges, set.edges.size());
        unit.reserve(kVersionedEdgesCurrent, set.edges.size());
    }
}

// One gathered adjacency entry of a node being deleted.
struct Gathered {
    std::uint32_t type_id;
    Uuid other;
    Uuid edge;
    bool outgoing;
};

DbResult<std::vector<Gathered>> gather(WriteUnit& unit, const Uuid& id, std::size_t limit) {
    std::vector<Gathered> out;
    for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
        if (out.size() >= limit) break;
        auto entries = TRY(unit.scan_prefix(kAdjacency, adjacency_prefix(dir, id), limit - out.size()));
        for (const auto& [key, _] : entries) {
            if (key.size() != kAdjacencyKeyLen || (key[0] != 'O' && key[0] != 'I'))
                return base::fail(malformed_key(kAdjacency, key));
            out.push_back({static_cast<std::uint32_t>(read_be(key.data() + 17, 4)), uuid_at(key.data() + 21),
                           uuid_at(key.data() + 37), dir == Direction::Outgoing});
        }
    }
    return out;
}

}  // namespace

namespace {

using Kind = AdjacencyChange::Kind;

// A node that takes at least this many adds and removes in one batch has its list indexed for
// the batch; fewer changes scan the list, which costs less than building an index of it.
constexpr std::size_t kIndexListFrom = 32;
static_assert(kIndexListFrom <= UINT8_MAX);
// Most counters of the table that sorts out the nodes below that mark (a byte each).
constexpr std::size_t kMostRoughCounts = std::size_t{1} << 22;

// Applies the changes of one map, in order: `add` and `remove` are that map's kinds.
//
// An add scans the node's list and a remove rewrites it, so a node that takes many changes in
// one batch (a hub gaining an edge from every new node) would cost the batch time quadratic in
// its list. Such a node gets, on its first change, an index of its list (edge id -> position)
// that answers each later change by a probe: an add appends, a remove only marks the entry, and
// each list with marks is compacted once at the end. The lists end as the changes one at a time
// leave them (an edge removed and added again moves to the end). A list that already holds an
// edge twice is left to the scans, which treat duplicates exactly.
class MapChanges {
public:
    MapChanges(AdjacencyMap& map, Kind add, Kind remove) : map_(map), add_(add), remove_(remove) {}
    MapChanges(const MapChanges&) = delete;
    MapChanges& operator=(const MapChanges&) = delete;

    void apply(std::span<const AdjacencyChange> changes) {
        find_busy_nodes(changes);
        for (const auto& c : changes) {
            if (c.kind == add_) {
                if (auto* index = index_of(c.node, true)) {
                    add_indexed(*index, c.edge);
                } else {
                    add_once(entry(c.node), c.edge);
                }
            } else if (c.kind == remove_) {
                if (auto* index = index_of(c.node, false)) {
                    remove_indexed(*index, c.edge);
                } else if (auto it = map_.find(c.node); it != map_.end()) {
                    remove_all(it->second, c.edge);
                }
            } else if (c.kind == Kind::EnsureNode) {
                entry(c.node);
            } else if (c.kind == Kind::EraseNode) {
                map_.erase(c.node);
                if (auto it = indexes_.find(c.node); it != indexes_.end()) it->second.reset();
            }
        }
        for (auto& [node, index] : indexes_) {
            if (!index || index->removed_count == 0) continue;
            index->list = &map_.find(node)->second;
            compact(*index);
        }
    }

private:
    // The node's list, made empty when it has none. The map never grows inside absl (see
    // base/table_growth.hpp): it outlives the write and must stay whole if memory runs out.
    AdjacencyList& entry(const Uuid& node) {
        if (auto it = map_.find(node); it != map_.end()) return it->second;
        base::make_table_room(map_, map_.size() + 1);
        return map_.try_emplace(node).first->second;
    }

    struct ListIndex {
        AdjacencyList* list;  // the map's entry, found again at each use (an insertion may move it)
        absl::flat_hash_map<Uuid, std::size_t, MixedUuidHash> position;  // listed, not removed
        std::vector<bool> removed;                                          // by position
        std::size_t removed_count = 0;
        bool exact = true;  // false: the list held a duplicate, so it is left to the scans
    };

    // The nodes of this map that take at least kIndexListFrom changes, each with no index yet.
    // Most batches have none or a few among many nodes, so the changes are first counted in
    // a table of small counters by a hash of their node: a counter reaches the mark only when
    // the nodes that share it take that many changes together. Only the changes whose counter
    // did are then counted by node.
    void find_busy_nodes(std::span<const AdjacencyChange> changes) {
        if (changes.size() < kIndexListFrom) return;
        const std::size_t slots = std::bit_ceil(std::min(changes.size(), kMostRoughCounts));
        std::vector<std::uint8_t> rough(slots, 0);
        auto slot = [&](const Uuid& node) -> std::uint8_t& { return rough[MixedUuidHash{}(node) & (slots - 1)]; };
        for (const auto& c : changes)
            if (c.kind == add_ || c.kind == remove_) {
                std::uint8_t& count = slot(c.node);
                if (count < kIndexListFrom) ++count;
            }
        absl::flat_hash_map<Uuid, std::size_t, MixedUuidHash> counts;
        for (const auto& c : changes)
            if ((c.kind == add_ || c.kind == remove_) && slot(c.node) == kIndexListFrom) ++counts[c.node];
        for (const auto& [node, count] : counts)
            if (count >= kIndexListFrom) indexes_.try_emplace(node);
    }

    // The index of a busy node's list, built on its first use; none for a node that is not
    // busy, whose list holds a duplicate, or (when `create` is false) that has no entry.
    ListIndex* index_of(const Uuid& node, bool create) {
        if (indexes_.empty()) return nullptr;
        auto it = indexes_.find(node);
        if (it == indexes_.end()) return nullptr;
        auto& index = it->second;
        if (!index) {
            AdjacencyList* list;
            if (create) {
                list = &entry(node);
            } else {
                auto entry = map_.find(node);
                if (entry == map_.end()) return nullptr;
                list = &entry->second;
            }
            index.emplace();
            index->list = list;
            index->position.reserve(list->size());
            index->removed.assign(list->size(), false);
            t_adjacency_entries_read += list->size();
            for (std::size_t i = 0; i < list->size() && index->exact; ++i)
                index->exact = index->position.emplace((*list)[i], i).second;
        } else if (index->exact) {
            index->list = &map_.find(node)->second;  // listed since the index was built
        }
        return index->exact ? &*index : nullptr;
    }

    static void add_indexed(ListIndex& index, const Uuid& edge) {
        if (!index.position.emplace(edge, index.list->size()).second) return;
        index.list->push_back(edge);
        index.removed.push_back(false);
    }

    static void remove_indexed(ListIndex& index, const Uuid& edge) {
        auto it = index.position.find(edge);
        if (it == index.position.end()) return;
        index.removed[it->second] = true;
        ++index.removed_count;
        index.position.erase(it);
    }

    static void compact(ListIndex& index) {
        std::size_t kept = 0;
        auto& list = *index.list;
        t_adjacency_entries_read += list.size();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (!index.removed[i]) list[kept++] = list[i];
        list.resize(kept);
    }

    AdjacencyMap& map_;
    Kind add_;
    Kind remove_;
    absl::flat_hash_map<Uuid, std::optional<ListIndex>, MixedUuidHash> indexes_;
};

void apply_to_map(std::span<const AdjacencyChange> changes, AdjacencyMap& map, Kind add, Kind remove) {
    MapChanges(map, add, remove).apply(changes);
}

}  // namespace

std::uint64_t adjacency_entries_read_on_this_thread() { return t_adjacency_entries_read; }

std::uint64_t secondary_changes_moved_on_this_thread() { return t_secondary_changes_moved; }

void apply_adjacency_changes(std::span<const AdjacencyChange> changes, AdjacencyMap& outgoing,
                             AdjacencyMap& incoming, std::size_t beside_from) {
    // Room for every node a batch adds, so the maps grow once rather than rehash step by step.
    // A map that must grow at least doubles: a load of many batches rehashes each map a few
    // times in all, not once per batch.
    const auto ensured = static_cast<std::size_t>(
        std::count_if(changes.begin(), changes.end(), [](const auto& c) { return c.kind == Kind::EnsureNode; }));
    auto make_room = [ensured](AdjacencyMap& map) {
        if (ensured != 0) base::make_table_room(map, map.size() + ensured);
    };
    // Each map sees the changes that concern it in order; the maps are independent, so they
    // may be applied one after the other or at once.
    if (changes.size() >= beside_from) {
        base::SideThread outgoing_side(kAdjacencyThreadName, [&] {
            make_room(outgoing);
            apply_to_map(changes, outgoing, Kind::AddOutgoing, Kind::RemoveOutgoing);
        });
        make_room(incoming);
        apply_to_map(changes, incoming, Kind::AddIncoming, Kind::RemoveIncoming);
        outgoing_side.join();
        return;
    }
    make_room(outgoing);
    apply_to_map(changes, outgoing, Kind::AddOutgoing, Kind::RemoveOutgoing);
    make_room(incoming);
    apply_to_map(changes, incoming, Kind::AddIncoming, Kind::RemoveIncoming);
}

std::size_t GraphWrite::index_edit_shard(ByteView key) {
    // A hash of its own, not the maps': a shard's keys then spread over all of its map's slots.
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    return std::hash<std::string_view>{}(bytes) % kIndexEditShards;
}

std::size_t GraphWrite::property_index_edit_count() const {
    std::size_t n = 0;
    for (const auto& shard : property_index_edits) n += shard.size();
    return n;
}

GraphWrite::~GraphWrite() {
    if (property_index_edit_count() + edges_versioned.size() >= base::kFreeAsideFrom)
        base::free_aside(std::move(property_index_edits), std::move(edges_versioned));
}

DbResult<void> commit_graph_write(GraphWrite& write) {
    TRY(stage_property_index_edits(write));
    TRY(write.unit.commit());
    if (auto t = write.max_timestamp()) raise_next_timestamp_after_commit(write.storage().catalog(), saturating_next(*t));
    return {};
}

DbResult<std::optional<std::uint64_t>> current_node_version(WriteUnit& unit, const Uuid& id) {
    auto version = decode_current_version(TRY(unit.get(kHistory, current_version_key(id))), id);
    if (version) return std::optional<std::uint64_t>(*version);
    if (version.error().kind() == DbErrorKind::NodeNotFound) return std::optional<std::uint64_t>{};
    return base::fail(std::move(version.error()));
}

std::vector<std::pair<std::string, PropertyValue>> changed_properties(const PropertyMap& old_props,
                                                                      const PropertyMap& new_props) {
    std::vector<std::pair<std::string, PropertyValue>> out;
    for (const auto& [name, value] : old_props) {
        auto it = new_props.find(name);
        if (it == new_props.end() || !(it->second == value)) out.emplace_back(name, value);
    }
    return out;
}

namespace {

// index_node_properties in two halves: the typed entries, and the secondary changes.
void stage_index_entries(GraphWrite& write, const Node& node) {
    for (const auto& [name, value] : node.properties) stage_property_index(write, name, value, node.id, true);
}

// stage_index_entries of each of `nodes`, in order, for a staging in parts from `in_parts_from`.
// From batch_in_parts_from(in_parts_from) nodes the entry keys are built in slices side by side,
// then each shard of the edits is filled on a thread of its own: a key lies in one shard, which
// takes its edits in node order, as one thread would.
void stage_index_entries_of(GraphWrite& write, std::span<const Node> nodes, std::size_t in_parts_from) {
    if (nodes.size() < batch_in_parts_from(in_parts_from)) {
        for (const Node& node : nodes) stage_index_entries(write, node);
        return;
    }
    std::vector<std::size_t> first(nodes.size() + 1, 0);  // the position of each node's first key
    for (std::size_t i = 0; i < nodes.size(); ++i) first[i + 1] = first[i] + nodes[i].properties.size();
    std::vector<std::optional<Bytes>> keys(first.back());
    std::vector<std::uint8_t> shard_of(first.back());
    constexpr std::size_t shards = GraphWrite::kIndexEditShards;
    base::in_slices(kStageThreadName, nodes.size(), shards, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::size_t k = first[i];
            for (const auto& [name, value] : nodes[i].properties) {
                keys[k] = prop_index_key(name, value);
                if (keys[k]) shard_of[k] = static_cast<std::uint8_t>(GraphWrite::index_edit_shard(*keys[k]));
                ++k;
            }
        }
    });
    base::in_slices(kStageThreadName, shards, shards, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            GraphWrite::IndexEdits& edits = write.property_index_edits[s];
            for (std::size_t i = 0; i < nodes.size(); ++i)
                for (std::size_t k = first[i]; k < first[i + 1]; ++k)
                    if (keys[k] && shard_of[k] == s) edits[std::move(*keys[k])].emplace_back(nodes[i].id, true);
        }
    });
}

// The secondary-index changes of `nodes`' properties, in order (none when the write notes none);
// `fresh`: nothing was stored under their ids before this write.
void note_secondary_entries(GraphWrite& write, std::span<const Node> nodes, bool fresh) {
    if (!write.note_secondary) return;
    auto& secondary = write.effects.secondary;
    std::size_t count = 0;
    for (const Node& node : nodes) count += node.properties.size();
    // Grown by at least doubling: the one-node writers call this once per node.
    if (secondary.capacity() - secondary.size() < count) {
        t_secondary_changes_moved += secondary.size();
        secondary.reserve(std::max(secondary.size() + count, 2 * secondary.capacity()));
    }
    for (const Node& node : nodes)
        for (const auto& [name, value] : node.properties)
            secondary.push_back({true, node.label, name, value, node.id, fresh});
}

}  // namespace

DbResult<void> index_node_properties(GraphWrite& write, const Node& node, bool fresh) {
    stage_index_entries(write, node);
    note_secondary_entries(write, {&node, 1}, fresh);
    return {};
}

DbResult<void> unindex_node_properties(GraphWrite& write, std::string_view label, const PropertyMap& properties,
                                       const Uuid& id) {
    for (const auto& [name, value] : properties) {
        stage_property_index(write, name, value, id, false);
        unindex_one(write, label, name, value, id);
    }
    return {};
}

DbResult<void> unindex_stale_properties(GraphWrite& write, const Node& node) {
    auto stored = TRY(stored_node(write.unit, node.id));
    if (!stored) return {};
    if (stored->label != node.label) return unindex_node_properties(write, stored->label, stored->properties, node.id);
    for (auto& [name, value] : changed_properties(stored->properties, node.properties)) {
        stage_property_index(write, name, value, node.id, false);
        unindex_one(write, stored->label, name, value, node.id);
    }
    return {};
}

DbResult<void> write_node(GraphWrite& write, const Node& node, bool skip_index, std::uint64_t now) {
    bool existed = TRY(write.unit.contains(kEntities, node_key(node.id)));
    if (!skip_index) TRY(unindex_stale_properties(write, node));
    write.unit.put(kEntities, node_key(node.id), TRY(node.to_msgpack()));
    write.effects.adjacency.push_back({AdjacencyChange::Kind::EnsureNode, node.id});
    if (!skip_index) TRY(index_node_properties(write, node, !existed));
    write.effects.last_writes.emplace_back(node.id, now);
    if (!existed) ++write.effects.change_count;
    return {};
}

namespace {

// write_node_version without noting the timestamp.
DbResult<void> stage_written_node(WriteUnit& unit, const Node& node, std::uint64_t t, BatchIds ids,
                                  NodeVersionTrees trees = NodeVersionTrees::All) {
    std::optional<std::uint64_t> current;
    if (ids == BatchIds::MayExist) current = TRY(current_node_version(unit, node.id));
    if (!current) return stage_first_node_version(unit, node, t, ids, trees);
    auto stored = TRY(decode_node_version(TRY(unit.get(kHistory, version_key(node.id, *current))), node.id, *current));
    VersionedNode previous = stored;
    if (!previous.valid_to) previous.valid_to = t;  // a deleted node keeps its deletion time
    VersionedNode next{stored.id, stored.version + 1, t, node, stored.version, t, std::nullopt};
    return stage_node_version(unit, node, next, previous, BatchIds::MayExist, trees);
}

}  // namespace

DbResult<void> write_node_version(GraphWrite& write, const Node& node, std::uint64_t t, BatchIds ids) {
    TRY(stage_written_node(write.unit, node, t, ids));
    write.note_timestamp(t);
    return {};
}

namespace {

using IdSet = absl::flat_hash_set<Uuid, MixedUuidHash>;

// write_edge, where the ids of `staged` are nodes this write has already staged as written
// (stored, as far as the write's later steps see): an end point among them is not looked up.
DbResult<void> write_edge_beside(GraphWrite& write, const Edge& edge, std::uint64_t t, BatchIds ids,
                                 const IdSet& staged, EdgeTypeIds& types) {
    for (const Uuid& end : {edge.source, edge.target})
        if (!staged.contains(end) && !TRY(write.unit.contains(kEntities, node_key(end))))
            return base::fail(DbError::node_not_found(end.to_string()));
    TRY(stage_edge_record(write, edge, ids, types));
    TRY(stage_edge_version(write, edge, t, ids));
    write.effects.last_writes.emplace_back(edge.source, t);
    write.effects.last_writes.emplace_back(edge.target, t);
    ++write.effects.change_count;
    return {};
}

}  // namespace

DbResult<void> write_edge(GraphWrite& write, const Edge& edge, std::uint64_t t, BatchIds ids) {
    EdgeTypeIds types(write.storage());
    return write_edge_beside(write, edge, t, ids, IdSet{}, types);
}

DbResult<void> mark_edge_deleted(GraphWrite& write, const Uuid& id, std::uint64_t t) {
    auto edge = TRY(stored_edge(write.unit, id));
    if (!edge) return base::fail(DbError::edge_not_found(id.to_string()));
    if (!TRY(write.unit.contains(kVersionedEdgesCurrent, edge_key(id))))
        VLOG_DEBUG("vetchdb::graph", "mark_edge_deleted: no MVCC record for edge {} (legacy)", id.to_string());
    TRY(close_edge_version(write, id, t));
    TRY(remove_edge_embeddings(write.unit, id));
    Storage& storage = write.storage();
    std::uint32_t type_id = TRY(storage.edge_types().intern(storage.catalog(), edge->edge_type));
    write.unit.remove(kEdges, edge_key(id));
    stage_adjacency(write.unit, *edge, type_id, false);
    write.effects.adjacency.push_back({AdjacencyChange::Kind::RemoveOutgoing, edge->source, id});
    write.effects.adjacency.push_back({AdjacencyChange::Kind::RemoveIncoming, edge->target, id});
    write.effects.last_writes.emplace_back(edge->source, t);
    write.effects.last_writes.emplace_back(edge->target, t);
    ++write.effects.change_count;
    write.note_timestamp(t);
    VLOG_DEBUG("vetchdb::graph", "Deleted edge {} ({} -> {})", id.to_string(), edge->source.to_string(),
               edge->target.to_string());
    return {};
}

DbResult<void> delete_node(GraphWrite& write, const Uuid& id, std::uint64_t t, const BatchDone& batch_done) {
    auto node = TRY(stored_node(write.unit, id));
    if (!node) return base::fail(DbError::node_not_found(id.to_string()));

    // Inside a write set everything lands in one unit: one gathering pass takes all entries
    // (a bounded pass would rescan the entries already removed in the unit each time).
    const std::size_t limit = batch_done ? kDeleteBatchLimit : SIZE_MAX;
    const bool edge_vectors = TRY(any_edge_embedding(write.unit));
    for (;;) {
        auto entries = TRY(gather(write.unit, id, limit));
        if (entries.empty()) break;
        for (const auto& g : entries) {
            // The edge's two keys, whichever side of it this node is on.
            Uuid source = g.outgoing ? id : g.other, target = g.outgoing ? g.other : id;
            write.unit.remove(kAdjacency, adjacency_key(Direction::Outgoing, source, g.type_id, target, g.edge));
            write.unit.remove(kAdjacency, adjacency_key(Direction::Incoming, target, g.type_id, source, g.edge));
            write.unit.remove(kEdges, edge_key(g.edge));
            TRY(close_edge_version(write, g.edge, t));
            if (edge_vectors) TRY(remove_edge_embeddings(write.unit, g.edge));
            write.effects.adjacency.push_back(
                {g.outgoing ? AdjacencyChange::Kind::RemoveIncoming : AdjacencyChange::Kind::RemoveOutgoing, g.other,
                 g.edge});
        }
        if (batch_done) TRY(batch_done(write));
    }

    TRY(unindex_node_properties(write, node->label, node->properties, id));

    auto embeddings = TRY(write.unit.scan_prefix("embeddings", as_view(id.to_string() + ":")));
    for (auto& [key, _] : embeddings) write.unit.remove("embeddings", std::move(key));
    if (!embeddings.empty()) write.effects.clear_vector_indexes = true;

    TRY(close_node_version(write.unit, id, t));
    write.note_timestamp(t);
    if (!TRY(write.unit.contains(kEntities, node_key(id)))) return base::fail(DbError::node_not_found(id.to_string()));
    write.unit.remove(kEntities, node_key(id));
    write.effects.last_writes.emplace_back(id, t);
    write.effects.adjacency.push_back({AdjacencyChange::Kind::EraseNode, id});
    ++write.effects.change_count;
    return {};
}

namespace {

// Where one part of a staging in parts stopped: the error of the first step that failed, placed
// in the order the one-thread staging runs its steps (stage, then item, then step within the
// item), so the error kept is the one that staging would return.
struct PartStop {
    enum Stage : std::uint8_t { Nodes, Edges, PropertyIndex, None };
    Stage stage = None;
    std::size_t item = 0;
    int step = 0;
    std::optional<DbError> error;

    auto place() const { return std::tuple(stage, item, step); }
    bool stopped() const { return stage != None; }
};

// The positions of `records` (nodes or edges) in the byte order of their ids. Every key that
// begins with a record's id, or with its text (whose order is the same), sorts in that order:
// trees staged in it reach the engine in key order, which it then finds done instead of sorting
// them while the commit waits.
template <class Record>
std::vector<std::uint32_t> id_order(std::span<const Record> records) {
    return byte_order(records.size(), [&](std::uint32_t i) { return ByteView(records[i].id.bytes); });
}

// The id order of some records, shared by the parts that stage in it: the first part to ask
// sorts them while the others that ask meanwhile wait for it, so each sort runs beside the parts
// that need none instead of before any part starts. A sort that throws is tried again by the
// next part to ask (each part throws what its own try threw).
template <class Record>
class SharedIdOrder {
public:
    explicit SharedIdOrder(std::span<const Record> records) : records_(records) {}
    const std::vector<std::uint32_t>& get() {
        std::lock_guard lock(mu_);
        if (!made_) {
            order_ = id_order(records_);
            made_ = true;
        }
        return order_;
    }

private:
    std::span<const Record> records_;
    std::mutex mu_;
    bool made_ = false;
    std::vector<std::uint32_t> order_;
};

// The written nodes and edges of a large write set, staged in parts that share no tree: the
// nodes' property-index entries (this thread, their reads in halves from `in_parts_from`
// entries); the nodes' secondary-index changes; the nodes' records; the nodes' versions and
// timestamp keys; the edges' records and adjacency; the edges' versions. Each part stages its
// trees in the order the one-thread staging does, so the same keys and values are staged, and
// settles the fresh keys of its trees before it ends; the effects are put in that staging's
// order as well. Before the parts start, the edges' end points that
// are not written nodes are checked in edge order (the node part stages only written nodes, so
// their answers do not depend on it), unless the caller has checked them (`ends_checked`); the
// edge parts stop before the first edge that fails.
DbResult<void> stage_written_in_parts(GraphWrite& write, const WriteSetView& set, std::uint64_t t, const IdSet& written,
                                      std::size_t in_parts_from) {
    WriteUnit& unit = write.unit;
    // Every tree the parts touch has its pending list before they start (none is added while
    // they run).
    unit.reserve(kPropIdx, 0);
    unit.reserve(kEntities, 0);

    // The nodes' effects come first in their lists: the record part puts their adjacency changes
    // before the edges' (it alone adds to that list while the parts run), the secondary part
    // their last-write times and then the edges' end points' (no other part adds to that list;
    // the edges' are taken out again when a part fails).
    WriteEffects& effects = write.effects;
    const std::size_t nodes_written_end = effects.last_writes.size() + set.nodes.size();
    if (!set.nodes.empty()) write.note_timestamp(t);

    PartStop ends;
    std::size_t edge_limit = set.edges.size();
    for (std::size_t i = 0; i < set.edges.size() && !set.ends_checked && !ends.stopped(); ++i) {
        for (const Uuid& end : {set.edges[i].source, set.edges[i].target}) {
            if (written.contains(end)) continue;
            auto stored = unit.contains(kEntities, node_key(end));
            if (!stored || !*stored) {
                ends = {PartStop::Edges, i, 0,
                        stored ? DbError::node_not_found(end.to_string()) : std::move(stored.error())};
                edge_limit = i;
                break;
            }
        }
    }
    auto edge_ids = [&](std::size_t i) { return i < set.new_edges ? BatchIds::New : BatchIds::MayExist; };
    const bool edges_all_new = edge_limit <= set.new_edges;
    // Every edge versioned is noted in write.edges_versioned: its set grows once instead of
    // step by step. When every edge is new, the version part (one of the two longest) never
    // reads the set, and a shorter part grows it and notes them instead.
    if (!edges_all_new) base::make_table_room(write.edges_versioned, write.edges_versioned.size() + edge_limit);
    // New records have no stored keys to merge with: their trees are staged in the byte order
    // of their ids (the adjacency keys, which begin with an end point, excepted).
    SharedIdOrder<Edge> edge_order(set.edges.first(edge_limit));

    PartStop records;
    base::SideThread record_part(kStageThreadName, [&] {
        effects.adjacency.reserve(effects.adjacency.size() + set.nodes.size() + 2 * set.edges.size());
        for (const Node& node : set.nodes) effects.adjacency.push_back({AdjacencyChange::Kind::EnsureNode, node.id});
        EdgeTypeIds types(write.storage());
        if (edges_all_new) {
            // The types are interned in list order (a new type's id is its order of first use),
            // up to the first that fails; then the records and adjacency keys in id order.
            std::vector<std::uint32_t> type_ids(edge_limit);
            std::size_t typed = 0;
            std::optional<DbError> type_error;
            for (; typed < edge_limit; ++typed) {
                auto type = types.of(set.edges[typed]);
                if (!type) {
                    type_error = std::move(type.error());
                    break;
                }
                type_ids[typed] = *type;
            }
            std::vector<std::uint32_t> typed_order;
            const std::vector<std::uint32_t>* order = &edge_order.get();
            if (type_error) {
                typed_order = *order;
                std::erase_if(typed_order, [&](std::uint32_t i) { return i >= typed; });
                order = &typed_order;
            }
            auto failed = stage_in_order_of(set.edges, *order, [&](std::size_t i) -> DbResult<void> {
                const Edge& edge = set.edges[i];
                unit.put_new(kEdges, fixed_edge_key(edge.id), TRY(edge.to_msgpack()));
                stage_adjacency(unit, edge, type_ids[i], true, BatchIds::New);
                return {};
            });
            if (failed) {
                records = {PartStop::Edges, failed->first, 1, std::move(failed->second)};
                return;
            }
            if (type_error) {
                records = {PartStop::Edges, typed, 1, std::move(*type_error)};
                return;
            }
            unit.settle_in_key_order(kEdges);
            for (std::size_t i = 0; i < edge_limit; ++i) {
                const Edge& edge = set.edges[i];
                write.effects.adjacency.push_back({AdjacencyChange::Kind::AddOutgoing, edge.source, edge.id});
                write.effects.adjacency.push_back({AdjacencyChange::Kind::AddIncoming, edge.target, edge.id});
            }
        } else {
            for (std::size_t i = 0; i < edge_limit; ++i) {
                if (auto staged = stage_edge_record(write, set.edges[i], edge_ids(i), types); !staged) {
                    records = {PartStop::Edges, i, 1, std::move(staged.error())};
                    return;
                }
            }
        }
        unit.settle(kEdges);
        unit.settle(kAdjacency);
    });
    PartStop versions;
    base::SideThread version_part(kStageThreadName, [&] {
        if (edges_all_new) {
            auto failed = stage_in_order_of(set.edges, edge_order.get(), [&](std::size_t i) {
                return stage_edge_version(write, set.edges[i], t, BatchIds::New, true);
            });
            if (failed) {
                versions = {PartStop::Edges, failed->first, 2, std::move(failed->second)};
                return;
            }
            unit.settle_in_key_order(kVersionedEdges);
            unit.settle_in_key_order(kVersionedEdgesCurrent);
            return;
        } else {
            for (std::size_t i = 0; i < edge_limit; ++i) {
                if (auto staged = stage_edge_version(write, set.edges[i], t, edge_ids(i)); !staged) {
                    versions = {PartStop::Edges, i, 2, std::move(staged.error())};
                    return;
                }
            }
        }
        unit.settle(kVersionedEdges);
        unit.settle(kVersionedEdgesCurrent);
    });

    auto node_ids = [&](std::size_t i) { return i < set.new_nodes ? BatchIds::New : BatchIds::MayExist; };
    // When every written node is new, each is a first version whose timestamp key needs no
    // read: the keys are staged beside the secondary-index changes, and the version part
    // stages "history" alone (the longest part by far otherwise).
    const bool all_new = !set.nodes.empty() && set.new_nodes == set.nodes.size();
    // Their trees are then staged in the byte order of their ids.
    SharedIdOrder<Node> node_order(set.nodes);
    PartStop node_versions;
    base::SideThread node_version_part(kStageThreadName, [&] {
        if (all_new) {
            if (auto failed = stage_first_versions_in_order(unit, set.nodes, node_order.get(), t)) {
                node_versions = {PartStop::Nodes, failed->first, 1, std::move(failed->second)};
                return;
            }
            unit.settle_in_key_order(kHistory);
            return;
        }
        for (std::size_t i = 0; i < set.nodes.size(); ++i) {
            if (auto staged = stage_written_node(unit, set.nodes[i], t, node_ids(i), NodeVersionTrees::Versions);
                !staged) {
                node_versions = {PartStop::Nodes, i, 1, std::move(staged.error())};
                return;
            }
        }
        unit.settle(kHistory);
        // One commit's timestamp keys share their first 9 bytes.
        unit.settle_in_key_order(kIndexes);
    });

    // The node records (after each node's versions in the one-thread order).
    PartStop nodes;
    std::uint64_t node_changes = 0;
    base::SideThread node_record_part(kStageThreadName, [&] {
        if (all_new) {
            auto failed = stage_in_order_of(set.nodes, node_order.get(), [&](std::size_t i) -> DbResult<void> {
                unit.put_new(kEntities, fixed_node_key(set.nodes[i].id), TRY(set.nodes[i].to_msgpack()));
                return {};
            });
            if (failed) {
                nodes = {PartStop::Nodes, failed->first, 2, std::move(failed->second)};
                return;
            }
            node_changes = set.nodes.size();
            unit.settle_in_key_order(kEntities);
            return;
        }
        for (std::size_t i = 0; i < set.nodes.size(); ++i) {
            const Node& node = set.nodes[i];
            if (node_ids(i) == BatchIds::MayExist) {
                auto stored = unit.contains(kEntities, node_key(node.id));
                if (!stored) {
                    nodes = {PartStop::Nodes, i, 0, std::move(stored.error())};
                    return;
                }
                if (!*stored) ++node_changes;
            } else {
                ++node_changes;
            }
            auto record = node.to_msgpack();
            if (!record) {
                nodes = {PartStop::Nodes, i, 2, std::move(record.error())};
                return;
            }
            if (node_ids(i) == BatchIds::New) {
                unit.put_new(kEntities, node_key(node.id), std::move(*record));
            } else {
                unit.put(kEntities, node_key(node.id), std::move(*record));
            }
        }
        unit.settle(kEntities);
    });

    // The secondary-index changes of the nodes' properties, in the one-thread order (nothing
    // else adds to them while the parts run); before them, the new edges versioned, when the
    // version part leaves them to this one.
    base::SideThread secondary_part(kStageThreadName, [&] {
        effects.last_writes.reserve(effects.last_writes.size() + set.nodes.size() + 2 * set.edges.size());
        for (const Node& node : set.nodes) effects.last_writes.emplace_back(node.id, t);
        for (const Edge& edge : set.edges) {
            effects.last_writes.emplace_back(edge.source, t);
            effects.last_writes.emplace_back(edge.target, t);
        }
        if (edges_all_new) {
            base::make_table_room(write.edges_versioned, write.edges_versioned.size() + edge_limit);
            for (std::size_t i = 0; i < edge_limit; ++i) write.edges_versioned.insert(set.edges[i].id);
        }
        // Only the ids drawn at random are known fresh here: the record part finds the others.
        note_secondary_entries(write, set.nodes.first(set.new_nodes), true);
        note_secondary_entries(write, set.nodes.subspan(set.new_nodes), false);
        if (!all_new) return;
        visit_in_order_of(set.nodes, node_order.get(),
                          [&](const Node& node, std::uint32_t) { stage_first_timestamp_key(unit, node.id, t); });
        unit.settle_in_key_order(kIndexes);
    });

    // The property index, here. The one-thread staging indexes after the edges, and stages
    // the index edits at commit.
    PartStop index;
    stage_index_entries_of(write, set.nodes, in_parts_from);
    if (auto staged = stage_property_index_edits(write, std::min(kEditInHalvesFrom, in_parts_from)); !staged)
        index = {PartStop::PropertyIndex, set.nodes.size(), 0, std::move(staged.error())};
    else
        // The rewritten lists were put fresh in key order: settled here by one pass over their
        // keys, not by hashing every key once the parts have joined.
        unit.settle_in_key_order(kPropIdx);
    secondary_part.join();
    node_record_part.join();
    node_version_part.join();
    record_part.join();
    version_part.join();

    const PartStop* first = nullptr;
    for (const PartStop* stop : {&nodes, &node_versions, &ends, &records, &versions, &index})
        if (stop->stopped() && (!first || stop->place() < first->place())) first = stop;
    if (first) {
        effects.last_writes.resize(nodes_written_end);
        return base::fail(std::move(*first->error));
    }
    effects.change_count += node_changes + set.edges.size();
    return {};
}

}  // namespace

DbResult<void> apply_write_set(GraphWrite& write, const WriteSetView& set, std::uint64_t t, std::size_t in_parts_from) {
    // Edges first: deleting a node also removes its edges, so an edge the transaction deletes
    // beside one of its endpoints would no longer be found afterwards.
    for (const auto& [id, _] : set.deleted_edges) TRY(mark_edge_deleted(write, id, t));
    for (const auto& [id, _] : set.deleted_nodes) {
        TRY(delete_node(write, id, t, nullptr));
        write.effects.last_writes.emplace_back(id, t);
    }
    for (std::size_t i = set.new_nodes; i < set.nodes.size(); ++i) TRY(unindex_stale_properties(write, set.nodes[i]));
    reserve_write_set(write.unit, set);
    // The written nodes are staged before the edges, so an edge's end point among them is there.
    IdSet written;
    const bool in_parts = !set.edges.empty() && set.nodes.size() + set.edges.size() >= in_parts_from;
    if (!set.edges.empty() && !(in_parts && set.ends_checked)) {
        written.reserve(set.nodes.size());
        for (const Node& node : set.nodes) written.insert(node.id);
    }
    if (in_parts) return stage_written_in_parts(write, set, t, written, in_parts_from);
    // Whether each node had nothing stored before (a node deleted above counts as such).
    std::vector<bool> fresh(set.nodes.size());
    for (std::size_t i = 0; i < set.nodes.size(); ++i) {
        const Node& node = set.nodes[i];
        const BatchIds ids = i < set.new_nodes ? BatchIds::New : BatchIds::MayExist;
        fresh[i] = ids == BatchIds::New || !TRY(write.unit.contains(kEntities, node_key(node.id)));
        if (fresh[i]) ++write.effects.change_count;
        // Stages the record with the versions; the rest is what write_node adds beside it.
        TRY(write_node_version(write, node, t, ids));
        write.effects.adjacency.push_back({AdjacencyChange::Kind::EnsureNode, node.id});
        write.effects.last_writes.emplace_back(node.id, t);
    }
    EdgeTypeIds types(write.storage());
    for (std::size_t i = 0; i < set.edges.size(); ++i)
        TRY(write_edge_beside(write, set.edges[i], t, i < set.new_edges ? BatchIds::New : BatchIds::MayExist,
                              written, types));
    for (std::size_t i = 0; i < set.nodes.size(); ++i) TRY(index_node_properties(write, set.nodes[i], fresh[i]));
    return {};
}

namespace {

// A bulk batch of new nodes in parts that share no tree: the records (a thread of their own),
// the secondary-index changes (another, when the write notes them), and the property index here
// (its reads in halves from `in_parts_from` entries). Each part stages in the one-thread order;
// the records' error, the earlier one in that order, wins over the property index's.
DbResult<void> stage_new_nodes_in_parts(GraphWrite& write, std::span<const Node> nodes, std::size_t in_parts_from) {
    WriteUnit& unit = write.unit;
    // Every tree the parts touch has its pending list before they start.
    unit.reserve(kEntities, nodes.size());
    unit.reserve(kPropIdx, 0);
    WriteEffects& effects = write.effects;
    std::optional<DbError> record_error;
    base::SideThread record_part(kStageThreadName, [&] {
        for (const Node& node : nodes) {
            auto record = node.to_msgpack();
            if (!record) {
                record_error = std::move(record.error());
                return;
            }
            unit.put_new(kEntities, fixed_node_key(node.id), std::move(*record));
        }
        unit.settle(kEntities);
    });
    std::optional<base::SideThread> secondary_part;
    if (write.note_secondary)
        secondary_part.emplace(kStageThreadName, [&] { note_secondary_entries(write, nodes, true); });
    stage_index_entries_of(write, nodes, in_parts_from);
    auto indexed = stage_property_index_edits(write, std::min(kEditInHalvesFrom, in_parts_from));
    effects.adjacency.reserve(effects.adjacency.size() + nodes.size());
    for (const Node& node : nodes) effects.adjacency.push_back({AdjacencyChange::Kind::EnsureNode, node.id});
    if (secondary_part) secondary_part->join();
    record_part.join();
    if (record_error) return base::fail(std::move(*record_error));
    TRY(std::move(indexed));
    ++effects.change_count;
    return {};
}

// A bulk batch of new edges in parts: their types interned here first (as far as the first
// that fails), then the records and the adjacency keys on two threads while the effects are
// noted here. The error of the earliest edge wins, its type's before its record's.
DbResult<void> stage_new_edges_in_parts(GraphWrite& write, std::span<const Edge> edges) {
    WriteUnit& unit = write.unit;
    Storage& storage = write.storage();
    std::vector<std::uint32_t> types(edges.size());
    std::optional<std::pair<std::size_t, DbError>> stop;
    {
        EdgeTypeIds type_ids(storage);
        for (std::size_t i = 0; i < edges.size(); ++i) {
            auto interned = type_ids.of(edges[i]);
            if (!interned) {
                stop.emplace(i, std::move(interned.error()));
                break;
            }
            types[i] = *interned;
        }
    }
    const std::size_t limit = stop ? stop->first : edges.size();
    unit.reserve(kEdges, limit);
    unit.reserve(kAdjacency, 2 * limit);
    std::optional<std::pair<std::size_t, DbError>> record_stop;
    base::SideThread record_part(kStageThreadName, [&] {
        for (std::size_t i = 0; i < limit; ++i) {
            auto record = edges[i].to_msgpack();
            if (!record) {
                record_stop.emplace(i, std::move(record.error()));
                return;
            }
            unit.put_new(kEdges, fixed_edge_key(edges[i].id), std::move(*record));
        }
        unit.settle(kEdges);
    });
    base::SideThread adjacency_part(kStageThreadName, [&] {
        for (std::size_t i = 0; i < limit; ++i) stage_adjacency(unit, edges[i], types[i], true, BatchIds::New);
        unit.settle(kAdjacency);
    });
    WriteEffects& effects = write.effects;
    effects.adjacency.reserve(effects.adjacency.size() + 2 * limit);
    for (std::size_t i = 0; i < limit; ++i) {
        effects.adjacency.push_back({AdjacencyChange::Kind::AddOutgoing, edges[i].source, edges[i].id});
        effects.adjacency.push_back({AdjacencyChange::Kind::AddIncoming, edges[i].target, edges[i].id});
    }
    adjacency_part.join();
    record_part.join();
    if (record_stop) return base::fail(std::move(record_stop->second));
    if (stop) return base::fail(std::move(stop->second));
    ++effects.change_count;
    return {};
}

}  // namespace

DbResult<void> batch_insert_nodes(GraphWrite& write, std::span<const Node> nodes, BatchIds ids,
                                  std::size_t in_parts_from) {
    if (ids == BatchIds::New && nodes.size() >= batch_in_parts_from(in_parts_from))
        return stage_new_nodes_in_parts(write, nodes, in_parts_from);
    write.unit.reserve(kEntities, nodes.size());
    write.effects.adjacency.reserve(write.effects.adjacency.size() + nodes.size());
    for (const Node& node : nodes) {
        if (ids == BatchIds::MayExist) TRY(unindex_stale_properties(write, node));
        if (ids == BatchIds::New) {
            write.unit.put_new(kEntities, node_key(node.id), TRY(node.to_msgpack()));
        } else {
            write.unit.put(kEntities, node_key(node.id), TRY(node.to_msgpack()));
        }
        TRY(index_node_properties(write, node, ids == BatchIds::New));
        write.effects.adjacency.push_back({AdjacencyChange::Kind::EnsureNode, node.id});
    }
    ++write.effects.change_count;
    return {};
}

DbResult<void> batch_insert_edges(GraphWrite& write, std::span<const Edge> edges, BatchIds ids,
                                  std::size_t in_parts_from) {
    if (ids == BatchIds::New && edges.size() >= batch_in_parts_from(in_parts_from))
        return stage_new_edges_in_parts(write, edges);
    write.unit.reserve(kEdges, edges.size());
    write.unit.reserve(kAdjacency, 2 * edges.size());
    write.effects.adjacency.reserve(write.effects.adjacency.size() + 2 * edges.size());
    EdgeTypeIds types(write.storage());
    for (const Edge& edge : edges) TRY(stage_edge_record(write, edge, ids, types));
    ++write.effects.change_count;
    return {};
}

DbResult<bool> redo_node_operation(GraphWrite& write, const Node& node, std::uint64_t t) {
    if (auto current = TRY(current_node_version(write.unit, node.id))) {
        auto stored = TRY(decode_node_version(TRY(write.unit.get(kHistory, version_key(node.id, *current))), node.id,
                                              *current));
        if (stored.timestamp >= t) return false;
    }
    TRY(unindex_stale_properties(write, node));
    TRY(write_node_version(write, node, t));
    TRY(write_node(write, node, false, t));
    return true;
}

}  // namespace vetchdb::storage
