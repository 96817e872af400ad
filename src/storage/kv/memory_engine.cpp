/*
 * Keeps each named tree as an ordered map in memory and serves it through tree handles and scans
 * that hold the engine by shared pointer and find their map by name. Tree operations and scan
 * steps first ask the fault hook, under its own mutex, and only then take the engine-wide lock:
 * shared to read, exclusive to write. Batches, updates and a transaction's writes each run under
 * one exclusive hold, so readers see all of one or nothing. Trees are created by opening them or
 * naming them in a transaction and are not dropped afterwards, which the handles rely on.
 */
#include "storage/kv/memory_engine.hpp"

#include <mutex>

namespace vetchdb::storage {

namespace {
Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }
}  // namespace

// A scan that re-seeks the live map at each step: entries written or removed meanwhile may or
// may not be seen, as with the real engine.
class MemoryIter final : public KvIter {
public:
    // `lower` is inclusive and `upper` exclusive; no `upper` means the scan runs to the end of the
    // tree.
    MemoryIter(std::shared_ptr<MemoryEngine> engine, std::string tree, Bytes lower,
               std::optional<Bytes> upper)
        : engine_(std::move(engine)), tree_(std::move(tree)), lower_(std::move(lower)), upper_(std::move(upper)) {}

    std::optional<DbResult<KvPair>> next() override {
        if (done_) return std::nullopt;
        // An injected error ends the scan: it is yielded once, and the next call returns none.
        if (auto err = engine_->fault("iter_next", tree_)) {
            done_ = true;
            return DbResult<KvPair>(base::fail(std::move(*err)));
        }
        std::shared_lock lock(engine_->mutex_);
        auto found = engine_->trees_.find(tree_);
        if (found == engine_->trees_.end()) return finish();
        const auto& map = *found->second;
        // The first step may land on the start key itself; later steps must pass the last yielded
        // key. With keys {1} and {2} and start {1}, the steps seek lower_bound({1}), then
        // upper_bound({1}), which finds {2} even if {1} was removed in between.
        auto it = started_ ? map.upper_bound(lower_) : map.lower_bound(lower_);
        if (it == map.end() || (upper_ && !(it->first < *upper_))) return finish();
        started_ = true;
        // Key and value are copied out while the lock is held, because a writer may erase the
        // entry as soon as it is released.
        lower_ = it->first;
        return DbResult<KvPair>(KvPair{it->first, it->second});
    }

private:
    std::optional<DbResult<KvPair>> finish() {
        done_ = true;
        return std::nullopt;
    }

    std::shared_ptr<MemoryEngine> engine_;
    std::string tree_;
    Bytes lower_;  // before the first step: the inclusive start; after: the last key yielded
    std::optional<Bytes> upper_;
    bool started_ = false;
    bool done_ = false;
};

class MemoryTree final : public KvTree {
public:
    MemoryTree(std::shared_ptr<MemoryEngine> engine, std::string name)
        : engine_(std::move(engine)), name_(std::move(name)) {}

    DbResult<std::optional<Bytes>> get(ByteView key) override {
        if (auto err = engine_->fault("get", name_)) return base::fail(std::move(*err));
        std::shared_lock lock(engine_->mutex_);
        const auto& map = map_locked();
        // The map compares plain Bytes, so a view must become an owned key before the lookup.
        auto it = map.find(copy(key));
        if (it == map.end()) return std::optional<Bytes>{};
        return std::optional<Bytes>{it->second};
    }
    DbResult<void> insert(ByteView key, ByteView value) override {
        if (auto err = engine_->fault("insert", name_)) return base::fail(std::move(*err));
        std::unique_lock lock(engine_->mutex_);
        map_locked()[copy(key)] = copy(value);
        return {};
    }
    DbResult<void> remove(ByteView key) override {
        if (auto err = engine_->fault("remove", name_)) return base::fail(std::move(*err));
        std::unique_lock lock(engine_->mutex_);
        map_locked().erase(copy(key));
        return {};
    }
    DbResult<bool> contains_key(ByteView key) override {
        if (auto err = engine_->fault("contains_key", name_)) return base::fail(std::move(*err));
        std::shared_lock lock(engine_->mutex_);
        return map_locked().contains(copy(key));
    }
    std::unique_ptr<KvIter> iter() override {
        return std::make_unique<MemoryIter>(engine_, name_, Bytes{}, std::nullopt);
    }
    std::unique_ptr<KvIter> scan_prefix(ByteView prefix) override {
        // A prefix that is empty or all 0xFF has no upper bound, and the scan then runs to the
        // end.
        return std::make_unique<MemoryIter>(engine_, name_, copy(prefix), prefix_upper_bound(prefix));
    }
    std::unique_ptr<KvIter> range(ByteView start) override {
        return std::make_unique<MemoryIter>(engine_, name_, copy(start), std::nullopt);
    }
    // Writes apply in list order, so the last write of a key wins; a write without a value removes
    // its key, present or not.
    DbResult<void> apply_batch(std::vector<KvWrite> writes) override {
        if (auto err = engine_->fault("apply_batch", name_)) return base::fail(std::move(*err));
        std::unique_lock lock(engine_->mutex_);
        auto& map = map_locked();
        for (auto& w : writes) {
            if (w.value) map[std::move(w.key)] = std::move(*w.value);
            else map.erase(w.key);
        }
        return {};
    }
    // `fn` runs under the exclusive lock, which makes the read and the write one step. It must not
    // call back into the engine, since the lock is not recursive.
    DbResult<void> update(ByteView key, const UpdateFn& fn) override {
        if (auto err = engine_->fault("update", name_)) return base::fail(std::move(*err));
        std::unique_lock lock(engine_->mutex_);
        auto& map = map_locked();
        Bytes k = copy(key);
        auto it = map.find(k);
        std::optional<Bytes> current;
        if (it != map.end()) current = it->second;
        auto next = fn(current);
        // None from `fn` removes the key, and does nothing if the key was absent.
        if (next) map[std::move(k)] = std::move(*next);
        else if (it != map.end()) map.erase(it);
        return {};
    }
    DbResult<void> clear() override {
        if (auto err = engine_->fault("clear", name_)) return base::fail(std::move(*err));
        std::unique_lock lock(engine_->mutex_);
        map_locked().clear();
        return {};
    }

private:
    // The caller holds the engine lock, shared or exclusive, for as long as it uses the reference.
    // The find is not checked because open_tree creates the map before it hands out a handle.
    MemoryEngine::Map& map_locked() { return *engine_->trees_.find(name_)->second; }

    std::shared_ptr<MemoryEngine> engine_;
    std::string name_;
};

// The hook runs with hook_mutex_ held, so calls to it are serialized and it must not start an
// operation that consults the hook again.
std::optional<DbError> MemoryEngine::fault(std::string_view op, std::string_view tree) const {
    std::lock_guard lock(hook_mutex_);
    if (!hook_) return std::nullopt;
    return hook_(op, tree);
}

void MemoryEngine::set_fault_hook(FaultHook hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
}

MemoryEngine::Map& MemoryEngine::tree_locked(const std::string& name) {
    auto it = trees_.find(name);
    if (it == trees_.end()) it = trees_.emplace(name, std::make_unique<Map>()).first;
    return *it->second;
}

DbResult<KvTreeHandle> MemoryEngine::open_tree(std::string_view name) {
    if (auto err = fault("open_tree", name)) return base::fail(std::move(*err));
    std::unique_lock lock(mutex_);
    tree_locked(std::string(name));
    // shared_from_this needs an engine already owned by a shared_ptr; the private constructor
    // leaves create() as the way to get one.
    return KvTreeHandle(std::make_shared<MemoryTree>(shared_from_this(), std::string(name)));
}

DbResult<void> MemoryEngine::transaction(std::vector<KvTreeWrites>&& trees) {
    // An empty transaction succeeds without consulting the hook.
    if (trees.empty()) return {};
    // Every tree's open check comes before any tree is created or written, so a refusal for the
    // last tree leaves the earlier ones untouched.
    for (auto& t : trees)
        if (auto err = fault("open_tree", t.tree)) return base::fail(std::move(*err));
    std::unique_lock lock(mutex_);
    for (auto& t : trees) tree_locked(t.tree);
    // The data lock is released while the hook runs, so a hook may take a snapshot without
    // deadlock.
    lock.unlock();
    if (auto err = fault("transaction", "")) return base::fail(std::move(*err));
    lock.lock();
    for (auto& t : trees) {
        auto& map = tree_locked(t.tree);
        for (const KvWriteView w : t.writes) {
            if (w.value) map[copy(w.key)] = copy(*w.value);
            else map.erase(copy(w.key));
        }
    }
    return {};
}

DbResult<void> MemoryEngine::flush() {
    if (auto err = fault("flush", "")) return base::fail(std::move(*err));
    return {};
}

std::vector<std::string> MemoryEngine::tree_names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> names;
    for (auto& [name, _] : trees_) names.push_back(name);
    return names;
}

MemoryEngine::Map MemoryEngine::snapshot(std::string_view tree) const {
    std::shared_lock lock(mutex_);
    // The transparent comparator lets a string_view be looked up without building a string.
    auto it = trees_.find(tree);
    return it == trees_.end() ? Map{} : *it->second;
}

}  // namespace vetchdb::storage
