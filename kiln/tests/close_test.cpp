// Closing after a run of small synced batches from several writers: the drop's final flush
// finishes in bounded time, and the IO pool neither grows past its cap nor restarts threads
// between bursts of buffer writes (a long import once started thousands and closed in 20+
// minutes with every pool thread blocked on the segment accountant).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db_harness.hpp"
#include "file_io.hpp"
#include "pagecache/segment.hpp"
#include "threadpool.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

constexpr std::uint64_t kPoolCap = threadpool::kMaxThreads;

// The accountant-level tests' running configuration: 1 KiB segments.
constexpr std::uint64_t S = 1024;
RunningConfig small_segment_config(const ScratchDir& dir) {
    Config config;
    config.path(dir.path()).segment_size(S);
    return *open_running_config(config);
}


TEST(CloseTest, SmallSyncedBatchesThenDropIsBoundedAndKeepsEveryWrite) {
    ScratchDir dir;
    constexpr int kWriters = 4, kRounds = 600, kKeys = 400;
    const std::uint64_t started_before = threadpool::started_thread_count();
    std::vector<std::string> last(kKeys);
    std::mutex last_mu;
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
                    if (round % 10 == 0) {
                        ASSERT_TRUE(t.flush().has_value());
                    }
                    std::lock_guard lock(last_mu);
                    for (auto& [key, value] : wrote) last[key] = value;
                }
            });
        for (auto& w : writers) w.join();
        EXPECT_LE(threadpool::thread_count(), kPoolCap);
    }
    // The close once hung for over 20 minutes (a hang is left to the test runner's timeout);
    // what kept it stuck, the pool's threads, is counted below.
    // The pool keeps the threads it grew during the run instead of retiring and restarting
    // them between bursts: at most one full pool's worth were ever started.
    EXPECT_LE(threadpool::started_thread_count() - started_before, kPoolCap);

    Db db = open_db(db_config(dir.path(), 4096));
    KvModel expected;
    for (int k = 0; k < kKeys; ++k)
        if (!last[k].empty()) expected[fmt::format("key{:04}", k)] = last[k];
    EXPECT_EQ(contents(db.default_tree()), expected);
}

// A tail truncation queued behind IO jobs that cannot finish (every pool thread busy, the
// pool at its cap) is run by whoever needs it settled: opening the accountant, which frees and
// truncates empty trailing segments, does not wait for a pool thread. (Waiting there, or in
// the slot handout under the accountant's mutex, hung the engine once every pool thread was
// blocked on that mutex.)
TEST(CloseTest, QueuedTailTruncationDoesNotWaitForASaturatedPool) {
    ScratchDir dir;
    RunningConfig running = small_segment_config(dir);
    ASSERT_TRUE(running.file->set_len(4 * S).has_value());
    // Pages in segments 0 and 2; segments 1 and 3 free, so segment 3 is cut off the tail.
    Snapshot snap;
    snap.pt.resize(3, PageState{PageState::Free{20, DiskPtr::inline_at(20)}});
    for (std::uint64_t k : {0u, 2u})
        snap.pt[k] = PageState{PageState::Present{{static_cast<Lsn>(k * S + 20), DiskPtr::inline_at(k * S + 20), 100}, {}}};

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<ResultSlot<int>> blocked;
    auto block = [&] { blocked.push_back(*threadpool::spawn([released] { released.wait(); return 0; })); };
    while (threadpool::thread_count() < kPoolCap) {
        block();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 8; ++i) block();  // queued behind the busy threads

    auto started = std::async(std::launch::async, [&] {
        return SegmentAccountant::start(running, snap, std::make_shared<SegmentCleaner>()).has_value();
    });
    // Had it waited for the queued truncation, it would wait until the release below: the two
    // minutes only stop that hang, so a slow machine cannot fail the test.
    const bool in_time = started.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(in_time) << "the accountant waited for a queued truncation";
    EXPECT_TRUE(started.get());
    EXPECT_EQ(*running.file->len(), 3 * S);
    for (auto& slot : blocked) EXPECT_EQ(slot.wait(), 0);
}

// An IO job's stabilization request never waits for the accountant's mutex: the holder
// serves it as it releases the mutex.
TEST(CloseTest, StabilizationRequestIsServedByTheMutexHolder) {
    ScratchDir dir;
    RunningConfig running = small_segment_config(dir);
    auto sa = SegmentAccountant::start(running, Snapshot{}, std::make_shared<SegmentCleaner>());
    ASSERT_TRUE(sa.has_value());
    ASSERT_TRUE(sa->next(0).has_value());
    ASSERT_TRUE(sa->next(static_cast<Lsn>(S)).has_value());
    SharedAccountant shared(std::move(*sa));

    std::promise<void> holding, release;
    auto holder = std::async(std::launch::async, [&] {
        shared.with_lock([&](SegmentAccountant&) {
            holding.set_value();
            release.get_future().wait();
        });
    });
    holding.get_future().wait();
    auto requested = std::async(std::launch::async, [&] { return shared.request_stabilize(static_cast<Lsn>(2 * S + 5)); });
    // Had it waited for the mutex, it would wait until the release below: the two minutes only
    // stop that hang.
    const bool in_time = requested.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    release.set_value();
    holder.get();
    EXPECT_TRUE(in_time) << "the request waited for the mutex";
    EXPECT_TRUE(requested.get().has_value());
    // Served on release: the first segment is wholly stable and no longer active.
    shared.with_lock([&](SegmentAccountant& a) {
        EXPECT_EQ(a.max_stabilized_lsn(), static_cast<Lsn>(S));
        EXPECT_FALSE(a.segments()[0].is_active()) << a.segments()[0].debug();
    });
}

}  // namespace
}  // namespace kiln
