// The page cache: the page table of immutable page records, reads that pull paged-out pages
// back fragment by fragment, writes (link, replace, cas_page) that log a message and install a
// new record by one compare-and-swap, cache accounting with paging out, page allocation and
// freeing, the META and counter pages, segment cleaning, and the start of all of it over a
// recovered snapshot.
//
// Thread safety: every operation may run on any thread concurrently; pages change only by
// compare-and-swap of their slot. Every operation takes the caller's EpochGuard, which keeps
// the records it read alive until it is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "arena.hpp"
#include "epoch.hpp"
#include "lru.hpp"
#include "pagecache/logger.hpp"
#include "pagecache/page_state.hpp"
#include "pagecache/snapshot.hpp"

namespace kiln {

// Whether the record a write builds for a small leaf takes room for a copy of its entries (see
// Page::make): `Always`, or `IfRead`, only when the record it replaces was read (its copy made,
// or asked for by a read that found no room). Write units install their leaves with IfRead: in
// a large one most of them are new pages nobody has read yet, and the room is three quarters
// of such a record's block (768 of 1,016 bytes for a leaf of 16 entries), fresh memory the
// unit would fault in for nothing. The cost: reads of such a leaf search the node's own arrays
// until the page's next write, which gives it the room again once a read has noted it.
enum class MirrorRoom : std::uint8_t { Always, IfRead };

// A page's fragments, oldest first. In the arena like the record: a record and its list are
// built and dropped on every write of a page, and the system allocator costs more per call.
using CacheInfos = std::vector<CacheInfo, arena::ExactAllocator<CacheInfo>>;

// An immutable page record: where the page's fragments lie and, when cached, its contents.
// Every read accounts the page's size and every write compares its write counter: both are
// kept in the record itself, beside the fields a read loads anyway, instead of being summed
// over the fragment list (a separate allocation, and a cache miss per tree level).
struct Page {
    Page() = default;
    Page(std::optional<Update> u, CacheInfos infos)
        : update(std::move(u)), cache_infos(std::move(infos)) {
        std::uint64_t bytes = 0;
        for (const auto& ci : cache_infos) bytes += ci.log_size;
        // A page's fragments take at most a few segments of at most 16 MiB; only sizes read
        // from a damaged snapshot could reach the bound, and any size past a shard's capacity
        // is accounted alike (it pages out everything else).
        log_bytes_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX));
        if (!cache_infos.empty()) last_ts_ = cache_infos.back().ts;
        if (update && update->is_node())
            if (const auto* index = std::get_if<Index>(&std::get<TreeNode>(update->v).data)) index_words.emplace(*index);
    }

    // A record as the constructor builds it; for a cached leaf of at most kMirroredEntries
    // entries (unless `with_room` is false), in a block with room after it for a copy of its
    // key and value handles (see mirrored_keys). Records of the page cache are built here;
    // `new Page` builds one without the room. When the allocation fails (std::bad_alloc), `u`
    // is left as it was, so the caller still owns what it held.
    static Page* make(std::optional<Update>&& u, CacheInfos infos, bool with_room = true);
    static Page* make(Update&& u, CacheInfos infos, bool with_room = true);

    std::optional<Update> update;
    CacheInfos cache_infos;  // never changed once the record is built
    // The search array of a cached index node, built with the record.
    std::optional<IndexWords> index_words;

    // The stored keys and values of a cached leaf, copied after the record: a read that asks
    // for the record's lines asks for these with them, where the node's own arrays could only
    // be asked for once the record had arrived. The first read of the record makes the copy
    // (`make_mirror`), so that writes, which replace most records before anyone reads them,
    // never pay for it. The copies alias the node's entries (they take no share) and so stay
    // valid exactly as long as the node's entries do. Empty spans until the copy is made, and
    // for records without room for one.
    static constexpr std::size_t kMirroredEntries = 16;
    static constexpr std::size_t kMirrorBytes = 2 * kMirroredEntries * sizeof(IVec);
    std::span<const IVec> mirrored_keys() const {
        if (mirror_state_.load(std::memory_order_acquire) != kMirrorMade) return {};
        return {mirror(), mirrored_};
    }
    std::span<const IVec> mirrored_values() const {
        if (mirror_state_.load(std::memory_order_acquire) != kMirrorMade) return {};
        return {mirror() + mirrored_, mirrored_};
    }
    // Makes the copy when the record has room for one and no read has made it yet; a read
    // that finds another one making it goes on without. A record without room notes that it
    // was read instead (see was_read). Any thread, under a guard that read the record.
    void make_mirror() const;
    // Whether a read asked for the copy: made, being made, or wanted where there was no room.
    // What a write under MirrorRoom::IfRead looks at in the record it replaces.
    bool was_read() const { return mirror_state_.load(std::memory_order_relaxed) != kNoMirror; }
    // Whether a write of a new version of this record gives it room under `room`.
    bool room_for_next(MirrorRoom room) const { return room == MirrorRoom::Always || was_read(); }

    // Records live in the engine's small-block arena: every tree level of every operation reads
    // one, at random across the cache.
    static void* operator new(std::size_t bytes) {
        return bytes <= arena::MAX_BLOCK ? arena::allocate(bytes) : ::operator new(bytes);
    }
    static void operator delete(void* p, std::size_t bytes) noexcept { release_block(p, bytes); }
    // `delete` of a record gives back its whole block, the copied entries included.
    static void operator delete(Page* page, std::destroying_delete_t) noexcept {
        const std::size_t bytes = page->block_bytes();
        page->~Page();
        release_block(page, bytes);
    }

    // Notes that a read used the record at `clock` (PageCache::clock) without an access of its
    // own, as a scan's step along the leaves does; the accounting reads it (see Lru::Uses).
    void note_use(std::uint32_t clock) const {
        if (used_at_.load(std::memory_order_relaxed) != clock) used_at_.store(clock, std::memory_order_relaxed);
    }
    std::uint32_t used_at() const { return used_at_.load(std::memory_order_relaxed); }

    std::uint64_t last_ts() const { return last_ts_; }
    // Bytes of all the page's fragments in the log.
    std::uint64_t log_size() const { return log_bytes_; }

    // A reader that keeps using a record after its epoch guard is gone (an iterator between
    // two steps) holds it: taken under a guard that read the record, given back by `let_go`
    // on any thread. The record is destroyed by the last of the page cache (once the record
    // has been replaced and no guard can reach it) and its holders.
    //
    // A record whose leaf a delta copied by aliasing (TreeNode::applied_aliasing) hands its
    // shares of the kept entries over to the copy (`hand_over`, after the copy is published):
    // its retirement then frees its arrays without a count update per entry. A holder needs the
    // entries for longer than the copy may live, so a record both held and handed over takes
    // its shares back first, on whichever side (the holder's `hold`, the writer's `hand_over`)
    // sees the other; ordered by seq_cst on both sides, at least one does.
    void hold() const {
        holds_.fetch_add(1, std::memory_order_seq_cst);
        if (shares_.load(std::memory_order_seq_cst) == kHandedOver) take_shares_back();
    }
    static void let_go(const Page* page) {
        if (page->holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete const_cast<Page*>(page);
    }

    // Called once, by the writer that published the aliasing copy of this record's leaf.
    void hand_over(const TreeNode::Dropped& taken) const {
        taken_values_ = taken.values;
        taken_keys_ = taken.keys;
        shares_.store(kHandedOver, std::memory_order_seq_cst);
        if (holds_.load(std::memory_order_seq_cst) > 1) take_shares_back();
    }

private:
    friend class PageCache;
    enum : std::uint8_t { kOwned, kHandedOver, kTakenBack };
    enum : std::uint8_t { kNoMirror, kMirrorMaking, kMirrorMade, kMirrorWanted };
    void take_shares_back() const {
        std::uint8_t expected = kHandedOver;
        if (shares_.compare_exchange_strong(expected, kTakenBack, std::memory_order_acq_rel))
            std::get<TreeNode>(update->v).add_taken_shares(taken());
    }
    TreeNode::Dropped taken() const { return {taken_values_, taken_keys_}; }
    const IVec* mirror() const { return reinterpret_cast<const IVec*>(this + 1); }
    std::size_t block_bytes() const { return sizeof(Page) + 2 * mirrored_ * sizeof(IVec); }
    static void release_block(void* p, std::size_t bytes) noexcept {
        if (bytes <= arena::MAX_RECORD_BLOCK) arena::release(p, bytes);
        else ::operator delete(p, bytes);
    }

    std::uint32_t log_bytes_ = 0;
    // See note_use; 0 before the first.
    mutable std::atomic<std::uint32_t> used_at_{0};
    std::uint64_t last_ts_ = 0;
    // 1 for the page cache's own reference, plus one per holder.
    mutable std::atomic<std::uint32_t> holds_{1};
    // What hand_over left with this record, written before shares_ becomes kHandedOver; in the
    // padding after holds_, so the record keeps its arena class.
    mutable std::uint16_t taken_values_ = 0;
    mutable std::uint16_t taken_keys_ = 0;
    mutable std::atomic<std::uint8_t> shares_{kOwned};
    // Entries the block has room for after the record (see make), and whether they are copied.
    std::uint8_t mirrored_ = 0;
    mutable std::atomic<std::uint8_t> mirror_state_{kNoMirror};
    // The LRU stamp of the record's last access (see Lru::recent), 0 before the first; in the
    // padding at the end, so the record keeps its arena class.
    mutable std::atomic<std::uint32_t> lru_stamp_{0};
};
static_assert(sizeof(Page) % alignof(IVec) == 0 && sizeof(Page) == 248);
static_assert(sizeof(Page) <= arena::MAX_BLOCK && sizeof(Page) + Page::kMirrorBytes <= arena::MAX_RECORD_BLOCK);

using PageSlot = std::atomic<Page*>;

// Two-level radix table: 2^19 root slots of 2^18 page slots each, ids below 2^37.
class PageTable {
public:
    static constexpr std::uint64_t ROOT_BITS = 19;
    static constexpr std::uint64_t NODE_BITS = 18;
    static constexpr std::uint64_t MAX_PID = std::uint64_t{1} << (ROOT_BITS + NODE_BITS);

    PageTable();
    ~PageTable();
    PageTable(const PageTable&) = delete;
    PageTable& operator=(const PageTable&) = delete;

    PageSlot& traverse(PageId pid);
    // The slot of `pid` when its part of the table exists, else null; never allocates.
    const PageSlot* find(PageId pid) const {
        if (pid >= MAX_PID) return nullptr;
        const Node* node = root_[pid >> NODE_BITS].load(std::memory_order_acquire);
        return node ? &node->slots[pid & ((std::uint64_t{1} << NODE_BITS) - 1)] : nullptr;
    }
    // Installs the first record of an empty slot.
    void insert(PageId pid, Page* page);

private:
    struct Node {
        std::array<PageSlot, std::size_t{1} << NODE_BITS> slots{};
    };
    static Node* make_node();
    static void drop_node(Node* node);
    std::unique_ptr<std::atomic<Node*>[]> root_;
};

struct PageView {
    const Page* read = nullptr;
    PageSlot* entry = nullptr;
    const TreeNode& as_node() const;
};

// Outcome of a page write: success with the new view, or failure with the winner's view and
// the rejected value.
template <class T>
struct CasResult {
    bool ok = false;
    PageView view;
    std::optional<T> rejected;
};

class PageCache {
public:
    // Starts over a recovered snapshot: builds the log and the accountant, loads the page
    // table, and creates the META and counter pages of a fresh database.
    static Result<std::unique_ptr<PageCache>> start(const RunningConfig& config);
    ~PageCache();
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    // The page's record, read back from the log when it is not cached. `leaf_expected` asks
    // for the lines of a leaf's copied entries with the record's (a hint; see Page::make).
    // The read counts as an access of the page for paging out, unless the record's last one
    // is recent (Lru::recent).
    Result<std::optional<PageView>> get(PageId pid, const EpochGuard& guard, bool leaf_expected = false);
    // Asks for the lines a coming get of `pid` will read, a step at a time, the second taken
    // once the line the first asked for has had time to arrive: `Slot`, the page-table slot;
    // `Record`, the record the slot holds. Only reads (the slot, for `Record`), under the
    // caller's guard, and never fails: a page that is not there is simply not asked for.
    enum class Ahead { Slot, Record };
    void prefetch(PageId pid, Ahead step) const;
    // One fragment of `pid`; `log_size`, its message's size in the log when known, is read at once.
    // With `into`, its keys and values go into that block while it has room (see read_fragment).
    Result<Update> pull(PageId pid, Lsn lsn, DiskPtr pointer, std::uint64_t log_size = 0,
                        SharedBlock* into = nullptr);
    Result<PageView> get_meta(const EpochGuard& guard);
    Result<std::pair<PageView, std::uint64_t>> get_idgen(const EpochGuard& guard);

    // With `aliases_old`, `update` is a rewrite's TreeNode::aliased_copy of old's leaf: once it
    // is published, old hands its entries over (Page::hand_over); unpublished, the copy gives
    // them up without a release and is not returned as rejected.
    // `room`: whether a leaf record built here takes room for its copied entries (MirrorRoom).
    Result<CasResult<Update>> cas_page(PageId pid, PageView old, Update update, bool is_rewrite,
                                       const EpochGuard& guard, bool aliases_old = false,
                                       MirrorRoom room = MirrorRoom::Always);
    Result<CasResult<Link>> link(PageId pid, PageView old, Link link, const EpochGuard& guard);
    // Links several deltas (Updates holding Links, at most kMaxLinksAtOnce) to the page in one
    // step: one message each, in their order, and one new record with all of them applied, so
    // that a few changes of one leaf cost one copy and one record instead of one per change.
    // On failure (the page changed under the call) nothing of them is installed.
    static constexpr std::size_t kMaxLinksAtOnce = 8;
    Result<CasResult<std::monostate>> link_all(PageId pid, PageView old, std::span<const Update> deltas,
                                               const EpochGuard& guard, MirrorRoom room = MirrorRoom::Always);
    Result<CasResult<TreeNode>> replace(PageId pid, PageView old, TreeNode node, const EpochGuard& guard,
                                        MirrorRoom room = MirrorRoom::Always);
    // Installs `node` over `old` with nothing logged: how the writes of a unit that failed are
    // taken back once nothing can be logged. Only after the engine-wide error (an error
    // otherwise): from then on no message reaches the file, and the unit's unfinished manifest
    // makes recovery drop the unit, so memory alone still shows it. The record lists the
    // fragments of `old` and, last, one at a position the log never reaches: paged out and read
    // back, the page reports the engine-wide error instead of rebuilding the version the log
    // holds. The accountant and the cache accounting are not told (nothing is written or cleaned
    // any more). False when the page changed under the call.
    Result<bool> install_unlogged(PageId pid, PageView old, TreeNode node, const EpochGuard& guard);

    // Under MirrorRoom::IfRead a new leaf takes no room (nothing has read the page yet).
    Result<std::pair<PageId, PageView>> allocate(Update first, const EpochGuard& guard,
                                                 MirrorRoom room = MirrorRoom::Always);
    Result<CasResult<std::monostate>> free(PageId pid, PageView old, const EpochGuard& guard);
    // Sets name -> new_root when the current mapping equals `expected`; otherwise the current
    // mapping (nullopt inside: absent).
    Result<std::optional<std::optional<PageId>>> replace_meta(const IVec& name, std::optional<PageId> expected,
                                                              PageId new_root, const EpochGuard& guard);

    Result<void> page_out(const std::vector<PageId>& pids, const EpochGuard& guard);
    // One cleaning step: moves the next page out of a draining segment, if any.
    Result<void> clean_step(const EpochGuard& guard);
    // The next (page, segment) to move out of a draining segment: nothing when none waits, or
    // when the data file has too little room to grow by (see cleaning_has_room).
    std::optional<std::pair<PageId, LogOffset>> next_to_clean();
    // Cleaning writes the pages it moves before the segment they leave can be reused, so it
    // needs room of its own; it only saves space, so with less than kCleaningRoomSegments
    // segments of room left (a nearly full volume, or the process's file size limit) it waits,
    // and the room stays for the writes that must land, such as the final flush of a close.
    // Checked at most every kCleaningRoomRecheck; a failed check counts as room.
    static constexpr std::uint64_t kCleaningRoomSegments = 4;
    static constexpr std::chrono::milliseconds kCleaningRoomRecheck{100};
    bool cleaning_has_room();
    // While a background cleaner runs (see Cleaner in flusher.hpp), page writes leave the
    // cleaning steps they would take to it, and take them themselves only when more than
    // kCleanerLagSegments segments wait in the cleaner (a few MiB of the file at the default
    // segment size). One thread keeps up with a writer: over 1M random inserts in batches of
    // 1000 writers took 0.1% of the steps at 8, 4% at 2, with the same file size. Set and
    // cleared by that cleaner.
    static constexpr std::size_t kCleanerLagSegments = 8;
    void set_background_cleaning(bool on) { background_cleaning_.store(on, std::memory_order_release); }
    bool background_cleaning() const { return background_cleaning_.load(std::memory_order_acquire); }
    Result<void> rewrite_page(PageId pid, LogOffset segment_offset, const EpochGuard& guard);

    Log& log() { return *log_; }
    PageTable& table() { return table_; }
    const RunningConfig& config() const { return config_; }
    PageId next_fresh_pid() const { return max_.load(); }
    // Cache misses: reads that found their page paged out and read it back from the log
    // (counted once the merged page is installed), since the cache started.
    std::uint64_t pages_read_back() const { return read_back_.load(std::memory_order_relaxed); }
    // The cache's clock: the low bits of pages_read_back, so it moves on only while pages are
    // read back, which is when the accounting must choose what stays.
    std::uint32_t clock() const { return static_cast<std::uint32_t>(read_back_.load(std::memory_order_relaxed)); }
    const Lru& lru() const { return lru_; }

private:
    explicit PageCache(RunningConfig config);
    // The view of a cached record `page` read from `slot`, accounted as an access (see get).
    Result<std::optional<PageView>> cached_view(PageId pid, PageSlot& slot, Page& page, const EpochGuard& guard);
    // `get` of a page whose record in `slot` holds no contents: rebuilds them from its fragments.
    Result<std::optional<PageView>> pull_back(PageId pid, PageSlot& slot, const EpochGuard& guard);
    // With `into`, the fragments' keys and values go into that block while it has room.
    Result<std::vector<Update>> pull_fragments(PageId pid, const CacheInfos& infos, SharedBlock* into = nullptr);
    Result<void> account(PageId pid, const Page& page, const EpochGuard& guard);
    // The cleaning step a page write takes, unless the background cleaner keeps up.
    Result<void> writer_clean_step(const EpochGuard& guard);
    void retire(const Page* page, const EpochGuard& guard);

    RunningConfig config_;
    std::unique_ptr<Log> log_;
    PageTable table_;
    Lru lru_;
    std::atomic<bool> background_cleaning_{false};
    std::atomic<bool> cleaning_room_{true};
    std::atomic<std::int64_t> cleaning_room_checked_at_{0};  // steady clock, ns; 0: never
    std::atomic<PageId> max_{0};
    std::atomic<std::uint64_t> read_back_{0};
    // Free ids: ordered, so the largest is reused first and membership checks are logarithmic.
    std::shared_ptr<std::pair<std::mutex, std::set<PageId>>> free_;
};

}  // namespace kiln
