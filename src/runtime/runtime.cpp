#include "runtime/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <latch>
#include <new>

#include "base/thread.hpp"
#include <fmt/format.h>

namespace vetchdb::runtime {

namespace {

constexpr const char* kThreadName = "vetchdb-rt";
constexpr const char* kWorkerEnv = "VETCHDB_WORKER_THREADS";

thread_local bool t_runtime_thread = false;
thread_local bool t_blocking = false;

std::atomic<std::uint64_t> g_task_ids{1};

std::mutex g_build_mutex;
std::atomic<Runtime*> g_runtime{nullptr};

// A child of fork has none of the runtime's threads, and may have copied its locks and queues
// mid-change: jobs queued there would wait for ever. The child builds a runtime of its own on
// first use; the parent's copy is abandoned.
void forget_runtime_in_child() {
    new (&g_build_mutex) std::mutex();
    g_runtime.store(nullptr, std::memory_order_release);
}

}  // namespace

std::string JoinError::to_string() const {
    if (cancelled) return fmt::format("task {} was cancelled", task_id);
    if (panic_message) return fmt::format("task {} panicked with message \"{}\"", task_id, *panic_message);
    return fmt::format("task {} panicked", task_id);
}

std::uint64_t detail::next_task_id() { return g_task_ids.fetch_add(1, std::memory_order_relaxed); }

detail::BlockingScope::BlockingScope() {
    if (t_runtime_thread || t_blocking)
        throw Panic(
            "Cannot start a runtime from within a runtime. This happens because a function "
            "(like `block_on`) attempted to block the current thread while the thread is being "
            "used to drive asynchronous tasks.");
    t_blocking = true;
}

detail::BlockingScope::~BlockingScope() { t_blocking = false; }

bool in_runtime_context() { return t_runtime_thread || t_blocking; }

Runtime::Runtime(std::size_t workers) {
    workers_.reserve(workers);
    // The constructor returns once every worker is named and waiting, so the runtime's threads
    // are observable as soon as it exists.
    std::latch started(static_cast<std::ptrdiff_t>(workers));
    try {
        for (std::size_t i = 0; i < workers; ++i)
            workers_.push_back(base::start_thread([this, &started] {
                t_runtime_thread = true;
                base::set_current_thread_name(kThreadName);
                started.count_down();
                worker_loop();
            }));
        started.wait();
    } catch (...) {
        {
            std::lock_guard lock(work_.mutex);
            work_.stopping = true;
        }
        work_.ready.notify_all();
        for (auto& t : workers_) t.join();
        throw;
    }
}

Runtime::~Runtime() {
    {
        std::lock_guard lock(work_.mutex);
        work_.stopping = true;
    }
    work_.ready.notify_all();
    for (auto& t : workers_) t.join();
    std::unique_lock lock(blocking_mutex_);
    blocking_stopping_ = true;
    blocking_ready_.notify_all();
    blocking_exited_.wait(lock, [this] { return blocking_threads_ == 0; });
}

void Runtime::submit(std::function<void()> job) {
    {
        std::lock_guard lock(work_.mutex);
        work_.jobs.push_back(std::move(job));
    }
    work_.ready.notify_one();
}

void Runtime::worker_loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(work_.mutex);
            work_.ready.wait(lock, [this] { return work_.stopping || !work_.jobs.empty(); });
            if (work_.jobs.empty()) return;
            job = std::move(work_.jobs.front());
            work_.jobs.pop_front();
        }
        job();  // jobs are packaged tasks: exceptions are captured in their futures
    }
}

std::size_t Runtime::blocking_thread_count() const {
    std::lock_guard lock(blocking_mutex_);
    return blocking_threads_;
}

void Runtime::submit_blocking(std::function<void()> job) {
    std::unique_lock lock(blocking_mutex_);
    blocking_jobs_.push_back(std::move(job));
    // Each queued job needs a thread of its own: an idle thread takes one job when it wakes, so
    // start a thread whenever the queue holds more jobs than there are idle threads. (Counting
    // idle threads alone would let several jobs wait for one thread that was woken for the
    // first, and jobs that wait on each other would never all run.)
    if (blocking_jobs_.size() <= blocking_idle_ || blocking_threads_ >= kBlockingPoolLimit + workers_.size()) {
        blocking_ready_.notify_one();
        return;
    }
    ++blocking_threads_;
    try {
        base::start_thread([this] { blocking_loop(); }).detach();
    } catch (const std::system_error&) {
        // The OS refused a thread: run on an existing one if any, else here, so the job is
        // never left waiting for a thread that does not exist.
        --blocking_threads_;
        if (blocking_threads_ > 0) {
            blocking_ready_.notify_one();
            return;
        }
        auto orphan = std::move(blocking_jobs_.back());
        blocking_jobs_.pop_back();
        lock.unlock();
        orphan();
    }
}

void Runtime::blocking_loop() {
    t_runtime_thread = true;
    base::set_current_thread_name(kThreadName);
    std::unique_lock lock(blocking_mutex_);
    for (;;) {
        if (blocking_jobs_.empty()) {
            ++blocking_idle_;
            bool woke = blocking_ready_.wait_for(lock, kBlockingIdle, [this] {
                return blocking_stopping_ || !blocking_jobs_.empty();
            });
            --blocking_idle_;
            if (!woke || blocking_jobs_.empty()) break;  // idle timeout or shutdown
        }
        auto job = std::move(blocking_jobs_.front());
        blocking_jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    --blocking_threads_;
    blocking_exited_.notify_all();
}

std::size_t configured_worker_count() {
    const char* value = std::getenv(kWorkerEnv);
    if (value == nullptr) {
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    std::string_view text(value);
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n == 0)
        throw Panic(fmt::format("{} must be a positive integer, got \"{}\"", kWorkerEnv, text));
    return n;
}

Runtime& get() {
    if (auto* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
    std::lock_guard lock(g_build_mutex);
    if (auto* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
    std::size_t workers = configured_worker_count();
    Runtime* rt;
    try {
        rt = new Runtime(workers);  // lives for the rest of the process, never torn down
    } catch (const std::system_error& e) {
        throw Panic(fmt::format("Failed building the vetchdb async runtime: {}", e.what()));
    }
    static const bool forgotten_in_children = [] {
        pthread_atfork(nullptr, nullptr, forget_runtime_in_child);
        return true;
    }();
    (void)forgotten_in_children;
    g_runtime.store(rt, std::memory_order_release);
    return *rt;
}

bool is_built() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

}  // namespace vetchdb::runtime
