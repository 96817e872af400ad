// The executor's pool: a oneTBB arena whose worker threads carry the executor's name prefix
// (plain threads under ThreadSanitizer, where TBB is not instrumented).
#include "wendex/core/executor.hpp"

#include <pthread.h>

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

// Readies the thread-local storage of every thread entering the arena, and names each worker
// prefix + a running index (cut to 15 characters).
//
// The workers are the task library's threads, started where this library cannot refuse them. A
// worker whose storage cannot be readied (no memory) waits here, asking again every few
// milliseconds, rather than run a task that would end the process; the thread that runs the
// tasks' group takes their tasks meanwhile.
class NamingObserver final : public tbb::task_scheduler_observer {
public:
    NamingObserver(tbb::task_arena& arena, std::string prefix)
        : tbb::task_scheduler_observer(arena), prefix_(std::move(prefix)) {
        observe(true);
    }
    ~NamingObserver() override { observe(false); }
    void on_scheduler_entry(bool worker) override {
        if (!worker) return;
        while (!base::thread_storage_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

void Executor::run_tasks(std::size_t count, const std::function<void(std::size_t)>& task) const {
    pool_->arena.execute([&] {
        tbb::task_group group;
        for (std::size_t i = 0; i < count; ++i) group.run([&task, i] { task(i); });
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
