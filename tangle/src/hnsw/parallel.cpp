// The data-parallel pool of the vector index: kept helper threads (base::TaskPool) that take
// chunks of the range beside the calling thread.
//
// A thread the OS refuses (a process or thread limit, no address space for its stack) only means
// fewer helpers: the caller takes part and finishes the range alone if need be. A task library
// that starts its workers on its own threads cannot report such a refusal, and the process ends
// there.
#include "tangle/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>

#include "base/task_pool.hpp"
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
    // Never destroyed: a loop may still run while the process exits.
    static base::TaskPool* const pool = new base::TaskPool(
        "tangle-pool", static_cast<unsigned>(std::max<std::size_t>(configured_threads(), 2) - 1),
        std::chrono::milliseconds(2000));
    pool->run_tasks(static_cast<unsigned>(workers), (n + grain - 1) / grain, [&](std::size_t chunk) {
        const std::size_t begin = chunk * grain;
        body(begin, std::min(n, begin + grain));
    });
}

}  // namespace tangle
