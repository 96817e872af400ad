// Serializable validation at commit: write-write, read-write, delete and phantom checks.
#include "transaction/validation.hpp"

#include <mutex>

#include "base/log.hpp"

namespace vetchdb {
namespace {

// Decides whether a Serializable commit may proceed by testing the transaction's recorded ids
// against its snapshot and then rerunning its recorded lookups. The factory at the end wraps the
// sets in a validator, which commit passes on to whichever path decides the commit. The first
// conflict found ends the check with an error, so later checks run only when the earlier ones
// pass. Nothing in the graph or the sets is changed here.
constexpr const char* kTarget = "vetchdb::transaction";

// A node without the property never matches, whatever value is sought.
bool matches(const Node& node, std::string_view label, std::string_view property, const PropertyValue& value) {
    if (node.label != label) return false;
    auto it = node.properties.find(std::string(property));
    return it != node.properties.end() && it->second == value;
}

class SerializableValidator final : public CommitValidator {
public:
    SerializableValidator(std::shared_ptr<const Transaction::SharedSets> sets, std::unordered_set<Uuid> deleted,
                          std::uint64_t snapshot)
        : sets_(std::move(sets)), deleted_(std::move(deleted)), snapshot_(snapshot) {}

    DbResult<void> validate(const Graph& graph, const GroupCommits& earlier) override {
        // All three shared locks are held until validate returns, so the sets cannot change
        // between checks, while other readers such as Transaction::read_set can still copy them.
        std::shared_lock read_lock(sets_->read_mutex);
        std::shared_lock write_lock(sets_->write_mutex);
        std::shared_lock predicates_lock(sets_->predicates_mutex);

        // The last commit of a node: one accepted earlier in this group is later than any
        // applied one.
        auto committed_at = [&](const Uuid& id) -> std::optional<std::uint64_t> {
            if (auto it = earlier.commit_timestamps.find(id); it != earlier.commit_timestamps.end()) return it->second;
            return graph.node_commit_timestamp(id);
        };
        auto conflict = [](std::string text) { return base::fail(DbError::transaction_conflict(std::move(text))); };

        for (const Uuid& id : sets_->write_set) {
            // Strictly later: with a snapshot of 10, a commit at 10 passes and one at 11
            // conflicts. An id with no known commit passes.
            if (auto t = committed_at(id); t && *t > snapshot_) {
                return conflict(fmt::format("Write-Write conflict on node {}: modified by tx at t={}", id.to_string(), *t));
            }
        }
        for (const Uuid& id : sets_->read_set) {
            if (auto t = committed_at(id); t && *t > snapshot_) {
                return conflict(fmt::format("Read-Write conflict on node {}: read stale data", id.to_string()));
            }
        }
        for (const Uuid& id : deleted_) {
            if (auto t = committed_at(id); t && *t > snapshot_) {
                return conflict(fmt::format("Delete conflict on node {}: modified by tx at t={}", id.to_string(), *t));
            }
        }
        for (const ScanPredicate& p : sets_->predicates) {
            std::unordered_set<Uuid> now;
            for (const Node& n : TRY(find_committed_nodes(graph, p.label, p.property, p.value))) now.insert(n.id);
            // The lookup sees applied data only, so the group's earlier commits are laid over it.
            // Say it returned A and B, and an earlier commit changed B's property: B is erased,
            // leaving A, which differs from the recorded A and B. A null node is erased the same
            // way.
            for (const auto& [id, node] : earlier.pending_nodes) {
                if (node != nullptr && matches(*node, p.label, p.property, p.value)) {
                    now.insert(id);
                } else {
                    now.erase(id);
                }
            }
            // Whole sets are compared, so one node replacing another conflicts even though the
            // count is unchanged.
            if (now != p.node_ids) {
                return conflict(fmt::format("Phantom conflict on predicate {}.{} = {}: result set changed during transaction",
                                            p.label, p.property, p.value.to_debug_text()));
            }
        }
        VLOG_DEBUG(kTarget, "Serializable validation passed (read_set: {}, write_set: {})", sets_->read_set.size(),
                   sets_->write_set.size());
        return {};
    }

private:
    // Shared ownership keeps the sets alive for the validator even if the transaction lets go of
    // its own reference.
    std::shared_ptr<const Transaction::SharedSets> sets_;
    std::unordered_set<Uuid> deleted_;
    std::uint64_t snapshot_;
};

}  // namespace

std::shared_ptr<CommitValidator> make_serializable_validator(std::shared_ptr<const Transaction::SharedSets> sets,
                                                             std::unordered_set<Uuid> deleted_nodes,
                                                             std::uint64_t snapshot_timestamp) {
    return std::make_shared<SerializableValidator>(std::move(sets), std::move(deleted_nodes), snapshot_timestamp);
}

}  // namespace vetchdb
