// The flusher: a failed periodic fsync becomes the engine-wide error, so no later write or
// flush can report success over bytes the kernel may have dropped. The background cleaner:
// it moves pages out of draining segments while a batch or transaction holds the gate.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/log.hpp"
#include "concurrency_control.hpp"
#include "db_harness.hpp"
#include "flusher.hpp"
#include "page_cache_harness.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

TEST(FlusherTest, FailedPeriodicSyncFailsEveryLaterWriteAndFlush) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path(), 4096, 20));
    const Tree& t = db.default_tree();
    ASSERT_TRUE(t.insert("before", "1").has_value());
    ASSERT_TRUE(db.flush().has_value());

    base::log::CaptureSink capture(base::log::Level::Error);
    flusher_testing::fail_next_sync(Error::io_custom(IoErrorKind::Other, "injected fsync failure"));
    // The flusher's next period (20 ms) fails; the two minutes only stop a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!db.config()->global_error->is_set() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(db.config()->global_error->is_set());
    EXPECT_TRUE(capture.contains(base::log::Level::Error,
                                 "failed to fsync from periodic flush thread: IO error: injected fsync failure"));

    auto write = t.insert("after", "2");
    ASSERT_FALSE(write.has_value());
    EXPECT_NE(write.error().to_string().find("injected fsync failure"), std::string::npos);
    auto flushed = db.flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_NE(flushed.error().to_string().find("injected fsync failure"), std::string::npos);
    Batch b;
    b.insert("batched", "3");
    EXPECT_FALSE(t.apply_batch(b).has_value());
}

// Page writes made while this thread holds the gate exclusively, as a unit's apply does: the
// flusher cannot clean meanwhile. Freeing two of every three pages leaves the segments that
// hold the others sparse, and fresh pages written after them move the stable mark past them,
// so that they start draining; no write takes a cleaning step here (allocations and frees take
// none), so only the background cleaner can empty them. Each kept page must read back its
// contents, also after a restart. With `out_of_memory` moves made to run out of memory, the
// cleaner keeps going: it puts each such page back and moves it later.
void empties_draining_segments_while_the_gate_is_held(int out_of_memory) {
    base::log::CaptureSink capture(base::log::Level::Warn);
    ScratchDir dir;
    Config config;
    // The flusher's first cycle comes at once and then it sleeps through the test.
    config.path(dir.path()).segment_size(4096).cache_capacity(1 << 20).flush_every_ms(60'000);
    std::map<PageId, Model> kept;
    {
        auto ctx = Context::open(config);
        ASSERT_TRUE(ctx.has_value()) << ctx.error().to_string();
        PageCache& pc = (*ctx)->pagecache();
        auto draining = [&] {
            std::size_t n = 0;
            pc.log().iobufs().accountant().with_lock([&](SegmentAccountant& sa) {
                for (const auto& segment : sa.segments()) n += segment.is_draining();
            });
            return n;
        };
        // Page writes each under a guard of their own: a guard held throughout would hold back
        // the stable mark the segment headers record.
        std::vector<PageId> written;
        auto write_pages = [&](int count, int keep_every) {
            for (int i = 0; i < count; ++i) {
                EpochGuard guard;
                Model contents{{"key", fmt::format("{:0>100}", i)}};
                auto allocated = pc.allocate(Update{node_of(contents)}, guard);
                ASSERT_TRUE(allocated.has_value());
                written.push_back(allocated->first);
                if (i % keep_every == 0) kept[allocated->first] = contents;
                if (i % 10 == 9) {
                    ASSERT_TRUE(pc.log().flush().has_value());
                }
            }
            ASSERT_TRUE(pc.log().flush().has_value());
        };
        auto gate = ConcurrencyControl::global().write();
        flusher_testing::fail_next_rewrites(out_of_memory);
        ASSERT_NO_FATAL_FAILURE(write_pages(240, 3));
        for (PageId pid : written) {
            if (kept.contains(pid)) continue;
            EpochGuard guard;
            auto view = pc.get(pid, guard);
            ASSERT_TRUE(view.has_value() && view->has_value());
            auto freed = pc.free(pid, **view, guard);
            ASSERT_TRUE(freed.has_value() && freed->ok);
        }
        ASSERT_NO_FATAL_FAILURE(write_pages(120, 1));
        // Where cleaning stands, for a hang: the segments in use and the pages still queued.
        auto cleaning_state = [&] {
            std::string out;
            pc.log().iobufs().accountant().with_lock([&](SegmentAccountant& sa) {
                for (std::size_t i = 0; i < sa.segments().size(); ++i)
                    if (!sa.segments()[i].is_free()) out += fmt::format("\n  segment {}: {}", i, sa.segments()[i].debug());
            });
            for (const auto& [offset, pids] : pc.log().iobufs().cleaner()->contents())
                out += fmt::format("\n  cleaner's queue at {}: {} pages", offset, pids.size());
            return out;
        };
        // The loop ends once the cleaner has emptied them; the two minutes only stop a hang, and
        // end it before the test runner's timeout would, with the state it stopped in.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (draining() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(draining(), 0u) << cleaning_state();
        int starved = 0;
        for (const auto& record : capture.records())
            starved += record.message.find("out of memory moving page") != std::string::npos;
        EXPECT_EQ(starved, out_of_memory);
        EpochGuard guard;
        for (const auto& [pid, contents] : kept) {
            auto view = pc.get(pid, guard);
            ASSERT_TRUE(view.has_value() && view->has_value());
            EXPECT_EQ(model_of((*view)->as_node()), contents) << "pid " << pid;
        }
    }
    auto again = Context::open(config);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EpochGuard guard;
    for (const auto& [pid, contents] : kept) {
        auto view = (*again)->pagecache().get(pid, guard);
        ASSERT_TRUE(view.has_value() && view->has_value());
        EXPECT_EQ(model_of((*view)->as_node()), contents) << "pid " << pid << " after a restart";
    }
}

TEST(CleanerTest, EmptiesDrainingSegmentsWhileTheGateIsHeld) {
    empties_draining_segments_while_the_gate_is_held(0);
}

TEST(CleanerTest, PutsBackAPageItHadNoMemoryToMoveAndMovesItLater) {
    empties_draining_segments_while_the_gate_is_held(5);
}

}  // namespace
}  // namespace kiln
