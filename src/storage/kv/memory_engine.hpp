// An in-memory KvEngine for tests: ordered maps behind one engine-wide lock, atomic batches and
// transactions, and per-operation fault injection. Nothing is durable; `flush` does nothing.
#pragma once

#include <map>
#include <shared_mutex>

#include "storage/kv/kv.hpp"

namespace vetchdb::storage {

class MemoryEngine final : public KvEngine, public std::enable_shared_from_this<MemoryEngine> {
public:
    using Map = std::map<Bytes, Bytes>;

    // Consulted before every operation, with the operation's name ("get", "insert", "remove",
    // "contains_key", "iter_next", "apply_batch", "update", "clear", "open_tree",
    // "transaction", "flush") and the tree's name ("" for engine-wide operations). An error
    // returned by the hook is the operation's result, and the operation changes nothing.
    using FaultHook = std::function<std::optional<DbError>(std::string_view op, std::string_view tree)>;

    static std::shared_ptr<MemoryEngine> create() { return std::shared_ptr<MemoryEngine>(new MemoryEngine()); }

    std::string_view name() const override { return "memory"; }
    DbResult<KvTreeHandle> open_tree(std::string_view name) override;
    DbResult<void> transaction(std::vector<KvTreeWrites>&& trees) override;
    DbResult<void> flush() override;

    void set_fault_hook(FaultHook hook);
    // Names of the trees that exist.
    std::vector<std::string> tree_names() const;
    // A copy of one tree's contents (empty when it does not exist).
    Map snapshot(std::string_view tree) const;

private:
    MemoryEngine() = default;
    friend class MemoryTree;
    friend class MemoryIter;

    std::optional<DbError> fault(std::string_view op, std::string_view tree) const;
    Map& tree_locked(const std::string& name);  // creates; caller holds the lock exclusively

    mutable std::shared_mutex mutex_;  // guards trees_ and every map in it
    std::map<std::string, std::unique_ptr<Map>, std::less<>> trees_;
    mutable std::mutex hook_mutex_;
    FaultHook hook_;
};

}  // namespace vetchdb::storage
