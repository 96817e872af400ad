// The kept helper threads of TaskPool (see task_pool.hpp).
#include "base/task_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

namespace base {

namespace {

// One round of tasks. Lives on the caller's stack; the caller waits for `active` to reach 0
// after taking it off the queue, so no helper touches it once `run` returns.
struct Round {
    Round(void* context_, void (*work_)(void*, std::size_t), std::size_t count_, unsigned wanted_)
        : context(context_), work(work_), count(count_), wanted(wanted_) {}

    void* context;
    void (*work)(void*, std::size_t);
    std::size_t count;
    std::atomic<std::size_t> next{0};
    unsigned wanted;       // helpers this round may take
    unsigned joined = 0;   // helpers that took it (under the pool's mutex)
    unsigned active = 0;   // helpers still running it (under the pool's mutex)
    std::exception_ptr thrown;  // the first exception (under the pool's mutex)
    std::condition_variable done;

    // Takes tasks until none is left; an exception ends this thread's share and the round's.
    std::exception_ptr take_tasks() {
        try {
            for (std::size_t task = next++; task < count; task = next++) work(context, task);
        } catch (...) {
            next.store(count);
            return std::current_exception();
        }
        return nullptr;
    }
};

}  // namespace

class TaskPool::Threads {
public:
    // The pool's settings are copied: a helper never reads the TaskPool itself.
    explicit Threads(const TaskPool& pool)
        : name_(pool.name_), max_helpers_(pool.max_helpers_), idle_end_(pool.idle_end_), pid_(::getpid()) {}

    pid_t pid() const { return pid_; }

    void run(Round& round) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(&round);
            // Helpers waiting now take the round; more are started up to the bound.
            unsigned ready = idle_;
            while (ready < round.wanted && started_ < max_helpers_ && start_helper()) ++ready;
        }
        cv_.notify_all();
        std::exception_ptr thrown = round.take_tasks();
        std::unique_lock lock(mu_);
        withdraw(&round);
        round.done.wait(lock, [&] { return round.active == 0; });
        if (!thrown) thrown = round.thrown;
        lock.unlock();
        if (thrown) std::rethrow_exception(thrown);
    }

    unsigned helpers() {
        std::lock_guard lock(mu_);
        return started_;
    }

private:
    // Under mu_. False when the system refuses a thread (the caller and the others run it).
    bool start_helper() {
        try {
            std::thread([this] { helper(); }).detach();
        } catch (const std::exception&) {  // refused by the system, or no memory for its state
            return false;
        }
        ++started_;
        ++idle_;  // counted as waiting from the start: it looks at the queue before it sleeps
        return true;
    }

    void withdraw(Round* round) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it)
            if (*it == round) {
                queue_.erase(it);
                return;
            }
    }

    void helper() {
        if (!ready_thread_storage()) {  // ends as an idle helper does; the caller runs the tasks
            std::lock_guard lock(mu_);
            --idle_;
            --started_;
            return;
        }
        set_current_thread_name(name_);
        std::unique_lock lock(mu_);
        for (;;) {
            if (queue_.empty()) {
                const bool woken = cv_.wait_for(lock, idle_end_, [&] { return !queue_.empty(); });
                if (!woken) {
                    --idle_;
                    --started_;
                    return;
                }
            }
            Round* round = queue_.front();
            if (++round->joined >= round->wanted) queue_.pop_front();
            ++round->active;
            --idle_;
            lock.unlock();
            std::exception_ptr thrown = round->take_tasks();
            lock.lock();
            if (thrown && !round->thrown) round->thrown = thrown;
            ++idle_;
            if (--round->active == 0) round->done.notify_all();
        }
    }

    const std::string name_;
    const unsigned max_helpers_;
    const std::chrono::milliseconds idle_end_;
    const pid_t pid_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Round*> queue_;
    unsigned started_ = 0;  // helpers alive
    unsigned idle_ = 0;     // helpers not running a round
};

TaskPool::TaskPool(std::string name, unsigned max_helpers, std::chrono::milliseconds idle_end)
    : name_(std::move(name)), max_helpers_(max_helpers), idle_end_(idle_end) {}

// The helpers of this process. Never freed: helpers may still wait on them while the process
// exits. A child of fork has none of the parent's helpers and must not touch the parent's mutex
// (another thread may have held it at the fork), so it makes threads of its own.
TaskPool::Threads& TaskPool::threads() {
    std::atomic_ref<Threads*> current(current_);
    Threads* p = current.load(std::memory_order_acquire);
    while (!p || p->pid() != ::getpid()) {
        auto* made = new Threads(*this);
        if (current.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
        delete made;  // another thread of this process made them first; `p` is they now
    }
    return *p;
}

void TaskPool::run(unsigned threads_wanted, std::size_t count, void* context, void (*work)(void*, std::size_t)) {
    const unsigned helpers_wanted = static_cast<unsigned>(std::min<std::size_t>(
        {threads_wanted > 0 ? threads_wanted - 1 : 0, count > 0 ? count - 1 : 0, max_helpers_}));
    Round round(context, work, count, helpers_wanted);
    if (helpers_wanted == 0) {
        if (auto thrown = round.take_tasks()) std::rethrow_exception(thrown);
        return;
    }
    threads().run(round);
}

unsigned TaskPool::helpers() { return threads().helpers(); }

}  // namespace base
