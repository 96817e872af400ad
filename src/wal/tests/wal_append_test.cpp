// Appending batches: offsets, one write and one full sync per batch (counted by wrapping the
// system calls), concurrency between appenders, serialisation failures, and a failed write
// that must not leave a partial batch in front of later ones.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "base/log.hpp"
#include "wal/wal.hpp"
#include "wal/wal_format.hpp"
#include "wal_test_support.hpp"
#include "log_syscall_hooks.hpp"

namespace vetchdb {
namespace {

using namespace wal_testing;
using namespace log_hooks;

TEST(WalAppend, OneWriteAndOneSyncPerBatchWhateverItsSize) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    watch(path);
    Unwatch unwatch;

    base::log::CaptureSink capture(base::log::Level::Debug);
    const std::vector<WalRecord> one{{wal::Abort{1}}};
    EXPECT_EQ(wal->append_batch(one).value(), 0u);
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(syncs.load(), 1);
    const std::uint64_t after_one = wal->position();
    EXPECT_EQ(after_one, 8u + one[0].to_json().value().size());
    EXPECT_TRUE(capture.contains(base::log::Level::Debug,
                                 "WAL append_batch: 1 record(s), " + std::to_string(after_one) + " bytes at position 0"));

    const auto big = committed_tx(2, 5, 6, 500);
    EXPECT_EQ(wal->append_batch(big).value(), after_one);
    EXPECT_EQ(writes.load(), 2);
    EXPECT_EQ(syncs.load(), 2);
    EXPECT_EQ(wal->position(), std::filesystem::file_size(path));
    EXPECT_TRUE(capture.contains(base::log::Level::Debug, "WAL append_batch: 502 record(s), "));
}

// An unsynced append writes once and syncs nothing; its frames are read back like any other,
// and the next synced append's one sync covers them too.
TEST(WalAppend, UnsyncedBatchWritesWithoutASyncAndTheNextBatchSyncsIt) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    watch(path);
    Unwatch unwatch;

    const std::vector<WalRecord> abort{{wal::Abort{1}}};
    EXPECT_EQ(wal->append_batch_unsynced(abort).value(), 0u);
    const std::uint64_t after_one = wal->position();
    EXPECT_EQ(wal->append_batch_unsynced(std::vector<WalRecord>{{wal::Abort{2}}}).value(), after_one);
    EXPECT_EQ(writes.load(), 2);
    EXPECT_EQ(syncs.load(), 0);
    EXPECT_EQ(wal->append_batch_unsynced({}).value(), wal->position());
    EXPECT_EQ(writes.load(), 2);

    const auto committed = committed_tx(3, 5, 6, 2);
    const std::uint64_t at = wal->position();
    EXPECT_EQ(wal->append_batch(committed).value(), at);
    EXPECT_EQ(writes.load(), 3);
    EXPECT_EQ(syncs.load(), 1);

    wal.reset();
    std::vector<WalRecord> expected{{wal::Abort{1}}, {wal::Abort{2}}};
    expected.insert(expected.end(), committed.begin(), committed.end());
    EXPECT_EQ(Wal::open(path).value()->read_all().value(), expected);
}

TEST(WalAppend, EmptyBatchTouchesNothing) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    write_file(path, frame(std::string(R"({"Begin":{"tx_id":1,"timestamp":2}})") + std::string(77, ' ')));
    ASSERT_EQ(std::filesystem::file_size(path), 120u);
    auto wal = Wal::open(path).value();
    watch(path);
    Unwatch unwatch;
    EXPECT_EQ(wal->append_batch({}).value(), 120u);
    EXPECT_EQ(writes.load(), 0);
    EXPECT_EQ(syncs.load(), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 120u);
}

TEST(WalAppend, SecondBatchStartsWhereTheFirstEnded) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    const std::vector<WalRecord> first{{wal::Begin{1, 1}}, {wal::InsertNode{1, sample_node(1)}}, {wal::Commit{1, 2}}};
    const std::vector<WalRecord> second{{wal::Begin{2, 3}}, {wal::Abort{2}}};
    std::size_t first_bytes = 0;
    for (const auto& r : first) first_bytes += 8 + r.to_json().value().size();
    const std::uint64_t a = wal->append_batch(first).value();
    const std::uint64_t b = wal->append_batch(second).value();
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, a + first_bytes);
    auto all = wal->read_all().value();
    std::vector<WalRecord> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(all, expected);
}

TEST(WalAppend, UnserialisableRecordWritesNothing) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    Node bad = sample_node(1);
    bad.label = "\xff\xfe";  // not UTF-8: could be written but never read back
    const std::vector<WalRecord> batch{{wal::Begin{1, 1}}, {wal::InsertNode{1, bad}}, {wal::Commit{1, 2}}};
    auto r = wal->append_batch(batch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DbErrorKind::Serialization);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(wal->position(), 0u);
}

TEST(WalAppend, ConcurrentBatchesStayWholeAndInOffsetOrder) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    constexpr int kThreads = 8;
    constexpr int kBatchesEach = 25;
    std::mutex offsets_mutex;
    std::map<std::uint64_t, std::uint64_t> tx_at_offset;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBatchesEach; ++i) {
                const std::uint64_t tx = static_cast<std::uint64_t>(t * 1000 + i + 1);
                auto batch = committed_tx(tx, tx, tx, 1 + (i % 4));
                auto at = wal->append_batch(batch);
                ASSERT_TRUE(at.has_value());
                std::lock_guard lock(offsets_mutex);
                tx_at_offset.emplace(*at, tx);
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(tx_at_offset.size(), std::size_t{kThreads * kBatchesEach});

    // Batches appear in the order of their offsets, each contiguous: Begin, inserts, Commit.
    auto all = wal->read_all().value();
    std::size_t i = 0;
    for (const auto& [offset, tx] : tx_at_offset) {
        ASSERT_LT(i, all.size());
        ASSERT_EQ(std::get<wal::Begin>(all[i].v).tx_id, tx);
        ++i;
        while (std::holds_alternative<wal::InsertNode>(all[i].v)) {
            EXPECT_EQ(std::get<wal::InsertNode>(all[i].v).tx_id, tx);
            ++i;
        }
        ASSERT_EQ(std::get<wal::Commit>(all[i].v).tx_id, tx);
        ++i;
    }
    EXPECT_EQ(i, all.size());
    EXPECT_EQ(wal->position(), std::filesystem::file_size(path));
}

// Runs `write` with the file-size limit at `limit` bytes and SIGXFSZ ignored, so that a write
// past it fails with EFBIG instead of ending the process; puts both back before returning.
template <class F>
auto under_file_limit(std::uint64_t limit, F&& write) {
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit old_limit {};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit tight = old_limit;
    tight.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    auto result = write();
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);
    return result;
}

// A write that fails half-way (here: the file-size limit) must not leave its partial batch in
// the file: the next acknowledged batch would follow torn bytes and be cut off at reopen.
TEST(WalAppend, FailedWriteLeavesNoPartialBatchBehind) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    const auto first = committed_tx(1, 1, 2, 2);
    ASSERT_TRUE(wal->append_batch(first).has_value());
    const std::uint64_t before = wal->position();

    auto failed = under_file_limit(before + 20, [&] { return wal->append_batch(committed_tx(2, 3, 4, 3)); });

    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "IO error: File too large (os error 27)");
    EXPECT_EQ(wal->position(), before);
    EXPECT_EQ(std::filesystem::file_size(path), before);

    const auto third = committed_tx(3, 5, 6, 2);
    EXPECT_EQ(wal->append_batch(third).value(), before);
    wal.reset();

    auto reopened = Wal::open(path).value();
    std::vector<WalRecord> expected = first;
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(reopened->read_all().value(), expected);
}

// A batch whose sync failed was reported as failed; it must not stay in the file, where the
// next open would find it whole and recovery would replay a transaction its caller saw fail.
TEST(WalAppend, FailedSyncTakesTheBatchBackOut) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    const auto first = committed_tx(1, 1, 2, 1);
    ASSERT_TRUE(wal->append_batch(first).has_value());
    const std::uint64_t before = wal->position();
    watch(path);
    Unwatch unwatch;

    failing_syncs = 1;
    auto failed = wal->append_batch(committed_tx(2, 3, 4, 2));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "IO error: Input/output error (os error 5)");
    EXPECT_EQ(wal->position(), before);
    EXPECT_EQ(std::filesystem::file_size(path), before);

    const auto third = committed_tx(3, 5, 6, 1);
    EXPECT_EQ(wal->append_batch(third).value(), before);
    wal.reset();
    std::vector<WalRecord> expected = first;
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(Wal::open(path).value()->read_all().value(), expected);
}

// When the failed batch cannot be taken back out durably either, later batches would sit
// behind it: the log refuses every further append rather than acknowledge writes that the
// next open could cut off.
TEST(WalAppend, LogThatCouldNotUndoAFailedAppendRefusesMore) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    watch(path);
    Unwatch unwatch;
    base::log::CaptureSink capture(base::log::Level::Error);
    failing_syncs = 2;  // the batch's sync and the sync of the cut
    ASSERT_FALSE(wal->append_batch(committed_tx(1, 1, 2, 1)).has_value());
    EXPECT_TRUE(capture.contains(base::log::Level::Error,
                                 "WAL append failed and its partial batch could not be removed: Input/output error (os error 5)"));
    const int writes_before = writes.load();
    auto refused = wal->append_batch(committed_tx(2, 3, 4, 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "IO error: write-ahead log refuses appends after a failed append could not be cut off");
    EXPECT_EQ(writes.load(), writes_before);
    EXPECT_EQ(wal->position(), 0u);
}

// Frames in pieces cut anywhere (inside frames, empty pieces, more pieces than one gathered
// write takes) land as their concatenation with one sync; a gathered write the file size limit
// stops inside a later piece leaves nothing of the batch behind.
TEST(WalAppend, FramesInPiecesLandAsTheirConcatenation) {
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;  // piece lengths in order; the rest is the last piece
        int write_calls = 1;
        bool limit_inside = false;  // the file may grow only to the middle of the last piece
    };
    std::vector<std::size_t> many(1500, 7);
    many[3] = 0;
    const std::vector<Case> cases = {
        {"one piece", {}},
        {"cut inside frames, with empty pieces", {0, 5, 1, 0, 300, 2}},
        {"more pieces than one gathered write", many, 2},
        {"file limit inside a later piece", {5, 400, 100}, 1, true},
    };
    const auto records = committed_tx(2, 3, 4, 120);
    std::string bytes;
    for (const WalRecord& r : records)
        ASSERT_TRUE(wal::append_frame_in_place(bytes, [&](std::string& o) { return r.append_json(o); }).has_value());
    ASSERT_GT(bytes.size(), 1500u * 7 + 200);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir.file("vetch.wal");
        auto wal = Wal::open(path).value();
        const auto first = committed_tx(1, 1, 2, 1);
        ASSERT_TRUE(wal->append_batch(first).has_value());
        const std::uint64_t before = wal->position();
        std::vector<std::string_view> pieces;
        std::size_t at = 0;
        for (std::size_t cut : c.cuts) {
            pieces.push_back(std::string_view(bytes).substr(at, cut));
            at += cut;
        }
        pieces.push_back(std::string_view(bytes).substr(at));
        watch(path);
        Unwatch unwatch;

        if (!c.limit_inside) {
            EXPECT_EQ(wal->append_frames(pieces, records.size()).value(), before);
            EXPECT_EQ(writes.load(), c.write_calls);
            EXPECT_EQ(syncs.load(), 1);
            EXPECT_EQ(wal->position(), before + bytes.size());
            std::vector<WalRecord> expected = first;
            expected.insert(expected.end(), records.begin(), records.end());
            wal.reset();
            EXPECT_EQ(Wal::open(path).value()->read_all().value(), expected);
            continue;
        }
        auto failed = under_file_limit(before + at + (bytes.size() - at) / 2,
                                       [&] { return wal->append_frames(pieces, records.size()); });
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().to_string(), "IO error: File too large (os error 27)");
        EXPECT_EQ(wal->position(), before);
        EXPECT_EQ(std::filesystem::file_size(path), before);
        wal.reset();
        EXPECT_EQ(Wal::open(path).value()->read_all().value(), first);
    }
}

}  // namespace
}  // namespace vetchdb
