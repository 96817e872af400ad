// The thread count of the executor's parted scans.
#include "query/vtql/executor/run_parts.hpp"

#include <algorithm>

#include "base/thread.hpp"

namespace vetchdb::query::vtql::executor {

unsigned part_threads() {
    static const unsigned threads = [] {
        constexpr unsigned kMostThreads = 8;
        return std::min(base::allowed_processors(), kMostThreads);
    }();
    return threads;
}

}  // namespace vetchdb::query::vtql::executor
