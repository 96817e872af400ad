#include "tangle/point_arena.hpp"

#include <algorithm>
#include <new>

#include "base/huge_pages.hpp"

namespace tangle {

namespace {
// Chunks double from 64 KiB (a small index wastes little) up to 16 MiB (a large one maps few).
constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
constexpr std::size_t kLargestChunk = std::size_t{16} << 20;
constexpr std::size_t kAlign = 64;

void free_chunk(char* base, std::size_t bytes) {
    if (bytes >= base::kHugePageBytes) base::unmap_huge_pages(base, bytes);
    else ::operator delete(base, std::align_val_t(kAlign));
}
}  // namespace

PointArena::~PointArena() {
    for (const Chunk& c : chunks_) free_chunk(c.base, c.bytes);
}

void PointArena::absorb(PointArena&& other) {
    if (&other == this) return;
    chunks_.reserve(chunks_.size() + other.chunks_.size());
    if (chunks_.empty()) {
        next_ = other.next_;
        end_ = other.end_;
    }
    chunks_.insert(chunks_.end(), other.chunks_.begin(), other.chunks_.end());
    other.chunks_.clear();
    other.next_ = other.end_ = nullptr;
}

void* PointArena::allocate(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<std::size_t>(end_ - next_) < bytes) {
        std::size_t size = chunks_.empty() ? kFirstChunk
                                           : std::min(chunks_.back().bytes * 2, kLargestChunk);
        if (size < bytes) size = (bytes + base::kHugePageBytes - 1) & ~(base::kHugePageBytes - 1);
        chunks_.reserve(chunks_.size() + 1);
        char* base = static_cast<char*>(size >= base::kHugePageBytes
                                            ? base::map_huge_pages(size)
                                            : ::operator new(size, std::align_val_t(kAlign)));
        chunks_.push_back({base, size});
        next_ = base;
        end_ = base + size;
    }
    void* p = next_;
    next_ += bytes;
    return p;
}

}  // namespace tangle
