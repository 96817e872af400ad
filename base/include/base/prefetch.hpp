// Requests for cache lines ahead of the reads that need them.
#pragma once

#include <cstddef>

namespace base {

// Asks for every cache line of the `bytes` bytes at `p`, to be read soon (a hint: nothing is
// read or faulted, and an address past an allocation is harmless).
inline void prefetch_lines(const void* p, std::size_t bytes) noexcept {
    const char* at = static_cast<const char*>(p);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(at + off);
}

}  // namespace base
