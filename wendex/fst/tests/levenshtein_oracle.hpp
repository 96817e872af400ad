// Test oracle of the Levenshtein automata: brute-force Levenshtein and optimal-string-alignment
// distances over code points, and the differential run of every (distance, transposition,
// prefix) automaton against them over a random vocabulary.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "wendex/fst/levenshtein/levenshtein.hpp"
#include "wendex/tokenizer/unicode.hpp"

namespace wendex::fst::testing {

// Edit distance of two code-point strings; with `osa` a swap of adjacent characters is one edit.
inline int edit_distance(const std::u32string& a, const std::u32string& b, bool osa) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (osa && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

// The smallest distance of any prefix of `term` to `text`.
inline int prefix_distance(const std::u32string& term, const std::u32string& text, bool osa) {
    int best = 1 << 20;
    for (std::size_t k = 0; k <= term.size(); ++k) best = std::min(best, edit_distance(term.substr(0, k), text, osa));
    return best;
}

inline std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) tokenizer::unicode::append_utf8(out, c);
    return out;
}

// Words of 0 to 8 characters over a small alphabet with 2-, 3- and 4-byte characters, so that
// near words are frequent.
inline std::vector<std::u32string> random_vocabulary(std::size_t count, std::uint32_t seed) {
    static const std::u32string kAlphabet = U"abcde\u00e9\u00fc\u4e2d\U0001F600";
    std::mt19937 rng(seed);
    std::vector<std::u32string> words;
    for (std::size_t i = 0; i < count; ++i) {
        std::u32string w(rng() % 9, U'a');
        for (char32_t& c : w) c = kAlphabet[rng() % kAlphabet.size()];
        words.push_back(std::move(w));
    }
    return words;
}

// Every (distance, transposition, prefix) automaton of each query accepts exactly the words
// within the distance, and reports the exact distance of what it accepts.
inline void run_levenshtein_differential(std::size_t vocabulary, std::size_t queries, std::uint32_t seed) {
    const auto words = random_vocabulary(vocabulary, seed);
    const auto texts = random_vocabulary(queries, seed + 1);
    std::vector<std::string> encoded;
    for (const auto& w : words) encoded.push_back(utf8(w));
    for (const auto& text : texts) {
        for (std::uint8_t d = 0; d <= 2; ++d) {
            for (bool osa : {false, true}) {
                const LevenshteinBuilder& builder = levenshtein_builder(d, osa);
                const auto plain = builder.build_dfa(utf8(text));
                const auto prefix = builder.build_prefix_dfa(utf8(text));
                ASSERT_TRUE(plain.has_value() && prefix.has_value());
                for (std::size_t i = 0; i < words.size(); ++i) {
                    const int expected = edit_distance(words[i], text, osa);
                    const LevenshteinDistance got = plain->eval(encoded[i]);
                    if (expected <= d) {
                        ASSERT_EQ(got, (LevenshteinDistance{LevenshteinDistance::Kind::Exact, std::uint8_t(expected)}))
                            << encoded[i] << " ~ " << utf8(text) << " d=" << int(d) << " osa=" << osa;
                    } else {
                        ASSERT_EQ(got.kind, LevenshteinDistance::Kind::AtLeast)
                            << encoded[i] << " ~ " << utf8(text) << " d=" << int(d) << " osa=" << osa;
                    }
                    const bool prefix_expected = prefix_distance(words[i], text, osa) <= d;
                    ASSERT_EQ(prefix->eval(encoded[i]).kind == LevenshteinDistance::Kind::Exact, prefix_expected)
                        << encoded[i] << " ~ prefix " << utf8(text) << " d=" << int(d) << " osa=" << osa;
                }
            }
        }
    }
}

}  // namespace wendex::fst::testing
