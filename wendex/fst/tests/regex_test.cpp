// The regular-expression automaton: programs, whole-term matching, the refusals with their
// exact texts, the limits, and regex streams over an FST.
#include <gtest/gtest.h>


#include "wendex/fst/regex/regex.hpp"
#include "wendex/fst/tests/fst_model.hpp"

namespace wendex::fst {
namespace {

// Uses EXPECT_TRUE because ASSERT_* cannot appear in a function that returns a value. Meant for
// patterns that must compile; refusals are tested through Regex::compile directly.
Regex compile(std::string_view pattern) {
    auto r = Regex::compile(pattern);
    EXPECT_TRUE(r) << pattern << ": " << (r ? "" : r.error().message);
    return std::move(r).value();
}

// An instruction's position in the result is the number that SPLIT and JUMP refer to.
std::vector<std::string> render(const Regex& re) {
    std::vector<std::string> out;
    for (const auto& inst : re.program()) out.push_back(inst.to_string());
    return out;
}

TEST(Regex, Programs) {
    // Instruction 0 either enters the loop body at 1 or leaves for Match at 3; the JUMP returns to
    // the choice after each "a".
    EXPECT_EQ(render(compile("a*")),
              (std::vector<std::string>{"SPLIT 1, 3", "RANGE 61-61", "JUMP 0", "Match"}));
    EXPECT_EQ(render(compile("")), (std::vector<std::string>{"Match"}));
    EXPECT_EQ(render(compile("ab")),
              (std::vector<std::string>{"RANGE 61-61", "RANGE 62-62", "Match"}));
    // The required copy comes first, and the SPLIT then lets the optional second copy be skipped
    // by going straight to 3.
    EXPECT_EQ(render(compile("a{1,2}")),
              (std::vector<std::string>{"RANGE 61-61", "SPLIT 2, 3", "RANGE 61-61", "Match"}));
    // JUMP 4 carries the first branch past the second one to Match.
    EXPECT_EQ(render(compile("a|b")),
              (std::vector<std::string>{"SPLIT 1, 3", "RANGE 61-61", "JUMP 4", "RANGE 62-62",
                                        "Match"}));
    // é is C3 A9; [a-é] splits into one-byte and two-byte sequences.
    EXPECT_EQ(render(compile("é")),
              (std::vector<std::string>{"RANGE C3-C3", "RANGE A9-A9", "Match"}));
    // Three byte sequences cover the class: 61-7F for one-byte characters, C2 80-BF for U+0080 to
    // U+00BF, and C3 80-A9 for U+00C0 to U+00E9. The first two end in a jump to Match at 9, and
    // the last falls through to it.
    EXPECT_EQ(render(compile("[a-é]")),
              (std::vector<std::string>{"SPLIT 1, 3", "RANGE 61-7F", "JUMP 9", "SPLIT 4, 7",
                                        "RANGE C2-C2", "RANGE 80-BF", "JUMP 9", "RANGE C3-C3",
                                        "RANGE 80-A9", "Match"}));
}

// Patterns apply to the whole term, so "abc" rejects "abcd" and "xabc". Case folding maps one
// character to one: "straße" accepts ẞ but not "SS", and "k" accepts the Kelvin sign. A flag set
// inside a branch carries over the "|", so in "a(?i)b|c" the "C" matches while the leading "a"
// stays case-sensitive. An empty class such as "[a&&b]" matches nothing, not even the empty term.
TEST(Regex, MatchTable) {
    struct Case {
        const char* pattern;
        std::vector<std::string> yes;
        std::vector<std::string> no;
    } cases[] = {
        {"", {""}, {"a", " "}},
        {"abc", {"abc"}, {"abcd", "xabc", "ab", ""}},
        {"a*", {"", "a", "aaa"}, {"b", "ab"}},
        {"a{2,3}", {"aa", "aaa"}, {"a", "aaaa", ""}},
        {"a+b?", {"a", "aab"}, {"", "b", "abb"}},
        {"é", {"\xC3\xA9"}, {"e", "\xC3\xA9\xC3\xA9", "\xC3"}},
        {"[a-é]", {"a", "z", "\xC3\xA9", "\xC2\x80"}, {"\xC3\xAA", "`", "\xE2\x82\xAC"}},
        {".", {"a", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}, {"\n", "", "ab", "\xFF"}},
        {"(?s).", {"\n"}, {""}},
        {"[^a]", {"b", "\n", "\xC3\xA9"}, {"a", ""}},
        {"(?i)straße", {"STRAẞE", "Straße", "sTrAßE"}, {"STRASSE", "strase"}},
        {"(?i)k", {"k", "K", "\xE2\x84\xAA"}, {"x"}},
        {"\\p{Greek}+", {"αβγ"}, {"abc", ""}},
        {"[\\p{L}&&\\p{Ll}]", {"a", "ß"}, {"A", "1"}},
        {"[a-z--[aeiou]]", {"b", "z"}, {"a", "e"}},
        {"[[:digit:]x]{2}", {"1x", "99"}, {"a1"}},
        {"\\d\\s\\w", {"1 a", "٣\t_"}, {"a a"}},
        {"x[a&&b]y", {}, {"xy", "xay", "xby", ""}},
        {"[a&&b]", {}, {"", "a"}},
        {"(?x) a b # comment\n c", {"abc"}, {"a b c"}},
        {"a(?i)b|c", {"aB", "C", "c"}, {"AB"}},
        {"\\x41\\u{1F600}\\.", {"A\xF0\x9F\x98\x80."}, {"A\xF0\x9F\x98\x80x"}},
    };
    for (const auto& c : cases) {
        const Regex re = compile(c.pattern);
        for (const auto& term : c.yes) EXPECT_TRUE(re.matches(term)) << c.pattern << " ~ " << term;
        for (const auto& term : c.no) EXPECT_FALSE(re.matches(term)) << c.pattern << " !~ " << term;
    }
}

TEST(Regex, ClassEqualsAlternation) {
    const Regex cls = compile("[a-c]");
    const Regex alt = compile("(a|b|c)");
    // Runs over all byte values, so bytes from 0x80 up, which are not valid UTF-8 alone, are
    // covered. The second check adds a byte to see that both automata refuse a longer term.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, char(b));
        EXPECT_EQ(cls.matches(one), alt.matches(one)) << b;
        EXPECT_EQ(cls.matches(one + "a"), alt.matches(one + "a")) << b;
    }
    // Two automata that refuse everything would also agree, so one real match is required.
    EXPECT_TRUE(cls.matches("b"));
}

// Where a message is given it is compared in full, so rewording one in the compiler means changing
// it here too. Two rows exceed limits rather than syntax. In "(a|b)*a(a|b){12}" the automaton must
// remember which of the last 13 characters were "a", 2^13 = 8,192 combinations against 1,000
// states. Each "." needs at least ten byte ranges to cover one- to four-byte characters, so
// 100,000 copies pass a million instructions.
TEST(Regex, Refusals) {
    struct Case {
        const char* pattern;
        RegexErrorKind kind;
        const char* message;  // nullptr: any parser text
    } cases[] = {
        {"a+?", RegexErrorKind::LazyRepetition,
         "Lazy reptition operators such as '+?' are not allowed."},
        {"a*?", RegexErrorKind::LazyRepetition,
         "Lazy reptition operators such as '+?' are not allowed."},
        {"(?U)a*", RegexErrorKind::LazyRepetition,
         "Lazy reptition operators such as '+?' are not allowed."},
        {"^a", RegexErrorKind::EmptyMatchOperator,
         "Empty match operators are not allowed (hopefully temporary)."},
        {"a$", RegexErrorKind::EmptyMatchOperator,
         "Empty match operators are not allowed (hopefully temporary)."},
        {"\\ba", RegexErrorKind::EmptyMatchOperator,
         "Empty match operators are not allowed (hopefully temporary)."},
        {"(?-u:[a-z])", RegexErrorKind::ByteClass, "Byte literals are not allowed."},
        {"(?-u:.)", RegexErrorKind::ByteClass, "Byte literals are not allowed."},
        {".{0,100000}", RegexErrorKind::ProgramTooLarge,
         "Compiled regex exceeds size limit of 10485760 bytes"},
        {"(a|b)*a(a|b){12}", RegexErrorKind::TooManyDfaStates,
         "Compiled regex exceeds size limit of 1000 states"},
        {"(", RegexErrorKind::InvalidPattern, nullptr},
        {")", RegexErrorKind::InvalidPattern, nullptr},
        {"[a", RegexErrorKind::InvalidPattern, nullptr},
        {"a**", RegexErrorKind::InvalidPattern, nullptr},
        {"*", RegexErrorKind::InvalidPattern, nullptr},
        {"a{3,2}", RegexErrorKind::InvalidPattern, nullptr},
        {"a{", RegexErrorKind::InvalidPattern, nullptr},
        {"\\1", RegexErrorKind::InvalidPattern, nullptr},
        {"\\q", RegexErrorKind::InvalidPattern, nullptr},
        {"(?=a)", RegexErrorKind::InvalidPattern, nullptr},
        {"\\p{NoSuchProperty}", RegexErrorKind::InvalidPattern, nullptr},
        {"(?z)", RegexErrorKind::InvalidPattern, nullptr},
        {"[z-a]", RegexErrorKind::InvalidPattern, nullptr},
        {"\\x{D800}", RegexErrorKind::InvalidPattern, nullptr},
    };
    for (const auto& c : cases) {
        auto r = Regex::compile(c.pattern);
        // Must hold before error() is read below, as an accepted pattern has no error.
        ASSERT_FALSE(r) << c.pattern;
        EXPECT_EQ(r.error().kind, c.kind) << c.pattern << ": " << r.error().message;
        if (c.message != nullptr) {
            EXPECT_EQ(r.error().message, c.message) << c.pattern;
        }
    }
    EXPECT_EQ(Regex::compile("(").error().message, "regex parse error: unclosed group at offset 1");
    // The 300 groups are balanced, so it is the nesting depth that has to be refused, not the
    // syntax.
    std::string deep(300, '(');
    deep += std::string(300, ')');
    EXPECT_FALSE(Regex::compile(deep));
}

TEST(Regex, LimitsAtTheEdge) {
    // 436,906 instructions fit; one more does not. "a{436905}" is 436,905 ranges + Match.
    auto fits = Regex::compile("a{436905}");
    ASSERT_FALSE(fits);  // the automaton needs a state per position
    // This kind, rather than ProgramTooLarge, is what shows that the program passed the size check
    // and failed only later.
    EXPECT_EQ(fits.error().kind, RegexErrorKind::TooManyDfaStates);
    // Makes 436,907 ranges plus Match, 436,908 instructions, two over the limit.
    auto over = Regex::compile("a{436907}");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, RegexErrorKind::ProgramTooLarge);
    // 999 positions + the dead end: within the state limit.
    EXPECT_TRUE(Regex::compile("a{998}"));
}

TEST(Regex, WorstCaseWithinLimitsIsBounded) {
    // Long instruction lists in every state: the construction touches each list once per
    // state instead of once per byte value. Its work is counted, not timed: each budget is
    // about 1.5 times what the pattern takes, below the twice or more that walking the lists
    // once per byte value costs.
    // A repetition of something empty adds nothing after its first copy: no billion-step loop.
    std::uint64_t before = Regex::compile_steps();
    const Regex empty_rep = compile("(?:){4000000000}x");
    EXPECT_TRUE(empty_rep.matches("x"));
    // The bound is far below the four billion requested copies, so a loop over the count could not
    // pass.
    EXPECT_LT(Regex::compile_steps() - before, 10'000u);
    struct Case {
        const char* pattern;
        std::uint64_t budget;
    };
    for (const Case c : {Case{"[a-z]{0,150000}", 600'000}, Case{"(?:[\\x00-\\x{10FFFF}]|x){0,20000}", 40'000},
                         Case{"(a|b)*a(a|b){8}[^c]{0,5000}", 420'000}}) {
        // The counter is read anew for each pattern, and only the difference is judged, so work
        // done by earlier compilations does not count.
        before = Regex::compile_steps();
        // The pattern may compile or be refused; either is accepted as long as the work stays
        // within the budget.
        auto r = Regex::compile(c.pattern);
        EXPECT_LT(Regex::compile_steps() - before, c.budget)
            << c.pattern << (r ? " compiled" : " refused: " + r.error().message);
    }
}

// The expected list comes from matches() on the same automaton, so this tests the walk over the
// FST, not the regex semantics. The model's keys include bytes that are not valid UTF-8, which the
// walk must pass over just as matches() rejects them.
TEST(Regex, StreamsAnFst) {
    using namespace testing;
    const Model model = random_model(5000, 3, true);
    const FstMap map = build_map(model);
    // Includes the empty pattern, which can yield only the empty key, and "x[a&&b]y", for which
    // the stream must be empty.
    for (const char* pattern : {"a.*", "[abc]+", "t/.{0,3}", "(d|e)+t?", "", ".*\\x01.*", "x[a&&b]y"}) {
        const Regex re = compile(pattern);
        raw::Stream<Regex> stream(map, Bound::unbounded(), Bound::unbounded(), re);
        std::vector<std::pair<std::string, std::uint64_t>> want;
        for (const auto& [k, v] : model) {
            if (re.matches(k)) want.emplace_back(k, v);
        }
        EXPECT_EQ(drain(stream), want) << pattern;
    }
}

}  // namespace
}  // namespace wendex::fst
