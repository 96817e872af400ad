// The lock stress workload shared by the fast and the slow stress tests: threads run
// transactions that lock random nodes in random order and modes, then release everything.
// Every acquire must end (granted, deadlock victim or timeout), no two transactions may hold a
// Write grant on one node at once, and nothing may be left behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "lock_test_support.hpp"

namespace vetchdb::lock_testing {

struct StressFigures {
    std::atomic<int> granted{0};
    std::atomic<int> deadlocks{0};
    std::atomic<int> timeouts{0};
    std::atomic<int> committed{0};
};

inline void run_stress(int threads, int nodes, std::chrono::milliseconds duration, StressFigures& figures) {
    LockManager locks;
    std::vector<Uuid> ids(static_cast<std::size_t>(nodes));
    for (auto& id : ids) id = Uuid::new_v4();
    // Number of transactions currently granted Write on each node (recorded holders only).
    std::vector<std::atomic<int>> writers(ids.size());
    std::atomic<std::uint64_t> next_tx{1};
    std::atomic<bool> exclusivity_broken{false};
    const auto stop_at = Clock::now() + duration;

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937_64 rng(0x5eed + static_cast<std::uint64_t>(t));
            while (Clock::now() < stop_at) {
                const std::uint64_t tx = next_tx.fetch_add(1);
                std::vector<std::size_t> written;
                bool failed = false;
                const int steps = 1 + static_cast<int>(rng() % 4);
                for (int s = 0; s < steps && !failed; ++s) {
                    const std::size_t node = rng() % ids.size();
                    const LockMode mode = (rng() % 3 == 0) ? LockMode::Read : LockMode::Write;
                    auto r = locks.acquire(tx, ids[node], mode);
                    if (!r) {
                        failed = true;
                        if (r.error().kind() == DbErrorKind::Deadlock) figures.deadlocks.fetch_add(1);
                        else if (r.error().kind() == DbErrorKind::Concurrency) figures.timeouts.fetch_add(1);
                        else ADD_FAILURE() << r.error().to_string();
                        break;
                    }
                    figures.granted.fetch_add(1);
                    if (mode == LockMode::Write &&
                        std::find(written.begin(), written.end(), node) == written.end()) {
                        if (writers[node].fetch_add(1) != 0) exclusivity_broken = true;
                        written.push_back(node);
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
                }
                if (!failed) figures.committed.fetch_add(1);
                // A Write grant holds until release_all, even after the holder asked Read again.
                for (std::size_t node : written) writers[node].fetch_sub(1);
                locks.release_all(tx);
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_FALSE(exclusivity_broken.load()) << "two transactions held Write on one node at once";
    EXPECT_TRUE(locks.wait_for_snapshot().empty());
    for (const auto& id : ids) EXPECT_EQ(locks.holder_of(id), std::nullopt);
}

}  // namespace vetchdb::lock_testing
