// Recovery by file surgery on databases the engine wrote: truncations at segment and message
// boundaries, flipped and out-of-range bytes, zeroed segments, missing and damaged blobs,
// snapshot files (leftover, corrupt, empty) and idempotent restarts.
#include "recovery_harness.hpp"

#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>

#include "base/log.hpp"
#include "pagecache/iterator.hpp"
#include "pagecache/segment.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

constexpr std::uint64_t S = 1024;

struct RecoveryFixture : ::testing::Test {
    static inline std::unique_ptr<ScratchDir> source;
    static inline std::vector<Written> written;
    static void SetUpTestSuite() {
        source = std::make_unique<ScratchDir>();
        written = write_workload(source->path() / "db", S, 150);
    }
    static void TearDownTestSuite() { source.reset(); }
    std::filesystem::path db() const { return source->path() / "db"; }
    static bool ends_by(const Written& w, std::uint64_t x) {
        // The file is written in lsn order from offset 0 (no segment was reused).
        return w.pointer.offset + w.size <= x;
    }
};

TEST_F(RecoveryFixture, WorkloadCoversTheCases) {
    std::size_t blobs = 0, frees = 0, links = 0;
    for (const auto& w : written) {
        blobs += w.pointer.is_blob();
        frees += w.kind == LogKind::Free;
        links += w.kind == LogKind::Link;
    }
    EXPECT_GT(blobs, 2u);
    EXPECT_GT(frees, 1u);
    EXPECT_GT(links, 20u);
    EXPECT_GT(file_bytes(db() / "db").size(), 4 * S);
    // No slot was reused: offsets grow with lsns.
    for (const auto& w : written) EXPECT_EQ(w.pointer.offset, static_cast<std::uint64_t>(w.lsn));
}

TEST_F(RecoveryFixture, IntactDatabaseRecoversEveryMessage) {
    expect_recovers_to(db(), S, written, [](auto&) {}, [](const Written&) { return true; });
}

// Cut points: every segment boundary, message starts and ends, and a byte inside each message.
std::vector<std::uint64_t> cut_points(const std::vector<Written>& written, std::uint64_t file_len, int stride) {
    std::set<std::uint64_t> cuts;
    for (std::uint64_t s = 0; s <= file_len; s += S) cuts.insert(s);
    for (std::size_t i = 0; i < written.size(); i += static_cast<std::size_t>(stride)) {
        const auto& w = written[i];
        cuts.insert(w.pointer.offset);
        cuts.insert(w.pointer.offset + 1);
        cuts.insert(w.pointer.offset + w.size - 1);
        cuts.insert(w.pointer.offset + w.size);
    }
    return {cuts.begin(), cuts.end()};
}

void check_truncations(const std::filesystem::path& db, const std::vector<Written>& written, int stride) {
    const auto len = file_bytes(db / "db").size();
    for (std::uint64_t x : cut_points(written, len, stride)) {
        if (x > len) continue;
        SCOPED_TRACE(fmt::format("truncated at {}", x));
        expect_recovers_to(
            db, S, written, [x](const std::filesystem::path& dir) { std::filesystem::resize_file(dir / "db", x); },
            [x](const Written& w) { return RecoveryFixture::ends_by(w, x); });
    }
}

TEST_F(RecoveryFixture, TruncationAtSampledBoundaries) { check_truncations(db(), written, 12); }

TEST_F(RecoveryFixture, FlippedOrOutOfRangeBytesInTheLastMessageTearIt) {
    const Written last = written.back();
    struct Case {
        std::string name;
        std::uint64_t offset;  // from the message start
        bool reseal;           // recompute the checksum after the change (kind byte 12)
    };
    const Case cases[] = {
        {"checksum byte", 1, false},
        {"kind byte", 4, false},
        {"last payload byte", last.size - 1, false},
        {"kind 12 with a valid checksum", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_recovers_to(
            db(), S, written,
            [&](const std::filesystem::path& dir) {
                auto bytes = file_bytes(dir / "db");
                std::uint8_t* msg = bytes.data() + last.pointer.offset;
                if (c.reseal) {
                    msg[4] = 12;
                    std::size_t header_len = last.size - (last.pointer.is_blob() ? 8 : 0);
                    auto h = decode_message_header({msg, last.size});
                    header_len = message_header_len(*h);
                    seal_message_checksum(msg, header_len, last.size - header_len);
                } else {
                    msg[c.offset] ^= 0x5A;
                }
                put_bytes(dir / "db", last.pointer.offset, {msg, last.size});
            },
            [&](const Written& w) { return w.lsn < last.lsn; });
    }
}

TEST_F(RecoveryFixture, TornTailIsZeroedAndTheSnapshotResumesInsideTheSegment) {
    const Written& last = written.back();
    ScratchDir scratch;
    auto dir = scratch.path() / "db";
    copy_db(db(), dir);
    std::filesystem::resize_file(dir / "db", last.pointer.offset + last.size / 2);
    auto running = *open_dir(dir, S);
    auto snap = recover_snapshot(running);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->stable_lsn, std::optional<Lsn>(last.lsn));
    EXPECT_EQ(snap->active_segment, std::optional<LogOffset>(last.pointer.offset - last.pointer.offset % S));
    auto bytes = file_bytes(dir / "db");
    for (std::uint64_t i = last.pointer.offset; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_TRUE(std::filesystem::exists(snapshot_path(*running, last.lsn)));
}

TEST_F(RecoveryFixture, ZeroedMiddleSegment) {
    const auto len = file_bytes(db() / "db").size();
    const std::uint64_t victim = (len / S) / 2 * S;
    // Which segments form the tail walked for tears depends on the headers' stable marks.
    auto bytes = file_bytes(db() / "db");
    Lsn max_stable = 0;
    for (std::uint64_t off = 0; off + 20 <= bytes.size(); off += S) {
        auto h = decode_segment_header(std::span<const std::uint8_t, 20>(bytes.data() + off, 20));
        if (h.ok) max_stable = std::max(max_stable, h.max_stable_lsn);
    }
    const std::uint64_t first_tip = static_cast<std::uint64_t>(std::max<Lsn>(0, max_stable - max_stable % S));
    if (victim == first_tip) {
        // The segment holding the recorded stable lsn was whole when that was recorded: its
        // loss is damage, refused before anything is written.
        ScratchDir scratch;
        auto dir = scratch.path() / "db";
        copy_db(db(), dir);
        put_bytes(dir / "db", victim, std::vector<std::uint8_t>(S, 0));
        auto before = file_bytes(dir / "db");
        auto snap = recover_snapshot(*open_dir(dir, S));
        ASSERT_FALSE(snap.has_value());
        EXPECT_TRUE(snap.error().is_corruption());
        EXPECT_EQ(file_bytes(dir / "db"), before);
        return;
    }
    expect_recovers_to(
        db(), S, written,
        [&](const std::filesystem::path& dir) {
            std::vector<std::uint8_t> zeros(S, 0);
            put_bytes(dir / "db", victim, zeros);
        },
        [&](const Written& w) {
            if (victim >= first_tip) return w.pointer.offset < victim;  // a tear: nothing after it
            return w.pointer.offset < victim || w.pointer.offset >= victim + S;  // only that segment lost
        });
}

// The highest stable mark the segment headers of a data file record.
Lsn max_header_stable(const std::filesystem::path& db_file) {
    auto bytes = file_bytes(db_file);
    Lsn max_stable = 0;
    for (std::uint64_t off = 0; off + 20 <= bytes.size(); off += S) {
        auto h = decode_segment_header(std::span<const std::uint8_t, 20>(bytes.data() + off, 20));
        if (h.ok) max_stable = std::max(max_stable, h.max_stable_lsn);
    }
    return max_stable;
}

TEST_F(RecoveryFixture, MissingBlobStaysThePagesFragmentAndDamagedBlobIsATearOnlyAboveTheStableMark) {
    const Written* blob = nullptr;
    for (const auto& w : written)
        if (w.pointer.is_blob() && w.kind == LogKind::Link) blob = &w;
    ASSERT_NE(blob, nullptr);
    const Written target = *blob;
    // Kept in the page state: reading the page reports the missing file instead of showing
    // the version before it.
    expect_recovers_to(
        db(), S, written,
        [&](const std::filesystem::path& dir) { std::filesystem::remove(dir / "blobs" / std::to_string(target.lsn)); },
        [&](const Written&) { return true; });
    auto damage = [&](const std::filesystem::path& dir) {
        auto p = dir / "blobs" / std::to_string(target.lsn);
        auto b = file_bytes(p);
        b[b.size() - 1] ^= 1;
        put_bytes(p, 0, b);
    };
    if (target.lsn > max_header_stable(db() / "db")) {
        expect_recovers_to(db(), S, written, damage, [&](const Written& w) { return w.lsn < target.lsn; });
    } else {
        ScratchDir scratch;
        auto dir = scratch.path() / "db";
        copy_db(db(), dir);
        damage(dir);
        auto before = file_bytes(dir / "db");
        auto snap = recover_snapshot(*open_dir(dir, S));
        ASSERT_FALSE(snap.has_value());
        EXPECT_TRUE(snap.error().is_corruption());
        EXPECT_EQ(file_bytes(dir / "db"), before);
    }
}

// A segment the replay cannot load (here a header whose checksum holds but whose lsn is no
// segment start) below the recorded stable lsn fails the open: ending the replay there would
// take every later segment for a torn tail and zero it.
TEST_F(RecoveryFixture, SegmentThatCannotBeLoadedBelowTheStableLsnFailsTheOpen) {
    const Lsn max_stable = max_header_stable(db() / "db");
    const std::uint64_t victim = S;
    // Below the segment of the recorded stable lsn, where only the replay reads it.
    ASSERT_LT(static_cast<Lsn>(victim), max_stable - max_stable % static_cast<Lsn>(S));
    ScratchDir scratch;
    auto dir = scratch.path() / "db";
    copy_db(db(), dir);
    auto bytes = file_bytes(dir / "db");
    const SegmentHeader h = decode_segment_header(std::span<const std::uint8_t, 20>(bytes.data() + victim, 20));
    ASSERT_TRUE(h.ok);
    std::array<std::uint8_t, 20> header{};
    encode_segment_header(h.lsn + 8, h.max_stable_lsn, header.data());
    put_bytes(dir / "db", victim, header);
    const auto before = file_bytes(dir / "db");
    auto snap = recover_snapshot(*open_dir(dir, S));
    ASSERT_FALSE(snap.has_value());
    EXPECT_TRUE(snap.error().is_corruption()) << snap.error().to_string();
    EXPECT_EQ(file_bytes(dir / "db"), before);
}

TEST_F(RecoveryFixture, SecondRecoveryWritesNoSnapshotAndChangesNothing) {
    ScratchDir scratch;
    auto dir = scratch.path() / "db";
    copy_db(db(), dir);
    std::filesystem::resize_file(dir / "db", written[written.size() / 2].pointer.offset + 3);
    Snapshot first;
    {
        auto running = *open_dir(dir, S);
        first = *recover_snapshot(running);
    }
    auto files_before = *snapshot_files(*(*open_dir(dir, S)));
    ASSERT_EQ(files_before.size(), 1u);
    auto snap_bytes = file_bytes(files_before[0]);
    auto snap_time = std::filesystem::last_write_time(files_before[0]);
    auto db_bytes = file_bytes(dir / "db");
    base::log::CaptureSink capture(base::log::Level::Trace);
    auto running = *open_dir(dir, S);
    auto second = recover_snapshot(running);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, first);
    EXPECT_FALSE(capture.contains("writing snapshot"));
    EXPECT_EQ(file_bytes(dir / "db"), db_bytes);
    auto files_after = *snapshot_files(*running);
    ASSERT_EQ(files_after.size(), 1u);
    EXPECT_EQ(file_bytes(files_after[0]), snap_bytes);
    EXPECT_EQ(std::filesystem::last_write_time(files_after[0]), snap_time);
}

// Recovers the database in `dir` and starts its segment accountant, with no file allowed to
// grow past the data file's length (a disk that is full), then exits: 0 when both succeeded and
// the data file did not grow.
[[noreturn]] void start_on_a_full_disk(const std::filesystem::path& dir) {
    std::signal(SIGXFSZ, SIG_IGN);
    const auto len = static_cast<rlim_t>(std::filesystem::file_size(dir / "db"));
    const rlimit cap{len, len};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) base::testing::end_child(2);
    auto running = open_dir(dir, S);
    if (!running) base::testing::end_child(3);
    auto snap = recover_snapshot(*running);
    if (!snap) base::testing::end_child(4);
    if (!SegmentAccountant::start(*running, *snap, std::make_shared<SegmentCleaner>())) base::testing::end_child(5);
    base::testing::end_child(std::filesystem::file_size(dir / "db") <= len ? 0 : 6);
}

// The zero-fills of start-up (the rest of the recovered segment, segments torn after the end
// of the log, free segments) stay inside the data file: a database whose file ends inside a
// segment starts on a disk with no room left.
TEST_F(RecoveryFixture, StartUpZeroFillsNeverGrowTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::uint64_t last_segment = file_bytes(db() / "db").size() / S;
    const Written& last = written.back();
    // The newest message of the segment before the last, which the stable mark has not reached:
    // broken, it tears the log there and leaves the last segment torn after it.
    const Written* before_last = nullptr;
    for (const auto& w : written)
        if (w.pointer.offset / S + 1 == last_segment && !w.pointer.is_blob()) before_last = &w;
    ASSERT_NE(before_last, nullptr);
    ASSERT_GT(before_last->lsn, max_header_stable(db() / "db"));
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> damage;
    };
    const std::vector<Case> cases = {
        {"the file ends inside the last message",
         [&](const auto& dir) { std::filesystem::resize_file(dir / "db", last.pointer.offset + last.size / 2); }},
        {"a message of the segment before the last is broken",
         [&](const auto& dir) {
             const std::uint64_t at = before_last->pointer.offset + before_last->size - 1;
             const auto flipped = static_cast<std::uint8_t>(file_bytes(dir / "db")[at] ^ 0x5A);
             put_bytes(dir / "db", at, std::vector<std::uint8_t>{flipped});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        auto dir = scratch.path() / "db";
        copy_db(db(), dir);
        c.damage(dir);
        const auto before = file_bytes(dir / "db").size();
        EXPECT_EXIT(start_on_a_full_disk(dir), ::testing::ExitedWithCode(0), "");
        EXPECT_LE(file_bytes(dir / "db").size(), before);
    }
}

TEST_F(RecoveryFixture, SnapshotFilesLeftoverCorruptAndStale) {
    ScratchDir scratch;
    auto dir = scratch.path() / "db";
    copy_db(db(), dir);
    Snapshot recovered;
    {
        auto running = *open_dir(dir, S);
        recovered = *recover_snapshot(running);
    }
    auto running = *open_dir(dir, S);
    auto snap_file = snapshot_path(*running, recovered.stable_lsn);
    ASSERT_TRUE(std::filesystem::exists(snap_file));

    // A leftover ".generating" file with a higher name is ignored.
    std::ofstream(dir / "snap.7FFFFFFFFFFFFFFF.generating") << "garbage";
    auto with_leftover = recover_snapshot(running);
    ASSERT_TRUE(with_leftover.has_value());
    EXPECT_EQ(*with_leftover, recovered);

    // A corrupt newest snapshot stops start-up with Corruption, never aborts.
    auto good = file_bytes(snap_file);
    for (std::size_t i : {std::size_t{0}, good.size() / 2, good.size() - 1}) {
        auto bad = good;
        bad[i] ^= 0x20;
        put_bytes(snap_file, 0, bad);
        base::log::CaptureSink capture(base::log::Level::Warn);
        auto r = recover_snapshot(running);
        ASSERT_FALSE(r.has_value()) << i;
        EXPECT_TRUE(r.error().is_corruption());
        EXPECT_TRUE(capture.contains("corrupt snapshot file found, crc does not match expected"));
    }
    // Damage confined to the length field is harmless.
    auto len_flip = good;
    len_flip[good.size() - 12] ^= 0x01;
    put_bytes(snap_file, 0, len_flip);
    EXPECT_TRUE(recover_snapshot(running).has_value());
    // Too short.
    std::filesystem::resize_file(snap_file, 12);
    base::log::CaptureSink capture(base::log::Level::Warn);
    auto r = recover_snapshot(running);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(capture.contains("empty/corrupt snapshot file found"));
}

TEST(SnapshotFileTest, EncodingSizesAndRoundTrips) {
    EXPECT_EQ(serialize_snapshot(Snapshot{}).size() + 12, 21u);
    const Snapshot s = sample_snapshot(254);
    auto bytes = serialize_snapshot(s);
    EXPECT_EQ(bytes[11], 255);  // tag byte of a page with 254 deltas, after 8 + 3 bytes
    EXPECT_EQ(*deserialize_snapshot(bytes), s);
    ScratchDir dir;
    Config config;
    config.path(dir.path());
    ASSERT_TRUE(write_snapshot(*config, s).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "snap.0000000000A00014"));
    EXPECT_EQ(*read_snapshot(*config), s);
    // The higher name wins; the older file is removed by the next write.
    Snapshot newer = s;
    newer.stable_lsn = 0x100000;
    std::ofstream(dir.path() / "snap.00000000000FFFFF") << "stale";
    ASSERT_TRUE(write_snapshot(*config, newer).has_value());
    auto files = *snapshot_files(*config);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "snap.0000000000100000");
}

std::atomic<std::uint64_t> alarms_caught{0};

// The snapshot fuzzer copies its database while libFuzzer's timeout alarm is armed, a signal
// handled without SA_RESTART: a copy the signal interrupts resumes and copies every byte.
TEST(RecoveryHarnessTest, DatabaseCopyResumesAfterInterruptingSignals) {
    ScratchDir scratch;
    const auto from = scratch.path() / "db";
    std::filesystem::create_directories(from / "blobs");
    std::vector<std::uint8_t> data(4 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) >> 7);
    const std::vector<std::uint8_t> blob{1, 2, 3};
    ASSERT_TRUE(write_whole_file(from / "db", data, 0644, true, false).has_value());
    ASSERT_TRUE(write_whole_file(from / "blobs" / "7", blob, 0644, true, false).has_value());

    struct sigaction storm {};
    storm.sa_handler = [](int) { alarms_caught.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&storm.sa_mask);
    storm.sa_flags = 0;  // no SA_RESTART: an interrupted system call fails with EINTR
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGALRM, &storm, &before), 0);
    const itimerval every_20us{{0, 20}, {0, 20}}, off{};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_20us, nullptr), 0);
    struct Calm {
        const struct sigaction& before;
        const itimerval& off;
        ~Calm() {
            ::setitimer(ITIMER_REAL, &off, nullptr);
            ::sigaction(SIGALRM, &before, nullptr);
        }
    } calm{before, off};

    // Each of these copies failed about four times in five with the standard library's copy.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto to = scratch.path() / "copy";
        copy_db(from, to);
        EXPECT_EQ(file_bytes(to / "db"), data);
        EXPECT_EQ(file_bytes(to / "blobs" / "7"), blob);
        std::filesystem::remove_all(to);
    }
    EXPECT_GT(alarms_caught.load(), 0u);
}

TEST(RecoveryTest, EmptyDatabaseWritesNoSnapshot) {
    ScratchDir dir;
    auto running = *open_dir(dir.path(), S);
    base::log::CaptureSink capture(base::log::Level::Trace);
    auto snap = recover_snapshot(running);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(*snap, Snapshot{});
    EXPECT_TRUE(capture.contains("db is empty, returning default snapshot"));
    EXPECT_TRUE(snapshot_files(*running)->empty());
}

TEST(RecoveryTest, DuplicateSegmentLsnIsCorruptionNotAnAbort) {
    ScratchDir dir;
    auto written = write_workload(dir.path(), S, 90);
    auto bytes = file_bytes(dir.path() / "db");
    ASSERT_GE(bytes.size(), 2 * S);
    // Make segment 1 claim segment 0's lsn with a valid header.
    std::array<std::uint8_t, 20> header{};
    encode_segment_header(0, 0, header.data());
    put_bytes(dir.path() / "db", S, header);
    auto running = *open_dir(dir.path(), S);
    auto r = recover_snapshot(running);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_corruption());
}

// First-time ids are written side by side, so the log may hold a page's first message before
// that of a smaller id, and a crash may keep the larger one alone; an id may also be drawn and
// never written. Each id comes back as its messages say: written ones present, the ones between
// never written free (not a broken snapshot), none past the last; the snapshot written for it
// reads back the same.
TEST(RecoveryTest, FirstMessagesOutOfIdOrderRecoverEveryWrittenPage) {
    struct Case {
        const char* name;
        std::vector<PageId> logged;  // in log order
        std::size_t table;
        std::vector<PageId> free;
    };
    const std::vector<Case> cases = {
        {"in id order", {0, 1, 2, 3}, 4, {}},
        {"an id between never written", {0, 2}, 3, {1}},
        {"larger ids first", {0, 3, 2, 1}, 4, {}},
        {"interleaved", {0, 2, 1, 4, 3}, 5, {}},
        {"only the larger id kept", {0, 1, 3}, 4, {2}},
        {"two larger ids kept", {0, 4, 2}, 5, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        {
            auto running = *open_dir(dir.path(), S);
            auto log = *Log::start(running, *recover_snapshot(running));
            for (PageId pid : c.logged) {
                auto r = log->reserve(LogKind::Replace, pid, Update{TreeNode{}});
                ASSERT_TRUE(r.has_value());
                ASSERT_TRUE(r->complete().has_value());
            }
            ASSERT_TRUE(log->flush().has_value());
        }
        auto running = *open_dir(dir.path(), S);
        auto snap = recover_snapshot(running);
        ASSERT_TRUE(snap.has_value()) << snap.error().to_string();
        ASSERT_EQ(snap->pt.size(), c.table);
        for (PageId pid = 0; pid < c.table; ++pid) {
            const bool free = std::find(c.free.begin(), c.free.end(), pid) != c.free.end();
            if (free) {
                EXPECT_TRUE(std::holds_alternative<PageState::Free>(snap->pt[pid].v)) << "pid " << pid;
            } else {
                EXPECT_TRUE(std::holds_alternative<PageState::Present>(snap->pt[pid].v)) << "pid " << pid;
            }
        }
        auto again = recover_snapshot(running);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *snap);
    }
}

// What one pass of the recovery iterator over a data file gave: every item, where the pass
// ended, what it left unread and why it stopped.
struct Pass {
    std::vector<std::string> items;
    std::optional<Lsn> cur_lsn;
    std::optional<LogOffset> loaded;
    std::map<Lsn, LogOffset> remaining;
    std::string failure;
    bool operator==(const Pass&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pass& p) {
    return os << p.items.size() << " items, cur_lsn " << p.cur_lsn.value_or(-1) << ", loaded "
              << (p.loaded ? std::to_string(*p.loaded) : "none") << ", " << p.remaining.size()
              << " segments left, failure '" << p.failure << "'";
}

Result<Pass> iterate(const std::filesystem::path& dir, bool read_ahead) {
    auto running = TRY(open_dir(dir, S));
    LogIter iter = TRY(recovery_iterator(running, 0));
    iter.set_read_ahead(read_ahead);
    Pass pass;
    while (auto item = iter.next())
        pass.items.push_back(fmt::format("{} {} {} {} {}", static_cast<int>(item->kind), item->pid, item->lsn,
                                         item->pointer.debug(), item->size));
    pass.cur_lsn = iter.cur_lsn();
    pass.loaded = iter.loaded_segment();
    pass.remaining = iter.remaining_segments();
    if (iter.failure()) pass.failure = iter.failure()->to_string();
    return pass;
}

// The segments after the one being replayed are read and checked ahead of it on other threads.
// Damage in the middle of the log, in one segment or several, must end the replay as reading
// one segment after another does: the same items, the same end, the same error (that of the
// first damage in log order) and the same error lines, with the file left as it was.
TEST(RecoveryTest, DamageInTheMiddleIsReportedAsByASegmentAtATime) {
    // A log of more segments than are read ahead at once.
    ScratchDir source;
    const auto written = write_workload(source.path() / "db", S, 900);
    auto db = [&] { return source.path() / "db"; };
    const Lsn stable = max_header_stable(db() / "db");
    const auto segments = static_cast<Lsn>(file_bytes(db() / "db").size() / S);
    ASSERT_GT(segments, 20);
    // The first message of a segment at about `part` of the log and below the stable mark, and
    // the first blob message from there on.
    auto message_near = [&](double part, bool blob) -> const Written* {
        const Lsn from = static_cast<Lsn>(static_cast<double>(std::min<Lsn>(segments * S, stable)) * part);
        for (const auto& w : written)
            if (w.lsn >= from && w.lsn < stable && (!blob || w.pointer.is_blob())) return &w;
        return nullptr;
    };
    const Written* early = message_near(0.3, false);
    const Written* late = message_near(0.6, false);
    const Written* blob = message_near(0.4, true);
    ASSERT_TRUE(early && late && blob);
    ASSERT_LT(early->lsn / static_cast<Lsn>(S), late->lsn / static_cast<Lsn>(S));
    auto flip_last_byte = [](const Written& w) {
        return [w](const std::filesystem::path& dir) {
            auto bytes = file_bytes(dir / "db");
            const std::uint64_t at = w.pointer.offset + w.size - 1;
            const std::array<std::uint8_t, 1> flipped{static_cast<std::uint8_t>(bytes[at] ^ 0x40)};
            put_bytes(dir / "db", at, flipped);
        };
    };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"a damaged message", flip_last_byte(*early), true},
        {"damaged messages in two segments",
         [&](const std::filesystem::path& dir) {
             flip_last_byte(*late)(dir);
             flip_last_byte(*early)(dir);
         },
         true},
        {"a damaged blob file",
         [&](const std::filesystem::path& dir) {
             auto path = dir / "blobs" / std::to_string(blob->pointer.blob_lsn);
             auto bytes = file_bytes(path);
             bytes.back() ^= 1;
             put_bytes(path, 0, bytes);
         },
         true},
        {"a missing blob file",
         [&](const std::filesystem::path& dir) {
             std::filesystem::remove(dir / "blobs" / std::to_string(blob->pointer.blob_lsn));
         },
         false},
        {"a zeroed segment body",
         [&](const std::filesystem::path& dir) {
             const std::uint64_t seg = early->pointer.offset - early->pointer.offset % S;
             put_bytes(dir / "db", seg + 20, std::vector<std::uint8_t>(S - 20, 0));
         },
         true},
        {"a header naming another lsn",
         [&](const std::filesystem::path& dir) {
             const std::uint64_t seg = early->pointer.offset - early->pointer.offset % S;
             auto bytes = file_bytes(dir / "db");
             const auto h = decode_segment_header(std::span<const std::uint8_t, 20>(bytes.data() + seg, 20));
             std::array<std::uint8_t, 20> header{};
             encode_segment_header(h.lsn + 8, h.max_stable_lsn, header.data());
             put_bytes(dir / "db", seg, header);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const auto dir = scratch.path() / "db";
        copy_db(db(), dir);
        c.damage(dir);
        const auto before = file_bytes(dir / "db");

        auto one_at_a_time = iterate(dir, false);
        auto ahead = iterate(dir, true);
        ASSERT_EQ(one_at_a_time.has_value(), ahead.has_value());
        if (one_at_a_time) {
            EXPECT_EQ(*ahead, *one_at_a_time);
            EXPECT_EQ(one_at_a_time->failure.empty(), !c.fails) << *one_at_a_time;
        } else {
            EXPECT_EQ(ahead.error().to_string(), one_at_a_time.error().to_string());
        }

        // Through recovery, each on a copy of its own: with debug logging on the log is read one
        // segment at a time, with only errors logged it is read ahead.
        auto recover = [&](base::log::Level level) {
            ScratchDir own;
            copy_db(dir, own.path() / "db");
            base::log::CaptureSink capture(level);
            auto snap = recover_snapshot(*open_dir(own.path() / "db", S));
            std::vector<std::string> errors;
            for (const auto& r : capture.records())
                if (r.level == base::log::Level::Error) errors.push_back(r.message);
            if (!snap) EXPECT_EQ(file_bytes(own.path() / "db" / "db"), before);
            return std::make_pair(snap ? std::string("recovered") : snap.error().to_string(), errors);
        };
        const auto sequential = recover(base::log::Level::Debug);
        const auto read_ahead = recover(base::log::Level::Error);
        EXPECT_EQ(read_ahead, sequential);
        EXPECT_EQ(read_ahead.first != "recovered", c.fails) << read_ahead.first;
    }
}

// Writes one session through the log: for each step of `plan`, its page replaced `count` times,
// or (count 0) again and again until the log has moved on into the next segment (the message
// that gets there still names the step's page). Starts by recovering, which writes the snapshot
// of the sessions before.
struct Step {
    PageId pid;
    int count;
};
std::vector<Written> write_session(const std::filesystem::path& dir, const std::vector<Step>& plan) {
    std::vector<Written> out;
    auto running = *open_dir(dir, S);
    auto snap = recover_snapshot(running);
    EXPECT_TRUE(snap.has_value()) << snap.error().to_string();
    auto log = *Log::start(running, *snap);
    for (const Step& step : plan) {
        std::optional<Lsn> segment;  // where the step's first message went
        for (int i = 0; step.count == 0 || i < step.count; ++i) {
            TreeNode node;
            node.data = Leaf{{IVec(fmt::format("k{}", step.pid))}, {IVec(fmt::format("{:60}", out.size()))}};
            auto r = log->reserve(LogKind::Replace, step.pid, Update{node});
            EXPECT_TRUE(r.has_value());
            log->iobufs().accountant().sa_defer_mark_link(step.pid,
                                                          CacheInfo{1, r->lsn(), r->pointer(), r->log_size()});
            out.push_back({step.pid, LogKind::Replace, r->lsn(), r->pointer(), r->log_size()});
            EXPECT_TRUE(r->complete().has_value());
            const Lsn at = r->lsn() / static_cast<Lsn>(S);
            if (!segment) segment = at;
            else if (step.count == 0 && at != *segment) break;
        }
    }
    flush_and_crash(log, running);
    return out;
}

// A slot the snapshot names may be freed in the run after it, cut from the end of the file and
// handed out again, and the file grown back by a later slot's header before that slot's own was
// written: a crash then leaves the slot all zeros below a segment past the tear of the log. That
// opens, with every page where the log's messages put it; zeros or a destroyed header there that
// a kept segment follows, or that the recorded stable lsn reaches past, are still refused.
TEST(RecoveryTest, SnapshotSlotCutAndGrownBackBeforeItsHeaderIsNotDamage) {
    ScratchDir scratch;
    const auto dir = scratch.path() / "db";
    constexpr PageId A = 0, B = 1;
    // The first session fills slots 0 to 2 and ends in slot 3, where its last messages of both
    // pages lie: the snapshot the second session starts from names only slot 3, whose segment
    // (lsn 3S) it goes on filling; the free slots 0 and 1 (zeroed at its start) then take lsns 4S
    // and 5S, which hold the pages' last messages.
    auto written = write_session(dir, {{A, 0}, {B, 0}, {A, 0}, {B, 3}});
    ASSERT_EQ(written.back().lsn / static_cast<Lsn>(S), 3);
    const auto second = write_session(dir, {{B, 0}, {A, 0}, {B, 3}});
    written.insert(written.end(), second.begin(), second.end());
    ASSERT_EQ(written.back().pointer.offset / S, 1u);
    ASSERT_EQ(written.back().lsn / static_cast<Lsn>(S), 5);
    for (const PageId pid : {A, B}) {
        const auto last = std::find_if(written.rbegin(), written.rend(), [&](const Written& w) { return w.pid == pid; });
        ASSERT_LT(last->pointer.offset, 2 * S);
    }
    const auto clean = file_bytes(dir / "db");
    ASSERT_EQ(clean.size(), 4 * S);
    const Lsn stable = written.back().lsn;  // flushed: the log is stable through its last message

    auto header = [](Lsn lsn, Lsn max_stable) {
        std::vector<std::uint8_t> h(SEG_HEADER_LEN);
        encode_segment_header(lsn, max_stable, h.data());
        return h;
    };
    // The crash image: slots 0 to 2 as written (slot 2 a zeroed free slot), slot 3 as `slot3`,
    // and slot 4 holding only the header `slot4`.
    auto image = [&](const std::vector<std::uint8_t>& slot3, const std::vector<std::uint8_t>& slot4) {
        std::vector<std::uint8_t> bytes(clean.begin(), clean.begin() + 3 * S);
        bytes.insert(bytes.end(), slot3.begin(), slot3.end());
        bytes.insert(bytes.end(), slot4.begin(), slot4.end());
        return bytes;
    };
    const std::vector<std::uint8_t> zeros(S, 0);
    std::vector<std::uint8_t> headerless(clean.begin() + 3 * S, clean.end());
    std::fill(headerless.begin(), headerless.begin() + SEG_HEADER_LEN, std::uint8_t{0});
    // Slot 2 (free, its lsn-6S header unwritten) and slot 3 (cut and taken for 7S) were handed
    // out before slot 4, whose header for 8S reached the file first.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool opens;
    };
    const Case cases[] = {
        {"cut slot grown back as zeros below a torn segment", image(zeros, header(8 * S, stable)), true},
        {"destroyed header over the slot's messages", image(headerless, header(8 * S, stable)), false},
        {"zeros below a segment the log goes on into", image(zeros, header(6 * S, stable)), false},
        {"zeros below a header recording a stable lsn past the tear", image(zeros, header(8 * S, 6 * S + 100)),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir copy_scratch;
        const auto copy = copy_scratch.path() / "db";
        copy_db(dir, copy);
        std::ofstream(copy / "db", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        auto snap = recover_snapshot(*open_dir(copy, S));
        if (!c.opens) {
            ASSERT_FALSE(snap.has_value());
            EXPECT_TRUE(snap.error().is_corruption()) << snap.error().to_string();
            EXPECT_EQ(snap.error().corruption_at(), std::optional<DiskPtr>(DiskPtr::inline_at(3 * S)))
                << snap.error().to_string();
            EXPECT_EQ(file_bytes(copy / "db"), c.bytes) << "a failed open changed the data file";
            continue;
        }
        ASSERT_TRUE(snap.has_value()) << snap.error().to_string();
        const auto expected = model_pages(written, [](const Written&) { return true; });
        EXPECT_EQ(snap->pt, expected) << "got      " << describe(snap->pt) << "\nexpected " << describe(expected);
        EXPECT_GT(snap->stable_lsn.value_or(-1), stable);
        // The torn segment's header is zeroed; the log resumes after its last message.
        const auto after = file_bytes(copy / "db");
        ASSERT_EQ(after.size(), c.bytes.size());
        EXPECT_TRUE(std::all_of(after.begin() + 3 * S, after.end(), [](std::uint8_t b) { return b == 0; }));
        auto again = recover_snapshot(*open_dir(copy, S));
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        EXPECT_EQ(again->pt, expected);
    }
}

}  // namespace
}  // namespace kiln
