// Byte order of many distinct keys, the order an ordered tree keeps them in (a key before its
// extensions): keys are ranked by big-endian 8-byte words, a word at a time, in radix passes
// over the bytes that differ, so keys that share a long prefix (one property's index entries,
// one commit's timestamp keys) cost a pass per shared word instead of a full comparison each.
#pragma once

#include <algorithm>
#include <compare>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "base/key_words.hpp"

namespace vetchdb::storage {

namespace key_order_detail {

// Below this many keys a range is sorted by comparing them.
inline constexpr std::size_t kCompareBelow = 64;

using Ranked = std::pair<std::uint64_t, std::uint32_t>;  // word of the key, position

using base::word_at;

// Sorts `order`, whose words are those of the keys at `offset` and whose keys agree before it.
template <class KeyOf>
void sort_from(std::span<Ranked> order, std::size_t offset, const KeyOf& key_of, std::vector<Ranked>& scratch) {
    if (order.size() < 2) return;
    if (order.size() < kCompareBelow) {
        std::sort(order.begin(), order.end(), [&](const Ranked& a, const Ranked& b) {
            if (a.first != b.first) return a.first < b.first;
            const std::span<const std::uint8_t> x = key_of(a.second), y = key_of(b.second);
            const std::size_t skip = offset + 8;
            const auto tail = std::lexicographical_compare_three_way(
                x.begin() + std::min(skip, x.size()), x.end(), y.begin() + std::min(skip, y.size()), y.end());
            // Equal words and tails leave only trailing zero bytes apart: the shorter key first.
            return tail != 0 ? tail < 0 : x.size() < y.size();
        });
        return;
    }
    base::radix_sort_by_word(order, scratch);
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && order[j].first == order[i].first) ++j;
        if (j - i > 1) {
            std::span<Ranked> run = order.subspan(i, j - i);
            bool longer = false;
            for (auto& e : run) {
                const auto key = key_of(e.second);
                longer |= key.size() > offset + 8;
                e.first = word_at(key, offset + 8);
            }
            if (longer) {
                sort_from(run, offset + 8, key_of, scratch);
            } else {
                // Equal but for trailing zero bytes: the shorter key first.
                std::sort(run.begin(), run.end(),
                          [&](const Ranked& a, const Ranked& b) { return key_of(a.second).size() < key_of(b.second).size(); });
            }
        }
        i = j;
    }
}

}  // namespace key_order_detail

// The positions 0..n-1 ordered by the bytes of their keys (`key_of(i)`, a byte span); the keys
// must be distinct.
template <class KeyOf>
std::vector<std::uint32_t> byte_order(std::size_t n, const KeyOf& key_of) {
    using namespace key_order_detail;
    std::vector<Ranked> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = {word_at(key_of(static_cast<std::uint32_t>(i)), 0), static_cast<std::uint32_t>(i)};
    std::vector<Ranked> scratch;
    sort_from(std::span<Ranked>(order), 0, key_of, scratch);
    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = order[i].second;
    return out;
}

}  // namespace vetchdb::storage
