// The process-wide IO thread pool: seven permanent threads "kiln-io-{n}" plus temporary ones
// while the queue is long (at most kMaxThreads in all; past that, work waits in the queue). It
// writes sealed IO buffers, truncates the data file's tail and scans segment headers. Work is
// queued first-in first-out; the caller gets a ResultSlot to wait on.
//
// A job must never wait for another job that may still be queued: with every thread busy the
// queued one would never run. Buffer writes wait only for a sync another running job does,
// stabilization requests never wait for the accountant's mutex (its holder serves them), and a
// tail truncation is settled by whoever needs it, on its own thread.
//
// When no pool thread could be started at all, queued work runs on the caller's thread instead
// of waiting forever. Thread safety: every function may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "kiln/error.hpp"

namespace kiln {

namespace detail {
template <class T>
struct SlotState {
    std::mutex mu;
    std::condition_variable cv;
    bool filled = false;
    std::optional<T> value;
};
}  // namespace detail

// The waiting half of a one-shot result slot.
template <class T>
class ResultSlot {
public:
    explicit ResultSlot(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}
    // Blocks until filled; nothing when the filler was dropped unfilled (its work never ran to
    // completion).
    std::optional<T> wait() {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->filled; });
        return std::move(state_->value);
    }

private:
    std::shared_ptr<detail::SlotState<T>> state_;
};

// The filling half; dropping it unfilled marks the slot filled with no value.
template <class T>
class SlotFiller {
public:
    explicit SlotFiller(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}
    SlotFiller(SlotFiller&&) noexcept = default;
    SlotFiller& operator=(SlotFiller&&) noexcept = default;
    SlotFiller(const SlotFiller&) = delete;
    ~SlotFiller() {
        if (state_) finish(std::nullopt);
    }
    void fill(T value) {
        finish(std::optional<T>(std::move(value)));
        state_.reset();
    }

private:
    void finish(std::optional<T> value) {
        {
            std::lock_guard lock(state_->mu);
            state_->filled = true;
            state_->value = std::move(value);
        }
        state_->cv.notify_all();
    }
    std::shared_ptr<detail::SlotState<T>> state_;
};

template <class T>
std::pair<ResultSlot<T>, SlotFiller<T>> make_result_slot() {
    auto state = std::make_shared<detail::SlotState<T>>();
    return {ResultSlot<T>(state), SlotFiller<T>(state)};
}

namespace threadpool {

// Threads counted at once, the permanent ones included. Buffer writes mostly wait for one
// shared sync, so threads past a few add no throughput; each one waiting keeps the pool
// growing, and with a cap of 128 a run of small synced batches grew it to dozens of threads
// (to the cap whenever syncs stalled), each with its stack.
inline constexpr std::uint64_t kMaxThreads = 16;

using WorkItem = std::move_only_function<void()>;

// Queues one item; see spawn().
Result<void> spawn_item(WorkItem item);

// Queues `work` and returns the slot receiving its result. The only error is ReportableBug,
// when this call had to grow the pool after an IO thread died abnormally (the work stays
// queued and runs on the remaining threads). `work` and everything it captured are destroyed
// before the slot is filled: a waiter that gets the result holds the only references left (a
// captured data file must not keep its lock after the caller is done with the file).
template <class F>
auto spawn(F&& work) -> Result<ResultSlot<std::invoke_result_t<F>>> {
    using T = std::invoke_result_t<F>;
    auto [slot, filler] = make_result_slot<T>();
    TRY(spawn_item([work = std::optional<std::decay_t<F>>(std::forward<F>(work)),
                    filler = std::move(filler)]() mutable {
        T result = (*work)();
        work.reset();
        filler.fill(std::move(result));
    }));
    return std::move(slot);
}

// Starts one more pool thread. Fails only after an IO thread died abnormally.
Result<void> spawn_thread(bool is_immortal);

// Counters, for tests and diagnostics.
std::uint64_t thread_count();
std::uint64_t live_thread_count();
// Threads started since the process began, the permanent ones included.
std::uint64_t started_thread_count();

namespace testing {
// Makes every later OS thread start fail, as when the system refuses new threads.
void set_fail_thread_starts(bool fail);
}  // namespace testing

}  // namespace threadpool
}  // namespace kiln
