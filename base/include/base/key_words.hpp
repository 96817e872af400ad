// Keys as big-endian 8-byte words, and a stable radix sort by such a word: what ordering many
// byte-string keys needs when most comparisons are decided by one word of each.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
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

// Sorts `order` into the byte order of its keys (`key_of(pos)`, a byte span), the order an
// ordered tree keeps them in (a key before its extensions); equal keys keep the order of their
// positions. The entries' words must be those of their keys at `offset`, and the keys must agree
// before it. Keys are ranked a word at a time in radix passes over the bytes that differ, so keys
// that share a long prefix cost a pass per shared word instead of a full comparison each.
template <class Pos, class KeyOf>
void sort_by_key_bytes(std::span<std::pair<std::uint64_t, Pos>> order, std::size_t offset, const KeyOf& key_of,
                       std::vector<std::pair<std::uint64_t, Pos>>& scratch) {
    // Below this many keys a range is sorted by comparing them.
    constexpr std::size_t kCompareBelow = 64;
    using Entry = std::pair<std::uint64_t, Pos>;
    if (order.size() < 2) return;
    if (order.size() < kCompareBelow) {
        std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
            if (a.first != b.first) return a.first < b.first;
            const std::span<const std::uint8_t> x = key_of(a.second), y = key_of(b.second);
            const std::size_t skip = offset + 8;
            const auto tail = std::lexicographical_compare_three_way(
                x.begin() + std::min(skip, x.size()), x.end(), y.begin() + std::min(skip, y.size()), y.end());
            // Equal words and tails leave only trailing zero bytes apart: the shorter key first.
            if (tail != 0) return tail < 0;
            return x.size() != y.size() ? x.size() < y.size() : a.second < b.second;
        });
        return;
    }
    radix_sort_by_word(order, scratch);
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && order[j].first == order[i].first) ++j;
        if (j - i > 1) {
            std::span<Entry> run = order.subspan(i, j - i);
            bool longer = false;
            for (auto& e : run) {
                const auto key = key_of(e.second);
                longer |= key.size() > offset + 8;
                e.first = word_at(key, offset + 8);
            }
            if (longer) {
                sort_by_key_bytes(run, offset + 8, key_of, scratch);
            } else {
                // Equal but for trailing zero bytes: the shorter key first.
                std::sort(run.begin(), run.end(), [&](const Entry& a, const Entry& b) {
                    const std::size_t x = key_of(a.second).size(), y = key_of(b.second).size();
                    return x != y ? x < y : a.second < b.second;
                });
            }
        }
        i = j;
    }
}

}  // namespace base
