// The kept helper threads of write units (see apply_pool.hpp).
#include "apply_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread.hpp"

namespace kiln::apply_pool {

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

class Pool {
public:
    Pool() : pid_(::getpid()) {}

    pid_t pid() const { return pid_; }

    void run(Round& round) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(&round);
            // Helpers waiting now take the round; more are started up to the bound.
            unsigned ready = idle_;
            while (ready < round.wanted && started_ < kMaxHelpers && start_helper()) ++ready;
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
        base::set_current_thread_name("kiln-apply");
        std::unique_lock lock(mu_);
        for (;;) {
            if (queue_.empty()) {
                const bool woken = cv_.wait_for(lock, kIdleEnd, [&] { return !queue_.empty(); });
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

    const pid_t pid_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Round*> queue_;
    unsigned started_ = 0;  // helpers alive
    unsigned idle_ = 0;     // helpers not running a round
};

// The process's pool. Never destroyed: helpers may still wait on it while the process exits.
// A child of fork has none of the parent's helpers and must not touch the parent's mutex
// (another thread may have held it at the fork), so it makes a pool of its own.
Pool& pool() {
    static std::atomic<Pool*> current{nullptr};
    Pool* p = current.load(std::memory_order_acquire);
    while (!p || p->pid() != ::getpid()) {
        auto* made = new Pool();
        if (current.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
        delete made;  // another thread of this process made one first; `p` is it now
    }
    return *p;
}

}  // namespace

void run(unsigned threads, std::size_t count, void* context, void (*work)(void*, std::size_t)) {
    const unsigned helpers_wanted = static_cast<unsigned>(
        std::min<std::size_t>({threads > 0 ? threads - 1 : 0, count > 0 ? count - 1 : 0, kMaxHelpers}));
    Round round(context, work, count, helpers_wanted);
    if (helpers_wanted == 0) {
        if (auto thrown = round.take_tasks()) std::rethrow_exception(thrown);
        return;
    }
    pool().run(round);
}

unsigned helpers() { return pool().helpers(); }

}  // namespace kiln::apply_pool
