// Helpers of the lock manager's tests: acquiring on another thread and waiting for a
// transaction to stand in the wait-for graph.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "lock_manager/lock_manager.hpp"

namespace vetchdb::lock_testing {

using Clock = std::chrono::steady_clock;
using AcquireResult = base::Result<void, DbError>;

// A bound on the tests' waits that only a hang reaches (ten lock timeouts and 30 s more), so a
// busy machine's delays never fail them: what they check is who woke whom and why, counted by
// the manager, not how soon.
inline constexpr std::chrono::seconds kHangLimit = 10 * LockManager::kLockTimeout + std::chrono::seconds(30);

inline std::future<AcquireResult> acquire_async(LockManager& locks, std::uint64_t tx, const Uuid& node, LockMode mode) {
    return std::async(std::launch::async, [&locks, tx, node, mode] { return locks.acquire(tx, node, mode); });
}

// True once `waiter` has an edge to `holder` (edges come and go with each 500 ms slice).
inline bool wait_until_waiting(const LockManager& locks, std::uint64_t waiter, std::uint64_t holder,
                               std::chrono::milliseconds limit = kHangLimit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        const WaitForGraph g = locks.wait_for_snapshot();
        auto it = g.edges().find(waiter);
        if (it != g.edges().end()) {
            for (auto h : it->second)
                if (h == holder) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// True once the acquire has returned, whatever it returned.
inline bool finishes(std::future<AcquireResult>& f) { return f.wait_for(kHangLimit) == std::future_status::ready; }

inline bool still_running(std::future<AcquireResult>& f, std::chrono::milliseconds for_at_least) {
    return f.wait_for(for_at_least) == std::future_status::timeout;
}

}  // namespace vetchdb::lock_testing
