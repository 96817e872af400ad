// Sharded recency lists fed by lock-free blocks of access records.
#include "lru.hpp"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <bit>

#include "fatal.hpp"

namespace kiln {

namespace {
// An access record: bits 0-28 the local id (page ids stay below 2^37, so local ids below
// 2^29), bits 29-55 the low bits of the clock at the access (Uses::now), bits 56-62 the size
// class, bit 63 set so that a written record is never 0 (0 marks a slot handed out but not
// written yet). The clock is kept in the record because a record may wait long for its drain.
constexpr unsigned LOCAL_BITS = 29;
constexpr std::uint64_t LOCAL_MASK = (std::uint64_t{1} << LOCAL_BITS) - 1;
constexpr std::uint32_t CLOCK_MASK = (std::uint32_t{1} << (56 - LOCAL_BITS)) - 1;
// The clock of a record drained at `now`: the latest value not after `now` with its low bits
// (a record drained 2^27 reads back after its access would look newer than it is).
std::uint32_t clock_of(std::uint64_t record, std::uint32_t now) {
    const auto low = static_cast<std::uint32_t>(record >> LOCAL_BITS) & CLOCK_MASK;
    return now - ((now - low) & CLOCK_MASK);
}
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

void Lru::apply_block(Shard& shard, std::size_t shard_index, const AccessBlock& block, const Uses& uses,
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
        if (entries.size() <= l) entries.resize(l + 1);
        apply(shard, shard_index, static_cast<std::uint32_t>(l), std::uint64_t{1} << size_class_of(r),
              clock_of(r, uses.now), uses, evicted);
    }
    // The window of `recent`: the probationary pages, and the pages of the shard's mean size
    // it could still take in before it evicts.
    const std::uint64_t count = shard.probation.count + shard.protect.count;
    const std::uint64_t size = shard.probation.size + shard.protect.size;
    std::uint64_t window = shard.probation.count;
    if (count != 0 && size < shard_capacity_) window += (shard_capacity_ - size) / std::max<std::uint64_t>(1, size / count);
    shard.window.store(window, std::memory_order_relaxed);
}

void Lru::unlink(std::vector<Entry>& entries, List& list, std::uint32_t id) {
    Entry& e = entries[id];
    if (e.prev != NONE) entries[e.prev].next = e.next;
    else list.head = e.next;
    if (e.next != NONE) entries[e.next].prev = e.prev;
    else list.tail = e.prev;
    e.prev = e.next = NONE;
    list.count -= 1;
    list.size -= e.size;
}

void Lru::push_tail(std::vector<Entry>& entries, List& list, std::uint32_t id, bool is_protected) {
    Entry& e = entries[id];
    e.prev = list.tail;
    e.next = NONE;
    e.is_protected = is_protected;
    if (list.tail != NONE) entries[list.tail].next = id;
    else list.head = id;
    list.tail = id;
    list.count += 1;
    list.size += e.size;
}

void Lru::apply(Shard& shard, std::size_t shard_index, std::uint32_t l, std::uint64_t accounted,
                std::uint32_t clock, const Uses& uses, std::vector<PageId>& evicted) const {
    auto& entries = shard.entries;
    Entry& e = entries[l];
    const std::uint64_t protected_capacity = shard_capacity_ / 100 * PROTECTED_SHARE +
                                             shard_capacity_ % 100 * PROTECTED_SHARE / 100;
    // Back after its eviction from probation: a second access, so protected at once, unless
    // that pushes out a protected page used since its own last use (see the header).
    bool back = e.size == 0 && e.evicted_at != 0;
    if (back && shard.protect.count != 0 && shard.protect.size + accounted > protected_capacity) {
        const std::uint32_t oldest = shard.protect.head;
        Entry& o = entries[oldest];
        std::uint32_t used = o.used_at;
        if (uses.last_use) {
            const std::uint32_t found = uses.last_use(uses.context, std::uint64_t{oldest} * SHARDS + shard_index);
            if (found != 0 && static_cast<std::int32_t>(found - used) > 0) used = found;
        }
        if (static_cast<std::int32_t>(used - e.used_at) >= 0) {
            // Used since, or at the same clock (no page was read back in between): kept, as if
            // read again now, and the next page back looks at the next oldest.
            unlink(entries, shard.protect, oldest);
            push_tail(entries, shard.protect, oldest, true);
            o.used_at = used;
            back = false;
        }
    }
    e.used_at = clock;
    if (e.size == 0 && !back) {
        // First access (or first since its eviction): on probation.
        e.size = accounted;
        push_tail(entries, shard.probation, l, false);
    } else {
        // A second access: to the newest end of the protected list, with its new size.
        if (e.size != 0) unlink(entries, e.is_protected ? shard.protect : shard.probation, l);
        e.evicted_at = 0;
        e.size = accounted;
        push_tail(entries, shard.protect, l, true);
        while (shard.protect.size > protected_capacity && shard.protect.count > 1) {
            const std::uint32_t demoted = shard.protect.head;
            unlink(entries, shard.protect, demoted);
            push_tail(entries, shard.probation, demoted, false);
        }
    }
    while (shard.probation.size + shard.protect.size > shard_capacity_ &&
           shard.probation.count + shard.protect.count > 1) {
        // The page just accessed stays: it is the probationary list's newest page or a
        // protected one, so the probationary head is another page unless it is alone there.
        List& from = shard.probation.count > 1 || (shard.probation.count == 1 && shard.probation.head != l)
                         ? shard.probation
                         : shard.protect;
        const std::uint32_t victim = from.head;
        unlink(entries, from, victim);
        entries[victim].size = 0;
        entries[victim].is_protected = false;
        if (&from == &shard.probation) {
            if (++shard.evictions == 0) shard.evictions = 1;  // 0 means "no eviction to count"
            entries[victim].evicted_at = shard.evictions;
        } else {
            entries[victim].evicted_at = 0;
        }
        evicted.push_back(std::uint64_t{victim} * SHARDS + shard_index);
    }
}

Lru::Segment Lru::segment_of(PageId pid) const {
    Shard& shard = *shards_[pid % SHARDS];
    bool expected = false;
    while (!shard.locked.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
        expected = false;
        sched_yield();
    }
    const std::uint64_t l = pid / SHARDS;
    const Segment result = l >= shard.entries.size() || shard.entries[l].size == 0 ? Segment::Out
                           : shard.entries[l].is_protected                      ? Segment::Protected
                                                                                : Segment::Probation;
    shard.locked.store(false, std::memory_order_release);
    return result;
}

bool Lru::recent(PageId pid, std::uint32_t stamp, const EpochGuard&) const {
    if (stamp == 0) return false;
    const Shard& shard = *shards_[pid % SHARDS];
    // The guard keeps the block alive even when it is replaced and drained meanwhile.
    const AccessBlock* block = shard.writing.load(std::memory_order_acquire);
    const std::uint64_t now = block->first + std::min<std::uint64_t>(block->fill.load(std::memory_order_relaxed), BATCH);
    // Modulo 2^32: a page left unread for four billion accesses of its shard may skip one.
    const auto since = static_cast<std::uint32_t>(static_cast<std::uint32_t>(now) - (stamp - 1));
    return since < shard.window.load(std::memory_order_relaxed) / 4;
}

std::vector<PageId> Lru::accessed(PageId pid, std::uint64_t size, const EpochGuard& guard,
                                  std::uint32_t* stamp, const Uses& uses) {
    const std::size_t shard_index = pid % SHARDS;
    const std::uint64_t local = pid / SHARDS;
    const std::uint64_t size_class = size <= 1 ? 0 : std::bit_width(size - 1);
    Shard& shard = *shards_[shard_index];
    std::vector<PageId> evicted;
    std::uint64_t at = 0;
    const std::uint64_t when = uses.now & CLOCK_MASK;
    const bool pushed = append(shard, local | (when << LOCAL_BITS) | (size_class << 56) | WRITTEN, at);
    if (stamp) *stamp = static_cast<std::uint32_t>(at) + 1;
    if (!pushed) return evicted;
    // This access pushed a full block. Whoever holds the list applies the blocks; if that is
    // someone else, the blocks wait for the next drain.
    bool expected = false;
    if (!shard.locked.compare_exchange_strong(expected, true, std::memory_order_acquire)) return evicted;
    AccessBlock* blocks = shard.full.exchange(nullptr, std::memory_order_acquire);
    while (blocks) {
        AccessBlock* next = blocks->next;
        apply_block(shard, shard_index, *blocks, uses, evicted);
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
