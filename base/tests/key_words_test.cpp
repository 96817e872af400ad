/*
 * Checks a sort of (key word, position) pairs against std::stable_sort over the whole keys. A
 * seeded generator makes keys that are hard to tell apart, the test pairs each key's word at
 * offset 0 with its position, and the sort gets a callback that fetches the full key when it needs
 * more. The seed is the key count, so a failure repeats on the next run.
 */
#include "base/key_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace {

using Key = std::vector<std::uint8_t>;

// Keys that share long prefixes, end in zero bytes, extend one another and repeat: the cases
// where one word does not decide.
std::vector<Key> awkward_keys(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Key> prefixes;
    for (std::size_t len : {0, 3, 8, 11, 16, 24}) {
        Key p(len);
        // Prefix bytes are just 0, 1 or 2, so zero bytes are common inside them too.
        for (auto& b : p) b = static_cast<std::uint8_t>(rng() % 3);
        prefixes.push_back(p);
    }
    std::vector<Key> keys;
    while (keys.size() < n) {
        // The empty check must come first, since it also keeps the modulo below from dividing by
        // zero.
        if (!keys.empty() && rng() % 8 == 0) {
            keys.push_back(keys[rng() % keys.size()]);  // a repeat
            continue;
        }
        Key k = prefixes[rng() % prefixes.size()];
        // Zero extra bytes are possible, so a key can be a bare prefix, or empty when the prefix
        // has length 0.
        const std::size_t extra = rng() % 10;
        for (std::size_t i = 0; i < extra; ++i) k.push_back(static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng() % 256));
        keys.push_back(std::move(k));
    }
    return keys;
}

TEST(KeyWords, SortByKeyBytesGivesByteOrderAndKeepsRepeatsInPositionOrder) {
    for (std::size_t n : {1, 2, 63, 64, 65, 1000, 20000}) {
        const auto keys = awkward_keys(n, static_cast<std::uint32_t>(n));
        // The spans point into keys, which must stay unchanged until the sort is done.
        auto key_of = [&](std::size_t i) { return std::span<const std::uint8_t>(keys[i]); };
        std::vector<std::pair<std::uint64_t, std::size_t>> order, scratch;
        for (std::size_t i = 0; i < n; ++i) order.emplace_back(base::word_at(keys[i], 0), i);
        std::reverse(order.begin(), order.end());  // positions need not arrive ascending
        base::sort_by_key_bytes(std::span(order), 0, key_of, scratch);

        std::vector<std::size_t> expected(n);
        for (std::size_t i = 0; i < n; ++i) expected[i] = i;
        std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        // Positions are compared, not keys, because equal keys in the wrong order would otherwise
        // go unseen.
        std::vector<std::size_t> got;
        for (const auto& e : order) got.push_back(e.second);
        EXPECT_EQ(got, expected) << n << " keys";
    }
}

}  // namespace
