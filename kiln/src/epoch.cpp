// Epoch-based reclamation with a global epoch, one registered participant per thread and one
// global list of deferred actions, which each thread feeds from a small list of its own.
//
// Invariant: a participant's `state` is 0 when unpinned, else (epoch << 1) | 1 for the epoch
// it pinned in. The global epoch moves from E to E + 1 only when every pinned participant
// pinned in E; so by the time it reaches E + 2, every thread pinned at or before E has
// unpinned, and actions deferred in E may run.
//
// A deferred action waits in its thread's own list until the list holds kLocalBatch actions or
// the thread's outermost guard is dropped, and is then moved to the global list under the
// epoch current at the move. That epoch is at least the one of the defer, so the action waits
// at least as long as it must. A writer defers one action per page it replaces, and the
// cleaner as many: a lock of the global list per action made the two wait for each other.
#include "epoch.hpp"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace kiln {

namespace {

struct alignas(64) Participant {
    std::atomic<std::uint64_t> state{0};
    std::atomic<bool> in_use{true};
};

struct Deferred {
    std::uint64_t epoch;
    std::move_only_function<void()> action;
};

struct Global {
    std::atomic<std::uint64_t> epoch{0};
    std::mutex participants_mu;
    std::vector<Participant*> participants;  // never shrinks; slots are reused
    std::mutex garbage_mu;
    std::deque<Deferred> garbage;
    std::atomic<std::size_t> pending{0};
};

void lock_for_fork();
void unlock_in_parent();
void unpin_others_in_child();

Global& global() {
    static Global* g = [] {
        auto* made = new Global();  // lives for the whole process
        // Threads pinned when a process forks do not exist in the child: left pinned there,
        // they would hold the epoch back for good and no deferred action would ever run.
        pthread_atfork(lock_for_fork, unlock_in_parent, unpin_others_in_child);
        return made;
    }();
    return *g;
}

struct LocalHandle {
    Participant* participant = nullptr;
    std::uint32_t depth = 0;
    std::uint32_t unpins = 0;

    Participant* get() {
        if (participant) return participant;
        Global& g = global();
        std::lock_guard lock(g.participants_mu);
        for (Participant* p : g.participants) {
            bool expected = false;
            if (p->in_use.compare_exchange_strong(expected, true)) {
                participant = p;
                return p;
            }
        }
        participant = new Participant();
        g.participants.push_back(participant);
        return participant;
    }
    ~LocalHandle() {
        if (participant) {
            participant->state.store(0, std::memory_order_release);
            participant->in_use.store(false, std::memory_order_release);
        }
    }
};

thread_local LocalHandle t_local;

constexpr std::size_t kLocalBatch = 32;

void collect_step();

// The actions this thread deferred and has not moved to the global list yet. Empty whenever
// the thread holds no guard, so a thread never ends with actions in it.
struct LocalBag {
    std::vector<std::move_only_function<void()>> actions;

    // Moves every action to the global list; then advances and runs what is ready each time
    // the global count passes a multiple of kLocalBatch, as a collection every kLocalBatch
    // defers did when each went to the global list at once.
    void move_to_global();
};

thread_local LocalBag t_bag;

void lock_for_fork() {
    Global& g = global();
    g.participants_mu.lock();
    g.garbage_mu.lock();
}

void unlock_in_parent() {
    Global& g = global();
    g.garbage_mu.unlock();
    g.participants_mu.unlock();
}

void unpin_others_in_child() {
    Global& g = global();
    for (Participant* p : g.participants) {
        if (p == t_local.participant) continue;
        p->state.store(0, std::memory_order_relaxed);
        p->in_use.store(false, std::memory_order_relaxed);
    }
    g.garbage_mu.unlock();
    g.participants_mu.unlock();
}

bool try_advance() {
    Global& g = global();
    std::uint64_t current = g.epoch.load(std::memory_order_seq_cst);
    {
        std::lock_guard lock(g.participants_mu);
        for (Participant* p : g.participants) {
            std::uint64_t s = p->state.load(std::memory_order_seq_cst);
            if ((s & 1) && (s >> 1) != current) return false;
        }
    }
    return g.epoch.compare_exchange_strong(current, current + 1, std::memory_order_seq_cst);
}

void run_ready() {
    Global& g = global();
    std::vector<std::move_only_function<void()>> ready;
    {
        std::lock_guard lock(g.garbage_mu);
        std::uint64_t now = g.epoch.load(std::memory_order_seq_cst);
        while (!g.garbage.empty() && g.garbage.front().epoch + 2 <= now) {
            ready.push_back(std::move(g.garbage.front().action));
            g.garbage.pop_front();
        }
        g.pending.fetch_sub(ready.size(), std::memory_order_relaxed);
    }
    for (auto& action : ready) action();
}

void collect_step() {
    try_advance();
    run_ready();
}

void LocalBag::move_to_global() {
    if (actions.empty()) return;
    Global& g = global();
    std::size_t before;
    {
        std::lock_guard lock(g.garbage_mu);
        const std::uint64_t now = g.epoch.load(std::memory_order_seq_cst);
        for (auto& action : actions) g.garbage.push_back({now, std::move(action)});
        before = g.pending.fetch_add(actions.size(), std::memory_order_relaxed);
    }
    const std::size_t after = before + actions.size();
    actions.clear();
    if (before / kLocalBatch != after / kLocalBatch) collect_step();
}

}  // namespace

std::uint32_t EpochGuard::depth_of_this_thread() { return t_local.depth; }

EpochGuard::EpochGuard() {
    if (t_local.depth++ > 0) return;
    Participant* p = t_local.get();
    Global& g = global();
    std::uint64_t e = g.epoch.load(std::memory_order_seq_cst);
    for (;;) {
        // Both seq_cst: the load cannot be ordered before the store, so no fence is needed
        // between them (on x86 the store is an exchange, itself a full barrier).
        p->state.store((e << 1) | 1, std::memory_order_seq_cst);
        std::uint64_t again = g.epoch.load(std::memory_order_seq_cst);
        if (again == e) break;
        e = again;
    }
}

EpochGuard::~EpochGuard() {
    if (unprotected_) return;
    if (--t_local.depth > 0) return;
    t_local.participant->state.store(0, std::memory_order_release);
    if (!t_bag.actions.empty()) t_bag.move_to_global();
    else if (++t_local.unpins % 64 == 0 && global().pending.load(std::memory_order_relaxed) > 0)
        collect_step();
}

void EpochGuard::defer(std::move_only_function<void()> action) const {
    if (unprotected_) {
        action();
        return;
    }
    t_bag.actions.push_back(std::move(action));
    if (t_bag.actions.size() >= kLocalBatch) t_bag.move_to_global();
}

void EpochGuard::flush() const {
    t_bag.move_to_global();
    collect_step();
}

namespace epoch {
std::size_t pending() { return global().pending.load(std::memory_order_relaxed); }
void collect() {
    t_bag.move_to_global();
    for (int i = 0; i < 3; ++i) collect_step();
}
}  // namespace epoch

}  // namespace kiln
