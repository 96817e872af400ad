// The data-parallel pool of the vector index: as many threads as the process may run on, or
// VETCHDB_PARALLEL_THREADS when that variable holds a positive number. Helper threads start for
// a loop when it first needs them and end after two idle seconds; where the OS refuses one, the
// loop runs on fewer threads.
#pragma once

#include <cstddef>
#include <functional>

namespace tangle {

// Runs body(begin, end) over disjoint ranges covering [0, n), spread over the pool; returns when
// all ranges are done. The calling thread runs ranges itself. `body` is called concurrently;
// what it throws is thrown again here once every thread has stopped (the ranges not yet started
// are skipped).
void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body);

// Number of workers the pool runs on.
std::size_t parallel_concurrency();

}  // namespace tangle
