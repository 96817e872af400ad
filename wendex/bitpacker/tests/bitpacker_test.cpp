// Bit packing: widths, the exact byte layout, the short-tail reads, the value-range filter
// against a scalar oracle (both filter paths), and the 128-value block packing against its
// scalar reference and a golden layout.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "wendex/bitpacker/bitpacker.hpp"
#include "wendex/bitpacker/block128.hpp"

namespace wendex::bitpacker {
namespace {

// Checks the packers in two ways: against bytes worked out by hand, which pin the stored format,
// and by round trips and comparisons over every allowed width with seeded random values, so
// failures repeat. The range filter tests run once per filter path through a fixture that sets the
// process-wide override and resets it afterwards. Expected rows come from plain single-value
// reads, which the round-trip test covers separately.
std::vector<std::uint8_t> pack(const std::vector<std::uint64_t>& values, std::uint8_t width) {
    std::vector<std::uint8_t> out;
    BitPacker packer;
    for (auto v : values) packer.write(v, width, out);
    packer.flush(out);
    return out;
}

std::vector<std::uint8_t> allowed_widths() {
    std::vector<std::uint8_t> widths;
    for (std::uint8_t w = 0; w <= 56; ++w) widths.push_back(w);
    widths.push_back(64);
    return widths;
}

// The cases sit on both sides of each step. The largest 56-bit value still gets 56, and one more
// jumps straight to 64, since widths 57 to 63 are not allowed.
TEST(BitsNeeded, Table) {
    struct Case {
        std::uint64_t value;
        std::uint8_t bits;
    } cases[] = {{0, 0},
                 {1, 1},
                 {255, 8},
                 {256, 9},
                 {(std::uint64_t{1} << 56) - 1, 56},
                 {std::uint64_t{1} << 56, 64},
                 {~std::uint64_t{0}, 64}};
    for (auto c : cases) EXPECT_EQ(bits_needed(c.value), c.bits) << c.value;
}

TEST(BitPacker, ExactBytes) {
    // 1 + (2 << 2) + (3 << 4) = 57 = 0x39: the first value takes the lowest bits.
    EXPECT_EQ(pack({1, 2, 3}, 2), std::vector<std::uint8_t>{0x39});
    EXPECT_EQ(pack({0, 1, 2, 3, 4, 5, 6, 7}, 3).size(), 3u);
    EXPECT_TRUE(pack({5, 9, 11}, 0).empty());
    // Each 64-bit value fills the pending word and is emitted at once, so the flush adds nothing
    // to the 24 bytes.
    EXPECT_EQ(pack({1, 2, 3}, 64).size(), 24u);
}

// 5 + (0x1FF << 3) = 0xFFD, stored as FD 0F with four zero bits of padding. After the flush the
// next value begins at byte 2 instead of filling that padding.
TEST(BitPacker, MixedWidthsAndFlushRealigns) {
    std::vector<std::uint8_t> out;
    BitPacker packer;
    packer.write(0x5, 3, out);
    packer.write(0x1FF, 9, out);
    packer.flush(out);
    ASSERT_EQ(out.size(), 2u);  // 12 bits
    packer.write(0xAB, 8, out);
    packer.flush(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], 0xAB);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFD, 0x0F, 0xAB}));
}

TEST(BitUnpacker, EveryWidthRoundTrips) {
    std::mt19937_64 rng(42);
    for (std::uint8_t w : allowed_widths()) {
        const std::uint64_t mask = w == 64 ? ~0ull : (1ull << w) - 1;
        // Small counts at narrow widths give tables under 8 bytes, where every read takes the tail
        // path; 200 values reach the direct load as well.
        for (std::size_t n : {1u, 7u, 8u, 63u, 200u}) {
            std::vector<std::uint64_t> values(n);
            for (auto& v : values) v = rng() & mask;
            if (n > 1) values[0] = mask;  // the widest value at the start
            auto bytes = pack(values, w);
            ASSERT_EQ(bytes.size(), (n * w + 7) / 8) << int(w);
            BitUnpacker unpacker(w);
            for (std::uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(unpacker.get(i, bytes), values[i]) << "width " << int(w) << " i " << i;
            }
        }
    }
}

// Index 2 starts in byte 1 and its 8-byte load just fits, while index 3 starts in byte 2 and does
// not. Index 9 starts at bit 63, so its 7 bits are split between the last two bytes.
TEST(BitUnpacker, ShortTailReadsStayInBounds) {
    // 10 values of width 7: 9 bytes; indexes 3..9 need the zero-padded copy.
    std::vector<std::uint64_t> values = {1, 127, 64, 3, 99, 0, 127, 5, 6, 126};
    auto bytes = pack(values, 7);
    ASSERT_EQ(bytes.size(), 9u);
    // A heap copy of exactly 9 bytes so that a read past the end is caught by sanitizers.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[9]);
    std::memcpy(exact.get(), bytes.data(), 9);
    BitUnpacker unpacker(7);
    for (std::uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(unpacker.get(i, std::span(exact.get(), 9)), values[i]);
    }
    // Width 64: index 2 of a 24-byte table is read by the direct load.
    auto wide = pack({~0ull, 1, 0x8000000000000001ull}, 64);
    // The value starts at byte 16, and 16 + 8 equals the table size, the exact limit of the direct
    // load.
    EXPECT_EQ(BitUnpacker(64).get(2, wide), 0x8000000000000001ull);
}

TEST(BitUnpacker, WidthValidation) {
    for (std::uint64_t w = 0; w < 70; ++w) {
        EXPECT_EQ(BitUnpacker::try_new(w).has_value(), w <= 56 || w == 64) << w;
    }
    EXPECT_EQ(BitUnpacker::try_new(64)->mask(), ~0ull);
    EXPECT_EQ(BitUnpacker::try_new(0)->mask(), 0u);
    // Guards the order inside `try_new`: cut to 32 bits, this width would be 0 and pass.
    EXPECT_FALSE(BitUnpacker::try_new(1ull << 40).has_value());
}

TEST(BitUnpackerDeathTest, InvalidWidthIsFatal) {
    // 57 is the first width that can span nine bytes: from bit offset 7 it would need 64 bits
    // beyond that offset's byte start, more than one load holds.
    EXPECT_DEATH(BitUnpacker(57), "");
}

// Runs each test under one forced filter path.
class RangeFilter : public ::testing::TestWithParam<detail::FilterPath> {
protected:
    void SetUp() override {
        // Without the skip, the vector run would silently fall back to the scalar filter and pass
        // without testing anything new.
        if (GetParam() == detail::FilterPath::Vector && !detail::vector_filter_available()) {
            GTEST_SKIP() << "no AVX2";
        }
        detail::force_filter_path(GetParam());
    }
    // The override outlives the test object, so it is reset to keep later tests on automatic
    // selection.
    void TearDown() override { detail::force_filter_path(detail::FilterPath::Auto); }
};

// Uses only `get`, so it shares neither the block decoder nor the filters with the code under
// test.
std::vector<std::uint32_t> oracle(const BitUnpacker& u, std::span<const std::uint8_t> data,
                                  std::uint64_t lo, std::uint64_t hi, std::uint32_t start,
                                  std::uint32_t end) {
    std::vector<std::uint32_t> rows;
    for (std::uint32_t i = start; i < end; ++i) {
        const auto v = u.get(i, data);
        if (lo <= v && v <= hi) rows.push_back(i);
    }
    return rows;
}

TEST_P(RangeFilter, EqualsScalarFilterForEveryWidth) {
    std::mt19937_64 rng(7);
    std::vector<std::uint32_t> out = {99, 98};  // replaced, not appended to
    for (std::uint8_t w : allowed_widths()) {
        const std::uint64_t mask = w == 64 ? ~0ull : (1ull << w) - 1;
        std::vector<std::uint64_t> values(300);
        for (auto& v : values) v = rng() & mask;
        auto bytes = pack(values, w);
        BitUnpacker u(w);
        // {3, 40} and {8, 48} are the shortest ranges for their starts that still decode one
        // block, {5, 100} and {33, 299} add single rows on both sides, {1, 2} has no block, and
        // {9, 9}, {10, 3} and {0, 0} are empty.
        const std::pair<std::uint32_t, std::uint32_t> row_ranges[] = {
            {0, 300}, {5, 100}, {3, 40}, {8, 48}, {9, 9}, {10, 3}, {1, 2}, {33, 299}, {0, 0}};
        const std::uint64_t third = mask / 3;
        // Includes single-value ranges at both ends, a reversed range that must match nothing, and
        // a lower bound of 2^32 that takes the early exit for narrow widths but is a real bound
        // for wide ones.
        const std::pair<std::uint64_t, std::uint64_t> value_ranges[] = {
            {0, ~0ull}, {third, 2 * third}, {0, 0}, {mask, mask}, {1ull << 32, ~0ull},
            {5, 4}, {0, third}};
        for (auto [start, end] : row_ranges) {
            for (auto [lo, hi] : value_ranges) {
                // `out` is reused across calls, so rows left over from an earlier range would show
                // up as a mismatch.
                u.rows_in_value_range(lo, hi, start, end, bytes, out);
                ASSERT_EQ(out, oracle(u, bytes, lo, hi, start, end))
                    << "width " << int(w) << " rows " << start << ".." << end << " values " << lo
                    << ".." << hi;
            }
        }
    }
}

TEST_P(RangeFilter, WidthZeroAndBoundaries) {
    std::vector<std::uint8_t> none;
    BitUnpacker u(0);
    std::vector<std::uint32_t> out;
    // Width 0 needs no bytes, so an empty table passes the bounds check. All 56 rows read as 0,
    // through both the block decoder and single reads.
    u.rows_in_value_range(0, 10, 4, 60, none, out);
    ASSERT_EQ(out.size(), 56u);
    EXPECT_EQ(out.front(), 4u);
    EXPECT_EQ(out.back(), 59u);
    u.rows_in_value_range(1, 10, 4, 60, none, out);
    EXPECT_TRUE(out.empty());
    // A value range above 2^32 - 1 on a narrow width is empty at once.
    auto bytes = pack(std::vector<std::uint64_t>(64, 0xFFFFFFFFull), 32);
    BitUnpacker u32(32);
    u32.rows_in_value_range(1ull << 32, ~0ull, 0, 64, bytes, out);
    EXPECT_TRUE(out.empty());
    // The upper bound is clamped to 0xFFFFFFFF, equal to the lower one, so every row matches only
    // if both bounds are inclusive.
    u32.rows_in_value_range(0xFFFFFFFFull, ~0ull, 0, 64, bytes, out);
    EXPECT_EQ(out.size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(Paths, RangeFilter,
                         ::testing::Values(detail::FilterPath::Scalar,
                                           detail::FilterPath::Vector),
                         [](const auto& info) {
                             return info.param == detail::FilterPath::Scalar ? "Scalar"
                                                                             : "Vector";
                         });

TEST(BitUnpackerDeathTest, RowRangeBeyondDataIsFatal) {
    std::vector<std::uint8_t> bytes(4);
    std::vector<std::uint32_t> out;
    // Five 8-bit rows need 5 bytes and the table has 4.
    EXPECT_DEATH(BitUnpacker(8).rows_in_value_range(0, 10, 0, 5, bytes, out), "");
}

// Fixed bytes catch a layout mistake that the SSE2 and scalar versions might share, which
// comparing them with each other would not.
TEST(Block128, GoldenLaneLayout) {
    std::uint32_t values[128] = {};
    values[5] = 1;  // lane 1, value 1 of the lane
    std::uint8_t out[16];
    pack128(values, 1, out);
    std::uint8_t expect1[16] = {0, 0, 0, 0, 0x02};
    EXPECT_EQ(0, std::memcmp(out, expect1, 16));

    std::uint32_t v5[128] = {};
    v5[6] = 31;   // lane 2, lane value 1: bits 5..9 of word 0 of lane 2
    v5[27] = 31;  // lane 3, lane value 6: bits 30..34, split over words 0 and 1 of lane 3
    std::uint8_t packed[80];
    pack128(v5, 5, packed);
    std::uint8_t expect5[80] = {};
    // 31 << 5 = 0x3E0 fills bytes 8 and 9, where lane 2 begins. For lane 3, two bits fill the top
    // of byte 15 (0xC0) and the other three start word 1 at byte 16 + 12 = 28 (0x07).
    expect5[8] = 0xE0;
    expect5[9] = 0x03;
    expect5[15] = 0xC0;
    expect5[28] = 0x07;
    EXPECT_EQ(0, std::memcmp(packed, expect5, 80));
}

TEST(Block128, Sse2EqualsScalarForAllWidths) {
    std::mt19937 rng(3);
    for (std::uint32_t w = 0; w <= 32; ++w) {
        const std::uint32_t mask = w == 32 ? 0xFFFFFFFFu : (1u << w) - 1;
        for (int round = 0; round < 20; ++round) {
            std::uint32_t values[128];
            for (auto& v : values) v = rng() & mask;
            // All-ones values set every bit of the block, so a lost carry between words cannot
            // hide behind a zero bit.
            if (round == 0) std::fill(std::begin(values), std::end(values), mask);
            // The extra byte detects writes past the block and keeps the buffer non-empty at width
            // 0. The 0xEE fill exposes block bytes that a packer fails to write.
            std::vector<std::uint8_t> simd(block128_bytes(w) + 1, 0xEE);
            std::vector<std::uint8_t> scalar(block128_bytes(w) + 1, 0xEE);
            pack128(values, w, simd.data());
            pack128_scalar(values, w, scalar.data());
            ASSERT_EQ(simd, scalar) << "width " << w;  // the guard byte is untouched too
            std::uint32_t back[128], back_scalar[128];
            unpack128(simd.data(), w, back);
            unpack128_scalar(simd.data(), w, back_scalar);
            ASSERT_EQ(0, std::memcmp(back, values, sizeof back)) << "width " << w;
            ASSERT_EQ(0, std::memcmp(back_scalar, values, sizeof back)) << "width " << w;
        }
    }
}

}  // namespace
}  // namespace wendex::bitpacker
