// Keys as big-endian 8-byte words, and a stable radix sort by such a word: what ordering many
// byte-string keys needs when most comparisons are decided by one word of each.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace base {

// Bytes [offset, offset + 8) of `key` as a big-endian number, zero past its end: comparing two
// such words compares those bytes of the keys.
inline std::uint64_t word_at(std::span<const std::uint8_t> key, std::size_t offset) {
    std::uint64_t word = 0;
    if (offset + 8 <= key.size()) {
        std::memcpy(&word, key.data() + offset, 8);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        return word;
    }
    for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | (offset + i < key.size() ? key[offset + i] : 0);
    return word;
}

// Sorts `order` by its words (`first`), keeping the order of entries with equal words: one pass
// of moving per byte in which the words differ, least significant first. `scratch` is reused
// between calls.
template <class Pos>
void radix_sort_by_word(std::span<std::pair<std::uint64_t, Pos>> order,
                        std::vector<std::pair<std::uint64_t, Pos>>& scratch) {
    const std::size_t n = order.size();
    if (n < 2) return;
    std::uint64_t differ = 0;
    for (const auto& e : order) differ |= e.first ^ order.front().first;
    scratch.resize(n);
    std::span<std::pair<std::uint64_t, Pos>> from = order, to(scratch.data(), n);
    for (int d = 0; d < 8; ++d) {
        const int shift = 8 * d;
        if (((differ >> shift) & 0xff) == 0) continue;
        std::array<std::size_t, 256> count{};
        for (const auto& e : from) ++count[(e.first >> shift) & 0xff];
        std::size_t at = 0;
        for (auto& c : count) at += std::exchange(c, at);
        for (const auto& e : from) to[count[(e.first >> shift) & 0xff]++] = e;
        std::swap(from, to);
    }
    if (from.data() != order.data()) std::copy(from.begin(), from.end(), order.begin());
}

}  // namespace base
