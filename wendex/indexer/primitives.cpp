// The named thread pool of the segment updater.
#include "wendex/indexer/primitives.hpp"

#include <exception>
#include <system_error>

#include "base/thread.hpp"

namespace wendex {

WendexResult<std::unique_ptr<NamedPool>> NamedPool::create(
    std::size_t threads, const std::function<std::string(std::size_t)>& name_of,
    std::string spawn_failure, PanicHandler on_panic) {
    std::unique_ptr<NamedPool> pool(new NamedPool());
    pool->on_panic_ = std::move(on_panic);
    pool->threads_.reserve(threads);  // a started thread is never dropped by a growing list
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            std::string name = name_of(i);
            pool->threads_.push_back(base::start_thread([p = pool.get(), name] {
                base::set_current_thread_name(name);
                p->run();
            }));
        } catch (const std::system_error&) {
            return base::fail(WendexError::system_error(spawn_failure));
        }
    }
    return pool;
}

NamedPool::~NamedPool() {
    {
        std::lock_guard l(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void NamedPool::spawn(std::function<void()> job) {
    {
        std::lock_guard l(mutex_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

bool NamedPool::run_here_if_idle(std::function<void()>& job) {
    {
        std::lock_guard l(mutex_);
        if (threads_.size() != 1 || stopping_ || running_ > 0 || caller_running_ || !jobs_.empty()) return false;
        caller_running_ = true;
    }
    run_guarded(job);
    job = nullptr;  // what the job holds goes before its caller reads the outcome, as in run()
    {
        std::lock_guard l(mutex_);
        caller_running_ = false;
    }
    ++run_here_;
    cv_.notify_all();
    return true;
}

void NamedPool::run_guarded(const std::function<void()>& job) const {
    try {
        job();
    } catch (const std::exception& e) {
        if (on_panic_) on_panic_(e.what());
    } catch (...) {
        if (on_panic_) on_panic_("Box<dyn Any>");
    }
}

void NamedPool::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock l(mutex_);
            // A job run by a caller keeps the queue's later jobs waiting: one at a time, in order.
            cv_.wait(l, [&] { return !caller_running_ && (stopping_ || !jobs_.empty()); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_;
        }
        run_guarded(job);
        job = nullptr;
        std::lock_guard l(mutex_);
        --running_;
    }
}

}  // namespace wendex
