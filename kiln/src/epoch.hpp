// Epoch-based reclamation: the guard every engine operation holds.
//
// Pinning an EpochGuard marks the calling thread as active in the current global epoch.
// Records unlinked while guards are pinned (page records, IO buffers, queued lists) are handed
// to `defer`, and destroyed -- or deferred actions run -- only after every guard pinned before
// the hand-over has been dropped. Concretely: an action deferred at global epoch E runs once
// the global epoch reaches E + 2, and the epoch advances only when every pinned thread has
// observed the current one.
//
// Guards nest on one thread (only the outermost pins and unpins). A guard belongs to the thread
// that made it. `EpochGuard::unprotected()` makes a guard under which deferred actions run at
// once (for single-threaded start-up and shutdown paths).
//
// `defer` cannot fail, so a caller may defer right after the change that makes the action
// necessary (a record swapped out, an id freed): every action it is handed runs exactly once.
// The action is built at the call without memory of its own (its captures fit inline, which a
// static assertion checks); whatever else it needs is taken before the change. An action must
// not throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace kiln {

class EpochGuard {
public:
    EpochGuard();
    ~EpochGuard();
    EpochGuard(const EpochGuard&) = delete;
    EpochGuard& operator=(const EpochGuard&) = delete;

    static EpochGuard unprotected() { return EpochGuard(Unprotected{}); }

    using Action = std::move_only_function<void()>;

    // What an action will read first, asked for shortly before it runs (actions become ready
    // many at a time, long after they were deferred, so what they touch has left the cache):
    // the first lines at `at` a few actions ahead, then, nearer its turn, `warm(at)`, which may
    // read those lines, now arrived, and ask for what they point to. A hint only: `warm` runs
    // once, before the action, must change nothing, and reads only what the action would.
    struct Ahead {
        const void* at = nullptr;
        void (*warm)(const void*) = nullptr;
    };

    // Runs `action` once no operation pinned now can still be running. Where the thread's own
    // list and the global one have no room and none can be had, waits until memory comes back.
    template <class F>
    void defer(F&& action, Ahead ahead) const noexcept {
        static_assert(std::is_nothrow_constructible_v<Action, F>,
                      "a deferred action's captures must fit inline: build what it needs before the change");
        defer_action(Action(std::forward<F>(action)), ahead);
    }
    // Without a hint. (An overload, not a default argument: Clang cannot use Ahead's member
    // initializers in a default argument inside this class.)
    template <class F>
    void defer(F&& action) const noexcept {
        defer(std::forward<F>(action), Ahead{});
    }

    // Tries to advance the epoch and run whatever became safe to run.
    void flush() const;

    bool is_unprotected() const { return unprotected_; }

    // The guards the calling thread holds, nested ones included.
    static std::uint32_t depth_of_this_thread();

private:
    struct Unprotected {};
    explicit EpochGuard(Unprotected) : unprotected_(true) {}
    void defer_action(Action action, Ahead ahead) const noexcept;
    EpochGuard(EpochGuard&&) = default;
    bool unprotected_ = false;
};

namespace epoch {
// Number of deferred actions not yet run (for tests), apart from those still in the lists of
// threads that hold a guard.
std::size_t pending();
// Advances as far as possible and runs every action that became safe (for tests and shutdown).
void collect();
}  // namespace epoch

}  // namespace kiln
