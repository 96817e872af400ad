// Memory for large arrays in transparent huge pages. An array of megabytes read at random takes
// a TLB miss on nearly every access in 4 KiB pages, and fresh memory a page fault per 4 KiB; in
// 2 MiB pages the same array needs a few TLB entries and a fault per 2 MiB. Linux backs only a
// 2 MiB-aligned run with a huge page and, in its usual "madvise" mode, only a run that asked for
// them. Everything here is a hint: where the system has no huge pages the memory is ordinary.
// It pays for arrays read at random; memory only written once in order gains just the fewer
// faults, and zeroing fresh huge pages can cost as much (a virtual machine's host may have to
// supply every 4 KiB of them).
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace base {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// The smallest array worth a mapping of its own in huge pages: the unused rest of its last page
// costs less than the faults and TLB entries of 4 KiB pages.
inline constexpr std::size_t kHugePageArrayBytes = kHugePageBytes / 2;

// `bytes` of memory in a mapping of its own, aligned to 2 MiB, each 2 MiB page of it offered a
// huge page (the tail past the last whole one too). Throws std::bad_alloc like operator new.
// Meant for kHugePageArrayBytes or more; give it back with unmap_huge_pages and the same `bytes`.
void* map_huge_pages(std::size_t bytes);
void unmap_huge_pages(void* p, std::size_t bytes);

// A standard allocator for large arrays: kHugePageArrayBytes or more go through map_huge_pages,
// smaller ones through std::allocator. Stateless.
template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kHugePageArrayBytes) return std::allocator<T>().allocate(n);
        return static_cast<T*>(map_huge_pages(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) {
        if (n * sizeof(T) < kHugePageArrayBytes) return std::allocator<T>().deallocate(p, n);
        unmap_huge_pages(p, n * sizeof(T));
    }

    template <class U>
    friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) {
        return true;
    }
};

}  // namespace base
