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
#include <type_traits>
#include <utility>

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

// An uninitialised array of `n` T of a trivial type, for arrays read at random: in a mapping of
// its own in huge pages when it takes kHugePageArrayBytes or more (memory is then taken as it is
// first written, 2 MiB at a time), else from operator new, aligned to a cache line either way.
// Empty when the memory cannot be had (allocate does not throw).
template <class T>
class HugeArray {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
    HugeArray() = default;
    HugeArray(HugeArray&& other) noexcept : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    HugeArray& operator=(HugeArray&& other) noexcept {
        HugeArray(std::move(other)).swap(*this);
        return *this;
    }
    ~HugeArray() { release(); }

    static HugeArray allocate(std::size_t n) noexcept {
        HugeArray a;
        if (n == 0 || n > static_cast<std::size_t>(-1) / sizeof(T)) return a;
        const std::size_t bytes = n * sizeof(T);
        try {
            a.data_ = static_cast<T*>(bytes >= kHugePageArrayBytes ? map_huge_pages(bytes) : ::operator new(bytes, std::align_val_t{64}));
        } catch (const std::bad_alloc&) {
            return a;
        }
        a.bytes_ = bytes;
        return a;
    }

    T* get() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void swap(HugeArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
    }
    void release() noexcept {
        if (data_ == nullptr) return;
        if (bytes_ >= kHugePageArrayBytes) unmap_huge_pages(data_, bytes_);
        else ::operator delete(data_, std::align_val_t{64});
        data_ = nullptr;
    }
    T* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace base
