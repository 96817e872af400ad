// Closing after a run of small synced batches from several writers: the drop's final flush
// finishes in bounded time, and the IO pool neither grows past its cap nor restarts threads
// between bursts of buffer writes (a long import once started thousands and closed in 20+
// minutes with every pool thread blocked on the segment accountant).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db_harness.hpp"
#include "threadpool.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPoolCap = 128;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(CloseTest, SmallSyncedBatchesThenDropIsBoundedAndKeepsEveryWrite) {
    ScratchDir dir;
    constexpr int kWriters = 4, kRounds = 600, kKeys = 400;
    const std::uint64_t started_before = threadpool::started_thread_count();
    std::vector<std::string> last(kKeys);
    std::mutex last_mu;
    Clock::time_point drop_start;
    {
        Db db = open_db(db_config(dir.path(), 4096, 5));
        const Tree& t = db.default_tree();
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int round = 0; round < kRounds; ++round) {
                    // Each writer owns the keys congruent to it, so the model is exact.
                    Batch b;
                    std::vector<std::pair<int, std::string>> wrote;
                    for (int k = 0; k < 3; ++k) {
                        int key = ((round * 3 + k) % (kKeys / kWriters)) * kWriters + w;
                        std::string value = fmt::format("{}-{}-{}", w, round, std::string(100, 'v'));
                        b.insert(fmt::format("key{:04}", key), value);
                        wrote.emplace_back(key, std::move(value));
                    }
                    ASSERT_TRUE(t.apply_batch(b).has_value());
                    if (round % 10 == 0) ASSERT_TRUE(t.flush().has_value());
                    std::lock_guard lock(last_mu);
                    for (auto& [key, value] : wrote) last[key] = value;
                }
            });
        for (auto& w : writers) w.join();
        EXPECT_LE(threadpool::thread_count(), kPoolCap);
        drop_start = Clock::now();
    }
    EXPECT_LT(seconds_since(drop_start), 10.0);
    // The pool keeps the threads it grew during the run instead of retiring and restarting
    // them between bursts: at most one full pool's worth were ever started.
    EXPECT_LE(threadpool::started_thread_count() - started_before, kPoolCap);

    Db db = open_db(db_config(dir.path(), 4096));
    KvModel expected;
    for (int k = 0; k < kKeys; ++k)
        if (!last[k].empty()) expected[fmt::format("key{:04}", k)] = last[k];
    EXPECT_EQ(contents(db.default_tree()), expected);
}

TEST(CloseTest, PoolKeepsItsThreadsBetweenBurstsOfWork) {
    const std::uint64_t started_before = threadpool::started_thread_count();
    for (int burst = 0; burst < 15; ++burst) {
        std::vector<ResultSlot<int>> slots;
        for (int i = 0; i < 24; ++i)
            slots.push_back(*threadpool::spawn([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
                return 1;
            }));
        for (auto& slot : slots) ASSERT_EQ(slot.wait(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // Every burst queues more than the permanent threads take; the temporary threads added
    // for the first bursts serve the later ones.
    EXPECT_LE(threadpool::started_thread_count() - started_before, 24u);
    EXPECT_LE(threadpool::thread_count(), kPoolCap);
}

}  // namespace
}  // namespace kiln
