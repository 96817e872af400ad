// IO thread pool: thread names, one-shot result slots, and work that still runs when no
// thread can be started.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/thread.hpp"
#include "threadpool.hpp"

namespace kiln {
namespace {

std::set<std::string> thread_names() {
    std::set<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(dir)) {
        std::string tid = e->d_name;
        if (tid == "." || tid == "..") continue;
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    ::closedir(dir);
    return names;
}

TEST(ThreadPoolTest, RunsWorkOnSevenNamedThreads) {
    auto slot = threadpool::spawn([] { return std::this_thread::get_id(); });
    ASSERT_TRUE(slot.has_value());
    auto ran_on = slot->wait();
    ASSERT_TRUE(ran_on.has_value());
    EXPECT_NE(*ran_on, std::this_thread::get_id());
    // Threads name themselves as they start; give the last ones a moment (up to two minutes, a
    // bound for hangs only: the loop ends once all are named).
    std::set<std::string> names;
    for (int attempt = 0; attempt < 12'000; ++attempt) {
        names = thread_names();
        bool all = true;
        for (int n = 0; n < 7; ++n) all = all && names.contains("kiln-io-" + std::to_string(n));
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int n = 0; n < 7; ++n) EXPECT_TRUE(names.contains("kiln-io-" + std::to_string(n))) << n;
    EXPECT_GE(threadpool::thread_count(), 7u);
}

TEST(ThreadPoolTest, ManyItemsAllComplete) {
    std::vector<ResultSlot<int>> slots;
    for (int i = 0; i < 200; ++i) slots.push_back(*threadpool::spawn([i] { return i * 2; }));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(slots[i].wait(), std::optional<int>(i * 2));
}

// Work that cannot finish yet (as buffer writes waiting for a slow sync) fills the pool up to
// its cap; the rest waits in the queue and runs once threads come free.
TEST(ThreadPoolTest, BlockedWorkQueuesAtTheCapInsteadOfStartingThreads) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<ResultSlot<int>> slots;
    for (int i = 0; i < 64; ++i) {
        slots.push_back(*threadpool::spawn([released, i] {
            released.wait();
            return i;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets each started thread take an item
    }
    EXPECT_LE(threadpool::thread_count(), threadpool::kMaxThreads);
    release.set_value();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(slots[i].wait(), std::optional<int>(i));
}

TEST(ResultSlotTest, DroppedFillerYieldsNothingInsteadOfBlocking) {
    auto [slot, filler] = make_result_slot<int>();
    { auto gone = std::move(filler); }
    EXPECT_EQ(slot.wait(), std::nullopt);
}

TEST(ResultSlotTest, FailedWorkLeavesTheSlotEmpty) {
    auto slot = threadpool::spawn([]() -> int { throw std::runtime_error("boom"); });
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->wait(), std::nullopt);
}

// What a work item captured (a data file, with its lock) is gone once its result is seen: a
// caller that drops its own references after the wait must not find them held by a pool
// thread that was slow to clean up. The capture's destructor takes its time, as a thread
// descheduled on a loaded machine would.
TEST(ResultSlotTest, CapturesAreReleasedBeforeTheResultIsSeen) {
    struct SlowToDestroy {
        std::shared_ptr<std::atomic<bool>> destroyed;
        ~SlowToDestroy() {
            if (!destroyed) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            destroyed->store(true);
        }
        SlowToDestroy(std::shared_ptr<std::atomic<bool>> d) : destroyed(std::move(d)) {}
        SlowToDestroy(SlowToDestroy&& o) noexcept = default;
    };
    for (int round = 0; round < 3; ++round) {
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        auto slot = threadpool::spawn([held = SlowToDestroy(destroyed)] { return held.destroyed != nullptr; });
        ASSERT_TRUE(slot.has_value());
        EXPECT_EQ(slot->wait(), std::optional<bool>(true));
        EXPECT_TRUE(destroyed->load()) << round;
    }
}

TEST(ThreadPoolFallbackDeathTest, WorkRunsOnTheCallerWhenNoThreadStarts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in a fresh process so that the pool is built there with failing thread starts: the
    // system refuses them, or they start without memory for their thread-local storage.
    for (const bool refused_storage : {false, true}) {
        EXPECT_EXIT(
            {
                if (refused_storage) base::testing::refuse_thread_storage(true);
                else threadpool::testing::set_fail_thread_starts(true);
                auto slot = threadpool::spawn([] { return std::this_thread::get_id(); });
                bool ok = slot.has_value() && slot->wait() == std::this_thread::get_id() &&
                          threadpool::live_thread_count() == 0;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << refused_storage;
    }
}

}  // namespace
}  // namespace kiln
