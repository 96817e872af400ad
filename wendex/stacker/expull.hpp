// ExpUnrolledLinkedList: an append-only byte list made of blocks in a MemoryArena. Block number n
// (the first is number 3) holds 2^min(n, 15) data bytes (8, 16, ..., 32,768) followed by 4 bytes
// that receive the u32 LE Addr of the next block once it is allocated.
//
// The list head is a small trivially copyable record, kept inside arena hash-map values and
// copied in and out with them; the blocks live in the arena passed to each call, which must be
// the same arena for the whole life of the list. Not thread safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wendex/stacker/memory_arena.hpp"

namespace wendex::stacker {

struct ExpUnrolledLinkedList {
    std::uint32_t block_num = 2;  // number of the block being written; 2 before the first
    Addr head = kNullAddr;        // first block
    Addr tail = kNullAddr;        // where the next byte goes
    std::uint16_t remaining = 0;  // bytes left in the current block

    // Appends `bytes`, allocating blocks as needed. A block count at 0xFFFFFFFF is a program
    // fault.
    void append(MemoryArena& arena, std::span<const std::uint8_t> bytes);
    // Appends the whole content of the list to `out`. A head record whose `remaining` exceeds
    // its last block's size is a program fault.
    void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const;
};

}  // namespace wendex::stacker
