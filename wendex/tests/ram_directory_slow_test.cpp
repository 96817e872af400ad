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
    const std::uint64_t attempts = Directory::lock_file_attempts();
    const auto start = std::chrono::steady_clock::now();
    auto busy = dir.acquire_lock(meta_lock());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, LockAcquisitionError::Kind::LockBusy);
    // The first try and 100 retries, each retry after a sleep of 100 ms (a busy machine can only
    // lengthen the wait).
    EXPECT_EQ(Directory::lock_file_attempts() - attempts, 101u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(10'000));
}

}  // namespace
}  // namespace wendex
