// MemoryArena: the paged byte arena of one segment writer. Pages of 1 MiB; every allocation is
// zero-filled as it is made (the rest of a page is never touched); a new arena holds one empty
// page (id 0); at most 4096 pages (4 GiB). Memory is freed
// as a whole when the arena is destroyed; nothing in it ever moves.
//
// Addr: u32 = page_id << 20 | offset_in_page; 0xFFFFFFFF is the null address. An allocation
// that does not fit in the rest of the last page goes to offset 0 of a new page (the rest stays
// unused), so an allocation never crosses a page boundary. Precondition: size <= 1 MiB.
//
// Not thread safe: an arena belongs to one segment writer on one indexing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace wendex::stacker {

using Addr = std::uint32_t;
inline constexpr Addr kNullAddr = 0xFFFF'FFFFu;
inline constexpr std::size_t kPageSize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPages = 4096;

inline constexpr std::uint32_t addr_page(Addr addr) { return addr >> 20; }
inline constexpr std::uint32_t addr_offset(Addr addr) { return addr & 0xFFFFFu; }

class MemoryArena {
public:
    MemoryArena();
    MemoryArena(const MemoryArena&) = delete;
    MemoryArena& operator=(const MemoryArena&) = delete;
    MemoryArena(MemoryArena&&) noexcept = default;
    MemoryArena& operator=(MemoryArena&&) noexcept = default;

    // Reserves `size` bytes (zero-filled) and returns their address. A page id reaching 4096 is
    // a program fault ("assertion failed: page_id < 4096").
    Addr allocate(std::size_t size);
    // The `len` bytes at `addr`. Precondition: inside one allocation made by this arena.
    std::span<std::uint8_t> slice_mut(Addr addr, std::size_t len);
    std::span<const std::uint8_t> slice(Addr addr, std::size_t len) const;
    // A whole fixed-size record at `addr` (unaligned), copied out or in.
    template <typename T>
    T read(Addr addr) const {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memcpy(&value, slice(addr, sizeof(T)).data(), sizeof(T));
        return value;
    }
    template <typename T>
    void write(Addr addr, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(slice_mut(addr, sizeof(T)).data(), &value, sizeof(T));
    }

    std::size_t num_pages() const { return pages_.size(); }
    // Bytes held by the pages (what the writer's memory budget counts).
    std::size_t mem_usage() const { return pages_.size() * kPageSize; }

private:
    struct Page {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t used = 0;
    };
    void add_page();
    std::vector<Page> pages_;
};

}  // namespace wendex::stacker
