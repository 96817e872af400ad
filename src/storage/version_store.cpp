// Version history of nodes and edges: versions, current-version pointers and version lists.
#include <algorithm>
#include <functional>

#include "base/log.hpp"
#include "storage/records/id_lists.hpp"
#include "storage/graph_writes.hpp"

namespace vetchdb::storage {

namespace {

// Stores the version history of nodes and edges as key-value records and reads it back, by number
// or by time. A node's `history` records are its encoded versions, a pointer to the current number
// and a list of its numbers. Node writes are only staged in a `WriteUnit`, mostly through
// `stage_version_of`, and reach the engine together when the unit commits; `commit_node_version`
// does both steps. The first edge version bypasses the unit and goes straight to the two edge
// trees.
Bytes encode_le_u64(std::uint64_t v) {
    Bytes out(8);
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}


// The stored version list with `version` added: unchanged when already present; otherwise
// added and sorted newest first. A list already in descending order whose head is older than
// `version` (every ordinary commit) only gets the new head.
std::vector<std::uint64_t> add_version(std::vector<std::uint64_t> list, std::uint64_t version) {
    if (std::find(list.begin(), list.end(), version) != list.end()) return list;
    // With {3, 2}, version 4 goes in front and gives {4, 3, 2}, while version 1 falls through to
    // the sort and gives {3, 2, 1}. An unordered list such as {2, 3} also falls through, so adding
    // to it repairs its order.
    if (list.empty() || (version > list.front() && std::is_sorted(list.begin(), list.end(), std::greater<>()))) {
        list.insert(list.begin(), version);
        return list;
    }
    list.push_back(version);
    std::sort(list.begin(), list.end(), std::greater<>());
    return list;
}

}  // namespace

DbResult<std::uint64_t> decode_current_version(const std::optional<Bytes>& value, const Uuid& id) {
    if (!value) return base::fail(DbError::node_not_found(id.to_string()));
    // The loop below reads eight bytes unconditionally, so any other length has to be rejected
    // first.
    if (value->size() != 8) return base::fail(DbError::other("Invalid version format"));
    std::uint64_t v = 0;
    // The byte is widened before the shift because a plain int can't be shifted by 32 or more.
    // Bytes 1, 2 and six zeros give 1 + 2 * 256 = 513.
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t((*value)[i]) << (8 * i);
    return v;
}

DbResult<VersionedNode> decode_node_version(const std::optional<Bytes>& value, const Uuid& id,
                                            std::uint64_t version) {
    if (!value) return base::fail(DbError::node_not_found(fmt::format("{}:v{}", id.to_string(), version)));
    return VersionedNode::from_msgpack(*value);
}

DbResult<VersionedNode> Storage::get_node_version(const Uuid& id, std::uint64_t version) const {
    return decode_node_version(TRY(history().get(version_key(id, version))), id, version);
}

DbResult<std::uint64_t> Storage::get_current_version(const Uuid& id) const {
    return decode_current_version(TRY(history().get(current_version_key(id))), id);
}

// Reads versions one at a time, newest first, and stops at the first one visible at `t`. A number
// in the list whose record is missing fails the whole call instead of being skipped.
DbResult<VersionedNode> Storage::get_node_version_at(const Uuid& id, std::uint64_t t) const {
    auto list = TRY(history().get(version_list_key(id)));
    if (!list) return base::fail(DbError::node_not_found(id.to_string()));
    auto versions = TRY(decode_u64_list(*list));
    std::sort(versions.begin(), versions.end(), std::greater<>());
    for (std::uint64_t v : versions) {
        auto version = TRY(get_node_version(id, v));
        if (version.visible_at(t)) return version;
    }
    return base::fail(DbError::other(fmt::format("No version of node {} valid at timestamp {}", id.to_string(), t)));
}

DbResult<std::vector<VersionedEdge>> Storage::get_edge_versions(const Uuid& id) const {
    std::vector<VersionedEdge> out;
    auto scan = versioned_edges().scan_prefix(as_view(id.to_string() + ":v"));
    // An empty `item` ends the scan, whereas an item holding an error fails the call and drops the
    // edges gathered so far.
    while (auto item = scan->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        out.push_back(TRY(VersionedEdge::from_msgpack((*item)->second)));
    }
    return out;
}

DbResult<std::optional<VersionedEdge>> Storage::get_edge_version_at(const Uuid& id, std::uint64_t t) const {
    auto versions = TRY(get_edge_versions(id));
    // Goes backwards, so when several versions are visible the one scanned last wins. Unlike the
    // node lookup, finding none is an empty result, not an error.
    for (auto it = versions.rbegin(); it != versions.rend(); ++it)
        if (it->visible_at(t)) return std::optional<VersionedEdge>(std::move(*it));
    return std::optional<VersionedEdge>{};
}

namespace {

// stage_node_version of the version `id` v`number` at `timestamp` whose bytes `encode` gives.
template <class Encode>
DbResult<void> stage_version_of(WriteUnit& unit, const Node& node, const Uuid& id, std::uint64_t number,
                                std::uint64_t timestamp, const Encode& encode,
                                const std::optional<VersionedNode>& previous, BatchIds ids, NodeVersionTrees trees) {
    // `put_fresh` appends without looking for the key among the pending writes. A `previous`
    // version rules this branch out, since only the other one writes it back.
    if (ids == BatchIds::New && !previous) {
        // A node drawn at random just now: no version, pointer or list of it is pending.
        const std::uint64_t only[] = {number};
        unit.put_fresh("history", fixed_version_key(id, number), TRY(encode()));
        unit.put_fresh("history", fixed_current_version_key(id), encode_le_u64(number));
        unit.put_fresh("history", fixed_version_list_key(id), encode_u64_list(only));
        if (trees != NodeVersionTrees::History)
            unit.put_fresh("indexes", fixed_timestamp_key(timestamp, id, number), Bytes{});
    } else {
        // The previous version is rewritten in the same unit, so whatever the caller changed in it
        // lands together with its successor.
        if (previous) unit.put("history", version_key(id, previous->version), TRY(previous->to_msgpack()));
        unit.put("history", version_key(id, number), TRY(encode()));
        unit.put("history", current_version_key(id), encode_le_u64(number));
        std::vector<std::uint64_t> list;
        // Without `MayExist` the list starts empty and ends up holding `number` alone, so an id
        // with history must be passed as `MayExist`. Reading through the unit also sees a list
        // staged earlier: pending {1} plus version 2 gives {2, 1}.
        if (ids == BatchIds::MayExist) {
            auto stored_list = TRY(unit.get("history", version_list_key(id)));
            if (stored_list) list = TRY(decode_u64_list(*stored_list));
        }
        unit.put("history", version_list_key(id), encode_u64_list(add_version(std::move(list), number)));
        if (trees != NodeVersionTrees::History) unit.put("indexes", timestamp_key(timestamp, id, number), Bytes{});
    }
    if (trees != NodeVersionTrees::All) return {};
    if (ids == BatchIds::New) {
        // `put_new` also marks the key as absent from the store, which spares commit a lookup when
        // it counts added records. The id must therefore really be new, or that count would drift.
        unit.put_new("entities", fixed_node_key(node.id), TRY(node.to_msgpack()));
    } else {
        unit.put("entities", node_key(node.id), TRY(node.to_msgpack()));
    }
    return {};
}

}  // namespace

// The history keys come from `version` but the `entities` record from `node`, so both must
// describe the same node.
DbResult<void> stage_node_version(WriteUnit& unit, const Node& node, const VersionedNode& version,
                                  const std::optional<VersionedNode>& previous, BatchIds ids, NodeVersionTrees trees) {
    return stage_version_of(
        unit, node, version.id, version.version, version.timestamp, [&] { return version.to_msgpack(); }, previous,
        ids, trees);
}

void stage_first_timestamp_key(WriteUnit& unit, const Uuid& id, std::uint64_t t) {
    unit.put_fresh("indexes", fixed_timestamp_key(t, id, 1), Bytes{});
}

// Stages `history` records only; the timestamp entries and the `entities` records are left to the
// caller. If encoding a version fails, the pointers and lists are already staged, so the unit
// should not be committed.
std::optional<std::pair<std::size_t, DbError>> stage_first_versions_in_order(WriteUnit& unit,
                                                                             std::span<const Node> nodes,
                                                                             std::span<const std::uint32_t> order,
                                                                             std::uint64_t t) {
    // The pointer and the list of every first version are the same bytes.
    const Bytes pointer = encode_le_u64(1);
    const std::uint64_t only[] = {1};
    const Bytes list = encode_u64_list(only);
    // One pass per kind of record keeps keys of a kind together. Keys that arrive in ascending
    // order let the unit's `settle_in_key_order` skip its sort.
    visit_in_order_of(nodes, order, [&](const Node& node, std::uint32_t) {
        unit.put_fresh("history", fixed_current_version_key(node.id), pointer);
    });
    visit_in_order_of(nodes, order, [&](const Node& node, std::uint32_t) {
        unit.put_fresh("history", fixed_version_list_key(node.id), list);
    });
    return stage_in_order_of(nodes, order, [&](std::uint32_t i) -> DbResult<void> {
        const Node& node = nodes[i];
        unit.put_fresh("history", fixed_version_key(node.id, 1),
                       TRY(VersionedNode::encode(node.id, 1, t, node, std::nullopt, t, std::nullopt)));
        return {};
    });
}

// Encodes straight from `node` without building a `VersionedNode`, and passes no previous version,
// so `ids` alone picks the branch.
DbResult<void> stage_first_node_version(WriteUnit& unit, const Node& node, std::uint64_t t, BatchIds ids,
                                        NodeVersionTrees trees) {
    return stage_version_of(
        unit, node, node.id, 1, t,
        [&] { return VersionedNode::encode(node.id, 1, t, node, std::nullopt, t, std::nullopt); }, std::nullopt, ids,
        trees);
}

DbResult<void> Storage::commit_node_version(const Node& node, const VersionedNode& version,
                                            const std::optional<VersionedNode>& previous) {
    WriteUnit unit(*this);
    TRY(stage_node_version(unit, node, version, previous));
    TRY(unit.commit());
    // Reached only after a successful commit, so a failed one leaves the next timestamp alone.
    raise_next_timestamp_after_commit(catalog(), saturating_next(version.timestamp));
    VLOG_DEBUG("vetchdb::storage", "Committed node {} v{} atomically", version.id.to_string(), version.version);
    return {};
}

DbResult<void> Storage::put_initial_edge_version(const Edge& edge, std::uint64_t timestamp) {
    VersionedEdge first{edge.id, 1, timestamp, edge, timestamp, std::nullopt, std::nullopt};
    auto bytes = TRY(first.to_msgpack());
    // The versioned record goes in before the current one, so a failure between the two inserts
    // can't leave a current edge without its version.
    TRY(versioned_edges().insert(versioned_edge_key(edge.id, 1), bytes));
    TRY(versioned_edges_current().insert(edge_key(edge.id), bytes));
    return raise_next_timestamp(catalog(), saturating_next(timestamp));
}

}  // namespace vetchdb::storage
