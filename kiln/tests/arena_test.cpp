// The small-block arena: blocks of every size class stay distinct while live (each carries a
// pattern that another live block would overwrite), are aligned, and may be released by another
// thread than the one that took them, also after that thread has ended; its memory goes back to
// the system once no block is live, also while other threads take and release blocks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "arena.hpp"

namespace kiln {
namespace {

struct Live {
    std::uint8_t* p;
    std::size_t bytes;
    std::uint8_t mark;
};

void fill(const Live& b) { std::memset(b.p, b.mark, b.bytes); }
bool intact(const Live& b) {
    for (std::size_t i = 0; i < b.bytes; ++i)
        if (b.p[i] != b.mark) return false;
    return true;
}

TEST(ArenaTest, BlocksStayDistinctAcrossThreadsAndThreadEnds) {
    std::mutex mu;
    std::vector<Live> handed;  // taken by one thread, released by another
    std::atomic<int> broken{0};
    auto work = [&](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<Live> mine;
        for (int round = 0; round < 4000; ++round) {
            const std::size_t bytes = 1 + rng() % arena::MAX_RECORD_BLOCK;
            Live b{static_cast<std::uint8_t*>(arena::allocate(bytes)), bytes, static_cast<std::uint8_t>(rng())};
            if (reinterpret_cast<std::uintptr_t>(b.p) % 16 != 0) ++broken;
            fill(b);
            mine.push_back(b);
            if (rng() % 3 == 0) {
                std::lock_guard lock(mu);
                handed.push_back(mine.back());
                mine.pop_back();
            }
            if (mine.size() > 300 || rng() % 4 == 0) {
                // Release someone's block: one of ours, or one handed over by another thread.
                Live victim{};
                {
                    std::lock_guard lock(mu);
                    if (!handed.empty() && rng() % 2 == 0) {
                        victim = handed.back();
                        handed.pop_back();
                    }
                }
                if (victim.p == nullptr && !mine.empty()) {
                    std::swap(mine[rng() % mine.size()], mine.back());
                    victim = mine.back();
                    mine.pop_back();
                }
                if (victim.p != nullptr) {
                    if (!intact(victim)) ++broken;
                    arena::release(victim.p, victim.bytes);
                }
            }
        }
        for (const Live& b : mine) {
            if (!intact(b)) ++broken;
            arena::release(b.p, b.bytes);
        }
    };
    // Two generations of threads: the second reuses what the first handed back when it ended.
    for (int generation = 0; generation < 2; ++generation) {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t) threads.emplace_back(work, 100 * generation + t);
        for (auto& t : threads) t.join();
    }
    for (const Live& b : handed) {
        if (!intact(b)) ++broken;
        arena::release(b.p, b.bytes);
    }
    EXPECT_EQ(broken.load(), 0);
}

// Holds blocks of `regions` regions' worth of memory, so that the arena takes that many fresh
// regions; true when its spares are all faulted in again after (the two minutes only stop a
// hang: the wait ends as soon as they are).
bool spares_ready_after_taking(std::size_t regions, std::vector<void*>& held) {
    constexpr std::size_t kRegionBytes = std::size_t{2} << 20;
    for (std::size_t i = 0; i < regions * kRegionBytes / arena::MAX_BLOCK; ++i) {
        held.push_back(arena::allocate(arena::MAX_BLOCK));
        std::memset(held.back(), 0x5a, arena::MAX_BLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (arena::testing::ready_spares() < arena::SPARE_REGIONS) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A free block's hint words (the words after its link, see arena.cpp) may hold any bytes: those
// its last owner wrote, copied on when blocks are pushed. Taking the block prefetches through
// them and nothing else: an address at the very top of memory there must not make the
// arithmetic on it wrap (UndefinedBehaviorSanitizer stops a sanitized build when it does).
TEST(ArenaTest, AllocationToleratesAnyBytesInAFreeBlocksHintWords) {
    std::thread([] {
        constexpr std::size_t bytes = 64;  // room for the link, a second word and four hints
        void* behind = arena::allocate(bytes);
        void* head = arena::allocate(bytes);
        arena::release(behind, bytes);
        arena::release(head, bytes);  // pushed onto `behind`: its list's head, naming what follows
        auto* words = static_cast<std::uintptr_t*>(head);
        for (std::size_t i = 2; i < bytes / sizeof(void*); ++i) words[i] = ~std::uintptr_t{0};
        void* again = arena::allocate(bytes);
        EXPECT_EQ(again, head);
        void* next = arena::allocate(bytes);
        EXPECT_EQ(next, behind);
        arena::release(next, bytes);
        arena::release(again, bytes);
    }).join();
}

// Past its first few regions the arena keeps regions faulted in ahead of need, and so does a
// child forked from it, which has the parent's memory but not the thread that prepares them.
TEST(ArenaTest, RegionsAreFaultedInAheadOfNeedAlsoInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer stops a child of a threaded process that starts threads";
#endif
    std::vector<void*> held;
    ASSERT_TRUE(spares_ready_after_taking(6, held));
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(60);
        std::vector<void*> more;
        _exit(spares_ready_after_taking(3 * arena::SPARE_REGIONS, more) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    for (void* block : held) arena::release(block, arena::MAX_BLOCK);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ArenaTest, TrimGivesTheRegionsBackOnlyOnceNoBlockIsLive) {
    constexpr std::size_t kRegions = 24;
    constexpr std::size_t kBytes = 200;
    std::vector<Live> held;
    for (std::size_t i = 0; i < kRegions * (std::size_t{2} << 20) / kBytes; ++i) {
        held.push_back({static_cast<std::uint8_t*>(arena::allocate(kBytes)), kBytes, static_cast<std::uint8_t>(i)});
        fill(held.back());
    }
    ASSERT_GE(arena::testing::regions_held(), kRegions);
    // One live block keeps every region, and the blocks stay intact.
    const Live last = held.back();
    held.pop_back();
    for (const Live& b : held) arena::release(b.p, b.bytes);
    EXPECT_FALSE(arena::trim());
    EXPECT_GE(arena::testing::regions_held(), kRegions);
    EXPECT_TRUE(intact(last));
    const std::size_t before = resident_bytes();  // nothing can be given back yet
    arena::release(last.p, last.bytes);

    // The arena's helper may have trimmed first; either way the regions are gone.
    EXPECT_TRUE(arena::trim() || arena::testing::regions_held() == 0);
    EXPECT_EQ(arena::testing::regions_held(), 0u);
    // The kernel's resident count is approximate (per-CPU counters folded in batches, a few MiB
    // off on a busy machine), so half of the regions must show as given back.
    EXPECT_GE(before, resident_bytes() + kRegions / 2 * (std::size_t{2} << 20));
    EXPECT_FALSE(arena::trim());  // nothing left to give

    // The thread's lists named the memory given back: fresh blocks come from fresh regions.
    std::vector<Live> again;
    for (int i = 0; i < 20000; ++i) {
        const std::size_t bytes = 1 + static_cast<std::size_t>(i * 37) % arena::MAX_RECORD_BLOCK;
        again.push_back({static_cast<std::uint8_t*>(arena::allocate(bytes)), bytes, static_cast<std::uint8_t>(i)});
        fill(again.back());
    }
    for (const Live& b : again) {
        EXPECT_TRUE(intact(b));
        arena::release(b.p, b.bytes);
    }
}

// Threads take, check and release blocks, and hold none now and then, while another trims as
// often as it can: the trims that succeed run between the threads' calls, and no block handed
// out lies in memory given back (that would fault or break a pattern).
TEST(ArenaTest, TrimsBetweenOtherThreadsCallsLoseNoBlock) {
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    auto work = [&](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<Live> mine;
        while (!stop.load()) {
            const std::size_t n = 1 + rng() % 200;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t bytes = 1 + rng() % arena::MAX_RECORD_BLOCK;
                mine.push_back({static_cast<std::uint8_t*>(arena::allocate(bytes)), bytes, static_cast<std::uint8_t>(rng())});
                fill(mine.back());
            }
            for (const Live& b : mine) {
                if (!intact(b)) ++broken;
                arena::release(b.p, b.bytes);
            }
            mine.clear();
            if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 3; ++t) threads.emplace_back(work, 7 + t);
    int trims = 0;
    // Ends after 300 trims that released something; the two minutes only stop a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (trims < 300 && std::chrono::steady_clock::now() < deadline) {
        if (arena::trim()) ++trims;
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(trims, 0);
    EXPECT_EQ(arena::testing::live_blocks(), 0);
}

// A forked child has copies of the blocks of the parent's other threads, which it does not have:
// their counts stay, so the child's trim keeps the regions those blocks lie in.
TEST(ArenaTest, AForkedChildKeepsTheBlocksOfThreadsItHasNot) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer stops a child of a threaded process that starts threads";
#endif
    // The blocks of a thread that is still running at the fork.
    std::vector<Live> theirs;
    std::promise<void> taken, forked;
    std::thread holder([&, f = forked.get_future()]() mutable {
        for (int i = 0; i < 20000; ++i) {
            theirs.push_back({static_cast<std::uint8_t*>(arena::allocate(160)), 160, static_cast<std::uint8_t>(i)});
            fill(theirs.back());
        }
        taken.set_value();
        f.wait();
    });
    taken.get_future().wait();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(60);
        bool ok = !arena::trim();
        for (const Live& b : theirs) ok = ok && intact(b);
        _exit(ok ? 0 : 1);
    }
    forked.set_value();
    holder.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    for (const Live& b : theirs) arena::release(b.p, b.bytes);
}

}  // namespace
}  // namespace kiln
