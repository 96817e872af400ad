// Storage: the open trees of one database, its edge-type interner and the profile it was opened
// with, and the store operations over them (node and edge records, version history, the typed
// property index, adjacency and timestamp keys, embeddings, catalog metas).
//
// Thread-safe: the members never change after open, the trees are safe for concurrent use and
// the interner locks itself. The stores take no locks of their own: writers of the same node,
// the same property-index entry or the same version list must be serialised by their callers.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/huge_pages.hpp"
#include "base/uuid.hpp"
#include "storage/interner/edge_type_interner.hpp"
#include "storage/keys.hpp"
#include "storage/kv/kv.hpp"
#include "storage/records/node_edge.hpp"
#include "storage/records/versioned.hpp"
#include "storage/records/embedding.hpp"

namespace vetchdb::storage {

enum class StorageProfile : std::uint8_t { Default, Mobile, Server };

// What a bulk batch may find stored under its ids. `MayExist`: a record may be there, and the
// batch replaces it (its stale index entries or adjacency keys go first). `New`: the caller
// drew every id of the batch at random just now, so none can be stored and the reads that look
// for a record to replace are skipped.
enum class BatchIds : std::uint8_t { MayExist, New };

// Names of the ten trees every database has, in the order they are opened.
inline constexpr std::string_view kTreeNames[] = {
    "default", "edges", "versioned_edges", "versioned_edges_current", "prop_idx_v2",
    "catalog", "entities", "history", "adjacency", "indexes"};

// A key of the older layout's node namespace in the "default" tree.
struct LegacyNodeKey {
    enum class Kind : std::uint8_t { Record, Version, Current, Versions, Unrecognized };
    Kind kind = Kind::Unrecognized;
    Uuid id{};
    std::uint64_t version = 0;

    friend bool operator==(const LegacyNodeKey&, const LegacyNodeKey&) = default;
};
LegacyNodeKey parse_legacy_node_key(ByteView key);

// One node's edge ids in one direction. Most nodes have no edge or one each way, so the first
// id is kept in the list itself and only a longer list takes a block of its own. Reads as a
// std::vector<Uuid> where one is wanted (a copy).
class AdjacencyList : public absl::InlinedVector<Uuid, 1> {
public:
    using absl::InlinedVector<Uuid, 1>::InlinedVector;
    operator std::vector<Uuid>() const { return {begin(), end()}; }
    friend bool operator==(const AdjacencyList& list, const std::vector<Uuid>& ids) {
        return std::equal(list.begin(), list.end(), ids.begin(), ids.end());
    }
};

// The id hash of the open-addressing tables (base/uuid.hpp).
using base::MixedUuidHash;

// Edges leaving (first) and entering (second) each node, as lists of edge ids. One table of
// slots: a node costs no allocation of its own, nor does a list of one edge. An insertion may
// move every entry, so no reference into the map is kept across one. A large table lies in
// huge pages: it is read at random (a graph of a million nodes has tables of some 80 MiB).
using AdjacencyMap = absl::flat_hash_map<Uuid, AdjacencyList, MixedUuidHash, std::equal_to<Uuid>,
                                         base::HugePageAllocator<std::pair<const Uuid, AdjacencyList>>>;

// An edit of one property-index entry's id list: nothing to write, remove the key (the list
// became empty), or store new bytes. Adding an id already listed is no edit; removing one that
// is not listed rewrites the list unchanged.
struct IdListEdit {
    enum class Kind : std::uint8_t { None, Remove, Write };
    Kind kind = Kind::None;
    Bytes bytes;
};
DbResult<IdListEdit> id_list_with(const std::optional<Bytes>& stored, const Uuid& id);
DbResult<IdListEdit> id_list_without(const std::optional<Bytes>& stored, const Uuid& id);
// A run of edits (id, true to add / false to remove) applied in order, as one edit: the same
// outcome as applying id_list_with / id_list_without one by one, in time linear in the list.
DbResult<IdListEdit> id_list_edited(const std::optional<Bytes>& stored, std::span<const std::pair<Uuid, bool>> edits);

// Readers of stored history values, shared by the Storage reads and the write units.
// Absent: NodeNotFound (the id text); not 8 bytes: Other "Invalid version format".
DbResult<std::uint64_t> decode_current_version(const std::optional<Bytes>& value, const Uuid& id);
// Absent: NodeNotFound "{id}:v{version}".
DbResult<VersionedNode> decode_node_version(const std::optional<Bytes>& value, const Uuid& id,
                                            std::uint64_t version);

class Storage {
public:
    static DbResult<std::shared_ptr<Storage>> open(KvEngineHandle engine, StorageProfile profile);

    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Node and edge records.
    DbResult<Node> get_node(const Uuid& id) const;
    DbResult<Edge> get_edge(const Uuid& id) const;
    DbResult<std::vector<Node>> get_all_nodes() const;
    DbResult<std::vector<Edge>> get_all_edges() const;
    // Completes `nodes` (every stored node, in id order, as get_all_nodes read them) with the
    // edge ends of `edges` it lacks that are stored nodes now. The two lists are two reads of
    // the live store, so an edge committed between them, with the node it joins, would otherwise
    // name a node the list does not hold. Each missing end is read once by id and takes its place
    // in id order; one still not stored (an edge the bulk loader wrote to an id it never stored,
    // or a node deleted meanwhile) is left out. Errors: a read error other than "not found".
    DbResult<void> add_missing_edge_ends(std::vector<Node>& nodes, std::span<const Edge> edges) const;
    // The nodes of exactly `label`, in key order. A record is read up to its label and decoded
    // whole only when the label matches (a damaged matching record fails the read; damage past
    // the label of another label's record is not looked at).
    DbResult<std::vector<Node>> get_nodes_with_label(std::string_view label) const;
    // One batch of nodes in ascending id order, resuming strictly after `cursor` (a node id in
    // any UUID text form), optionally only of one label (a record of another label is passed
    // over without decoding its properties), with the selected properties decoded; the cursor
    // of the next batch comes back when the batch is full.
    DbResult<std::pair<std::vector<Node>, std::optional<std::string>>> scan_nodes_batch(
        const std::optional<std::string>& label, const std::optional<std::string>& cursor,
        std::size_t batch_size, const PropertySelection& selection = PropertySelection::all()) const;
    static DbResult<std::optional<std::uint64_t>> get_meta_u64(KvTree& tree, std::string_view name);

    // Version history.
    DbResult<VersionedNode> get_node_version(const Uuid& id, std::uint64_t version) const;
    DbResult<std::uint64_t> get_current_version(const Uuid& id) const;
    // The version of the node visible at logical time t, walking its version list newest
    // first; NodeNotFound (the id) without a version list, Other "No version of node {} valid
    // at timestamp {}" when no version is visible.
    DbResult<VersionedNode> get_node_version_at(const Uuid& id, std::uint64_t t) const;
    // Every stored version of an edge, oldest first (empty when it has none).
    DbResult<std::vector<VersionedEdge>> get_edge_versions(const Uuid& id) const;
    // The version of the edge visible at logical time t, or none.
    DbResult<std::optional<VersionedEdge>> get_edge_version_at(const Uuid& id, std::uint64_t t) const;
    // Writes `version` (and the closed `previous`, if any) with the node's current record and
    // its timestamp key in one engine transaction, then raises "next_timestamp".
    DbResult<void> commit_node_version(const Node& node, const VersionedNode& version,
                                       const std::optional<VersionedNode>& previous);
    DbResult<void> put_initial_edge_version(const Edge& edge, std::uint64_t timestamp);

    // Typed property index.
    DbResult<void> add_to_property_index(std::string_view name, const PropertyValue& value, const Uuid& id);
    DbResult<void> remove_from_property_index(std::string_view name, const PropertyValue& value, const Uuid& id);
    DbResult<std::vector<Uuid>> lookup_property_index(std::string_view name, const PropertyValue& value) const;

    // Adjacency and timestamps.
    //
    // The rebuild first records the catalog meta "adjacency_rebuild_pending" (flushed), then
    // clears the tree and writes it again in batches, and removes the meta when done; a rebuild
    // cut short by a crash is therefore seen, and finished, by the next `load_adjacency`.
    DbResult<std::pair<AdjacencyMap, AdjacencyMap>> rebuild_adjacency_from_edges();
    DbResult<bool> adjacency_rebuild_pending() const;
    // The in-memory adjacency of an open: rebuilt from the edges when a rebuild is pending or
    // the tree is empty (`rebuilt` says so), else read from the tree's keys (a malformed key
    // fails with the malformed-key error).
    struct LoadedAdjacency {
        AdjacencyMap outgoing;
        AdjacencyMap incoming;
        bool rebuilt = false;
    };
    DbResult<LoadedAdjacency> load_adjacency();
    DbResult<std::uint64_t> max_indexed_timestamp() const;

    // Embeddings.
    DbResult<void> put_node_embedding(const Embedding& embedding);
    DbResult<void> put_edge_embedding(const EdgeEmbedding& embedding);
    // Other "Embedding not found for node {} model {}" when absent.
    DbResult<Embedding> get_node_embedding(const Uuid& node, std::string_view model) const;
    // Other "Embedding not found for edge {} model {}" when absent.
    DbResult<EdgeEmbedding> load_edge_embedding(const Uuid& edge, std::string_view model) const;
    // The stored bytes, unchanged, or none.
    DbResult<std::optional<Bytes>> get_node_embedding_bytes(const Uuid& node, std::string_view model) const;
    DbResult<std::optional<Bytes>> get_edge_embedding_bytes(const Uuid& edge, std::string_view model) const;
    // The node embeddings of exactly `model` as (node id from the record, vector), in key
    // order: keys of the form "<36-character node id>:<model>" (edge keys "e:..." never, nor
    // a model that only ends in ":<model>"). A key that is not UTF-8 fails with Other and the
    // UTF-8 fault's text; an undecodable value with Serialization.
    DbResult<std::vector<std::pair<Uuid, std::vector<float>>>> node_embeddings_of_model(std::string_view model) const;
    // Path reference vectors in "path_ref_embeddings" (key: name, NUL, node model, NUL, edge
    // model). Missing: QueryExecution "PathReferenceEmbedding '{}' (node_model={},
    // edge_model={}) not found". A NUL in any of the three texts is refused (Other).
    DbResult<void> put_path_reference_embedding(const PathReferenceEmbedding& reference);
    DbResult<PathReferenceEmbedding> get_path_reference_embedding(std::string_view name, std::string_view node_model,
                                                                  std::string_view edge_model) const;
    // Every reference of the model pair, in key order; keys that do not split into exactly
    // three NUL-separated parts are passed over, a key that is not UTF-8 fails (Other).
    DbResult<std::vector<PathReferenceEmbedding>> list_path_reference_embeddings(std::string_view node_model,
                                                                                 std::string_view edge_model) const;

    // Stored record counts: the keys of "entities" (nodes) and of "edges". Every write unit
    // stores them as the catalog metas "node_count" and "edge_count" in the same engine
    // transaction as the records it adds or removes, so they agree with the trees after any
    // crash and replay. A database written before the metas existed is counted by one scan of
    // both trees on first use; the next write unit stores the result.
    struct RecordCounts {
        std::uint64_t nodes = 0;
        std::uint64_t edges = 0;
        friend bool operator==(const RecordCounts&, const RecordCounts&) = default;
    };
    DbResult<RecordCounts> record_counts() const;

    // Members.
    const KvEngineHandle& engine() const { return engine_; }
    KvTree& default_tree() const { return *trees_[0]; }
    KvTree& edges() const { return *trees_[1]; }
    KvTree& versioned_edges() const { return *trees_[2]; }
    KvTree& versioned_edges_current() const { return *trees_[3]; }
    KvTree& prop_idx_v2() const { return *trees_[4]; }
    KvTree& catalog() const { return *trees_[5]; }
    KvTree& entities() const { return *trees_[6]; }
    KvTree& history() const { return *trees_[7]; }
    KvTree& adjacency() const { return *trees_[8]; }
    KvTree& indexes() const { return *trees_[9]; }
    EdgeTypeInterner& edge_types() const { return *edge_types_; }
    StorageProfile storage_profile() const { return profile_; }
    // One of the ten trees by its name; null for any other name.
    KvTree* tree_by_name(std::string_view name) const;

    // A failed engine transaction may leave the engine showing writes that are not durable
    // (kiln keeps a unit whose undo or seal failed in memory until restart), so after one the
    // handle refuses every further write unit with that error: reopen the database.
    DbResult<void> check_writable() const;
    void mark_failed(const DbError& error);

    // Rebuild batches hold at most this many writes.
    static constexpr std::size_t kAdjacencyBatchWrites = 10'000;

private:
    friend class WriteUnit;  // commits the counts with its writes, under counts_mutex_

    Storage() = default;
    // Reads the stored counts, or counts the trees when they are not stored; counts_mutex_ held.
    DbResult<void> load_counts_locked() const;

    KvEngineHandle engine_;
    std::vector<KvTreeHandle> trees_;  // in kTreeNames order
    std::unique_ptr<EdgeTypeInterner> edge_types_;
    StorageProfile profile_ = StorageProfile::Default;
    mutable std::mutex failure_mutex_;
    std::optional<DbError> failure_;  // the first failed transaction, guarded by failure_mutex_
    // The counts as of the last committed write unit (none until first needed), and whether the
    // catalog holds them; guarded by counts_mutex_, which a unit holds through its engine
    // transaction so that counted commits apply one after the other.
    mutable std::mutex counts_mutex_;
    mutable std::optional<RecordCounts> counts_;
    mutable bool counts_stored_ = false;
};

// Raises the catalog meta "next_timestamp" to at least `t` (never lowers it).
DbResult<void> raise_next_timestamp(KvTree& catalog, std::uint64_t t);

// The same raise after a unit of `t`'s writes has landed. The write stands whatever follows
// (failing it would have the caller abort a write that storage keeps), and the raise only saves
// the next open work, which takes the clock from the log and the stored timestamps as well: a
// refused raise (a disk that filled in between) is logged, not returned.
void raise_next_timestamp_after_commit(KvTree& catalog, std::uint64_t t);

}  // namespace vetchdb::storage
