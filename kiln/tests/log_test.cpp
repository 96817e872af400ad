// Log write path: stability intervals, rolling, batch manifests, blob failures, and a
// concurrent stress decoded independently from the data file.
#include "log_harness.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "pagecache/header.hpp"
#include "pagecache/iterator.hpp"

namespace kiln {
namespace {

using testing::LogWorld;
using testing::run_stress;
using testing::set_link;

TEST(StabilityIntervalsTest, Cases) {
    struct Step {
        Lsn whence;
        std::uint64_t len;
        std::optional<Lsn> published;
    };
    struct Case {
        std::string name;
        std::vector<std::pair<Lsn, Lsn>> batches;
        std::vector<Step> steps;
        Lsn final_stable;
    };
    const std::vector<Case> cases = {
        {"in order", {}, {{0, 100, 99}, {100, 50, 149}}, 149},
        {"out of order waits then jumps", {}, {{100, 50, 99 - 100}, {0, 100, 149}}, 149},
        {"adjacent either way merge", {}, {{200, 10, -1}, {100, 100, -1}, {0, 100, 209}}, 209},
        {"gap stays", {}, {{0, 10, 9}, {20, 10, 9}}, 9},
        {"batch holds below its manifest", {{50, 300}}, {{0, 100, 49}, {100, 150, 49}, {250, 51, 300}}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StabilityIntervals intervals(-1);
        for (auto [low, high] : c.batches) intervals.insert_batch(low, high);
        for (const auto& s : c.steps) {
            auto published = intervals.mark_interval(s.whence, s.len);
            if (c.batches.empty()) {
                EXPECT_EQ(published.value_or(-1), *s.published);
            } else {
                EXPECT_EQ(published.value_or(-1), *s.published);
            }
        }
        EXPECT_EQ(intervals.stable_lsn(), c.final_stable);
    }
}

TEST(StabilityIntervalsDeathTest, MarkingTwiceIsFatal) {
    StabilityIntervals intervals(-1);
    intervals.mark_interval(0, 10);
    EXPECT_DEATH(intervals.mark_interval(5, 10), "");
    EXPECT_DEATH(intervals.mark_interval(20, 0), "");
}


TEST(LogTest, FlushOfAnEmptyLogReturnsAtOnce) {
    LogWorld w(4096);
    auto r = w.log->flush();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0);
}

TEST(LogTest, RollingAFreshSegmentWritesItsHeaderAndAnEmptyContinuationNothing) {
    LogWorld w(4096);
    auto rolled = w.log->roll();
    ASSERT_TRUE(rolled.has_value());
    EXPECT_EQ(*rolled, 20u);
    // The successor continues the segment at offset 20 with nothing reserved.
    auto again = w.log->roll();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
}

TEST(LogTest, CompletedMessageBecomesStableAndDecodes) {
    LogWorld w(4096);
    auto res = w.log->reserve(LogKind::Link, 7, set_link("k", 10));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->lsn(), 20);
    EXPECT_EQ(res->pointer(), DiskPtr::inline_at(20));
    auto done = res->complete();
    ASSERT_TRUE(done.has_value());
    auto flushed = w.log->flush();
    ASSERT_TRUE(flushed.has_value());
    EXPECT_GT(*flushed, 0);
    EXPECT_EQ(w.log->iobufs().stable_lsn(), w.log->iobufs().max_reserved_lsn());
    auto decoded = testing::decode_log(w.running->db_path(), 4096, w.log->iobufs().stable_lsn());
    EXPECT_TRUE(decoded.faults.empty()) << decoded.faults.front();
    ASSERT_EQ(decoded.messages.size(), 1u);
    EXPECT_EQ(decoded.messages.at(20).kind, 10);
    EXPECT_EQ(decoded.messages.at(20).pid, 7u);
}

TEST(LogTest, FullSegmentIsCappedAndTheLogContinuesInTheNext) {
    const std::uint64_t S = 1024;
    LogWorld w(S);
    // 200-byte values: messages of ~210 bytes; the fifth does not fit in the first segment.
    std::vector<Lsn> lsns;
    for (int i = 0; i < 6; ++i) {
        auto r = w.log->reserve(LogKind::Link, 10 + i, set_link("k", 200));
        ASSERT_TRUE(r.has_value());
        lsns.push_back(r->lsn());
        ASSERT_TRUE(r->complete().has_value());
    }
    EXPECT_EQ(lsns[4], static_cast<Lsn>(S + 20));
    ASSERT_TRUE(w.log->flush().has_value());
    auto decoded = testing::decode_log(w.running->db_path(), S, w.log->iobufs().stable_lsn());
    EXPECT_TRUE(decoded.faults.empty()) << decoded.faults.front();
    EXPECT_EQ(decoded.messages.size(), 6u);
    EXPECT_EQ(decoded.messages.at(lsns[4]).lid, S + 20);
}

TEST(LogTest, BatchManifestHoldsStabilityUntilSealed) {
    const std::uint64_t S = 4096;
    LogWorld w(S);
    auto before = w.log->reserve(LogKind::Link, 3, set_link("a", 5));
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(before->complete().has_value());
    auto manifest = w.log->reserve_batch_manifest();
    ASSERT_TRUE(manifest.has_value());
    const Lsn manifest_lsn = manifest->lsn();
    auto later = w.log->reserve(LogKind::Link, 4, set_link("b", 5));
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(later->lsn(), manifest_lsn);
    ASSERT_TRUE(later->complete().has_value());
    const Lsn later_end = w.log->iobufs().max_reserved_lsn();
    w.log->iobufs().insert_batch(manifest_lsn, later_end);
    // Make the later buffer durable: the manifest's buffer is still unwritten (one writer).
    {
        EpochGuard guard;
        ASSERT_TRUE(w.log->iobufs().roll_iobuf(guard).has_value());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(w.log->iobufs().stable_lsn(), manifest_lsn);
    ASSERT_TRUE(manifest->seal_batch(later_end).has_value());
    ASSERT_TRUE(w.log->flush().has_value());
    EXPECT_GE(w.log->iobufs().stable_lsn(), later_end);
    auto decoded = testing::decode_log(w.running->db_path(), S, w.log->iobufs().stable_lsn());
    EXPECT_TRUE(decoded.faults.empty());
    const auto& m = decoded.messages.at(manifest_lsn);
    EXPECT_EQ(m.kind, 3);
    EXPECT_EQ(m.pid, BATCH_MANIFEST_PID);
    EXPECT_EQ(static_cast<Lsn>(testing::le(m.payload.data(), 8)), later_end);
}

TEST(LogTest, FailedBlobWriteCancelsTheSlotAndReturnsTheError) {
    const std::uint64_t S = 4096;
    LogWorld w(S);
    std::filesystem::remove_all(w.running->get_path() / "blobs");
    auto r = w.log->reserve(LogKind::Replace, 9, set_link("big", 2000));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_io());
    ASSERT_TRUE(w.log->flush().has_value());
    auto decoded = testing::decode_log(w.running->db_path(), S, w.log->iobufs().stable_lsn());
    EXPECT_TRUE(decoded.faults.empty());
    ASSERT_EQ(decoded.messages.size(), 1u);
    EXPECT_EQ(decoded.messages.begin()->second.kind, 1);  // Canceled
}

// Segment headers record the stable lsn when a segment starts; a clean close records the one it
// reached, so that what the newest segment holds is vouched for and damage there cannot pass
// for a torn tail.
TEST(LogTest, AClosedLogLeavesItsStableLsnInASegmentHeader) {
    const std::uint64_t S = 1024;
    LogWorld w(S);
    for (int i = 0; i < 16; ++i) {
        auto r = w.log->reserve(LogKind::Link, 10 + i, set_link("k", 150));
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->complete().has_value());
    }
    ASSERT_TRUE(w.log->flush().has_value());
    const Lsn stable = w.log->iobufs().stable_lsn();
    ASSERT_GT(stable, static_cast<Lsn>(2 * S));
    const auto db = w.running->db_path();
    w.log.reset();
    auto file = *read_whole_file(db);
    Lsn recorded = -1;
    for (std::uint64_t slot = 0; slot + 20 <= file.size(); slot += S) {
        const std::uint8_t* seg = file.data() + slot;
        if (~static_cast<std::uint32_t>(::crc32(0, seg + 4, 16)) != static_cast<std::uint32_t>(testing::le(seg, 4)))
            continue;
        recorded = std::max(recorded, static_cast<Lsn>(testing::le(seg + 12, 8) ^ 0x7FFF'FFFF'FFFF'FFFFull));
    }
    EXPECT_EQ(recorded, stable);
}

// A freed slot keeps the header and messages of the segment that used it. When the segment
// given that slot next has its first buffer held open by a writer while a later buffer of it is
// written, a crash at that moment must not leave the old header over the new bytes: recovery
// would read them as damage of a segment long stable and refuse to open.
TEST(LogTest, ASegmentInAFreedSlotHasItsHeaderOnDiskBeforeALaterBuffer) {
    const std::uint64_t S = 4096;
    LogWorld w(S);
    auto free_slots = [&] {
        return w.log->iobufs().accountant().with_lock([](SegmentAccountant& sa) { return sa.free_list(); });
    };
    // Messages no page owns: each segment is freed once the log is stable past the next one.
    int pid = 10;
    auto write_one = [&]() -> Lsn {
        auto r = w.log->reserve(LogKind::Link, pid++, set_link("k", 100));
        EXPECT_TRUE(r.has_value());
        Lsn lsn = r->lsn();
        EXPECT_TRUE(r->complete().has_value());
        return lsn;
    };
    for (int i = 0; i < 400 && free_slots().empty(); ++i) {
        write_one();
        if (i % 8 == 7) {
            ASSERT_TRUE(w.log->flush().has_value());
        }
    }
    ASSERT_FALSE(free_slots().empty()) << "no segment was freed";
    const LogOffset reused = *free_slots().begin();
    // The first message of the next segment: held open, so its buffer cannot be written.
    const Lsn current = w.log->iobufs().max_reserved_lsn() / static_cast<Lsn>(S);
    std::optional<Reservation> held;
    for (int i = 0; i < 100 && !held; ++i) {
        auto r = w.log->reserve(LogKind::Link, pid++, set_link("k", 100));
        ASSERT_TRUE(r.has_value());
        if (r->lsn() / static_cast<Lsn>(S) > current) held.emplace(std::move(*r));
        else ASSERT_TRUE(r->complete().has_value());
    }
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(held->pointer().lid() - held->pointer().lid() % S, reused) << "the new segment is not in the freed slot";
    const Lsn segment_lsn = held->lsn() - held->lsn() % static_cast<Lsn>(S);
    ASSERT_TRUE(w.log->roll().has_value());
    const Lsn later = write_one();
    ASSERT_TRUE(w.log->roll().has_value());
    // Wait for the later buffer's write: its interval waits above the unwritten first buffer.
    // Up to two minutes, a bound for hangs only: the loop ends once it is written.
    for (int i = 0; i < 24'000; ++i) {
        const auto intervals = w.log->iobufs().intervals_snapshot();
        if (!intervals.fsynced_ranges().empty() && intervals.fsynced_ranges().back().first <= later) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(w.log->iobufs().intervals_snapshot().fsynced_ranges().empty()) << "the later buffer was not written";

    // The crash: the files as they are now, opened elsewhere.
    testing::ScratchDir crashed;
    for (const char* name : {"db", "conf"})
        std::filesystem::copy_file(w.running->get_path() / name, crashed.path() / name);
    auto header = read_segment_header(*w.running.file, reused);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(header->ok);
    EXPECT_EQ(header->lsn, segment_lsn);
    Config config;
    config.path(crashed.path()).segment_size(S);
    auto running = open_running_config(config);
    ASSERT_TRUE(running.has_value()) << running.error().to_string();
    auto iter = recovery_iterator(*running, 0);
    ASSERT_TRUE(iter.has_value()) << iter.error().to_string();
    while (iter->next()) {
    }
    EXPECT_FALSE(iter->failure().has_value()) << iter->failure()->to_string();

    ASSERT_TRUE(held->complete().has_value());
    ASSERT_TRUE(w.log->flush().has_value());
}

// A writer that found the current buffer sealed sleeps until the sealer installs the successor,
// or until the engine records an error instead (the successor may never come then).
TEST(LogTest, AWriterWaitingForASuccessorWakesAtTheInstallAndAtAnEngineError) {
    LogWorld w(4096);
    IoBufs& iobufs = w.log->iobufs();
    for (const bool by_error : {false, true}) {
        const std::uint64_t seen = iobufs.successor_count();
        std::atomic<bool> woke{false};
        std::thread waiter([&] {
            iobufs.wait_for_successor(seen);
            woke = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(woke.load()) << "by_error " << by_error;
        if (by_error) {
            iobufs.record_error_and_wake(Error::io_errno(EIO));
        } else {
            ASSERT_TRUE(w.log->roll().has_value());  // seals the segment's first buffer
        }
        waiter.join();
        EXPECT_TRUE(woke.load());
    }
    // A reservation now fails with the error instead of waiting.
    auto refused = w.log->reserve(LogKind::Link, 7, set_link("k", 10));
    ASSERT_FALSE(refused.has_value());
    auto recorded = w.running->check_global_error();
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(refused.error().to_string(), recorded.error().to_string());
}

// The memory of a written segment serves a later one, with its header pending again; the pool
// keeps no more than its limit, and an area may outlive the log's hold on the pool.
TEST(SegmentAreaPoolTest, AReleasedAreaServesTheNextSegmentUpToTheLimit) {
    auto pool = std::make_shared<SegmentAreaPool>(std::size_t{4} << 20);  // 2 areas kept at most
    auto first = pool->take();
    const std::uint8_t* at = first->data();
    first->header_pending = true;
    first.reset();
    EXPECT_EQ(pool->kept(), 1u);
    auto again = pool->take();
    EXPECT_EQ(again->data(), at);
    EXPECT_FALSE(again->header_pending.load());
    std::vector<std::shared_ptr<SegmentArea>> many;
    for (int i = 0; i < 4; ++i) many.push_back(pool->take());
    many.clear();
    EXPECT_EQ(pool->kept(), 2u);
    pool.reset();
    again.reset();
}

TEST(LogStressTest, ManyThreadsRandomSizesAbortsAndDrops) {
    run_stress(24, 250, 4096);
}

TEST(LogStressTest, TinySegmentsManyRolls) {
    run_stress(12, 150, 1024);
}

}  // namespace
}  // namespace kiln
