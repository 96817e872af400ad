// Sharded recency lists fed by lock-free blocks of access records.
#include "lru.hpp"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <bit>

#include "fatal.hpp"

namespace kiln {

namespace {
// An access record: bits 0-55 the local id, bits 56-62 the size class, bit 63 set so that a
// written record is never 0 (0 marks a slot handed out but not written yet).
constexpr std::uint64_t LOCAL_MASK = (std::uint64_t{1} << 56) - 1;
constexpr std::uint64_t WRITTEN = std::uint64_t{1} << 63;
std::uint64_t size_class_of(std::uint64_t record) { return (record >> 56) & 0x7F; }
}  // namespace

Lru::Lru(std::uint64_t cache_capacity) : shard_capacity_(cache_capacity / SHARDS) {
    for (auto& s : shards_) {
        s = std::make_unique<Shard>();
        s->writing.store(new AccessBlock(), std::memory_order_relaxed);
    }
}

Lru::~Lru() {
    // No access runs any more: records never drained are dropped with their blocks.
    for (auto& s : shards_) {
        delete s->writing.load(std::memory_order_relaxed);
        for (AccessBlock* b = s->full.load(std::memory_order_relaxed); b;) {
            AccessBlock* next = b->next;
            delete b;
            b = next;
        }
    }
}

std::uint64_t Lru::accounted_size(std::uint64_t size) {
    if (size <= 1) return 1;
    return std::uint64_t{1} << std::bit_width(size - 1);
}

bool Lru::append(Shard& shard, std::uint64_t record, std::uint64_t& position) {
    bool pushed = false;
    AccessBlock* block = shard.writing.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t slot = block->fill.fetch_add(1, std::memory_order_acq_rel);
        if (slot < BATCH) {
            block->records[slot].store(record, std::memory_order_release);
            position = block->first + slot;
            return pushed;
        }
        // The block is full: replace it by a fresh one, and the thread that replaced it pushes
        // it onto the stack of full blocks.
        auto* fresh = new AccessBlock();
        fresh->first = block->first + BATCH;
        AccessBlock* expected = block;
        if (!shard.writing.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            delete fresh;
            block = expected;
            continue;
        }
        AccessBlock* top = shard.full.load(std::memory_order_relaxed);
        do {
            block->next = top;
        } while (!shard.full.compare_exchange_weak(top, block, std::memory_order_release, std::memory_order_relaxed));
        pushed = true;
        block = fresh;
    }
}

void Lru::apply_block(Shard& shard, std::size_t shard_index, const AccessBlock& block,
                      std::vector<PageId>& evicted) const {
    std::array<std::uint64_t, BATCH> records;
    for (std::size_t i = 0; i < BATCH; ++i) {
        // The slot was handed out; its thread may not have stored the record yet.
        std::uint32_t spins = 0;
        std::uint64_t r;
        while ((r = block.records[i].load(std::memory_order_acquire)) == 0) {
            if (++spins < 1024) _mm_pause();
            else sched_yield();
        }
        records[i] = r;
    }
    // The entries of a block's pages, and their list neighbours, lie all over the table: ask
    // for them all before the first is needed, so the misses overlap instead of queueing.
    auto& entries = shard.entries;
    for (std::uint64_t r : records) {
        const std::uint64_t l = r & LOCAL_MASK;
        if (l < entries.size()) __builtin_prefetch(&entries[l]);
    }
    for (std::uint64_t r : records) {
        const std::uint64_t l = r & LOCAL_MASK;
        if (l >= entries.size()) continue;
        const Entry& e = entries[l];
        if (e.prev != NONE) __builtin_prefetch(&entries[e.prev]);
        if (e.next != NONE) __builtin_prefetch(&entries[e.next]);
    }
    for (std::uint64_t r : records) {
        const std::uint64_t l = r & LOCAL_MASK;
        const std::uint64_t accounted = std::uint64_t{1} << size_class_of(r);
        if (entries.size() <= l) entries.resize(l + 1);
        Entry& e = entries[l];
        const auto id = static_cast<std::uint32_t>(l);
        const bool in_list = e.size != 0;
        shard.size = shard.size - e.size + accounted;
        e.size = accounted;
        if (!in_list) {
            e.prev = shard.tail;
            e.next = NONE;
            if (shard.tail != NONE) entries[shard.tail].next = id;
            else shard.head = id;
            shard.tail = id;
            shard.count.store(shard.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        } else if (shard.tail != id) {
            // Unlink, then append at the tail.
            if (e.prev != NONE) entries[e.prev].next = e.next;
            else shard.head = e.next;
            entries[e.next].prev = e.prev;  // not the tail, so it has a successor
            e.prev = shard.tail;
            e.next = NONE;
            entries[shard.tail].next = id;
            shard.tail = id;
        }
        while (shard.size > shard_capacity_ && shard.count.load(std::memory_order_relaxed) > 1) {
            const std::uint32_t victim = shard.head;
            Entry& v = entries[victim];
            shard.head = v.next;
            entries[v.next].prev = NONE;  // count > 1, so the head has a successor
            v.next = NONE;
            shard.size -= v.size;
            v.size = 0;
            shard.count.store(shard.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            evicted.push_back(std::uint64_t{victim} * SHARDS + shard_index);
        }
    }
}

bool Lru::recent(PageId pid, std::uint32_t stamp, const EpochGuard&) const {
    if (stamp == 0) return false;
    const Shard& shard = *shards_[pid % SHARDS];
    // The guard keeps the block alive even when it is replaced and drained meanwhile.
    const AccessBlock* block = shard.writing.load(std::memory_order_acquire);
    const std::uint64_t now = block->first + std::min<std::uint64_t>(block->fill.load(std::memory_order_relaxed), BATCH);
    // Modulo 2^32: a page left unread for four billion accesses of its shard may skip one.
    const auto since = static_cast<std::uint32_t>(static_cast<std::uint32_t>(now) - (stamp - 1));
    return since < shard.count.load(std::memory_order_relaxed) / 4;
}

std::vector<PageId> Lru::accessed(PageId pid, std::uint64_t size, const EpochGuard& guard,
                                  std::uint32_t* stamp) {
    const std::size_t shard_index = pid % SHARDS;
    const std::uint64_t local = pid / SHARDS;
    const std::uint64_t size_class = size <= 1 ? 0 : std::bit_width(size - 1);
    Shard& shard = *shards_[shard_index];
    std::vector<PageId> evicted;
    std::uint64_t at = 0;
    const bool pushed = append(shard, local | (size_class << 56) | WRITTEN, at);
    if (stamp) *stamp = static_cast<std::uint32_t>(at) + 1;
    if (!pushed) return evicted;
    // This access pushed a full block. Whoever holds the list applies the blocks; if that is
    // someone else, the blocks wait for the next drain.
    bool expected = false;
    if (!shard.locked.compare_exchange_strong(expected, true, std::memory_order_acquire)) return evicted;
    AccessBlock* blocks = shard.full.exchange(nullptr, std::memory_order_acquire);
    while (blocks) {
        AccessBlock* next = blocks->next;
        apply_block(shard, shard_index, *blocks, evicted);
        // A thread that loaded the block as `writing` before it was replaced may still look at
        // its fill counter.
        guard.defer([blocks] { delete blocks; });
        blocks = next;
    }
    if (!shard.locked.exchange(false, std::memory_order_release))
        fatal("assertion failed: self.mu.lock.swap(false, Release)");
    return evicted;
}

}  // namespace kiln
