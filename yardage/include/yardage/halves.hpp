// Half-precision copies of vectors, for bounds only.
//
// A cosine index keeps beside each f32 vector b a copy h of b / |b| in IEEE binary16 (`unit_halves`):
// half the bytes of the vector (a quarter of its f32 squares and dot), enough to show most of
// the pairs a search drops to lie past its limit (DistCosine::eval_batch_under_halves). No
// distance is ever computed from a copy: a pair the copy cannot settle gets eval's value from
// the f32 vector.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace yardage {

// x rounded to the nearest binary16 (ties to even): within 2^-11 |x| of x for |x| >= 2^-14,
// within 2^-25 below it (the subnormal halves), +-infinity from 65520 on, NaN for NaN.
inline std::uint16_t to_half(float x) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t mag = bits & 0x7FFFFFFFu;
    if (mag > 0x7F800000u) return sign | 0x7E00u;                       // NaN
    if (mag >= 0x477FF000u) return sign | 0x7C00u;                      // 65520 and up
    if (mag < 0x38800000u) {                                            // below 2^-14
        // A multiple of 2^-24: the scaling is exact, nearbyint rounds to even.
        const float units = std::bit_cast<float>(mag) * 0x1p24f;
        return sign | static_cast<std::uint16_t>(std::nearbyint(units));
    }
    // Rebias the exponent (127 to 15) and round the 13 dropped bits to nearest, ties to even; a
    // carry into the exponent is the correct rounding up.
    const std::uint32_t rebiased = mag - (112u << 23);
    return sign | static_cast<std::uint16_t>(
                      (rebiased + 0x0FFFu + ((rebiased >> 13) & 1u)) >> 13);
}

// The value of binary16 h as a float (exact).
inline float from_half(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu, man = h & 0x3FFu;
    if (exp == 0) {
        const float v = static_cast<float>(man) * 0x1p-24f;
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) | sign);
    }
    if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (man << 13));
    return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (man << 13));
}

// out[i] = to_half(v[i] / sqrt(norm)) for a vector of squared norm `norm` > 0 (scaled in
// f64, rounded to f32 first): within 1.001 (2^-11 |v_i| / sqrt(norm) + 2^-25) of
// v_i / sqrt(norm), components being finite.
inline void unit_halves(std::span<const float> v, double norm, std::uint16_t* out) noexcept {
    const double scale = 1.0 / std::sqrt(norm);
    for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = to_half(static_cast<float>(static_cast<double>(v[i]) * scale));
}

// Bytes of one copy of `len` halves in an array of them: whole cache lines, so that no copy
// shares a line with another.
constexpr std::size_t halves_stride(std::size_t len) noexcept {
    return (len * 2 + 63) / 64 * 64;
}

}  // namespace yardage
