// The IO thread pool: a mutex-guarded FIFO queue, permanent and temporary worker threads.
#include "threadpool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace kiln::threadpool {

namespace {
constexpr const char* kTarget = "kiln::threadpool";
constexpr std::uint64_t kPermanentThreads = 7;

std::atomic<std::uint64_t> g_spawn_count{0};
std::atomic<std::uint64_t> g_thread_count{0};
// Threads actually running; work falls back to the caller's thread while it is zero.
std::atomic<std::uint64_t> g_live_threads{0};
// Signed: rises for each waiting worker, falls for each running task.
std::atomic<std::int64_t> g_waiting_count{0};
std::atomic<bool> g_spawning{false};
std::atomic<bool> g_spawn_failure_warned{false};
std::atomic<bool> g_io_thread_panicked{false};
std::atomic<bool> g_fail_thread_starts{false};

struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<WorkItem> queue;
};

Pool& pool();

std::size_t stack_size() {
    static const std::size_t size = [] {
        std::size_t s = 2 * 1024 * 1024;
        if (const char* env = std::getenv("KILN_MIN_STACK")) {
            std::string_view v(env);
            if (!v.empty() && v.front() == '+') v.remove_prefix(1);
            std::size_t parsed = 0;
            bool ok = !v.empty();
            for (char c : v) {
                if (c < '0' || c > '9' || parsed > (SIZE_MAX - 9) / 10) { ok = false; break; }
                parsed = parsed * 10 + static_cast<std::size_t>(c - '0');
            }
            if (ok) s = parsed;
        }
        return s;
    }();
    return size;
}

// Runs one item; an escaping exception is an abnormal end of the thread.
bool run_item(WorkItem& item) {
    try {
        item();
        return true;
    } catch (...) {
        return false;
    }
}

struct ThreadArgs {
    std::uint64_t number;
    bool is_immortal;
};

void worker_loop(bool is_immortal) {
    g_spawning.store(false);
    std::uint64_t performed = 0;
    std::uint64_t overshoots = 0;
    auto on_abnormal_end = [] {
        g_thread_count.fetch_sub(1);
        g_live_threads.fetch_sub(1);
        VLOG_ERROR(kTarget,
                   "IO thread {} terminated unexpectedly; please report this bug to the kiln "
                   "maintainers",
                   base::current_thread_name());
        g_io_thread_panicked.store(true);
    };
    for (;;) {
        Pool& p = pool();
        std::optional<WorkItem> item;
        bool idle = false;  // a whole wait period passed with nothing to do
        {
            std::unique_lock lock(p.mu);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (p.queue.empty()) {
                g_waiting_count.fetch_add(1);
                auto status = p.cv.wait_until(lock, deadline);
                g_waiting_count.fetch_sub(1);
                if (status == std::cv_status::timeout) {
                    idle = p.queue.empty();
                    break;
                }
            }
            if (!p.queue.empty()) {
                item.emplace(std::move(p.queue.front()));
                p.queue.pop_front();
            }
        }
        auto run = [&](WorkItem& w) {
            g_waiting_count.fetch_sub(1);
            bool ok = run_item(w);
            g_waiting_count.fetch_add(1);
            ++performed;
            return ok;
        };
        if (item) {
            if (!run(*item)) return on_abnormal_end();
            item.reset();
        }
        for (;;) {
            std::optional<WorkItem> next;
            {
                std::lock_guard lock(p.mu);
                if (p.queue.empty()) break;
                next.emplace(std::move(p.queue.front()));
                p.queue.pop_front();
            }
            if (!run(*next)) return on_abnormal_end();
        }
        // A temporary thread retires only after idle periods in a row while at least eight
        // threads wait: counting busy rounds too retired threads between the bursts of a
        // steady write load and started new ones at the next burst, thousands over a run.
        if (idle && g_waiting_count.load() >= 8) ++overshoots;
        else if (!idle) overshoots = 0;
        if (!(is_immortal || performed < 5 || overshoots < 3)) break;
    }
    g_thread_count.fetch_sub(1);
    g_live_threads.fetch_sub(1);
}

// Threads started whose storage is not yet known to be ready (see thread_main).
std::atomic<std::uint64_t> g_undecided{0};

void* thread_main(void* raw) {
    std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(raw));
    const bool ready = base::ready_thread_storage();
    if (!ready) {  // ends as a thread that never started; the queue is left to the others
        g_spawning.store(false);
        g_thread_count.fetch_sub(1);
        g_live_threads.fetch_sub(1);
    }
    g_undecided.fetch_sub(1);
    if (!ready) return nullptr;
    base::set_current_thread_name("kiln-io-" + std::to_string(args->number));
    worker_loop(args->is_immortal);
    return nullptr;
}

// The pool lives for the whole process, like its threads. A child forked from a process whose
// pool had started has the pool's records but none of its threads: it gets a fresh pool and
// starts its own threads at its first item (the inherited queue, the parent's work, is left
// unrun and kept, since running or destroying its items could touch the parent's state).
std::atomic<Pool*> g_pool{nullptr};
std::mutex g_start_mu;
std::atomic<bool> g_started{false};

void lock_for_fork();
void unlock_in_parent();
void reset_in_child();

Pool& pool() {
    Pool* current = g_pool.load(std::memory_order_acquire);
    if (current) return *current;
    std::lock_guard lock(g_start_mu);
    current = g_pool.load(std::memory_order_acquire);
    if (!current) {
        current = new Pool();
        g_pool.store(current, std::memory_order_release);
        pthread_atfork(lock_for_fork, unlock_in_parent, reset_in_child);
    }
    return *current;
}

// Held across a fork, so that the child's copy of the queue is not half changed.
void lock_for_fork() {
    g_start_mu.lock();
    g_pool.load(std::memory_order_acquire)->mu.lock();
}

void unlock_in_parent() {
    g_pool.load(std::memory_order_acquire)->mu.unlock();
    g_start_mu.unlock();
}

void reset_in_child() {
    // Only the forking thread exists here: no pool thread runs, waits or spawns.
    g_pool.store(new Pool(), std::memory_order_release);
    g_thread_count.store(0);
    g_live_threads.store(0);
    g_waiting_count.store(0);
    g_spawning.store(false);
    g_undecided.store(0);
    g_started.store(false);
    g_start_mu.unlock();
}

void start_permanent_threads() {
    if (g_started.load(std::memory_order_acquire)) return;
    pool();
    std::lock_guard lock(g_start_mu);
    if (g_started.load(std::memory_order_relaxed)) return;
    for (std::uint64_t i = 0; i < kPermanentThreads; ++i) {
        if (auto r = spawn_thread(true); !r)
            VLOG_ERROR(kTarget, "failed to initialize threadpool: {}", r.error().debug());
    }
    // Until each has readied its storage or ended, the first item cannot tell whether any
    // thread will take it.
    while (g_undecided.load() != 0) std::this_thread::yield();
    g_started.store(true, std::memory_order_release);
}

}  // namespace

Result<void> spawn_thread(bool is_immortal) {
    if (g_io_thread_panicked.load())
        return base::fail(Error::reportable_bug(
            "an IO thread panicked earlier; please report this bug to the kiln maintainers"));
    std::uint64_t n = g_spawn_count.fetch_add(1);
    g_thread_count.fetch_add(1);

    int rc = EAGAIN;
    if (!g_fail_thread_starts.load()) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_size(), PTHREAD_STACK_MIN));
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        auto* args = new ThreadArgs{n, is_immortal};
        g_live_threads.fetch_add(1);
        g_undecided.fetch_add(1);
        pthread_t tid;
        rc = pthread_create(&tid, &attr, thread_main, args);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            g_undecided.fetch_sub(1);
            g_live_threads.fetch_sub(1);
            delete args;
        }
    }
    if (rc != 0) {
        g_spawning.store(false);
        if (!g_spawn_failure_warned.exchange(true))
            VLOG_WARN(kTarget, "Failed to dynamically increase the threadpool size: {}",
                      IoError::from_errno(rc).debug());
    }
    return {};
}

Result<void> spawn_item(WorkItem item) {
    start_permanent_threads();
    Pool& p = pool();
    std::size_t queue_len;
    {
        std::lock_guard lock(p.mu);
        p.queue.push_back(std::move(item));
        queue_len = p.queue.size();
    }
    p.cv.notify_one();

    if (queue_len > 7 && g_thread_count.load() <= kMaxThreads - 1 && g_waiting_count.load() <= 6) {
        bool expected = false;
        if (g_spawning.compare_exchange_strong(expected, true)) TRY(spawn_thread(false));
    }

    // No thread could ever be started: run the queue here rather than leave the caller waiting
    // forever on a slot nobody fills.
    while (g_live_threads.load() == 0) {
        std::optional<WorkItem> next;
        {
            std::lock_guard lock(p.mu);
            if (p.queue.empty()) break;
            next.emplace(std::move(p.queue.front()));
            p.queue.pop_front();
        }
        run_item(*next);
    }
    return {};
}

std::uint64_t thread_count() { return g_thread_count.load(); }
std::uint64_t live_thread_count() { return g_live_threads.load(); }
std::uint64_t started_thread_count() { return g_spawn_count.load(); }

namespace testing {
void set_fail_thread_starts(bool fail) { g_fail_thread_starts.store(fail); }
}  // namespace testing

}  // namespace kiln::threadpool
