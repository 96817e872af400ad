// Cache accounting: which pages stay in memory. 256 shards (page p in shard p mod 256, local
// id p div 256), each with a recency list bounded by cache_capacity / 256 bytes. Accesses are
// recorded as (local id, power-of-two size class) words into blocks of 64 and applied a block
// at a time; the access that fills a block applies the shard's full blocks and returns the ids
// to page out.
//
// Each access has a position in its shard's sequence of accesses. A reader that kept the stamp
// of a page's last access asks `recent` whether a new access may be left out: it may while
// fewer accesses than a quarter of the shard's pages reached the shard since, for the page then
// still lies in the newest quarter of the list, which eviction does not reach while the
// shard's pages are of like sizes. Walks read the upper index nodes on every operation: their
// accesses were most of the list moves.
//
// Thread safety: `accessed` may be called from any thread and never waits for another one:
// recording an access is one atomic increment and a store into a preallocated block, and the
// shard's list is only ever try-locked (a drain that finds it held leaves its blocks for the
// next one). The only wait is for a slot handed out but not yet written by its thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "epoch.hpp"
#include "kiln/types.hpp"

namespace kiln {

class Lru {
public:
    static constexpr std::size_t SHARDS = 256;
    static constexpr std::size_t BATCH = 64;

    explicit Lru(std::uint64_t cache_capacity);
    ~Lru();
    Lru(const Lru&) = delete;
    Lru& operator=(const Lru&) = delete;

    // Records an access of `pid` whose fragments take `size` bytes; the ids to page out. Blocks
    // of records that were drained are handed to `guard` for destruction. With `stamp`, the
    // access's stamp (see recent) is stored there.
    std::vector<PageId> accessed(PageId pid, std::uint64_t size, const EpochGuard& guard,
                                 std::uint32_t* stamp = nullptr);
    // Whether an access of `pid` may be left out, `stamp` being that of its last access (the
    // low bits of 1 + its shard position; 0 for none, which is never recent). Never waits, and
    // changes nothing.
    bool recent(PageId pid, std::uint32_t stamp, const EpochGuard& guard) const;

    // The size a reported size is accounted as: the next power of two (1 for 0 and 1).
    static std::uint64_t accounted_size(std::uint64_t size);
    std::uint64_t shard_capacity() const { return shard_capacity_; }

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
    // A page's place in its shard's recency list; size 0 means not in the list.
    struct Entry {
        std::uint32_t prev = NONE;
        std::uint32_t next = NONE;
        std::uint64_t size = 0;
    };
    struct alignas(64) Shard {
        std::atomic<AccessBlock*> writing;
        std::atomic<AccessBlock*> full{nullptr};
        std::atomic<bool> locked{false};
        // Guarded by `locked`:
        std::vector<Entry> entries;  // by local id
        std::uint32_t head = NONE;   // least recently used
        std::uint32_t tail = NONE;   // most recently used
        // Pages in the list; read without the lock by `recent`.
        std::atomic<std::uint64_t> count{0};
        std::uint64_t size = 0;
    };

    // Stores `record` in the shard's block being filled, and its shard position in `position`;
    // true when this call pushed a full block onto the stack (and so should drain).
    static bool append(Shard& shard, std::uint64_t record, std::uint64_t& position);
    // Applies one full block to the shard's list (the caller holds the lock).
    void apply_block(Shard& shard, std::size_t shard_index, const AccessBlock& block,
                     std::vector<PageId>& evicted) const;

    std::uint64_t shard_capacity_;
    std::array<std::unique_ptr<Shard>, SHARDS> shards_;
};

}  // namespace kiln
