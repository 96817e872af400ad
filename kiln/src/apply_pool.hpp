// The threads a write unit is applied on: the caller's own and helper threads "kiln-apply",
// kept by the process between units instead of started for each one (a bulk load applies a
// unit every few dozen milliseconds, each in several rounds of tasks). See base::TaskPool.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/task_pool.hpp"

namespace kiln {

namespace apply_pool {

constexpr unsigned kMaxHelpers = 7;
constexpr std::chrono::milliseconds kIdleEnd{2000};

// The process's pool of write-unit helpers.
base::TaskPool& pool();

// Helper threads alive now (tests).
inline unsigned helpers() { return pool().helpers(); }

}  // namespace apply_pool

// `work(task)` for every task in [0, count) on up to `threads` threads (the caller's included),
// each taking the next task not yet taken; the first exception of a task is thrown again here.
template <class Work>
void run_tasks(unsigned threads, std::size_t count, const Work& work) {
    apply_pool::pool().run_tasks(threads, count, work);
}

}  // namespace kiln
