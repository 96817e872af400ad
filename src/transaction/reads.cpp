// Transactional reads: find_nodes at the four isolation levels, the committed lookup, and the
// version of a node valid at a logical time.
//
// | level           | returns                                          | locks          | records           |
// |-----------------|--------------------------------------------------|----------------|-------------------|
// | ReadUncommitted | committed matches at the moment of the call      | none           | nothing           |
// | ReadCommitted   | the same                                         | none           | nothing           |
// | RepeatableRead  | of the candidates fixed by the first lookup with | none           | read set and the  |
// |                 | the same arguments, the versions valid at the    |                | predicate         |
// |                 | snapshot, with the transaction's own writes and  |                |                   |
// |                 | deletions applied                                |                |                   |
// | Serializable    | as RepeatableRead                                | Read per       | as RepeatableRead |
// |                 |                                                  | candidate      |                   |
#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "storage/keys.hpp"
#include "storage/records/id_lists.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb {
namespace {

constexpr const char* kStorageTarget = "vetchdb::storage";

bool has_property(const Node& node, std::string_view property, const PropertyValue& value) {
    auto it = node.properties.find(std::string(property));
    return it != node.properties.end() && it->second == value;
}

std::string optional_text(const std::optional<std::uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

DbResult<std::vector<Node>> find_committed_nodes(const Graph& graph, std::string_view label,
                                                 std::string_view property, const PropertyValue& value) {
    const storage::Storage& storage = *graph->storage;
    if (!storage::prop_index_key(property, value)) {
        std::vector<Node> nodes = TRY(graph.get_nodes_by_label(label));
        std::erase_if(nodes, [&](const Node& n) { return !has_property(n, property, value); });
        return nodes;
    }
    // Every stored node's indexable properties are in the property index, in the same write as
    // the record, so the ids it holds for (property, value) include every match: read those
    // instead of every node. Equal values share one key (both zeros, every NaN), so each record
    // is still checked; ids in byte order give the records in the order of a full scan.
    std::vector<Uuid> ids = TRY(storage.lookup_property_index(property, value));
    std::sort(ids.begin(), ids.end());
    std::vector<Node> nodes;
    for (const Uuid& id : ids) {
        auto node = storage.get_node(id);
        if (!node) {
            if (node.error().kind() == DbErrorKind::NodeNotFound) continue;
            return base::fail(std::move(node).error());
        }
        if (node->label == label && has_property(*node, property, value)) nodes.push_back(std::move(*node));
    }
    return nodes;
}

DbResult<Node> get_node_at_timestamp(const storage::Storage& storage, const Uuid& id, std::uint64_t t) {
    auto listed = TRY(storage.history().get(storage::version_list_key(id)));
    if (!listed) {
        VLOG_DEBUG(kStorageTarget, "No versions found for node {}", id.to_string());
        return base::fail(DbError::node_not_found(id.to_string()));
    }
    const std::vector<std::uint64_t> versions = TRY(storage::decode_u64_list(*listed));
    VLOG_DEBUG(kStorageTarget, "Searching version for node {} at t={}, available versions: [{}]", id.to_string(), t,
               fmt::join(versions, ", "));
    for (std::uint64_t v : versions) {
        VersionedNode version = TRY(storage.get_node_version(id, v));
        const bool valid = version.visible_at(t);
        VLOG_DEBUG(kStorageTarget, "  Checking v{}: valid_from={}, valid_to={}, is_valid={}", v, version.valid_from,
                   optional_text(version.valid_to), valid);
        if (valid) {
            VLOG_DEBUG(kStorageTarget, "  ✓ Found valid version: v{}", v);
            return std::move(version.node_data);
        }
    }
    return base::fail(DbError::other(fmt::format("No version of node {} valid at timestamp {}", id.to_string(), t)));
}

DbResult<std::vector<Node>> Transaction::find_nodes(std::string_view label, std::string_view property,
                                                    const PropertyValue& value) {
    if (state_ != TransactionState::Active) return base::fail(DbError::transaction_not_active());
    if (isolation_ == IsolationLevel::ReadUncommitted || isolation_ == IsolationLevel::ReadCommitted) {
        return find_committed_nodes(graph_, label, property, value);
    }
    index_fresh();
    if (!snapshot_settled_) {
        // Timestamps are drawn under the writers' lock, which a commit holds until its last
        // version has landed: once it is free, every commit older than the snapshot is whole.
        static_cast<void>(graph_.settled_timestamp());
        snapshot_settled_ = true;
    }

    // The candidates: those of the first recorded lookup with these arguments, or a fresh
    // committed lookup, recorded for the phantom check at commit.
    std::optional<std::unordered_set<Uuid>> candidates;
    {
        std::shared_lock lock(shared_->predicates_mutex);
        for (const ScanPredicate& p : shared_->predicates) {
            if (p.same_lookup(label, property, value)) {
                candidates = p.node_ids;
                break;
            }
        }
    }
    if (!candidates) {
        candidates.emplace();
        for (const Node& n : TRY(find_committed_nodes(graph_, label, property, value))) candidates->insert(n.id);
        ScanPredicate recorded{std::string(label), std::string(property), value, *candidates};
        std::unique_lock lock(shared_->predicates_mutex);
        if (std::find(shared_->predicates.begin(), shared_->predicates.end(), recorded) == shared_->predicates.end()) {
            shared_->predicates.push_back(std::move(recorded));
        }
    }

    std::vector<Node> out;
    for (const Uuid& id : *candidates) {
        // A node this transaction has write-locked needs no read lock (asking for one would
        // turn its Write lock into a Read lock).
        if (isolation_ == IsolationLevel::Serializable && !locks_held_.contains(id)) {
            // A candidate this transaction may not read must not silently vanish from the
            // result (an upsert would then insert a duplicate): the lookup fails.
            TRY(graph_->lock_manager->acquire(tx_id_, id, LockMode::Read));
        }
        {
            std::unique_lock lock(shared_->read_mutex);
            shared_->read_set.insert(id);
        }
        if (deleted_nodes_.contains(id)) continue;
        Node candidate;
        if (auto pending = node_writes_.find(id); pending != node_writes_.end()) {
            candidate = pending->second;
        } else {
            auto visible = get_node_at_timestamp(*graph_->storage, id, snapshot_timestamp_);
            if (!visible) continue;
            candidate = std::move(*visible);
        }
        if (candidate.label == label && has_property(candidate, property, value)) out.push_back(std::move(candidate));
    }
    return out;
}

}  // namespace vetchdb
