// Page allocation of the memory arena.
#include "wendex/stacker/memory_arena.hpp"

#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace wendex::stacker {

namespace {
[[noreturn]] void arena_fault(const char* message) {
    VLOG_ERROR("wendex::stacker", "{}", message);
    std::abort();
}
}  // namespace

MemoryArena::MemoryArena() { add_page(); }

void MemoryArena::add_page() {
    if (pages_.size() >= kMaxPages) arena_fault("assertion failed: page_id < 4096");
    Page page;
    // Left uninitialised: allocate() zeroes what it hands out, so a page costs the bytes its
    // allocations use and a segment of one document does not zero-fill a megabyte per arena.
    page.data.reset(new std::uint8_t[kPageSize]);
    pages_.push_back(std::move(page));
}

Addr MemoryArena::allocate(std::size_t size) {
    if (size > kPageSize) arena_fault("arena allocation larger than a page");
    if (pages_.back().used + size > kPageSize) add_page();
    Page& page = pages_.back();
    const auto page_id = static_cast<std::uint32_t>(pages_.size() - 1);
    const Addr addr = page_id << 20 | static_cast<std::uint32_t>(page.used);
    std::memset(page.data.get() + page.used, 0, size);
    page.used += size;
    return addr;
}

std::span<std::uint8_t> MemoryArena::slice_mut(Addr addr, std::size_t len) {
    return {pages_[addr_page(addr)].data.get() + addr_offset(addr), len};
}

std::span<const std::uint8_t> MemoryArena::slice(Addr addr, std::size_t len) const {
    return {pages_[addr_page(addr)].data.get() + addr_offset(addr), len};
}

}  // namespace wendex::stacker
