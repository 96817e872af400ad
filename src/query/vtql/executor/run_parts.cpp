// The thread count of the executor's parted scans.
#include "query/vtql/executor/run_parts.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vetchdb::query::vtql::executor {

unsigned part_threads() {
    static const unsigned threads = [] {
        constexpr unsigned kMostThreads = 8;
        cpu_set_t set;
        unsigned allowed = 0;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) allowed = static_cast<unsigned>(CPU_COUNT(&set));
        if (allowed == 0) allowed = std::thread::hardware_concurrency();
        return std::clamp(allowed, 1u, kMostThreads);
    }();
    return threads;
}

}  // namespace vetchdb::query::vtql::executor
