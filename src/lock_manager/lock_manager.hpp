// LockManager: per-node Read and Write locks of serializable transactions, with waiting in
// 500 ms slices up to a 5 s timeout and deadlock detection over a wait-for graph.
//
// Grant rules (entry of the node -> outcome):
//   none                                   -> recorded {requester, mode}; granted
//   held in Read, Read asked               -> granted; the requester is not recorded
//   held by the requester, either mode Write -> entry becomes {requester, asked mode} (its
//                                             waiters stay registered); granted
//   held by another, either mode Write     -> wait, with an edge requester -> holder in the
//                                             wait-for graph for the length of one slice
// Every new wait edge searches the whole graph for a cycle. When one exists, the victim is the
// largest transaction id among the transactions deadlocked with the requester (those it waits
// for, directly or not, that also wait for it). Only the victim itself gives up (Deadlock);
// other waiters keep waiting. The searcher wakes the victim, which waits too; its retry adds
// its edge again, searches, and finds itself the victim, because every member of a deadlock
// computes the same set. A transaction outside every cycle is never chosen, so a running
// transaction elsewhere in the graph cannot keep a deadlock alive until the timeout.
//
// Locks live until release_all of their holder; a timed-out or aborted transaction keeps the
// locks it already had.
//
// Thread safety: every member may be called from any thread at once. `acquire` blocks its
// thread while it waits. Lock order: node_locks before wait_for (only release_all holds both);
// acquire never holds both and waits with neither held. One LockManager exists per open
// database, shared by the database handles (std::shared_ptr).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "types/db_error.hpp"

namespace vetchdb {

using base::Uuid;

enum class LockMode : std::uint8_t { Read = 0, Write = 1 };

// "Read" or "Write".
std::string_view lock_mode_name(LockMode mode);

// Which transaction waits for which. Not thread-safe: the LockManager guards it.
class WaitForGraph {
public:
    using TxSet = std::unordered_set<std::uint64_t>;

    // Appends `holder` to `waiter`'s list (the same holder may stand there more than once).
    void add_edge(std::uint64_t waiter, std::uint64_t holder);
    // Removes every occurrence of `holder` from `waiter`'s list; drops the list when empty.
    void remove_edge(std::uint64_t waiter, std::uint64_t holder);
    // Removes every edge from and to `tx`.
    void remove_transaction(std::uint64_t tx);

    // Depth-first search from `start` over transactions not yet in `visited`; true when it
    // reaches a transaction on the current path (logs "Cycle detected: ..." at warn).
    // Iterative, so a long chain of waiters cannot exhaust the stack.
    bool has_cycle(std::uint64_t start, TxSet& visited, TxSet& on_path) const;
    // Runs has_cycle from every transaction that has a list until one reports a cycle.
    bool find_cycle() const;
    // The transactions on a cycle through `tx`: those reachable from it that also reach it
    // (`tx` included). Empty when `tx` is on no cycle.
    TxSet deadlocked_with(std::uint64_t tx) const;
    // The largest id that occurs as a waiter or inside a list.
    std::optional<std::uint64_t> largest_transaction() const;

    const std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& edges() const { return edges_; }
    bool empty() const { return edges_.empty(); }

private:
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> edges_;
};

class LockManager {
public:
    // How long `acquire` keeps trying, and how long one wait lasts before it tries again.
    static constexpr std::chrono::seconds kLockTimeout{5};
    static constexpr std::chrono::milliseconds kWaitSlice{500};

    LockManager() = default;
    LockManager(const LockManager&) = delete;
    LockManager& operator=(const LockManager&) = delete;

    // Returns when `tx_id` may use `node_id` in `mode`. Errors: Deadlock when this transaction
    // is the deadlock victim, Concurrency when it waited longer than kLockTimeout (checked
    // before each attempt, so the call gives up after at most about 5.5 s).
    base::Result<void, DbError> acquire(std::uint64_t tx_id, const Uuid& node_id, LockMode mode);

    // Drops every lock recorded for `tx_id`, wakes their waiters and removes the transaction
    // from the wait-for graph. Cannot fail.
    void release_all(std::uint64_t tx_id);

    // For inspection: the recorded holder and mode of a node, if any.
    std::optional<std::pair<std::uint64_t, LockMode>> holder_of(const Uuid& node_id) const;
    // For inspection: a copy of the wait-for graph.
    WaitForGraph wait_for_snapshot() const;
    // For inspection, over the manager's life: how many waits of one slice `acquire` began, and
    // how many of them ran to their end unwoken (the lock they waited on did not change). A slice
    // that runs out is counted before the lock's next change is made, so once release_all
    // returns, every slice it ended by waking is not among those run out.
    std::uint64_t slices_begun() const { return slices_begun_.load(std::memory_order_relaxed); }
    std::uint64_t slices_run_out() const { return slices_run_out_.load(std::memory_order_relaxed); }

private:
    // Wakes the waiters of one lock entry. A waiter remembers the generation it saw when it
    // found the conflict, so a release between that moment and its wait is not missed.
    struct Notification {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t generation = 0;

        void notify_all();
        // Adds one to `run_out`, under `mutex`, when the wait ends with the generation unchanged.
        void wait_for_change(std::uint64_t seen, std::chrono::milliseconds at_most,
                             std::atomic<std::uint64_t>& run_out);
        std::uint64_t current();
    };

    struct LockEntry {
        std::uint64_t holder = 0;
        LockMode mode = LockMode::Read;
        std::shared_ptr<Notification> notification;
    };

    mutable std::mutex node_locks_mutex_;
    std::unordered_map<Uuid, LockEntry> node_locks_;

    mutable std::mutex wait_for_mutex_;
    WaitForGraph wait_for_;
    // What each waiting transaction sleeps on during its current slice, so that a deadlock's
    // victim can be woken by whoever finds the deadlock. Guarded by wait_for_mutex_.
    std::unordered_map<std::uint64_t, std::shared_ptr<Notification>> sleeping_on_;

    std::atomic<std::uint64_t> slices_begun_{0};
    std::atomic<std::uint64_t> slices_run_out_{0};
};

}  // namespace vetchdb
