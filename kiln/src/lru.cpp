// Sharded recency lists with batched access records.
#include "lru.hpp"

#include <bit>

namespace kiln {

Lru::Lru(std::uint64_t cache_capacity) : shard_capacity_(cache_capacity / SHARDS) {
    for (auto& s : shards_) s = std::make_unique<Shard>();
}

std::uint64_t Lru::accounted_size(std::uint64_t size) {
    if (size <= 1) return 1;
    return std::uint64_t{1} << std::bit_width(size - 1);
}

std::vector<PageId> Lru::accessed(PageId pid, std::uint64_t size) {
    const std::size_t shard_index = pid % SHARDS;
    const std::uint64_t local = pid / SHARDS;
    const std::uint64_t size_class = size <= 1 ? 0 : std::bit_width(size - 1);
    Shard& shard = *shards_[shard_index];
    std::vector<PageId> evicted;
    std::lock_guard lock(shard.mu);
    shard.pending.push_back(local | (size_class << 56));
    if (shard.pending.size() <= BATCH) return evicted;
    // The access that finds a full batch starts the next one and applies the full batch.
    const std::uint64_t newest = shard.pending.back();
    shard.pending.pop_back();
    for (std::uint64_t record : shard.pending) {
        const std::uint64_t l = record & ((std::uint64_t{1} << 56) - 1);
        const std::uint64_t accounted = std::uint64_t{1} << (record >> 56);
        if (shard.entries.size() <= l) shard.entries.resize(l + 1);
        Entry& e = shard.entries[l];
        shard.size = shard.size - e.size + accounted;
        e.size = accounted;
        if (e.in_list) {
            shard.recency.splice(shard.recency.end(), shard.recency, e.node);
        } else {
            e.node = shard.recency.insert(shard.recency.end(), l);
            e.in_list = true;
        }
        while (shard.size > shard_capacity_ && shard.recency.size() > 1) {
            std::uint64_t victim = shard.recency.front();
            shard.recency.pop_front();
            Entry& v = shard.entries[victim];
            v.in_list = false;
            shard.size -= v.size;
            v.size = 0;
            evicted.push_back(victim * SHARDS + shard_index);
        }
    }
    shard.pending.clear();
    shard.pending.push_back(newest);
    return evicted;
}

}  // namespace kiln
