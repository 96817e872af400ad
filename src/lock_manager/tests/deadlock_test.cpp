// Deadlock detection: 2- and 3-cycles, the victim rule (the largest id among the transactions
// deadlocked with the requester, never one outside the cycle), and the wait-for graph's own
// operations.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "lock_test_support.hpp"

namespace vetchdb {
namespace {

using namespace lock_testing;
using base::log::CaptureSink;
using base::log::Level;
using std::chrono::milliseconds;

std::string error_text(std::future<AcquireResult>& f) {
    auto r = f.get();
    return r ? std::string("<granted>") : r.error().to_string();
}

TEST(Deadlock, TwoCycleAbortsTheRequesterWithTheLargestId) {
    LockManager locks;
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    ASSERT_TRUE(locks.acquire(7, a, LockMode::Write).has_value());
    ASSERT_TRUE(locks.acquire(9, b, LockMode::Write).has_value());
    auto seven = acquire_async(locks, 7, b, LockMode::Write);
    ASSERT_TRUE(wait_until_waiting(locks, 7, 9));

    CaptureSink capture(Level::Debug);
    auto nine = locks.acquire(9, a, LockMode::Write);
    ASSERT_FALSE(nine.has_value());
    EXPECT_EQ(nine.error().kind(), DbErrorKind::Deadlock);
    EXPECT_EQ(nine.error().to_string(), "Deadlock detected: Deadlock detected: tx9 aborted (victim), was waiting for tx7");
    EXPECT_TRUE(capture.contains(Level::Warn, "Deadlock detected in wait-for graph!"));
    EXPECT_TRUE(capture.contains(Level::Warn, "Cycle detected: tx"));
    // The victim no longer waits (tx 7's edge to it comes back with tx 7's next slice); the
    // lock it held stays.
    const WaitForGraph after = locks.wait_for_snapshot();
    EXPECT_FALSE(after.edges().contains(9));
    EXPECT_EQ(locks.holder_of(b), (std::pair{std::uint64_t{9}, LockMode::Write}));
    EXPECT_TRUE(still_running(seven, milliseconds(20)));

    // Once the victim's transaction ends, tx 7 gets B.
    locks.release_all(9);
    ASSERT_TRUE(finishes(seven));
    EXPECT_TRUE(seven.get().has_value());
    EXPECT_EQ(locks.holder_of(b), (std::pair{std::uint64_t{7}, LockMode::Write}));
}

TEST(Deadlock, SmallerRequesterKeepsWaitingAndTheVictimFindsItself) {
    LockManager locks;
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    ASSERT_TRUE(locks.acquire(7, a, LockMode::Write).has_value());
    ASSERT_TRUE(locks.acquire(9, b, LockMode::Write).has_value());
    CaptureSink capture(Level::Debug);
    auto nine = acquire_async(locks, 9, a, LockMode::Write);
    ASSERT_TRUE(wait_until_waiting(locks, 9, 7));
    auto seven = acquire_async(locks, 7, b, LockMode::Write);

    // tx 9 gives up at its next retry, within about one slice.
    ASSERT_TRUE(finishes(nine));
    EXPECT_EQ(error_text(nine), "Deadlock detected: Deadlock detected: tx9 aborted (victim), was waiting for tx7");
    EXPECT_TRUE(still_running(seven, milliseconds(20)));
    locks.release_all(9);
    ASSERT_TRUE(finishes(seven));
    EXPECT_TRUE(seven.get().has_value());
    EXPECT_TRUE(capture.contains(Level::Debug, "Deadlock detected, but tx7 is not the victim (victim: Some(9))"));
}

TEST(Deadlock, ThreeCycle) {
    LockManager locks;
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    const Uuid c = Uuid::new_v4();
    ASSERT_TRUE(locks.acquire(4, a, LockMode::Write).has_value());
    ASSERT_TRUE(locks.acquire(5, b, LockMode::Write).has_value());
    ASSERT_TRUE(locks.acquire(6, c, LockMode::Read).has_value());
    auto four = acquire_async(locks, 4, b, LockMode::Read);
    ASSERT_TRUE(wait_until_waiting(locks, 4, 5));
    auto five = acquire_async(locks, 5, c, LockMode::Write);
    ASSERT_TRUE(wait_until_waiting(locks, 5, 6));
    auto six = locks.acquire(6, a, LockMode::Write);
    ASSERT_FALSE(six.has_value());
    EXPECT_EQ(six.error().to_string(), "Deadlock detected: Deadlock detected: tx6 aborted (victim), was waiting for tx4");
    locks.release_all(6);
    ASSERT_TRUE(five.get().has_value());
    locks.release_all(5);
    ASSERT_TRUE(four.get().has_value());
    locks.release_all(4);
    EXPECT_TRUE(locks.wait_for_snapshot().empty());
}

TEST(Deadlock, WaiterOutsideTheCycleIsNeverTheVictim) {
    // tx 2 and tx 3 wait for each other while tx 8 waits for tx 2: the victim is the largest
    // member of the cycle, tx 3; tx 8, outside it, keeps waiting and gets A once tx 2 ends.
    LockManager locks;
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    ASSERT_TRUE(locks.acquire(2, a, LockMode::Write).has_value());
    ASSERT_TRUE(locks.acquire(3, b, LockMode::Write).has_value());
    auto eight = acquire_async(locks, 8, a, LockMode::Write);
    ASSERT_TRUE(wait_until_waiting(locks, 8, 2));
    auto two = acquire_async(locks, 2, b, LockMode::Write);
    ASSERT_TRUE(wait_until_waiting(locks, 2, 3));
    auto three = acquire_async(locks, 3, a, LockMode::Write);

    ASSERT_TRUE(finishes(three));
    EXPECT_EQ(error_text(three), "Deadlock detected: Deadlock detected: tx3 aborted (victim), was waiting for tx2");
    EXPECT_TRUE(still_running(eight, milliseconds(20)));
    locks.release_all(3);
    ASSERT_TRUE(two.get().has_value());
    locks.release_all(2);
    ASSERT_TRUE(finishes(eight));
    EXPECT_TRUE(eight.get().has_value());
    locks.release_all(8);
}

TEST(Deadlock, CycleBesideALargerRunningTransactionIsBrokenAtOnce) {
    // A 3-cycle (tx 2 -> 3 -> 4 -> 2) while tx 5 waits for tx 9, which runs and waits for
    // nobody: tx 9 is the largest id in the graph but in no cycle, so the cycle's own largest
    // member, tx 4, gives up well before the lock timeout.
    LockManager locks;
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    const Uuid c = Uuid::new_v4();
    const Uuid d = Uuid::new_v4();
    ASSERT_TRUE(locks.acquire(2, a, LockMode::Write).has_value());
    ASSERT_TRUE(locks.acquire(3, b, LockMode::Write).has_value());
    ASSERT_TRUE(locks.acquire(4, c, LockMode::Write).has_value());
    ASSERT_TRUE(locks.acquire(9, d, LockMode::Write).has_value());
    auto five = acquire_async(locks, 5, d, LockMode::Write);
    ASSERT_TRUE(wait_until_waiting(locks, 5, 9));
    auto two = acquire_async(locks, 2, b, LockMode::Write);
    ASSERT_TRUE(wait_until_waiting(locks, 2, 3));
    auto three = acquire_async(locks, 3, c, LockMode::Write);
    ASSERT_TRUE(wait_until_waiting(locks, 3, 4));

    // tx 4 finds itself the victim at its own search and returns without waiting a slice.
    CaptureSink capture(Level::Debug);
    auto four = locks.acquire(4, a, LockMode::Write);
    ASSERT_FALSE(four.has_value());
    EXPECT_EQ(four.error().to_string(), "Deadlock detected: Deadlock detected: tx4 aborted (victim), was waiting for tx2");
    EXPECT_FALSE(capture.contains("tx4 retrying"));
    EXPECT_TRUE(still_running(three, milliseconds(0)));
    EXPECT_TRUE(still_running(five, milliseconds(0)));

    locks.release_all(4);
    ASSERT_TRUE(three.get().has_value());
    locks.release_all(3);
    ASSERT_TRUE(two.get().has_value());
    locks.release_all(2);
    locks.release_all(9);
    ASSERT_TRUE(five.get().has_value());
    locks.release_all(5);
    EXPECT_TRUE(locks.wait_for_snapshot().empty());
}

TEST(WaitForGraphOps, CyclesVictimsAndRemoval) {
    WaitForGraph g;
    EXPECT_FALSE(g.find_cycle());
    EXPECT_EQ(g.largest_transaction(), std::nullopt);
    g.add_edge(1, 2);
    g.add_edge(1, 2);  // a list, not a set
    g.add_edge(2, 3);
    g.add_edge(4, 30);
    EXPECT_FALSE(g.find_cycle());
    EXPECT_EQ(g.largest_transaction(), 30u);
    EXPECT_EQ(g.edges().at(1), (std::vector<std::uint64_t>{2, 2}));

    g.add_edge(3, 1);
    CaptureSink capture(Level::Warn);
    EXPECT_TRUE(g.find_cycle());
    EXPECT_TRUE(capture.contains(Level::Warn, "Cycle detected: tx"));

    g.remove_edge(1, 2);  // every occurrence; the empty list goes
    EXPECT_FALSE(g.edges().contains(1));
    EXPECT_FALSE(g.find_cycle());

    g.add_edge(1, 2);
    g.remove_transaction(2);  // its own list and every edge to it
    EXPECT_FALSE(g.edges().contains(1));
    EXPECT_FALSE(g.edges().contains(2));
    EXPECT_EQ(g.edges().at(3), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(g.largest_transaction(), 30u);
}

TEST(WaitForGraphOps, SelfLoopAndLongChains) {
    WaitForGraph g;
    g.add_edge(5, 5);
    CaptureSink capture(Level::Warn);
    EXPECT_TRUE(g.find_cycle());
    EXPECT_TRUE(capture.contains(Level::Warn, "Cycle detected: tx5 → tx5"));

    // A chain far deeper than a recursive search could follow on a thread's stack.
    WaitForGraph chain;
    constexpr std::uint64_t kLength = 200'000;
    for (std::uint64_t t = 1; t < kLength; ++t) chain.add_edge(t, t + 1);
    EXPECT_FALSE(chain.find_cycle());
    chain.add_edge(kLength, 1);
    EXPECT_TRUE(chain.find_cycle());
    EXPECT_EQ(chain.largest_transaction(), kLength);
    EXPECT_EQ(chain.deadlocked_with(7).size(), kLength);
}

TEST(WaitForGraphOps, DeadlockedWithIsTheCycleThroughTheTransaction) {
    WaitForGraph g;
    g.add_edge(2, 3);
    g.add_edge(3, 2);
    g.add_edge(8, 2);   // waits into the cycle
    g.add_edge(3, 9);   // the cycle waits out of it too
    g.add_edge(5, 9);
    using Set = WaitForGraph::TxSet;
    EXPECT_EQ(g.deadlocked_with(2), (Set{2, 3}));
    EXPECT_EQ(g.deadlocked_with(3), (Set{2, 3}));
    EXPECT_EQ(g.deadlocked_with(8), Set{});
    EXPECT_EQ(g.deadlocked_with(9), Set{});
    EXPECT_EQ(g.deadlocked_with(42), Set{});
}

}  // namespace
}  // namespace vetchdb
