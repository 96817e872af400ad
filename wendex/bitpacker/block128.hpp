// The 128-value block packing of the postings format (SIMD-BP128 layout) for u32 values of
// width 0..=32.
//
// Layout: the 128 values form four interleaved 32-bit lanes; value i belongs to lane i mod 4 as
// that lane's value number i div 4. Each lane packs its 32 values back to back, least
// significant bit first, into w 32-bit words (a value that does not fit in the rest of a word
// keeps its low bits at the top of that word and its high bits at the bottom of the next); word
// k of lane j is stored little-endian at byte offset 16k + 4j. A block takes exactly 16*w bytes.
//
// `pack128`/`unpack128` use SSE2 (the x86-64 baseline); the `_scalar` versions are the
// reference they are tested against. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wendex::bitpacker {

inline constexpr std::size_t kBlock128Len = 128;

constexpr std::size_t block128_bytes(std::uint32_t num_bits) noexcept { return 16u * num_bits; }

// Precondition: num_bits <= 32 and every value < 2^num_bits; `out` holds 16*num_bits bytes.
void pack128(const std::uint32_t* values, std::uint32_t num_bits, std::uint8_t* out) noexcept;
void pack128_scalar(const std::uint32_t* values, std::uint32_t num_bits,
                    std::uint8_t* out) noexcept;

// Precondition: num_bits <= 32 and `in` holds 16*num_bits readable bytes; writes 128 values.
void unpack128(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t* values) noexcept;
void unpack128_scalar(const std::uint8_t* in, std::uint32_t num_bits,
                      std::uint32_t* values) noexcept;

}  // namespace wendex::bitpacker
