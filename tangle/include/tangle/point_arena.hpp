// Memory of the points an index creates: chunks handed out front to back and freed together
// when the arena goes. A search reads the points it meets at random over the whole index; one
// allocation per point would spread them over 4 KiB pages, nearly one TLB miss per distance
// once the index outgrows the TLB's reach (a few MiB). Chunks of 2 MiB and more are offered huge
// pages (base/huge_pages.hpp), so that the points of 100k vectors sit in a few dozen TLB entries.
//
// Not thread-safe: the owner serialises `allocate` (PointIndexation under its layer lock).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tangle {

class PointArena {
public:
    PointArena() = default;
    ~PointArena();
    PointArena(const PointArena&) = delete;
    PointArena& operator=(const PointArena&) = delete;
    PointArena(PointArena&& o) noexcept
        : chunks_(std::move(o.chunks_)),
          next_(std::exchange(o.next_, nullptr)),
          end_(std::exchange(o.end_, nullptr)) {
        o.chunks_.clear();
    }
    PointArena& operator=(PointArena&&) = delete;

    // `bytes` of memory aligned to 64 bytes, valid until the arena is destroyed (never freed
    // alone). Throws std::bad_alloc like operator new.
    void* allocate(std::size_t bytes);
    // Takes over the chunks of `other` (which is left empty): what was allocated from them now
    // lives as long as this arena. When this arena has no chunk yet, the rest of other's
    // current chunk is handed out next.
    void absorb(PointArena&& other);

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
