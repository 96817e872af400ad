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
// A scan reads the leaves in the order their parent indexes name them. Each leaf step asks for
// the leaves after the new one in stages, a leaf further on at an earlier stage: the page-table
// slot of the fifth, the page record of the fourth, the key and value arrays of the third, the
// values' shared buffers of the second. Each stage reads only what the stage before asked for a
// leaf step earlier, so no stage waits for memory, and the chain of loads a leaf costs runs
// while the scan reads the leaves before it (the values two leaves ahead: one leaf's time is
// too short for all of their lines to land). Only prefetches: a page that is paged out, freed
// or not a leaf is passed over, and the step reads it as usual.
constexpr std::size_t kValuesAhead = 2;
constexpr std::size_t kAheadLeaves = kValuesAhead + 3;

const Page* resident_page(const PageTable& table, PageId pid) {
    const PageSlot* slot = table.find(pid);
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

const TreeNode* resident_node(const PageTable& table, PageId pid) {
    const Page* page = resident_page(table, pid);
    if (!page || !page->update || !page->update->is_node()) return nullptr;
    return &std::get<TreeNode>(page->update->v);
}

// Stage 0 .. 3 of the leaf `pid` (the caller holds an epoch guard).
void prefetch_stage(const PageTable& table, PageId pid, std::size_t stage) {
    if (stage == 0) {
        if (const PageSlot* slot = table.find(pid)) __builtin_prefetch(slot);
        return;
    }
    if (stage == 1) {
        const Page* page = resident_page(table, pid);
        if (!page) return;
        for (std::size_t at = 0; at < sizeof(Page); at += 64) __builtin_prefetch(reinterpret_cast<const char*>(page) + at);
        return;
    }
    const TreeNode* node = resident_node(table, pid);
    const auto* leaf = node ? std::get_if<Leaf>(&node->data) : nullptr;
    if (!leaf) return;
    if (stage == 2) {
        for (std::size_t at = 0; at < leaf->keys.size() * sizeof(IVec); at += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(leaf->keys.data()) + at);
        for (std::size_t at = 0; at < leaf->values.size() * sizeof(IVec); at += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(leaf->values.data()) + at);
        return;
    }
    for (const IVec& key : leaf->keys)
        if (!key.is_inline()) __builtin_prefetch(key.data());
    for (const IVec& value : leaf->values) {
        __builtin_prefetch(value.data());
        __builtin_prefetch(value.data() + value.size());
    }
}

// The position of `pid` among the first `window` children of `index` from `from`.
std::optional<std::size_t> child_position(const Index& index, PageId pid, std::size_t from, std::size_t window) {
    const std::size_t end = std::min(index.pointers.size(), from + window);
    for (std::size_t j = from; j < end; ++j)
        if (index.pointers[j] == pid) return j;
    return std::nullopt;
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

void TreeIter::fetch_ahead(PageId landed) {
    if (!parent_) return;
    const PageTable& table = tree_->pagecache().table();
    const TreeNode* parent = resident_node(table, *parent_);
    const Index* index = parent ? std::get_if<Index>(&parent->data) : nullptr;
    if (!index) {
        parent_.reset();
        return;
    }
    // The index to the parent's right, read once its last children come near.
    const Index* right_index = nullptr;
    bool right_read = false;
    auto right = [&]() -> const Index* {
        if (!right_read) {
            right_read = true;
            const TreeNode* node = parent->next ? resident_node(table, *parent->next) : nullptr;
            right_index = node ? std::get_if<Index>(&node->data) : nullptr;
        }
        return right_index;
    };
    // Usually the parent's next child; a leaf the parent does not name yet (reached through
    // its left sibling) keeps the position of that sibling.
    if (auto at = child_position(*index, landed, parent_pos_ + 1, kAheadLeaves)) {
        parent_pos_ = *at;
    } else if (parent_pos_ + kAheadLeaves >= index->pointers.size() && right()) {
        // Past the parent's last children: the leaf may be one of the first of the index to its right.
        if (auto first = child_position(*right(), landed, 0, kAheadLeaves)) {
            parent_ = *parent->next;
            parent_pos_ = *first;
            index = right();
            right_read = false;
            parent = resident_node(table, *parent_);
            if (!parent) return;
        }
    }
    for (std::size_t d = kValuesAhead; d <= kAheadLeaves; ++d) {
        // The stage whose input the steps before have asked for.
        const std::size_t stage = kAheadLeaves - d;
        if (stage > ahead_steps_) continue;
        std::size_t j = parent_pos_ + d;
        const Index* in = index;
        if (j >= in->pointers.size()) {
            j -= in->pointers.size();
            in = right();
            if (!in || j >= in->pointers.size()) break;
        }
        prefetch_stage(table, in->pointers[j], stage);
    }
    if (ahead_steps_ < kAheadLeaves) ++ahead_steps_;
}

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
    PageId landed = 0;  // the page of `node`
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
                    landed = pid;
                    return {};
                }
            }
        }
        std::optional<View> parent;
        View leaf = TRY(tree_->view_for_key(lo_.key.bytes(), guard, &parent));
        node = &leaf.node();
        landed = leaf.pid;
        parent_.reset();
        if (parent && parent->node().is_index()) {
            const TreeNode& pnode = parent->node();
            auto at = child_position(pnode.index(), leaf.pid, 0, pnode.index().pointers.size());
            // A leaf the index does not name yet lies after the child that covers its lo.
            const auto lo = node->lo.bytes();
            if (!at && cmp(pnode.lo.bytes(), lo) <= 0 && (pnode.hi.empty() || cmp(lo, pnode.hi.bytes()) < 0))
                at = pnode.index_next_node(lo).first;
            if (at) {
                parent_ = parent->pid;
                parent_pos_ = *at;
                ahead_steps_ = 0;
            }
        }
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
            // After the copy, whose loads are needed now: the prefetches land while the
            // leaf's pairs are handed out.
            fetch_ahead(landed);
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
