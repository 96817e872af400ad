// Segment accountant: slot handout and reuse, deactivation, the cleaning threshold, tail
// truncation, tail pressure and blob removal, as one table of scenarios over a real data file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "file_io.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/segment.hpp"
#include "threadpool.hpp"
#include "test_util.hpp"

namespace kiln {
namespace {

using testing::ScratchDir;

constexpr std::uint64_t S = 1024;

struct World {
    ScratchDir dir;
    RunningConfig running;
    std::shared_ptr<SegmentCleaner> cleaner = std::make_shared<SegmentCleaner>();
    std::optional<SegmentAccountant> sa;

    // A data file of `file_segments` segments and a snapshot placing one fragment of
    // `frag_size` bytes for page k in each listed segment k (unlisted page ids below the last
    // are free, their 32-byte markers in segment 0).
    // `before_start` may write into the data file before the accountant starts over it.
    World(std::uint64_t file_segments, std::vector<std::uint64_t> fragment_segments,
          std::uint64_t frag_size = 600, std::function<void(DataFile&)> before_start = {}) {
        Config config;
        config.path(dir.path()).segment_size(S);
        running = *open_running_config(config);
        EXPECT_TRUE(running.file->set_len(file_segments * S).has_value());
        if (before_start) before_start(*running.file);
        Snapshot snap;
        for (std::uint64_t k : fragment_segments) {
            PageId pid = k;
            if (snap.pt.size() <= pid) snap.pt.resize(pid + 1, PageState{PageState::Free{20, DiskPtr::inline_at(20)}});
            Lsn lsn = static_cast<Lsn>(k * S + 20);
            snap.pt[pid] = PageState{PageState::Present{{lsn, DiskPtr::inline_at(k * S + 20), frag_size}, {}}};
        }
        auto started = SegmentAccountant::start(running, snap, cleaner);
        EXPECT_TRUE(started.has_value());
        sa.emplace(std::move(*started));
    }
    std::uint64_t file_len() { return *running.file->len(); }
    static CacheInfo at(std::uint64_t segment, std::uint64_t offset_in_segment, std::uint64_t size,
                        std::optional<Lsn> blob = std::nullopt) {
        Lsn lsn = static_cast<Lsn>(segment * S + offset_in_segment);
        CacheInfo ci;
        ci.lsn = lsn;
        ci.log_size = size;
        ci.pointer = blob ? DiskPtr::blob_at(segment * S + offset_in_segment, *blob)
                          : DiskPtr::inline_at(segment * S + offset_in_segment);
        return ci;
    }
};

template <class T>
const T& state(const SegmentAccountant& sa, std::size_t idx) {
    return std::get<T>(sa.segments().at(idx).v);
}

struct Scenario {
    std::string name;
    std::function<void()> run;
};

TEST(SegmentAccountantTest, Scenarios) {
    const std::vector<Scenario> scenarios = {
        {"fresh file hands out growing offsets", [] {
             World w(0, {});
             EXPECT_EQ(*w.sa->next(0), 0u);
             EXPECT_EQ(*w.sa->next(S), S);
             EXPECT_EQ(*w.sa->next(2 * S), 2 * S);
             EXPECT_EQ(w.sa->tip(), 3 * S);
             EXPECT_TRUE(w.sa->segments()[1].is_active());
             EXPECT_EQ(w.sa->ordering().at(static_cast<Lsn>(S)), S);
         }},
        {"freed slots are reused smallest first before growing", [] {
             World w(4, {0, 3});
             EXPECT_EQ(w.sa->free_list(), (std::set<LogOffset>{S, 2 * S}));
             EXPECT_EQ(w.sa->tip(), 4 * S);
             EXPECT_EQ(*w.sa->next(4 * S), S);
             EXPECT_EQ(*w.sa->next(5 * S), 2 * S);
             EXPECT_EQ(*w.sa->next(6 * S), 4 * S);
         }},
        {"start frees a segment without rewriting what it held", [] {
             // A stale segment image in the free slot 1 (slot 2 keeps it from being cut off).
             const std::vector<std::uint8_t> stale(S, 0xAB);
             World w(3, {0, 2}, 600, [&](DataFile& file) { ASSERT_TRUE(file.pwrite_all(stale, S).has_value()); });
             EXPECT_EQ(w.sa->free_list(), (std::set<LogOffset>{S}));
             std::vector<std::uint8_t> read(S);
             ASSERT_TRUE(w.running.file->pread_exact(read, S).has_value());
             EXPECT_EQ(read, stale);
         }},
        {"freeing the last two segments truncates only the last", [] {
             World w(4, {0, 1});
             EXPECT_EQ(w.sa->free_list(), (std::set<LogOffset>{2 * S}));
             EXPECT_EQ(w.sa->tip(), 3 * S);
             EXPECT_EQ(w.file_len(), 3 * S);
         }},
        {"three empty trailing segments leave tip two segments lower", [] {
             World w(5, {0, 1});
             EXPECT_EQ(w.sa->tip(), 3 * S);
             EXPECT_EQ(w.sa->free_list(), (std::set<LogOffset>{2 * S}));
             EXPECT_EQ(w.file_len(), 3 * S);
             EXPECT_EQ(*w.sa->next(5 * S), 2 * S);
             EXPECT_EQ(*w.sa->next(6 * S), 3 * S);
         }},
        {"stabilize inside the first segment and repeated values change nothing", [] {
             World w(1, {0});
             ASSERT_TRUE(w.sa->stabilize(500).has_value());
             EXPECT_EQ(w.sa->max_stabilized_lsn(), -1);
             EXPECT_TRUE(w.sa->segments()[0].is_active());
             ASSERT_TRUE(w.sa->next(S).has_value());
             ASSERT_TRUE(w.sa->stabilize(static_cast<Lsn>(2 * S + 5)).has_value());
             EXPECT_EQ(w.sa->max_stabilized_lsn(), static_cast<Lsn>(S));
             EXPECT_TRUE(w.sa->segments()[0].is_inactive());
             ASSERT_TRUE(w.sa->stabilize(static_cast<Lsn>(2 * S + 5)).has_value());
             EXPECT_EQ(w.sa->max_stabilized_lsn(), static_cast<Lsn>(S));
         }},
        {"fifty percent live drains, fifty-one percent stays inactive", [] {
             World half(2, {0}, 512);
             World more(2, {0}, 523);
             for (World* w : {&half, &more}) {
                 ASSERT_TRUE(w->sa->next(S).has_value());
                 ASSERT_TRUE(w->sa->stabilize(static_cast<Lsn>(2 * S)).has_value());
             }
             EXPECT_TRUE(half.sa->segments()[0].is_draining()) << half.sa->segments()[0].debug();
             EXPECT_EQ(half.cleaner->contents().at(0), (std::set<PageId>{0}));
             EXPECT_TRUE(more.sa->segments()[0].is_inactive());
             EXPECT_TRUE(more.cleaner->contents().empty());
         }},
        {"replacement of an inactive page drains then frees once the replacer is inactive", [] {
             World w(2, {0}, 600);
             ASSERT_EQ(*w.sa->next(S), S);
             // Stable inside segment 1: only segment 0 is wholly durable.
             ASSERT_TRUE(w.sa->stabilize(static_cast<Lsn>(S + 5)).has_value());
             ASSERT_TRUE(w.sa->segments()[0].is_inactive());
             // Page 0 moves to segment 1 (active): segment 0 drains and waits for segment 1.
             auto old = World::at(0, 20, 600);
             auto fresh = World::at(1, 40, 600);
             ASSERT_TRUE(w.sa->mark_replace(0, fresh.lsn, std::vector<CacheInfo>{old}, fresh).has_value());
             EXPECT_TRUE(w.sa->segments()[0].is_free());
             EXPECT_FALSE(w.sa->free_list().contains(0));
             EXPECT_TRUE(state<SegActive>(*w.sa, 1).can_free_upon_deactivation.contains(0));
             ASSERT_EQ(*w.sa->next(2 * S), 2 * S);
             ASSERT_TRUE(w.sa->stabilize(static_cast<Lsn>(2 * S + 5)).has_value());
             EXPECT_TRUE(w.sa->free_list().contains(0));
             EXPECT_FALSE(w.sa->ordering().contains(0));
             EXPECT_EQ(*w.sa->next(3 * S), 0u);
         }},
        {"same-segment replacement lowers live bytes without counting a replaced page", [] {
             World w(1, {0}, 100);
             auto first = World::at(0, 20, 100);
             auto second = World::at(0, 200, 80);
             ASSERT_TRUE(w.sa->mark_replace(0, second.lsn, std::vector<CacheInfo>{first}, second).has_value());
             const auto& active = state<SegActive>(*w.sa, 0);
             EXPECT_TRUE(active.deferred_replaced_pids.empty());
             EXPECT_EQ(active.deferred_replaced_rss, 100u);
             EXPECT_EQ(active.rss, 180u);
             ASSERT_TRUE(w.sa->next(S).has_value());
             ASSERT_TRUE(w.sa->stabilize(static_cast<Lsn>(2 * S)).has_value());
             // 80 live bytes of 1024: drains, page 0 still lives here.
             EXPECT_TRUE(w.sa->segments()[0].is_draining());
             EXPECT_EQ(w.cleaner->contents().at(0), (std::set<PageId>{0}));
         }},
        {"six inactive and six free force nothing; seven free drain the highest inactive", [] {
             World six(12, {0, 1, 2, 3, 4, 5});
             World seven(13, {0, 1, 2, 3, 4, 5});
             for (World* w : {&six, &seven}) {
                 ASSERT_TRUE(w->sa->next(static_cast<Lsn>(6 * S)).has_value());
                 ASSERT_TRUE(w->sa->stabilize(static_cast<Lsn>(7 * S)).has_value());
             }
             for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(six.sa->segments()[i].is_inactive()) << i;
             for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(seven.sa->segments()[i].is_inactive()) << i;
             EXPECT_TRUE(seven.sa->segments()[5].is_draining());
             EXPECT_EQ(seven.cleaner->contents().at(5 * S), (std::set<PageId>{5}));
         }},
        {"tail pressure leaves the highest inactive segment while one above it drains", [] {
             // Segments 0-5 and 15 hold a page, 6-14 are free. One stabilize deactivates them
             // all: the pressure drains 15, the last segment; segment 5, now the highest inactive
             // one, stays, since moving it frees no tail while 15 drains (moving it anyway is
             // what kept an idle engine rewriting its segments without end).
             World w(16, {0, 1, 2, 3, 4, 5, 15});
             ASSERT_EQ(*w.sa->next(static_cast<Lsn>(16 * S)), 6 * S);
             ASSERT_TRUE(w.sa->stabilize(static_cast<Lsn>(17 * S)).has_value());
             EXPECT_TRUE(w.sa->segments()[15].is_draining()) << w.sa->segments()[15].debug();
             for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(w.sa->segments()[i].is_inactive()) << i;
             EXPECT_EQ(w.cleaner->contents(), (std::map<LogOffset, std::set<PageId>>{{15 * S, {15}}}));
         }},
        {"replaced blobs are removed when the replacing segment deactivates", [] {
             World w(1, {0}, 40);
             std::filesystem::create_directories(w.dir.path() / "blobs");
             ASSERT_TRUE(write_blob(*w.running, 20, MessageKind::BlobNode, std::vector<std::uint8_t>{1}).has_value());
             ASSERT_TRUE(write_blob(*w.running, 60, MessageKind::BlobLink, std::vector<std::uint8_t>{2}).has_value());
             auto base = World::at(0, 20, 40, 20);
             auto link = World::at(0, 60, 40, 60);
             w.sa->mark_link(0, link);
             auto fresh = World::at(0, 100, 40);
             ASSERT_TRUE(w.sa->mark_replace(0, fresh.lsn, std::vector<CacheInfo>{base, link}, fresh).has_value());
             EXPECT_TRUE(std::filesystem::exists(w.running->blob_path(20)));
             ASSERT_TRUE(w.sa->next(S).has_value());
             ASSERT_TRUE(w.sa->stabilize(static_cast<Lsn>(2 * S)).has_value());
             EXPECT_FALSE(std::filesystem::exists(w.running->blob_path(20)));
             EXPECT_FALSE(std::filesystem::exists(w.running->blob_path(60)));
         }},
        {"a single blob fragment replaced by its rewrite keeps the blob", [] {
             World w(1, {0}, 40);
             std::filesystem::create_directories(w.dir.path() / "blobs");
             ASSERT_TRUE(write_blob(*w.running, 20, MessageKind::BlobNode, std::vector<std::uint8_t>{1}).has_value());
             auto base = World::at(0, 20, 40, 20);
             auto rewrite = World::at(0, 100, 40, 20);
             ASSERT_TRUE(w.sa->mark_replace(0, rewrite.lsn, std::vector<CacheInfo>{base}, rewrite).has_value());
             ASSERT_TRUE(w.sa->next(S).has_value());
             ASSERT_TRUE(w.sa->stabilize(static_cast<Lsn>(2 * S)).has_value());
             EXPECT_TRUE(std::filesystem::exists(w.running->blob_path(20)));
         }},
        {"a replacement deferred behind a holder applies as the holder lets go", [] {
             // Page 0 is all segment 0 holds, 400 of 1024 bytes: it drains once inactive.
             World w(2, {0}, 400);
             ASSERT_EQ(*w.sa->next(S), S);
             ASSERT_TRUE(w.sa->stabilize(static_cast<Lsn>(S + 5)).has_value());
             ASSERT_TRUE(w.sa->segments()[0].is_draining());
             SharedAccountant shared(std::move(*w.sa));
             // The cleaner moves the page while another thread holds the mutex, and nothing is
             // written afterwards: no later write or stabilization would apply the move.
             shared.with_lock([&](SegmentAccountant& sa) {
                 std::thread mover([&] {
                     auto old = World::at(0, 20, 400);
                     auto moved = World::at(1, 40, 400);
                     EXPECT_TRUE(shared.sa_mark_replace(0, moved.lsn, std::vector<CacheInfo>{old}, moved).has_value());
                 });
                 mover.join();
                 EXPECT_TRUE(sa.segments()[0].is_draining());
             });
             shared.with_lock([](SegmentAccountant& sa) {
                 EXPECT_TRUE(sa.segments()[0].is_free()) << sa.segments()[0].debug();
                 EXPECT_TRUE(state<SegActive>(sa, 1).can_free_upon_deactivation.contains(0));
             });
         }},
        {"deferred operations apply when the lock holder drains", [] {
             World w(1, {0}, 40);
             SharedAccountant shared(std::move(*w.sa));
             shared.sa_defer_mark_link(7, World::at(0, 300, 50));
             shared.with_lock([](SegmentAccountant& sa) {
                 EXPECT_FALSE(state<SegActive>(sa, 0).pids.contains(7));
             });
             ASSERT_TRUE(shared.drain_and_stabilize(10).has_value());
             shared.with_lock([](SegmentAccountant& sa) {
                 EXPECT_TRUE(state<SegActive>(sa, 0).pids.contains(7));
                 EXPECT_EQ(state<SegActive>(sa, 0).rss, 90u);
             });
         }},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        s.run();
    }
}

// The live pages of an inactive segment after removals in any order, repeated, and of pages it
// never held; and the cleaner, which hands out each page of each added segment exactly once,
// in order, however its entries come and go.
TEST(SegmentAccountantTest, LivePagesAndTheCleanersQueue) {
    struct Case {
        std::vector<PageId> removed;
        std::set<PageId> live;
    };
    const std::vector<PageId> held = {3, 5, 8, 13, 21};
    const Case cases[] = {
        {{}, {3, 5, 8, 13, 21}},
        {{21, 3}, {5, 8, 13}},
        {{8, 8, 8}, {3, 5, 13, 21}},
        {{4, 22, 0, 13}, {3, 5, 8, 21}},
        {{21, 13, 8, 5, 3, 3}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.removed));
        ShrinkingPidSet pids(held);
        for (PageId pid : c.removed) pids.erase(pid);
        EXPECT_EQ(pids.live(), c.live);
        EXPECT_EQ(pids.size(), c.live.size());
    }

    SegmentCleaner cleaner;
    EXPECT_EQ(cleaner.pop(), std::nullopt);
    cleaner.add(2 * S, {7, 4});
    cleaner.add(S, {9});
    using Item = std::optional<std::pair<PageId, LogOffset>>;
    EXPECT_EQ(cleaner.pop(), (Item{{9, S}}));
    EXPECT_EQ(cleaner.pop(), (Item{{4, 2 * S}}));
    cleaner.remove(2 * S);
    EXPECT_EQ(cleaner.pop(), std::nullopt);
    cleaner.add(3 * S, {1});
    EXPECT_EQ(cleaner.pop(), (Item{{1, 3 * S}}));
    EXPECT_EQ(cleaner.pop(), std::nullopt);
    EXPECT_EQ(cleaner.pop(), std::nullopt);
    cleaner.add(2 * S, {6});
    EXPECT_EQ(cleaner.pop(), (Item{{6, 2 * S}}));
}

// The background cleaner's wait for a backlog ends in each of its three ways: enough segments
// wait (already, or added by another thread while it waits with a quiet spell far longer than
// the test), no segment comes for a whole quiet spell, or the stop is set and the waiter woken.
TEST(SegmentAccountantTest, TheCleanersBacklogWaitEndsAtItsCountAQuietSpellOrTheStop) {
    using namespace std::chrono_literals;
    constexpr auto kNever = std::chrono::milliseconds(std::chrono::hours(1));
    struct Case {
        const char* name;
        std::size_t waiting, added_meanwhile, count;
        std::chrono::milliseconds quiet;
        bool stop;
        std::size_t waiting_after;
    };
    const Case cases[] = {
        {"count reached before the wait", 2, 0, 2, kNever, false, 2},
        {"count reached by segments added meanwhile", 1, 3, 4, kNever, false, 4},
        {"a quiet spell", 1, 0, 5, 1ms, false, 1},
        {"the stop", 1, 0, 5, kNever, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentCleaner cleaner;
        std::atomic<bool> stop{false};
        LogOffset next = S;
        for (std::size_t i = 0; i < c.waiting; ++i, next += S) cleaner.add(next, {PageId{1}});
        std::thread other([&] {
            for (std::size_t i = 0; i < c.added_meanwhile; ++i, next += S) {
                std::this_thread::sleep_for(1ms);
                cleaner.add(next, {PageId{1}});
            }
            if (c.stop) {
                stop.store(true, std::memory_order_release);
                cleaner.wake_all();
            }
        });
        cleaner.wait_for_backlog(stop, c.count, c.quiet);
        other.join();
        EXPECT_EQ(cleaner.segments(), c.waiting_after);
    }
}

// A start that frees tail segments queues their truncations and settles them itself when the
// pool is slow to (a loaded machine). The items left in the queue must not hold the data file
// and its lock: the directory opens again as soon as its owners are gone.
TEST(SegmentAccountantTest, TruncationsSettledBeforeThePoolRunsThemLeaveTheFileUnlocked) {
    ASSERT_TRUE(threadpool::spawn([] { return 0; })->wait().has_value());  // the pool is up
    const auto threads = static_cast<int>(threadpool::live_thread_count());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    std::vector<ResultSlot<int>> holders;
    for (int i = 0; i < threads; ++i)
        holders.push_back(*threadpool::spawn([&holding, released] {
            holding.fetch_add(1);
            released.wait();
            return 0;
        }));
    while (holding.load() < threads) std::this_thread::yield();
    World w(4, {0});
    EXPECT_EQ(w.file_len(), 2 * S);
    w.sa.reset();
    w.running = RunningConfig{};
    Config config;
    config.path(w.dir.path()).segment_size(S);
    auto again = open_running_config(config);
    EXPECT_TRUE(again.has_value()) << again.error().to_string();
    release.set_value();
    for (auto& h : holders) EXPECT_EQ(h.wait(), std::optional<int>(0));
}

TEST(SegmentAccountantDeathTest, UnalignedNextStops) {
    World w(0, {});
    EXPECT_DEATH((void)w.sa->next(5), "");
}

}  // namespace
}  // namespace kiln
