// Batches and multi-tree transactions: Tree::apply_batch, TxTree reads and buffered writes, and
// the commit of a transaction's write sets as one unit.
#include "kiln/transaction.hpp"

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "base/side_thread.hpp"
#include "concurrency_control.hpp"
#include "fatal.hpp"
#include "tree.hpp"

namespace kiln {

namespace {
constexpr const char* kTarget = "kiln::tree";
}

std::string Batch::debug() const {
    std::string out = "Batch { writes: {";
    bool first = true;
    for (const auto& [key, value] : writes_) {
        if (!first) out += ", ";
        first = false;
        out += key.debug();
        out += ": ";
        out += value ? fmt::format("Some({})", value->debug()) : std::string("None");
    }
    return out + "} }";
}

Result<void> Tree::apply_batch(const Batch& batch) const {
    auto gate = ConcurrencyControl::global().write();
    VLOG_TRACE(kTarget, "applying batch {}", batch.debug());
    // Built in place: a braced list would copy the unit's list of writes.
    std::vector<UnitSet> sets;
    sets.push_back({rec_.get(), unit_writes_of(batch.writes())});
    return apply_atomically(sets);
}

// ---- TxTree ----------------------------------------------------------------------------------

namespace {
// The bytes as a string_view, to probe the write sets without building an IVec.
std::string_view view_of(ByteView key) {
    return {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()};
}
}  // namespace

Result<std::optional<IVec>> TxTree::get(ByteView key) {
    const std::string_view k = view_of(key);
    if (auto it = writes_.find(k); it != writes_.end()) return it->second;
    if (auto it = read_cache_.find(k); it != read_cache_.end()) return it->second;
    EpochGuard guard;
    std::optional<IVec> value = TRY(tree_.record()->get_in_gate(key.bytes, guard));
    read_cache_.emplace(key.to_ivec(), value);
    return value;
}

Result<std::optional<IVec>> TxTree::write(ByteView key, std::optional<IVec> value) {
    const std::string_view k = view_of(key);
    if (auto it = writes_.find(k); it != writes_.end()) {
        std::optional<IVec> old = std::move(it->second);
        it->second = std::move(value);
        return old;
    }
    // Once written, the key reads from the write set: a cached read of it is dead, and a key
    // not read yet is looked up without caching what is about to be replaced.
    std::optional<IVec> old;
    if (auto it = read_cache_.find(k); it != read_cache_.end()) {
        old = std::move(it->second);
        read_cache_.erase(it);
    } else {
        EpochGuard guard;
        old = TRY(tree_.record()->get_in_gate(key.bytes, guard));
    }
    writes_.emplace(key.to_ivec(), std::move(value));
    return old;
}

void TxTree::set(ByteView key, std::optional<IVec> value) {
    const std::string_view k = view_of(key);
    if (auto it = writes_.find(k); it != writes_.end()) {
        it->second = std::move(value);
        return;
    }
    // The write set now answers reads of the key; a cached read of it is dead.
    if (auto it = read_cache_.find(k); it != read_cache_.end()) read_cache_.erase(it);
    writes_.emplace(key.to_ivec(), std::move(value));
}

Result<std::optional<IVec>> TxTree::insert(ByteView key, ByteView value) { return write(key, value.to_ivec()); }

Result<std::optional<IVec>> TxTree::remove(ByteView key) { return write(key, std::nullopt); }

// ---- TxTreeSet -------------------------------------------------------------------------------

void TxTreeSet::Exclusive::release() {
    if (!entry_) return;
    delete static_cast<ConcurrencyControl::WriteEntry*>(entry_);
    entry_ = nullptr;
}

TxTreeSet::Exclusive TxTreeSet::enter_exclusive() {
    return Exclusive(new ConcurrencyControl::WriteEntry(ConcurrencyControl::global().write()));
}

Result<void> TxTreeSet::check_one_database(const std::vector<Tree>& trees) {
    for (std::size_t i = 1; i < trees.size(); ++i) {
        const auto& a = trees[i - 1].record()->context()->config()->get_path();
        const auto& b = trees[i].record()->context()->config()->get_path();
        if (a.compare(b) != 0)
            return base::fail(Error::unsupported("cannot use trees from multiple databases in the same transaction"));
    }
    return {};
}

Result<void> TxTreeSet::begin(const std::vector<Tree>& trees) {
    if (trees.empty()) fatal("a transaction needs at least one tree");
    TRY(check_one_database(trees));
    trees_.reserve(trees.size());
    for (const auto& t : trees) trees_.emplace_back(t);
    return {};
}

Result<void> TxTreeSet::apply_writes(const std::vector<Tree>& trees,
                                     const std::vector<std::vector<WriteView>>& writes) {
    if (trees.empty()) return {};
    if (writes.size() != trees.size())
        return base::fail(Error::unsupported("a prepared unit needs one list of writes per tree"));
    TRY(check_one_database(trees));
    // The values become engine values before the gate is taken: the copies run while other
    // operations may still proceed, in slices of the whole unit on as many threads as will
    // apply it (a large unit's copies are most of a million allocations).
    std::vector<UnitSet> sets(trees.size());
    std::vector<std::vector<std::optional<IVec>>> values(trees.size());
    std::vector<std::size_t> starts(trees.size() + 1, 0);  // each tree's first write in the unit
    for (std::size_t i = 0; i < trees.size(); ++i) {
        sets[i].tree = trees[i].record().get();
        sets[i].writes.resize(writes[i].size());
        values[i].resize(writes[i].size());
        starts[i + 1] = starts[i] + writes[i].size();
    }
    const std::size_t total = starts.back();
    base::in_slices("kiln-apply", total, unit_threads(total), [&](std::size_t begin, std::size_t end) {
        std::size_t i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
        for (std::size_t at = begin; at < end; ++at) {
            while (at >= starts[i + 1]) ++i;
            const std::size_t k = at - starts[i];
            const WriteView& w = writes[i][k];
            if (w.value) values[i][k].emplace(w.value->data(), w.value->size());
            sets[i].writes[k] = {w.key, &values[i][k]};
        }
    });
    Exclusive gate = enter_exclusive();
    return apply_atomically(sets);
}

Result<void> TxTreeSet::commit() {
    if (trees_.empty()) fatal("commit of a transaction without trees");
    std::vector<UnitSet> sets;
    sets.reserve(trees_.size());
    for (const auto& t : trees_) sets.push_back({t.tree().record().get(), unit_writes_of(t.write_set())});
    return apply_atomically(sets);
}

Result<void> TxTreeSet::flush_if_requested() {
    for (const auto& t : trees_) {
        if (!t.flush_requested()) continue;
        TRY(t.tree().flush());
        return {};
    }
    return {};
}

}  // namespace kiln
