// Regex streams over a term dictionary's FST against RE2's full match: random patterns of the
// syntax both engines share, over 50,000 generated UTF-8 terms.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "wendex/fst/regex/regex.hpp"
#include "wendex/fst/tests/fst_model.hpp"

namespace wendex::fst {
namespace {

using namespace wendex::fst::testing;

// Characters of terms and patterns: ASCII, a two-byte, a three-byte and a four-byte letter.
const std::vector<std::string> kChars = {"a", "b", "c", "d", "x", "A", "B", "0", "1", "-",
                                         "\xC3\xA9" /* é */, "\xC3\x89" /* É */,
                                         "\xD0\xB6" /* ж */, "\xE2\x82\xAC" /* € */,
                                         "\xF0\x9F\x98\x80" /* 😀 */};

// Appends whole characters, 0 to 6 of them, so each term is valid UTF-8 even though its byte
// length varies.
std::string random_term(std::mt19937& rng) {
    std::string term;
    const int len = rng() % 7;
    for (int i = 0; i < len; ++i) {
        // Mostly a-d so that patterns find matches.
        term += rng() % 3 == 0 ? kChars[rng() % kChars.size()] : kChars[rng() % 4];
    }
    return term;
}

// A recursive generator: alternation, concat, repeat and atom call one another, and atom goes back
// to alternation with depth + 1. Groups stop at depth 3, which ends the recursion. All choices
// draw from one generator, so adding or removing a draw changes every later pattern.
class PatternGen {
public:
    explicit PatternGen(std::uint32_t seed) : rng_(seed) {}

    std::string pattern() {
        std::string p = rng_() % 8 == 0 ? "(?i)" : "";
        return p + alternation(0);
    }

private:
    std::string alternation(int depth) {
        std::string out = concat(depth);
        while (depth < 3 && rng_() % 5 == 0) out += "|" + concat(depth);
        return out;
    }
    std::string concat(int depth) {
        std::string out;
        const int n = 1 + rng_() % 3;
        for (int i = 0; i < n; ++i) out += repeat(depth);
        return out;
    }
    // Adds at most one operator, in six cases of ten. Stacking them would yield forms such as
    // "a+?" or "a**", which Regex refuses.
    std::string repeat(int depth) {
        std::string atom_text = atom(depth);
        switch (rng_() % 10) {
            case 0: return atom_text + "*";
            case 1: return atom_text + "+";
            case 2: return atom_text + "?";
            case 3: return atom_text + "{" + std::to_string(rng_() % 3) + "}";
            case 4: {
                const int lo = rng_() % 3;
                // The upper count is lo plus 0 to 2, so the range is never reversed; the widest
                // forms are "{0,2}" to "{2,4}".
                return atom_text + "{" + std::to_string(lo) + "," + std::to_string(lo + rng_() % 3) + "}";
            }
            case 5: return atom_text + "{" + std::to_string(rng_() % 2) + ",}";
            default: return atom_text;
        }
    }
    std::string atom(int depth) {
        switch (rng_() % 9) {
            case 0: return ".";
            case 1: return "[a-c]";
            case 2: return "[^ab]";
            // The drawn character goes first so that a "-" is read literally, as in "[-x-z]".
            case 3: return "[" + kChars[rng_() % kChars.size()] + "x-z]";
            // Of the letters in kChars, this range holds é (E9) and ж (436) but not É (C9).
            case 4: return "[\\x{e0}-\\x{44f}]";
            case 5:
                if (depth < 3) return "(" + alternation(depth + 1) + ")";
                return "a";
            case 6:
                if (depth < 3) return "(?:" + alternation(depth + 1) + ")";
                return "b";
            case 7: return "\\-";
            default: return kChars[rng_() % kChars.size()];
        }
    }

    std::mt19937 rng_;
};

TEST(RegexOracle, StreamsEqualRe2FullMatch) {
    std::mt19937 rng(77);
    Model model;
    while (model.size() < 50'000) model.emplace(random_term(rng), 0);
    std::uint64_t ord = 0;
    // Outputs are assigned once the map is full, because a term's rank is not known before.
    for (auto& [k, v] : model) v = ord++;
    const FstMap map = build_map(model);

    PatternGen gen(5);
    int compared = 0, nonempty = 0;
    for (int i = 0; i < 120; ++i) {
        const std::string pattern = gen.pattern();
        auto ours = Regex::compile(pattern);
        RE2 oracle(pattern, RE2::Quiet);
        // Also guards the generator: each pattern must stay within syntax RE2 accepts.
        ASSERT_TRUE(oracle.ok()) << pattern << ": " << oracle.error();
        if (!ours) {
            // Only the limits may refuse a pattern that RE2 accepts.
            ASSERT_EQ(ours.error().kind, RegexErrorKind::TooManyDfaStates) << pattern;
            continue;
        }
        std::vector<std::pair<std::string, std::uint64_t>> want;
        for (const auto& [k, v] : model) {
            // FullMatch anchors at both ends, matching the whole-term rule of Regex.
            if (RE2::FullMatch(k, oracle)) want.emplace_back(k, v);
        }
        raw::Stream<Regex> stream(map, Bound::unbounded(), Bound::unbounded(), *ours);
        ASSERT_EQ(drain(stream), want) << pattern;
        ++compared;
        nonempty += want.empty() ? 0 : 1;
    }
    // Keeps the test from passing on nothing: at most 19 of the 120 patterns may be refused, and
    // more than 40 must match some term.
    EXPECT_GT(compared, 100);
    EXPECT_GT(nonempty, 40);
}

}  // namespace
}  // namespace wendex::fst
