// A thread's first use of a run-time loaded library's thread-local variables, with no memory
// left for their block: the C library ends the process, ready_thread_storage says false.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/free_aside.hpp"
#include "base/side_thread.hpp"
#include "base/task_pool.hpp"
#include "base/testing/memory_exhaustion.hpp"
#include "base/thread.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

using Touch = int (*)();

Touch load_library() {
    void* library = ::dlopen(BIG_THREAD_LOCALS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) _exit(2);
    return reinterpret_cast<Touch>(::dlsym(library, "big_thread_locals_touch"));
}

using base::testing::exhaust_memory;
using base::testing::in_a_thread_after_memory_ran_out;

TEST(ThreadStorage, FirstUseWithoutMemoryEndsTheProcessUnlessReadiedFirst) {
    if (kUnderSanitizer) GTEST_SKIP() << "an address-space cap leaves a sanitizer no room";
    // The hazard itself: the C library gives up and ends the process.
    EXPECT_EXIT(
        {
            const Touch touch = load_library();
            in_a_thread_after_memory_ran_out([touch] { return touch() == 1 ? 0 : 1; });
        },
        ::testing::ExitedWithCode(127), "cannot allocate memory for thread-local data");
    // Readied first, the thread learns that the memory is not there and goes on.
    EXPECT_EXIT(
        {
            load_library();
            in_a_thread_after_memory_ran_out([] { return base::ready_thread_storage() ? 1 : 0; });
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            load_library();
            in_a_thread_after_memory_ran_out([] { return base::thread_storage_ready() ? 1 : 0; });
        },
        ::testing::ExitedWithCode(0), "");
}

// A thread readied once is answered from its mark: its storage is there, memory or not.
TEST(ThreadStorage, AReadiedThreadStaysReadyWithoutMemory) {
    if (kUnderSanitizer) GTEST_SKIP() << "an address-space cap leaves a sanitizer no room";
    EXPECT_EXIT(
        {
            const Touch touch = load_library();
            std::atomic<int> go{0};
            std::atomic<int> answer{-1};
            std::thread thread([&] {
                if (!base::thread_storage_ready()) _exit(4);
                go.store(1);
                while (go.load() == 1) std::this_thread::yield();
                answer.store(base::thread_storage_ready() && touch() == 1 ? 0 : 1);
            });
            while (go.load() == 0) std::this_thread::yield();
            exhaust_memory();
            go.store(2);
            thread.join();
            _exit(answer.load());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ThreadStorage, ReadiedStorageIsThere) {
    const Touch touch = load_library();
    std::thread([touch] {
        EXPECT_TRUE(base::ready_thread_storage());
        EXPECT_EQ(touch(), 1);
    }).join();
}

// A thread's block is made once, is the thread's own, and is freed (slot cleared) when the thread
// ends.
struct Counted {
    static inline std::atomic<int> live{0};
    int value = 0;
    Counted() noexcept { ++live; }
    ~Counted() { --live; }
};
thread_local constinit Counted* t_counted = nullptr;

TEST(ThreadStorage, AThreadBlockIsTheThreadsOwnUntilItEnds) {
    std::atomic<Counted*> seen[2] = {nullptr, nullptr};
    std::latch both(2);  // both blocks alive at once
    auto use = [&](int i) {
        Counted* block = base::thread_block(t_counted);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->value, 0);
        block->value = i + 1;
        EXPECT_EQ(base::thread_block(t_counted), block);
        EXPECT_EQ(t_counted, block);
        seen[i] = block;
        both.arrive_and_wait();
    };
    std::thread first(use, 0);
    std::thread second(use, 1);
    first.join();
    second.join();
    EXPECT_NE(seen[0].load(), seen[1].load());
    EXPECT_EQ(Counted::live.load(), 0);
    EXPECT_EQ(t_counted, nullptr);
}

// Each site has its own scratch object, kept from call to call on a thread and freed when the
// thread ends.
template <int Kind>
Counted& scratch_of_site() {
    return base::thread_scratch<Counted>([] {});
}

TEST(ThreadStorage, ThreadScratchIsPerSiteAndPerThread) {
    std::thread([] {
        Counted& a = scratch_of_site<0>();
        Counted& b = scratch_of_site<1>();
        EXPECT_NE(&a, &b);
        a.value = 7;
        EXPECT_EQ(&scratch_of_site<0>(), &a);
        EXPECT_EQ(scratch_of_site<0>().value, 7);
        EXPECT_EQ(scratch_of_site<1>().value, 0);
        std::thread([&a] {
            EXPECT_NE(&scratch_of_site<0>(), &a);
            EXPECT_EQ(scratch_of_site<0>().value, 0);
        }).join();
        EXPECT_EQ(Counted::live.load(), 2);
    }).join();
    EXPECT_EQ(Counted::live.load(), 0);
}

TEST(ThreadStorage, StartThreadRunsTheWork) {
    std::atomic<int> ran{0};
    std::thread thread = base::start_thread([&ran, count = 7] { ran.store(count); });
    thread.join();
    EXPECT_EQ(ran.load(), 7);
}

// A thread whose storage cannot be readied runs nothing: each road that starts one does its work
// on the caller's thread, or reports the thread refused.
struct RefusedStorage {
    RefusedStorage() { base::testing::refuse_thread_storage(true); }
    ~RefusedStorage() { base::testing::refuse_thread_storage(false); }
};

// Notes the thread that drops it.
struct DroppedOn {
    std::shared_ptr<std::thread::id> where = std::make_shared<std::thread::id>();
    DroppedOn() = default;
    DroppedOn(DroppedOn&& other) noexcept : where(std::move(other.where)) {}
    ~DroppedOn() {
        if (where) *where = std::this_thread::get_id();
    }
};

TEST(ThreadStorage, ThreadsNotReadiedBeforeAreRefusedAndReadiedOnesAreNot) {
    const Touch touch = load_library();
    std::atomic<int> step{0};
    bool early = false;
    std::thread readied([&] {
        early = base::thread_storage_ready();
        step.store(1);
        while (step.load() != 2) std::this_thread::yield();
        EXPECT_TRUE(base::thread_storage_ready());
        EXPECT_EQ(touch(), 1);
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_TRUE(early);
    {
        RefusedStorage refused;
        std::thread([] { EXPECT_FALSE(base::thread_storage_ready()); }).join();
        step.store(2);
        readied.join();
    }
    std::thread([] { EXPECT_TRUE(base::thread_storage_ready()); }).join();
}

TEST(ThreadStorage, ASideThreadRunsItsWorkOnAThreadOfItsOwnWithStorage) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    bool ready = false;
    base::SideThread side("side", [&] {
        ran_on = std::this_thread::get_id();
        ready = base::thread_storage_ready();
    });
    side.join();
    EXPECT_NE(ran_on, caller);
    EXPECT_TRUE(ready);

    base::SideThread failing("side", [] { throw std::runtime_error("the work failed"); });
    EXPECT_THROW(failing.join(), std::runtime_error);
    EXPECT_NO_THROW(failing.join()) << "a second join does nothing";
}

TEST(ThreadStorage, WithoutStorageTheWorkStaysOnTheCallersThread) {
    RefusedStorage refused;
    const auto caller = std::this_thread::get_id();
    {
        DroppedOn held;
        auto where = held.where;
        try {
            base::start_thread([held = std::move(held)] {}).join();
            ADD_FAILURE() << "a thread without storage started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::not_enough_memory));
        }
        EXPECT_EQ(*where, caller) << "the work is dropped where the thread was refused";
    }
    {
        DroppedOn held;
        auto where = held.where;
        base::free_aside(std::move(held));
        EXPECT_EQ(*where, caller);
    }
    std::thread::id ran_on;
    base::SideThread side("side", [&] { ran_on = std::this_thread::get_id(); });
    side.join();
    EXPECT_EQ(ran_on, caller);

    // Made and kept as the library's pools are: its helper threads are never freed.
    static base::TaskPool& pool = *new base::TaskPool("pool", 3, std::chrono::milliseconds(50));
    std::mutex mu;
    std::set<std::thread::id> runners;
    std::vector<int> done(64, 0);
    pool.run_tasks(4, done.size(), [&](std::size_t task) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));  // long enough for helpers to join
        std::lock_guard lock(mu);
        runners.insert(std::this_thread::get_id());
        ++done[task];
    });
    EXPECT_EQ(done, std::vector<int>(64, 1));
    EXPECT_EQ(runners, std::set<std::thread::id>{caller});
}

}  // namespace
