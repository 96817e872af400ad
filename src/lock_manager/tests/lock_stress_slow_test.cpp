// Longer form of the lock stress: more threads, more nodes, half a minute.
#include <gtest/gtest.h>

#include "lock_stress_test.cpp"

namespace vetchdb {
namespace {
TEST(LockStressSlow, RandomOrdersAllResolveLongRun) {
    StressFigures figures;
    run_stress(32, 24, std::chrono::seconds(30), figures);
    EXPECT_GT(figures.committed.load(), 0);
}
}  // namespace
}  // namespace vetchdb
