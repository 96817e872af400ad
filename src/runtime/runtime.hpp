// The process-wide runtime that runs the database's background work.
//
// One runtime serves the whole process. It is built on first use (never at import) and never
// shut down; its threads end with the process. It has
//   - worker threads (`spawn`): short jobs such as each open graph's write applier loop; the
//     count comes from VETCHDB_WORKER_THREADS (a decimal integer > 0, one leading '+' allowed)
//     or else the number of online processors;
//   - a blocking pool (`spawn_blocking`): long CPU-bound or IO-bound jobs (graph algorithms,
//     vector-index builds, file writes), at most 512 + workers threads, each ending after 10 s
//     idle.
// Every thread the runtime starts is named "vetchdb-rt".
//
// `block_on(body)` runs `body` to completion on the calling thread; it refuses to nest (a
// runtime thread, or a thread already inside block_on, gets a Panic), so a pool thread never
// waits on work that needs a pool thread.
//
// A failure that the program cannot handle as an error value (a broken invariant, a refused
// nested block, an invalid runtime setting) is a `Panic`, a C++ exception that the Python
// binding turns into its panic exception. Exceptions never leave a task: an exception escaping
// a spawned job ends that task as panicked and is reported through its JoinHandle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace vetchdb {

// An unrecoverable failure of the current call (see above). Carries the message shown to the
// user by the binding layer.
class Panic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace runtime {

// Why a task produced no value.
struct JoinError {
    std::uint64_t task_id = 0;
    bool cancelled = false;
    std::optional<std::string> panic_message;

    // "task {id} panicked with message \"{msg}\"", "task {id} panicked" or
    // "task {id} was cancelled".
    std::string to_string() const;
};

// The outcome of a spawned task. Not copyable; join() may be called once.
template <class T>
class JoinHandle {
public:
    JoinHandle(std::uint64_t id, std::future<T> future) : id_(id), future_(std::move(future)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    std::uint64_t id() const { return id_; }

    // Waits for the task. Must not be called from a runtime worker thread for a task that may
    // need that worker (blocking-pool tasks are always safe to wait for).
    base::Result<T, JoinError> join();

private:
    std::uint64_t id_;
    std::future<T> future_;
};

class Runtime {
public:
    // Builds a runtime with `workers` worker threads (workers >= 1).
    explicit Runtime(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t worker_count() const { return workers_.size(); }
    // Number of blocking-pool threads currently alive (idle or busy).
    std::size_t blocking_thread_count() const;

    // Queues `job` on the worker threads.
    void submit(std::function<void()> job);
    // Runs `job` on a blocking-pool thread, starting one when none is idle (up to the cap;
    // beyond it the job waits for a free thread).
    void submit_blocking(std::function<void()> job);

    // Maximum number of blocking-pool threads and their idle lifetime.
    static constexpr std::size_t kBlockingPoolLimit = 512;
    static constexpr std::chrono::seconds kBlockingIdle{10};

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };

    void worker_loop();
    void blocking_loop();

    std::vector<std::thread> workers_;
    Queue work_;

    mutable std::mutex blocking_mutex_;
    std::condition_variable blocking_ready_;
    std::deque<std::function<void()>> blocking_jobs_;
    std::size_t blocking_threads_ = 0;
    std::size_t blocking_idle_ = 0;
    bool blocking_stopping_ = false;
    std::condition_variable blocking_exited_;
};

// Worker count from VETCHDB_WORKER_THREADS, or the processor count. Throws Panic naming the
// variable and its value when it is set but not a decimal integer > 0.
std::size_t configured_worker_count();

// The process-wide runtime, built on first access (concurrent first accesses build it once).
// Throws Panic when the worker-count setting is invalid; a later call tries again.
Runtime& get();
// True when the process-wide runtime has been built.
bool is_built();

// True on a thread started by the runtime, or inside block_on.
bool in_runtime_context();

namespace detail {
std::uint64_t next_task_id();

struct BlockingScope {
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;
};

template <class F, class T = std::invoke_result_t<F>>
JoinHandle<T> make_task(F&& f, void (Runtime::*submit)(std::function<void()>)) {
    auto id = next_task_id();
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(f));
    auto future = task->get_future();
    (get().*submit)([task] { (*task)(); });
    return JoinHandle<T>(id, std::move(future));
}
}  // namespace detail

// Runs `body` on the calling thread inside the runtime's context and returns its result.
// Builds the runtime if needed. Throws Panic when called from a runtime thread or from inside
// another block_on.
template <class F>
decltype(auto) block_on(F&& body) {
    get();
    detail::BlockingScope scope;
    return std::forward<F>(body)();
}

template <class F>
JoinHandle<std::invoke_result_t<F>> spawn(F&& f) {
    return detail::make_task(std::forward<F>(f), &Runtime::submit);
}

template <class F>
JoinHandle<std::invoke_result_t<F>> spawn_blocking(F&& f) {
    return detail::make_task(std::forward<F>(f), &Runtime::submit_blocking);
}

template <class T>
base::Result<T, JoinError> JoinHandle<T>::join() {
    try {
        if constexpr (std::is_void_v<T>) {
            future_.get();
            return {};
        } else {
            return future_.get();
        }
    } catch (const std::future_error&) {
        return base::fail(JoinError{id_, true, std::nullopt});
    } catch (const std::exception& e) {
        return base::fail(JoinError{id_, false, std::string(e.what())});
    } catch (...) {
        return base::fail(JoinError{id_, false, std::nullopt});
    }
}

}  // namespace runtime
}  // namespace vetchdb
