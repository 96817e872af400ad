// Memory of the points an index creates: chunks handed out front to back and freed together
// when the arena goes. A search reads the points it meets at random over the whole index; one
// allocation per point would spread them over 4 KiB pages, nearly one TLB miss per distance
// once the index outgrows the TLB's reach (a few MiB). Chunks of 2 MiB and more are offered huge
// pages (base/huge_pages.hpp), so that the points of 100k vectors sit in a few dozen TLB entries.
//
// Not thread-safe: the owner serialises `allocate` (PointIndexation under its layer lock).
#pragma once

#include <cstddef>
#include <vector>

namespace tangle {

class PointArena {
public:
    PointArena() = default;
    ~PointArena();
    PointArena(const PointArena&) = delete;
    PointArena& operator=(const PointArena&) = delete;

    // `bytes` of memory aligned to 64 bytes, valid until the arena is destroyed (never freed
    // alone). Throws std::bad_alloc like operator new.
    void* allocate(std::size_t bytes);

private:
    struct Chunk {
        char* base;
        std::size_t bytes;
    };
    std::vector<Chunk> chunks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace tangle
