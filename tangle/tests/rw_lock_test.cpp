// The neighbour-list lock: exclusion between writers and readers when more threads than cores
// contend (so holders are preempted and waiters go to sleep), and a waiter behind a long hold
// sleeps instead of spending processor time.
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tangle/rw_lock.hpp"

namespace tangle {
namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

TEST(RwLock, WritersExcludeEveryoneUnderOversubscription) {
    RwLock lock;
    // Two plain counters written only under the write lock: a reader that ever sees them
    // differ has overlapped a writer, and a lost increment shows two writers overlapped.
    std::uint64_t a = 0, b = 0;
    std::atomic<int> readers_in{0}, torn{0}, overlap{0};
    const unsigned threads = 4 * std::max(2u, std::thread::hardware_concurrency());
    constexpr int kRounds = 2000;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 4 == 0) {
                    std::lock_guard g(lock);
                    if (readers_in.load() != 0) overlap++;
                    a++;
                    if (i % 64 == 0) std::this_thread::yield();  // hold across a reschedule
                    b++;
                } else {
                    std::shared_lock g(lock);
                    readers_in++;
                    if (a != b) torn++;
                    readers_in--;
                }
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(a, std::uint64_t(threads) * kRounds / 4);
    EXPECT_EQ(a, b);
}

TEST(RwLock, WaitersBehindALongHoldSleep) {
    constexpr auto kHold = std::chrono::milliseconds(300);
    for (bool writer_waits : {false, true}) {
        RwLock lock;
        lock.lock();
        std::atomic<bool> started{false}, acquired{false};
        double waiter_cpu = 0;
        std::thread waiter([&] {
            started = true;
            const double c0 = thread_cpu_seconds();
            if (writer_waits) {
                lock.lock();
                lock.unlock();
            } else {
                lock.lock_shared();
                lock.unlock_shared();
            }
            waiter_cpu = thread_cpu_seconds() - c0;
            acquired = true;
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(kHold);
        EXPECT_FALSE(acquired.load()) << "writer_waits " << writer_waits;
        lock.unlock();
        waiter.join();
        EXPECT_TRUE(acquired.load());
        // A spinning or yielding waiter would spend most of the hold on a processor.
        EXPECT_LT(waiter_cpu, 0.05) << "writer_waits " << writer_waits;
    }
}

}  // namespace
}  // namespace tangle
