// Tree walk, split, root hoist, merge, point operations, batches and the tree dump.
#include "tree.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <set>
#include <thread>

#include "base/key_words.hpp"
#include "base/log.hpp"
#include "base/prefetch.hpp"
#include "apply_pool.hpp"
#include "base/thread.hpp"
#include "concurrency_control.hpp"
#include "fatal.hpp"

namespace kiln {

namespace {
constexpr const char* kTarget = "kiln::tree";
// Bounds on the loops of a walk. A sound tree needs a handful of passes even under heavy
// contention; a damaged one (a cycle of siblings or children, a child that never covers the
// key, a merge that can never complete) would loop for ever, so reaching a bound is Corruption.
constexpr std::uint64_t MAX_WALK_PASSES = 100'000;

// A tree whose pages are each well formed but do not fit together.
std::unexpected<Error> damaged_tree(std::string_view what, PageId pid) {
    VLOG_ERROR(kTarget, "tree structure is corrupt at page {}: {}", pid, what);
    return base::fail(Error::corruption());
}

bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return compare_bytes(a, b) < 0;
}

// Asks for the lines that the search of a node just reached will read, all at once: a leaf's
// whole key and value arrays (a few hundred bytes; unless the caller reads the record's copy of
// them, which came with the record), and the probes of the first four halvings of an index's
// binary search. Read one after another, each of them is a cache miss that waits for the one
// before.
void prefetch_search(const View& view, LeafSearch leaf_search) {
    const TreeNode& node = view.node();
    if (const auto* leaf = std::get_if<Leaf>(&node.data)) {
        if (leaf_search == LeafSearch::Copy && !view.node_view.read->mirrored_keys().empty()) return;
        base::prefetch_lines(leaf->keys.data(), leaf->keys.size() * sizeof(IVec));
        base::prefetch_lines(leaf->values.data(), leaf->values.size() * sizeof(IVec));
        return;
    }
    if (const auto& words = view.node_view.read->index_words) {
        words->prefetch();
        return;
    }
    const auto& keys = std::get<Index>(node.data).keys;
    const std::size_t n = keys.size();
    if (n <= 32) {
        base::prefetch_lines(keys.data(), n * sizeof(IVec));
        return;
    }
    for (std::size_t j = 1; j < 16; ++j) __builtin_prefetch(&keys[n * j / 16]);
}

void retrying(int line, PageId cursor) {
    VLOG_TRACE(kTarget, "retrying at line {} when cursor was {}", line, cursor);
}

// Whether `key` (a full key) lies in the node's [lo, hi).
bool covers(const TreeNode& node, std::span<const std::uint8_t> key) {
    return !bytes_less(key, node.lo.bytes()) && (node.hi.empty() || bytes_less(key, node.hi.bytes()));
}

bool same_value(const std::optional<IVec>& a, const std::optional<IVec>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

// Compares the full key made of `prefix` then `stored` with `key`, without building it.
std::strong_ordering compare_split(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> stored,
                                   std::span<const std::uint8_t> key) {
    const std::size_t head = std::min(prefix.size(), key.size());
    if (auto c = compare_bytes(prefix.first(head), key.first(head)); c != 0) return c;
    if (key.size() < prefix.size()) return std::strong_ordering::greater;
    return compare_bytes(stored, key.subspan(prefix.size()));
}

// How a walk reached the page it reads: as the tree's root, down from the index `from`
// through its separator at `position`, or right from the node `from` through its `next`.
struct Arrival {
    enum class Way : std::uint8_t { Root, Down, Right } way = Way::Root;
    View from{};
    std::size_t position = 0;
};

// Whether the node of `view` has the bounds the B-link rules give it for the way the walk
// reached it (under the walk's guard, so no page read since was freed and reused):
// - the root is the leftmost node of the top level: its lo is empty;
// - right from a node, its lo is that node's hi (a split gives the left half the right half's
//   lo as hi; a merge gives the absorbing node the merged node's hi and next);
// - down through a separator, its lo is the separator (an index names a node only by its lo,
//   which never changes), and its hi lies at or below the next separator, or the index's hi
//   after the last one. Below is a split the index does not name yet (the walk goes on through
//   `next`); above is a merge into the node, which is in flight only once an intention has
//   been linked to the index: while the index is still the version the walk read, it is damage.
// True when the bounds fit; false when the walk met a merge in flight and must restart.
// Bounds that disagree with the neighbours are Corruption naming the page, since a walk or a
// scan trusting them would hide keys (or loop).
Result<bool> bounds_fit(PageCache& cache, const Arrival& arrival, const View& view, const EpochGuard& guard) {
    const TreeNode& node = view.node();
    const auto lo = node.lo.bytes();
    const auto damaged = [&](std::string_view what) -> Result<bool> {
        return base::fail(bounds_disagree(view.pid, *view.node_view.read, what));
    };
    switch (arrival.way) {
        case Arrival::Way::Root:
            if (!lo.empty()) return damaged("the root's lo bound is not empty");
            return true;
        case Arrival::Way::Right:
            if (compare_bytes(lo, arrival.from.node().hi.bytes()) != 0)
                return damaged(fmt::format("its lo bound is not the hi bound of its left sibling {}", arrival.from.pid));
            return true;
        case Arrival::Way::Down: break;
    }
    const TreeNode& index = arrival.from.node();
    const auto prefix = index.lo.bytes().first(index.prefix_len);
    const auto& separators = index.index().keys;
    if (compare_split(prefix, separators[arrival.position].bytes(), lo) != 0)
        return damaged(fmt::format("its lo bound is not its separator in index {}", arrival.from.pid));
    const bool last = arrival.position + 1 == separators.size();
    if (last && index.hi.empty()) return true;
    const bool above = node.hi.empty() || (last ? compare_bytes(node.hi.bytes(), index.hi.bytes()) > 0
                                                : compare_split(prefix, separators[arrival.position + 1].bytes(),
                                                                node.hi.bytes()) < 0);
    if (!above) return true;
    auto now = TRY(cache.get(arrival.from.pid, guard));
    if (!now || now->read != arrival.from.node_view.read) return false;
    return damaged(fmt::format("its hi bound lies above its bound in index {}", arrival.from.pid));
}
}  // namespace

TreeRecord::~TreeRecord() {
    // Make this tree's writes durable before the record goes: flush until nothing is left.
    auto entry = ConcurrencyControl::global().read();
    for (;;) {
        auto r = context_->pagecache().log().flush();
        if (!r) {
            VLOG_ERROR(kTarget, "failed to flush data to disk: {}", r.error().debug());
            break;
        }
        if (*r == 0) break;
    }
}

Error bounds_disagree(PageId pid, const Page& page, std::string_view why) {
    const TreeNode& node = std::get<TreeNode>(page.update->v);
    VLOG_ERROR(kTarget, "tree structure is corrupt at page {}: {} (lo {}, hi {})", pid, why, node.lo.debug(),
               node.hi.debug());
    const auto& fragments = page.cache_infos;
    return Error::corruption(fragments.empty() ? std::nullopt : std::optional(fragments.front().pointer));
}

std::pair<IVec, std::optional<IVec>> node_kv_pair(const TreeNode& leaf, std::span<const std::uint8_t> key) {
    KILN_ASSERT_MSG(!bytes_less(key, leaf.lo.bytes()), "assertion failed: key >= self.lo.as_ref()");
    KILN_ASSERT_MSG(leaf.hi.empty() || bytes_less(key, leaf.hi.bytes()), "assertion failed: key < self.hi.as_ref()");
    if (auto pair = leaf.leaf_pair_for_key(key)) return {std::move(pair->first), std::move(pair->second)};
    return {IVec(key.data() + leaf.prefix_len, key.size() - leaf.prefix_len), std::nullopt};
}

// ---- walk ----------------------------------------------------------------------------------

Result<std::optional<View>> TreeRecord::view_for_pid(PageId pid, const EpochGuard& guard, bool leaf_expected) {
    for (std::uint64_t pass = 0;; ++pass) {
        if (pass == MAX_WALK_PASSES) return damaged_tree("its merge of a child never completes", pid);
        auto got = TRY(pagecache().get(pid, guard, leaf_expected));
        if (!got) return std::optional<View>{};
        View view{*got, pid};
        const TreeNode& node = view.node();
        if (node.merging_child) {
            TRY(merge_node(view, *node.merging_child, guard));
            continue;
        }
        return std::optional<View>{view};
    }
}

Result<View> TreeRecord::view_for_key(std::span<const std::uint8_t> key, const EpochGuard& guard,
                                      std::optional<View>* parent_out, LeafSearch leaf_search) {
    PageId root_snapshot = root();
    PageId cursor = root_snapshot;
    std::optional<View> parent;
    std::optional<View> unsplit_parent;
    // The walk completes splits and starts merges it passes, which writes. Once the engine
    // refuses writes (a failed write recorded its error) it only reads: every key is still
    // reached through right siblings, and a read must not fail because an earlier write did.
    const GlobalErrorSlot& engine_error = *pagecache().config()->global_error;
    auto may_repair = [&] { return !engine_error.is_set(); };
    bool leftmost = false;
    std::uint32_t depth = 1;
    const std::uint32_t leaf_depth = leaf_depth_.load(std::memory_order_relaxed);
    Arrival arrival;
    auto restart = [&](int line) {
        retrying(line, cursor);
        root_snapshot = root();
        cursor = root_snapshot;
        parent.reset();
        unsplit_parent.reset();
        leftmost = false;
        depth = 1;
        arrival = Arrival{};
    };
    for (std::uint64_t attempt = 0; attempt < MAX_WALK_PASSES; ++attempt) {
        auto got = TRY(view_for_pid(cursor, guard, leaf_search == LeafSearch::Copy && depth == leaf_depth));
        if (!got) {
            restart(1651);
            continue;
        }
        View view = *got;
        const TreeNode& node = view.node();
        prefetch_search(view, leaf_search);
        if (node.merging) {
            restart(1661);
            continue;
        }
        if (!TRY(bounds_fit(pagecache(), arrival, view, guard))) {
            restart(1665);
            continue;
        }
        if (bytes_less(key, node.lo.bytes())) {
            restart(1670);
            continue;
        }
        if (node.should_split() && may_repair()) {
            TRY(split_node(view, parent, root_snapshot, guard));
            restart(1675);
            continue;
        }
        if (!node.hi.empty() && !bytes_less(key, node.hi.bytes())) {
            if (!node.next) return damaged_tree("a hi bound without a right sibling", view.pid);
            if (!unsplit_parent) unsplit_parent = parent;
            arrival = Arrival{Arrival::Way::Right, view};
            cursor = *node.next;
            if (parent) continue;
            if (!node.lo.empty()) continue;
            // The root itself has been split and no new root is installed yet.
            if (unsplit_parent || view.pid != root_snapshot)
                return damaged_tree("a leftmost node reached without a parent is not the root", view.pid);
            if (!may_repair()) continue;
            bool hoisted = TRY(root_hoist(root_snapshot, *node.next, node.hi, guard));
            if (hoisted) {
                restart(1697);
                continue;
            }
            continue;
        }
        // Reached through a left sibling: the parent does not name this node yet.
        const bool hopped = unsplit_parent.has_value();
        if (unsplit_parent) {
            // Beyond the parent's bounds the node belongs under another index: the walk from
            // the root finds that one.
            if (!covers(unsplit_parent->node(), node.lo.bytes())) {
                restart(1713);
                continue;
            }
            if (may_repair()) TRY(note_parent_split(unsplit_parent->pid, node.lo, cursor, guard));
            unsplit_parent.reset();
        }
        // A merge is announced on the parent that names the node.
        if (node.should_merge() && !leftmost && parent && !hopped && may_repair()) {
            const TreeNode& pnode = parent->node();
            if (pnode.merging_child) fatal("assertion failed: parent.merging_child.is_none()");
            if (!pnode.merging) {
                auto linked = TRY(pagecache().link(parent->pid, parent->node_view,
                                                   Link{Link::ParentMergeIntention{cursor}}, guard));
                if (linked.ok) {
                    View new_parent{linked.view, parent->pid};
                    TRY(merge_node(new_parent, cursor, guard));
                    restart(1751);
                    continue;
                }
            }
        }
        if (node.is_leaf()) {
            if (depth != leaf_depth) leaf_depth_.store(depth, std::memory_order_relaxed);
            if (parent_out) *parent_out = parent;
            return view;
        }
        const auto& words = view.node_view.read->index_words;
        auto [position, child] = words && key.size() >= node.prefix_len
                                     ? words->next_node(node.index(), key.subspan(node.prefix_len))
                                     : node.index_next_node(key);
        leftmost = position == 0;
        parent = view;
        unsplit_parent.reset();
        arrival = Arrival{Arrival::Way::Down, view, position};
        cursor = child;
        ++depth;
    }
    return damaged_tree(fmt::format("no leaf found for key {}", IVec(key.data(), key.size()).debug()), cursor);
}

Result<void> TreeRecord::split_node(const View& view, const std::optional<View>& parent, PageId root_snapshot,
                                    const EpochGuard& guard) {
    VLOG_TRACE(kTarget, "splitting node {}", view.pid);
    view.node().prefetch_shared();
    TreeNode left = view.node();
    auto [right, split_key] = left.split();
    auto [right_pid, right_view] = TRY(pagecache().allocate(Update{std::move(right)}, guard));
    left.next = right_pid;
    auto replaced = TRY(pagecache().replace(view.pid, view.node_view, std::move(left), guard));
    if (!replaced.ok) {
        auto freed = TRY(pagecache().free(right_pid, right_view, guard));
        if (!freed.ok) fatal("could not free allocated page");
        return {};
    }
    if (!parent) {
        TRY(root_hoist(root_snapshot, right_pid, split_key, guard));
        return {};
    }
    // Outside the parent's bounds (the walk came through a left sibling of another index) the
    // right node is noted by a later walk that hops to it.
    if (covers(parent->node(), split_key.bytes())) TRY(note_parent_split(parent->pid, std::move(split_key), right_pid, guard));
    return {};
}

Result<void> TreeRecord::note_parent_split(PageId parent, IVec at, PageId child, const EpochGuard& guard) {
    std::vector<std::pair<IVec, PageId>> due;
    {
        std::lock_guard lock(pending_mu_);
        auto& noted = pending_[parent];
        bool known = false;
        for (const auto& [_, pid] : noted.children) known |= pid == child;
        if (!known) noted.children.emplace_back(std::move(at), child);
        if (++noted.notes < kPendingPerParent) return {};
        due = std::move(noted.children);
        pending_.erase(parent);
    }
    return install_pending(parent, std::move(due), guard);
}

Result<void> TreeRecord::install_all_pending(const EpochGuard& guard) {
    std::unordered_map<PageId, Noted> all;
    {
        std::lock_guard lock(pending_mu_);
        all.swap(pending_);
    }
    for (auto& [parent, noted] : all) TRY(install_pending(parent, std::move(noted.children), guard));
    return {};
}

Result<void> TreeRecord::install_pending(PageId parent, std::vector<std::pair<IVec, PageId>> noted,
                                         const EpochGuard& guard) {
    // A child is looked for this many right-sibling steps from where the index sends its lo:
    // the noted nodes between, and a few splits not noted yet.
    constexpr std::size_t kMaxSteps = 4 * kPendingPerParent;
    std::sort(noted.begin(), noted.end(),
              [](const auto& a, const auto& b) { return bytes_less(a.first.bytes(), b.first.bytes()); });
    auto got = TRY(view_for_pid(parent, guard));
    if (!got) return {};
    const View view = *got;
    const TreeNode& index = view.node();
    if (!index.is_index() || index.merging) return {};
    std::vector<std::pair<IVec, PageId>> sound;
    sound.reserve(noted.size());
    for (auto& [at, child] : noted) {
        if (!covers(index, at.bytes())) continue;
        if (!sound.empty() && !bytes_less(sound.back().first.bytes(), at.bytes())) continue;
        // Checked under this guard, the child cannot be freed and its id reused before the
        // replace below lands (freed ids wait for every guard pinned at the free).
        PageId cursor = index.index_next_node(at.bytes()).second;
        bool found = false;
        for (std::size_t step = 0; step < kMaxSteps; ++step) {
            auto page = TRY(pagecache().get(cursor, guard));
            if (!page) break;
            const TreeNode& node = page->as_node();
            if (node.merging) break;
            if (cursor == child) {
                found = compare_bytes(node.lo.bytes(), at.bytes()) == 0;
                break;
            }
            if (!bytes_less(node.lo.bytes(), at.bytes()) || !node.next) break;
            cursor = *node.next;
        }
        if (found) sound.emplace_back(std::move(at), child);
    }
    if (sound.empty()) return {};
    // A lost race drops them: walks that hop to those nodes note them again.
    if (auto grown = index.with_parent_splits(sound))
        TRY(pagecache().replace(parent, view.node_view, std::move(*grown), guard));
    return {};
}

Result<bool> TreeRecord::root_hoist(PageId from, PageId to, const IVec& at, const EpochGuard& guard) {
    const std::pair<IVec, PageId> child{at, to};
    return root_hoist(from, {&child, 1}, guard);
}

Result<bool> TreeRecord::root_hoist(PageId from, std::span<const std::pair<IVec, PageId>> children,
                                    const EpochGuard& guard) {
    TreeNode root_node;
    Index index;
    index.keys.reserve(children.size() + 1);
    index.pointers.reserve(children.size() + 1);
    index.keys.emplace_back();
    index.pointers.push_back(from);
    for (const auto& [at, to] : children) {
        index.keys.push_back(at);
        index.pointers.push_back(to);
    }
    root_node.data = std::move(index);
    auto [new_root, new_view] = TRY(pagecache().allocate(Update{std::move(root_node)}, guard));
    VLOG_DEBUG(kTarget, "allocated pid {} in root_hoist", new_root);
    auto mismatch = TRY(pagecache().replace_meta(name_, from, new_root, guard));
    if (!mismatch) {
        VLOG_DEBUG(kTarget, "root hoist from {} to {} successful", from, new_root);
        PageId expected = from;
        while (!root_.compare_exchange_weak(expected, new_root, std::memory_order_acq_rel)) {
            expected = from;
            std::this_thread::yield();
        }
        return true;
    }
    VLOG_DEBUG(kTarget, "root hoist from {} to {} failed: {}", from, new_root,
               *mismatch ? fmt::format("Err(Some({}))", **mismatch) : std::string("Err(None)"));
    auto freed = TRY(pagecache().free(new_root, new_view, guard));
    if (!freed.ok) fatal("could not free allocated page");
    return false;
}

// ---- merge ---------------------------------------------------------------------------------

Result<void> TreeRecord::merge_node(const View& parent_in, PageId child, const EpochGuard& guard) {
    VLOG_TRACE(kTarget, "merging child pid {} of parent pid {}", child, parent_in.pid);
    // 2. freeze the child
    View child_view;
    for (;;) {
        auto got = TRY(view_for_pid(child, guard));
        if (!got) return {};
        View v = *got;
        if (v.node().merging) {
            VLOG_TRACE(kTarget, "child pid {} already merging", child);
            child_view = v;
            break;
        }
        auto linked = TRY(pagecache().link(child, v.node_view, Link{Link::ChildMergeCap{}}, guard));
        if (linked.ok) {
            VLOG_TRACE(kTarget, "child pid {} merge capped", child);
            child_view = View{linked.view, child};
            break;
        }
        const Page* winner = linked.view.read;
        if (!winner->update || winner->update->is_free() || winner->cache_infos.empty()) {
            VLOG_TRACE(kTarget, "child pid {} already freed", child);
            return {};
        }
        VLOG_TRACE(kTarget, "child pid {} merge cap failed, retrying", child);
    }
    const TreeNode& cnode = child_view.node();

    // 3. locate the child in the parent
    const TreeNode& pnode = parent_in.node();
    if (!pnode.is_index()) return damaged_tree("merge parent is not an index node", parent_in.pid);
    const auto& pointers = pnode.index().pointers;
    auto it = std::find(pointers.begin(), pointers.end(), child);
    if (it == pointers.end()) return damaged_tree("merge parent does not hold the merging child", parent_in.pid);
    std::size_t position = static_cast<std::size_t>(it - pointers.begin());
    if (position == 0) return damaged_tree("merging child is the leftmost child of its parent", parent_in.pid);

    // 4./5. find the left sibling and absorb the child into it
    std::size_t taken = position - 1;
    PageId cursor = pointers[taken];
    for (std::uint64_t pass = 0;; ++pass) {
        if (pass == MAX_WALK_PASSES) return damaged_tree("no left sibling found for a merging child", child);
        VLOG_TRACE(kTarget, "cursor_pid is {} while looking for left sibling", cursor);
        auto got = TRY(view_for_pid(cursor, guard));
        if (!got) {
            VLOG_TRACE(kTarget,
                       "couldn't retrieve frags for freed (possibly outdated) prospective left sibling with pid {}",
                       cursor);
            if (taken == 0) {
                VLOG_TRACE(kTarget,
                           "failed to find any left sibling for merging pid {}, which means this merge must "
                           "have already completed.",
                           child);
                return {};
            }
            cursor = pointers[--taken];
            continue;
        }
        const TreeNode& lnode = got->node();
        if (lnode.next && *lnode.next == child) {
            VLOG_TRACE(kTarget, "found left sibling pid {} points to merging node pid {}", cursor, child);
            TreeNode grown = lnode;
            grown.receive_merge(cnode);
            auto replaced = TRY(pagecache().replace(cursor, got->node_view, std::move(grown), guard));
            if (replaced.ok) {
                VLOG_TRACE(kTarget, "merged node pid {} into left sibling pid {}", child, cursor);
                break;
            }
            const Page* winner = replaced.view.read;
            if (!winner->update || winner->update->is_free() || winner->cache_infos.empty()) {
                VLOG_TRACE(kTarget, "failed to merge pid {} into pid {} since pid {} doesn't exist anymore", child,
                           cursor, cursor);
                return {};
            }
            VLOG_TRACE(kTarget, "failed to merge pid {} into pid {} due to cas failure", child, cursor);
            continue;
        }
        // An empty hi is the smallest value here: plain byte order.
        if (!bytes_less(lnode.hi.bytes(), cnode.lo.bytes())) {
            VLOG_TRACE(kTarget, "cursor pid {} has hi key {}, which is >= merging child pid {}'s lo key of {}, breaking",
                       cursor, lnode.hi.debug(), child, cnode.lo.debug());
            break;
        }
        if (!lnode.next) {
            VLOG_TRACE(kTarget,
                       "hit the right side of the tree without finding a left sibling for merging child pid {}",
                       child);
            break;
        }
        VLOG_TRACE(kTarget, "traversing from cursor pid {} to right sibling pid {}", cursor, *lnode.next);
        cursor = *lnode.next;
    }

    // 6. confirm on the parent
    VLOG_TRACE(kTarget, "trying to install parent merge confirmation of merged child pid {} for parent pid {}",
               child, parent_in.pid);
    PageView parent_view = parent_in.node_view;
    for (;;) {
        auto linked = TRY(pagecache().link(parent_in.pid, parent_view, Link{Link::ParentMergeConfirm{}}, guard));
        if (linked.ok) {
            VLOG_TRACE(kTarget, "ParentMergeConfirm succeeded on parent pid {}, now freeing child pid {}",
                       parent_in.pid, child);
            break;
        }
        const Page* winner = linked.view.read;
        if (!winner->update || winner->update->is_free() || winner->cache_infos.empty()) {
            VLOG_TRACE(kTarget, "ParentMergeConfirm failed on (now freed) parent pid {}", parent_in.pid);
            return {};
        }
        // Read the parent again without completing merges through it: a nested completion of
        // this very merge would be the only one announced there.
        auto again = TRY(pagecache().get(parent_in.pid, guard));
        if (!again) {
            VLOG_TRACE(kTarget, "failed to confirm merge on parent pid {}, which was freed", parent_in.pid);
            return {};
        }
        VLOG_TRACE(kTarget, "failed to confirm merge on parent pid {}, trying again", parent_in.pid);
        const TreeNode& now = again->as_node();
        if (!now.merging_child || *now.merging_child != child) {
            VLOG_TRACE(kTarget,
                       "someone else must have already completed the merge, and now the merging child for "
                       "parent pid {} is {}",
                       parent_in.pid, now.merging_child ? fmt::format("Some({})", *now.merging_child) : "None");
            return {};
        }
        parent_view = *again;
    }

    // 7. free the child
    auto freed = TRY(pagecache().free(child, child_view.node_view, guard));
    if (freed.ok) {
        VLOG_TRACE(kTarget, "freed merged pid {}", child);
    } else {
        const Page* winner = freed.view.read;
        if (winner->update && winner->update->is_free()) {
            VLOG_TRACE(kTarget, "someone else freed merged pid {}", child);
        } else {
            VLOG_TRACE(kTarget, "someone was able to reuse freed merged pid {}", child);
            fatal("somehow the merging child was reused before all threads that witnessed its previous merge have "
                  "left their epoch");
        }
    }
    VLOG_TRACE(kTarget, "finished with merge of pid {}", child);
    return {};
}

// ---- point operations ----------------------------------------------------------------------

Result<std::variant<std::optional<IVec>, TreeRecord::Retry>> TreeRecord::insert_or_remove(
    std::span<const std::uint8_t> key, const std::optional<IVec>& value, const EpochGuard& guard) {
    using Out = std::variant<std::optional<IVec>, Retry>;
    View leaf = TRY(view_for_key(key, guard));
    const TreeNode& node = leaf.node();
    auto pos = node.leaf_position(key);
    std::optional<IVec> current;
    if (pos) current = node.leaf().values[*pos];
    if (same_value(current, value)) return Out{std::move(current)};
    auto linked = TRY(link_change(leaf, key, value, guard));
    if (!linked) return Out{Retry{}};
    return Out{std::move(current)};
}

Result<std::optional<PageView>> TreeRecord::link_change(const View& leaf, std::span<const std::uint8_t> key,
                                                        const std::optional<IVec>& value, const EpochGuard& guard) {
    const LeafWrite write{key, &value};
    return link_changes(leaf, {&write, 1}, guard);
}

Result<std::optional<PageView>> TreeRecord::link_changes(const View& leaf, std::span<const LeafWrite> writes,
                                                         const EpochGuard& guard, MirrorRoom room) {
    const TreeNode& node = leaf.node();
    std::array<Update, PageCache::kMaxLinksAtOnce> deltas;
    if (writes.size() > deltas.size()) fatal(fmt::format("{} changes linked at once", writes.size()));
    for (std::size_t j = 0; j < writes.size(); ++j) {
        const auto key = writes[j].key;
        auto pos = node.leaf_position(key);
        IVec stored = pos ? node.leaf().keys[*pos] : IVec(key.subspan(node.prefix_len));
        const std::optional<IVec>& value = *writes[j].value;
        deltas[j] = Update{value ? Link{Link::Set{std::move(stored), *value}} : Link{Link::Del{std::move(stored)}}};
    }
    auto linked = TRY(pagecache().link_all(leaf.pid, leaf.node_view, {deltas.data(), writes.size()}, guard, room));
    if (!linked.ok) return std::optional<PageView>{};
    return std::optional<PageView>{linked.view};
}

Result<std::optional<IVec>> TreeRecord::write_until_done(std::span<const std::uint8_t> key,
                                                         const std::optional<IVec>& value,
                                                         const EpochGuard& guard) {
    for (;;) {
        VLOG_TRACE(kTarget, "{} key {}", value ? "setting" : "removing", IVec(key.data(), key.size()).debug());
        auto r = TRY(insert_or_remove(key, value, guard));
        if (auto* done = std::get_if<std::optional<IVec>>(&r)) return std::move(*done);
    }
}

Result<View> TreeRecord::leaf_without_repairs(std::span<const std::uint8_t> key, const EpochGuard& guard) {
    // What a walk that may write reports there now.
    auto blocked = [&]() -> std::unexpected<Error> {
        auto engine_error = pagecache().config()->check_global_error();
        if (!engine_error) return base::fail(engine_error.error());
        return base::fail(Error::unsupported("an incomplete merge lies on the path"));
    };
    PageId cursor = root();
    for (std::uint64_t step = 0; step < MAX_WALK_PASSES; ++step) {
        auto got = TRY(pagecache().get(cursor, guard));
        // A page freed, or a merge under way, on the path: completing it needs writes.
        if (!got) return blocked();
        View view{*got, cursor};
        const TreeNode& node = view.node();
        if (node.merging || node.merging_child || bytes_less(key, node.lo.bytes()))
            return blocked();
        if (!node.hi.empty() && !bytes_less(key, node.hi.bytes())) {
            if (!node.next) return damaged_tree("a hi bound without a right sibling", view.pid);
            cursor = *node.next;
            continue;
        }
        if (node.is_leaf()) return view;
        cursor = node.index_next_node(key).second;
    }
    return damaged_tree(fmt::format("no leaf found for key {}", IVec(key.data(), key.size()).debug()), cursor);
}

Result<void> TreeRecord::put_back_unlogged(std::span<const std::uint8_t> key, const std::optional<IVec>& previous,
                                           const EpochGuard& guard) {
    for (std::uint64_t pass = 0; pass < MAX_WALK_PASSES; ++pass) {
        const View leaf = TRY(leaf_without_repairs(key, guard));
        const TreeNode& node = leaf.node();
        auto [stored, current] = node_kv_pair(node, key);
        if (same_value(current, previous)) return {};
        Link link = previous ? Link{Link::Set{std::move(stored), *previous}} : Link{Link::Del{std::move(stored)}};
        if (TRY(pagecache().install_unlogged(leaf.pid, leaf.node_view, node.applied(link), guard))) return {};
    }
    return damaged_tree("an undo in memory never lands", root());
}

Result<std::size_t> TreeRecord::write_group(std::span<const LeafWrite> writes,
                                            std::vector<std::pair<std::size_t, std::optional<IVec>>>& undo,
                                            const EpochGuard& guard) {
    // Up to this many changes in a leaf are logged as one delta each (the messages of single
    // writes, a few dozen bytes apiece), linked at once: one copy of the leaf that takes over
    // the kept entries' shares. More are cheaper as one copy of the leaf and one logged node.
    constexpr std::size_t kMaxDeltas = 8;
    static_assert(kMaxDeltas <= PageCache::kMaxLinksAtOnce);
    // A group's leaf is built in memory whole: bounded, so that it stays a few cut leaves.
    constexpr std::size_t kMaxGroup = kMaxWriteGroup;
    std::optional<View> parent;
    const View leaf = TRY(view_for_key(writes.front().key, guard, &parent));
    const TreeNode& node = leaf.node();
    std::size_t run = 1;
    while (run < writes.size() && run < kMaxGroup &&
           (node.hi.empty() || bytes_less(writes[run].key, node.hi.bytes())))
        ++run;
    if (parent) prefetch_ahead(*parent, writes, run);
    // Where each write's key stands in the leaf (kAbsent: not stored), found once.
    constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    auto& positions = base::thread_scratch<std::vector<std::size_t>>([] {});
    positions.resize(run);
    std::size_t changes = 0, added = 0;
    // A unit's keys and values lie wherever its caller built them: their lines are asked for
    // a few writes ahead (the key's for the search here, the value's buffer for its count when
    // the leaf takes it).
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 1; i < std::min(run, kAhead); ++i) __builtin_prefetch(writes[i].key.data());
    for (std::size_t i = 0; i < run; ++i) {
        const LeafWrite& w = writes[i];
        if (i + kAhead < run) {
            __builtin_prefetch(writes[i + kAhead].key.data());
            __builtin_prefetch(writes[i + kAhead].value);
        }
        if (i + kAhead / 2 < run)
            if (const auto& v = *writes[i + kAhead / 2].value) v->prefetch();
        auto pos = node.leaf_position(w.key);
        positions[i] = pos ? *pos : kAbsent;
        if (!pos) {
            if (w.value->has_value()) ++changes, ++added;
        } else if (!*w.value || **w.value != node.leaf().values[*pos]) {
            ++changes;
        }
    }
    auto current_of = [&](std::size_t i) {
        return positions[i] == kAbsent ? std::optional<IVec>() : std::optional<IVec>(node.leaf().values[positions[i]]);
    };
    auto changes_leaf = [&](std::size_t i) {
        const LeafWrite& w = writes[i];
        if (positions[i] == kAbsent) return w.value->has_value();
        return !*w.value || **w.value != node.leaf().values[positions[i]];
    };
    // A few changes that leave the leaf within its size go as deltas; changes that would grow
    // it past the split size go as one new leaf, cut in pieces (the next walk would copy a
    // grown leaf again to split it).
    if (changes <= kMaxDeltas && !node.should_split_with(added)) {
        // One delta each, linked to the leaf this walk found at once: one copy and one record
        // of the leaf for all of them.
        std::array<LeafWrite, kMaxDeltas> linked{};
        std::size_t n = 0;
        const std::size_t undone = undo.size();
        for (std::size_t i = 0; i < run; ++i) {
            if (!changes_leaf(i)) continue;
            linked[n++] = writes[i];
            // Recorded before the write, as below: a write that landed may still report an
            // error (one met after its install), and it must be put back all the same.
            undo.emplace_back(i, current_of(i));
        }
        if (n == 0 || TRY(link_changes(leaf, {linked.data(), n}, guard, MirrorRoom::IfRead))) return run;
        // The leaf changed under the walk: each change finds its leaf again, and is put back
        // to what it found there (a value equal to its own: put back, nothing changes).
        for (std::size_t j = 0; j < n; ++j)
            undo[undone + j].second = TRY(write_until_done(linked[j].key, *linked[j].value, guard));
        return run;
    }
    std::vector<LeafWrite> changed;
    changed.reserve(changes);
    const std::size_t undone = undo.size();
    for (std::size_t i = 0; i < run; ++i) {
        if (!changes_leaf(i)) continue;
        changed.push_back(writes[i]);
        // Recorded before the install: after a failure part way, putting back the value of a
        // write that did not land changes nothing.
        undo.emplace_back(i, current_of(i));
    }
    if (!TRY(install_leaf(leaf, parent, node.with_writes_cut(changed), guard))) {
        undo.resize(undone);
        return 0;
    }
    return run;
}

void TreeRecord::prefetch_ahead(const View& parent, std::span<const LeafWrite> writes, std::size_t next) const {
    // The key bytes lie wherever the unit's caller built them: asked for before the search below
    // reads them.
    constexpr std::size_t kKeysAhead = 4;
    if (next + kKeysAhead < writes.size()) __builtin_prefetch(writes[next + kKeysAhead].key.data());
    const auto& words = parent.node_view.read->index_words;
    if (!words) return;
    const TreeNode& index = parent.node();
    const auto child_of = [&](std::size_t at) -> std::optional<PageId> {
        const auto key = writes[at].key;
        if (key.size() < index.prefix_len || bytes_less(key, index.lo.bytes()) ||
            (!index.hi.empty() && !bytes_less(key, index.hi.bytes())))
            return std::nullopt;
        return words->next_node(index.index(), key.subspan(index.prefix_len)).second;
    };
    // The next leaf's record, whose slot the group before asked for, and the slot of the one
    // after it. (Its arrays could be asked for only once the record is read: that read would
    // wait here for the miss the walk would otherwise wait for.)
    if (next < writes.size())
        if (auto child = child_of(next)) pagecache().prefetch(*child, PageCache::Ahead::Record);
    if (next + 1 < writes.size())
        if (auto child = child_of(next + 1)) pagecache().prefetch(*child, PageCache::Ahead::Slot);
}

Result<bool> TreeRecord::install_leaf(const View& leaf, const std::optional<View>& parent, LeafCut cut,
                                      const EpochGuard& guard) {
    TreeNode& node = cut.first;
    auto& pieces = cut.rest;
    // Allocated right to left, so that each piece names the page of the one after it.
    std::vector<std::pair<IVec, PageId>> children(pieces.size());
    std::vector<std::pair<PageId, PageView>> allocated;
    allocated.reserve(pieces.size());
    // The pieces not installed go back, none of them reachable from the tree.
    auto release = [&]() -> Result<void> {
        for (const auto& [pid, view] : allocated) {
            auto freed = TRY(pagecache().free(pid, view, guard));
            if (!freed.ok) fatal("could not free allocated page");
        }
        return {};
    };
    for (std::size_t i = pieces.size(); i-- > 0;) {
        auto& [piece, at] = pieces[i];
        if (i + 1 < pieces.size()) piece.next = children[i + 1].second;
        auto got = pagecache().allocate(Update{std::move(piece)}, guard, MirrorRoom::IfRead);
        if (!got) {
            (void)release();  // the allocation's failure is the one to report
            return base::fail(got.error());
        }
        allocated.push_back(*got);
        children[i] = {std::move(at), got->first};
    }
    if (!children.empty()) node.next = children.front().second;
    auto replaced = pagecache().replace(leaf.pid, leaf.node_view, std::move(node), guard, MirrorRoom::IfRead);
    if (!replaced || !replaced->ok) {
        auto released = release();
        if (!replaced) return base::fail(replaced.error());
        TRY(released);
        return false;
    }
    if (children.empty()) return true;
    if (!parent) {
        if (leaf.pid == root()) TRY(root_hoist(leaf.pid, children, guard));
        return true;
    }
    // A few pieces are noted like a split's; many are named at once. A lost race here is
    // repaired by later walks.
    if (children.size() < kPendingPerParent) {
        for (auto& [at, pid] : children)
            if (covers(parent->node(), at.bytes())) TRY(note_parent_split(parent->pid, std::move(at), pid, guard));
        return true;
    }
    if (auto grown = parent->node().with_parent_splits(children))
        TRY(pagecache().replace(parent->pid, parent->node_view, std::move(*grown), guard));
    return true;
}

Result<std::optional<IVec>> TreeRecord::get_in_gate(std::span<const std::uint8_t> key, const EpochGuard& guard) {
    View leaf = TRY(view_for_key(key, guard, nullptr, LeafSearch::Copy));
    const Page& page = *leaf.node_view.read;
    const TreeNode& node = leaf.node();
    const auto keys = page.mirrored_keys();
    if (!keys.empty() && key.size() >= node.prefix_len) {
        auto pos = stored_position(keys, key.subspan(node.prefix_len));
        if (!pos) return std::optional<IVec>{};
        return std::optional<IVec>{page.mirrored_values()[*pos]};
    }
    page.make_mirror();
    auto pos = node.leaf_position(key);
    if (!pos) return std::optional<IVec>{};
    return std::optional<IVec>{node.leaf().values[*pos]};
}

// ---- batches -------------------------------------------------------------------------------

std::vector<UnitWrite> unit_writes_of(const Batch::Writes& writes) {
    std::vector<UnitWrite> out;
    out.reserve(writes.size());
    for (const auto& [key, value] : writes) out.push_back({key.bytes(), &value});
    return out;
}

namespace {
using OrderEntry = std::pair<std::uint64_t, std::size_t>;

// The positions of `writes` in the order they are applied: ascending by key and, among writes
// of one key, by position, so that the last of them is the one kept. The entries are 16 bytes
// whose leading word decides almost every comparison, instead of a pointer to each key; a list
// already in that order (a load of ascending keys) is left as it is, a large one is ranked a word
// at a time in radix passes (keys that share their first words, such as one node's adjacency
// entries, are ranked by the next word instead of compared whole).
void apply_order(std::span<const UnitWrite> writes, std::vector<OrderEntry>& order) {
    constexpr std::size_t kRadixFrom = 4096;
    order.clear();
    order.reserve(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) order.emplace_back(order_prefix(writes[i].key), i);
    auto before = [&](const OrderEntry& a, const OrderEntry& b) {
        if (a.first != b.first) return a.first < b.first;
        auto c = compare_bytes(writes[a.second].key, writes[b.second].key);
        if (c != 0) return c < 0;
        return a.second < b.second;
    };
    if (std::is_sorted(order.begin(), order.end(), before)) return;
    if (order.size() < kRadixFrom) {
        std::sort(order.begin(), order.end(), before);
        return;
    }
    std::vector<OrderEntry> scratch;
    base::sort_by_key_bytes(std::span<OrderEntry>(order), 0, [&](std::size_t i) { return writes[i].key; }, scratch);
}
}  // namespace

namespace {
// The processors this process may run on, read once.
unsigned usable_processors() {
    static const unsigned count = base::allowed_processors();
    return count;
}

// A unit gets one thread per this many writes (up to the processors the process may use):
// starting a thread costs about as much as applying a few dozen writes, and the threads share
// the log and the allocation of fresh pages.
constexpr std::size_t kWritesPerThread = 8192;
constexpr unsigned kMaxApplyThreads = 8;
}  // namespace

Error unit_out_of_memory() { return Error::io_custom(IoErrorKind::OutOfMemory, "out of memory applying a write unit"); }

unsigned unit_threads(std::size_t writes) {
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(writes / kWritesPerThread, kMaxApplyThreads));
    return std::clamp(std::min(threads, usable_processors()), 1u, kMaxApplyThreads);
}

namespace {

// Each write pins an epoch only while it runs: no node pointer is kept from one write to the
// next (undo entries own their previous values; their keys are the unit's). Re-pinning every
// few writes lets what a large unit retires (the node versions it replaces, the log buffers it
// fills) be reclaimed as it goes, instead of all of it staying alive until the unit ends (a
// unit of a million writes would otherwise hold every replaced leaf and most of its log). The
// count is of writes, not of steps: one leaf group may apply a thousand. One per thread.
class Pin {
public:
    // The guard for the next step; re-pinned first once the steps under it applied
    // kWritesPerPin writes.
    const EpochGuard& guard() {
        constexpr std::size_t kWritesPerPin = 64;
        if (!pinned_ || writes_ >= kWritesPerPin) {
            pinned_.reset();
            pinned_.emplace();
            writes_ = 0;
        }
        return *pinned_;
    }
    // The step just taken under guard() applied `writes` writes (a step counts as one at least).
    void applied(std::size_t writes) { writes_ += std::max<std::size_t>(writes, 1); }

private:
    std::optional<EpochGuard> pinned_;
    std::size_t writes_ = 0;
};

// A stretch of one set's writes in key order.
struct Stretch {
    std::size_t set, begin, end;
};

std::span<const LeafWrite> writes_of(const std::vector<std::span<const LeafWrite>>& sorted, const Stretch& stretch) {
    return sorted[stretch.set].subspan(stretch.begin, stretch.end - stretch.begin);
}

// A piece of a unit applied on one thread: stretches of one tree, one after another, and what
// putting them back takes: the keys that held a value, with it, and the writes whose key held
// none, as runs of consecutive positions in their stretch (most of a load, which then takes a
// run per leaf group or fewer instead of an entry per write). Within one set the keys are
// distinct, so a stretch's two lists may be undone in any order; stretches go newest first.
// Pieces of one tree hold distinct keys: a tree that comes once in the unit is cut into
// stretches of its set, a tree that comes twice is one piece whose sets keep the unit's order.
struct Piece {
    TreeRecord* tree = nullptr;
    std::vector<Stretch> stretches;
    std::size_t writes = 0;

    struct Restore {
        std::span<const std::uint8_t> key;  // the write's own key bytes, alive for the call
        IVec previous;
    };
    struct Absent {
        std::size_t begin, end;  // positions in the stretch
    };
    struct End {
        std::size_t restore_end, absent_end;
    };
    std::vector<Restore> restore;
    std::vector<Absent> absent;
    std::vector<End> applied;  // one per stretch begun
    std::optional<Error> failure;
    std::size_t failed_set = 0;
};

// A set's writes in the order they are applied: ascending by key, the last write of a key only.
// A set whose keys already ascend strictly (a staged load is put in key order) is that order
// itself: it is applied from the caller's list, with no order or copy of it built.
void order_set(std::span<const UnitWrite> writes, std::vector<LeafWrite>& sorted,
               std::span<const LeafWrite>& applied) {
    bool ascending = true;
    for (std::size_t k = 1; k < writes.size() && ascending; ++k)
        ascending = compare_bytes(writes[k - 1].key, writes[k].key) < 0;
    if (ascending) {
        applied = writes;
        return;
    }
    std::vector<OrderEntry> order;
    apply_order(writes, order);
    sorted.clear();
    sorted.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const UnitWrite& write = writes[order[k].second];
        // A later write of the same key follows this one and replaces it.
        if (k + 1 < order.size() && order[k + 1].first == order[k].first &&
            compare_bytes(writes[order[k + 1].second].key, write.key) == 0)
            continue;
        sorted.push_back({write.key, write.value});
    }
    applied = sorted;
}

// The fault the test hook arms (unit_testing::fail_engine_during_next_unit).
struct UnitFault {
    std::atomic<bool> armed{false};
    std::mutex mu;
    std::optional<Error> error;
    std::optional<std::size_t> groups;  // left to apply before it strikes; none: at the seal
};
UnitFault& unit_fault() {
    static UnitFault fault;
    return fault;
}
// One step of a unit under the armed fault: a leaf group applied, or the seal about to come.
void unit_fault_step(IoBufs& iobufs, bool at_seal) {
    UnitFault& fault = unit_fault();
    std::lock_guard lock(fault.mu);
    if (!fault.error) return;
    if (fault.groups && (at_seal || --*fault.groups > 0)) return;
    iobufs.record_error_and_wake(*fault.error);
    fault.error.reset();
    fault.armed.store(false, std::memory_order_relaxed);
}

// Makes room for `more` entries in `list` ahead of time, growing it as push_back would.
template <class T>
void make_room(std::vector<T>& list, std::size_t more) {
    if (list.capacity() - list.size() < more) list.reserve(std::max(list.size() + more, 2 * list.capacity()));
}

// A piece's stretches, a leaf's writes at once (TreeRecord::write_group). Stops at its first
// failure, or at the next leaf once `stop` is set (another piece failed).
//
// Running out of memory is such a failure. A group records a write's undo before it installs
// it, and the piece's lists have room for a whole group's entries before it starts, so when an
// allocation fails part way through a group, what it installed is still put back.
void apply_piece(const std::vector<std::span<const LeafWrite>>& sorted, Piece& piece, Pin& pin,
                 const std::atomic<bool>& stop) {
    std::vector<std::pair<std::size_t, std::optional<IVec>>> changed;
    try {
        piece.applied.reserve(piece.stretches.size());
    } catch (const std::bad_alloc&) {
        piece.failure = unit_out_of_memory();
        piece.failed_set = piece.stretches.front().set;
        return;
    }
    for (const Stretch& stretch : piece.stretches) {
        const auto writes = writes_of(sorted, stretch);
        const std::size_t absent_from = piece.absent.size();  // the runs of this stretch
        for (std::size_t k = 0; k < writes.size();) {
            if (stop.load(std::memory_order_relaxed)) break;
            changed.clear();
            Result<std::size_t> consumed = 0;
            try {
                const std::size_t group = std::min(writes.size() - k, TreeRecord::kMaxWriteGroup);
                changed.reserve(group);
                make_room(piece.restore, group);
                make_room(piece.absent, group);
                consumed = piece.tree->write_group(writes.subspan(k), changed, pin.guard());
            } catch (const std::bad_alloc&) {
                consumed = base::fail(unit_out_of_memory());
            }
            for (auto& [at, previous] : changed) {
                const std::size_t pos = k + at;
                if (previous) piece.restore.push_back({writes[pos].key, std::move(*previous)});
                else if (piece.absent.size() > absent_from && piece.absent.back().end == pos) ++piece.absent.back().end;
                else piece.absent.push_back({pos, pos + 1});
            }
            if (!consumed) {
                piece.failure = consumed.error();
                piece.failed_set = stretch.set;
                break;
            }
            k += *consumed;
            pin.applied(*consumed);
            if (unit_fault().armed.load(std::memory_order_relaxed))
                unit_fault_step(piece.tree->pagecache().log().iobufs(), false);
        }
        piece.applied.push_back({piece.restore.size(), piece.absent.size()});
        if (piece.failure || stop.load(std::memory_order_relaxed)) return;
    }
}

// Puts back what the pieces of a failed unit applied, each piece's newest stretch first
// (pieces hold distinct trees or keys). While the log takes writes the undo is logged after
// the applied writes and before the manifest is sealed, so recovery replays both or neither.
// Once it does not (the engine-wide error, or a put-back that fails, which becomes it), the
// rest is put back in memory only: nothing reaches the file after that error, and the manifest
// is left unfinished, so recovery drops the whole unit; readers must not see it before then
// either. A write that cannot be put back even so lies where a read fails too (see
// TreeRecord::put_back_unlogged); it is reported and the others are still put back.
// `manifest` is the unit's manifest while it is not sealed, else null.
void take_back(const std::vector<std::span<const LeafWrite>>& sorted, std::vector<Piece>& pieces, const Error& failure,
               Reservation* manifest) {
    PageCache& pc = pieces.front().tree->pagecache();
    IoBufs& iobufs = pc.log().iobufs();
    const GlobalErrorSlot& engine_error = *pc.config()->global_error;
    bool logging = !engine_error.is_set();
    Pin pin;
    // A put-back that runs out of memory fails like one the log refuses.
    auto guarded = [](auto&& put) -> Result<void> {
        try {
            TRY(put());
            return {};
        } catch (const std::bad_alloc&) {
            return base::fail(unit_out_of_memory());
        }
    };
    auto put_back = [&](TreeRecord* tree, std::span<const std::uint8_t> key, const std::optional<IVec>& previous) {
        pin.applied(1);
        logging = logging && !engine_error.is_set();
        if (logging) {
            auto r = guarded([&] { return tree->write_until_done(key, previous, pin.guard()); });
            if (r) return;
            VLOG_WARN(kTarget, "could not log the undo of a partly applied unit after {}: {}; undoing it in memory",
                      failure.to_string(), r.error().to_string());
            iobufs.record_error_and_wake(r.error());
            logging = false;
        }
        if (auto r = guarded([&] { return tree->put_back_unlogged(key, previous, pin.guard()); }); !r)
            VLOG_ERROR(kTarget, "failed to undo a write of a partly applied unit after {}: {}", failure.to_string(),
                       r.error().to_string());
    };
    const std::optional<IVec> none;
    for (const Piece& piece : pieces) {
        for (std::size_t s = piece.applied.size(); s-- > 0;) {
            const auto writes = writes_of(sorted, piece.stretches[s]);
            const std::size_t restore_begin = s == 0 ? 0 : piece.applied[s - 1].restore_end;
            const std::size_t absent_begin = s == 0 ? 0 : piece.applied[s - 1].absent_end;
            for (std::size_t i = piece.applied[s].restore_end; i-- > restore_begin;)
                put_back(piece.tree, piece.restore[i].key, std::optional<IVec>(piece.restore[i].previous));
            for (std::size_t i = piece.applied[s].absent_end; i-- > absent_begin;)
                for (std::size_t pos = piece.absent[i].end; pos-- > piece.absent[i].begin;)
                    put_back(piece.tree, writes[pos].key, none);
        }
    }
    if (!manifest) return;
    if (!logging) {
        // Left unfinished: released as cancelled, which no longer reaches the file either.
        (void)manifest->abort();
        return;
    }
    const Lsn required = iobufs.max_reserved_lsn();
    iobufs.insert_batch(manifest->lsn(), required);
    (void)manifest->seal_batch(required);
}

// A tree's set is cut into stretches of at least this many writes; stretches meet in one leaf
// at most, where the later one retries.
constexpr std::size_t kMinStretch = 2048;
}  // namespace

// What ordering a large set in parts keeps between its steps. Its writes are cut into chunks of
// kChunk, in the set's order.
struct UnitOrder::Large {
    std::size_t set = 0;
    std::span<const UnitWrite> writes;
    std::size_t chunks = 0;
    std::vector<std::uint8_t> unordered;  // per chunk: a key not above the one before it
    Unwritten<OrderEntry> entries;        // (leading word, position), in the set's order
    Unwritten<std::uint8_t> bucket_of;    // each entry's bucket
    // The highest leading word of each bucket but the last (ascending, distinct): an entry goes
    // to the first bucket whose bound is not below its word, so equal words share a bucket.
    std::vector<std::uint64_t> bounds;
    // Per chunk: its entries in each bucket, then where they go in `dealt`.
    std::vector<std::array<std::size_t, kBuckets>> counts;
    Unwritten<OrderEntry> dealt;  // the entries by bucket, each bucket in the set's order
    std::array<std::size_t, kBuckets + 1> bucket{};  // where each bucket starts in `dealt`
    std::array<std::size_t, kBuckets> kept{};        // writes each bucket keeps once ranked

    std::size_t begin(std::size_t chunk) const { return chunk * kChunk; }
    std::size_t end(std::size_t chunk) const { return std::min(writes.size(), (chunk + 1) * kChunk); }
};

UnitOrder::UnitOrder(const std::vector<UnitSet>& sets)
    : sets_(&sets), sorted_(sets.size()), reordered_(sets.size()), reordered_large_(sets.size()) {
    by_size_.resize(sets.size());
    for (std::size_t s = 0; s < sets.size(); ++s) by_size_[s] = s;
    std::stable_sort(by_size_.begin(), by_size_.end(),
                     [&](std::size_t a, std::size_t b) { return sets[a].writes.size() > sets[b].writes.size(); });
}

void UnitOrder::run(unsigned threads) {
    const auto& sets = *sets_;
    std::vector<Large> large;
    std::vector<std::size_t> whole;  // the sets ordered by one task each
    for (std::size_t s : by_size_) {
        const auto writes = sets[s].writes;
        if (threads < 2 || writes.size() < kInPartsFrom) {
            whole.push_back(s);
            continue;
        }
        Large& l = large.emplace_back();
        l.set = s;
        l.writes = writes;
        l.chunks = (writes.size() + kChunk - 1) / kChunk;
        l.unordered.assign(l.chunks, 0);
    }
    // The small sets whole, beside the large ones' check for order a chunk at a time (a staged
    // load comes in key order, and is then applied from its own list).
    constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
    std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (large set, chunk) or (kWhole, set)
    for (std::size_t i = 0; i < large.size(); ++i)
        for (std::size_t c = 0; c < large[i].chunks; ++c) tasks.emplace_back(i, c);
    for (std::size_t s : whole) tasks.emplace_back(kWhole, s);
    run_tasks(threads, tasks.size(), [&](std::size_t t) {
        const auto [i, at] = tasks[t];
        if (i == kWhole) {
            order_set(sets[at].writes, reordered_[at], sorted_[at]);
            return;
        }
        Large& l = large[i];
        for (std::size_t k = std::max<std::size_t>(l.begin(at), 1); k < l.end(at); ++k)
            if (compare_bytes(l.writes[k - 1].key, l.writes[k].key) >= 0) {
                l.unordered[at] = 1;
                return;
            }
    });
    std::erase_if(large, [&](Large& l) {
        if (std::find(l.unordered.begin(), l.unordered.end(), 1) != l.unordered.end()) return false;
        sorted_[l.set] = l.writes;
        return true;
    });
    if (!large.empty()) order_large(threads, large);
}

void UnitOrder::order_large(unsigned threads, std::vector<Large>& large) {
    // Runs `work(set, chunk)` for every chunk of every large set.
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    for (std::size_t i = 0; i < large.size(); ++i)
        for (std::size_t c = 0; c < large[i].chunks; ++c) chunks.emplace_back(i, c);
    auto each_chunk = [&](const auto& work) {
        run_tasks(threads, chunks.size(), [&](std::size_t t) { work(large[chunks[t].first], chunks[t].second); });
    };
    for (Large& l : large) {
        l.entries = Unwritten<OrderEntry>(l.writes.size());
        l.bucket_of = Unwritten<std::uint8_t>(l.writes.size());
        l.dealt = Unwritten<OrderEntry>(l.writes.size());
        l.counts.assign(l.chunks, {});
        reordered_large_[l.set] = Unwritten<LeafWrite>(l.writes.size());
        // The bounds: evenly spaced words of an evenly spaced sample. Keys of one shape (id
        // text, a common leading part) spread over the buckets as random bytes would.
        constexpr std::size_t kSample = 16 * kBuckets;
        std::vector<std::uint64_t> sample;
        sample.reserve(kSample);
        for (std::size_t j = 0; j < kSample; ++j)
            sample.push_back(order_prefix(l.writes[j * l.writes.size() / kSample].key));
        std::sort(sample.begin(), sample.end());
        for (std::size_t j = 1; j < kBuckets; ++j) {
            const std::uint64_t bound = sample[j * kSample / kBuckets];
            if (l.bounds.empty() || bound > l.bounds.back()) l.bounds.push_back(bound);
        }
    }
    // The entries, each one's bucket, and each chunk's count per bucket.
    each_chunk([](Large& l, std::size_t c) {
        auto& counts = l.counts[c];
        for (std::size_t k = l.begin(c); k < l.end(c); ++k) {
            const std::uint64_t word = order_prefix(l.writes[k].key);
            std::construct_at(&l.entries[k], word, k);
            const auto b = static_cast<std::uint8_t>(std::lower_bound(l.bounds.begin(), l.bounds.end(), word) -
                                                     l.bounds.begin());
            l.bucket_of[k] = b;
            ++counts[b];
        }
    });
    // Each chunk's place in each bucket, the chunks in the set's order.
    for (Large& l : large) {
        std::size_t at = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            l.bucket[b] = at;
            for (auto& counts : l.counts) at += std::exchange(counts[b], at);
        }
        l.bucket[kBuckets] = at;
    }
    each_chunk([](Large& l, std::size_t c) {
        auto& to = l.counts[c];
        for (std::size_t k = l.begin(c); k < l.end(c); ++k) std::construct_at(&l.dealt[to[l.bucket_of[k]]++], l.entries[k]);
    });
    for (Large& l : large) {
        l.entries = Unwritten<OrderEntry>();
        l.bucket_of = Unwritten<std::uint8_t>();
    }
    // Each bucket ranked, and the writes it keeps (the last of each key) placed at its start.
    std::vector<std::pair<std::size_t, std::size_t>> buckets;
    for (std::size_t i = 0; i < large.size(); ++i)
        for (std::size_t b = 0; b < kBuckets; ++b)
            if (large[i].bucket[b + 1] > large[i].bucket[b]) buckets.emplace_back(i, b);
    // Largest first: many writes of one leading word make one large bucket.
    auto size = [&](const std::pair<std::size_t, std::size_t>& p) {
        return large[p.first].bucket[p.second + 1] - large[p.first].bucket[p.second];
    };
    std::stable_sort(buckets.begin(), buckets.end(), [&](const auto& x, const auto& y) { return size(x) > size(y); });
    run_tasks(threads, buckets.size(), [&](std::size_t t) {
        Large& l = large[buckets[t].first];
        const std::size_t b = buckets[t].second;
        std::span<OrderEntry> run(l.dealt.data() + l.bucket[b], l.bucket[b + 1] - l.bucket[b]);
        std::vector<OrderEntry> scratch;
        base::sort_by_key_bytes(run, 0, [&](std::size_t i) { return l.writes[i].key; }, scratch);
        LeafWrite* out = reordered_large_[l.set].data() + l.bucket[b];
        std::size_t kept = 0;
        for (std::size_t k = 0; k < run.size(); ++k) {
            const UnitWrite& write = l.writes[run[k].second];
            // A later write of the same key follows this one and replaces it.
            if (k + 1 < run.size() && run[k + 1].first == run[k].first &&
                compare_bytes(l.writes[run[k + 1].second].key, write.key) == 0)
                continue;
            std::construct_at(out + kept++, LeafWrite{write.key, write.value});
        }
        l.kept[b] = kept;
    });
    for (Large& l : large) {
        LeafWrite* out = reordered_large_[l.set].data();
        std::size_t at = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            if (at != l.bucket[b]) std::copy_n(out + l.bucket[b], l.kept[b], out + at);
            at += l.kept[b];
        }
        sorted_[l.set] = std::span<const LeafWrite>(out, at);
    }
}

Result<void> apply_atomically(const std::vector<UnitSet>& sets) {
    if (sets.empty()) fatal("an atomic write unit needs at least one tree");
    std::size_t total = 0;
    for (const UnitSet& set : sets) total += set.writes.size();
    UnitOrder order(sets);
    order.run(unit_threads(total));
    return apply_atomically(sets, order);
}

Result<void> apply_atomically(const std::vector<UnitSet>& sets, const UnitOrder& unit_order) {
    if (sets.empty()) fatal("an atomic write unit needs at least one tree");
    PageCache& pc = sets.front().tree->pagecache();
    IoBufs& iobufs = pc.log().iobufs();
    Reservation manifest = TRY(pc.log().reserve_batch_manifest());

    std::size_t total = 0;
    for (const UnitSet& set : sets) total += set.writes.size();
    const unsigned threads = unit_threads(total);
    const std::vector<std::span<const LeafWrite>>& sorted = unit_order.sorted();

    // The pieces. The trees share no pages, and the stretches of one set no keys, so pieces may
    // run side by side; all their log reservations fall after the manifest's and before it is
    // sealed, as one thread's would.
    const std::size_t stretch_size = std::max(kMinStretch, total / (threads * 3) + 1);
    std::vector<Piece> pieces;
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const bool repeated = std::any_of(sets.begin(), sets.end(), [&](const UnitSet& other) {
            return &other != &sets[s] && other.tree == sets[s].tree;
        });
        if (repeated) {
            auto it = std::find_if(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.tree == sets[s].tree; });
            if (it == pieces.end()) {
                it = pieces.emplace(pieces.end());
                it->tree = sets[s].tree;
            }
            it->stretches.push_back({s, 0, sorted[s].size()});
            it->writes += sorted[s].size();
            continue;
        }
        const std::size_t n = sorted[s].size();
        const std::size_t cuts = threads == 1 ? 1 : std::max<std::size_t>(1, n / stretch_size);
        for (std::size_t c = 0; c < cuts; ++c) {
            Piece& piece = pieces.emplace_back();
            piece.tree = sets[s].tree;
            piece.stretches.push_back({s, n * c / cuts, n * (c + 1) / cuts});
            piece.writes = piece.stretches.back().end - piece.stretches.back().begin;
        }
    }
    // Largest first, taken by whichever thread is free: the longest piece starts at once. On
    // one thread the unit's order is kept.
    std::vector<std::size_t> order(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) order[i] = i;
    if (threads > 1)
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return pieces[a].writes > pieces[b].writes; });
    std::atomic<bool> stop{false};
    run_tasks(threads, pieces.size(), [&](std::size_t i) {
        Piece& piece = pieces[order[i]];
        if (stop.load(std::memory_order_relaxed)) return;
        Pin pin;
        apply_piece(sorted, piece, pin, stop);
        if (piece.failure) stop.store(true, std::memory_order_relaxed);
    });

    // The failure reported is that of the earliest set that failed.
    std::optional<Error> failure;
    std::size_t failed_set = sets.size();
    for (Piece& piece : pieces)
        if (piece.failure && piece.failed_set < failed_set) {
            failed_set = piece.failed_set;
            failure = std::move(piece.failure);
        }
    if (!failure) {
        const Lsn required = iobufs.max_reserved_lsn();
        VLOG_TRACE("kiln::pagecache::reservation",
                   "writing batch required stable lsn {} into BatchManifest at lid {} peg_lsn {}", required,
                   manifest.pointer().lid(), manifest.lsn());
        iobufs.insert_batch(manifest.lsn(), required);
        if (unit_fault().armed.load(std::memory_order_relaxed)) unit_fault_step(iobufs, true);
        auto sealed = manifest.seal_batch(required);
        if (sealed) return {};
        // Every write landed and the sealed manifest cannot be written: the unit is taken back
        // as after a failed write, in memory only, since the manifest now names it whole. The
        // engine-wide error (already set when the seal met it) keeps anything more from
        // reaching the file, the manifest with it.
        iobufs.record_error_and_wake(sealed.error());
        take_back(sorted, pieces, sealed.error(), nullptr);
        return base::fail(sealed.error());
    }
    take_back(sorted, pieces, *failure, &manifest);
    return base::fail(*failure);
}

void unit_testing::fail_engine_during_next_unit(std::optional<std::size_t> groups, Error error) {
    UnitFault& fault = unit_fault();
    std::lock_guard lock(fault.mu);
    fault.error = std::move(error);
    fault.groups = groups;
    fault.armed.store(true, std::memory_order_relaxed);
}

// ---- dump ----------------------------------------------------------------------------------

std::string TreeRecord::dump() {
    EpochGuard guard;
    std::string out = "Tree: \n\t";
    out += fmt::format("PageCache {{ next pid: {} }}\n", pagecache().next_fresh_pid());
    PageId first = root();
    std::vector<PageId> expected;
    for (int level = 0;; ++level) {
        out += level == 0 ? "\tlevel 0:\n" : fmt::format("\n\tlevel {}:\n", level);
        std::set<PageId> seen;
        std::vector<PageId> children;
        std::optional<PageId> cursor = first;
        bool is_leaf_level = false;
        while (cursor) {
            if (!seen.insert(*cursor).second) {
                VLOG_ERROR(kTarget, "detected a loop while iterating over the Tree. pid {} was encountered multiple times",
                           *cursor);
                return out;
            }
            auto got = pagecache().get(*cursor, guard);
            if (!got || !*got) {
                VLOG_ERROR(kTarget, "Tree::fmt failed to read node {} that has been freed", *cursor);
                return out;
            }
            const TreeNode& node = (*got)->as_node();
            out += fmt::format("\t\t{}: {}\n", *cursor, node.debug());
            if (node.is_index()) {
                const auto& ptrs = node.index().pointers;
                children.insert(children.end(), ptrs.begin(), ptrs.end());
            } else {
                is_leaf_level = true;
            }
            cursor = node.next;
        }
        for (PageId pid : expected)
            if (!seen.count(pid)) {
                VLOG_ERROR(kTarget, "expected pids {} but never saw them on this level", pid);
                return out;
            }
        if (is_leaf_level || children.empty()) return out;
        first = children.front();
        expected = std::move(children);
    }
}



// ---- the public handle ---------------------------------------------------------------------

const IVec& Tree::name() const { return rec_->name(); }

Result<std::optional<IVec>> Tree::get(ByteView key) const {
    // The caller's key is often cold (one of many, picked at random), and the walk first reads
    // it after the gate, the epoch pin and the root: asked for now, its miss overlaps theirs
    // instead of adding one of its own before the first search.
    if (!key.bytes.empty()) {
        __builtin_prefetch(key.bytes.data());
        __builtin_prefetch(key.bytes.data() + key.bytes.size() - 1);
    }
    auto entry = ConcurrencyControl::global().read();
    EpochGuard guard;
    VLOG_TRACE(kTarget, "getting key {}", IVec(key.bytes).debug());
    return rec_->get_in_gate(key.bytes, guard);
}

Result<std::optional<IVec>> Tree::insert_or_remove(ByteView key, std::optional<IVec> value) const {
    auto entry = ConcurrencyControl::global().read();
    EpochGuard guard;
    return rec_->write_until_done(key.bytes, value, guard);
}

Result<std::optional<IVec>> Tree::insert(ByteView key, ByteView value) const {
    return insert_or_remove(key, value.to_ivec());
}

Result<std::optional<IVec>> Tree::remove(ByteView key) const { return insert_or_remove(key, std::nullopt); }

Result<std::optional<IVec>> Tree::update_value(ByteView key, const UpdateFn& f) const {
    std::optional<IVec> current = TRY(get(key));
    for (;;) {
        std::optional<IVec> next = f(current);
        VLOG_TRACE(kTarget, "cas'ing key {}", IVec(key.bytes).debug());
        auto entry = ConcurrencyControl::global().read();
        EpochGuard guard;
        std::optional<std::optional<IVec>> actual_on_failure;
        for (;;) {
            View leaf = TRY(rec_->view_for_key(key.bytes, guard));
            auto [stored, actual] = node_kv_pair(leaf.node(), key.bytes);
            if (!same_value(actual, current)) {
                actual_on_failure = std::move(actual);
                break;
            }
            Link link = next ? Link{Link::Set{std::move(stored), *next}} : Link{Link::Del{std::move(stored)}};
            auto linked = TRY(rec_->pagecache().link(leaf.pid, leaf.node_view, std::move(link), guard));
            if (linked.ok) return current;
        }
        current = std::move(*actual_on_failure);
    }
}

Result<std::int64_t> Tree::flush() const {
    auto entry = ConcurrencyControl::global().read();
    // A recorded engine-wide error fails every flush, also one with nothing left to write.
    TRY(rec_->pagecache().config()->check_global_error());
    return rec_->pagecache().log().flush();
}

std::string Tree::dump() const { return rec_->dump(); }

}  // namespace kiln
