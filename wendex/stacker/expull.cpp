// Appending to and reading an ExpUnrolledLinkedList.
#include "wendex/stacker/expull.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "wendex/common/fault.hpp"

namespace wendex::stacker {

namespace {
// Bytes are appended to a chain of arena blocks that double in size up to 32768 bytes, and are
// read back from head. Four bytes after each block's data are reserved for the next block's
// address. Sizes are not stored: writer and reader both derive them from the block number, so a
// change here affects both.
std::size_t block_size(std::uint32_t block_num) {
    return std::size_t{1} << std::min<std::uint32_t>(block_num, 15);
}
}  // namespace

void ExpUnrolledLinkedList::append(MemoryArena& arena, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (remaining == 0) {
            if (block_num == 0xFFFFFFFFu) {
                fault("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
            }
            block_num += 1;
            const std::size_t size = block_size(block_num);
            const Addr block = arena.allocate(size + 4);
            if (head == kNullAddr) {
                head = block;
            } else {
                // Filling a block leaves tail just past its data, on its link bytes, so the link
                // must be written before tail moves on.
                auto link = arena.slice_mut(tail, 4);
                for (int i = 0; i < 4; ++i) link[i] = static_cast<std::uint8_t>(block >> (8 * i));
            }
            tail = block;
            remaining = static_cast<std::uint16_t>(size);
        }
        const std::size_t n = std::min<std::size_t>(remaining, bytes.size());
        std::memcpy(arena.slice_mut(tail, n).data(), bytes.data(), n);
        tail += static_cast<Addr>(n);
        remaining = static_cast<std::uint16_t>(remaining - n);
        bytes = bytes.subspan(n);
    }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena,
                                        std::vector<std::uint8_t>& out) const {
    if (head == kNullAddr) return;
    const std::size_t last = block_size(block_num);
    // Checked first because last - remaining is unsigned and would wrap to a huge length.
    if (remaining > last) {
        fault(fmt::format(
            "ExpUnrolledLinkedList metadata corruption detected: remaining_cap ({}) > block_size "
            "({}). This indicates a serious bug, please report! (block_num={}, head={}, tail={})",
            remaining, last, block_num, head, tail));
    }
    Addr block = head;
    // Blocks before the last are full. Ten bytes fill block 3 (8 bytes) and put 2 in block 4 (16
    // bytes), leaving remaining at 14; the loop copies 8, the final slice 16 - 14 = 2.
    for (std::uint32_t num = 3; num < block_num; ++num) {
        const std::size_t size = block_size(num);
        const auto data = arena.slice(block, size + 4);
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
        block = Addr{data[size]} | (Addr{data[size + 1]} << 8) | (Addr{data[size + 2]} << 16) |
                (Addr{data[size + 3]} << 24);
    }
    const auto data = arena.slice(block, last - remaining);
    out.insert(out.end(), data.begin(), data.end());
}

}  // namespace wendex::stacker
