// The write unit: pending writes per tree, reads through them, one engine transaction.
#include "storage/write_unit.hpp"

namespace vetchdb::storage {

DbResult<KvTree*> WriteUnit::tree_handle(std::string_view tree) {
    if (KvTree* known = storage_->tree_by_name(tree)) return known;
    auto it = opened_.find(tree);
    if (it == opened_.end()) it = opened_.emplace(std::string(tree), TRY(storage_->engine()->open_tree(tree))).first;
    return it->second.get();
}

WriteUnit::Pending& WriteUnit::pending(std::string_view tree) {
    auto it = writes_.find(tree);
    if (it == writes_.end()) it = writes_.emplace(std::string(tree), Pending{}).first;
    return it->second;
}

DbResult<std::optional<Bytes>> WriteUnit::get(std::string_view tree, ByteView key) {
    if (auto it = writes_.find(tree); it != writes_.end()) {
        if (auto w = it->second.find(key); w != it->second.end()) return w->second;
    }
    KvTree* handle = TRY(tree_handle(tree));
    return handle->get(key);
}

DbResult<bool> WriteUnit::contains(std::string_view tree, ByteView key) {
    if (auto it = writes_.find(tree); it != writes_.end()) {
        if (auto w = it->second.find(key); w != it->second.end()) return w->second.has_value();
    }
    KvTree* handle = TRY(tree_handle(tree));
    return handle->contains_key(key);
}

void WriteUnit::put(std::string_view tree, Bytes key, Bytes value) {
    pending(tree).insert_or_assign(std::move(key), std::optional<Bytes>(std::move(value)));
}

void WriteUnit::remove(std::string_view tree, Bytes key) {
    pending(tree).insert_or_assign(std::move(key), std::nullopt);
}

DbResult<std::vector<KvPair>> WriteUnit::scan_prefix(std::string_view tree, ByteView prefix, std::size_t limit) {
    std::vector<KvPair> out;
    if (limit == 0) return out;
    KvTree* handle = TRY(tree_handle(tree));
    // Pending writes inside the prefix, walked beside the stored keys; a pending write of a key
    // wins over the stored entry of the same key.
    Pending::const_iterator pend, pend_end;
    Pending empty;
    if (auto it = writes_.find(tree); it != writes_.end()) {
        pend = it->second.lower_bound(prefix);
        auto hi = prefix_upper_bound(prefix);
        pend_end = hi ? it->second.lower_bound(ByteView(*hi)) : it->second.end();
    } else {
        pend = pend_end = empty.end();
    }
    auto emit_pending_before = [&](const Bytes* stored_key) {
        // Emits pending inserts that sort before `stored_key` (all of them when null).
        while (pend != pend_end && out.size() < limit && (!stored_key || pend->first < *stored_key)) {
            if (pend->second) out.emplace_back(pend->first, *pend->second);
            ++pend;
        }
    };
    auto scan = handle->scan_prefix(prefix);
    while (out.size() < limit) {
        auto item = scan->next();
        if (!item) break;
        if (!*item) return base::fail(std::move(item->error()));
        KvPair& stored = **item;
        emit_pending_before(&stored.first);
        if (out.size() >= limit) break;
        if (pend != pend_end && pend->first == stored.first) {
            if (pend->second) out.emplace_back(pend->first, *pend->second);
            ++pend;
            continue;
        }
        out.push_back(std::move(stored));
    }
    emit_pending_before(nullptr);
    return out;
}

std::size_t WriteUnit::size() const {
    std::size_t n = 0;
    for (const auto& [_, writes] : writes_) n += writes.size();
    return n;
}

DbResult<void> WriteUnit::commit() {
    if (empty()) return {};
    TRY(storage_->check_writable());
    // The entries leave the maps one node at a time (a node's key is movable once extracted),
    // in key order, which the engine keeps within each tree.
    std::vector<KvTreeWrites> trees;
    trees.reserve(writes_.size());
    for (auto& [name, writes] : writes_) {
        if (writes.empty()) continue;
        KvTreeWrites entry{name, {}};
        entry.writes.reserve(writes.size());
        while (!writes.empty()) {
            auto node = writes.extract(writes.begin());
            entry.writes.push_back({std::move(node.key()), std::move(node.mapped())});
        }
        trees.push_back(std::move(entry));
    }
    writes_.clear();
    if (auto done = storage_->engine()->transaction(std::move(trees)); !done) {
        storage_->mark_failed(done.error());
        return base::fail(std::move(done.error()));
    }
    return {};
}

}  // namespace vetchdb::storage
