// Transaction: buffered node and edge writes and deletions that become durable and visible in
// one step at commit, with transactional lookups at four isolation levels and serializable
// validation.
//
// A transaction is begun by Graph::begin_transaction and holds a Graph handle, so an open
// transaction keeps the database alive after close. Commit hands a WriteSet to the write
// applier (or, once the applier has ended, commits on the caller's thread under commit_mutex).
// A Serializable transaction takes a Write lock on every node it adds or deletes and a Read
// lock on every node its lookups return; every way a transaction ends (commit, either
// rollback, destruction while active) releases them.
//
// Thread safety: a transaction is used by one caller at a time. Its read set, write set and
// predicates sit behind their own locks because a serializable commit's validation reads them
// on the applier thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph/graph.hpp"
#include "base/table_growth.hpp"

namespace vetchdb {

enum class IsolationLevel : std::uint8_t { ReadUncommitted = 0, ReadCommitted = 1, RepeatableRead = 2, Serializable = 3 };
// The variant name: "ReadUncommitted", "ReadCommitted", "RepeatableRead", "Serializable".
std::string_view isolation_level_name(IsolationLevel level);

enum class TransactionState : std::uint8_t { Active = 0, Committed = 1, RolledBack = 2 };

// A lookup run against committed data, with the exact ids it saw; a serializable commit
// checks that the lookup still returns them (phantoms). One kind: LabelProperty.
struct ScanPredicate {
    std::string label;
    std::string property;
    PropertyValue value;
    std::unordered_set<Uuid> node_ids;

    friend bool operator==(const ScanPredicate&, const ScanPredicate&) = default;
    bool same_lookup(std::string_view l, std::string_view p, const PropertyValue& v) const {
        return label == l && property == p && value == v;
    }
};

// The committed nodes with `label` whose `property` equals `value`, in storage order.
DbResult<std::vector<Node>> find_committed_nodes(const Graph& graph, std::string_view label,
                                                 std::string_view property, const PropertyValue& value);

// The version of node `id` valid at logical time `t` (valid_from <= t < valid_to). Errors:
// NodeNotFound "<id>" without a version list, Other "No version of node <id> valid at
// timestamp <t>", storage and decoding errors.
DbResult<Node> get_node_at_timestamp(const storage::Storage& storage, const Uuid& id, std::uint64_t t);

class Transaction {
public:
    Transaction(Graph graph, std::uint64_t tx_id, std::uint64_t start_timestamp);
    // Destroying an active transaction rolls it back: two warnings, its locks released, no log
    // record. Every transaction is unregistered from the graph.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&&) = delete;
    Transaction& operator=(Transaction&&) = delete;

    std::uint64_t tx_id() const { return tx_id_; }
    std::uint64_t start_timestamp() const { return start_timestamp_; }
    std::uint64_t snapshot_timestamp() const { return snapshot_timestamp_; }
    TransactionState state() const { return state_; }
    IsolationLevel isolation() const { return isolation_; }
    // Set by the owner before first use.
    void set_isolation(IsolationLevel level);
    const Graph& graph() const { return graph_; }

    // Buffers a node write (the later write of one id replaces the earlier). Serializable:
    // takes a Write lock on the id first. `ids` New: the caller drew node.id at random just
    // now (Uuid::new_v4), so nothing can be stored under it and the commit looks for no stored
    // record, version or index entry of it. Errors: TransactionNotActive; the lock's Deadlock
    // or Concurrency (nothing recorded, the transaction stays active).
    DbResult<Uuid> add_node(Node node, storage::BatchIds ids = storage::BatchIds::MayExist);
    // Buffers an edge write; endpoints are checked at commit. `ids` as for add_node. Errors:
    // TransactionNotActive.
    DbResult<Uuid> add_edge(Edge edge, storage::BatchIds ids = storage::BatchIds::MayExist);
    // Records a deletion and drops a pending write of the same id. Errors: TransactionNotActive.
    DbResult<void> delete_node(const Uuid& id);
    DbResult<void> delete_edge(const Uuid& id);

    // Makes every buffered change durable and visible, or none. Ends the transaction either
    // way (Committed or RolledBack) and releases its locks. Errors: TransactionNotActive, lock
    // errors, TransactionConflict (serializable validation, run atomically with the commit),
    // NodeNotFound / EdgeNotFound, log and storage errors, the applier's errors.
    DbResult<void> commit();
    // Discards the changes and writes an Abort record without a sync (its failure is only
    // logged; none of the transaction's records is in the log before its commit); releases
    // the locks and persists the clocks. Errors: TransactionNotActive.
    DbResult<void> rollback_async();
    // Discards the changes without a log record; releases the locks. Errors:
    // TransactionNotActive.
    DbResult<void> rollback();

    // Nodes with `label` whose `property` equals `value`, as this transaction may see them
    // (table in transaction.cpp). Serializable: a refused Read lock fails the lookup with the
    // lock's error. Errors: TransactionNotActive, storage errors.
    DbResult<std::vector<Node>> find_nodes(std::string_view label, std::string_view property,
                                           const PropertyValue& value);

    // Read-only views for tests and callers that inspect a transaction.
    const std::unordered_map<Uuid, Node>& node_writes() {
        index_fresh();
        return node_writes_;
    }
    const std::unordered_map<Uuid, Edge>& edge_writes() {
        index_fresh();
        return edge_writes_;
    }
    const std::unordered_set<Uuid>& deleted_nodes() const { return deleted_nodes_; }
    const std::unordered_set<Uuid>& deleted_edges() const { return deleted_edges_; }
    std::unordered_set<Uuid> read_set() const;
    std::unordered_set<Uuid> write_set() const;
    std::vector<ScanPredicate> predicates() const;
    const std::unordered_set<Uuid>& locks_held() const { return locks_held_; }

    // Shared with the commit's validator, which may run on the applier thread.
    struct SharedSets {
        mutable std::shared_mutex read_mutex;
        std::unordered_set<Uuid> read_set;
        mutable std::shared_mutex write_mutex;
        std::unordered_set<Uuid> write_set;
        mutable std::shared_mutex predicates_mutex;
        std::vector<ScanPredicate> predicates;
    };

private:
    // The write set of the commit; the buffered records move into it (the buffers are left
    // empty: the commit ends the transaction whatever its outcome).
    DbResult<WriteSet> take_write_set();
    // Ends a failed commit: locks released, unregistered, RolledBack.
    void end_failed_commit();
    void clear_buffers();
    // Moves the unindexed writes of fresh ids into the maps (and their node ids into the shared
    // write set), before anything looks a write up by id.
    void index_fresh();

    Graph graph_;
    const std::uint64_t tx_id_;
    const std::uint64_t start_timestamp_;
    const std::uint64_t snapshot_timestamp_;
    // Whether the commits drawn before this transaction began have all landed: a commit writes
    // its versions one tree after another, so a snapshot read must not start while one of them
    // is still being applied (it would see part of that commit).
    bool snapshot_settled_ = false;
    TransactionState state_ = TransactionState::Active;
    IsolationLevel isolation_ = IsolationLevel::ReadCommitted;
    std::unordered_map<Uuid, Node> node_writes_;
    std::unordered_map<Uuid, Edge> edge_writes_;
    // Writes added with BatchIds::New, in the order added, not yet in the maps: an id drawn at
    // random just now names no other write, so a load of new records needs no map entry and no
    // write-set entry per record until something looks one up (index_fresh). A serializable
    // transaction, whose validation reads the write set, puts them in the maps at once.
    std::vector<Node> fresh_nodes_;
    std::vector<Edge> fresh_edges_;
    std::unordered_set<Uuid> deleted_nodes_;
    std::unordered_set<Uuid> deleted_edges_;
    // Ids of node and edge writes drawn at random by the caller (added with BatchIds::New).
    base::GrowthSafe<absl::flat_hash_set<Uuid, base::MixedUuidHash>> new_ids_;
    std::shared_ptr<SharedSets> shared_ = std::make_shared<SharedSets>();
    std::unordered_set<Uuid> locks_held_;
};

}  // namespace vetchdb
