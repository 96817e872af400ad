#pragma once
// Helper threads kept between rounds of tasks, for work that comes in many short rounds (a
// write unit's steps, a vector index's loops) and would otherwise start threads for each.
//
// A round runs `work(task)` for every task in [0, count) on the caller's thread and up to
// `threads - 1` helpers, each taking the next task not yet taken. Helpers are started when a
// round first wants them, at most the pool's bound, and end after its idle time. A round never
// waits for a helper to become free: the caller takes tasks too, and a round whose helpers are
// busy (another caller's round, or none could start: a thread the system refuses, or no memory
// for one) runs on fewer threads, at worst on the caller's alone. Safe from any number of
// threads; a child process after fork starts helpers of its own.
#include <chrono>
#include <cstddef>
#include <string>

namespace base {

class TaskPool {
public:
    // Helpers are named `name`; at most `max_helpers` live at once.
    TaskPool(std::string name, unsigned max_helpers, std::chrono::milliseconds idle_end);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // The helper threads are never freed (they may still wait while the process exits); they
    // keep copies of the settings, not the pool.
    ~TaskPool() = default;

    // Runs `work(context, task)` for every task in [0, count) on up to `threads` threads (the
    // caller's included). Returns once every task has run and no helper touches the round any
    // more. An exception of a task is thrown again here (the first one; the other threads stop
    // taking tasks).
    void run(unsigned threads, std::size_t count, void* context, void (*work)(void*, std::size_t));

    template <class Work>
    void run_tasks(unsigned threads, std::size_t count, const Work& work) {
        run(threads, count, const_cast<void*>(static_cast<const void*>(&work)),
            [](void* context, std::size_t task) { (*static_cast<const Work*>(context))(task); });
    }

    // Helper threads alive now (tests).
    unsigned helpers();

    unsigned max_helpers() const { return max_helpers_; }
    std::chrono::milliseconds idle_end() const { return idle_end_; }

private:
    class Threads;
    Threads& threads();

    const std::string name_;
    const unsigned max_helpers_;
    const std::chrono::milliseconds idle_end_;
    Threads* current_ = nullptr;  // atomic access only (see threads())
};

}  // namespace base
