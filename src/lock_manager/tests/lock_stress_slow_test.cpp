// Concurrency stress of the lock manager, long form: more threads and nodes for half a minute.
#include <gtest/gtest.h>

#include "lock_stress_support.hpp"

namespace vetchdb {
namespace {

using namespace lock_testing;

TEST(LockStressSlow, RandomOrdersAllResolveLongRun) {
    StressFigures figures;
    run_stress(32, 24, std::chrono::seconds(30), figures);
    EXPECT_GT(figures.committed.load(), 0);
    EXPECT_GT(figures.deadlocks.load(), 0);
    EXPECT_EQ(figures.timeouts.load(), 0);
}

}  // namespace
}  // namespace vetchdb
