// 128-value block packing: scalar reference and SSE2 versions of pack and unpack, one
// specialisation per width so that every shift is a constant.
#include "wendex/bitpacker/block128.hpp"

#include <array>
#include <cstring>
#include <emmintrin.h>
#include <utility>

namespace wendex::bitpacker {

namespace {

// Packs and unpacks blocks of 128 values by treating one 128-bit register as the same word of all
// four lanes, so each of 32 steps handles four consecutive values with one shared shift. Two
// tables indexed by width select the specialised function. The scalar versions walk the same
// layout bit by bit and compute each byte position explicitly. Nothing is kept between calls, and
// the width is not stored in the block, so the reader must supply the one used for packing.
constexpr std::uint32_t width_mask(std::uint32_t w) noexcept {
    return w >= 32 ? 0xFFFFFFFFu : (1u << w) - 1;
}

template <unsigned W>
void unpack_sse2(const std::uint8_t* in, std::uint32_t* values) noexcept {
    if constexpr (W == 0) {
        std::memset(values, 0, 128 * sizeof(std::uint32_t));
    } else {
        const __m128i mask = _mm_set1_epi32(static_cast<int>(width_mask(W)));
        const auto* words = reinterpret_cast<const __m128i*>(in);
        __m128i cur = _mm_loadu_si128(words);
#pragma GCC unroll 32
        for (unsigned m = 0; m < 32; ++m) {
            const unsigned bit = m * W;
            const unsigned k = bit >> 5;
            const unsigned off = bit & 31;
            // At offset 0 the previous word is used up, so the next one is loaded. Step 0 is
            // excluded because its word was loaded before the loop.
            if (off == 0 && m > 0) cur = _mm_loadu_si128(words + k);
            __m128i v = _mm_srli_epi32(cur, off);
            // With W = 5, step 6 starts at bit 30: 2 bits come from word 0 and 3 from word 1. The
            // new word stays in `cur` for step 7, which starts at its bit 3. Step 31 ends exactly
            // at bit 32 * W, so no load goes past the block.
            if (off + W > 32) {
                cur = _mm_loadu_si128(words + k + 1);
                v = _mm_or_si128(v, _mm_slli_epi32(cur, 32 - off));
            }
            if constexpr (W < 32) v = _mm_and_si128(v, mask);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 4 * m), v);
        }
    }
}

template <unsigned W>
void pack_sse2(const std::uint32_t* values, std::uint8_t* out) noexcept {
    if constexpr (W > 0) {
        auto* words = reinterpret_cast<__m128i*>(out);
        __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 32
        for (unsigned m = 0; m < 32; ++m) {
            const unsigned bit = m * W;
            const unsigned k = bit >> 5;
            const unsigned off = bit & 31;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * m));
            // Values are not masked here, so bits above the width would run into the next value of
            // the same lane.
            acc = _mm_or_si128(acc, _mm_slli_epi32(v, off));
            // The word is full. If the value ends on its edge the accumulator restarts empty,
            // otherwise it restarts with the bits that did not fit. Step 31 always ends on an
            // edge, so the last word is written inside the loop.
            if (off + W >= 32) {
                _mm_storeu_si128(words + k, acc);
                acc = off + W > 32 ? _mm_srli_epi32(v, 32 - off) : _mm_setzero_si128();
            }
        }
    }
}

using UnpackFn = void (*)(const std::uint8_t*, std::uint32_t*) noexcept;
using PackFn = void (*)(const std::uint32_t*, std::uint8_t*) noexcept;

template <std::size_t... Ws>
constexpr std::array<UnpackFn, sizeof...(Ws)> unpack_table(std::index_sequence<Ws...>) {
    return {&unpack_sse2<Ws>...};
}
template <std::size_t... Ws>
constexpr std::array<PackFn, sizeof...(Ws)> pack_table(std::index_sequence<Ws...>) {
    return {&pack_sse2<Ws>...};
}

constexpr auto kUnpack = unpack_table(std::make_index_sequence<33>{});
constexpr auto kPack = pack_table(std::make_index_sequence<33>{});

}  // namespace

void pack128(const std::uint32_t* values, std::uint32_t num_bits, std::uint8_t* out) noexcept {
    // num_bits is used as the index unchecked, which is why it must be at most 32.
    kPack[num_bits](values, out);
}

void unpack128(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t* values) noexcept {
    kUnpack[num_bits](in, values);
}

void pack128_scalar(const std::uint32_t* values, std::uint32_t num_bits,
                    std::uint8_t* out) noexcept {
    if (num_bits == 0) return;  // a block of width 0 has no bytes (out may be null)
    // The loop only sets bits, so the block has to start at zero.
    std::memset(out, 0, block128_bytes(num_bits));
    for (unsigned i = 0; i < 128; ++i) {
        const unsigned lane = i % 4;
        const unsigned bit = (i / 4) * num_bits;  // position in the lane's bit stream
        for (unsigned b = 0; b < num_bits; ++b) {
            if (((values[i] >> b) & 1u) == 0) continue;
            const unsigned lane_bit = bit + b;
            const unsigned word = lane_bit / 32;
            // For value 27 at width 5, the lane is 3 and the lane position is 30. Bit 0 lands in
            // byte 12 + 3 = 15 at bit 6, and bit 2 has lane_bit 32, so it lands in byte 16 + 12 =
            // 28 at bit 0.
            const unsigned byte = 16 * word + 4 * lane + (lane_bit % 32) / 8;
            out[byte] = static_cast<std::uint8_t>(out[byte] | (1u << (lane_bit % 8)));
        }
    }
}

void unpack128_scalar(const std::uint8_t* in, std::uint32_t num_bits,
                      std::uint32_t* values) noexcept {
    for (unsigned i = 0; i < 128; ++i) {
        const unsigned lane = i % 4;
        const unsigned bit = (i / 4) * num_bits;
        std::uint32_t v = 0;
        for (unsigned b = 0; b < num_bits; ++b) {
            const unsigned lane_bit = bit + b;
            const unsigned word = lane_bit / 32;
            const unsigned byte = 16 * word + 4 * lane + (lane_bit % 32) / 8;
            // The mirror of the packing step, with the same byte formula. At width 0 the inner
            // loop does not run, so 128 zeros are written and `in` is not read.
            v |= static_cast<std::uint32_t>((in[byte] >> (lane_bit % 8)) & 1u) << b;
        }
        values[i] = v;
    }
}

}  // namespace wendex::bitpacker
