// Cache accounting: which pages stay in memory. 256 shards (page p in shard p mod 256, local
// id p div 256), each bounded by cache_capacity / 256 bytes. Accesses are recorded as (local
// id, power-of-two size class) words into blocks of 64 and applied a block at a time; the
// access that fills a block applies the shard's full blocks and returns the ids to page out.
//
// The policy is a segmented LRU, so that one pass over more pages than the cache holds (a full
// scan of a large tree) cannot flush the pages that are read again and again (the upper index
// nodes, the hot set of point reads, small trees). A shard keeps two recency lists: a page
// enters the probationary one at its first access, and moves to the protected one at its next
// access while it is still there. The protected list holds at most PROTECTED_SHARE of the
// shard's capacity: past that, its least recently used page goes back to the newest end of the
// probationary list. Eviction takes the probationary list's least recently used page first,
// and the protected list's only when the probationary list holds nothing else than the page
// just accessed. A page read once is thus gone after one pass of newer pages through the
// probationary segment, without touching the protected one.
//
// A page read again after its eviction from probation counts as read a second time: it goes
// straight to the protected list, so a tree scanned again and again that fits the cache but not
// its probationary segment (larger than a fifth of it) becomes resident. When its way in would
// push out the protected list's oldest page, it does so only if that page has not been used
// since the returning page's own last use (see Uses); otherwise that page is kept, as if read
// again, and the returning one waits on probation. Scanned over and over, a tree larger than
// the cache thus keeps the part of it the protected list holds (each of those pages was passed
// by the scan since any returning page's last read), and only the rest cycles through
// probation, instead of each page pushing out the one the next scan needs. Pages of a tree no
// longer read are pushed out by pages coming back whose last use is newer than theirs.
//
// Each access has a position in its shard's sequence of accesses. A reader that kept the stamp
// of a page's last access asks `recent` whether a new access may be left out: it may while
// fewer accesses than a quarter of the shard's window reached the shard since. The window is
// the number of pages the shard could still take in before it evicts, plus its probationary
// pages: a page is only evicted from the probationary list's oldest end, and each access moves
// it at most one place toward it while the shard's pages are of like sizes. Walks read the
// upper index nodes on every operation: their accesses were most of the list moves.
//
// Thread safety: `accessed` may be called from any thread and never waits for another one:
// recording an access is one atomic increment and a store into a preallocated block, and the
// shard's lists are only ever try-locked (a drain that finds them held leaves its blocks for
// the next one). The only wait is for a slot handed out but not yet written by its thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "epoch.hpp"
#include "kiln/types.hpp"

namespace kiln {

// The page cache's clock, which moves on with its reads back from the log, as the accounting's
// drains see it: `now`, and for a page its clock when a read last used it without an access
// (`last_use`, given `context`; 0 for none). Without `last_use`, a page's last use is its last
// access. Differences are taken modulo 2^32.
struct CacheUses {
    std::uint32_t now = 0;
    std::uint32_t (*last_use)(const void* context, PageId pid) = nullptr;
    const void* context = nullptr;
};

class Lru {
public:
    static constexpr std::size_t SHARDS = 256;
    static constexpr std::size_t BATCH = 64;
    // The protected list's share of a shard's capacity, in percent.
    static constexpr std::uint64_t PROTECTED_SHARE = 80;
    using Uses = CacheUses;

    explicit Lru(std::uint64_t cache_capacity);
    ~Lru();
    Lru(const Lru&) = delete;
    Lru& operator=(const Lru&) = delete;

    // Records an access of `pid` whose fragments take `size` bytes; the ids to page out. Blocks
    // of records that were drained are handed to `guard` for destruction. With `stamp`, the
    // access's stamp (see recent) is stored there. The access is made at `uses.now`.
    std::vector<PageId> accessed(PageId pid, std::uint64_t size, const EpochGuard& guard,
                                 std::uint32_t* stamp = nullptr, const Uses& uses = {});
    // Whether an access of `pid` may be left out, `stamp` being that of its last access (the
    // low bits of 1 + its shard position; 0 for none, which is never recent). Never waits, and
    // changes nothing.
    bool recent(PageId pid, std::uint32_t stamp, const EpochGuard& guard) const;

    // The size a reported size is accounted as: the next power of two (1 for 0 and 1).
    static std::uint64_t accounted_size(std::uint64_t size);
    std::uint64_t shard_capacity() const { return shard_capacity_; }

    // Where `pid` stands as of the last drain of its shard. Takes the shard's lock, waiting
    // for it: for tests and diagnostics only.
    enum class Segment { Out, Probation, Protected };
    Segment segment_of(PageId pid) const;

private:
    // 64 access records (0: handed out, not written yet) and the count of slots handed out,
    // which goes past 64 once the block is full.
    struct AccessBlock {
        std::array<std::atomic<std::uint64_t>, BATCH> records{};
        std::atomic<std::uint64_t> fill{0};
        std::uint64_t first = 0;      // the shard position of records[0]
        AccessBlock* next = nullptr;  // in the stack of full blocks
    };
    static constexpr std::uint32_t NONE = UINT32_MAX;
    // A page's place in one of its shard's recency lists; size 0 means in neither.
    struct Entry {
        std::uint32_t prev = NONE;
        std::uint32_t next = NONE;
        std::uint64_t size : 63 = 0;
        std::uint64_t is_protected : 1 = 0;
        // The shard's probationary eviction count at its own eviction from probation (never 0
        // there); 0: not evicted from probation since its last time there.
        std::uint32_t evicted_at = 0;
        // The clock (Uses::now) at its last access, or at its last use found since.
        std::uint32_t used_at = 0;
    };
    static_assert(sizeof(Entry) == 24);
    // A doubly linked recency list through the entries: head least recently used.
    struct List {
        std::uint32_t head = NONE;
        std::uint32_t tail = NONE;
        std::uint64_t count = 0;
        std::uint64_t size = 0;
    };
    struct alignas(64) Shard {
        std::atomic<AccessBlock*> writing;
        std::atomic<AccessBlock*> full{nullptr};
        std::atomic<bool> locked{false};
        // Guarded by `locked`:
        std::vector<Entry> entries;  // by local id
        List probation;
        List protect;
        std::uint32_t evictions = 0;  // from the probationary list, modulo 2^32
        // The window of `recent` as of the last drain; read without the lock.
        std::atomic<std::uint64_t> window{0};
    };

    // Stores `record` in the shard's block being filled, and its shard position in `position`;
    // true when this call pushed a full block onto the stack (and so should drain).
    static bool append(Shard& shard, std::uint64_t record, std::uint64_t& position);
    // Applies one full block to the shard's list (the caller holds the lock).
    void apply_block(Shard& shard, std::size_t shard_index, const AccessBlock& block, const Uses& uses,
                     std::vector<PageId>& evicted) const;
    // Applies one access of local id `l` accounted as `accounted` bytes, made at `clock` (the
    // caller holds the lock), appending the ids it evicts.
    void apply(Shard& shard, std::size_t shard_index, std::uint32_t l, std::uint64_t accounted, std::uint32_t clock,
               const Uses& uses, std::vector<PageId>& evicted) const;
    static void unlink(std::vector<Entry>& entries, List& list, std::uint32_t id);
    static void push_tail(std::vector<Entry>& entries, List& list, std::uint32_t id, bool is_protected);

    std::uint64_t shard_capacity_;
    std::array<std::unique_ptr<Shard>, SHARDS> shards_;
};

}  // namespace kiln
