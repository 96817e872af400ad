// The process-wide data-parallel pool of the vector index: oneTBB, limited to
// VETCHDB_PARALLEL_THREADS workers when that variable holds a positive number. In a
// ThreadSanitizer build (VETCH_TSAN) plain std::threads stand in for TBB, whose Debian build is
// not instrumented.
#pragma once

#include <cstddef>
#include <functional>

namespace tangle {

// Runs body(begin, end) over disjoint ranges covering [0, n), spread over the pool; returns when
// all ranges are done. The calling thread waits (and may run ranges itself). `body` is called
// concurrently and must not throw.
void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body);

// Number of workers the pool runs on.
std::size_t parallel_concurrency();

}  // namespace tangle
