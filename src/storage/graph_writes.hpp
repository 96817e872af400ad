// The graph's writers over the stores: nodes, node versions, edges, edge deletion, node
// deletion, committed write sets, bulk batches and the node redo, each building its writes into
// a GraphWrite (one WriteUnit plus the in-memory effects) instead of writing tree by tree.
//
// A caller (the Graph) opens a GraphWrite, runs one or more writers, commits it with
// `commit_graph_write` (one engine transaction: everything lands or nothing does), and only then
// applies the effects to its in-memory state: adjacency maps (`apply_adjacency_changes`, under
// its locks, outgoing before incoming), last-write times, the change counter, the vector-index
// cache and the secondary indexes. A failed writer or commit leaves storage and memory as they
// were; the GraphWrite is then dropped.
//
// Error rule of every writer: only a not-found answer means "absent"; every other read error
// (engine, decoding, a malformed key or version pointer) is returned and nothing is written.
//
// Not thread-safe: the callers serialise writers (the write applier, or the log mutex).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "storage/write_unit.hpp"

namespace vetchdb::storage {

// Most adjacency entries one batch of a direct node deletion gathers and removes.
inline constexpr std::size_t kDeleteBatchLimit = 3'333;

inline std::uint64_t saturating_next(std::uint64_t t) { return t == UINT64_MAX ? t : t + 1; }

struct AdjacencyChange {
    enum class Kind : std::uint8_t {
        EnsureNode,      // give `node` an entry (possibly empty) in both maps
        AddOutgoing,     // list `edge` under `node` in the outgoing map, once
        AddIncoming,     // the same in the incoming map
        RemoveOutgoing,  // drop every occurrence of `edge` from `node`'s outgoing list
        RemoveIncoming,
        EraseNode,       // drop `node`'s entries from both maps
    };
    Kind kind;
    Uuid node;
    Uuid edge{};
};

// An entry of a secondary index (IndexManager) to add or remove: the index is the one named
// `label` + "_" + `property`, if such an index is registered when the change is applied.
struct SecondaryIndexChange {
    bool insert = true;
    std::string label;
    std::string property;
    PropertyValue value;
    Uuid node;
    // An insert of a node that had nothing stored before this write (its id was drawn at random
    // or found unused), so no index can hold an entry of it yet: an index that replaces a node's
    // entry need not look for an older one. False whenever that is not known.
    bool fresh = false;
};

struct WriteEffects {
    std::vector<AdjacencyChange> adjacency;
    std::vector<std::pair<Uuid, std::uint64_t>> last_writes;  // in order; a later entry wins
    std::uint64_t change_count = 0;                           // to add to the change counter
    bool clear_vector_indexes = false;                        // stored embeddings were removed
    std::vector<SecondaryIndexChange> secondary;
};

// Applies adjacency changes in order to the two maps (the caller holds both locks). A list of
// at least `beside_from` changes is applied to the outgoing map on a thread of its own while
// the caller's thread applies it to the incoming map: each map sees the changes that concern it
// in order, so the maps end as they would one change at a time.
inline constexpr std::size_t kAdjacencyBesideFrom = 8192;
void apply_adjacency_changes(std::span<const AdjacencyChange> changes, AdjacencyMap& outgoing,
                             AdjacencyMap& incoming, std::size_t beside_from = kAdjacencyBesideFrom);
// List entries the calling thread's adjacency changes have read so far (scans, index builds and
// compactions): their work, a few per change however long a node's list (tests bound it).
std::uint64_t adjacency_entries_read_on_this_thread();
// Noted secondary-index changes the calling thread's writes have moved to make room for more:
// at most about as many as they noted, however many nodes a write stages one by one (tests
// bound it).
std::uint64_t secondary_changes_moved_on_this_thread();

class GraphWrite {
public:
    explicit GraphWrite(Storage& storage, bool note_secondary = true) : unit(storage), note_secondary(note_secondary) {}
    GraphWrite(const GraphWrite&) = delete;
    GraphWrite& operator=(const GraphWrite&) = delete;
    // A large write's property-index edits and versioned-edge ids are freed on a thread of
    // their own.
    ~GraphWrite();
    Storage& storage() const { return unit.storage(); }

    // Notes a version timestamp written: "next_timestamp" is raised past it after the commit.
    void note_timestamp(std::uint64_t t) { max_timestamp_ = std::max(max_timestamp_.value_or(0), t); }
    std::optional<std::uint64_t> max_timestamp() const { return max_timestamp_; }

    WriteUnit unit;
    WriteEffects effects;

    // Whether the writers note secondary-index changes in `effects`: the graph opens a write
    // without them when no secondary index can take them by the time the write lands.
    const bool note_secondary;

    // Property-index edits (node id, true to add) by entry key, each entry's in staging order.
    // They reach the unit when the write commits, each entry's list rewritten once: a batch of
    // many nodes that share a value copies that value's list once, not once per node. Most
    // entries (a value of one node) hold one edit, which takes no buffer of its own. The keys
    // are spread over shards by a hash of their bytes (`index_edit_shard`), so that the edits
    // of many nodes are gathered on several threads at once, a shard each.
    using IndexEdits = absl::flat_hash_map<Bytes, absl::InlinedVector<std::pair<Uuid, bool>, 1>>;
    static constexpr std::size_t kIndexEditShards = 4;
    static std::size_t index_edit_shard(ByteView key);
    std::array<IndexEdits, kIndexEditShards> property_index_edits;
    std::size_t property_index_edit_count() const;

    // Edges whose versions this write has staged. Only these can have "versioned_edges" keys
    // pending in the unit, so the newest version of any other edge is read from the stored
    // tree alone (no ordered index of the pending keys, no merge).
    absl::flat_hash_set<Uuid, base::MixedUuidHash> edges_versioned;

private:
    std::optional<std::uint64_t> max_timestamp_;
};

// Commits the unit (one engine transaction), then raises "next_timestamp" past the newest
// version written. The effects stay in `write.effects` for the caller to apply.
DbResult<void> commit_graph_write(GraphWrite& write);

// Which trees stage_node_version stages: all; all but the node record in "entities" (a write
// staged in parts stages the record on another thread); or "history" alone (the timestamp key
// in "indexes" staged on yet another thread, by stage_first_timestamp_key for a node's first
// version of an id drawn at random).
enum class NodeVersionTrees : std::uint8_t { All, Versions, History };

// Node versions of one commit in the unit: the closed previous version, the new version, the
// current-version pointer, the version list, the timestamp key and the node record. `ids` New:
// the node's id was drawn at random just now, so it has no stored version list to extend.
DbResult<void> stage_node_version(WriteUnit& unit, const Node& node, const VersionedNode& version,
                                  const std::optional<VersionedNode>& previous,
                                  BatchIds ids = BatchIds::MayExist,
                                  NodeVersionTrees trees = NodeVersionTrees::All);
// stage_node_version of a node's first version, written at T ({id, 1, t, node, none, t, none}),
// encoded from `node` where it is.
DbResult<void> stage_first_node_version(WriteUnit& unit, const Node& node, std::uint64_t t, BatchIds ids,
                                        NodeVersionTrees trees = NodeVersionTrees::All);

// The timestamp key of a node's first version at T, of an id drawn at random just now (what
// stage_first_node_version puts in "indexes" for `ids` New).
void stage_first_timestamp_key(WriteUnit& unit, const Uuid& id, std::uint64_t t);

// Runs `visit(records[i], i)` for each position i of `order` in turn. The order (that of the
// records' ids, say) lies anywhere in the list: each record is asked for a few visits ahead (its
// own lines, then the first of its properties), so the cache misses of reading it overlap those
// of the records before it instead of each waiting for the previous one.
template <class Record, class Visit>
void visit_in_order_of(std::span<const Record> records, std::span<const std::uint32_t> order, const Visit& visit) {
    constexpr std::size_t kRecordAhead = 16, kPropertiesAhead = 8;
    const std::size_t n = order.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (k + kRecordAhead < n) {
            const char* record = reinterpret_cast<const char*>(&records[order[k + kRecordAhead]]);
            for (std::size_t line = 0; line < sizeof(Record); line += 64) __builtin_prefetch(record + line);
        }
        if (k + kPropertiesAhead < n)
            if (const auto& properties = records[order[k + kPropertiesAhead]].properties; !properties.empty())
                __builtin_prefetch(&*properties.begin());
        visit(records[order[k]], order[k]);
    }
}

// Runs `step(i)` for each position i of `order` in `records` (see visit_in_order_of) and returns
// the failure of the smallest position that fails (the one a staging in list order stops at).
// Once one fails, only the positions before it still run: the write is dropped whole, so what
// the others would stage is moot.
template <class Record, class Step>
std::optional<std::pair<std::size_t, DbError>> stage_in_order_of(std::span<const Record> records,
                                                                  std::span<const std::uint32_t> order,
                                                                  const Step& step) {
    std::optional<std::pair<std::size_t, DbError>> failed;
    visit_in_order_of(records, order, [&](const Record&, std::uint32_t i) {
        if (failed && failed->first < i) return;
        if (auto staged = step(i); !staged) failed.emplace(i, std::move(staged.error()));
    });
    return failed;
}

// What stage_first_node_version stages in "history" for each of `nodes` (ids drawn at random just
// now), taken in the order of `order` (positions in `nodes`; the byte order of their ids puts
// "history" in key order): every current-version pointer, then every version list, then every
// version. A node whose version cannot be encoded is skipped; the first such position in list
// order is returned with its error.
std::optional<std::pair<std::size_t, DbError>> stage_first_versions_in_order(WriteUnit& unit,
                                                                             std::span<const Node> nodes,
                                                                             std::span<const std::uint32_t> order,
                                                                             std::uint64_t t);

// The node's current version number; none when it has no history (not-found only).
DbResult<std::optional<std::uint64_t>> current_node_version(WriteUnit& unit, const Uuid& id);

// Property indexing: typed entries go into the unit, secondary ones into the effects (when
// the write notes them); `fresh`: the node had nothing stored before this write
// (SecondaryIndexChange::fresh).
DbResult<void> index_node_properties(GraphWrite& write, const Node& node, bool fresh = false);
DbResult<void> unindex_node_properties(GraphWrite& write, std::string_view label, const PropertyMap& properties,
                                       const Uuid& id);
// Removes the entries of the stored record of `node` that `node` drops or changes (all of them
// when the label changes). A node with no stored record has nothing to clean.
DbResult<void> unindex_stale_properties(GraphWrite& write, const Node& node);
// The entries of `old_props` that `new_props` drops or changes.
std::vector<std::pair<std::string, PropertyValue>> changed_properties(const PropertyMap& old_props,
                                                                      const PropertyMap& new_props);

// The node writer: record, adjacency entries, property index (unless `skip_index`), the
// last-write time `now` and the change count when the record is new.
DbResult<void> write_node(GraphWrite& write, const Node& node, bool skip_index, std::uint64_t now);
// The versioned write of a committed node at T: version v + 1 after the current version v
// (closed at T unless already closed), or version 1 for a node without history (for `ids` New
// without looking for one).
DbResult<void> write_node_version(GraphWrite& write, const Node& node, std::uint64_t t,
                                  BatchIds ids = BatchIds::MayExist);
// The edge writer at T. Both end points must be stored. A rewrite of an existing edge id whose
// type, source or target changed removes the old adjacency keys and entries; a rewrite closes
// the current version at T and writes the next one (a write with a timestamp not newer than
// the current version's replaces that version's data in place). `ids` New: the edge's id was
// drawn at random just now, so no stored record or version is looked for.
DbResult<void> write_edge(GraphWrite& write, const Edge& edge, std::uint64_t t, BatchIds ids = BatchIds::MayExist);
// Deletes one edge at T: closes its current version, removes record and adjacency.
DbResult<void> mark_edge_deleted(GraphWrite& write, const Uuid& id, std::uint64_t t);

// Called by a direct node deletion after each batch of at most kDeleteBatchLimit adjacency
// entries; it commits the write and applies its effects. Null inside a write set (everything
// lands in the one unit).
using BatchDone = std::function<DbResult<void>(GraphWrite&)>;
// Deletes a node at T: its edges (versions closed at T), their adjacency, its property-index
// entries, its embeddings, and the node itself (its current version closed at T).
DbResult<void> delete_node(GraphWrite& write, const Uuid& id, std::uint64_t t, const BatchDone& batch_done);

// A committed transaction's writes, applied at its commit timestamp. The first `new_nodes` of
// `nodes` and the first `new_edges` of `edges` have ids the transaction drew at random: nothing
// is stored under them, so no stored record, version or index entry of theirs is looked for.
struct WriteSetView {
    std::span<const std::pair<Uuid, Node>> deleted_nodes;
    std::span<const std::pair<Uuid, Edge>> deleted_edges;
    std::span<const Node> nodes;
    std::span<const Edge> edges;
    std::size_t new_nodes = 0;
    std::size_t new_edges = 0;
    // The caller has just found every end point of `edges` among `nodes` or stored, and not
    // deleted by this set, with nothing landed since: a staging in parts does not look again.
    bool ends_checked = false;
};
// A set of at least `in_parts_from` written nodes and edges (and some edges) is staged in parts
// on several threads; what is staged, the effects and the error returned are the same either way.
inline constexpr std::size_t kStageInPartsFrom = 4096;
DbResult<void> apply_write_set(GraphWrite& write, const WriteSetView& set, std::uint64_t t,
                               std::size_t in_parts_from = kStageInPartsFrom);

// Bulk batches: records (and, for nodes, their property-index entries; for edges, their
// adjacency) without versions or end-point checks. A repeated edge id is listed once. A batch
// of at least eight times `in_parts_from` new ids stages in parts on several threads; what is
// staged, the effects and the error returned are the same either way.
DbResult<void> batch_insert_nodes(GraphWrite& write, std::span<const Node> nodes, BatchIds ids = BatchIds::MayExist,
                                  std::size_t in_parts_from = kStageInPartsFrom);
DbResult<void> batch_insert_edges(GraphWrite& write, std::span<const Edge> edges, BatchIds ids = BatchIds::MayExist,
                                  std::size_t in_parts_from = kStageInPartsFrom);

// The redo of one logged node write at logical time t: false (nothing staged) when the stored
// current version is not older than t.
DbResult<bool> redo_node_operation(GraphWrite& write, const Node& node, std::uint64_t t);

}  // namespace vetchdb::storage
