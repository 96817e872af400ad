// Byte order of many distinct keys, the order an ordered tree keeps them in (a key before its
// extensions), ranked a word at a time (base::sort_by_key_bytes).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/key_words.hpp"

namespace vetchdb::storage {

// The positions 0..n-1 ordered by the bytes of their keys (`key_of(i)`, a byte span); the keys
// must be distinct.
template <class KeyOf>
std::vector<std::uint32_t> byte_order(std::size_t n, const KeyOf& key_of) {
    using Ranked = std::pair<std::uint64_t, std::uint32_t>;  // word of the key, position
    std::vector<Ranked> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = {base::word_at(key_of(static_cast<std::uint32_t>(i)), 0), static_cast<std::uint32_t>(i)};
    std::vector<Ranked> scratch;
    base::sort_by_key_bytes(std::span<Ranked>(order), 0, key_of, scratch);
    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = order[i].second;
    return out;
}

}  // namespace vetchdb::storage
