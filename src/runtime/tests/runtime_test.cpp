#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "runtime/runtime.hpp"

namespace {

using namespace vetchdb;

// Names of the calling process's threads, from /proc.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (auto* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::size_t count_named(const std::string& name) {
    std::size_t n = 0;
    for (auto& t : thread_names()) n += t == name;
    return n;
}

// Each case runs in its own process (CTest runs one case per invocation), so the process-wide
// runtime is built fresh in every case.

// The runtime is built once per process; CTest runs every case in a process of its own.
#define REQUIRE_FRESH_RUNTIME() \
    if (runtime::is_built()) GTEST_SKIP() << "needs a process whose runtime is not built yet"

TEST(Runtime, WorkerCountComesFromTheEnvironmentAndThreadsAreNamed) {
    REQUIRE_FRESH_RUNTIME();
    setenv("VETCHDB_WORKER_THREADS", "3", 1);
    EXPECT_FALSE(runtime::is_built());
    EXPECT_EQ(count_named("vetchdb-rt"), 0u);
    auto& rt = runtime::get();
    EXPECT_EQ(rt.worker_count(), 3u);
    EXPECT_EQ(count_named("vetchdb-rt"), 3u);
    auto name = runtime::spawn([] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        return std::string(buf);
    });
    EXPECT_EQ(name.join().value(), "vetchdb-rt");
}

TEST(Runtime, InvalidWorkerSettingsPanicAndALaterBuildSucceeds) {
    REQUIRE_FRESH_RUNTIME();
    for (const char* bad : {"0", "abc", "-2", "", "3x", "++3"}) {
        setenv("VETCHDB_WORKER_THREADS", bad, 1);
        EXPECT_THROW(runtime::get(), Panic) << bad;
        EXPECT_FALSE(runtime::is_built());
    }
    setenv("VETCHDB_WORKER_THREADS", "+2", 1);
    EXPECT_EQ(runtime::get().worker_count(), 2u);
}

TEST(Runtime, BlockOnRunsTheBodyOnTheCallingThreadAndReturnsItsValue) {
    setenv("VETCHDB_WORKER_THREADS", "2", 1);
    auto caller = std::this_thread::get_id();
    auto [value, where] = runtime::block_on([&] {
        return std::pair{42, std::this_thread::get_id()};
    });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(where, caller);
    // Work spawned by the body runs on the runtime and its result comes back.
    int doubled = runtime::block_on([] { return runtime::spawn_blocking([] { return 21 * 2; }).join().value(); });
    EXPECT_EQ(doubled, 42);
}

TEST(Runtime, BlockOnRefusesToNest) {
    setenv("VETCHDB_WORKER_THREADS", "2", 1);
    EXPECT_THROW(runtime::block_on([] { return runtime::block_on([] { return 1; }); }), Panic);
    // From a runtime thread too; the refusal reaches the joiner as a panicked task.
    auto nested = runtime::spawn_blocking([] { return runtime::block_on([] { return 1; }); });
    auto result = nested.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().cancelled);
    EXPECT_NE(result.error().to_string().find("panicked with message \"Cannot start a runtime"),
              std::string::npos);
    // The caller's thread is usable again after the refused nesting.
    EXPECT_EQ(runtime::block_on([] { return 7; }), 7);
}

TEST(Runtime, FailedTasksReportTheirIdAndMessage) {
    setenv("VETCHDB_WORKER_THREADS", "1", 1);
    auto with_message = runtime::spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    auto id = with_message.id();
    auto err = with_message.join().error();
    EXPECT_EQ(err.to_string(), "task " + std::to_string(id) + " panicked with message \"boom\"");
    auto without = runtime::spawn([]() -> int { throw 5; });
    EXPECT_EQ(without.join().error().to_string(), "task " + std::to_string(without.id()) + " panicked");
    EXPECT_EQ((runtime::JoinError{9, true, std::nullopt}.to_string()), "task 9 was cancelled");
}

TEST(Runtime, BlockingPoolRunsManyLongJobsConcurrently) {
    setenv("VETCHDB_WORKER_THREADS", "1", 1);
    // Leave two idle pool threads behind first: jobs submitted next must not all be handed to
    // them.
    {
        std::atomic<int> warm{0};
        auto a = runtime::spawn_blocking([&] { warm++; while (warm.load() < 2) std::this_thread::yield(); return 0; });
        auto b = runtime::spawn_blocking([&] { warm++; while (warm.load() < 2) std::this_thread::yield(); return 0; });
        ASSERT_TRUE(a.join().has_value());
        ASSERT_TRUE(b.join().has_value());
    }
    // Eight jobs that each wait for all the others: they all meet only if each has a thread of
    // its own. A job's wait ends when the last one arrives; its two minutes only stop a hang (a
    // job left without a thread never arrives).
    std::atomic<int> arrived{0};
    std::vector<runtime::JoinHandle<bool>> jobs;
    for (int i = 0; i < 8; ++i)
        jobs.push_back(runtime::spawn_blocking([&arrived] {
            arrived.fetch_add(1);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (arrived.load() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            return arrived.load() == 8;
        }));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(jobs[i].join().value()) << "job " << i << " never met the others";
    EXPECT_GE(runtime::get().blocking_thread_count(), 8u);
}

}  // namespace
