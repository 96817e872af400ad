// Batches and multi-tree transactions: Tree::apply_batch, TxTree reads and buffered writes, and
// the commit of a transaction's write sets as one unit.
#include "kiln/transaction.hpp"

#include <filesystem>

#include "base/log.hpp"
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
    return apply_atomically({{rec_.get(), &batch.writes()}});
}

// ---- TxTree ----------------------------------------------------------------------------------

Result<std::optional<IVec>> TxTree::get(ByteView key) {
    if (auto it = writes_.find(key.to_ivec()); it != writes_.end()) return it->second;
    if (auto it = read_cache_.find(key.to_ivec()); it != read_cache_.end()) return it->second;
    EpochGuard guard;
    std::optional<IVec> value = TRY(tree_.record()->get_in_gate(key.bytes, guard));
    auto [it, inserted] = read_cache_.emplace(key.to_ivec(), value);
    if (!inserted) fatal("assertion failed: last.is_none()");
    return value;
}

Result<std::optional<IVec>> TxTree::insert(ByteView key, ByteView value) {
    std::optional<IVec> old = TRY(get(key));
    writes_.insert_or_assign(key.to_ivec(), value.to_ivec());
    return old;
}

Result<std::optional<IVec>> TxTree::remove(ByteView key) {
    std::optional<IVec> old = TRY(get(key));
    writes_.insert_or_assign(key.to_ivec(), std::nullopt);
    return old;
}

// ---- TxTreeSet -------------------------------------------------------------------------------

void TxTreeSet::Exclusive::release() {
    if (!entry_) return;
    delete static_cast<ConcurrencyControl::WriteEntry*>(entry_);
    entry_ = nullptr;
}

TxTreeSet::Exclusive TxTreeSet::enter_exclusive() {
    return Exclusive(new ConcurrencyControl::WriteEntry(ConcurrencyControl::global().write()));
}

Result<void> TxTreeSet::begin(const std::vector<Tree>& trees) {
    if (trees.empty()) fatal("a transaction needs at least one tree");
    for (std::size_t i = 1; i < trees.size(); ++i) {
        const auto& a = trees[i - 1].record()->context()->config()->get_path();
        const auto& b = trees[i].record()->context()->config()->get_path();
        if (a.compare(b) != 0)
            return base::fail(Error::unsupported("cannot use trees from multiple databases in the same transaction"));
    }
    trees_.reserve(trees.size());
    for (const auto& t : trees) trees_.emplace_back(t);
    return {};
}

Result<void> TxTreeSet::commit() {
    if (trees_.empty()) fatal("commit of a transaction without trees");
    std::vector<std::pair<TreeRecord*, const Batch::Writes*>> sets;
    sets.reserve(trees_.size());
    for (const auto& t : trees_) sets.emplace_back(t.tree().record().get(), &t.write_set());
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
