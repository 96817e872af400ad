// Transactions: beginning, buffered writes, commit through the write applier (or inline once it
// has ended), the two rollbacks and the drop.
#include "transaction/transaction.hpp"

#include <algorithm>

#include "base/free_aside.hpp"
#include "base/log.hpp"
#include "graph/applier/write_applier.hpp"
#include "transaction/validation.hpp"

namespace vetchdb {
namespace {
constexpr const char* kTarget = "vetchdb::transaction";
constexpr const char* kGraphTarget = "vetchdb::graph";
}  // namespace

std::string_view isolation_level_name(IsolationLevel level) {
    switch (level) {
        case IsolationLevel::ReadUncommitted: return "ReadUncommitted";
        case IsolationLevel::ReadCommitted: return "ReadCommitted";
        case IsolationLevel::RepeatableRead: return "RepeatableRead";
        case IsolationLevel::Serializable: return "Serializable";
    }
    return "ReadCommitted";
}

std::unique_ptr<Transaction> Graph::begin_transaction() const {
    const std::uint64_t tx_id = members_->next_tx_id.fetch_add(1);
    std::uint64_t start = 0;
    {
        // Drawn under the lock: oldest_open_start never misses a start below the clock it reads.
        std::lock_guard lock(members_->active_transactions.mutex);
        start = members_->next_timestamp.fetch_add(1);
        members_->active_transactions.value.insert_or_assign(tx_id, start);
    }
    VLOG_INFO(kGraphTarget, "Starting transaction {} at t={}", tx_id, start);
    return std::make_unique<Transaction>(*this, tx_id, start);
}

void Graph::unregister_transaction(std::uint64_t tx_id) const {
    std::lock_guard lock(members_->active_transactions.mutex);
    members_->active_transactions.value.erase(tx_id);
}

Transaction::Transaction(Graph graph, std::uint64_t tx_id, std::uint64_t start_timestamp)
    : graph_(std::move(graph)), tx_id_(tx_id), start_timestamp_(start_timestamp), snapshot_timestamp_(start_timestamp) {}

Transaction::~Transaction() {
    // The sets shared with the validator hold every id read and written.
    if (shared_ && shared_->write_set.size() + shared_->read_set.size() >= base::kFreeAsideFrom)
        base::free_aside(std::move(shared_));
    if (state_ == TransactionState::Active) {
        VLOG_WARN(kTarget, "Transaction {} dropped without commit - auto-rollback", tx_id_);
        state_ = TransactionState::RolledBack;
        VLOG_WARN(kTarget, "Transaction {} dropped with locks held - may cause delays", tx_id_);
        // Its locks go with it: a later writer of these nodes must not wait for a transaction
        // that no longer exists.
        graph_->lock_manager->release_all(tx_id_);
    }
    graph_.unregister_transaction(tx_id_);
}

void Transaction::set_isolation(IsolationLevel level) {
    isolation_ = level;
    if (level == IsolationLevel::Serializable) index_fresh();
}

void Transaction::index_fresh() {
    if (fresh_nodes_.empty() && fresh_edges_.empty()) return;
    if (!fresh_nodes_.empty()) {
        std::unique_lock lock(shared_->write_mutex);
        for (const Node& node : fresh_nodes_) shared_->write_set.insert(node.id);
    }
    for (Node& node : fresh_nodes_) {
        new_ids_.insert(node.id);
        const Uuid id = node.id;
        node_writes_.insert_or_assign(id, std::move(node));
    }
    for (Edge& edge : fresh_edges_) {
        new_ids_.insert(edge.id);
        const Uuid id = edge.id;
        edge_writes_.insert_or_assign(id, std::move(edge));
    }
    fresh_nodes_.clear();
    fresh_edges_.clear();
}

namespace {

// A load files fresh writes by the hundred thousand. Each time a buffer grows, every record it
// holds moves (moving a property map reads one of its entries, elsewhere on the heap) into new
// storage whose pages are then faulted in. Growing eightfold instead of twofold moves about a
// seventh of the records instead of each once over, and touches little memory beyond the
// records' own: the room reserved ahead stays address space until records are written there.
// Past kFreshEightfoldUpTo records the buffer doubles, so a very large load never asks for
// eight times the address space it fills.
constexpr std::size_t kFreshFirstRoom = 256;
constexpr std::size_t kFreshGrowth = 8;
constexpr std::size_t kFreshEightfoldUpTo = std::size_t{1} << 17;

template <class Record>
void append_fresh(std::vector<Record>& records, Record record) {
    if (records.size() == records.capacity()) {
        const std::size_t growth = records.capacity() < kFreshEightfoldUpTo ? kFreshGrowth : 2;
        if (records.capacity() <= records.max_size() / growth)
            records.reserve(std::max(kFreshFirstRoom, records.capacity() * growth));
    }
    records.push_back(std::move(record));
}

}  // namespace

DbResult<Uuid> Transaction::add_node(Node node, storage::BatchIds ids) {
    if (state_ != TransactionState::Active) return base::fail(DbError::transaction_not_active());
    const Uuid id = node.id;
    if (ids == storage::BatchIds::New && isolation_ != IsolationLevel::Serializable) {
        append_fresh(fresh_nodes_, std::move(node));
        return id;
    }
    index_fresh();
    if (isolation_ == IsolationLevel::Serializable) {
        TRY(graph_->lock_manager->acquire(tx_id_, id, LockMode::Write));
        locks_held_.insert(id);
    }
    if (ids == storage::BatchIds::New) new_ids_.insert(id);
    {
        std::unique_lock lock(shared_->write_mutex);
        shared_->write_set.insert(id);
    }
    node_writes_.insert_or_assign(id, std::move(node));
    return id;
}

DbResult<Uuid> Transaction::add_edge(Edge edge, storage::BatchIds ids) {
    if (state_ != TransactionState::Active) return base::fail(DbError::transaction_not_active());
    const Uuid id = edge.id;
    if (ids == storage::BatchIds::New && isolation_ != IsolationLevel::Serializable) {
        append_fresh(fresh_edges_, std::move(edge));
        return id;
    }
    index_fresh();
    if (ids == storage::BatchIds::New) new_ids_.insert(id);
    edge_writes_.insert_or_assign(id, std::move(edge));
    return id;
}

DbResult<void> Transaction::delete_node(const Uuid& id) {
    if (state_ != TransactionState::Active) return base::fail(DbError::transaction_not_active());
    index_fresh();
    deleted_nodes_.insert(id);
    node_writes_.erase(id);
    return {};
}

DbResult<void> Transaction::delete_edge(const Uuid& id) {
    if (state_ != TransactionState::Active) return base::fail(DbError::transaction_not_active());
    index_fresh();
    deleted_edges_.insert(id);
    edge_writes_.erase(id);
    return {};
}

DbResult<WriteSet> Transaction::take_write_set() {
    WriteSet ws;
    ws.tx_id = tx_id_;
    ws.start_timestamp = start_timestamp_;
    for (const Uuid& id : deleted_nodes_) ws.deleted_nodes.emplace_back(id, TRY(graph_->storage->get_node(id)));
    for (const Uuid& id : deleted_edges_) ws.deleted_edges.emplace_back(id, TRY(graph_->storage->get_edge(id)));
    // The records move: the commit ends the transaction whatever its outcome. Writes of ids
    // drawn at random go first, counted (the order carries no other meaning): the unindexed ones
    // as added, then those of the maps.
    ws.written_nodes = std::move(fresh_nodes_);
    ws.written_edges = std::move(fresh_edges_);
    fresh_nodes_.clear();
    fresh_edges_.clear();
    ws.new_nodes = ws.written_nodes.size();
    ws.new_edges = ws.written_edges.size();
    ws.written_nodes.reserve(ws.new_nodes + node_writes_.size());
    for (auto& [id, node] : node_writes_) ws.written_nodes.push_back(std::move(node));
    ws.written_edges.reserve(ws.new_edges + edge_writes_.size());
    for (auto& [id, edge] : edge_writes_) ws.written_edges.push_back(std::move(edge));
    // What the records leave behind (one map entry each) is freed aside when there is much.
    if (node_writes_.size() + edge_writes_.size() >= base::kFreeAsideFrom)
        base::free_aside(std::move(node_writes_), std::move(edge_writes_));
    node_writes_.clear();
    edge_writes_.clear();
    if (!new_ids_.empty()) {
        auto drawn = [&](const auto& record) { return new_ids_.contains(record.id); };
        const auto nodes_from = ws.written_nodes.begin() + static_cast<std::ptrdiff_t>(ws.new_nodes);
        ws.new_nodes += static_cast<std::size_t>(std::partition(nodes_from, ws.written_nodes.end(), drawn) - nodes_from);
        const auto edges_from = ws.written_edges.begin() + static_cast<std::ptrdiff_t>(ws.new_edges);
        ws.new_edges += static_cast<std::size_t>(std::partition(edges_from, ws.written_edges.end(), drawn) - edges_from);
    }
    return ws;
}

void Transaction::end_failed_commit() {
    graph_->lock_manager->release_all(tx_id_);
    graph_.unregister_transaction(tx_id_);
    state_ = TransactionState::RolledBack;
}

DbResult<void> Transaction::commit() {
    if (state_ != TransactionState::Active) return base::fail(DbError::transaction_not_active());
    VLOG_INFO(kTarget, "Committing transaction {} (isolation: {}", tx_id_, isolation_level_name(isolation_));

    auto attempt = [&]() -> DbResult<void> {
        std::shared_ptr<CommitValidator> validator;
        if (isolation_ == IsolationLevel::Serializable) {
            for (const Uuid& id : deleted_nodes_) {
                TRY(graph_->lock_manager->acquire(tx_id_, id, LockMode::Write));
                locks_held_.insert(id);
            }
            // Validation runs where the commit is decided (the applier's first pass, or the
            // inline path), under commit_mutex: two conflicting commits cannot both pass.
            validator = make_serializable_validator(shared_, deleted_nodes_, snapshot_timestamp_);
        }
        WriteSet writes = TRY(take_write_set());
        if (auto answered = graph_.send_commit_to_applier(writes, validator)) return std::move(*answered);
        return applier::WriteApplier::commit_inline(graph_, writes, validator.get());
    };

    if (auto done = attempt(); !done) {
        end_failed_commit();
        return base::fail(done.error());
    }
    graph_->lock_manager->release_all(tx_id_);
    state_ = TransactionState::Committed;
    graph_.unregister_transaction(tx_id_);
    VLOG_INFO(kTarget, "Transaction {} committed successfully", tx_id_);
    return {};
}

void Transaction::clear_buffers() {
    fresh_nodes_.clear();
    fresh_edges_.clear();
    node_writes_.clear();
    edge_writes_.clear();
    deleted_nodes_.clear();
    deleted_edges_.clear();
    new_ids_.clear();
}

DbResult<void> Transaction::rollback_async() {
    if (state_ != TransactionState::Active) return base::fail(DbError::transaction_not_active());
    VLOG_INFO(kTarget, "Rolling back transaction {} (async, writing WAL Abort)", tx_id_);
    // Not synced: a transaction's records reach the log only in its commit's batch, so this
    // Abort stands behind none of them, and losing it at a crash changes nothing (a transaction
    // without Commit was never committed). It reaches the disk with the next synced append.
    const WalRecord abort{wal::Abort{tx_id_}};
    if (auto appended = graph_->wal->append_batch_unsynced(std::span<const WalRecord>(&abort, 1)); !appended) {
        VLOG_WARN(kTarget, "Transaction {}: failed to write WAL Abort record: {} — rollback still applied in memory",
                  tx_id_, appended.error());
    }
    clear_buffers();
    state_ = TransactionState::RolledBack;
    graph_->lock_manager->release_all(tx_id_);
    if (auto persisted = graph_->storage_writer->persist_clocks(graph_); !persisted) {
        VLOG_WARN(kTarget, "Transaction {}: failed to persist logical clocks on rollback: {}", tx_id_,
                  persisted.error());
    }
    graph_.unregister_transaction(tx_id_);
    VLOG_INFO(kTarget, "Transaction {} rolled back (async, WAL Abort written)", tx_id_);
    return {};
}

DbResult<void> Transaction::rollback() {
    if (state_ != TransactionState::Active) return base::fail(DbError::transaction_not_active());
    VLOG_INFO(kTarget, "Rolling back transaction {} (sync, WAL Abort NOT written — use rollback_async() when possible)",
              tx_id_);
    clear_buffers();
    state_ = TransactionState::RolledBack;
    // Without this a later writer of the same nodes would wait out the lock timeout.
    graph_->lock_manager->release_all(tx_id_);
    graph_.unregister_transaction(tx_id_);
    VLOG_INFO(kTarget, "Transaction {} rolled back (sync)", tx_id_);
    return {};
}

std::unordered_set<Uuid> Transaction::read_set() const {
    std::shared_lock lock(shared_->read_mutex);
    return shared_->read_set;
}

std::unordered_set<Uuid> Transaction::write_set() const {
    std::unordered_set<Uuid> out;
    {
        std::shared_lock lock(shared_->write_mutex);
        out = shared_->write_set;
    }
    for (const Node& node : fresh_nodes_) out.insert(node.id);
    return out;
}

std::vector<ScanPredicate> Transaction::predicates() const {
    std::shared_lock lock(shared_->predicates_mutex);
    return shared_->predicates;
}

}  // namespace vetchdb
