// The Graph record: assembling it from opened parts, the record's own operations and the
// producer side of the write applier's queue.
#include "graph/graph.hpp"

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "base/table_growth.hpp"
#include "graph/applier/write_applier.hpp"
#include "rdf_owl/taxonomy.hpp"
#include "schema/schema.hpp"

namespace vetchdb {

std::optional<TaxonomyIndex> IndexManagerApi::taxonomy_snapshot() { return std::nullopt; }

namespace {

class ForwardingStorageWriter final : public StorageWriter {
public:
    DbResult<void> apply_write_set(const Graph& graph, const WriteSet& writes,
                                   std::uint64_t commit_timestamp) override {
        return graph.apply_write_set(writes, commit_timestamp);
    }
    DbResult<void> apply_write_set_when_logged(const Graph& graph, const WriteSet& writes,
                                               std::uint64_t commit_timestamp,
                                               const std::function<bool()>& logged) override {
        return graph.apply_write_set(writes, commit_timestamp, logged);
    }
    DbResult<void> apply_op(const Graph& graph, plan::Op op) override { return graph.apply_op(std::move(op)); }
    DbResult<void> persist_clocks(const Graph& graph) override { return graph.persist_clocks(); }
};

// Waits for the applier's answer; an answer that never comes is the applier's fault.
DbResult<void> await_reply(WorkReply::Receiver& receiver, const char* dropped_text) {
    auto answer = receiver.wait();
    if (!answer) return base::fail(DbError::concurrency(dropped_text));
    return std::move(*answer);
}

}  // namespace

std::shared_ptr<StorageWriter> default_storage_writer() {
    static const std::shared_ptr<StorageWriter> writer = std::make_shared<ForwardingStorageWriter>();
    return writer;
}

std::shared_ptr<HnswIndex> VectorIndexCache::find(std::string_view model) const {
    std::shared_lock lock(mutex);
    auto it = value.find(std::string(model));
    return it == value.end() ? nullptr : it->second;
}

VectorIndexCache::Generation VectorIndexCache::generation(std::string_view model) const {
    std::shared_lock lock(mutex);
    auto it = removals_.find(std::string(model));
    return {clears_, it == removals_.end() ? 0 : it->second};
}

// An index dropped from the map is released after the lock (freeing a large one takes a while).
bool VectorIndexCache::store_if_unchanged(std::string_view model, Generation seen, std::shared_ptr<HnswIndex> index) {
    std::unique_lock lock(mutex);
    auto it = removals_.find(std::string(model));
    if (Generation{clears_, it == removals_.end() ? 0 : it->second} != seen) return false;
    std::swap(value[std::string(model)], index);
    lock.unlock();
    return true;
}

void VectorIndexCache::remove(std::string_view model) {
    std::shared_ptr<HnswIndex> dropped;
    std::unique_lock lock(mutex);
    if (auto it = value.find(std::string(model)); it != value.end()) {
        dropped = std::move(it->second);
        value.erase(it);
    }
    ++removals_[std::string(model)];
    lock.unlock();
}

void VectorIndexCache::clear() {
    std::unordered_map<std::string, std::shared_ptr<HnswIndex>> dropped;
    std::unique_lock lock(mutex);
    dropped.swap(value);
    ++clears_;
    lock.unlock();
}

GraphMembers::GraphMembers() = default;

// The applier handle goes first (its destructor closes the queue and joins the thread, which
// holds no member); the rest in reverse declaration order, release_last at the very end.
GraphMembers::~GraphMembers() { applier.reset(); }

DbResult<Graph> Graph::assemble(GraphParts parts) {
    if (!parts.storage || !parts.wal) {
        return base::fail(DbError::other("a graph needs its storage and its write-ahead log"));
    }
    auto m = std::make_shared<GraphMembers>();
    m->release_last = std::move(parts.release_last);
    m->storage = std::move(parts.storage);
    m->out_adjacency.value = std::move(parts.out_adjacency);
    m->in_adjacency.value = std::move(parts.in_adjacency);
    m->next_tx_id.store(parts.next_tx_id);
    m->next_timestamp.store(parts.next_timestamp);
    m->lock_manager = std::make_shared<LockManager>();
    // Every graph has a schema summary, built on first use.
    m->schema = parts.schema ? std::move(parts.schema) : std::make_shared<GraphSchema>();
    m->wal = std::move(parts.wal);
    m->index_manager = std::move(parts.index_manager);
    m->storage_writer = parts.storage_writer ? std::move(parts.storage_writer) : default_storage_writer();
    if (parts.start_applier) {
        auto handle = applier::ApplierHandle::spawn(std::move(parts.applier_hooks));
        if (!handle) return base::fail(handle.error());
        m->applier = std::move(*handle);
    } else {
        m->applier = applier::ApplierHandle::ended();
    }
    return Graph(std::move(m));
}

std::optional<std::uint64_t> Graph::node_commit_timestamp(const Uuid& node_id) const {
    std::shared_lock lock(members_->node_commit_timestamps.mutex);
    const auto& map = members_->node_commit_timestamps.value;
    auto it = map.find(node_id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

void Graph::record_commit_times(std::span<const std::pair<Uuid, std::uint64_t>> writes) const {
    auto& times = members_->node_commit_timestamps;
    {
        std::unique_lock lock(times.mutex);
        // Grown outside absl, so that running out of memory leaves the map whole (it lives until
        // the database closes; see base/table_growth.hpp).
        base::make_table_room(times.value, times.value.size() + writes.size());
        for (const auto& [id, t] : writes) times.value[id] = t;
        if (times.value.size() < members_->commit_times_drop_from) return;
    }
    // Read before the map is locked again: a transaction begun meanwhile starts above it.
    const std::uint64_t floor = oldest_open_start();
    std::unique_lock lock(times.mutex);
    absl::erase_if(times.value, [floor](const auto& entry) { return entry.second <= floor; });
    members_->commit_times_drop_from = std::max(members_->commit_times_min_drop, 2 * times.value.size());
}

void Graph::mark_out_of_step(std::string_view cause) const {
    {
        std::lock_guard lock(members_->out_of_step_cause.mutex);
        if (members_->out_of_step.load()) return;
        members_->out_of_step_cause.value = std::string(cause);
        members_->out_of_step.store(true);
    }
    VLOG_ERROR("vetchdb::graph", "{}", check_in_step().error().to_string());
}

DbResult<void> Graph::check_in_step() const {
    if (!members_->out_of_step.load()) return {};
    std::lock_guard lock(members_->out_of_step_cause.mutex);
    return base::fail(DbError::other(fmt::format(
        "the database must be closed and reopened: a write was stored but its effects on the open database "
        "could not all be applied ({}); that write and every write reported as done are kept",
        members_->out_of_step_cause.value)));
}

std::uint64_t Graph::oldest_open_start() const {
    // begin_transaction draws its start and registers it under this lock, so no transaction
    // can hold a start below the clock read here without being in the set.
    std::lock_guard lock(members_->active_transactions.mutex);
    std::uint64_t oldest = members_->next_timestamp.load();
    for (const auto& [tx, start] : members_->active_transactions.value) oldest = std::min(oldest, start);
    return oldest;
}

std::uint64_t Graph::settled_timestamp() const {
    std::unique_lock<std::mutex> writers;
    // Waiting for commit_mutex under a view could wait for a writer that waits for the view.
    if (!members_->read_gate.held_by_this_thread()) writers = std::unique_lock(members_->commit_mutex);
    const std::uint64_t next = members_->next_timestamp.load();
    return next == 0 ? 0 : next - 1;
}

std::optional<DbResult<void>> Graph::send_commit_to_applier(WriteSet& writes,
                                                            std::shared_ptr<CommitValidator> validator) const {
    auto [sender, receiver] = WorkReply::make();
    auto back = members_->applier->send(
        Work{CommitWrite{std::move(writes), std::move(validator), *this, std::move(sender)}});
    if (back) {
        writes = std::move(std::get<CommitWrite>(*back).writes);
        return std::nullopt;
    }
    return await_reply(receiver, "write applier dropped the commit");
}

std::optional<DbResult<void>> Graph::send_op_to_applier(plan::Op& op) const {
    auto [sender, receiver] = WorkReply::make();
    auto back = members_->applier->send(Work{ApplyOp{std::move(op), *this, std::move(sender)}});
    if (back) {
        op = std::move(std::get<ApplyOp>(*back).op);
        return std::nullopt;
    }
    return await_reply(receiver, "write applier dropped the operation");
}

}  // namespace vetchdb
