// The small-block arena: per-thread free lists over per-class shared lists over 2 MiB runs.
#include "arena.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "base/huge_pages.hpp"
#include "base/thread.hpp"

namespace kiln::arena {

namespace {

// Classes step by GRANULE up to MAX_BLOCK and by COARSE_GRANULE above it: the large blocks
// (leaf page records with room for their copied entries) need no finer fit, and every class
// adds a lock that a fork takes.
constexpr std::size_t GRANULE = 16;
constexpr std::size_t FINE_LIMIT = MAX_BLOCK;
constexpr std::size_t COARSE_GRANULE = 64;
constexpr std::size_t FINE_CLASSES = FINE_LIMIT / GRANULE;
constexpr std::size_t CLASSES = FINE_CLASSES + (MAX_RECORD_BLOCK - FINE_LIMIT) / COARSE_GRANULE;
static_assert(MAX_RECORD_BLOCK >= FINE_LIMIT && (MAX_RECORD_BLOCK - FINE_LIMIT) % COARSE_GRANULE == 0);
// Blocks a thread keeps per class before it hands half of them back, and takes at a time.
constexpr std::uint32_t THREAD_LIMIT = 64;
constexpr std::uint32_t BATCH = 32;
// Each class takes fresh memory in runs of this size from the current 2 MiB region.
constexpr std::size_t RUN_BYTES = 64 * 1024;

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

std::size_t class_of(std::size_t bytes) {
    if (bytes <= FINE_LIMIT) return (bytes + GRANULE - 1) / GRANULE - 1;
    return FINE_CLASSES + (bytes - FINE_LIMIT + COARSE_GRANULE - 1) / COARSE_GRANULE - 1;
}
std::size_t block_of(std::size_t cls) {
    if (cls < FINE_CLASSES) return (cls + 1) * GRANULE;
    return FINE_LIMIT + (cls - FINE_CLASSES + 1) * COARSE_GRANULE;
}

// A free block holds the next free block of its list in its first word; the first block of a
// list of BATCH kept by a class holds the next such list in its second (blocks are 16 bytes
// or more).
void*& next_of(void* block) { return *static_cast<void**>(block); }
void*& next_batch_of(void* block) { return static_cast<void**>(block)[1]; }

struct SharedClass {
    std::mutex mu;
    // Lists of BATCH free blocks handed back by threads, each list's first block naming the
    // next list in its second word: a thread takes a whole list without walking it. (Walking
    // one meant a cache miss per block, one after the other under the mutex, since the blocks
    // were last touched by another thread.)
    void* batches = nullptr;
    void* free = nullptr;  // single free blocks and shorter lists, linked one by one
    char* bump = nullptr;  // the rest of the class's current run
    char* end = nullptr;
};

// Fresh memory costs a page fault on first touch, and a 2 MiB huge page at once: a fault that
// zeroes 2 MiB, and on a virtual machine whose host reclaims the guest's free memory, one that
// waits for the host to supply every 4 KiB of it (several milliseconds a region). Once the arena
// has taken kHelperFrom regions, a helper thread keeps kSpares regions faulted in ahead of need,
// so that a writer taking a fresh region rarely waits for its faults; when none is ready the
// writer maps its own, as before. A small process never starts the helper. Six spares (12 MiB)
// carry a write unit's appliers through a burst: with two, the appliers of a bulk load ran dry
// and faulted a fifth of their fresh regions in themselves.
constexpr std::size_t kHelperFrom = 4;
constexpr std::size_t kSpares = SPARE_REGIONS;

struct Shared {
    std::array<SharedClass, CLASSES> classes;
    std::mutex region_mu;
    char* region = nullptr;
    char* region_end = nullptr;
    // Guarded by region_mu:
    std::size_t regions_taken = 0;
    bool helper_started = false;  // reset in a forked child, which has no helper
    // Regions the helper faulted in (null: empty). Only the helper fills a slot, and only a
    // taker holding region_mu empties one.
    std::array<std::atomic<char*>, kSpares> spares{};
    // Bumped by each region taken: the helper waits on it for a slot to fill.
    std::atomic<std::uint32_t> wanted{0};

    void start_helper();

    // A fresh run for a class. Runs are never given back.
    char* take_run() {
        std::lock_guard lock(region_mu);
        if (region == region_end) {
            char* fresh = nullptr;
            for (auto& spare : spares)
                if ((fresh = spare.exchange(nullptr, std::memory_order_acquire)) != nullptr) break;
            if (fresh == nullptr) fresh = static_cast<char*>(base::map_huge_pages(base::kHugePageBytes));
            region = fresh;
            region_end = region + base::kHugePageBytes;
            if (++regions_taken >= kHelperFrom) {
                if (!helper_started) start_helper();
                wanted.fetch_add(1, std::memory_order_release);
                wanted.notify_one();
            }
        }
        char* run = region;
        region += RUN_BYTES;
        return run;
    }
};

void lock_all_for_fork();
void unlock_all_after_fork();
void unlock_all_in_child();

// Never destroyed: threads and static destructors may release blocks after main returns.
Shared& shared() {
    static Shared* s = [] {
        auto* made = new Shared;
        // A child forked while another thread holds one of these locks would wait for ever on
        // its first allocation; like the system allocator, hold them all across the fork.
        pthread_atfork(lock_all_for_fork, unlock_all_after_fork, unlock_all_in_child);
        return made;
    }();
    return *s;
}

// A 2 MiB region with every page of it faulted in, or null when the system has no memory left.
char* faulted_region() {
    char* fresh = nullptr;
    try {
        fresh = static_cast<char*>(base::map_huge_pages(base::kHugePageBytes));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (::madvise(fresh, base::kHugePageBytes, kPopulateWrite) != 0) {
        // A kernel without MADV_POPULATE_WRITE: one write per 4 KiB page does the same.
        for (std::size_t at = 0; at < base::kHugePageBytes; at += 4096)
            reinterpret_cast<volatile char*>(fresh)[at] = 0;
    }
    return fresh;
}

void* helper_main(void*) {
    base::set_current_thread_name("kiln-arena");
    Shared& s = shared();
    for (;;) {
        const std::uint32_t seen = s.wanted.load(std::memory_order_acquire);
        for (auto& spare : s.spares) {
            if (spare.load(std::memory_order_acquire) != nullptr) continue;
            char* fresh = faulted_region();
            if (fresh == nullptr) break;  // tried again at the next region taken
            spare.store(fresh, std::memory_order_release);
        }
        s.wanted.wait(seen, std::memory_order_acquire);
    }
}

void Shared::start_helper() {
    helper_started = true;  // a helper that cannot start is not tried again
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    (void)pthread_create(&tid, &attr, helper_main, nullptr);
    pthread_attr_destroy(&attr);
}

void lock_all_for_fork() {
    Shared& s = shared();
    for (auto& c : s.classes) c.mu.lock();
    s.region_mu.lock();
}

void unlock_all_after_fork() {
    Shared& s = shared();
    s.region_mu.unlock();
    for (auto& c : s.classes) c.mu.unlock();
}

// The child has the parent's regions and spares but not its helper: it starts its own at its
// next region.
void unlock_all_in_child() {
    shared().helper_started = false;
    unlock_all_after_fork();
}

// Up to BATCH free blocks of a class, linked, from the shared list or fresh memory; `count`
// receives how many.
void* take_batch(std::size_t cls, std::uint32_t& count) {
    Shared& s = shared();
    SharedClass& c = s.classes[cls];
    const std::size_t size = block_of(cls);
    std::lock_guard lock(c.mu);
    if (void* batch = c.batches) {
        c.batches = next_batch_of(batch);
        count = BATCH;
        return batch;
    }
    void* head = nullptr;
    count = 0;
    while (count < BATCH && c.free != nullptr) {
        void* block = c.free;
        c.free = next_of(block);
        next_of(block) = head;
        head = block;
        ++count;
    }
    while (count < BATCH) {
        if (static_cast<std::size_t>(c.end - c.bump) < size) {
            c.bump = s.take_run();
            c.end = c.bump + RUN_BYTES;
        }
        void* block = c.bump;
        c.bump += size;
        next_of(block) = head;
        head = block;
        ++count;
    }
    return head;
}

// Hands a linked list of `count` blocks (first `head`, last `tail`) back to the shared lists.
void give_back(std::size_t cls, void* head, void* tail, std::uint32_t count) {
    SharedClass& c = shared().classes[cls];
    std::lock_guard lock(c.mu);
    if (count == BATCH) {
        next_of(tail) = nullptr;
        next_batch_of(head) = c.batches;
        c.batches = head;
        return;
    }
    next_of(tail) = c.free;
    c.free = head;
}

enum class CacheState : std::uint8_t { Unused, Live, Gone };

// The thread's lists. Trivially destructible, so it stays usable until the thread's storage
// goes; `CacheOwner` below empties it when the thread ends, after which releases go to the
// shared lists directly.
struct Cache {
    void* head[CLASSES];
    std::uint32_t count[CLASSES];
    CacheState state;
};
thread_local Cache t_cache{};

struct CacheOwner {
    ~CacheOwner() {
        for (std::size_t cls = 0; cls < CLASSES; ++cls) {
            // In lists of BATCH where it can: the threads that take them need not walk them.
            for (void* head = t_cache.head[cls]; head != nullptr;) {
                void* tail = head;
                std::uint32_t n = 1;
                for (; n < BATCH && next_of(tail) != nullptr; ++n) tail = next_of(tail);
                void* rest = next_of(tail);
                give_back(cls, head, tail, n);
                head = rest;
            }
            t_cache.head[cls] = nullptr;
            t_cache.count[cls] = 0;
        }
        t_cache.state = CacheState::Gone;
    }
};
thread_local CacheOwner t_owner;

// The thread's cache, or nullptr once the thread is ending.
Cache* thread_cache() {
    if (t_cache.state == CacheState::Live) [[likely]]
        return &t_cache;
    if (t_cache.state == CacheState::Gone) return nullptr;
    // The first use of the owner registers its destructor: the hand-back at thread end.
    CacheOwner* volatile owner = &t_owner;
    (void)owner;
    t_cache.state = CacheState::Live;
    return &t_cache;
}

}  // namespace

void* allocate(std::size_t bytes) {
    const std::size_t cls = class_of(bytes == 0 ? 1 : bytes);
    Cache* cache = thread_cache();
    if (cache == nullptr) {
        std::uint32_t count = 0;
        void* head = take_batch(cls, count);
        // Keep one; the rest go straight back.
        if (void* rest = next_of(head)) {
            void* tail = rest;
            while (next_of(tail) != nullptr) tail = next_of(tail);
            give_back(cls, rest, tail, count - 1);
        }
        return head;
    }
    if (cache->head[cls] == nullptr) cache->head[cls] = take_batch(cls, cache->count[cls]);
    void* block = cache->head[cls];
    cache->head[cls] = next_of(block);
    --cache->count[cls];
    // A free block was last written by whichever thread released it: its line is asked for now,
    // for the next allocation's link read and its caller's writes, instead of being missed then.
    // (That miss was nearly all of this function's time under a large write unit.)
    __builtin_prefetch(cache->head[cls], 1);
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    const std::size_t cls = class_of(bytes == 0 ? 1 : bytes);
    Cache* cache = thread_cache();
    if (cache == nullptr) {
        next_of(block) = nullptr;
        give_back(cls, block, block, 1);
        return;
    }
    next_of(block) = cache->head[cls];
    cache->head[cls] = block;
    if (++cache->count[cls] < THREAD_LIMIT) return;
    // Hand BATCH blocks back: the most recently released, whose links are still in the cache.
    void* head = cache->head[cls];
    void* tail = head;
    for (std::uint32_t i = 1; i < BATCH; ++i) tail = next_of(tail);
    cache->head[cls] = next_of(tail);
    cache->count[cls] -= BATCH;
    give_back(cls, head, tail, BATCH);
}

namespace testing {
std::size_t ready_spares() {
    std::size_t ready = 0;
    for (const auto& spare : shared().spares) ready += spare.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    return ready;
}
}  // namespace testing

}  // namespace kiln::arena
