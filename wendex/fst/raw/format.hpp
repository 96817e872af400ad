// The FST byte format: constants shared by the reader (node.cpp, fst.cpp) and the builder.
//
// Layout (all integers little-endian):
//   [0, 8)          version u64 (written 2; 1 and 2 are read)
//   [8, 16)         fst_type u64 (written 0; kept, never compared)
//   [16, len - 16)  nodes, each contiguous, children before parents
//   [len - 16, -8)  number of keys u64
//   [len - 8, len)  root address u64
// A node's address is the offset of its LAST byte (the state byte) from the first byte of the
// FST. Address 0 (inside the header) is the empty final node: final, no transitions, output 0,
// never stored. A transition stores the delta D = node start - target (0 means address 0).
//
// State byte, bits 7..6:
//   11  OneTransitionToNext: low 6 bits = input code; output 0; target = node start - 1.
//       bytes: [input if code 0] [state]
//   10  OneTransition: low 6 bits = input code.
//       bytes: [output, O bytes if O > 0] [delta, T bytes] [pack sizes T<<4|O] [input if code 0]
//              [state]
//   0x  ManyTransitions: bit 6 = final; low 6 bits = n for 1 <= n <= 63, else 0 and a count
//       byte (n; 256 written as 1) below the state.
//       bytes: [final output, O bytes, if final and O > 0] [outputs i = n-1..0, O bytes each]
//              [deltas i = n-1..0, T bytes each] [inputs i = n-1..0] [256-byte index b -> i,
//              255 for none, when n > 32 (version >= 2)] [pack sizes] [count byte?] [state]
// Input code c in 1..63 names byte kCommonInputs[c - 1]; code 0 stores the byte explicitly.
// Packed integers take the n low bytes of the u64, n >= 1 the smallest with v < 256^n.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wendex::fst::raw {

inline constexpr std::uint64_t kVersion = 2;
inline constexpr std::size_t kHeaderLen = 16;
inline constexpr std::size_t kTrailerLen = 16;
inline constexpr std::size_t kMinFstLen = kHeaderLen + kTrailerLen;  // the empty-key FST
inline constexpr std::uint64_t kEmptyAddress = 0;  // the empty final node
inline constexpr std::uint64_t kNoneAddress = 1;   // builder: "no address yet"

inline constexpr std::uint8_t kStateOneTransNext = 0xC0;
inline constexpr std::uint8_t kStateOneTrans = 0x80;
inline constexpr std::uint8_t kStateFinal = 0x40;  // ManyTransitions final flag
inline constexpr std::size_t kIndexThreshold = 32;  // more transitions carry the 256-byte index

// The 63 most frequent input bytes of text keys, codes 1 to 63 in order.
inline constexpr std::string_view kCommonInputs =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(kCommonInputs.size() == 63);

namespace detail {
constexpr std::array<std::uint8_t, 256> make_input_codes() {
    std::array<std::uint8_t, 256> codes{};
    for (std::size_t i = 0; i < kCommonInputs.size(); ++i) {
        codes[static_cast<std::uint8_t>(kCommonInputs[i])] = static_cast<std::uint8_t>(i + 1);
    }
    return codes;
}
}  // namespace detail

// Byte -> its common-input code, 0 for bytes stored explicitly.
inline constexpr std::array<std::uint8_t, 256> kInputCode = detail::make_input_codes();

constexpr std::uint8_t common_input(std::uint8_t code) {
    return static_cast<std::uint8_t>(kCommonInputs[code - 1]);
}

// Bytes needed to store v (1..8).
constexpr std::uint8_t pack_size(std::uint64_t v) {
    std::uint8_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
}

}  // namespace wendex::fst::raw
