// Levenshtein automata: the differential against brute-force distances (a sample; the full
// 50k-term vocabulary runs in levenshtein_slow_test), the table's invariants, the shared
// builders and the state limit.
#include "wendex/fst/tests/levenshtein_oracle.hpp"

namespace wendex::fst {
namespace {

TEST(LevenshteinDfa, MatchesBruteForceDistancesOnASample) { testing::run_levenshtein_differential(3000, 12, 7); }

TEST(LevenshteinDfa, TranspositionIsOneEditOnlyWhenAsked) {
    using K = LevenshteinDistance::Kind;
    const auto plain = levenshtein_builder(1, false).build_dfa("abcd");
    const auto osa = levenshtein_builder(1, true).build_dfa("abcd");
    ASSERT_TRUE(plain && osa);
    EXPECT_EQ(plain->eval("bacd").kind, K::AtLeast);
    EXPECT_EQ(osa->eval("bacd"), (LevenshteinDistance{K::Exact, 1}));
    // Optimal string alignment: "ca" -> "abc" needs 3 edits, not 2.
    const auto osa2 = levenshtein_builder(2, true).build_dfa("abc");
    ASSERT_TRUE(osa2);
    EXPECT_EQ(osa2->eval("ca").kind, K::AtLeast);
}

TEST(LevenshteinDfa, SinkIsStateZeroAndInvalidUtf8LeadsThere) {
    const auto dfa = levenshtein_builder(2, true).build_dfa("h\u00e9");
    ASSERT_TRUE(dfa);
    EXPECT_NE(dfa->initial_state(), LevenshteinDfa::kSink);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(dfa->transition(LevenshteinDfa::kSink, std::uint8_t(b)), LevenshteinDfa::kSink);
    for (std::uint8_t b : {std::uint8_t(0x80), std::uint8_t(0xC0), std::uint8_t(0xFF)}) {
        EXPECT_EQ(dfa->transition(dfa->initial_state(), b), LevenshteinDfa::kSink) << int(b);
    }
    EXPECT_FALSE(dfa->can_match(LevenshteinDfa::kSink));
    // A prefix automaton accepts anything after a matching prefix, invalid bytes included.
    const auto prefix = levenshtein_builder(0, false).build_prefix_dfa("ab");
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->eval("ab\xFF\x80").kind, LevenshteinDistance::Kind::Exact);
    EXPECT_EQ(prefix->eval("a").kind, LevenshteinDistance::Kind::AtLeast);
}

TEST(LevenshteinBuilders, OnePerPairForTheProcess) {
    EXPECT_EQ(&levenshtein_builder(1, true), &levenshtein_builder(1, true));
    EXPECT_NE(&levenshtein_builder(1, true), &levenshtein_builder(1, false));
    EXPECT_EQ(levenshtein_builder(2, false).distance(), 2);
    EXPECT_FALSE(levenshtein_builder(2, false).transposition_cost_one());
}

TEST(LevenshteinBuilders, TooLongATextIsRefusedNotBuilt) {
    const auto dfa = levenshtein_builder(2, true).build_dfa(std::string(5000, 'a') + std::string(5000, 'b'));
    ASSERT_FALSE(dfa.has_value());
    EXPECT_NE(dfa.error().message.find("exceeds"), std::string::npos);
}

}  // namespace
}  // namespace wendex::fst
