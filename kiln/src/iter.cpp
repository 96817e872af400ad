// Range iteration over a tree: bounds, the iterator's step, the constructors and Tree::clear.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/prefetch.hpp"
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

// The gate is entered before the epoch is pinned, as a seek does, and left after it is unpinned.
struct ReadScope::Held {
    std::optional<ConcurrencyControl::ReadEntry> entry;
    std::optional<EpochGuard> guard;
    unsigned leaves = 0;  // reached since the gate was entered
    Held* outer = nullptr;  // the scope of this thread this one began inside

    void enter() {
        entry.emplace(ConcurrencyControl::global().read());
        guard.emplace();
        leaves = 0;
    }
    void leave() {
        guard.reset();
        entry.reset();
    }
};

thread_local ReadScope::Held* ReadScope::current_ = nullptr;

ReadScope::ReadScope() : held_(std::make_unique<Held>()) {
    held_->outer = current_;
    held_->enter();
    current_ = held_.get();
}

ReadScope::~ReadScope() {
    held_->leave();
    current_ = held_->outer;
}

void ReadScope::at_leaf() {
    Held* held = current_;
    if (held == nullptr || ++held->leaves < kLeavesPerEntry) return;
    held->leaves = 0;
    // Only when this scope alone holds the thread inside: an outer scope, or an operation of the
    // thread that is inside, must stay inside (leaving would let a writer in under it).
    if (held->outer != nullptr || ConcurrencyControl::entries_of_this_thread() != 1 ||
        EpochGuard::depth_of_this_thread() != 1) {
        return;
    }
    held->leave();
    held->enter();
}

TreeIter::TreeIter(std::shared_ptr<TreeRecord> tree, Bound lo, Bound hi)
    : tree_(std::move(tree)), lo_(std::move(lo)), hi_(std::move(hi)) {
    if (lo_.kind == Bound::Kind::Unbounded) lo_ = Bound::included(IVec());
}

TreeIter::TreeIter(TreeIter&& other) noexcept
    : tree_(std::move(other.tree_)), lo_(std::move(other.lo_)), hi_(std::move(other.hi_)),
      page_(std::exchange(other.page_, nullptr)), node_(std::exchange(other.node_, nullptr)),
      keys_(other.keys_), values_(other.values_), count_(std::exchange(other.count_, 0)), pos_(other.pos_),
      below_hi_(other.below_hi_), values_only_(other.values_only_),
      lo_behind_(std::exchange(other.lo_behind_, false)), key_(std::move(other.key_)),
      parent_(std::move(other.parent_)), parent_pos_(other.parent_pos_), ahead_steps_(other.ahead_steps_) {}

TreeIter& TreeIter::operator=(TreeIter&& other) noexcept {
    if (this == &other) return *this;
    let_go();
    tree_ = std::move(other.tree_);
    lo_ = std::move(other.lo_);
    hi_ = std::move(other.hi_);
    page_ = std::exchange(other.page_, nullptr);
    node_ = std::exchange(other.node_, nullptr);
    keys_ = other.keys_;
    values_ = other.values_;
    count_ = std::exchange(other.count_, 0);
    pos_ = other.pos_;
    below_hi_ = other.below_hi_;
    values_only_ = other.values_only_;
    lo_behind_ = std::exchange(other.lo_behind_, false);
    key_ = std::move(other.key_);
    parent_ = std::move(other.parent_);
    parent_pos_ = other.parent_pos_;
    ahead_steps_ = other.ahead_steps_;
    queued_from_ = queued_to_ = 0;
    return *this;
}

TreeIter::~TreeIter() {
    if (page_) Page::let_go(page_);
}

void TreeIter::settle() {
    if (!lo_behind_) return;
    lo_ = Bound{Bound::Kind::Excluded, IVec(key_at(pos_))};
    lo_behind_ = false;
}

void TreeIter::let_go() {
    if (!page_) return;
    Page::let_go(std::exchange(page_, nullptr));
    node_ = nullptr;
    count_ = 0;
}

std::span<const std::uint8_t> TreeIter::key_at(std::size_t i) {
    const auto stored = keys_[i].bytes();
    const std::size_t prefix = node_->prefix_len;
    if (prefix == 0) return stored;
    key_.resize(prefix + stored.size());
    if (!stored.empty()) std::memcpy(key_.data() + prefix, stored.data(), stored.size());
    return key_;
}

namespace {
// A scan reads the leaves in the order their parent indexes name them. Each leaf step asks for
// the leaves after the new one in stages, a leaf further on at an earlier stage: the page-table
// slot of the fifth, the page record of the fourth, the key and value handles of the third (the
// record's copy of them when it has one, see entries_of), and the shared blocks of the second's
// keys and values, whole (a view step hands out the bytes, which its caller nearly always reads
// to the end; an owned step updates a value's count, which lies in the line of its first bytes,
// as blocks are aligned to 16). Each stage reads only what the stage before asked for a leaf
// step earlier, so no stage waits for memory, and the chain of loads a leaf costs runs while the
// scan reads the leaves before it (the blocks two leaves ahead: one leaf's time is too short for
// all of their lines to land). The blocks' lines are queued and asked for a few at each step
// through the leaf (see TreeIter::queued_). Only prefetches: a page that is paged out, freed or
// not a leaf is passed over, and the step reads it as usual.
constexpr std::size_t kValuesAhead = 2;
constexpr std::size_t kAheadLeaves = kValuesAhead + 3;
// The lines queued of one block at most: a long value is read from its start, where the
// processor's own prefetcher follows.
constexpr std::size_t kLinesPerBlock = 4;

const Page* resident_page(const PageTable& table, PageId pid) {
    const PageSlot* slot = table.find(pid);
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

// The tree node a page record holds, or null (no record, freed, not a node).
const TreeNode* node_of(const Page* page) {
    if (!page || !page->update || !page->update->is_node()) return nullptr;
    return &std::get<TreeNode>(page->update->v);
}

const TreeNode* resident_node(const PageTable& table, PageId pid) { return node_of(resident_page(table, pid)); }

// The key and value handles of a resident leaf: the copy its page record carries after itself
// when a read has made it (in the record's block, whose lines the record's own fetch brought
// near, and in the same page of memory), else the node's arrays (blocks of their own).
struct LeafEntries {
    const IVec* keys;
    const IVec* values;
};
LeafEntries entries_of(const Page& page, const Leaf& leaf) {
    const auto keys = page.mirrored_keys();
    if (keys.empty() || keys.size() != leaf.keys.size()) return {leaf.keys.data(), leaf.values.data()};
    return {keys.data(), page.mirrored_values().data()};
}

// Stage 0 .. 2 of the leaf `pid` (the caller holds an epoch guard; `keys`: the scan reads the
// keys); at stage 3, the resident leaf whose blocks the caller queues, and its page record.
std::pair<const Leaf*, const Page*> prefetch_stage(const PageTable& table, PageId pid, std::size_t stage, bool keys) {
    if (stage == 0) {
        if (const PageSlot* slot = table.find(pid)) __builtin_prefetch(slot);
        return {};
    }
    const Page* page = resident_page(table, pid);
    if (stage == 1) {
        if (!page) return {};
        base::prefetch_lines(page, sizeof(Page));
        return {};
    }
    const TreeNode* node = node_of(page);
    const auto* leaf = node ? std::get_if<Leaf>(&node->data) : nullptr;
    if (!leaf) return {};
    if (stage == 2) {
        const LeafEntries entries = entries_of(*page, *leaf);
        for (std::size_t at = 0; keys && at < leaf->keys.size() * sizeof(IVec); at += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(entries.keys) + at);
        for (std::size_t at = 0; at < leaf->values.size() * sizeof(IVec); at += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(entries.values) + at);
        return {};
    }
    return {leaf, page};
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
        if (const auto [leaf, page] = prefetch_stage(table, in->pointers[j], stage, !values_only_); leaf) {
            const LeafEntries entries = entries_of(*page, *leaf);
            const std::size_t n = leaf->keys.size();
            if (!values_only_) queue_lines({entries.keys, n});
            queue_lines({entries.values, n});
        }
    }
    if (ahead_steps_ < kAheadLeaves) ++ahead_steps_;
}

void TreeIter::queue_lines(std::span<const IVec> handles) {
    // Without a branch per line: a short value's bytes cross a line in about every other block,
    // at random, which a loop over its lines would mispredict as often. Every block writes
    // kLinesPerBlock slots and the count moves over the block's own lines. The count is kept in
    // a register (a store to the queue could be a store to a member as far as the compiler
    // knows, and would reload it at every slot).
    std::size_t to = queued_to_;
    for (const IVec& handle : handles) {
        if (handle.is_inline()) continue;
        if (to + kLinesPerBlock > kQueuedLines) break;
        const auto bytes = handle.bytes();
        const auto from = reinterpret_cast<std::uintptr_t>(bytes.data());
        const auto first = from & ~std::uintptr_t{63};
        const std::size_t lines = std::min<std::size_t>(((from + bytes.size() - 1) - first) / 64, kLinesPerBlock - 1) + 1;
        for (std::size_t k = 0; k < kLinesPerBlock; ++k) queued_[to + k] = first + k * 64;
        to += lines;
    }
    queued_to_ = to;
}

// Into the second-level cache, not the first: the first level has few miss buffers, and a
// request for a line that stops at the second frees its buffer sooner, so more of the lines
// (scattered blocks, each a miss all the way to memory in a large tree) are in flight at once.
// The step that reads a value finds it one level further down, which costs little beside the
// miss it avoids.
void TreeIter::fetch_queued(std::size_t most) {
    const std::size_t end = std::min(queued_to_, queued_from_ + most);
    for (; queued_from_ < end; ++queued_from_)
        __builtin_prefetch(reinterpret_cast<const void*>(queued_[queued_from_]), 0, 2);
}

Result<bool> TreeIter::seek(std::optional<PageId> hint) {
    // The leaf a step left (still held, its version as the step read it), whose right sibling
    // is `hint`: the sibling must start where it ends.
    struct Held {
        const Page* page;
        ~Held() {
            if (page) Page::let_go(page);
        }
    } left{std::exchange(page_, nullptr)};
    node_ = nullptr;
    count_ = 0;
    ReadScope::at_leaf();
    auto entry = ConcurrencyControl::global().read();
    EpochGuard guard;
    // The resident leaf being looked at and its page record; they stay readable while `guard`
    // is held.
    const TreeNode* node = nullptr;
    const Page* page = nullptr;
    // The right sibling of the leaf just finished, tried before a walk from the root. It is
    // used only when it passes every check a walk would guarantee for the key (a leaf, not
    // frozen, covering the key); otherwise the walk from the root decides.
    std::optional<PageId> sibling_hint = hint;
    PageId landed = 0;  // the page of `node`
    const auto usable_sibling = [&](const TreeNode& n) {
        const auto k = lo_.key.bytes();
        return n.is_leaf() && !n.merging && !n.merging_child && cmp(n.lo.bytes(), k) <= 0 &&
               (n.hi.empty() || cmp(k, n.hi.bytes()) < 0);
    };
    // `left_page`'s node ends at the key the scan goes on from (its hi), and names the sibling
    // `n` (page `pid`, record `page`) as next. By the B-link rules the sibling starts there as
    // long as the leaf is still the current version of its page (a walk to its lo finds that
    // version): the sibling it names is then live, as it could only have been merged away into
    // that leaf. Otherwise the two bounds disagree, and the keys between them would be skipped
    // or read twice.
    const auto check_sibling = [&](const Page* left_page, PageId pid, const Page& page) -> Result<void> {
        const TreeNode* n = node_of(&page);
        if (!left_page || !n || cmp(n->lo.bytes(), lo_.key.bytes()) == 0) return {};
        const View current = TRY(tree_->view_for_key(node_of(left_page)->lo.bytes(), guard));
        if (current.node_view.read != left_page) return {};
        return base::fail(bounds_disagree(pid, page, "its lo bound is not the hi bound of the leaf before it"));
    };
    const Page* left_page = left.page;
    auto walk = [&]() -> Result<void> {
        if (sibling_hint) {
            const PageId pid = *sibling_hint;
            sibling_hint.reset();
            // A resident sibling is read straight from its slot, as the steps before asked for
            // it: a step along the leaves is not a cache access of its own (the seek that started
            // the scan, and any page the scan pulls back in, are), so a scan neither promotes the
            // leaves it passes nor pays for the accounting, which is shared by every thread,
            // per leaf. Anything else (paged out, freed, not a leaf, a merge to help) goes
            // through the page cache. The step is still noted as a use of the page, which
            // keeps it protected against pages coming back from eviction (see Lru).
            PageCache& pagecache = tree_->pagecache();
            const Page* resident = resident_page(pagecache.table(), pid);
            const TreeNode* n = node_of(resident);
            if (n && !resident->cache_infos.empty()) {
                resident->note_use(pagecache.clock());
                TRY(check_sibling(left_page, pid, *resident));
                if (usable_sibling(*n)) {
                    node = n;
                    page = resident;
                    landed = pid;
                    return {};
                }
            }
            auto got = TRY(tree_->view_for_pid(pid, guard));
            if (got) TRY(check_sibling(left_page, pid, *got->node_view.read));
            if (got && usable_sibling(got->node())) {
                node = &got->node();
                page = got->node_view.read;
                landed = pid;
                return {};
            }
        }
        std::optional<View> parent;
        View leaf = TRY(tree_->view_for_key(lo_.key.bytes(), guard, &parent));
        node = &leaf.node();
        page = leaf.node_view.read;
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
        // From the leaf's own lower bound (the step from its left sibling, or the tree's start),
        // the leaf's first key: its keys are not searched.
        auto it = included && cmp(node->lo.bytes(), k) == 0 ? leaf.keys.begin()
                  : included ? std::lower_bound(leaf.keys.begin(), leaf.keys.end(), stored,
                                              [](const IVec& a, std::span<const std::uint8_t> b) {
                                                  return compare_bytes(a.bytes(), b) < 0;
                                              })
                           : std::upper_bound(leaf.keys.begin(), leaf.keys.end(), stored,
                                              [](std::span<const std::uint8_t> b, const IVec& a) {
                                                  return compare_bytes(b, a.bytes()) < 0;
                                              });
        if (it != leaf.keys.end()) {
            page->hold();
            page_ = page;
            node_ = node;
            // The steps read the record's copy of the entries, made here by the first read that
            // finds none (the leaves ahead are then fetched from it too, see entries_of).
            if (page->mirrored_keys().empty()) page->make_mirror();
            const LeafEntries entries = entries_of(*page, leaf);
            keys_ = entries.keys;
            values_ = entries.values;
            count_ = leaf.keys.size();
            pos_ = static_cast<std::size_t>(it - leaf.keys.begin());
            below_hi_ = hi_.kind == Bound::Kind::Unbounded ||
                        (!node->hi.empty() && compare_bytes(node->hi.bytes(), hi_.key.bytes()) <= 0);
            key_.assign(node->lo.data(), node->lo.data() + node->prefix_len);
            // After the leaf's own loads, which are needed now: the prefetches land while its
            // pairs are handed out. Lines still queued from the leaf before are late already.
            fetch_queued(kQueuedLines);
            queued_from_ = queued_to_ = 0;
            fetch_ahead(landed);
            // The queued lines are asked for over the steps through this leaf.
            const std::size_t steps = count_ - pos_;
            lines_per_step_ = (queued_to_ + steps - 1) / steps;
            fetch_queued(lines_per_step_);
            return true;
        }
        if (node->hi.empty()) return false;
        lo_ = Bound{Bound::Kind::Included, node->hi};
        sibling_hint = node->next;
        left_page = page;
    }
    // Only a damaged tree keeps the step from settling (siblings or bounds that never advance).
    VLOG_ERROR("kiln::tree", "tree traversal does not advance at next({}); the tree is corrupt", lo_.debug());
    return base::fail(Error::corruption());
}

// A step: the next position of the held leaf, or else a seek from the leaf's upper bound
// (through its right sibling). True with `pos_` at the pair to return; false at the end.
Result<bool> TreeIter::advance() {
    std::optional<PageId> hint;
    if (page_) {
        if (pos_ + 1 < count_) {
            ++pos_;
            lo_behind_ = true;
            fetch_queued(lines_per_step_);
            return true;
        }
        const TreeNode& node = *node_;
        if (node.hi.empty()) {
            // The end of the tree: a later step continues after the key returned last.
            settle();
            let_go();
            return false;
        }
        lo_behind_ = false;
        lo_ = Bound{Bound::Kind::Included, node.hi};
        hint = node.next;
        // The seek lets the leaf go once it has seen the sibling the leaf names.
    }
    const bool found = TRY(seek(hint));
    if (found) lo_behind_ = true;
    return found;
}

std::optional<Result<TreeIter::Item>> TreeIter::next() {
    using Out = std::optional<Result<Item>>;
    auto found = advance();
    if (!found) return Out{base::fail(found.error())};
    if (!*found) return std::nullopt;
    const auto key = key_at(pos_);
    if (beyond(hi_, key)) return std::nullopt;
    return Out{Item{IVec(key), values_[pos_]}};
}

std::optional<Result<TreeIter::ItemView>> TreeIter::next_view() {
    using Out = std::optional<Result<ItemView>>;
    auto found = advance();
    if (!found) return Out{base::fail(found.error())};
    if (!*found) return std::nullopt;
    const auto key = key_at(pos_);
    if (beyond(hi_, key)) return std::nullopt;
    return Out{ItemView{key, values_[pos_].bytes()}};
}

std::optional<Result<std::span<const std::uint8_t>>> TreeIter::next_value() {
    using Out = std::optional<Result<std::span<const std::uint8_t>>>;
    values_only_ = true;
    auto found = advance();
    if (!found) return Out{base::fail(found.error())};
    if (!*found) return std::nullopt;
    if (!below_hi_ && beyond(hi_, key_at(pos_))) return std::nullopt;
    return Out{values_[pos_].bytes()};
}

std::optional<Result<TreeIter::Run>> TreeIter::next_run(std::size_t most, RunOf of) {
    using Out = std::optional<Result<Run>>;
    if (of == RunOf::Values) values_only_ = true;
    auto found = advance();
    if (!found) return Out{base::fail(found.error())};
    if (!*found) return std::nullopt;
    const std::size_t from = pos_;
    std::size_t to = std::min(count_, from + std::max<std::size_t>(most, 1));
    if (!below_hi_) {
        std::size_t end = from;
        while (end < to && !beyond(hi_, key_at(end))) ++end;
        if (end == from) return std::nullopt;
        to = end;
    }
    pos_ = to - 1;
    // The step above asked for one step's share of the queued lines; these are the others'.
    fetch_queued(lines_per_step_ * (to - from - 1));
    return Out{Run{std::span<const std::uint8_t>(node_->lo.data(), node_->prefix_len),
                   std::span<const IVec>(keys_ + from, to - from), std::span<const IVec>(values_ + from, to - from)}};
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
