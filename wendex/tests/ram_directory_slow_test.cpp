// The full blocking wait of the lock-file protocol: 100 retries of 100 ms, then LockBusy.
#include <gtest/gtest.h>

#include <chrono>

#include "wendex/directory/ram_directory.hpp"

namespace wendex {
namespace {

TEST(RamDirectoryLockSlowTest, BlockingLockGivesUpAfterAboutTenSeconds) {
    RamDirectory dir;
    auto held = dir.acquire_lock(meta_lock());
    ASSERT_TRUE(held.has_value());
    const auto start = std::chrono::steady_clock::now();
    auto busy = dir.acquire_lock(meta_lock());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, LockAcquisitionError::Kind::LockBusy);
    EXPECT_GE(elapsed, std::chrono::milliseconds(10'000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(12'000));
}

}  // namespace
}  // namespace wendex
