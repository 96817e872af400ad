// The executor's pool: a oneTBB arena whose worker threads carry the executor's name prefix
// (plain threads under ThreadSanitizer, where TBB is not instrumented).
#include "wendex/core/executor.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"

#ifndef VETCH_TSAN
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>
#endif

namespace wendex {

void log_failed_send() {
    VLOG_ERROR("wendex::core::executor",
               "Failed to send search task. It probably means all search threads have panicked. "
               "SendError {{ .. }}");
}

void log_task_panic(std::size_t index) {
    VLOG_ERROR("wendex::core::executor", "Search task {} panicked", index);
}

#ifndef VETCH_TSAN

namespace {

// Names each worker prefix + a running index (cut to 15 characters) once its thread-local
// storage is there. A worker whose storage cannot be readied (no memory) is left unnamed and
// does not wait here: a worker held in this call would hold back the observer's removal, and so
// the pool's end, for as long as memory stays away. It runs no task either (see run_tasks).
class NamingObserver final : public tbb::task_scheduler_observer {
public:
    NamingObserver(tbb::task_arena& arena, std::string prefix)
        : tbb::task_scheduler_observer(arena), prefix_(std::move(prefix)) {
        observe(true);
    }
    ~NamingObserver() override { observe(false); }
    void on_scheduler_entry(bool worker) override {
        if (!worker || !base::thread_storage_ready()) return;
        thread_local bool named = false;
        if (named) return;
        named = true;
        const std::string name = (prefix_ + std::to_string(next_.fetch_add(1))).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
    }

private:
    std::string prefix_;
    std::atomic<int> next_{0};
};

}  // namespace

struct Executor::Pool {
    Pool(std::size_t n, std::string prefix) : arena(static_cast<int>(n)), observer(arena, std::move(prefix)) {}
    tbb::task_arena arena;
    NamingObserver observer;
};

WendexResult<Executor> Executor::multi_thread(std::size_t num_threads, std::string prefix) {
    if (num_threads == 0) return base::fail(WendexError::system_error("a pool needs at least one thread"));
    Executor executor;
    executor.pool_ = std::make_shared<Pool>(num_threads, std::move(prefix));
    return executor;
}

// The pool's threads and the caller take task indices from one counter until none is left. A
// worker whose thread-local storage cannot be readied takes none (a task would end the process
// there); the caller, whose storage is there, takes what they leave, so every task runs.
void Executor::run_tasks(std::size_t count, const std::function<void(std::size_t)>& task) const {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    auto take_tasks = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
    };
    pool_->arena.execute([&] {
        tbb::task_group group;
        const std::size_t helpers =
            std::min(count, static_cast<std::size_t>(std::max(pool_->arena.max_concurrency(), 1))) - 1;
        for (std::size_t h = 0; h < helpers; ++h)
            group.run([&] {
                if (base::thread_storage_ready()) take_tasks();
            });
        take_tasks();
        group.wait();
    });
}

#else

struct Executor::Pool {
    std::size_t threads = 1;
    std::string prefix;
};

WendexResult<Executor> Executor::multi_thread(std::size_t num_threads, std::string prefix) {
    if (num_threads == 0) return base::fail(WendexError::system_error("a pool needs at least one thread"));
    Executor executor;
    executor.pool_ = std::make_shared<Pool>(Pool{num_threads, std::move(prefix)});
    return executor;
}

void Executor::run_tasks(std::size_t count, const std::function<void(std::size_t)>& task) const {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min(pool_->threads, count); ++t) {
        threads.emplace_back([&, t] {
            pthread_setname_np(pthread_self(), (pool_->prefix + std::to_string(t)).substr(0, 15).c_str());
            for (std::size_t i; (i = next.fetch_add(1)) < count;) task(i);
        });
    }
    for (auto& thread : threads) thread.join();
}

#endif

}  // namespace wendex
