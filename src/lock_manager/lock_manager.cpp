// Per-node locks, the wait-for graph and deadlock detection.
#include "lock_manager/lock_manager.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace vetchdb {
namespace {
constexpr const char* kTarget = "vetchdb::lock_manager";
}

std::string_view lock_mode_name(LockMode mode) { return mode == LockMode::Read ? "Read" : "Write"; }

// ---- WaitForGraph ----

void WaitForGraph::add_edge(std::uint64_t waiter, std::uint64_t holder) { edges_[waiter].push_back(holder); }

void WaitForGraph::remove_edge(std::uint64_t waiter, std::uint64_t holder) {
    auto it = edges_.find(waiter);
    if (it == edges_.end()) return;
    // Removes every copy of the holder, since adding an edge does not check for duplicates.
    std::erase(it->second, holder);
    // A waiter without holders is dropped, so a key in `edges_` means a transaction that is
    // waiting.
    if (it->second.empty()) edges_.erase(it);
}

// Clears the transaction in both roles: its own waits go with its key, and the loop takes it out
// of the lists of those waiting for it. That loop visits every waiter.
void WaitForGraph::remove_transaction(std::uint64_t tx) {
    edges_.erase(tx);
    for (auto it = edges_.begin(); it != edges_.end();) {
        std::erase(it->second, tx);
        it = it->second.empty() ? edges_.erase(it) : std::next(it);
    }
    VLOG_DEBUG(kTarget, "WaitForGraph: removed all edges for tx{}", tx);
}

// Depth-first search with its own stack, so a long chain of waits cannot exhaust the call stack.
// `visited` holds everything reached so far and `on_path` only the current chain; meeting a member
// of the chain again is a cycle. With 1→2 and 2→1, the search from 1 goes to 2 and meets 1 on the
// path. With 1→2→4 and 1→3→4, it meets 4 a second time, but 4 has left the path, so there is no
// cycle.
bool WaitForGraph::has_cycle(std::uint64_t start, TxSet& visited, TxSet& on_path) const {
    // Each frame is a transaction on the current path and the index of its next successor.
    std::vector<std::pair<std::uint64_t, std::size_t>> path;
    visited.insert(start);
    on_path.insert(start);
    path.emplace_back(start, 0);
    while (!path.empty()) {
        const std::uint64_t n = path.back().first;
        const std::size_t next = path.back().second;
        auto it = edges_.find(n);
        if (it == edges_.end() || next >= it->second.size()) {
            on_path.erase(n);
            path.pop_back();
            continue;
        }
        // Advanced before a new frame is pushed, so the search resumes with the next successor
        // when it comes back to this one.
        path.back().second = next + 1;
        const std::uint64_t s = it->second[next];
        if (!visited.contains(s)) {
            visited.insert(s);
            on_path.insert(s);
            path.emplace_back(s, 0);
        } else if (on_path.contains(s)) {
            VLOG_WARN(kTarget, "Cycle detected: tx{} → tx{}", n, s);
            // `on_path` is left filled here; `find_cycle` stops at once and does not use it again.
            return true;
        }
    }
    return false;
}

bool WaitForGraph::find_cycle() const {
    // Shared by all starts, so each transaction is explored once. One that was fully explored
    // without a cycle cannot be part of a cycle found later.
    TxSet visited;
    TxSet on_path;
    for (const auto& [tx, holders] : edges_) {
        if (!visited.contains(tx) && has_cycle(tx, visited, on_path)) return true;
    }
    return false;
}

namespace {
using Adjacency = std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>;

// Adds to `seen` every transaction reachable from `start` over `edges` (not `start` itself
// unless a path leads back to it).
void reach(const Adjacency& edges, std::uint64_t start, WaitForGraph::TxSet& seen) {
    std::vector<std::uint64_t> stack{start};
    while (!stack.empty()) {
        const std::uint64_t n = stack.back();
        stack.pop_back();
        auto it = edges.find(n);
        if (it == edges.end()) continue;
        for (std::uint64_t s : it->second) {
            // Only newly seen transactions are pushed, which ends the walk even when the edges
            // form a cycle.
            if (seen.insert(s).second) stack.push_back(s);
        }
    }
}
}  // namespace

WaitForGraph::TxSet WaitForGraph::deadlocked_with(std::uint64_t tx) const {
    // Those tx waits for, directly or not; of them, those that wait for tx (walking the edges
    // backwards within that set).
    TxSet forward;
    reach(edges_, tx, forward);
    // If tx cannot reach itself it is in no cycle, although it may be waiting for transactions
    // that are.
    if (!forward.contains(tx)) return {};
    Adjacency backward;
    for (const auto& [waiter, holders] : edges_) {
        // Leaves out transactions that merely wait on the cycle from outside. With 1→2, 2→3 and
        // 3→2, asking for 2 reaches {2, 3}; 1 is not in that set, so the result is {2, 3}. Asking
        // for 1 gives the empty set.
        if (!forward.contains(waiter)) continue;
        for (std::uint64_t h : holders) backward[h].push_back(waiter);
    }
    TxSet members;
    reach(backward, tx, members);
    return members;
}

std::optional<std::uint64_t> WaitForGraph::largest_transaction() const {
    std::optional<std::uint64_t> largest;
    for (const auto& [tx, holders] : edges_) {
        // Holders are looked at as well, because a holder that waits for nobody has no key of its
        // own. An empty graph gives no value.
        largest = std::max(largest.value_or(tx), tx);
        for (std::uint64_t h : holders) largest = std::max(*largest, h);
    }
    return largest;
}

// ---- Notification ----

void LockManager::Notification::notify_all() {
    {
        // The generation changes under the mutex, so a waiter cannot test the old value and fall
        // asleep after the notice has already gone out.
        std::lock_guard lock(mutex);
        ++generation;
    }
    changed.notify_all();
}

void LockManager::Notification::wait_for_change(std::uint64_t seen, std::chrono::milliseconds at_most,
                                                std::atomic<std::uint64_t>& run_out) {
    std::unique_lock lock(mutex);
    // Returns at once if the generation has moved since `seen` was read. A spurious wakeup finds
    // it unchanged and goes on waiting for the rest of the slice; only a full slice without a
    // change is counted as run out.
    const bool woken = changed.wait_for(lock, at_most, [&] { return generation != seen; });
    if (!woken) run_out.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t LockManager::Notification::current() {
    std::lock_guard lock(mutex);
    return generation;
}

// ---- LockManager ----

base::Result<void, DbError> LockManager::acquire(std::uint64_t tx_id, const Uuid& node_id, LockMode mode) {
    // Taken once per call, so the timeout covers all retries together and does not restart with
    // each slice. Each turn of the loop tries the lock, records the wait, looks for a deadlock and
    // sleeps for at most one slice.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Checked only at the start of a turn, so the actual wait can exceed the limit by about
        // one slice.
        if (std::chrono::steady_clock::now() - start > kLockTimeout) {
            return base::fail(DbError::concurrency(fmt::format("Lock timeout: tx{} waiting for {} lock on node {} (waited {}s)",
                                                               tx_id, lock_mode_name(mode), node_id.to_string(),
                                                               kLockTimeout.count())));
        }

        // Copied out of the entry while the mutex is held, because the entry may be erased once it
        // is released. The shared pointer keeps the notification alive even then.
        std::shared_ptr<Notification> notification;
        std::uint64_t seen_generation = 0;
        std::uint64_t holder = 0;
        LockMode holder_mode = LockMode::Read;
        {
            std::lock_guard lock(node_locks_mutex_);
            auto it = node_locks_.find(node_id);
            if (it == node_locks_.end() || it->second.holder == tx_id) {
                if (it != node_locks_.end() && it->second.mode == LockMode::Read && mode == LockMode::Read) return {};
                // A holder changing its mode keeps the entry's notification, so the transactions
                // already waiting on it are still woken by the release.
                auto notification = it != node_locks_.end() ? it->second.notification : std::make_shared<Notification>();
                node_locks_.insert_or_assign(node_id, LockEntry{tx_id, mode, std::move(notification)});
                VLOG_DEBUG(kTarget, "tx{} acquired {} lock on node {}", tx_id, lock_mode_name(mode), node_id.to_string());
                return {};
            }
            if (it->second.mode == LockMode::Read && mode == LockMode::Read) return {};
            notification = it->second.notification;
            // Read under `node_locks_mutex_`, which `release_all` also holds while it notifies. A
            // release that comes after this block therefore moves the generation past the value
            // read here, and the wait below returns at once instead of sleeping through it.
            seen_generation = notification->current();
            holder = it->second.holder;
            holder_mode = it->second.mode;
        }
        VLOG_DEBUG(kTarget, "tx{} waiting for {} lock on node {} (held by tx{} with {})", tx_id, lock_mode_name(mode),
                   node_id.to_string(), holder, lock_mode_name(holder_mode));

        {
            // Adding the edge and searching happen under one lock. When two transactions close a
            // cycle at the same time, the second to enter sees the first one's edge, so the cycle
            // cannot go unnoticed by both.
            std::lock_guard lock(wait_for_mutex_);
            wait_for_.add_edge(tx_id, holder);
            sleeping_on_.insert_or_assign(tx_id, notification);
            VLOG_DEBUG(kTarget, "WaitForGraph: tx{} waits for tx{}", tx_id, holder);
            if (wait_for_.find_cycle()) {
                VLOG_WARN(kTarget, "Deadlock detected in wait-for graph!");
                // A cycle elsewhere is broken by its own members' searches.
                const WaitForGraph::TxSet members = wait_for_.deadlocked_with(tx_id);
                // The highest number in the cycle gives way, so every member that searches the
                // same cycle picks the same victim. If 3 and 7 wait for each other and 7 arrives
                // last, it fails here itself; if 3 arrives last, it wakes 7 and goes to sleep.
                const std::optional<std::uint64_t> victim =
                    members.empty() ? std::nullopt : std::optional(*std::max_element(members.begin(), members.end()));
                if (victim == tx_id) {
                    // Only the graph is cleared. Node locks the victim already holds stay in place
                    // until `release_all` is called for it.
                    wait_for_.remove_transaction(tx_id);
                    sleeping_on_.erase(tx_id);
                    return base::fail(DbError::deadlock(
                        fmt::format("Deadlock detected: tx{} aborted (victim), was waiting for tx{}", tx_id, holder)));
                }
                if (victim) {
                    VLOG_DEBUG(kTarget, "Deadlock detected, but tx{} is not the victim (victim: Some({}))", tx_id,
                               *victim);
                    // The victim waits too; woken, it retries, searches and gives up.
                    if (auto it = sleeping_on_.find(*victim); it != sleeping_on_.end()) it->second->notify_all();
                } else {
                    VLOG_DEBUG(kTarget, "Deadlock detected, but tx{} is not the victim (victim: None)", tx_id);
                }
            }
        }

        slices_begun_.fetch_add(1, std::memory_order_relaxed);
        // Sleeps with neither manager mutex held, so the holder can get in to release. The limited
        // slice also brings the loop back to the timeout check when nothing happens.
        notification->wait_for_change(seen_generation, kWaitSlice, slices_run_out_);

        {
            std::lock_guard lock(wait_for_mutex_);
            // Removed after each slice, even if the lock is still taken, because the next turn may
            // find another holder and records the edge anew. It does nothing if a release has
            // already cleared it.
            wait_for_.remove_edge(tx_id, holder);
            sleeping_on_.erase(tx_id);
            VLOG_DEBUG(kTarget, "WaitForGraph: removed edge tx{} → tx{}", tx_id, holder);
        }
        VLOG_DEBUG(kTarget, "tx{} retrying {} lock on node {}", tx_id, lock_mode_name(mode), node_id.to_string());
    }
}

void LockManager::release_all(std::uint64_t tx_id) {
    // Held to the end of the function, so a woken waiter that retries cannot look at the table
    // until all of this transaction's locks are gone. The graph mutex is taken second; code that
    // needs both must keep this order, or two threads could block each other.
    std::lock_guard node_lock(node_locks_mutex_);
    for (auto it = node_locks_.begin(); it != node_locks_.end();) {
        if (it->second.holder != tx_id) {
            ++it;
            continue;
        }
        VLOG_DEBUG(kTarget, "tx{} releasing lock on node {}", tx_id, it->first.to_string());
        // Notifies before the entry is erased, since erasing drops the table's reference to the
        // notification.
        it->second.notification->notify_all();
        it = node_locks_.erase(it);
    }
    std::lock_guard graph_lock(wait_for_mutex_);
    // Also drops the edges of those still waiting for this transaction, so a search made before
    // they wake does not see a holder that has finished.
    wait_for_.remove_transaction(tx_id);
    sleeping_on_.erase(tx_id);
    VLOG_DEBUG(kTarget, "Released all locks for tx{}", tx_id);
}

std::optional<std::pair<std::uint64_t, LockMode>> LockManager::holder_of(const Uuid& node_id) const {
    std::lock_guard lock(node_locks_mutex_);
    auto it = node_locks_.find(node_id);
    if (it == node_locks_.end()) return std::nullopt;
    // A copy of the state at this moment; the lock may change hands as soon as the mutex is
    // released.
    return std::pair{it->second.holder, it->second.mode};
}

WaitForGraph LockManager::wait_for_snapshot() const {
    std::lock_guard lock(wait_for_mutex_);
    // The copy is made before the guard unlocks, so the caller can examine the graph without
    // blocking waiters.
    return wait_for_;
}

}  // namespace vetchdb
