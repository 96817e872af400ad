// Range iteration over a tree: bounds, the iterator's step, the constructors and Tree::clear.
#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "concurrency_control.hpp"
#include "fatal.hpp"
#include "tree.hpp"

namespace kiln {

namespace {
constexpr std::uint64_t MAX_STEP_PASSES = 100'000;

int cmp(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    auto c = compare_bytes(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace

std::string Bound::debug() const {
    switch (kind) {
        case Kind::Included: return fmt::format("Included({})", key.debug());
        case Kind::Excluded: return fmt::format("Excluded({})", key.debug());
        case Kind::Unbounded: break;
    }
    return "Unbounded";
}

TreeIter::TreeIter(std::shared_ptr<TreeRecord> tree, Bound lo, Bound hi)
    : tree_(std::move(tree)), lo_(std::move(lo)), hi_(std::move(hi)) {
    if (lo_.kind == Bound::Kind::Unbounded) lo_ = Bound::included(IVec());
}
TreeIter::TreeIter(TreeIter&&) noexcept = default;
TreeIter& TreeIter::operator=(TreeIter&&) noexcept = default;
TreeIter::~TreeIter() = default;

// Copies a leaf into the iterator's private node, reusing the previous copy's storage.
void copy_into(std::unique_ptr<TreeNode>& node, const TreeNode& from) {
    from.prefetch_shared();
    if (node) node->prefetch_shared();  // the old copy's values are released by the assignment
    if (node) *node = from;
    else node = std::make_unique<TreeNode>(from);
}

// The full key of the stored key at `i` of a leaf: the node's prefix followed by it.
IVec full_key(const TreeNode& node, std::size_t i) {
    const IVec& stored = node.leaf().keys[i];
    if (node.prefix_len == 0) return stored;
    std::uint8_t buf[256 + 64];
    const std::size_t total = node.prefix_len + stored.size();
    if (total > sizeof buf) return concat_key(node.lo.bytes().subspan(0, node.prefix_len), stored.bytes(), 0);
    std::memcpy(buf, node.lo.data(), node.prefix_len);
    if (!stored.empty()) std::memcpy(buf + node.prefix_len, stored.data(), stored.size());
    return IVec(buf, total);
}

// Copies the pairs of a leaf from position `from` on into `flat`, each full key (the node's
// prefix followed by the stored key) and value side by side in one buffer whose storage is
// reused from leaf to leaf.
void TreeIter::flatten(const TreeNode& node, std::size_t from, Flat& flat) {
    const Leaf& leaf = node.leaf();
    const std::size_t n = leaf.keys.size();
    // The values' shared buffers lie anywhere on the heap: ask for all of them before the first
    // copy waits for one.
    for (std::size_t i = from; i < n; ++i) __builtin_prefetch(leaf.values[i].data());
    std::size_t total = 0;
    for (std::size_t i = from; i < n; ++i) total += node.prefix_len + leaf.keys[i].size() + leaf.values[i].size();
    flat.bytes.resize(total);
    flat.entries.resize(n - from);
    const std::uint8_t* prefix = node.lo.data();
    std::uint8_t* out = flat.bytes.data();
    std::size_t at = 0;
    auto put = [&](const std::uint8_t* bytes, std::size_t len) {
        if (len != 0) std::memcpy(out + at, bytes, len);
        at += len;
    };
    for (std::size_t i = from; i < n; ++i) {
        auto& e = flat.entries[i - from];
        const IVec& key = leaf.keys[i];
        const IVec& value = leaf.values[i];
        e.key_at = at;
        e.key_len = node.prefix_len + key.size();
        put(prefix, node.prefix_len);
        put(key.data(), key.size());
        e.value_at = at;
        e.value_len = value.size();
        put(value.data(), value.size());
    }
    flat.hi = node.hi;
    flat.next = node.next;
}

namespace {
// While a view scan hands out the pairs of one flattened leaf, the leaf after it is brought
// into the cache in stages, each waiting for the one before to land: its page-table slot, then
// its page record, then its key and value arrays, then its values' shared buffers. Read when
// the scan reaches it, each would be a miss waiting for the one before. Only prefetches: a
// stage finds nothing (a page paged out, freed or changed) and the step reads it as usual.
void prefetch_ahead(TreeRecord& tree, PageId next, std::size_t i, std::size_t n) {
    // Stages 0 .. 3 at the steps 1, n/4, n/2 and 3n/4 (a short leaf runs the first ones only).
    const std::size_t quarter = n / 4;
    std::size_t stage;
    if (i == 1) stage = 0;
    else if (i == quarter) stage = 1;
    else if (i == 2 * quarter) stage = 2;
    else if (i == 3 * quarter) stage = 3;
    else return;
    const PageSlot* slot = tree.pagecache().table().find(next);
    if (!slot) return;
    if (stage == 0) {
        __builtin_prefetch(slot);
        return;
    }
    EpochGuard guard;
    const Page* page = slot->load(std::memory_order_acquire);
    if (!page) return;
    if (stage == 1) {
        for (std::size_t at = 0; at < sizeof(Page); at += 64) __builtin_prefetch(reinterpret_cast<const char*>(page) + at);
        return;
    }
    if (!page->update || !page->update->is_node()) return;
    const auto* leaf = std::get_if<Leaf>(&std::get<TreeNode>(page->update->v).data);
    if (!leaf) return;
    if (stage == 2) {
        for (std::size_t at = 0; at < leaf->keys.size() * sizeof(IVec); at += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(leaf->keys.data()) + at);
        for (std::size_t at = 0; at < leaf->values.size() * sizeof(IVec); at += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(leaf->values.data()) + at);
        return;
    }
    for (const IVec& value : leaf->values) {
        __builtin_prefetch(value.data());
        __builtin_prefetch(value.data() + value.size());
    }
}

// Whether a full key lies beyond the upper bound of the range.
bool beyond(const Bound& hi, std::span<const std::uint8_t> key) {
    switch (hi.kind) {
        case Bound::Kind::Included: return compare_bytes(key, hi.key.bytes()) > 0;
        case Bound::Kind::Excluded: return compare_bytes(key, hi.key.bytes()) >= 0;
        case Bound::Kind::Unbounded: break;
    }
    return false;
}
}  // namespace

template <class Keep>
Result<bool> TreeIter::seek(std::optional<PageId> hint, Keep&& keep) {
    auto entry = ConcurrencyControl::global().read();
    EpochGuard guard;
    // The resident leaf being looked at; it stays readable while `guard` is held.
    const TreeNode* node = nullptr;
    // The right sibling of the leaf just finished, tried before a walk from the root. It is
    // used only when it passes every check a walk would guarantee for the key (a leaf, not
    // frozen, covering the key); otherwise the walk from the root decides.
    std::optional<PageId> sibling_hint = hint;
    auto walk = [&]() -> Result<void> {
        if (sibling_hint) {
            const PageId pid = *sibling_hint;
            sibling_hint.reset();
            auto got = TRY(tree_->view_for_pid(pid, guard));
            if (got) {
                const TreeNode& n = got->node();
                const auto k = lo_.key.bytes();
                if (n.is_leaf() && !n.merging && !n.merging_child && cmp(n.lo.bytes(), k) <= 0 &&
                    (n.hi.empty() || cmp(k, n.hi.bytes()) < 0)) {
                    node = &n;
                    return {};
                }
            }
        }
        View leaf = TRY(tree_->view_for_key(lo_.key.bytes(), guard));
        node = &leaf.node();
        return {};
    };
    TRY(walk());
    for (std::uint64_t pass = 0; pass < MAX_STEP_PASSES; ++pass) {
        const auto k = lo_.key.bytes();
        if (hi_.kind != Bound::Kind::Unbounded && cmp(k, hi_.key.bytes()) > 0) return false;
        const bool included = lo_.kind == Bound::Kind::Included;
        if (!node->hi.empty()) {
            int c = cmp(node->hi.bytes(), k);
            if ((included && c <= 0) || (!included && c < 0)) {
                TRY(walk());
                continue;
            }
        }
        if (node->is_index()) fatal("assertion failed: !self.data.is_index()");
        const Leaf& leaf = node->leaf();
        // k lies in [lo, hi] of the node (it may equal hi for an Excluded bound), so it starts
        // with the node's prefix.
        KILN_ASSERT(k.size() >= node->prefix_len);
        auto stored = k.subspan(node->prefix_len);
        auto it = included ? std::lower_bound(leaf.keys.begin(), leaf.keys.end(), stored,
                                              [](const IVec& a, std::span<const std::uint8_t> b) {
                                                  return compare_bytes(a.bytes(), b) < 0;
                                              })
                           : std::upper_bound(leaf.keys.begin(), leaf.keys.end(), stored,
                                              [](std::span<const std::uint8_t> b, const IVec& a) {
                                                  return compare_bytes(b, a.bytes()) < 0;
                                              });
        if (it != leaf.keys.end()) {
            keep(*node, static_cast<std::size_t>(it - leaf.keys.begin()));
            return true;
        }
        if (node->hi.empty()) return false;
        lo_ = Bound{Bound::Kind::Included, node->hi};
        sibling_hint = node->next;
    }
    // Only a damaged tree keeps the step from settling (siblings or bounds that never advance).
    VLOG_ERROR("kiln::tree", "tree traversal does not advance at next({}); the tree is corrupt", lo_.debug());
    return base::fail(Error::corruption());
}

void TreeIter::settle_views() {
    if (!lo_behind_) return;
    lo_ = Bound{Bound::Kind::Excluded, IVec(flat_.key(flat_pos_))};
    lo_behind_ = false;
}

std::optional<Result<TreeIter::Item>> TreeIter::next() {
    using Out = std::optional<Result<Item>>;
    if (flat_live_) {
        settle_views();
        flat_live_ = false;
    }
    // Fast path: the next stored key of the private leaf copy follows the one returned last.
    // The copy is the iterator's own, so this needs neither the gate nor an epoch guard, and
    // it returns exactly what a step from the tree would. A position is never read again once
    // returned, so its value is moved out of the copy: one reference count change per key
    // instead of three.
    std::unique_ptr<TreeNode> node = std::move(cached_);
    std::optional<PageId> hint;
    if (node) {
        const std::size_t i = cached_pos_ + 1;
        if (i < node->leaf().keys.size()) {
            if (node->next) prefetch_ahead(*tree_, *node->next, i, node->leaf().keys.size());
            IVec full = full_key(*node, i);
            const bool out = beyond(hi_, full.bytes());
            IVec value = out ? IVec() : std::move(std::get<Leaf>(node->data).values[i]);
            lo_ = Bound{Bound::Kind::Excluded, full};
            cached_pos_ = i;
            cached_ = std::move(node);
            if (out) return std::nullopt;
            return Out{Item{std::move(full), std::move(value)}};
        }
        // The copy is used up: continue at its upper bound, from its right sibling.
        if (node->hi.empty()) return std::nullopt;
        lo_ = Bound{Bound::Kind::Included, node->hi};
        hint = node->next;
    }
    std::size_t pos = 0;
    auto found = seek(hint, [&](const TreeNode& leaf, std::size_t i) {
        copy_into(node, leaf);
        pos = i;
    });
    if (!found) return Out{base::fail(found.error())};
    if (!*found) return std::nullopt;
    IVec full = full_key(*node, pos);
    const bool out = beyond(hi_, full.bytes());
    IVec value = out ? IVec() : std::move(std::get<Leaf>(node->data).values[pos]);
    lo_ = Bound{Bound::Kind::Excluded, full};
    cached_ = std::move(node);
    cached_pos_ = pos;
    if (out) return std::nullopt;
    return Out{Item{std::move(full), std::move(value)}};
}

std::optional<Result<TreeIter::ItemView>> TreeIter::next_view() {
    using Out = std::optional<Result<ItemView>>;
    cached_.reset();
    std::optional<PageId> hint;
    if (flat_live_) {
        // Fast path: the next pair of the flattened leaf, without the gate or a guard.
        const std::size_t i = flat_pos_ + 1;
        if (i < flat_.entries.size()) {
            flat_pos_ = i;
            lo_behind_ = true;
            if (flat_.next) prefetch_ahead(*tree_, *flat_.next, i, flat_.entries.size());
            if (beyond(hi_, flat_.key(i))) return std::nullopt;
            return Out{ItemView{flat_.key(i), flat_.value(i)}};
        }
        // The leaf is used up: continue at its upper bound, from its right sibling.
        flat_live_ = false;
        if (flat_.hi.empty()) {
            settle_views();
            return std::nullopt;
        }
        lo_behind_ = false;
        lo_ = Bound{Bound::Kind::Included, flat_.hi};
        hint = flat_.next;
    }
    auto found = seek(hint, [&](const TreeNode& leaf, std::size_t i) { flatten(leaf, i, flat_); });
    if (!found) return Out{base::fail(found.error())};
    if (!*found) return std::nullopt;
    flat_live_ = true;
    flat_pos_ = 0;
    lo_behind_ = true;
    if (beyond(hi_, flat_.key(0))) return std::nullopt;
    return Out{ItemView{flat_.key(0), flat_.value(0)}};
}

TreeIter Tree::iter_all() const { return TreeIter(rec_, Bound::included(IVec()), Bound::unbounded()); }

TreeIter Tree::iter_from(ByteView lower) const { return TreeIter(rec_, Bound::included(lower), Bound::unbounded()); }

TreeIter Tree::range(Bound lo, Bound hi) const { return TreeIter(rec_, std::move(lo), std::move(hi)); }

TreeIter Tree::iter_prefix(ByteView prefix) const {
    std::vector<std::uint8_t> upper(prefix.bytes.begin(), prefix.bytes.end());
    while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
    Bound hi = Bound::unbounded();
    if (!upper.empty()) {
        ++upper.back();
        hi = Bound::excluded(upper);
    }
    return TreeIter(rec_, Bound::included(prefix), std::move(hi));
}

Result<void> Tree::clear() const {
    TreeIter it = iter_all();
    while (auto item = it.next()) {
        if (!*item) return base::fail(item->error());
        TRY(remove((*item)->first));
    }
    return {};
}

}  // namespace kiln
