// Grant rules, waking on release, the timeout and the error texts of the lock manager.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "lock_test_support.hpp"

namespace vetchdb {
namespace {

using namespace lock_testing;
using base::log::CaptureSink;
using base::log::Level;
using std::chrono::milliseconds;

TEST(LockGrant, ReadersShareAndOnlyTheFirstIsRecorded) {
    LockManager locks;
    const Uuid n = Uuid::new_v4();
    CaptureSink capture(Level::Debug);
    ASSERT_TRUE(locks.acquire(1, n, LockMode::Read).has_value());
    ASSERT_TRUE(locks.acquire(2, n, LockMode::Read).has_value());
    EXPECT_EQ(locks.holder_of(n), (std::pair{std::uint64_t{1}, LockMode::Read}));
    EXPECT_TRUE(capture.contains(Level::Debug, "tx1 acquired Read lock on node " + n.to_string()));
    EXPECT_FALSE(capture.contains("tx2 acquired"));

    // The unrecorded reader holds nothing: once tx 1 releases, a writer gets the node at once.
    locks.release_all(1);
    EXPECT_EQ(locks.holder_of(n), std::nullopt);
    ASSERT_TRUE(locks.acquire(3, n, LockMode::Write).has_value());
    EXPECT_EQ(locks.holder_of(n), (std::pair{std::uint64_t{3}, LockMode::Write}));
}

TEST(LockGrant, HolderChangesItsOwnMode) {
    LockManager locks;
    const Uuid n = Uuid::new_v4();
    // Read then Write by the same holder: upgraded at once, whatever other readers came.
    ASSERT_TRUE(locks.acquire(3, n, LockMode::Read).has_value());
    ASSERT_TRUE(locks.acquire(4, n, LockMode::Read).has_value());
    ASSERT_TRUE(locks.acquire(3, n, LockMode::Write).has_value());
    EXPECT_EQ(locks.holder_of(n), (std::pair{std::uint64_t{3}, LockMode::Write}));

    // Write then Read: the entry becomes Read, so another reader is granted.
    ASSERT_TRUE(locks.acquire(3, n, LockMode::Read).has_value());
    EXPECT_EQ(locks.holder_of(n), (std::pair{std::uint64_t{3}, LockMode::Read}));
    ASSERT_TRUE(locks.acquire(4, n, LockMode::Read).has_value());
    EXPECT_EQ(locks.holder_of(n), (std::pair{std::uint64_t{3}, LockMode::Read}));
}

TEST(LockGrant, ConflictsWaitForEveryModePairWithAWrite) {
    struct Case {
        LockMode held;
        LockMode asked;
    };
    for (const Case c : {Case{LockMode::Write, LockMode::Read}, Case{LockMode::Write, LockMode::Write},
                         Case{LockMode::Read, LockMode::Write}}) {
        SCOPED_TRACE(std::string(lock_mode_name(c.held)) + " held, " + std::string(lock_mode_name(c.asked)) + " asked");
        LockManager locks;
        const Uuid n = Uuid::new_v4();
        ASSERT_TRUE(locks.acquire(3, n, c.held).has_value());
        CaptureSink capture(Level::Debug);
        auto waiter = acquire_async(locks, 4, n, c.asked);
        ASSERT_TRUE(wait_until_waiting(locks, 4, 3));
        EXPECT_TRUE(still_running(waiter, milliseconds(50)));
        EXPECT_TRUE(capture.contains(Level::Debug, fmt::format("tx4 waiting for {} lock on node {} (held by tx3 with {})",
                                                               lock_mode_name(c.asked), n.to_string(),
                                                               lock_mode_name(c.held))));
        EXPECT_TRUE(capture.contains(Level::Debug, "WaitForGraph: tx4 waits for tx3"));
        locks.release_all(3);
        ASSERT_TRUE(waiter.get().has_value());
        EXPECT_EQ(locks.holder_of(n), (std::pair{std::uint64_t{4}, c.asked}));
    }
}

TEST(LockGrant, ReleaseWakesAWaiterAtOnce) {
    LockManager locks;
    const Uuid n = Uuid::new_v4();
    ASSERT_TRUE(locks.acquire(3, n, LockMode::Write).has_value());
    auto waiter = acquire_async(locks, 4, n, LockMode::Read);
    ASSERT_TRUE(wait_until_waiting(locks, 4, 3));
    CaptureSink capture(Level::Debug);
    locks.release_all(3);
    // Every slice that ran out before the release is counted by now; the waiter's slice under
    // way is ended by the release itself, not by running out.
    const std::uint64_t run_out = locks.slices_run_out();
    ASSERT_TRUE(finishes(waiter));
    ASSERT_TRUE(waiter.get().has_value());
    EXPECT_EQ(locks.slices_run_out(), run_out);
    EXPECT_TRUE(capture.contains(Level::Debug, "tx3 releasing lock on node " + n.to_string()));
    EXPECT_TRUE(capture.contains(Level::Debug, "Released all locks for tx3"));
    EXPECT_TRUE(capture.contains(Level::Debug, "WaitForGraph: removed edge tx4 → tx3"));
    EXPECT_TRUE(capture.contains(Level::Debug, "tx4 retrying Read lock on node " + n.to_string()));
    EXPECT_TRUE(locks.wait_for_snapshot().empty());
}

TEST(LockGrant, ReleaseOfATransactionHoldingNothingOnlyDropsItsEdges) {
    LockManager locks;
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    ASSERT_TRUE(locks.acquire(1, a, LockMode::Write).has_value());
    ASSERT_TRUE(locks.acquire(2, b, LockMode::Write).has_value());
    auto waiter = acquire_async(locks, 5, a, LockMode::Write);
    ASSERT_TRUE(wait_until_waiting(locks, 5, 1));
    CaptureSink capture(Level::Debug);
    locks.release_all(5);  // holds nothing
    EXPECT_TRUE(capture.contains(Level::Debug, "WaitForGraph: removed all edges for tx5"));
    EXPECT_TRUE(capture.contains(Level::Debug, "Released all locks for tx5"));
    EXPECT_FALSE(capture.contains("releasing lock"));
    EXPECT_EQ(locks.holder_of(a), (std::pair{std::uint64_t{1}, LockMode::Write}));
    EXPECT_EQ(locks.holder_of(b), (std::pair{std::uint64_t{2}, LockMode::Write}));
    locks.release_all(1);
    EXPECT_TRUE(waiter.get().has_value());
}

TEST(LockGrant, TimeoutAfterFiveSecondsWithItsText) {
    LockManager locks;
    const Uuid n = Uuid::new_v4();
    ASSERT_TRUE(locks.acquire(6, n, LockMode::Write).has_value());
    const auto start = Clock::now();
    auto r = locks.acquire(5, n, LockMode::Write);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DbErrorKind::Concurrency);
    EXPECT_EQ(r.error().to_string(),
              "Concurrency error: Lock timeout: tx5 waiting for Write lock on node " + n.to_string() + " (waited 5s)");
    EXPECT_GT(waited, std::chrono::seconds(5));
    // It waited in whole slices, each run out (no release came): a slice begun at most every
    // 500 ms within the 5 s, however busy the machine.
    EXPECT_GE(locks.slices_begun(), 1u);
    EXPECT_LE(locks.slices_begun(), 11u);
    EXPECT_EQ(locks.slices_run_out(), locks.slices_begun());
    // Nothing of the attempt remains; the holder keeps its lock.
    EXPECT_TRUE(locks.wait_for_snapshot().empty());
    EXPECT_EQ(locks.holder_of(n), (std::pair{std::uint64_t{6}, LockMode::Write}));
}

}  // namespace
}  // namespace vetchdb
