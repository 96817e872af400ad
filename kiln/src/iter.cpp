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

std::optional<Result<TreeIter::Item>> TreeIter::next() {
    using Out = std::optional<Result<Item>>;
    // Fast path: the next stored key of the private leaf copy follows the one returned last.
    // The copy is the iterator's own, so this needs neither the gate nor an epoch guard, and
    // it returns exactly what the full step below would. Going forward, a position is never
    // read again once returned, so its value is moved out of the copy: one reference count
    // change per key instead of three.
    if (going_forward_ && cached_ && cached_pos_ + 1 < cached_->leaf().keys.size()) {
        const std::size_t i = cached_pos_ + 1;
        IVec full = full_key(*cached_, i);
        if ((hi_.kind == Bound::Kind::Included && compare_bytes(full.bytes(), hi_.key.bytes()) > 0) ||
            (hi_.kind == Bound::Kind::Excluded && compare_bytes(full.bytes(), hi_.key.bytes()) >= 0)) {
            lo_ = Bound{Bound::Kind::Excluded, std::move(full)};
            cached_pos_ = i;
            return std::nullopt;
        }
        IVec value = std::move(std::get<Leaf>(cached_->data).values[i]);
        lo_ = Bound{Bound::Kind::Excluded, full};
        cached_pos_ = i;
        return Out{Item{std::move(full), std::move(value)}};
    }
    auto entry = ConcurrencyControl::global().read();
    EpochGuard guard;

    std::unique_ptr<TreeNode> node = std::move(cached_);
    // The right sibling of the leaf just finished, tried before a walk from the root. It is
    // used only when it passes every check a walk would guarantee for the key (a leaf, not
    // frozen, covering the key); otherwise the walk from the root decides.
    std::optional<PageId> sibling_hint;
    auto walk = [&]() -> Result<void> {
        if (sibling_hint) {
            const PageId hint = *sibling_hint;
            sibling_hint.reset();
            auto got = TRY(tree_->view_for_pid(hint, guard));
            if (got) {
                const TreeNode& n = got->node();
                const auto k = lo_.key.bytes();
                if (n.is_leaf() && !n.merging && !n.merging_child && cmp(n.lo.bytes(), k) <= 0 &&
                    (n.hi.empty() || cmp(k, n.hi.bytes()) < 0)) {
                    copy_into(node, n);
                    return {};
                }
            }
        }
        View leaf = TRY(tree_->view_for_key(lo_.key.bytes(), guard));
        copy_into(node, leaf.node());
        return {};
    };
    if (!going_forward_ || !node) {
        if (auto r = walk(); !r) return Out{base::fail(r.error())};
    }
    for (std::uint64_t pass = 0; pass < MAX_STEP_PASSES; ++pass) {
        const auto k = lo_.key.bytes();
        if (hi_.kind != Bound::Kind::Unbounded && cmp(k, hi_.key.bytes()) > 0) return std::nullopt;
        const bool included = lo_.kind == Bound::Kind::Included;
        if (!node->hi.empty()) {
            int c = cmp(node->hi.bytes(), k);
            if ((included && c <= 0) || (!included && c < 0)) {
                if (auto r = walk(); !r) return Out{base::fail(r.error())};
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
            const std::size_t i = static_cast<std::size_t>(it - leaf.keys.begin());
            IVec full = full_key(*node, i);
            IVec value = std::move(std::get<Leaf>(node->data).values[i]);
            lo_ = Bound{Bound::Kind::Excluded, full};
            cached_ = std::move(node);
            cached_pos_ = i;
            going_forward_ = true;
            if (hi_.kind == Bound::Kind::Included && cmp(full.bytes(), hi_.key.bytes()) > 0) return std::nullopt;
            if (hi_.kind == Bound::Kind::Excluded && cmp(full.bytes(), hi_.key.bytes()) >= 0) return std::nullopt;
            return Out{Item{std::move(full), std::move(value)}};
        }
        if (node->hi.empty()) return std::nullopt;
        lo_ = Bound{Bound::Kind::Included, node->hi};
        sibling_hint = node->next;
    }
    // Only a damaged tree keeps the step from settling (siblings or bounds that never advance).
    VLOG_ERROR("kiln::tree", "tree traversal does not advance at next({}); the tree is corrupt", lo_.debug());
    return Out{base::fail(Error::corruption())};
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
