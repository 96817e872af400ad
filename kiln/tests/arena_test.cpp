// The small-block arena: blocks of every size class stay distinct while live (each carries a
// pattern that another live block would overwrite), are aligned, and may be released by another
// thread than the one that took them, also after that thread has ended.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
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
// regions; true when its spares are all faulted in again within a few seconds after.
bool spares_ready_after_taking(std::size_t regions, std::vector<void*>& held) {
    constexpr std::size_t kRegionBytes = std::size_t{2} << 20;
    for (std::size_t i = 0; i < regions * kRegionBytes / arena::MAX_BLOCK; ++i) {
        held.push_back(arena::allocate(arena::MAX_BLOCK));
        std::memset(held.back(), 0x5a, arena::MAX_BLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arena::testing::ready_spares() < arena::SPARE_REGIONS) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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

}  // namespace
}  // namespace kiln
