// Replaces the global allocator of a test program, to watch its allocations or make them fail
// as when memory has run out. Include it in one source file of the program only (it defines
// the replacements of operator new and delete); the program then has no other allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace base::testing {

// Allocations that may still succeed; every later one fails. Negative: no limit.
inline std::atomic<long long> allocations_allowed{-1};
// The largest single allocation asked for so far (a test resets it).
inline std::atomic<std::size_t> largest_allocation{0};

// Runs `f` with `allowed` allocations left, memory running out after them; true when it ran
// out (`f` threw std::bad_alloc), false when `f` returned. The limit is lifted either way.
template <class F>
bool runs_out_of_memory(long long allowed, F&& f) {
    allocations_allowed.store(allowed);
    try {
        f();
    } catch (const std::bad_alloc&) {
        allocations_allowed.store(-1);
        return true;
    }
    allocations_allowed.store(-1);
    return false;
}

}  // namespace base::testing

void* operator new(std::size_t n) {
    using namespace base::testing;
    std::size_t largest = largest_allocation.load(std::memory_order_relaxed);
    while (n > largest && !largest_allocation.compare_exchange_weak(largest, n, std::memory_order_relaxed)) {
    }
    const long long allowed = allocations_allowed.load(std::memory_order_relaxed);
    if (allowed == 0) throw std::bad_alloc();
    if (allowed > 0) allocations_allowed.store(allowed - 1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The replacements take their memory from malloc, so free is the matching release (the compiler
// cannot tell, once it sees both sides of the replacement).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
