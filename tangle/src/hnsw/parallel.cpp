// The data-parallel pool of the vector index: helper threads started for each loop, which take
// chunks of the range from a shared counter beside the calling thread.
//
// Helpers start through base::SideThread, so a thread the OS refuses (a process or thread limit,
// no address space for its stack) only means fewer helpers: the caller takes part and finishes
// the range alone if need be. A task library that starts its workers on its own threads cannot
// report such a refusal, and the process ends there.
#include "tangle/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/side_thread.hpp"
#include "base/thread.hpp"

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

void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    const std::size_t workers = std::min(configured_threads(), n);
    // Chunks small enough to even out uneven items, large enough that the counter stays cold.
    const std::size_t grain = std::max<std::size_t>(1, n / (workers * 8));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto run = [&] {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
                if (begin >= n) return;
                body(begin, std::min(n, begin + grain));
            }
        } catch (...) {
            stop.store(true, std::memory_order_relaxed);
            throw;
        }
    };
    std::vector<std::unique_ptr<base::SideThread>> helpers;
    helpers.reserve(workers - 1);
    try {
        for (std::size_t i = 1; i < workers; ++i)
            helpers.push_back(std::make_unique<base::SideThread>("tangle-pool", run));
        run();
    } catch (...) {
        stop.store(true, std::memory_order_relaxed);
        throw;  // the helpers' destructors wait for them
    }
    for (auto& helper : helpers) helper->join();
}

}  // namespace tangle
