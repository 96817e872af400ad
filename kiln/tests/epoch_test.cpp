// Epoch-based reclamation: deferred actions wait for every guard pinned before them, run once,
// and concurrent readers never see a reclaimed record; actions a thread deferred become
// another thread's to run once its guard is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "arena.hpp"
#include "base/testing/memory_exhaustion.hpp"
#include "epoch.hpp"

namespace kiln {
namespace {

TEST(EpochTest, DeferredActionWaitsForEarlierGuardOnAnotherThread) {
    std::atomic<bool> ran{false};
    std::atomic<int> phase{0};
    std::thread holder([&] {
        EpochGuard guard;
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        for (int i = 0; i < 10; ++i) epoch::collect();
        EXPECT_FALSE(ran.load());  // still pinned: must not have run
        phase = 3;
    });
    while (phase.load() != 1) std::this_thread::yield();
    {
        EpochGuard guard;
        guard.defer([&] { ran = true; });
    }
    for (int i = 0; i < 10; ++i) epoch::collect();
    EXPECT_FALSE(ran.load());
    phase = 2;
    while (phase.load() != 3) std::this_thread::yield();
    holder.join();
    epoch::collect();
    EXPECT_TRUE(ran.load());
}

// The warm-up of an action reads what the action is about to destroy: it must come before its
// action, never after, and once.
TEST(EpochTest, AnActionsWarmUpRunsOnceBeforeIt) {
    struct Item {
        int warmed = 0;
        int warmed_before_run = 0;
        int ran = 0;
    };
    // More than one batch of ready actions, and a count that leaves a short last one.
    std::vector<Item> items(101);
    auto warm = [](const void* at) {
        auto* item = const_cast<Item*>(static_cast<const Item*>(at));
        ++item->warmed;
        if (item->ran == 0) ++item->warmed_before_run;
    };
    {
        EpochGuard guard;
        for (std::size_t i = 0; i < items.size(); ++i) {
            Item* item = &items[i];
            // Every third one without a hint: its neighbours' hints still land on them alone.
            EpochGuard::Ahead ahead = i % 3 == 0 ? EpochGuard::Ahead{} : EpochGuard::Ahead{item, warm};
            guard.defer([item] { ++item->ran; }, ahead);
        }
    }
    epoch::collect();
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].ran, 1);
        EXPECT_EQ(items[i].warmed, i % 3 == 0 ? 0 : 1);
        EXPECT_EQ(items[i].warmed_before_run, items[i].warmed);
    }
}

TEST(EpochTest, UnprotectedGuardRunsAtOnceAndGuardsNest) {
    bool ran = false;
    EpochGuard::unprotected().defer([&] { ran = true; });
    EXPECT_TRUE(ran);
    std::atomic<bool> later{false};
    {
        EpochGuard outer;
        { EpochGuard inner; }
        outer.defer([&] { later = true; });
        epoch::collect();
        EXPECT_FALSE(later.load());  // the outer guard on this thread is still pinned
    }
    // The action writes to this frame: it must have run before the test returns, or a later
    // collection on any thread writes into a stack that has moved on.
    epoch::collect();
    EXPECT_TRUE(later.load());
}

TEST(EpochTest, ReadersNeverSeeReclaimedRecords) {
    struct Record {
        std::uint64_t value;
        std::uint64_t check;
    };
    std::atomic<Record*> current{new Record{0, ~0ull}};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                EpochGuard guard;
                Record* r = current.load(std::memory_order_acquire);
                if (r->check != ~r->value) bad++;
            }
        });
    }
    std::thread writer([&] {
        for (std::uint64_t i = 1; i < 20000; ++i) {
            EpochGuard guard;
            Record* fresh = new Record{i, ~i};
            Record* old = current.exchange(fresh, std::memory_order_acq_rel);
            guard.defer([old] {
                old->check = 0;  // poison before freeing: a late reader would notice
                delete old;
            });
        }
    });
    writer.join();
    stop = true;
    for (auto& r : readers) r.join();
    epoch::collect();
    EXPECT_EQ(bad.load(), 0u);
    delete current.load();
}

TEST(EpochTest, ActionsOfAThreadRunElsewhereOnceItsGuardIsGone) {
    // Fewer and more actions than a thread keeps to itself before handing them over.
    for (int actions : {1, 100}) {
        SCOPED_TRACE(actions);
        std::atomic<int> ran{0};
        std::atomic<bool> deferred{false}, release{false};
        std::thread owner([&] {
            {
                EpochGuard guard;
                for (int i = 0; i < actions; ++i) guard.defer([&] { ran++; });
            }
            deferred = true;
            while (!release.load()) std::this_thread::yield();  // alive, and never pinned again
        });
        while (!deferred.load()) std::this_thread::yield();
        for (int i = 0; i < 100 && ran.load() != actions; ++i) epoch::collect();
        EXPECT_EQ(ran.load(), actions);
        release = true;
        owner.join();
    }
}

// A thread's first guard, deferral and arena block with no memory left: each either works or
// fails with std::bad_alloc; none ends the process (as registering a thread_local object's
// destructor does when it finds no memory).
TEST(EpochTest, AThreadsFirstGuardWithoutMemoryDoesNotEndTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space cap leaves a sanitizer no room";
#endif
    // The global lists exist before memory runs out.
    EpochGuard{}.defer([] {});
    arena::release(arena::allocate(32), 32);
    EXPECT_EXIT(base::testing::in_a_thread_after_memory_ran_out([] {
        try {
            EpochGuard guard;
            guard.defer([] {});
        } catch (const std::bad_alloc&) {
        }
        try {
            arena::release(arena::allocate(32), 32);
        } catch (const std::bad_alloc&) {
        }
        return EpochGuard::depth_of_this_thread() == 0 ? 0 : 1;
    }),
                ::testing::ExitedWithCode(0), "");
}

// With no memory left, neither the thread's list nor the global one can grow: the caller has
// made its change already, so every action it defers must still run once, none be dropped.
TEST(EpochTest, ActionsDeferredWithoutMemoryRunOnceItIsBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space cap leaves a sanitizer no room";
#endif
    struct Tally {
        int ran = 0;
        int dropped = 0;
    };
    // Counts itself dropped when destroyed before it ran.
    struct Task {
        Tally* tally;
        bool done = false;
        explicit Task(Tally* t) : tally(t) {}
        Task(Task&& other) noexcept : tally(std::exchange(other.tally, nullptr)), done(other.done) {}
        ~Task() {
            if (tally != nullptr && !done) ++tally->dropped;
        }
    };
    EpochGuard{}.defer([] {});  // this thread's list and the global one exist
    epoch::collect();
    EXPECT_EXIT(
        {
            constexpr int kActions = 300;  // more than the lists have room for
            Tally tally;
            std::atomic<void*> held{nullptr};
            std::thread giver([&] {
                while (held.load() == nullptr) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                base::testing::give_back_memory(held.load());
            });
            held.store(base::testing::exhaust_memory());
            {
                EpochGuard guard;
                for (int i = 0; i < kActions; ++i) {
                    try {
                        guard.defer([task = Task(&tally)]() mutable {
                            task.done = true;
                            ++task.tally->ran;
                        });
                    } catch (const std::bad_alloc&) {
                    }
                }
            }
            giver.join();
            for (int i = 0; i < 3 && tally.ran < kActions; ++i) epoch::collect();
            std::fprintf(stderr, "ran %d dropped %d\n", tally.ran, tally.dropped);
            _exit(tally.ran == kActions && tally.dropped == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ran 300 dropped 0");
}

}  // namespace
}  // namespace kiln
