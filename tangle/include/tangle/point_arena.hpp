// Memory of the points an index creates: chunks handed out front to back and freed together
// when the arena goes. A search reads the points it meets at random over the whole index; one
// allocation per point would spread them over 4 KiB pages, nearly one TLB miss per distance
// once the index outgrows the TLB's reach (a few MiB). Chunks of 2 MiB and more are offered huge
// pages (base/huge_pages.hpp), so that the points of 100k vectors sit in a few dozen TLB entries.
//
// Not thread-safe: the owner serialises `allocate` (PointIndexation under its layer lock).
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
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

// Where entry `serial` lies in a store whose chunk k holds 2^(first_bits + k) entries: serial s
// is entry s + 2^first_bits of the doubling sequence, so its chunk follows from its top bit.
struct ChunkEntry {
    std::size_t chunk;
    std::uint64_t index;
};
inline ChunkEntry chunk_entry(std::uint32_t serial, int first_bits) {
    const std::uint64_t shifted = std::uint64_t{serial} + (std::uint64_t{1} << first_bits);
    const int top = std::bit_width(shifted) - 1;
    return {static_cast<std::size_t>(top - first_bits), shifted - (std::uint64_t{1} << top)};
}

// Memory of points of one size laid at a fixed stride in the order of their serials, so that a
// point is found from its serial alone: a search reading a neighbour list needs the serials, not
// the addresses beside them. Chunk k holds 2^(B + k) slots (B chosen at the first point so that
// chunk 0 takes about 2 MiB), so serial s lies in chunk bit_width(s + 2^B) - 1 - B.
//
// Points come in serial order from 0; the first one of another size, or out of order, ends the
// run for good (its owner puts it and every later one elsewhere). `place` is serialised by the
// owner; `end` and `at` may be read from any thread that learnt of a serial through the owner's
// locks (the slot was set up before).
class PointSlots {
public:
    PointSlots() = default;
    ~PointSlots();
    PointSlots(const PointSlots&) = delete;
    PointSlots& operator=(const PointSlots&) = delete;
    PointSlots(PointSlots&& o) noexcept { take(std::move(o)); }
    PointSlots& operator=(PointSlots&&) = delete;
    // Takes over the slots of `other` (left empty); this one must be empty.
    void take(PointSlots&& other);

    // Memory (64-byte aligned) for the point of serial `serial` and `bytes` bytes, or nullptr
    // when the run of slots has ended (at this point or before). The chunk of the slots
    // `fault_in_ahead` may touch next is mapped here too.
    void* place(std::uint32_t serial, std::size_t bytes);
    // When `serial` (placed) begins a run of about 2 MiB of slots, has the system back the next
    // run with memory now. The first write to fresh memory waits for the system to zero it (a
    // huge page at a time, about 20 ms on some virtual machines): written during `place`'s
    // caller's lock, it kept every other insertion waiting. Called outside that lock, from any
    // thread that placed `serial`; it changes no content. A hint: nothing happens where the
    // system cannot do it.
    void fault_in_ahead(std::uint32_t serial) const;
    // Slots in a run of `fault_in_ahead` (0 before the first point).
    std::uint64_t slots_per_run() const;
    // Points of serial below this lie in slots.
    std::uint32_t end() const { return end_.load(std::memory_order_relaxed); }
    // Where the point of serial `serial` (< end()) lies.
    char* at(std::uint32_t serial) const {
        const ChunkEntry e = chunk_entry(serial, first_bits_);
        return chunks_[e.chunk].load(std::memory_order_relaxed) + e.index * stride_;
    }

private:
    static constexpr std::size_t kMaxChunks = 33;
    void release();
    // The base of chunk k, mapped first if it is not yet.
    char* map_chunk(std::size_t k);
    std::array<std::atomic<char*>, kMaxChunks> chunks_{};
    std::size_t stride_ = 0;
    int first_bits_ = 0;
    std::atomic<std::uint32_t> end_{0};
    bool closed_ = false;
};

// Addresses of points by serial, for the points that do not lie in slots: chunk k holds
// 2^(10 + k) of them. `set` is serialised by the owner; `get` may be called as PointSlots::at.
class PointTable {
public:
    PointTable() = default;
    ~PointTable();
    PointTable(const PointTable&) = delete;
    PointTable& operator=(const PointTable&) = delete;
    PointTable(PointTable&& o) noexcept { take(std::move(o)); }
    PointTable& operator=(PointTable&&) = delete;
    // Takes over the addresses of `other` (left empty), dropping this one's.
    void take(PointTable&& other);

    void set(std::uint32_t serial, void* point);
    // The address set for `serial`.
    void* get(std::uint32_t serial) const {
        const ChunkEntry e = chunk_entry(serial, kFirstBits);
        return chunks_[e.chunk].load(std::memory_order_relaxed)[e.index];
    }

private:
    static constexpr int kFirstBits = 10;
    static constexpr std::size_t kMaxChunks = 33 - kFirstBits;
    void release();
    std::array<std::atomic<void**>, kMaxChunks> chunks_{};
};

}  // namespace tangle
