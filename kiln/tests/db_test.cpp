// The database handle: named trees (the empty name included) survive a restart, many threads
// opening one new name create it once, the last release flushes and frees the directory lock,
// and the flusher makes writes durable without an explicit flush.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "concurrency_control.hpp"
#include "db_harness.hpp"
#include "flusher.hpp"
#include "pagecache/iobuf.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

TEST(DbTest, NamedTreesSurviveARestart) {
    ScratchDir dir;
    auto config = db_config(dir.path());
    {
        Db db = open_db(config);
        ASSERT_TRUE(db.default_tree().insert("d", "0").has_value());
        ASSERT_TRUE(db.open_tree("")->insert("e", "1").has_value());
        ASSERT_TRUE(db.open_tree("named")->insert("n", "2").has_value());
    }
    Db db = open_db(config);
    auto names = db.tree_names();
    EXPECT_EQ(names, (std::vector<IVec>{IVec(""), IVec("__kiln__default"), IVec("named")}));
    EXPECT_EQ(contents(db.default_tree()), (KvModel{{"d", "0"}}));
    EXPECT_EQ(contents(*db.open_tree("")), (KvModel{{"e", "1"}}));
    EXPECT_EQ(contents(*db.open_tree("named")), (KvModel{{"n", "2"}}));
}

TEST(DbTest, ManyThreadsOpeningOneNewNameShareOneRecord) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    std::vector<Tree> got(8, db.default_tree());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = *db.open_tree("same"); });
    for (auto& t : threads) t.join();
    for (const auto& t : got) EXPECT_EQ(t, got[0]);
    EXPECT_EQ(got[0].record()->root(), 5u);
}

TEST(DbTest, LastReleaseFlushesAndFreesTheLock) {
    ScratchDir dir;
    auto config = db_config(dir.path(), 4096, 10'000);  // a flusher that would not run in time
    std::optional<Tree> kept;
    {
        Db db = open_db(config);
        kept = *db.open_tree("t");
        ASSERT_TRUE(kept->insert("k", "v").has_value());
        auto second = Db::open(config);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().to_string().rfind("IO error: could not acquire lock on ", 0), 0u)
            << second.error().to_string();
    }
    // A tree handle keeps the database open.
    EXPECT_FALSE(Db::open(config).has_value());
    // The release wakes the flusher out of its 10 s period instead of waiting it out.
    const std::uint64_t slept_through = flusher_testing::stops_slept_through();
    kept.reset();
    EXPECT_EQ(flusher_testing::stops_slept_through(), slept_through);
    auto again = Db::open(config);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(str(**(*again->open_tree("t")).get("k")), "v");
}

TEST(DbTest, BlobFilesLeftByACrashBeforeAnythingWasDurableAreRemoved) {
    // A crash before the first buffer write leaves an empty data file and blob files whose
    // lsns the restarted log hands out again.
    ScratchDir dir;
    std::filesystem::create_directories(dir.path() / "blobs");
    for (int lsn = 0; lsn < 2048; ++lsn) std::ofstream(dir.path() / "blobs" / std::to_string(lsn)) << "stale";
    auto config = db_config(dir.path(), 256);
    {
        Db db = open_db(config);
        ASSERT_TRUE(db.default_tree().insert("k", std::string(300, 'v')).has_value());
        ASSERT_TRUE(db.flush().has_value());
    }
    Db db = open_db(config);
    EXPECT_EQ(str(**db.default_tree().get("k")), std::string(300, 'v'));
}

// Runs only as the child of the test below, in a fresh process. It writes, waits a few flush
// periods and dies without any cleanup.
TEST(DbTest, FlusherChildProcess) {
    const char* dir = std::getenv("KILN_FLUSHER_CHILD_DIR");
    if (!dir) GTEST_SKIP() << "runs only as the child of FlusherMakesWritesDurableWithoutAnExplicitFlush";
    auto db = Db::open(db_config(dir, 4096, 50));
    if (!db) _exit(2);
    for (int i = 0; i < 100; ++i)
        if (!db->default_tree().insert(fmt::format("k{}", i), "v")) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    _exit(0);
}

TEST(DbTest, FlusherMakesWritesDurableWithoutAnExplicitFlush) {
    ScratchDir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("KILN_FLUSHER_CHILD_DIR", dir.path().c_str(), 1);
        execl("/proc/self/exe", "db_test", "--gtest_filter=DbTest.FlusherChildProcess", nullptr);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Db db = open_db(db_config(dir.path(), 4096, 50));
    EXPECT_EQ(contents(db.default_tree()).size(), 100u);
}

// A process that already ran the engine (its IO threads started) forks without exec; the
// child has none of the parent's threads, yet its writes and flushes must complete. The alarm
// turns a hang into a failure.
TEST(DbTest, AChildForkedAfterTheEngineRanWritesAndFlushes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer stops a child of a threaded process that starts threads";
#endif
    ScratchDir parent_dir, child_dir;
    {
        Db db = open_db(db_config(parent_dir.path()));
        ASSERT_TRUE(db.default_tree().insert("p", "1").has_value());
        ASSERT_TRUE(db.flush().has_value());
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        auto db = Db::open(db_config(child_dir.path()));
        if (!db) _exit(2);
        for (int i = 0; i < 1000; ++i)
            if (!db->default_tree().insert(fmt::format("k{:04}", i), std::string(100, 'v'))) _exit(3);
        if (!db->flush()) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Db db = open_db(db_config(child_dir.path()));
    EXPECT_EQ(contents(db.default_tree()).size(), 1000u);
}

// Readers, some entering again inside their own entry, beside exclusive entries of two threads:
// no reader is inside while an exclusive holder runs and no two holders overlap; a reader that
// enters inside its own entry while an exclusive entry waits for it does not wait in turn (a
// hang here is that deadlock).
TEST(DbTest, TheGateKeepsReadersOutOfExclusiveEntriesAndNestedReadersRun) {
    ConcurrencyControl& gate = ConcurrencyControl::global();
    std::atomic<int> readers_inside{0}, exclusive_inside{0}, faults{0}, nested{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers, writers;
    for (unsigned t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            std::mt19937 rng(t);
            while (!stop) {
                auto entry = gate.read();
                ++readers_inside;
                if (exclusive_inside.load() != 0) ++faults;
                if (rng() % 4 == 0) {
                    std::this_thread::yield();  // an exclusive entry may start waiting meanwhile
                    auto inner = gate.read();
                    ++nested;
                    if (exclusive_inside.load() != 0) ++faults;
                }
                --readers_inside;
            }
        });
    // The writers go on until the readers have nested often enough to have met them (a
    // scheduler may run all 2000 entries before a reader nests once); the deadline only stops a
    // reader that never nests, so a busy machine's slow readers cannot fail the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 2000 || (nested.load() < 100 && std::chrono::steady_clock::now() < deadline); ++i) {
                auto entry = gate.write();
                if (exclusive_inside.fetch_add(1) != 0) ++faults;
                if (readers_inside.load() != 0) ++faults;
                exclusive_inside.fetch_sub(1);
            }
        });
    for (auto& w : writers) w.join();
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GE(nested.load(), 100);
}

// A child forked while another thread of the parent is inside the gate (a read in progress)
// has no such thread: its first exclusive entry, which every batch and transaction takes, must
// not wait for the reader that will never leave. The alarm turns a hang into a failure.
TEST(DbTest, AChildForkedWhileAReadIsInsideTheGateEntersItExclusively) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer stops a child of a threaded process";
#endif
    ConcurrencyControl& gate = ConcurrencyControl::global();
    gate.write().release();
    std::atomic<bool> inside{false}, leave{false};
    std::thread reader([&] {
        auto entry = ConcurrencyControl::global().read();
        inside = true;
        while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pid_t child = fork();
    if (child == 0) {
        alarm(10);
        ConcurrencyControl::global().write().release();
        _exit(0);
    }
    leave = true;
    reader.join();
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A lock on a database belongs to the open file, which a child of fork shares: a child forked
// while the database was open must not keep it locked once the parent has closed it.
TEST(DbTest, AChildForkedWhileADatabaseIsOpenDoesNotKeepItLocked) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer stops a child of a threaded process";
#endif
    ScratchDir dir;
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t child;
    {
        Db db = open_db(db_config(dir.path()));
        ASSERT_TRUE(db.default_tree().insert("k", "v").has_value());
        child = fork();
        if (child == 0) {
            alarm(30);
            char c;
            (void)!::read(done[0], &c, 1);  // lives until the parent has reopened
            _exit(0);
        }
    }
    auto again = Db::open(db_config(dir.path()));
    EXPECT_TRUE(again.has_value()) << again.error().to_string();
    if (again) {
        EXPECT_EQ(contents(again->default_tree()).size(), 1u);
    }
    (void)!::write(done[1], "x", 1);
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
// No memory for the next segment's buffer: the engine stops taking writes with an error instead
// of stopping the process, and what was flushed before opens again. An open that meets the same
// fails with it and succeeds once memory is back.
TEST(DbTest, NoMemoryForASegmentBufferStopsTheEngineNotTheProcess) {
    ScratchDir dir;
    const Config config = db_config(dir.path(), 4096);
    {
        Db db = open_db(config);
        const Tree& t = db.default_tree();
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert(fmt::format("kept{:03}", i), std::string(200, 'k')).has_value());
        ASSERT_TRUE(db.flush().has_value());
        SegmentAreaPool::fail_next_takes_for_testing(1);
        std::optional<Error> failure;
        for (int i = 0; i < 200 && !failure; ++i) {
            auto r = t.insert(fmt::format("later{:03}", i), std::string(200, 'l'));
            if (!r) failure = r.error();
        }
        SegmentAreaPool::fail_next_takes_for_testing(0);
        ASSERT_TRUE(failure.has_value()) << "no write rolled to a new segment";
        EXPECT_NE(failure->to_string().find("failed to allocate critical IO buffer"), std::string::npos)
            << failure->to_string();
        EXPECT_FALSE(t.insert("after", "x").has_value());
        EXPECT_FALSE(db.flush().has_value());
    }
    SegmentAreaPool::fail_next_takes_for_testing(1);
    auto refused = Db::open(config);
    SegmentAreaPool::fail_next_takes_for_testing(0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("failed to allocate critical IO buffer"), std::string::npos);
    Db db = open_db_after_failure(config);
    for (int i = 0; i < 40; ++i) {
        auto v = db.default_tree().get(fmt::format("kept{:03}", i));
        ASSERT_TRUE(v.has_value() && v->has_value()) << i;
    }
}

}  // namespace kiln
