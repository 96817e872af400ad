// Graph: the open database. One shared record of members (storage, adjacency maps, clocks,
// locks, the write-ahead log, the write applier's queue, ...) that every operation reaches
// through; a Graph value is a handle to it.
//
// Copying a Graph is cheap and shares every member. Each transaction and each running call
// holds a copy, so the members live until the last copy is dropped; then the applier's queue
// closes (its thread drains it and ends), the log closes and the key-value engine is released.
//
// Thread safety: copies are used from many threads at once; each member carries its own lock
// (below). Where two are held together: commit_mutex, then the write lock of out_adjacency,
// then that of in_adjacency; commit_mutex before the log's own locks.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "graph/applier/channel.hpp"
#include "graph/read_gate.hpp"
#include "graph/write_set.hpp"
#include "lock_manager/lock_manager.hpp"
#include "storage/records/embedding.hpp"
#include "storage/records/node_edge.hpp"
#include "storage/storage.hpp"
#include "types/db_error.hpp"
#include "types/property_value.hpp"
#include "wal/wal.hpp"

namespace vetchdb {

using base::Uuid;
template <class T>
using DbResult = base::Result<T, DbError>;

class Graph;
class Transaction;
// Filled by the subsystems that own them; the graph core only holds and passes them.
class GraphSchema;   // schema summary (schema statistics)
class HnswIndex;     // one model's vector index (embeddings/hnsw_index.hpp)
struct HybridSearchRequest;  // hybrid search (embeddings/hybrid.hpp)
struct HybridExplain;
struct HybridHit;
struct UpsertLink;           // upsert by business key (embeddings/upsert.hpp)
enum class UpsertOutcome : std::uint8_t;
class TaxonomyIndex; // the class hierarchy (rdf_owl/taxonomy.hpp)
struct SchemaData;   // a copy of the schema summary
struct PlannerStats; // the planner's statistics
struct FullTextAnalyzer;  // a full-text index's analyzer options (index/fulltext_analyzer.hpp)
enum class IndexType : std::uint8_t;  // query/vtql/parser/index_type.hpp
namespace rdf_owl {
struct TurtleImportReport;  // rdf_owl/turtle/turtle_import.hpp
struct TurtleExport;        // rdf_owl/turtle/turtle_export.hpp
}

namespace storage {
class GraphWrite;  // storage/graph_writes.hpp
}

namespace applier {
class ApplierHandle;
}

// A value behind a read-write lock (readers share, writers exclude).
template <class T>
struct RwLocked {
    mutable std::shared_mutex mutex;
    T value{};
};

// A value behind a plain mutex.
template <class T>
struct Locked {
    mutable std::mutex mutex;
    T value{};
};

// The per-model vector-index cache (member vector_indexes): model name -> shared index, plus a
// generation per model that every removal raises. A build reads the generation before it scans
// the stored embeddings and stores its index only when the generation is still the same, so an
// index that missed a write made during its build is never cached after that write's removal.
// The map and the generations are guarded by `mutex`; the methods take it themselves.
struct VectorIndexCache {
    // (clears, removals of the model): a build's stamp.
    using Generation = std::pair<std::uint64_t, std::uint64_t>;

    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<HnswIndex>> value;

    std::shared_ptr<HnswIndex> find(std::string_view model) const;
    Generation generation(std::string_view model) const;
    // Stores `index` under the model unless a removal happened since `seen`; says whether it did.
    bool store_if_unchanged(std::string_view model, Generation seen, std::shared_ptr<HnswIndex> index);
    // Drops the model's entry (an embedding of it was written).
    void remove(std::string_view model);
    // Drops every entry (embeddings were deleted).
    void clear();

private:
    std::unordered_map<std::string, std::uint64_t> removals_;  // models ever removed
    std::uint64_t clears_ = 0;
};

// The secondary-index registry as the graph core sees it. The index subsystem implements it;
// until it does (and for graphs without indexes) the member is null and nothing is indexed.
class IndexManagerApi {
public:
    virtual ~IndexManagerApi() = default;
    // The name "<label>_<property>" when an index of that name is registered.
    virtual std::optional<std::string> find_index_name(std::string_view label, std::string_view property) = 0;
    // False only when find_index_name names no index for any label and property. A writer that
    // holds commit_mutex from its staging to its landing asks it once and, on false, notes no
    // secondary-index change: index creation takes that mutex too, so no index can be registered
    // before the write lands. Default: true.
    virtual bool has_indexes() { return true; }
    // Adds or removes one (value, node) entry of the named index; an unknown name is success.
    // An index may hold the change back until finish_entries.
    virtual DbResult<void> insert_entry(std::string index_name, PropertyValue value, const Uuid& node_id) = 0;
    virtual DbResult<void> remove_entry(std::string index_name, PropertyValue value, const Uuid& node_id) = 0;
    // insert_entry for a node that had nothing stored before this write, so that no index holds
    // an entry of it yet (an index that replaces a node's entry need not look for an older one).
    // Default: insert_entry.
    virtual DbResult<void> insert_new_entry(std::string index_name, PropertyValue value, const Uuid& node_id) {
        return insert_entry(std::move(index_name), std::move(value), node_id);
    }
    // Called once after a write's entries: makes every change held back visible (a full-text
    // index commits once per write, not per entry). Returns each index that failed to, with its
    // error. Default: nothing held back.
    virtual std::vector<std::pair<std::string, DbError>> finish_entries() { return {}; }
    // An owned copy of the graph's class taxonomy ("_taxonomy" first), or none. Waits for a
    // writer of the index table in progress. Default (graph.cpp): none.
    virtual std::optional<TaxonomyIndex> taxonomy_snapshot();
};

// How the write applier and the commit path reach the storage layer. The default forwards to
// Graph::apply_write_set, Graph::apply_op and Graph::persist_clocks; tests put a stand-in here
// that records calls or fails on demand. Called by one writer at a time (under commit_mutex or
// from the applier thread).
class StorageWriter {
public:
    virtual ~StorageWriter() = default;
    virtual DbResult<void> apply_write_set(const Graph& graph, const WriteSet& writes,
                                           std::uint64_t commit_timestamp) = 0;
    // The same for a write set whose log records are being appended meanwhile: `logged` waits
    // for that append and answers whether it is durable. Nothing reaches storage before it has
    // answered true, and nothing does when it answers false (the result then says so). The
    // default waits first; the graph's own writer prepares the writes while it waits. The
    // caller has just checked the set's edge end points (WriteApplier::check_edge_endpoints)
    // and nothing has landed since.
    virtual DbResult<void> apply_write_set_when_logged(const Graph& graph, const WriteSet& writes,
                                                       std::uint64_t commit_timestamp,
                                                       const std::function<bool()>& logged) {
        if (!logged()) return base::fail(DbError::other("write set not applied: its log append failed"));
        return apply_write_set(graph, writes, commit_timestamp);
    }
    virtual DbResult<void> apply_op(const Graph& graph, plan::Op op) = 0;
    virtual DbResult<void> persist_clocks(const Graph& graph) = 0;
};

// The forwarding StorageWriter (used when GraphParts::storage_writer is null).
std::shared_ptr<StorageWriter> default_storage_writer();

// An item of the write applier's queue. Each carries a Graph handle, so the applier holds the
// database only while it works on items.
struct CommitWrite;
struct ApplyOp;
using Work = std::variant<CommitWrite, ApplyOp>;
using WorkReply = applier::Reply<DbResult<void>>;

// What the commits accepted earlier in the same applier group have done, for the validation of
// a later commit of the group (those commits count as committed although their write sets
// are applied only after the whole group's log append).
struct GroupCommits {
    // Node id -> commit timestamp of the last accepted commit of the group that wrote or
    // deleted it.
    std::unordered_map<Uuid, std::uint64_t> commit_timestamps;
    // Node id -> the record it will have once the group is applied (null: deleted). Points into
    // the group's own write sets, which outlive the validation.
    std::unordered_map<Uuid, const Node*> pending_nodes;
};

// A commit-time check that must run atomically with the commit (under commit_mutex, in the
// applier's first pass or the commit's own path). Serializable transactions supply one.
class CommitValidator {
public:
    virtual ~CommitValidator() = default;
    // Errors: TransactionConflict, or the storage error met while checking.
    virtual DbResult<void> validate(const Graph& graph, const GroupCommits& earlier_in_group) = 0;
};

// An algorithm's per-node result kept across queries (node id -> value: a community number, a
// score) with the graph change counter value read before it was computed. The map is shared
// read-only with the queries that use it.
template <class Value>
struct AlgorithmResultCache {
    std::shared_ptr<const std::unordered_map<Uuid, Value>> values;
    std::uint64_t stamp = 0;
};

// Test seams of the applier thread.
struct ApplierHooks {
    // Runs on the applier thread each time before it waits for the next item.
    std::function<void()> before_wait;
};

// The members of an open database. Reached through a Graph handle (`graph->storage`).
struct GraphMembers {
    GraphMembers();
    ~GraphMembers();
    GraphMembers(const GraphMembers&) = delete;
    GraphMembers& operator=(const GraphMembers&) = delete;

    // Released last, after every member below (e.g. removes an in-memory database's log file
    // once the log is closed). May be null.
    std::shared_ptr<void> release_last;

    // 1. All reads and writes of records.
    std::shared_ptr<storage::Storage> storage;
    // What a VTQL statement holds to read one state: every write that changes stored records
    // lands under its publication (read_gate.hpp), taken after commit_mutex and before the
    // adjacency and index locks.
    ReadGate read_gate;
    // 2, 3. Edge ids leaving / entering each node, in load order.
    RwLocked<storage::AdjacencyMap> out_adjacency;
    RwLocked<storage::AdjacencyMap> in_adjacency;
    // 4, 5. The logical clocks: a new id or timestamp is the value before an increment by 1.
    // Persisted as the catalog metas "next_tx_id" and "next_timestamp".
    std::atomic<std::uint64_t> next_tx_id{1};
    std::atomic<std::uint64_t> next_timestamp{1};
    // 6. Last commit timestamp of each node written since open (record_commit_times sets it;
    // serializable validation reads it, asking only whether a node was committed after a
    // transaction's start). Entries at or below the start of every open transaction can never
    // answer yes again: they are dropped whenever the map reaches commit_times_drop_from
    // entries, which then becomes twice what is left (at least commit_times_min_drop), so a
    // long-lived writer keeps its recent writes, not every node it ever wrote. Both sizes are
    // guarded by the map's mutex; tests lower them.
    RwLocked<absl::flat_hash_map<Uuid, std::uint64_t, storage::MixedUuidHash>> node_commit_timestamps;
    static constexpr std::size_t kCommitTimesDropFrom = 1 << 16;
    std::size_t commit_times_min_drop = kCommitTimesDropFrom;
    std::size_t commit_times_drop_from = kCommitTimesDropFrom;
    // 7. Per-node locks of serializable transactions.
    std::shared_ptr<LockManager> lock_manager;
    // 8. Schema summary (an empty one unless the opener passes one).
    std::shared_ptr<GraphSchema> schema;
    // 9. The write-ahead log.
    std::shared_ptr<Wal> wal;
    // 10. Secondary indexes; null: none.
    std::shared_ptr<IndexManagerApi> index_manager;
    // 12. Optional shared read-only flag; open never sets it, so every write is allowed.
    std::shared_ptr<std::atomic<bool>> read_only;
    // 15. Serialises the application of commits (applier groups, a commit's own path), bulk
    // and direct writes without the applier, and the adjacency rebuild after replay.
    mutable std::mutex commit_mutex;
    // 16. Sending end of the write applier's queue (capacity 256) and its thread.
    std::unique_ptr<applier::ApplierHandle> applier;
    // 17. Transactions begun and not finished: id -> start timestamp.
    Locked<std::unordered_map<std::uint64_t, std::uint64_t>> active_transactions;
    // 18. Change counter of the graph's structure (node, edge and adjacency writes, bulk
    // inserts, the adjacency rebuild after replay add 1); the algorithm caches read it.
    std::atomic<std::uint64_t> graph_version{1};
    // 19, 20. The last community and Leiden partitions a query computed, and the last
    // whole-graph PageRank and degree scores, each with the change counter value read before
    // computing it (a write during the computation leaves it stale); empty until the first
    // query that names the algorithm. Readers copy the entry under the read lock and never hold
    // a lock while computing.
    RwLocked<std::optional<AlgorithmResultCache<std::uint64_t>>> community_cache;
    RwLocked<std::optional<AlgorithmResultCache<std::uint64_t>>> leiden_cache;
    RwLocked<std::optional<AlgorithmResultCache<double>>> pagerank_cache;
    RwLocked<std::optional<AlgorithmResultCache<double>>> degree_cache;
    // 21. Per-model vector indexes, built on first use.
    VectorIndexCache vector_indexes;
    // Members 11, 13 and 14 belong to the index, embedding and query subsystems,
    // which add them when they are built.

    // Where applied writes go (see StorageWriter).
    std::shared_ptr<StorageWriter> storage_writer;
    // Test seam: runs on the writer's thread after each write of the storage layer is staged,
    // just before it lands. Set before the writes it watches.
    std::function<void()> before_landing;

    // Set once a write has landed in storage but its effects on the members above (adjacency,
    // last-write times, change counter, caches, secondary indexes) could not all be applied,
    // as when memory ran out: the members no longer match storage. The write stands (it is
    // reported as done); every later write of this record is refused, and so is every call of
    // the Python handle, until the database is reopened. `out_of_step_cause` says what failed.
    std::atomic<bool> out_of_step{false};
    Locked<std::string> out_of_step_cause;

    // Set while recovery replays the log, which writes one operation at a time: the writes
    // leave their secondary-index entries held back, and the replay finishes them once per
    // replayed transaction (a full-text index commits once per finish, which per operation made
    // a replay of a large transaction take minutes).
    std::atomic<bool> hold_index_finish{false};

    // Held by a Turtle import from its taxonomy snapshot to the install of the changed copy, so
    // imports of one graph run one at a time.
    std::mutex rdf_import_mutex;

    // Held exclusively by a VTQL UPDATE from re-reading the records it changes to its commit, and
    // by a VTQL DELETE around its commit, so that two statements reading, changing and writing
    // back one record cannot overwrite each other's changes (or write back a record just
    // deleted). An upsert and a delete by key hold it shared from their lookup to their commit
    // (they are serialised among themselves per key), so no statement writes back a record it
    // read before one of them changed or deleted it. A Turtle import, which rewrites stored
    // nodes it read, holds it exclusively for its whole run.
    std::shared_mutex statement_write_mutex;
};

// What an opener has built before the record exists.
struct GraphParts {
    std::shared_ptr<storage::Storage> storage;
    storage::AdjacencyMap out_adjacency;
    storage::AdjacencyMap in_adjacency;
    std::uint64_t next_tx_id = 1;
    std::uint64_t next_timestamp = 1;
    std::shared_ptr<Wal> wal;
    std::shared_ptr<IndexManagerApi> index_manager;  // may be null
    std::shared_ptr<GraphSchema> schema;             // null: a new, empty one
    std::shared_ptr<void> release_last;              // may be null
    // Null: default_storage_writer().
    std::shared_ptr<StorageWriter> storage_writer;
    // False leaves the applier's queue closed from the start: every commit and direct write
    // then takes its own path under commit_mutex (as after the applier has ended).
    bool start_applier = true;
    ApplierHooks applier_hooks;
};

class Graph {
public:
    // Builds the record from opened parts and starts the write applier thread. `storage` and
    // `wal` must be set. Errors: Other when the thread cannot be started.
    static DbResult<Graph> assemble(GraphParts parts);

    GraphMembers* operator->() const { return members_.get(); }
    GraphMembers& members() const { return *members_; }
    // Number of live handles (tests and diagnostics).
    long handle_count() const { return members_.use_count(); }
    friend bool operator==(const Graph& a, const Graph& b) { return a.members_ == b.members_; }

    // The last commit timestamp recorded for the node since open, if any (entries no open or
    // later transaction can conflict with may have been dropped; see node_commit_timestamps).
    std::optional<std::uint64_t> node_commit_timestamp(const Uuid& node_id) const;
    // Records committed writes (node, commit timestamp; a later entry for a node wins).
    void record_commit_times(std::span<const std::pair<Uuid, std::uint64_t>> writes) const;
    // The smallest start timestamp of the open transactions, or the next timestamp when none is
    // open: every transaction open now or begun later starts at or above it.
    std::uint64_t oldest_open_start() const;

    // The largest timestamp at or below which every write has landed whole: waits out a write
    // being applied (writers hold commit_mutex), then reads the clock. A read of the past at a
    // larger timestamp could see part of a commit still landing, or commits yet to come. A
    // thread that holds a read view of the graph waits for nothing: no write lands while the
    // view is held, and one that waits to land is not seen by it.
    std::uint64_t settled_timestamp() const;

    // Marks the members out of step with storage (see GraphMembers::out_of_step); the first
    // cause is kept.
    void mark_out_of_step(std::string_view cause) const;
    // Fails with Other "the database must be reopened: ..." once the members are out of step
    // with storage.
    DbResult<void> check_in_step() const;

    // Makes the secondary-index entries that writes have held back visible; a failure is
    // logged (the index is rebuilt at the next open).
    void finish_index_entries() const;

    // Starts a transaction: id from next_tx_id, then start timestamp from next_timestamp;
    // registers it in active_transactions; isolation ReadCommitted. Never fails. These two are
    // defined with Transaction (src/transaction/), whose library must be linked to use them.
    std::unique_ptr<Transaction> begin_transaction() const;
    // Removes the id from active_transactions (an absent id changes nothing).
    void unregister_transaction(std::uint64_t tx_id) const;

    // Hands `writes` (and the validation to run first, if any) to the write applier and waits
    // for its answer. Returns nothing when the applier has ended: the write set is left in
    // `writes` for the caller's own path.
    std::optional<DbResult<void>> send_commit_to_applier(WriteSet& writes,
                                                         std::shared_ptr<CommitValidator> validator) const;
    // The same for a direct write: nothing when the applier has ended (`op` untouched).
    std::optional<DbResult<void>> send_op_to_applier(plan::Op& op) const;

    // Closing (defined in src/graph/close.cpp): logs the closing lines, waits for a log append
    // in flight and flushes the key-value engine. The record lives on while copies exist.
    DbResult<void> close() const;

    // ---------------------------------------------------------------------------------------
    // Storage-layer operations (defined in src/graph/storage_ops*.cpp)
    // ---------------------------------------------------------------------------------------
    // Non-transactional write: through the applier, or applied here under commit_mutex when
    // the applier has ended.
    DbResult<void> submit_write(plan::Op op) const;
    // A write made outside a transaction has no log record: it survives a crash once the
    // key-value engine has flushed it. Calls that acknowledge such a write flush first.
    DbResult<void> flush_direct_writes() const;
    DbResult<void> apply_op(plan::Op op) const;
    // Applies a committed write set at commit timestamp `commit_timestamp` as one engine
    // transaction: all of it lands, or (on any error) none of it. The caller holds commit_mutex
    // (the applier's group, a commit's own path).
    DbResult<void> apply_write_set(const WriteSet& writes, std::uint64_t commit_timestamp) const;
    // The same, the writes staged before `logged` is asked (see
    // StorageWriter::apply_write_set_when_logged): they are committed only when it answers true.
    // The caller has just checked the edges' end points, so the staging does not.
    DbResult<void> apply_write_set(const WriteSet& writes, std::uint64_t commit_timestamp,
                                   const std::function<bool()>& logged) const;
    // Stores next_timestamp, then next_tx_id, each as the larger of stored and counter.
    DbResult<void> persist_clocks() const;

    DbResult<Uuid> write_node(Node node, bool skip_index) const;
    DbResult<Uuid> write_edge(Edge edge, std::uint64_t timestamp) const;
    // Deletes the node and its edges at `timestamp` (their versions close there); without a
    // timestamp a fresh one is drawn from next_timestamp.
    DbResult<void> delete_node(const Uuid& id) const;
    DbResult<void> delete_node(const Uuid& id, std::uint64_t timestamp) const;
    DbResult<void> mark_edge_deleted(const Uuid& edge_id, std::uint64_t timestamp) const;
    void record_write(const Uuid& node_id, std::uint64_t timestamp) const;
    DbResult<void> commit_node_version(const Node& node, const VersionedNode& version,
                                       const std::optional<VersionedNode>& previous) const;
    DbResult<bool> redo_node_operation(Node node, std::uint64_t commit_timestamp) const;
    // The redo of one logged transaction at open, as one engine transaction: under commit_mutex,
    // `stage` fills a fresh write (its reads see what it staged before) and the write is
    // committed, its effects applied, unless `stage` fails or leaves it empty.
    DbResult<void> redo_transaction(const std::function<DbResult<void>(storage::GraphWrite&)>& stage) const;

    // Bulk batches (no log, no versions). `ids` New: the caller drew the ids at random just now.
    DbResult<void> batch_insert_nodes(std::span<const Node> nodes,
                                      storage::BatchIds ids = storage::BatchIds::MayExist) const;
    DbResult<void> batch_insert_edges(std::span<const Edge> edges,
                                      storage::BatchIds ids = storage::BatchIds::MayExist) const;

    DbResult<void> index_node_properties(const Node& node) const;
    DbResult<void> unindex_node_properties(std::string_view label,
                                           std::span<const std::pair<std::string, PropertyValue>> properties,
                                           const Uuid& node_id) const;
    DbResult<void> unindex_stale_properties(const Node& node) const;

    // Edges of the node's adjacency list; an edge no longer stored is left out, any other
    // read error is returned.
    DbResult<std::vector<Edge>> get_outgoing_edges(const Uuid& node_id) const;
    DbResult<std::vector<Edge>> get_incoming_edges(const Uuid& node_id) const;
    DbResult<std::vector<Node>> get_nodes_by_label(std::string_view label) const;
    DbResult<Node> find_node_by_property(std::string_view property, std::string_view value) const;
    DbResult<void> add_node_embedding(const Uuid& node_id, std::vector<float> vector, std::string_view model) const;
    DbResult<Embedding> get_node_embedding(const Uuid& node_id, std::string_view model) const;
    // Stores the edge's vector under `model` (version 1, replacing an earlier one). An absent
    // edge fails with EdgeNotFound (the id); a failed read or decode of the edge passes its own
    // error on. No vector-index cache holds edge vectors, so none is touched.
    DbResult<void> add_edge_embedding(const Uuid& edge_id, std::vector<float> vector, std::string_view model) const;
    // Stores the named reference vector of a (node model, edge model) pair, created now (whole
    // seconds since the epoch). QueryExecution "PathReferenceEmbedding E-8 cannot persist an
    // empty vector" / "... a zero-norm vector" (squares summed in 32 bits); a NUL in any of the
    // three texts is refused by the key (Other); nothing is stored on failure.
    DbResult<void> add_path_reference_embedding(std::string name, std::string node_model, std::string edge_model,
                                                std::vector<float> vector) const;

    // Number of stored nodes: the stored count (Storage::record_counts), read without a scan.
    DbResult<std::uint64_t> node_count() const;
    DbResult<SchemaData> schema() const;
    DbResult<void> rebuild_schema() const;
    DbResult<std::vector<std::string>> get_label_properties(std::string_view label) const;
    DbResult<PlannerStats> get_stats() const;

    // Creates the index "<label>_<property>" of `type` (for a taxonomy, `property` is the edge
    // type), fills it from the stored graph and saves the index catalogue; returns the name.
    // Drops one (its catalogue entry and a full-text index's directory). Both are defined with
    // the index registry (src/index/), whose library must be linked to use them; they fail with
    // Index "This graph has no index registry" when open made none.
    DbResult<std::string> create_index(const std::string& label, const std::string& property, IndexType type,
                                       const std::optional<FullTextAnalyzer>& analyzer) const;
    DbResult<void> drop_index(const std::string& name) const;

    // The semantic layer's Turtle import and export and the stored RDF prefix catalogue (defined
    // with the Turtle importer in src/rdf_owl/turtle/, whose library must be linked to use
    // them). The import plans the whole document, writes it in one transaction, then merges the
    // catalogue and installs the changed taxonomy; a failure leaves all three as they were.
    DbResult<rdf_owl::TurtleImportReport> import_turtle(std::string_view text) const;
    DbResult<rdf_owl::TurtleExport> export_turtle() const;
    DbResult<std::map<std::string, std::string>> rdf_prefixes() const;
    // --------------------------------------------------------------- end of storage-layer block

    // ---------------------------------------------------------------------------------------
    // Embeddings, hybrid search and upsert (defined in src/embeddings/, library
    // vetch_embeddings; the types are declared in embeddings/hnsw_index.hpp, hybrid.hpp and
    // upsert.hpp)
    // ---------------------------------------------------------------------------------------
    // A fresh index of every stored node embedding of `model` (never cached).
    DbResult<std::shared_ptr<HnswIndex>> build_embedding_index(std::string_view model) const;
    // The model's cached index, built and cached when missing.
    DbResult<std::shared_ptr<HnswIndex>> vector_search(std::string_view model) const;
    DbResult<HybridExplain> search_hybrid_explain(const HybridSearchRequest& request) const;
    DbResult<std::vector<HybridHit>> search_hybrid(const HybridSearchRequest& request) const;
    // Writes the desired state of the node (label, props[key]) and returns what happened.
    DbResult<std::pair<UpsertOutcome, Uuid>> upsert(std::string_view label, std::string_view key,
                                                    const PropertyMap& props,
                                                    const std::optional<std::pair<std::vector<float>, std::string>>& embedding,
                                                    const std::vector<UpsertLink>& links) const;
    // ------------------------------------------------------------------ end of embeddings block

    // ---------------------------------------------------------------------------------------
    // Opening and closing (defined in src/graph/open*.cpp)
    // ---------------------------------------------------------------------------------------
    enum class StorageEngine : std::uint8_t { Kiln, Marl };
    static DbResult<Graph> open(const std::filesystem::path& path, StorageEngine engine,
                                storage::StorageProfile profile);
    static DbResult<Graph> in_memory(StorageEngine engine, storage::StorageProfile profile);
    // ------------------------------------------------------------------- end of opening block

private:
    explicit Graph(std::shared_ptr<GraphMembers> members) : members_(std::move(members)) {}

    std::shared_ptr<GraphMembers> members_;
};

// A committed transaction's write set on its way to the applier.
struct CommitWrite {
    WriteSet writes;
    // Run in the applier's first pass before the edge check; null: nothing to validate.
    std::shared_ptr<CommitValidator> validator;
    Graph graph;
    WorkReply::Sender reply;
};

// One direct (non-transactional) write on its way to the applier.
struct ApplyOp {
    plan::Op op;
    Graph graph;
    WorkReply::Sender reply;
};

}  // namespace vetchdb
