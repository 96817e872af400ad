// The kept helper threads of write units: every task runs once, rounds of several callers at
// once, errors thrown back, helpers kept between rounds and ended when idle, a forked child.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apply_pool.hpp"

namespace kiln {
namespace {

// Runs `count` tasks on `threads` threads; each task's run count, and the threads that ran them.
// With `ids`, the first task waits until a task has run on another thread (or two minutes have
// passed, a bound for hangs only), so that the tasks are shared however late the machine runs
// the helpers.
std::vector<int> ran_once(unsigned threads, std::size_t count, std::set<std::thread::id>* ids = nullptr) {
    std::vector<std::atomic<int>> runs(count);
    std::mutex mu;
    run_tasks(threads, count, [&](std::size_t task) {
        runs[task].fetch_add(1);
        if (ids) {
            {
                std::lock_guard lock(mu);
                ids->insert(std::this_thread::get_id());
            }
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (task == 0 && std::chrono::steady_clock::now() < give_up) {
                {
                    std::lock_guard lock(mu);
                    if (ids->size() > 1) break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    std::vector<int> out;
    for (auto& r : runs) out.push_back(r.load());
    return out;
}

TEST(ApplyPoolTest, EveryTaskRunsOnceWhateverTheThreadsAndCount) {
    const struct {
        unsigned threads;
        std::size_t count;
    } cases[] = {{1, 0}, {1, 5}, {4, 0}, {4, 1}, {4, 3}, {8, 64}, {20, 100}};
    for (const auto& c : cases) {
        const auto runs = ran_once(c.threads, c.count);
        EXPECT_EQ(runs, std::vector<int>(c.count, 1)) << c.threads << " threads, " << c.count << " tasks";
    }
    EXPECT_LE(apply_pool::helpers(), apply_pool::kMaxHelpers);
}

TEST(ApplyPoolTest, HelpersServeLaterRoundsAndEndWhenIdle) {
    std::set<std::thread::id> first, second;
    ran_once(4, 200, &first);
    const unsigned kept = apply_pool::helpers();
    ran_once(4, 200, &second);
    EXPECT_GT(first.size(), 1u);
    EXPECT_GT(second.size(), 1u);
    // The second round ran on the helpers kept from the first: none was started for it.
    EXPECT_GE(kept, 3u);
    EXPECT_EQ(apply_pool::helpers(), kept);
    // Idle helpers end after kIdleEnd; the wait ends when they have, its two minutes only stop
    // a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (apply_pool::helpers() > 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(apply_pool::helpers(), 0u);
    EXPECT_EQ(ran_once(3, 50), std::vector<int>(50, 1));
}

TEST(ApplyPoolTest, RoundsOfSeveralCallersAtOnceAllComplete) {
    std::vector<std::thread> callers;
    std::atomic<int> sound{0};
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round)
                if (ran_once(5, 40) == std::vector<int>(40, 1)) sound.fetch_add(1);
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(sound.load(), 6 * 20);
}

TEST(ApplyPoolTest, AnExceptionOfATaskReachesTheCallerAndThePoolGoesOn) {
    std::atomic<int> ran{0};
    EXPECT_THROW(run_tasks(4, 1000,
                           [&](std::size_t task) {
                               ran.fetch_add(1);
                               // Tasks after the failing one last longer: the rest would keep
                               // the other threads busy for a second, far longer than the
                               // thrower, however late it runs, takes to stop them.
                               std::this_thread::sleep_for(std::chrono::microseconds(task > 10 ? 3000 : 50));
                               if (task == 10) throw std::runtime_error("task failed");
                           }),
                 std::runtime_error);
    // The others stopped taking tasks.
    EXPECT_LT(ran.load(), 1000);
    EXPECT_EQ(ran_once(4, 100), std::vector<int>(100, 1));
}

TEST(ApplyPoolTest, AForkedChildRunsRoundsOnHelpersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer stops a child of a threaded process that starts threads";
#endif
    ASSERT_EQ(ran_once(4, 100), std::vector<int>(100, 1));  // the parent's helpers exist
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::set<std::thread::id> ids;
        const bool sound = ran_once(4, 200, &ids) == std::vector<int>(200, 1);
        _exit(sound && ids.size() > 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kiln
