// Unrolled byte lists in an arena: block sizes and links, reading back, and hash maps made with
// a starting capacity.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wendex/stacker/arena_hashmap.hpp"
#include "wendex/stacker/expull.hpp"

namespace wendex::stacker {
namespace {

// Checks the unrolled byte list by appending known byte patterns to an arena and comparing what
// read_to_end returns. The list record is inspected between appends to pin when blocks are
// allocated, how many bytes stay free and where the link to the next block lies. Further tests
// cover runs that straddle blocks and two lists interleaved in one arena. The last test turns to
// hash maps created with a starting capacity and when their table grows.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    // The value wraps modulo 256, and since 31 is odd it repeats only every 256 bytes, so
    // misplaced or swapped runs are likely to show.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return out;
}

TEST(ExpUnrolledLinkedList, NeverWrittenReadsNothing) {
    MemoryArena arena;
    ExpUnrolledLinkedList list;
    // The byte already in `out` must survive, since reading appends and does not clear.
    std::vector<std::uint8_t> out = {9};
    list.read_to_end(arena, out);
    EXPECT_EQ(out, std::vector<std::uint8_t>{9});
}

TEST(ExpUnrolledLinkedList, NinthByteAllocatesALinkedSecondBlock) {
    MemoryArena arena;
    ExpUnrolledLinkedList list;
    const auto data = pattern(9, 1);
    list.append(arena, std::span(data).first(8));
    // Eight bytes fill block 3 exactly, and the next block waits until another byte arrives.
    EXPECT_EQ(list.block_num, 3u);
    EXPECT_EQ(list.remaining, 0u);
    // Address 0 is a real address, the first one of a new arena; the null address is 0xFFFFFFFF.
    EXPECT_EQ(list.head, 0u);
    list.append(arena, std::span(data).subspan(8));
    EXPECT_EQ(list.block_num, 4u);
    // Block 4 holds 16 bytes and one is in use.
    EXPECT_EQ(list.remaining, 15u);
    // The first block is 8 data bytes and 4 link bytes; the second follows it directly.
    EXPECT_EQ(arena.read<std::uint32_t>(8), 12u);
    std::vector<std::uint8_t> out;
    list.read_to_end(arena, out);
    EXPECT_EQ(out, data);
}

TEST(ExpUnrolledLinkedList, SeventyThousandBytesUseFourteenBlocks) {
    MemoryArena arena;
    ExpUnrolledLinkedList list;
    const auto data = pattern(70000, 7);
    // Appended in uneven runs so that runs straddle block ends.
    for (std::size_t at = 0; at < data.size();) {
        // The final run is shorter: 70 runs of 997 make 69,790 bytes and leave 210.
        const std::size_t n = std::min<std::size_t>(997, data.size() - at);
        list.append(arena, std::span(data).subspan(at, n));
        at += n;
    }
    // Blocks 3..15 hold 8 + 16 + ... + 32,768 = 65,528 bytes; block 16 the last 4,472.
    EXPECT_EQ(list.block_num, 16u);
    EXPECT_EQ(list.remaining, 32768u - 4472u);
    std::vector<std::uint8_t> out;
    list.read_to_end(arena, out);
    EXPECT_EQ(out, data);
}

TEST(ExpUnrolledLinkedList, ListsSharingAnArenaStayApart) {
    MemoryArena arena;
    ExpUnrolledLinkedList a, b;
    const auto da = pattern(5000, 3), db = pattern(3000, 5);
    for (std::size_t i = 0; i < 5000; i += 50) {
        a.append(arena, std::span(da).subspan(i, 50));
        // The second list stops after 3,000 bytes while the first goes on, so their blocks mix in
        // the arena before the first continues alone.
        if (i < 3000) b.append(arena, std::span(db).subspan(i, 50));
    }
    std::vector<std::uint8_t> out_a, out_b;
    a.read_to_end(arena, out_a);
    b.read_to_end(arena, out_b);
    EXPECT_EQ(out_a, da);
    EXPECT_EQ(out_b, db);
}

TEST(ArenaHashMapCapacity, LargestPowerOfTwoThenGrowsAtHalf) {
    MemoryArena arena;
    ArenaHashMap map = ArenaHashMap::with_capacity(1000);
    // 512 is the largest power of two not above 1,000.
    EXPECT_EQ(map.table_len(), 512u);
    EXPECT_EQ(ArenaHashMap::with_capacity(1).table_len(), 1u);
    EXPECT_EQ(ArenaHashMap::with_capacity(4).table_len(), 4u);
    auto put = [&](const std::string& key) {
        const std::span k(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
        map.upsert<std::uint32_t>(k, arena, [](std::optional<std::uint32_t> v) {
            return v.value_or(0) + 1;
        });
    };
    // The last of these upserts finds 255 keys, still below half of 512, so the table keeps its
    // size.
    for (int i = 0; i < 256; ++i) put("key" + std::to_string(i));
    EXPECT_EQ(map.table_len(), 512u);
    put("key0");  // an existing key: the table still grows first
    EXPECT_EQ(map.table_len(), 1024u);
    EXPECT_EQ(map.len(), 256u);
    for (const auto& [key, addr] : map.entries(arena)) {
        // Values must survive the growth: key0 was put twice and the others once.
        EXPECT_EQ(arena.read<std::uint32_t>(addr), key == "key0" ? 2u : 1u) << key;
    }
}

}  // namespace
}  // namespace wendex::stacker
