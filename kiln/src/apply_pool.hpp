// The threads a write unit is applied on: the caller's own and helper threads "kiln-apply",
// kept by the process between units instead of started for each one (a bulk load applies a
// unit every few dozen milliseconds, each in several rounds of tasks).
//
// Helpers are started when a round first wants them, at most kMaxHelpers, and end after
// kIdleEnd without work. A round never waits for a helper to become free: the caller takes
// tasks too, and a round whose helpers are busy (another unit's round, or none could start)
// runs on fewer threads, at worst on the caller's alone. Safe from any number of threads; a
// child process after fork starts helpers of its own.
#pragma once

#include <chrono>
#include <cstddef>

namespace kiln {

namespace apply_pool {

constexpr unsigned kMaxHelpers = 7;
constexpr std::chrono::milliseconds kIdleEnd{2000};

// Runs `work(context, task)` for every task in [0, count) on up to `threads` threads (the
// caller's included), each taking the next task not yet taken. Returns once every task has
// run and no helper touches the round any more. An exception of a task is thrown again here
// (the first one; the other threads stop taking tasks).
void run(unsigned threads, std::size_t count, void* context, void (*work)(void*, std::size_t));

// Helper threads alive now (tests).
unsigned helpers();

}  // namespace apply_pool

// `work(task)` for every task in [0, count) on up to `threads` threads, as apply_pool::run.
template <class Work>
void run_tasks(unsigned threads, std::size_t count, const Work& work) {
    apply_pool::run(threads, count, const_cast<void*>(static_cast<const void*>(&work)),
                    [](void* context, std::size_t task) { (*static_cast<const Work*>(context))(task); });
}

}  // namespace kiln
