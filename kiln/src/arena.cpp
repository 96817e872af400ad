// The small-block arena: per-thread free lists over per-class shared lists over 2 MiB runs.
#include "arena.hpp"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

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

constexpr std::size_t class_of(std::size_t bytes) {
    if (bytes <= FINE_LIMIT) return (bytes + GRANULE - 1) / GRANULE - 1;
    return FINE_CLASSES + (bytes - FINE_LIMIT + COARSE_GRANULE - 1) / COARSE_GRANULE - 1;
}
constexpr std::size_t block_of(std::size_t cls) {
    if (cls < FINE_CLASSES) return (cls + 1) * GRANULE;
    return FINE_LIMIT + (cls - FINE_CLASSES + 1) * COARSE_GRANULE;
}

// A free block holds the next free block of its list in its first word; the first block of a
// list of BATCH kept by a class holds the next such list in its second (blocks are 16 bytes
// or more).
void*& next_of(void* block) { return *static_cast<void**>(block); }
void*& next_batch_of(void* block) { return static_cast<void**>(block)[1]; }

// Where there is room after those two words (blocks of 32 bytes or more), a free block on a
// thread's list also names the blocks after its next: its successors 2 .. 1 + hints_of(cls),
// copied from the next block's own words when the block is pushed (that block was the head, and
// its line is at hand). An allocation asks for the farthest block it names, so a block's line is
// asked for several allocations before the block is handed out, where the next block alone was
// asked for one allocation before: free blocks were last touched when they were released, and a
// scan that pages a large tree in and out takes back blocks released long before (by the
// destruction of paged-out pages, on any thread), each a miss to memory that the caller then
// waited for, one allocation after the other (the address of each is read from the one before).
// Hints only: a list cut or joined (batches handed back or taken, a thread's end) leaves names
// of blocks that are no longer next, and a block pushed onto an empty list keeps in those words
// whatever its last owner wrote there (any bytes, which the next block pushed copies). They are
// only ever prefetched, as numbers, never followed.
constexpr std::size_t kMostHints = 4;
constexpr std::size_t hints_of(std::size_t cls) {
    const std::size_t words = block_of(cls) / sizeof(void*);
    return words <= 2 ? 0 : std::min(kMostHints, words - 2);
}
void** hints_in(void* block) { return static_cast<void**>(block) + 2; }

// Pushes `block` onto the thread's list of class `cls` whose head is `head`.
inline void push_with_hints(std::size_t cls, void* block, void* head) {
    next_of(block) = head;
    const std::size_t hints = hints_of(cls);
    if (hints == 0 || head == nullptr) return;
    void** mine = hints_in(block);
    void** theirs = hints_in(head);
    mine[0] = next_of(head);
    for (std::size_t i = 1; i < hints; ++i) mine[i] = theirs[i - 1];
}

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

// While the arena holds regions, its helper looks this often whether every block has been
// released (every database closed) and then gives them back (see trim()).
constexpr long kTrimPollMillis = 1000;

// Giving memory back. Free blocks are linked through their own memory, in every thread's cache
// and in the shared lists, so a region can go back to the system only when none of its blocks is
// live and no list names any of them: the arena gives back all its regions at once, when no
// block at all is live, and every list is emptied with them.
//
// Each thread counts the blocks it took minus those it released (`live`, written only by that
// thread, so a call costs no shared write). A sum of those counts read while other threads call
// in is not exact, so a trim first stops the calls: it sets the trimming bit of `g_state`, and a
// call marks its thread `busy` before it reads `g_state`. The trim's membarrier() makes every
// thread's `busy` mark visible to it (or its own bit visible to that thread): the heavy side of an
// asymmetric fence, so that a call needs only a compiler barrier between its mark and its read.
// A call that finds the bit clears its mark and waits on the gate until the trim ends; the trim
// waits until no thread is busy, and then the counts stand still. When they sum to zero, the
// regions are unmapped and the generation in `g_state` goes up: each thread drops its lists at
// its next call (they name unmapped memory), without reading them.
constexpr std::uint32_t kTrimming = 1;
constexpr std::uint32_t kGeneration = 2;
alignas(64) constinit std::atomic<std::uint32_t> g_state{0};

enum class CacheState : std::uint8_t { Unused, Live, Gone };

// The thread's lists. Trivially destructible, so it stays usable until the thread's storage
// goes; `hand_back_at_end` below empties it when the thread ends, after which the thread's calls go to
// the shared lists directly, under the gate.
struct Cache {
    std::atomic<std::uint32_t> busy;  // set for the length of each call
    std::uint32_t seen;               // the g_state its lists belong to (trimming bit clear)
    std::atomic<std::int64_t> live;   // blocks taken minus released, written by the thread only
    CacheState state;
    Cache* prev;  // in Shared::threads, under the gate
    Cache* next;
    void* head[CLASSES];
    std::uint32_t count[CLASSES];
};

struct Shared {
    std::array<SharedClass, CLASSES> classes;
    std::mutex region_mu;
    char* region = nullptr;
    char* region_end = nullptr;
    // Guarded by region_mu:
    std::size_t regions_taken = 0;
    std::vector<char*> regions;   // every region handed out since the last trim
    bool helper_started = false;  // reset in a forked child, which has no helper
    // Regions the helper faulted in (null: empty). Only the helper fills a slot, and only a
    // taker holding region_mu empties one. They stay through a trim: the reserve the arena keeps.
    std::array<std::atomic<char*>, kSpares> spares{};
    // Bumped by each region taken: the helper waits on it for a slot to fill.
    std::atomic<std::uint32_t> wanted{0};

    // Held by a trim, by a thread joining or leaving the arena, and by each call of a thread whose
    // cache is gone. Taken before any class's mutex and region_mu.
    std::mutex gate;
    // Guarded by gate: the caches of the threads using the arena, and the blocks taken minus
    // released by threads that have left (and by calls without a cache).
    Cache* threads = nullptr;
    std::int64_t departed_live = 0;

    void start_helper();

    // A fresh run for a class. Runs go back to the system only all at once, by a trim.
    char* take_run() {
        std::lock_guard lock(region_mu);
        if (region == region_end) {
            regions.reserve(regions.size() + 1);
            char* fresh = nullptr;
            for (auto& spare : spares)
                if ((fresh = spare.exchange(nullptr, std::memory_order_acquire)) != nullptr) break;
            if (fresh == nullptr) fresh = static_cast<char*>(base::map_huge_pages(base::kHugePageBytes));
            regions.push_back(fresh);
            region = fresh;
            region_end = region + base::kHugePageBytes;
            if (++regions_taken >= kHelperFrom) {
                if (!helper_started) start_helper();
                wanted.fetch_add(1, std::memory_order_release);
                futex_wake(wanted);
            }
        }
        char* run = region;
        region += RUN_BYTES;
        return run;
    }

    // The helper's waits are plain futex waits (one of them timed), so its wakes are plain futex
    // wakes on the same word.
    static void futex_wake(std::atomic<std::uint32_t>& word) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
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
    if (!base::ready_thread_storage()) return nullptr;  // no helper: regions are faulted where taken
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
        bool holding = false;
        {
            std::lock_guard lock(s.region_mu);
            holding = !s.regions.empty();
        }
        // Holding regions, it wakes now and then to give them back once every block is released.
        const timespec poll{kTrimPollMillis / 1000, (kTrimPollMillis % 1000) * 1000000};
        const long waited = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&s.wanted), FUTEX_WAIT_PRIVATE, seen,
                                      holding ? &poll : nullptr, nullptr, 0);
        if (waited != 0 && errno == ETIMEDOUT) trim();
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

thread_local constinit Cache t_cache{};

void lock_all_for_fork() {
    Shared& s = shared();
    s.gate.lock();
    for (auto& c : s.classes) c.mu.lock();
    s.region_mu.lock();
}

void unlock_all_after_fork() {
    Shared& s = shared();
    s.region_mu.unlock();
    for (auto& c : s.classes) c.mu.unlock();
    s.gate.unlock();
}

// The child has the parent's regions and spares but not its helper: it starts its own at its
// next region. Nor has it the parent's other threads: their counts stay (the child has copies of
// their live blocks) and their lists are left unused until the next trim.
void unlock_all_in_child() {
    Shared& s = shared();
    s.helper_started = false;
    for (Cache* c = s.threads; c != nullptr; c = c->next)
        if (c != &t_cache) s.departed_live += c->live.load(std::memory_order_relaxed);
    const bool mine = t_cache.state == CacheState::Live;
    s.threads = mine ? &t_cache : nullptr;
    if (mine) t_cache.prev = t_cache.next = nullptr;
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

void drop_lists(Cache& cache) {
    for (std::size_t cls = 0; cls < CLASSES; ++cls) {
        cache.head[cls] = nullptr;
        cache.count[cls] = 0;
    }
}

// Hands the thread's lists back when the thread ends: a call at thread end
// (base::call_at_thread_end), which takes no memory, where a thread_local object's destructor
// would register, and end the process when the registration finds no memory.
void hand_back_at_end(base::ThreadEndLink*) noexcept {
    Shared& s = shared();
    std::lock_guard gate(s.gate);
    // Lists of a generation a trim has ended name unmapped memory.
    if (t_cache.seen != g_state.load(std::memory_order_relaxed)) drop_lists(t_cache);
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
    s.departed_live += t_cache.live.load(std::memory_order_relaxed);
    t_cache.live.store(0, std::memory_order_relaxed);
    (t_cache.prev != nullptr ? t_cache.prev->next : s.threads) = t_cache.next;
    if (t_cache.next != nullptr) t_cache.next->prev = t_cache.prev;
    t_cache.state = CacheState::Gone;
}
thread_local constinit base::ThreadEndLink t_at_end{nullptr, &hand_back_at_end};

// Joins the thread to the arena at its first call; null (the calls go to the shared lists) while
// its hand-back cannot be kept for its end.
[[gnu::noinline]] Cache* register_thread() {
    if (!base::call_at_thread_end(t_at_end)) return nullptr;
    Shared& s = shared();
    std::lock_guard gate(s.gate);
    t_cache.seen = g_state.load(std::memory_order_relaxed);  // no trim runs while the gate is held
    t_cache.prev = nullptr;
    t_cache.next = s.threads;
    if (s.threads != nullptr) s.threads->prev = &t_cache;
    s.threads = &t_cache;
    t_cache.state = CacheState::Live;
    return &t_cache;
}

// The thread's cache, or nullptr once the thread is ending.
inline Cache* thread_cache() {
    if (t_cache.state == CacheState::Live) [[likely]]
        return &t_cache;
    if (t_cache.state == CacheState::Gone) return nullptr;
    return register_thread();
}

// Waits out a trim, and drops the thread's lists when one has ended. The caller is marked busy.
[[gnu::noinline]] void catch_up(Cache& cache) {
    for (;;) {
        const std::uint32_t state = g_state.load(std::memory_order_acquire);
        if ((state & kTrimming) == 0) {
            if (state != cache.seen) drop_lists(cache);
            cache.seen = state;
            return;
        }
        cache.busy.store(0, std::memory_order_release);
        { std::lock_guard gate(shared().gate); }
        cache.busy.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

// Marks the thread busy for the length of a call (see "Giving memory back" above).
struct Busy {
    Cache& cache;
    explicit Busy(Cache& c) : cache(c) {
        cache.busy.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (g_state.load(std::memory_order_relaxed) != cache.seen) [[unlikely]]
            catch_up(cache);
    }
    ~Busy() { cache.busy.store(0, std::memory_order_release); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

void count_live(Cache& cache, std::int64_t delta) {
    cache.live.store(cache.live.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// Makes every other running thread pass a full memory barrier. False where the system cannot.
bool heavy_barrier() {
    if (::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return true;
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
           ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Under the gate.
std::int64_t live_sum(Shared& s) {
    std::int64_t live = s.departed_live;
    for (Cache* c = s.threads; c != nullptr; c = c->next) live += c->live.load(std::memory_order_relaxed);
    return live;
}

// Every call is stopped and every block free: empties the lists and unmaps the regions.
void give_back_regions(Shared& s) {
    for (auto& c : s.classes) {
        std::lock_guard lock(c.mu);
        c.batches = c.free = nullptr;
        c.bump = c.end = nullptr;
    }
    std::lock_guard lock(s.region_mu);
    for (char* r : s.regions) base::unmap_huge_pages(r, base::kHugePageBytes);
    s.regions.clear();
    s.regions.shrink_to_fit();
    s.region = s.region_end = nullptr;
}

// The calls of a thread whose cache is gone (it is ending), straight on the shared lists.
[[gnu::noinline]] void* allocate_uncached(std::size_t cls) {
    Shared& s = shared();
    std::lock_guard gate(s.gate);
    std::uint32_t count = 0;
    void* head = take_batch(cls, count);
    // Keep one; the rest go straight back.
    if (void* rest = next_of(head)) {
        void* tail = rest;
        while (next_of(tail) != nullptr) tail = next_of(tail);
        give_back(cls, rest, tail, count - 1);
    }
    ++s.departed_live;
    return head;
}

[[gnu::noinline]] void release_uncached(void* block, std::size_t cls) noexcept {
    Shared& s = shared();
    std::lock_guard gate(s.gate);
    next_of(block) = nullptr;
    give_back(cls, block, block, 1);
    --s.departed_live;
}

// The exact look of trim(): true when it gave the regions back.
bool trim_regions() {
    Shared& s = shared();
    std::lock_guard gate(s.gate);
    {
        std::lock_guard lock(s.region_mu);
        if (s.regions.empty()) return false;
    }
    // A sum read while threads call in is only a hint; it is made exact below.
    if (live_sum(s) != 0) return false;
    const std::uint32_t state = g_state.load(std::memory_order_relaxed);
    g_state.store(state | kTrimming, std::memory_order_seq_cst);
    bool given = false;
    if (heavy_barrier()) {
        for (Cache* c = s.threads; c != nullptr; c = c->next)
            while (c->busy.load(std::memory_order_acquire) != 0) sched_yield();
        if (live_sum(s) == 0) {
            give_back_regions(s);
            given = true;
        }
    }
    g_state.store(given ? state + kGeneration : state, std::memory_order_release);
    return given;
}

}  // namespace

void* allocate(std::size_t bytes) {
    const std::size_t cls = class_of(bytes == 0 ? 1 : bytes);
    Cache* cache = thread_cache();
    if (cache == nullptr) [[unlikely]]
        return allocate_uncached(cls);
    Busy busy(*cache);
    if (cache->head[cls] == nullptr) cache->head[cls] = take_batch(cls, cache->count[cls]);
    void* block = cache->head[cls];
    void* next = next_of(block);
    // Read before the block is handed out (its caller writes over it).
    const std::size_t hints = hints_of(cls);
    // An address as a number: the word may hold any bytes (see hints_of), and arithmetic on a
    // pointer that points nowhere would be undefined where it wraps.
    const std::uintptr_t farthest =
        hints != 0 && next != nullptr ? reinterpret_cast<std::uintptr_t>(hints_in(block)[hints - 1]) : 0;
    cache->head[cls] = next;
    --cache->count[cls];
    count_live(*cache, 1);
    // A free block was last written by whichever thread released it: its line is asked for now,
    // for the next allocation's link read and its caller's writes, instead of being missed then.
    // (That miss was nearly all of this function's time under a large write unit.) And the
    // farthest block this one names, for the allocations after (see hints_of).
    __builtin_prefetch(next, 1);
    if (farthest != 0) {
        // Its link, and its names, which may lie on the line after (blocks are aligned to 16).
        // A prefetch of an address that is not mapped does nothing.
        __builtin_prefetch(reinterpret_cast<const void*>(farthest), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(farthest + (2 + hints) * sizeof(void*) - 1), 1);
    }
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    const std::size_t cls = class_of(bytes == 0 ? 1 : bytes);
    Cache* cache = thread_cache();
    if (cache == nullptr) [[unlikely]]
        return release_uncached(block, cls);
    Busy busy(*cache);
    push_with_hints(cls, block, cache->head[cls]);
    cache->head[cls] = block;
    count_live(*cache, -1);
    if (++cache->count[cls] < THREAD_LIMIT) return;
    // Hand BATCH blocks back: the most recently released, whose links are still in the cache.
    void* head = cache->head[cls];
    void* tail = head;
    for (std::uint32_t i = 1; i < BATCH; ++i) tail = next_of(tail);
    cache->head[cls] = next_of(tail);
    cache->count[cls] -= BATCH;
    give_back(cls, head, tail, BATCH);
}

bool trim() {
    if (!trim_regions()) return false;
#ifdef __GLIBC__
    // No block live means no database open: what the system allocator keeps of the memory the
    // databases freed (their large buffers and maps) can go back now too.
    ::malloc_trim(0);
#endif
    return true;
}

namespace testing {
std::size_t ready_spares() {
    std::size_t ready = 0;
    for (const auto& spare : shared().spares) ready += spare.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    return ready;
}
std::size_t regions_held() {
    Shared& s = shared();
    std::lock_guard lock(s.region_mu);
    return s.regions.size();
}
std::int64_t live_blocks() {
    Shared& s = shared();
    std::lock_guard gate(s.gate);
    return live_sum(s);
}
}  // namespace testing

}  // namespace kiln::arena
