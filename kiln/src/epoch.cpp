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
//
// No action is ever dropped unrun: the caller has already made the change that needs it. The
// thread's own list keeps room for kSpare more actions than it holds, taken while memory is
// there, so deferring into it needs none; an action that finds no room there goes to the global
// list, and where that cannot grow either, the thread waits for memory. Running actions takes
// none.
#include "epoch.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread.hpp"

namespace kiln {

namespace {

struct alignas(64) Participant {
    std::atomic<std::uint64_t> state{0};
    std::atomic<bool> in_use{true};
};

// An action with what it reads first (EpochGuard::Ahead).
struct Pending {
    EpochGuard::Action action;
    EpochGuard::Ahead ahead;
};

struct Deferred {
    std::uint64_t epoch;
    Pending pending;
};
static_assert(std::is_nothrow_move_constructible_v<std::move_only_function<void()>>);
static_assert(std::is_nothrow_move_constructible_v<Pending>);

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

// The thread's participant, taken at its first guard and handed back when the thread ends.
// Trivially destructible: the hand-back is a call at thread end (base::call_at_thread_end), which
// takes no memory, where a destructor's registration would end the process without memory.
struct LocalHandle {
    Participant* participant = nullptr;
    std::uint32_t depth = 0;
    std::uint32_t unpins = 0;
    bool linked = false;  // at_end is kept for the thread's end
    base::ThreadEndLink at_end{nullptr, &LocalHandle::release};

    Participant* get() {
        if (participant) return participant;
        if (!linked && !(linked = base::call_at_thread_end(at_end))) throw std::bad_alloc();
        Global& g = global();
        std::lock_guard lock(g.participants_mu);
        for (Participant* p : g.participants) {
            bool expected = false;
            if (p->in_use.compare_exchange_strong(expected, true)) {
                participant = p;
                return p;
            }
        }
        auto fresh = std::make_unique<Participant>();
        g.participants.push_back(fresh.get());
        return participant = fresh.release();
    }
    static void release(base::ThreadEndLink* link) noexcept;
};

thread_local constinit LocalHandle t_local{};

void LocalHandle::release(base::ThreadEndLink*) noexcept {
    t_local.linked = false;
    if (Participant* p = std::exchange(t_local.participant, nullptr)) {
        p->state.store(0, std::memory_order_release);
        p->in_use.store(false, std::memory_order_release);
    }
}

using Action = EpochGuard::Action;

constexpr std::size_t kLocalBatch = 32;
// The room a thread's list keeps beyond what it holds. It is used up only while neither the
// list nor the global one can get memory.
constexpr std::size_t kSpare = 2 * kLocalBatch;

void collect_step();
void run_after_everyone_moved_on(std::span<Pending> actions) noexcept;

std::size_t move_to_global(std::span<Pending> actions) noexcept;

// The actions this thread deferred and has not moved to the global list yet. Empty whenever
// the thread holds no guard (unless the global list found no memory for them: they wait here for
// the next move), so a thread seldom ends with actions in it.
struct LocalBag {
    union {
        std::vector<Pending> actions;
    };
    LocalBag() noexcept : actions() {}
    // What the global list has no room for runs here once every thread pinned now has moved on:
    // this thread holds no guard any more, so that wait ends.
    ~LocalBag() {
        actions.erase(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(move_to_global(actions)));
        run_after_everyone_moved_on(actions);
        actions.~vector();
    }
    bool has_room() const noexcept { return actions.size() < actions.capacity(); }
    // Restores the spare room, as far as memory allows.
    void top_up() noexcept {
        if (actions.capacity() - actions.size() >= kSpare) return;
        try {
            actions.reserve(actions.size() + kSpare + kLocalBatch);
        } catch (const std::bad_alloc&) {
        }
    }
};

// base::thread_block: without memory for it, the thread's actions go to the global list one by one.
thread_local constinit LocalBag* t_bag = nullptr;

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

// Runs `actions` in order, asking for what each reads first (its Ahead) before its turn: its
// lines kFetchAhead actions ahead, its warm-up kWarmAhead ahead (late enough for those lines to
// have come, early enough for what the warm-up asks for to come too).
void run_in_order(std::span<Pending> actions) noexcept {
    constexpr std::size_t kFetchAhead = 4, kWarmAhead = 2;
    const std::size_t count = actions.size();
    const auto fetch = [&](std::size_t i) {
        if (const auto* at = static_cast<const char*>(actions[i].ahead.at)) {
            __builtin_prefetch(at);
            __builtin_prefetch(at + 64);
        }
    };
    for (std::size_t i = 0; i < std::min(count, kFetchAhead); ++i) fetch(i);
    for (std::size_t i = 0; i < std::min(count, kWarmAhead); ++i)
        if (actions[i].ahead.warm) actions[i].ahead.warm(actions[i].ahead.at);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kFetchAhead < count) fetch(i + kFetchAhead);
        if (i + kWarmAhead < count && actions[i + kWarmAhead].ahead.warm)
            actions[i + kWarmAhead].ahead.warm(actions[i + kWarmAhead].ahead.at);
        actions[i].action();
    }
}

// Runs what is ready, a few at a time taken out under the lock: no memory is needed for it,
// so it frees what it can also when there is none.
void run_ready() {
    Global& g = global();
    constexpr std::size_t kAtOnce = 16;
    for (;;) {
        Pending ready[kAtOnce];
        std::size_t count = 0;
        {
            std::lock_guard lock(g.garbage_mu);
            const std::uint64_t now = g.epoch.load(std::memory_order_seq_cst);
            while (count < kAtOnce && !g.garbage.empty() && g.garbage.front().epoch + 2 <= now) {
                ready[count++] = std::move(g.garbage.front().pending);
                g.garbage.pop_front();
            }
            g.pending.fetch_sub(count, std::memory_order_relaxed);
        }
        run_in_order({ready, count});
        if (count < kAtOnce) return;
    }
}

// Waits until every thread pinned now has unpinned, then runs `actions`. Only for a thread that
// holds no guard itself.
void run_after_everyone_moved_on(std::span<Pending> actions) noexcept {
    if (actions.empty()) return;
    Global& g = global();
    const std::uint64_t start = g.epoch.load(std::memory_order_seq_cst);
    while (g.epoch.load(std::memory_order_seq_cst) < start + 2)
        if (!try_advance()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    run_in_order(actions);
}

void collect_step() {
    try_advance();
    run_ready();
}

// Moves `actions` to the global list, as many as it finds memory for (the count returned, from
// the first; the rest stay as they are); then advances and runs what is ready each time the
// global count passes a multiple of kLocalBatch, as a collection every kLocalBatch defers did
// when each went to the global list at once.
std::size_t move_to_global(std::span<Pending> actions) noexcept {
    if (actions.empty()) return 0;
    Global& g = global();
    std::size_t moved = 0;
    std::size_t before;
    {
        std::lock_guard lock(g.garbage_mu);
        const std::uint64_t now = g.epoch.load(std::memory_order_seq_cst);
        try {
            // In place: a block the list cannot get leaves the action where it is.
            for (; moved < actions.size(); ++moved) g.garbage.emplace_back(now, std::move(actions[moved]));
        } catch (const std::bad_alloc&) {
        }
        before = g.pending.fetch_add(moved, std::memory_order_relaxed);
    }
    const std::size_t after = before + moved;
    if (before / kLocalBatch != after / kLocalBatch) collect_step();
    return moved;
}

void move_bag_to_global() noexcept {
    if (LocalBag* bag = t_bag) {
        auto& actions = bag->actions;
        actions.erase(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(move_to_global(actions)));
    }
}

}  // namespace

std::uint32_t EpochGuard::depth_of_this_thread() { return t_local.depth; }

EpochGuard::EpochGuard() {
    if (t_local.depth > 0) {
        ++t_local.depth;
        return;
    }
    // Taken before the depth counts this guard: a thread left without one is not counted pinned.
    Participant* p = t_local.get();
    t_local.depth = 1;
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
    if (t_bag != nullptr && !t_bag->actions.empty()) move_bag_to_global();
    else if (++t_local.unpins % 64 == 0 && global().pending.load(std::memory_order_relaxed) > 0)
        collect_step();
}

void EpochGuard::defer_action(Action action, Ahead ahead) const noexcept {
    if (unprotected_) {
        action();
        return;
    }
    Pending pending{std::move(action), ahead};
    for (;;) {
        if (LocalBag* bag = base::thread_block(t_bag)) [[likely]] {
            if (!bag->has_room()) bag->top_up();
            if (bag->has_room()) {
                bag->actions.push_back(std::move(pending));
                if (bag->actions.size() >= kLocalBatch) move_bag_to_global();
                bag->top_up();
                return;
            }
        }
        if (move_to_global(std::span(&pending, 1)) == 1) return;
        // No room anywhere. The action cannot run before this operation ends, and dropping it
        // would lose what it must do: wait for memory, freeing what is ready meanwhile.
        collect_step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void EpochGuard::flush() const {
    move_bag_to_global();
    collect_step();
}

namespace epoch {
std::size_t pending() { return global().pending.load(std::memory_order_relaxed); }
void collect() {
    move_bag_to_global();
    for (int i = 0; i < 3; ++i) collect_step();
}
}  // namespace epoch

}  // namespace kiln
