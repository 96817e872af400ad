/*
 * Hands out memory for point records numbered by serial. PointSlots lays records of one size in
 * serial order, so an address follows from the serial; the first record that breaks size or order
 * closes it, and HnswIoAccess::create_in then falls back to PointArena, a bump allocator.
 * PointTable keeps pointers by serial, which load_store fills for points without a slot. Chunks
 * never move, so pointers survive growth and a handover by take or absorb. Callers must keep
 * writers apart: the relaxed atomics order nothing.
 */
#include "tangle/point_arena.hpp"

#include <algorithm>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/huge_pages.hpp"

namespace tangle {

namespace {
// Chunks double from 64 KiB (a small index wastes little) up to 16 MiB (a large one maps few).
constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
constexpr std::size_t kLargestChunk = std::size_t{16} << 20;
constexpr std::size_t kAlign = 64;

// The size alone picks the release call, by the threshold used when allocating, so pass exactly
// the size the chunk was obtained with.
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
    // Reserved first, so a failed allocation throws before either arena has changed.
    chunks_.reserve(chunks_.size() + other.chunks_.size());
    // An arena with chunks keeps its own bump range; the unused tail of the other's last chunk
    // then stays idle.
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
        // kLargestChunk caps only the doubling: a larger request gets whole huge pages, so with 2
        // MiB pages 17 MiB becomes 18 MiB.
        if (size < bytes) size = (bytes + base::kHugePageBytes - 1) & ~(base::kHugePageBytes - 1);
        // Room for the entry comes first, so push_back cannot throw and leak the new chunk.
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

namespace {
std::size_t slot_chunk_bytes(std::size_t stride, int first_bits, std::size_t k) {
    return (std::size_t{1} << (first_bits + static_cast<int>(k))) * stride;
}
}  // namespace

PointSlots::~PointSlots() { release(); }

// Chunk sizes are recomputed from stride_ and first_bits_, so this must run before either changes,
// as in take.
void PointSlots::release() {
    for (std::size_t k = 0; k < kMaxChunks; ++k) {
        char* base = chunks_[k].load(std::memory_order_relaxed);
        if (base != nullptr) free_chunk(base, slot_chunk_bytes(stride_, first_bits_, k));
        chunks_[k].store(nullptr, std::memory_order_relaxed);
    }
}

void PointSlots::take(PointSlots&& other) {
    if (&other == this) return;
    release();
    for (std::size_t k = 0; k < kMaxChunks; ++k)
        chunks_[k].store(other.chunks_[k].exchange(nullptr, std::memory_order_relaxed),
                         std::memory_order_relaxed);
    stride_ = std::exchange(other.stride_, 0);
    first_bits_ = std::exchange(other.first_bits_, 0);
    end_.store(other.end_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    closed_ = std::exchange(other.closed_, false);
}

void* PointSlots::place(std::uint32_t serial, std::size_t bytes) {
    if (closed_) return nullptr;
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (serial == 0 && end() == 0 && stride_ == 0) {
        stride_ = bytes;
        // Chunk 0 of about 2 MiB (at least one slot, at most 2^16).
        first_bits_ = 0;
        // With 2 MiB huge pages, a stride of 1024 stops at 11 bits (2048 slots, 2 MiB) and a
        // stride of 1536 at 10 bits (1024 slots, 1.5 MiB).
        while (first_bits_ < 16 && (std::size_t{2} << first_bits_) * bytes <= base::kHugePageBytes)
            ++first_bits_;
    }
    // The largest 32-bit serial is refused so that serial + 1 cannot wrap to 0.
    if (bytes != stride_ || serial != end() || serial == ~std::uint32_t{0}) {
        closed_ = true;
        return nullptr;
    }
    const ChunkEntry e = chunk_entry(serial, first_bits_);
    char* base = map_chunk(e.chunk);
    // The last slot fault_in_ahead may touch after this one (chunks double, so it lies in this
    // chunk or the next).
    const std::uint64_t last = std::uint64_t{serial} + 2 * slots_per_run();
    // Mapped now because fault_in_ahead only reads the chunk pointers and gives up on a null one.
    if (last < ~std::uint32_t{0}) {
        const std::size_t ahead = chunk_entry(static_cast<std::uint32_t>(last), first_bits_).chunk;
        for (std::size_t k = e.chunk + 1; k <= ahead && k < kMaxChunks; ++k) map_chunk(k);
    }
    // Advanced last: if a chunk allocation throws, the same serial can be placed again.
    end_.store(serial + 1, std::memory_order_relaxed);
    return base + e.index * stride_;
}

char* PointSlots::map_chunk(std::size_t k) {
    char* base = chunks_[k].load(std::memory_order_relaxed);
    if (base != nullptr) return base;
    const std::size_t size = slot_chunk_bytes(stride_, first_bits_, k);
    base = static_cast<char*>(size >= base::kHugePageBytes
                                  ? base::map_huge_pages(size)
                                  : ::operator new(size, std::align_val_t(kAlign)));
    chunks_[k].store(base, std::memory_order_relaxed);
    return base;
}

std::uint64_t PointSlots::slots_per_run() const {
    if (stride_ == 0) return 0;
    return std::max<std::uint64_t>(1, base::kHugePageBytes / stride_);
}

void PointSlots::fault_in_ahead(std::uint32_t serial) const {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const std::uint64_t run = slots_per_run();
    // Works once per run, one run ahead: with 2048 slots a run, serial 4096 populates slots 6144
    // to 8191, serial 2048 having covered 4096 to 6143.
    if (run == 0 || serial % run != 0) return;
    std::uint64_t from = std::uint64_t{serial} + run;
    const std::uint64_t to = std::min<std::uint64_t>(from + run, ~std::uint32_t{0});
    while (from < to) {
        const ChunkEntry e = chunk_entry(static_cast<std::uint32_t>(from), first_bits_);
        if (e.chunk >= kMaxChunks) return;
        char* base = chunks_[e.chunk].load(std::memory_order_relaxed);
        if (base == nullptr) return;
        // Chunks are separate mappings, so a range is cut at the chunk's end: in a chunk of 2048
        // slots, index 1500 leaves at most 548 for this pass.
        const std::uint64_t in_chunk = (std::uint64_t{1} << (first_bits_ + e.chunk)) - e.index;
        const std::uint64_t n = std::min(to - from, in_chunk);
        // The whole pages covering the slots: populating changes no page's content (those
        // present are left as they are), so pages shared with slots in use may be included.
        const std::uintptr_t page = 4096;
        const auto begin = reinterpret_cast<std::uintptr_t>(base + e.index * stride_) & ~(page - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(base + (e.index + n) * stride_) +
                          page - 1) & ~(page - 1);
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
        from += n;
    }
#else
    (void)serial;
#endif
}

PointTable::~PointTable() { release(); }

// Frees the pointer arrays only; the points belong to others.
void PointTable::release() {
    for (auto& chunk : chunks_) delete[] chunk.exchange(nullptr, std::memory_order_relaxed);
}

void PointTable::take(PointTable&& other) {
    if (&other == this) return;
    release();
    for (std::size_t k = 0; k < kMaxChunks; ++k)
        chunks_[k].store(other.chunks_[k].exchange(nullptr, std::memory_order_relaxed),
                         std::memory_order_relaxed);
}

void PointTable::set(std::uint32_t serial, void* point) {
    const ChunkEntry e = chunk_entry(serial, kFirstBits);
    void** chunk = chunks_[e.chunk].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
        // The new entries are uninitialized, so only serials already set may be read.
        chunk = new void*[std::size_t{1} << (kFirstBits + e.chunk)];
        chunks_[e.chunk].store(chunk, std::memory_order_relaxed);
    }
    chunk[e.index] = point;
}

}  // namespace tangle
