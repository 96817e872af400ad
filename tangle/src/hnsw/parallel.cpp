// The data-parallel pool: a oneTBB arena (or plain threads under ThreadSanitizer).
#include "tangle/parallel.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"

#ifndef VETCH_TSAN
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace tangle {

namespace {
std::size_t configured_threads() {
    static const std::size_t n = [] {
        std::size_t hw = base::allowed_processors();
        const char* env = std::getenv("VETCHDB_PARALLEL_THREADS");
        if (env != nullptr) {
            char* end = nullptr;
            long v = std::strtol(env, &end, 10);
            if (end != env && *end == '\0' && v > 0) return static_cast<std::size_t>(v);
        }
        return hw;
    }();
    return n;
}
}  // namespace

std::size_t parallel_concurrency() { return configured_threads(); }

#ifndef VETCH_TSAN

void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    // Never more than the task library may run: it would refuse the rest with a warning on
    // standard error, which is the embedding program's.
    struct Pool {
        tbb::task_arena arena{
            static_cast<int>(std::min<std::size_t>(configured_threads(), std::max(1, tbb::info::default_concurrency())))};
        pid_t owner = ::getpid();
    };
    static Pool pool;
    // A child of fork has none of the arena's threads (the task library cannot follow a fork):
    // there the loop runs on the calling thread, one of the orders it may run in anyway.
    if (::getpid() != pool.owner) {
        body(0, n);
        return;
    }
    pool.arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              body(r.begin(), r.end());
                          });
    });
}

#else

void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    const std::size_t workers = std::min(configured_threads(), n);
    const std::size_t grain = std::max<std::size_t>(1, n / (workers * 8));
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (;;) {
            std::size_t begin = next.fetch_add(grain);
            if (begin >= n) return;
            body(begin, std::min(n, begin + grain));
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(run);
    run();
    for (auto& t : threads) t.join();
}

#endif

}  // namespace tangle
