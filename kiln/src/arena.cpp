// The small-block arena: per-thread free lists over per-class shared lists over 2 MiB runs.
#include "arena.hpp"

#include <pthread.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <new>

#include "base/huge_pages.hpp"

namespace kiln::arena {

namespace {

constexpr std::size_t GRANULE = 16;
constexpr std::size_t CLASSES = MAX_BLOCK / GRANULE;
// Blocks a thread keeps per class before it hands half of them back, and takes at a time.
constexpr std::uint32_t THREAD_LIMIT = 64;
constexpr std::uint32_t BATCH = 32;
// Each class takes fresh memory in runs of this size from the current 2 MiB region.
constexpr std::size_t RUN_BYTES = 64 * 1024;

std::size_t class_of(std::size_t bytes) { return (bytes + GRANULE - 1) / GRANULE - 1; }
std::size_t block_of(std::size_t cls) { return (cls + 1) * GRANULE; }

// A free block holds the next free block of its list in its first word.
void*& next_of(void* block) { return *static_cast<void**>(block); }

struct SharedClass {
    std::mutex mu;
    void* free = nullptr;  // free blocks handed back by threads
    char* bump = nullptr;  // the rest of the class's current run
    char* end = nullptr;
};

struct Shared {
    std::array<SharedClass, CLASSES> classes;
    std::mutex region_mu;
    char* region = nullptr;
    char* region_end = nullptr;

    // A fresh run for a class. Runs are never given back.
    char* take_run() {
        std::lock_guard lock(region_mu);
        if (region == region_end) {
            region = static_cast<char*>(base::map_huge_pages(base::kHugePageBytes));
            region_end = region + base::kHugePageBytes;
        }
        char* run = region;
        region += RUN_BYTES;
        return run;
    }
};

void lock_all_for_fork();
void unlock_all_after_fork();

// Never destroyed: threads and static destructors may release blocks after main returns.
Shared& shared() {
    static Shared* s = [] {
        auto* made = new Shared;
        // A child forked while another thread holds one of these locks would wait for ever on
        // its first allocation; like the system allocator, hold them all across the fork.
        pthread_atfork(lock_all_for_fork, unlock_all_after_fork, unlock_all_after_fork);
        return made;
    }();
    return *s;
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

// Up to BATCH free blocks of a class, linked, from the shared list or fresh memory; `count`
// receives how many.
void* take_batch(std::size_t cls, std::uint32_t& count) {
    Shared& s = shared();
    SharedClass& c = s.classes[cls];
    const std::size_t size = block_of(cls);
    std::lock_guard lock(c.mu);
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

// Hands a linked list of `count` blocks (first `head`, last `tail`) back to the shared list.
void give_back(std::size_t cls, void* head, void* tail) {
    SharedClass& c = shared().classes[cls];
    std::lock_guard lock(c.mu);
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
            void* head = t_cache.head[cls];
            if (head == nullptr) continue;
            void* tail = head;
            while (next_of(tail) != nullptr) tail = next_of(tail);
            give_back(cls, head, tail);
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
            give_back(cls, rest, tail);
        }
        return head;
    }
    if (cache->head[cls] == nullptr) cache->head[cls] = take_batch(cls, cache->count[cls]);
    void* block = cache->head[cls];
    cache->head[cls] = next_of(block);
    --cache->count[cls];
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    const std::size_t cls = class_of(bytes == 0 ? 1 : bytes);
    Cache* cache = thread_cache();
    if (cache == nullptr) {
        next_of(block) = nullptr;
        give_back(cls, block, block);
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
    give_back(cls, head, tail);
}

}  // namespace kiln::arena
