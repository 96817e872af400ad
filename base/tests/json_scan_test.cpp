// The shared JSON scanner: what each reader's rules accept and refuse, and where each fault is
// placed. The cases where the rules part are the ones the readers differ in.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json_scan.hpp"

namespace {

using base::json::Number;
using base::json::NumberRules;
using base::json::StringRules;

// The two sets differ in both flags, so a case whose outcomes part may do so through either the
// surrogate pairing or the UTF-8 check.
constexpr StringRules kBytewise{.pair_bytewise = true, .check_utf8 = false};
constexpr StringRules kTogether{.pair_bytewise = false, .check_utf8 = true};

// A scan result flattened for comparison. On success the position is the one just after the last
// byte read; on failure it is where the fault is placed, and eof tells a text that ended too early
// from one that is wrong.
struct Outcome {
    std::string message;  // empty: read to `at`
    std::size_t at;
    bool eof = false;
};

// Works for string, number and literal scans alike, as it needs just a position on success and an
// error with message, at and eof.
template <class Scan>
Outcome outcome_of(const Scan& scan) {
    if (scan) return {"", *scan};
    return {scan.error().message, scan.error().at, scan.error().eof};
}

void expect_outcome(const Outcome& got, const Outcome& want, const std::string& label) {
    EXPECT_EQ(got.message, want.message) << label;
    EXPECT_EQ(got.at, want.at) << label;
    EXPECT_EQ(got.eof, want.eof) << label;
}

TEST(JsonScan, StringsUnderEachRuleSet) {
    struct Case {
        std::string text;  // from the opening quote
        Outcome bytewise;
        Outcome together;
    };
    // Positions count from the opening quote at 0. In the first case the escape fills 1 to 6 and
    // the backslash is at 7: bytewise reads past it and meets the end at 8, while together faults
    // at 7 without taking it. With an x after the backslash, bytewise faults at 9, just past the
    // x, and together again at 7.
    const Case cases[] = {
        // A backslash that ends the text after a high surrogate.
        {R"("\ud800\)", {"EOF while parsing a string", 8, true}, {"unexpected end of hex escape", 7}},
        // A backslash followed by something else than 'u'.
        {R"("\ud800\x")", {"unexpected end of hex escape", 9}, {"unexpected end of hex escape", 7}},
        // Bytes that are not UTF-8 are refused only when checked, after the closing quote.
        {"\"a\xff\"", {"", 4}, {"invalid unicode code point", 4}},
        // The same under both.
        {R"("\ud800")", {"unexpected end of hex escape", 7}, {"unexpected end of hex escape", 7}},
        {R"("\ud800)", {"EOF while parsing a string", 7, true}, {"EOF while parsing a string", 7, true}},
        {R"("\udc00")", {"lone leading surrogate in hex escape", 7}, {"lone leading surrogate in hex escape", 7}},
        {R"("\ud800\u0041")", {"lone leading surrogate in hex escape", 13}, {"lone leading surrogate in hex escape", 13}},
        {R"("\u00g0")", {"invalid escape", 6}, {"invalid escape", 6}},
        {R"("\q")", {"invalid escape", 3}, {"invalid escape", 3}},
        {"\"a\x01\"", {"control character (\\u0000-\\u001F) found while parsing a string", 3},
         {"control character (\\u0000-\\u001F) found while parsing a string", 3}},
        {R"("ab)", {"EOF while parsing a string", 3, true}, {"EOF while parsing a string", 3, true}},
        {R"("ab",)", {"", 4}, {"", 4}},
    };
    for (const Case& c : cases) {
        for (const auto& [rules, want, name] :
             {std::tuple{kBytewise, c.bytewise, "bytewise"}, std::tuple{kTogether, c.together, "together"}}) {
            // A fresh string for each scan, because scan_string appends to what is already there.
            std::string out;
            expect_outcome(outcome_of(base::json::scan_string(c.text, 1, out, rules)), want,
                           c.text + " " + name);
        }
    }
}

TEST(JsonScan, StringsDecodeEscapesAndKeepPlainRuns) {
    // The text put in beforehand must survive, which shows that decoding appends and does not
    // overwrite.
    std::string out = "kept:";
    const std::string text = R"("a\"b\\\/\b\f\n\r\t\u00e9\ud83d\ude00z")";
    const auto end = base::json::scan_string(text, 1, out, kTogether);
    ASSERT_TRUE(end.has_value()) << end.error().message;
    EXPECT_EQ(*end, text.size());
    EXPECT_EQ(out, "kept:a\"b\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
}

TEST(JsonScan, NumbersUnderEachRuleSet) {
    struct Case {
        std::string text;
        // For a case that is refused, kind and value are fillers: the loop moves on before
        // comparing them.
        Number::Kind kind;  // when read
        double value;       // of any kind, as a double
        Outcome outcome;
    };
    using K = Number::Kind;
    // The integer limits are tried on both sides: 2^64 - 1 is still a UInt and one more is a
    // Float, -2^63 is still an SInt and one less is a Float. As doubles the two neighbours round
    // to the same value, so it is the kind that tells them apart.
    const Case cases[] = {
        {"0", K::UInt, 0, {"", 1}},
        {"18446744073709551615", K::UInt, 18446744073709551615.0, {"", 20}},
        {"18446744073709551616", K::Float, 18446744073709551616.0, {"", 20}},
        {"-9223372036854775808", K::SInt, -9223372036854775808.0, {"", 20}},
        {"-9223372036854775809", K::Float, -9223372036854775809.0, {"", 20}},
        {"1.5e2,", K::Float, 150, {"", 5}},
        {"-1e-400", K::Float, -0.0, {"", 7}},
        {"1e400", K::Float, 0, {"number out of range", 5}},
        {"01", K::UInt, 0, {"invalid number", 2}},
        {"-", K::UInt, 0, {"EOF while parsing a value", 1, true}},
        {"-x", K::UInt, 0, {"invalid number", 2}},
        {"1.", K::UInt, 0, {"EOF while parsing a value", 2, true}},
        {"1.x", K::UInt, 0, {"invalid number", 3}},
        {"1e+", K::UInt, 0, {"EOF while parsing a value", 3, true}},
    };
    for (const Case& c : cases) {
        // None of the cases is the integer -0, so the rule must make no difference to any of them.
        for (const bool negative_zero_is_float : {true, false}) {
            Number n;
            const auto end = base::json::scan_number(c.text, 0, n, NumberRules{negative_zero_is_float});
            expect_outcome(outcome_of(end), c.outcome, c.text);
            if (!end) continue;
            EXPECT_EQ(n.kind, c.kind) << c.text;
            const double got = n.kind == K::UInt ? double(n.u) : n.kind == K::SInt ? double(n.i) : n.f;
            EXPECT_EQ(got, c.value) << c.text;
            // 0.0 and -0.0 compare equal, so the sign is checked apart; it matters for -1e-400,
            // which underflows to -0.0.
            EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
        }
    }
}

TEST(JsonScan, NegativeZeroIsAFloatOrTheIntegerZero) {
    Number n;
    // value_or(0) turns a refused scan into 0, which fails against the expected end, 2.
    ASSERT_EQ(base::json::scan_number("-0", 0, n, {.negative_zero_is_float = true}).value_or(0), 2u);
    EXPECT_EQ(n.kind, Number::Kind::Float);
    EXPECT_TRUE(n.f == 0 && std::signbit(n.f));
    ASSERT_EQ(base::json::scan_number("-0", 0, n, {.negative_zero_is_float = false}).value_or(0), 2u);
    EXPECT_EQ(n.kind, Number::Kind::UInt);
    EXPECT_EQ(n.u, 0u);
}

// The scan starts at 1 and is given the letters after the first, as the caller has already read
// the n. A wrong byte is placed just past itself: in "nuxl" the x is at 2 and the fault at 3.
TEST(JsonScan, LiteralsStopAtTheFirstWrongByte) {
    expect_outcome(outcome_of(base::json::scan_literal("null,", 1, "ull")), {"", 4}, "null");
    expect_outcome(outcome_of(base::json::scan_literal("nul", 1, "ull")), {"EOF while parsing a value", 3, true}, "nul");
    expect_outcome(outcome_of(base::json::scan_literal("nuxl", 1, "ull")), {"expected ident", 3}, "nuxl");
}

}  // namespace
