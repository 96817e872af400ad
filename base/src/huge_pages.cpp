/*
 * Hands out memory blocks aligned to kHugePageBytes and takes them back. With anonymous mmap a
 * block is a private, zero-filled mapping; otherwise it comes from the aligned operator new, which
 * leaves its content unset. Unmapping needs the byte count the block was requested with.
 */
#include "base/huge_pages.hpp"

#include <cstdint>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace base {
namespace {

std::uintptr_t round_up(std::uintptr_t x) { return (x + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1}; }

}  // namespace

#if defined(MAP_ANONYMOUS)

void* map_huge_pages(std::size_t bytes) {
    // Map one huge page more than needed and trim both ends to a 2 MiB-aligned run.
    const std::size_t length = round_up(bytes);
    const std::size_t mapped = length + kHugePageBytes;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start);
    // With 4 MiB requested and the mapping placed at 5 MiB, 6 MiB are mapped, up to 11 MiB. The
    // block is 6 to 10 MiB, and 1 MiB is given back at each end.
    if (aligned > start) ::munmap(raw, aligned - start);
    if (start + mapped > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), start + mapped - aligned - length);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void unmap_huge_pages(void* p, std::size_t bytes) { ::munmap(p, round_up(bytes)); }

#else

void* map_huge_pages(std::size_t bytes) { return ::operator new(bytes, std::align_val_t{kHugePageBytes}); }

void unmap_huge_pages(void* p, std::size_t bytes) { ::operator delete(p, bytes, std::align_val_t{kHugePageBytes}); }

#endif

}  // namespace base
