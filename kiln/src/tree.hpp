// The B-link tree over the page cache: the shared tree record, the walk from the root to the
// leaf covering a key (completing other threads' half-done splits and merges on the way), node
// split, root hoist, node merge, and the per-key write step that point operations, batches and
// transactions share.
//
// Every function takes the caller's EpochGuard: the views it returns stay readable while the
// guard is held. No locks are taken; each structural step is one compare-and-swap, and a lost
// race leads to a retry, a restart of the walk, or is left for a later walk to complete.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "epoch.hpp"
#include "flusher.hpp"
#include "kiln/tree.hpp"
#include "node.hpp"
#include "pagecache/page_cache.hpp"

namespace kiln {

// The result of a walk for one page.
struct View {
    PageView node_view;
    PageId pid = 0;
    const TreeNode& node() const { return node_view.as_node(); }
    // Bytes of all the page's fragments in the log; summed on demand, since walks rarely ask.
    std::uint64_t size() const { return node_view.read->log_size(); }
};

// Which of a leaf's arrays the caller of a walk searches: the node's own (writes, which copy
// the node), or the copy after its page record (reads; see Page::make).
enum class LeafSearch : std::uint8_t { Node, Copy };

// The shared record behind every Tree handle of one name. Its destruction (the last handle
// going) flushes the log until a flush reports nothing more to do.
class TreeRecord {
public:
    TreeRecord(IVec name, std::shared_ptr<Context> context, PageId root)
        : name_(std::move(name)), context_(std::move(context)), root_(root) {}
    ~TreeRecord();
    TreeRecord(const TreeRecord&) = delete;
    TreeRecord& operator=(const TreeRecord&) = delete;

    const IVec& name() const { return name_; }
    const std::shared_ptr<Context>& context() const { return context_; }
    PageCache& pagecache() const { return context_->pagecache(); }
    PageId root() const { return root_.load(std::memory_order_acquire); }

    // The node of `pid`, once no merge of one of its children is pending; `leaf_expected` as
    // for PageCache::get.
    Result<std::optional<View>> view_for_pid(PageId pid, const EpochGuard& guard, bool leaf_expected = false);
    // The leaf covering `key`; with `parent`, also the index the walk came down from (none
    // when the leaf is the root, or was reached without one). `leaf_search` says which of the
    // leaf's arrays the caller reads, so the walk asks for those lines.
    Result<View> view_for_key(std::span<const std::uint8_t> key, const EpochGuard& guard,
                              std::optional<View>* parent = nullptr, LeafSearch leaf_search = LeafSearch::Node);
    Result<void> split_node(const View& view, const std::optional<View>& parent, PageId root_snapshot,
                            const EpochGuard& guard);
    Result<bool> root_hoist(PageId from, PageId to, const IVec& at, const EpochGuard& guard);
    // The same with several children right of `from` (separators ascending).
    Result<bool> root_hoist(PageId from, std::span<const std::pair<IVec, PageId>> children, const EpochGuard& guard);
    Result<void> merge_node(const View& parent, PageId child, const EpochGuard& guard);

    // The shared write step: the previous value, or nullopt inside the outer optional when the
    // leaf changed under it and the caller must call again ("retry").
    struct Retry {};
    Result<std::variant<std::optional<IVec>, Retry>> insert_or_remove(std::span<const std::uint8_t> key,
                                                                      const std::optional<IVec>& value,
                                                                      const EpochGuard& guard);
    // Links the change of `key` (inside the leaf) to `value` to the leaf `leaf` as one delta:
    // the leaf's new view, or nothing when it changed under the call.
    Result<std::optional<PageView>> link_change(const View& leaf, std::span<const std::uint8_t> key,
                                                const std::optional<IVec>& value, const EpochGuard& guard);
    // The same for several changes of keys in the leaf (strictly ascending, each a change, at
    // most PageCache::kMaxLinksAtOnce): one delta each, linked at once (PageCache::link_all).
    Result<std::optional<PageView>> link_changes(const View& leaf, std::span<const LeafWrite> writes,
                                                 const EpochGuard& guard, MirrorRoom room = MirrorRoom::Always);
    // insert_or_remove repeated until it does not ask for a retry.
    Result<std::optional<IVec>> write_until_done(std::span<const std::uint8_t> key,
                                                 const std::optional<IVec>& value, const EpochGuard& guard);
    // Sets `key` back to `previous` in memory alone (PageCache::install_unlogged): the undo of
    // a write of a failed unit once nothing can be logged. Only after the engine-wide error.
    // The walk makes no structural change either (no split, merge or parent note, all logged);
    // a page it cannot read, or a merge under way on its path, fails it with the engine-wide
    // error, as it fails every read that passes there (a read completes the merge first).
    Result<void> put_back_unlogged(std::span<const std::uint8_t> key, const std::optional<IVec>& previous,
                                   const EpochGuard& guard);
    // The leaf covering `key` by a walk that writes nothing (see put_back_unlogged).
    Result<View> leaf_without_repairs(std::span<const std::uint8_t> key, const EpochGuard& guard);
    // Applies the first writes of `writes` (ascending, distinct keys) that land in one leaf,
    // with one walk: a few changes as one logged delta each, more as one new leaf (cut into
    // several when it outgrows a leaf) that replaces it. Appends (position in `writes`, previous
    // value) of each change to `undo`, positions ascending, before it is applied (so also of a
    // write that landed before an error); returns how many writes it consumed (0: the leaf
    // changed under it, call again). It consumes at most kMaxWriteGroup writes, and appends at
    // most that many entries to `undo`. The leaves it writes take room for a copy of their
    // entries only where the version they replace was read (MirrorRoom::IfRead).
    static constexpr std::size_t kMaxWriteGroup = 1024;
    Result<std::size_t> write_group(std::span<const LeafWrite> writes,
                                    std::vector<std::pair<std::size_t, std::optional<IVec>>>& undo,
                                    const EpochGuard& guard);
    // Asks for the lines of the leaves the groups after a group will write, `writes[next]`
    // being the first write after it and `parent` the index its walk came down through: the
    // next leaf's record and the page-table slot of the one after it (PageCache::prefetch), so
    // that a group's walk finds its leaf's record in the cache instead of waiting for the slot's
    // miss and then the record's. Leaves `parent` does not cover are left for their own walk.
    void prefetch_ahead(const View& parent, std::span<const LeafWrite> writes, std::size_t next) const;
    // Installs `cut.first`, the new contents of `leaf` (reached below `parent`), by one replace;
    // the leaves cut after it (TreeNode::with_writes_cut) are allocated first (right to left,
    // each naming the next) before the replace makes them reachable, then named in the parent
    // by one replace, or under a new root above a root leaf. Separators that do not make it
    // there are added by later walks. False when the leaf changed under the call and nothing
    // was installed.
    Result<bool> install_leaf(const View& leaf, const std::optional<View>& parent, LeafCut cut,
                              const EpochGuard& guard);
    // A read of one key without entering the gate (the caller is inside it, or holds it).
    Result<std::optional<IVec>> get_in_gate(std::span<const std::uint8_t> key, const EpochGuard& guard);

    // Parent separators are added in groups. A split's new right node, and a node a walk
    // reached only through its left sibling, is noted for the index `parent` (the separator
    // `at`, its full lo, naming `child`); once one index has taken kPendingPerParent notes
    // (a node noted again counts again: each is a walk that took the detour), its separators
    // are checked and added by one replace of it (install_pending). Until then walks reach
    // those nodes through their left siblings, as the B-link tree allows; nothing of this is
    // logged, and after a restart the walks note them again.
    static constexpr std::size_t kPendingPerParent = 8;
    Result<void> note_parent_split(PageId parent, IVec at, PageId child, const EpochGuard& guard);
    // Adds every noted separator of `parent` that still holds: it lies inside the index's
    // bounds, is not there yet, and its child is reached from the child the index gives for
    // it by right-sibling links and has `at` as its lo. The others are dropped (a later walk
    // notes them again if they are still missing).
    Result<void> install_pending(PageId parent, std::vector<std::pair<IVec, PageId>> noted, const EpochGuard& guard);
    // Installs the separators noted for every index now (tests, and callers that want the
    // tree's shape settled).
    Result<void> install_all_pending(const EpochGuard& guard);

    std::string dump();

private:
    IVec name_;
    std::shared_ptr<Context> context_;
    std::atomic<PageId> root_;
    // The depth (root 1) at which the last walk found its leaf, 0 before the first: a read
    // asks for the page at that depth as a leaf (PageCache::get's hint). Only a hint, so
    // relaxed, and stale for a while after the root splits.
    std::atomic<std::uint32_t> leaf_depth_{0};
    std::mutex pending_mu_;
    // The separators noted for one index (ascending is not kept; install sorts), and how many
    // notes they took: a node noted again is reached through its left sibling again.
    struct Noted {
        std::vector<std::pair<IVec, PageId>> children;
        std::size_t notes = 0;
    };
    std::unordered_map<PageId, Noted> pending_;
};

// Corruption for the tree page `pid` (its current record `page`) whose bounds disagree with a
// neighbour's, as `why` says: logged under kiln::tree with the page and its bounds, the error
// naming the place of the page's base fragment. A walk or a scan that trusted such bounds would
// hide keys.
Error bounds_disagree(PageId pid, const Page& page, std::string_view why);

// (stored key, value) of a full key in a leaf; the value is absent when the key is not stored.
std::pair<IVec, std::optional<IVec>> node_kv_pair(const TreeNode& leaf, std::span<const std::uint8_t> key);

// One write of an atomic unit: the key's bytes and the value to store, or none to remove the
// key; both the caller's, alive for the call (the tree shares the value's buffer only when it
// stores it, so a unit does not touch every value's count twice before it starts). The same
// form as a leaf's group write, so a set already in key order is applied from its own list.
using UnitWrite = LeafWrite;

// The writes of one tree in an atomic unit, in any order; of two writes of one key the later
// in the list wins. The list is the caller's, alive for the call.
struct UnitSet {
    TreeRecord* tree = nullptr;
    std::span<const UnitWrite> writes;
};

// The threads a unit of `writes` writes is applied on: one per 8192 writes, at most the
// processors the process may run on (its affinity mask) and 8, at least the caller's own.
unsigned unit_threads(std::size_t writes);
// The error of a unit that found no memory for its copies or its apply (then put back).
Error unit_out_of_memory();

// Room for `n` values, none constructed: the threads that use it construct them in place
// (std::construct_at), so that neither a zeroing nor the first touch of its fresh pages runs on
// one thread alone. The values are never destroyed, so their type must not need it.
template <class T>
struct Unwritten {
    static_assert(std::is_trivially_destructible_v<T>);
    struct Free {
        void operator()(T* p) const noexcept { ::operator delete(p); }
    };
    std::unique_ptr<T[], Free> room;
    Unwritten() = default;
    explicit Unwritten(std::size_t n) : room(n == 0 ? nullptr : static_cast<T*>(::operator new(n * sizeof(T)))) {}
    T& operator[](std::size_t i) const { return room[i]; }
    T* data() const { return room.get(); }
};

// The order a unit's sets are applied in: each set ascending by key, the last write of a key
// only. It reads the sets' keys alone, so it may be made before the gate is taken and beside
// other work on the unit. A small set is ordered by one task, largest set first (the longest
// sorts start at once); a large one in steps on every thread (see run). The sets must outlive it.
class UnitOrder {
public:
    explicit UnitOrder(const std::vector<UnitSet>& sets);
    UnitOrder(const UnitOrder&) = delete;
    UnitOrder& operator=(const UnitOrder&) = delete;

    // Orders every set on up to `threads` threads (the caller's included).
    void run(unsigned threads);
    // Each set in order (once run): its own list when that was in order already.
    const std::vector<std::span<const LeafWrite>>& sorted() const { return sorted_; }

    // A set of at least this many writes is ordered in parts when several threads run: checked
    // for order in chunks, and otherwise its entries dealt into up to kBuckets ranges of leading
    // words (bounds drawn from a sample of them), each range ranked on its own.
    static constexpr std::size_t kInPartsFrom = 32768;
    static constexpr std::size_t kChunk = 8192;
    static constexpr std::size_t kBuckets = 256;

private:
    struct Large;
    void order_large(unsigned threads, std::vector<Large>& large);

    const std::vector<UnitSet>* sets_;
    std::vector<std::size_t> by_size_;
    std::vector<std::span<const LeafWrite>> sorted_;
    std::vector<std::vector<LeafWrite>> reordered_;  // the sets that were not in order
    // The same for large sets ordered in parts: room for every write of the set, its first
    // `sorted_` entries used.
    std::vector<Unwritten<LeafWrite>> reordered_large_;
};

// Applies the write sets of one or more trees (all of one database) as one unit under one
// batch manifest: after an error (no memory included) the writes already applied are undone, and the manifest
// covers the undo too, so recovery sees all of the unit or none of it. When the undo cannot be
// logged (the engine-wide error is set, or a logged put-back fails and becomes it), or the
// manifest's seal fails once every write landed, the unit is undone in memory alone: nothing
// reaches the file after that error and recovery drops the unit, so readers never see a unit
// that failed, before or after a reopen. The caller holds the gate exclusively.
// A large unit is applied on unit_threads() threads: its trees side by side, the set of a tree
// that comes once cut into stretches of distinct keys.
Result<void> apply_atomically(const std::vector<UnitSet>& sets);
// The same with the sets put in order already (every task of `order`, made of `sets`, run).
Result<void> apply_atomically(const std::vector<UnitSet>& sets, const UnitOrder& order);

namespace unit_testing {
// Test hook: part way through the next unit, `error` becomes the engine-wide error, as when a
// write of another thread fails: once `groups` (at least 1) of its leaf groups are applied, or,
// without a count, once all of them are, just before its manifest is sealed.
void fail_engine_during_next_unit(std::optional<std::size_t> groups, Error error);
}  // namespace unit_testing

// The writes of a map-held write set (a batch's, a transaction tree's) as a unit's list: views
// of the map's own keys and values.
std::vector<UnitWrite> unit_writes_of(const Batch::Writes& writes);

}  // namespace kiln
