// Cache accounting: which pages stay in memory. 256 shards (page p in shard p mod 256, local
// id p div 256), each with a recency list bounded by cache_capacity / 256 bytes. Accesses are
// recorded as (local id, power-of-two size class) words and applied in batches of 64 per
// shard; the access that finds a batch full applies it and returns the ids to page out.
//
// Thread safety: `accessed` may be called from any thread; each shard has its own lock, held
// only to record or apply a batch.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "kiln/types.hpp"

namespace kiln {

class Lru {
public:
    static constexpr std::size_t SHARDS = 256;
    static constexpr std::size_t BATCH = 64;

    explicit Lru(std::uint64_t cache_capacity);
    Lru(const Lru&) = delete;
    Lru& operator=(const Lru&) = delete;

    // Records an access of `pid` whose fragments take `size` bytes; the ids to page out.
    std::vector<PageId> accessed(PageId pid, std::uint64_t size);

    // The size a reported size is accounted as: the next power of two (1 for 0 and 1).
    static std::uint64_t accounted_size(std::uint64_t size);
    std::uint64_t shard_capacity() const { return shard_capacity_; }

private:
    struct Entry {
        std::list<std::uint64_t>::iterator node;
        bool in_list = false;
        std::uint64_t size = 0;
    };
    struct Shard {
        std::mutex mu;
        std::vector<std::uint64_t> pending;  // access records not yet applied
        std::vector<Entry> entries;          // by local id
        std::list<std::uint64_t> recency;    // local ids, least recent first
        std::uint64_t size = 0;
    };

    std::uint64_t shard_capacity_;
    std::array<std::unique_ptr<Shard>, SHARDS> shards_;
};

}  // namespace kiln
