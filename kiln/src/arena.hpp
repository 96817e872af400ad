// Small blocks for the records every tree operation touches: the shared buffers of values and
// keys longer than 22 bytes, and page records. They are carved from 2 MiB runs offered
// transparent huge pages, so that reading them at random across a large cache costs a cache
// miss but not also a page-table walk per record (in 4 KiB pages, a cache of millions of small
// heap blocks takes a TLB miss on nearly every one).
//
// Blocks come in 16-byte size classes up to MAX_BLOCK, and in 64-byte ones above it up to
// MAX_RECORD_BLOCK. Each thread keeps a short list of free blocks per class and trades them in
// batches with one mutex-guarded list per class, so an allocation or a release is a few
// instructions on the thread's own list nearly always. Memory taken for a class stays with the
// arena while any block is live (it is reused for blocks of the same class); once every block is
// released, as when the process's last database is closed, the arena gives all its regions back
// to the system (trim), keeping only the few faulted in ahead of need. A thread that ends hands
// its free blocks back. Past the first few regions, a helper thread faults the next ones in ahead
// of need, and while it holds regions it tries a trim every second (see arena.cpp).
//
// Thread safety: every function may be called from any thread; a block may be released on
// another thread than the one that allocated it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace kiln::arena {

// The largest block for value buffers and arrays (larger ones come from the global heap), and
// the largest block at all: page records of leaves, which take room for a copy of their
// entries (see Page::make).
inline constexpr std::size_t MAX_BLOCK = 512;
inline constexpr std::size_t MAX_RECORD_BLOCK = 1024;

// A block of at least `bytes` (1 to MAX_RECORD_BLOCK) bytes, aligned to 16. Throws
// std::bad_alloc when the system has no memory left.
void* allocate(std::size_t bytes);
// Gives back a block of `allocate(bytes)` with the same `bytes`.
void release(void* block, std::size_t bytes) noexcept;

// How many 2 MiB regions the helper keeps faulted in ahead of need once it runs.
inline constexpr std::size_t SPARE_REGIONS = 6;

// When no block is live, gives every region taken back to the system and returns true (the
// regions faulted in ahead of need stay); otherwise changes nothing and returns false. Calls on
// other threads wait while it looks.
bool trim();

namespace testing {
// How many regions are faulted in and waiting now (at most SPARE_REGIONS).
std::size_t ready_spares();
// How many regions blocks have been carved from since the last trim.
std::size_t regions_held();
// Blocks allocated and not yet released (read without stopping other threads' calls).
std::int64_t live_blocks();
}  // namespace testing

// A standard allocator over the arena: arrays of up to MAX_BLOCK bytes come from it, larger
// ones from the global heap; an array that fits takes a block of its size rounded up to STEP
// bytes. Stateless, so containers using it move and swap their storage.
template <class T, std::size_t STEP>
struct StepAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = StepAllocator<U, STEP>;
    };

    StepAllocator() = default;
    template <class U>
    StepAllocator(const StepAllocator<U, STEP>&) noexcept {}

    static constexpr std::size_t block_for(std::size_t bytes) { return (bytes + STEP - 1) / STEP * STEP; }
    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        static_assert(alignof(T) <= 16, "arena blocks are aligned to 16");
        static_assert(MAX_BLOCK % STEP == 0);
        if (bytes <= MAX_BLOCK) return static_cast<T*>(arena::allocate(block_for(bytes)));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes <= MAX_BLOCK) arena::release(p, block_for(bytes));
        else ::operator delete(p, bytes);
    }

    friend bool operator==(const StepAllocator&, const StepAllocator&) noexcept { return true; }
};

// For arrays that grow: a block of a few classes (128-byte steps), so that a block freed by an
// array of one length serves the next arrays of nearby lengths, while a leaf of 8 keys does not
// hold (and fault in) a block for 21.
template <class T>
using Allocator = StepAllocator<T, 128>;

// For short arrays built at their final size and never grown: each takes a block of its own size
// (in the arena's 16-byte classes).
template <class T>
using ExactAllocator = StepAllocator<T, 16>;

}  // namespace kiln::arena
