// Concurrency stress of the lock manager, short form (the workload is in
// lock_stress_support.hpp): a second and a half of twelve nodes fought over by ten threads.
#include <gtest/gtest.h>

#include "lock_stress_support.hpp"

namespace vetchdb {
namespace {

using namespace lock_testing;

TEST(LockStress, RandomOrdersAllResolve) {
    StressFigures figures;
    run_stress(10, 12, std::chrono::milliseconds(1500), figures);
    EXPECT_GT(figures.committed.load(), 0);
    EXPECT_GT(figures.deadlocks.load(), 0) << "the workload should run into deadlocks";
    // Every deadlock is broken by a victim within a slice: a wait that runs into the 5 s
    // timeout means a cycle was left standing.
    EXPECT_EQ(figures.timeouts.load(), 0);
    RecordProperty("granted", figures.granted.load());
    RecordProperty("deadlocks", figures.deadlocks.load());
    RecordProperty("timeouts", figures.timeouts.load());
}

}  // namespace
}  // namespace vetchdb
