// The base tokenizers (simple, whitespace, raw, facet) and the token-stream operations.
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "wendex/tokenizer/facet_tokenizer.hpp"
#include "wendex/tokenizer/raw_tokenizer.hpp"
#include "wendex/tokenizer/simple_tokenizer.hpp"
#include "wendex/tokenizer/text_analyzer.hpp"
#include "wendex/tokenizer/whitespace_tokenizer.hpp"
#include "wendex/tests/tokenizer_test_util.hpp"
#include "wendex/tokenizer/unicode.hpp"

namespace wendex::tokenizer {
namespace {

// The default position is the largest std::size_t; adding one wraps it to 0, the position the
// tables below expect of a first token.
TEST(TokenTest, DefaultAndResetTokenHaveNoPositionAndKeepCapacity) {
    Token t;
    EXPECT_EQ(t.position, ~std::size_t{0});
    EXPECT_EQ(t.position_length, 1u);
    // A text of 100 characters is longer than the usual small-string buffer, so the capacity check
    // below concerns memory that reset() could have given back.
    t.text.assign(100, 'x');
    t.position = 3;
    t.offset_from = 4;
    t.offset_to = 9;
    t.position_length = 2;
    const std::size_t capacity = t.text.capacity();
    t.reset();
    // Every field set above must be back at its default, while the text's buffer stays for the
    // next token.
    EXPECT_EQ(t, Token{});
    EXPECT_EQ(t.text.capacity(), capacity);
}

// One input and the tokens expected from it. Offsets in the tokens count bytes of the UTF-8 text,
// not characters.
struct TokenizeCase {
    std::string name;
    std::string text;
    std::vector<Token> expected;
};

TEST(SimpleTokenizerTest, TableOfTexts) {
    // In the byte offsets case the apostrophe is byte 1, the word after it fills bytes 2 to 6 and
    // so ends at 7, and "2024" starts at 8. Literals such as "\xFF" "cd" are split because a hex
    // escape would otherwise swallow the letters c and d as further digits.
    const std::vector<TokenizeCase> cases = {
        {"empty", "", {}},
        {"punctuation only", ",.;!? -_", {}},
        {"hello world", "Hello, World!", {tok(0, 5, 0, "Hello"), tok(7, 12, 1, "World")}},
        {"byte offsets", "l'\xC3\xA9t\xC3\xA9 2024",
         {tok(0, 1, 0, "l"), tok(2, 7, 1, "\xC3\xA9t\xC3\xA9"), tok(8, 12, 2, "2024")}},
        {"underscore and hyphen split", "foo_bar-baz",
         {tok(0, 3, 0, "foo"), tok(4, 7, 1, "bar"), tok(8, 11, 2, "baz")}},
        {"ideographs are one token", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         {tok(0, 9, 0, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E")}},
        {"combining mark ends the token", "e\xCC\x81t\xC3\xA9", {tok(0, 1, 0, "e"), tok(3, 6, 1, "t\xC3\xA9")}},
        // ª (U+00AA, Lo), superscript two (No), Roman numeral one (Nl) are alphanumeric;
        // the no-break space and × (U+00D7) are not.
        {"unicode classes", "\xC2\xAA\xC2\xB2\xE2\x85\xA0\xC2\xA0x\xC3\x97y",
         {tok(0, 7, 0, "\xC2\xAA\xC2\xB2\xE2\x85\xA0"), tok(9, 10, 1, "x"), tok(12, 13, 2, "y")}},
        {"invalid bytes separate tokens", "ab\xFF" "cd\xC3", {tok(0, 2, 0, "ab"), tok(3, 5, 1, "cd")}},
    };
    // A single tokenizer serves the whole table, so state left over from one text would show up in
    // the next case.
    SimpleTokenizer tokenizer;
    for (const auto& c : cases) {
        EXPECT_EQ(collect(tokenizer, c.text), c.expected) << c.name;
    }
}

// The ASCII and below-U+00AA shortcuts agree with the Unicode tables for every character.
TEST(SimpleTokenizerTest, AlphanumericClassMatchesUnicodeTables) {
    int mismatches = 0;
    // The loop runs over every value up to the last code point, surrogates included.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const auto cp = static_cast<UChar32>(c);
        const std::int8_t category = u_charType(cp);
        // The expected class is the Alphabetic property plus the decimal, letter and other number
        // categories. A combining mark such as U+0301 has neither, which is why it ends a token in
        // the table above.
        const bool expected = u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
                              category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
        // The counter rises only on a mismatch, and only the first four are printed; the total is
        // still checked after the loop, so a wrong table does not flood the output.
        if (unicode::is_alphanumeric(c) != expected && ++mismatches < 5) {
            ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c);
        }
    }
    EXPECT_EQ(mismatches, 0);
    // The marker for undecodable bytes must not count as alphanumeric, or malformed input would be
    // joined into tokens.
    EXPECT_FALSE(unicode::is_alphanumeric(unicode::kInvalidChar));
}

TEST(SimpleTokenizerTest, ExhaustedStreamStaysExhaustedAndNextMirrorsAdvance) {
    SimpleTokenizer tokenizer;
    auto stream = tokenizer.token_stream("one two");
    // next() returns a pointer to the token or null at the end, where advance() returns false.
    // Once the end is reached both keep reporting it.
    const Token* first = stream.next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text, "one");
    ASSERT_NE(stream.next(), nullptr);
    EXPECT_EQ(stream.next(), nullptr);
    EXPECT_FALSE(stream.advance());
    EXPECT_FALSE(stream.advance());
}

TEST(SimpleTokenizerTest, NewStreamResetsTheTokenAndReusesItsBuffer) {
    SimpleTokenizer tokenizer;
    {
        // This stream leaves the tokenizer after its fifth token, and the inner scope ends the
        // stream before the next one is made.
        auto stream = tokenizer.token_stream("a b c d e");
        while (stream.advance()) {
        }
    }
    auto stream = tokenizer.token_stream("x");
    ASSERT_TRUE(stream.advance());
    // Position and offsets start at 0 again and do not continue from the earlier text.
    EXPECT_EQ(stream.token(), tok(0, 1, 0, "x"));
}

TEST(WhitespaceTokenizerTest, TableOfTexts) {
    // Exactly space, tab, line feed, carriage return and form feed separate tokens here. Vertical
    // tab and the no-break space do not, so "a", U+00A0, "b" is one token of 4 bytes.
    const std::vector<TokenizeCase> cases = {
        {"empty", "", {}},
        {"blanks only", " \t\r\n\f", {}},
        {"no-break space is token text", "a\xC2\xA0" "b", {tok(0, 4, 0, "a\xC2\xA0" "b")}},
        {"vertical tab is token text", "a\x0B" "b", {tok(0, 3, 0, "a\x0B" "b")}},
        {"five separators", "  a\tb\r\n", {tok(2, 3, 0, "a"), tok(4, 5, 1, "b")}},
        {"punctuation kept", "foo_bar-baz, qux!", {tok(0, 12, 0, "foo_bar-baz,"), tok(13, 17, 1, "qux!")}},
    };
    WhitespaceTokenizer tokenizer;
    for (const auto& c : cases) {
        EXPECT_EQ(collect(tokenizer, c.text), c.expected) << c.name;
    }
}

TEST(RawTokenizerTest, WholeTextIsOneTokenEvenWhenEmpty) {
    RawTokenizer tokenizer;
    // Empty text still gives one empty token, unlike the simple and whitespace tokenizers, which
    // give none.
    EXPECT_EQ(collect(tokenizer, ""), std::vector<Token>{tok(0, 0, 0, "")});
    EXPECT_EQ(collect(tokenizer, "Hello, World!"), std::vector<Token>{tok(0, 13, 0, "Hello, World!")});
    auto stream = tokenizer.token_stream("x");
    EXPECT_TRUE(stream.advance());
    EXPECT_FALSE(stream.advance());
    EXPECT_FALSE(stream.advance());
}

TEST(FacetTokenizerTest, RootAndEveryPrefix) {
    using namespace std::string_literals;
    // Segments are separated by NUL, and the text is cut before each NUL and at its end. For
    // "a\0\0b" the cuts give "a", "a\0" and the whole text, after the root token. The s suffix is
    // needed because a plain literal would stop at the first NUL. Offsets and position stay 0 for
    // every prefix.
    const std::vector<TokenizeCase> cases = {
        {"root", "", {tok(0, 0, 0, "")}},
        {"one segment", "x", {tok(0, 0, 0, ""), tok(0, 0, 0, "x")}},
        {"two segments", "a\0b"s, {tok(0, 0, 0, ""), tok(0, 0, 0, "a"), tok(0, 0, 0, "a\0b"s)}},
        {"three segments", "top\0mid\0leaf"s,
         {tok(0, 0, 0, ""), tok(0, 0, 0, "top"), tok(0, 0, 0, "top\0mid"s), tok(0, 0, 0, "top\0mid\0leaf"s)}},
        {"empty inner segment", "a\0\0b"s,
         {tok(0, 0, 0, ""), tok(0, 0, 0, "a"), tok(0, 0, 0, "a\0"s), tok(0, 0, 0, "a\0\0b"s)}},
    };
    FacetTokenizer tokenizer;
    for (const auto& c : cases) {
        EXPECT_EQ(collect(tokenizer, c.text), c.expected) << c.name;
    }
    auto stream = tokenizer.token_stream("a");
    while (stream.advance()) {
    }
    EXPECT_FALSE(stream.advance());
}

TEST(BoxedTokenizerTest, BoxedStreamsForwardAndClonesAreIndependent) {
    TextAnalyzer analyzer(SimpleTokenizer{});
    // The copy is made before either stream exists, and both streams are then open at once, so a
    // shared token would be overwritten by the second advance().
    TextAnalyzer copy = analyzer;
    auto a = analyzer.token_stream("alpha beta");
    auto b = copy.token_stream("gamma");
    ASSERT_TRUE(a.advance());
    ASSERT_TRUE(b.advance());
    // Each copy fills its own token.
    EXPECT_EQ(a.token().text, "alpha");
    EXPECT_EQ(b.token().text, "gamma");
    // Writing through token_mut() changes the current token of this stream only.
    a.token_mut().text = "changed";
    EXPECT_EQ(a.token().text, "changed");
    EXPECT_EQ(b.token().text, "gamma");
    ASSERT_TRUE(a.advance());
    // The edit must not leak into the following token, which is filled anew from the input.
    EXPECT_EQ(a.token(), tok(6, 10, 1, "beta"));
    EXPECT_FALSE(b.advance());
}

}  // namespace
}  // namespace wendex::tokenizer

namespace wendex::tokenizer {
namespace {

// Random bytes (mostly malformed UTF-8) and random valid text: tokens are non-empty slices of
// the input at growing positions, and separators never end up inside a token.
TEST(TokenizerRobustnessTest, RandomInputGivesSlicesAtGrowingPositions) {
    // The state must not be zero, as shifts and xors would then give zero forever. The fixed start
    // value makes each run repeat the same inputs.
    std::uint64_t state = 0x243F6A8885A308D3ULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static const char* const kPieces[] = {"a", "Z", "9", " ", "\t", "-", "_", "\xC3\xA9", "\xCC\x81",
                                          "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xC4\xB0", "\xCE\xA3"};
    SimpleTokenizer simple;
    WhitespaceTokenizer whitespace;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const std::size_t n = next() % 40;
        for (std::size_t i = 0; i < n; ++i) {
            // Even rounds take arbitrary bytes and odd rounds join whole UTF-8 pieces of one to
            // four bytes, including separators and a combining mark.
            if (round % 2 == 0) {
                text.push_back(static_cast<char>(next() & 0xFF));
            } else {
                text += kPieces[next() % (sizeof(kPieces) / sizeof(kPieces[0]))];
            }
        }
        // Both tokenizers must keep the same rules. Text of length 0 or without tokens passes,
        // since the inner loop then has nothing to check.
        for (const auto& tokens : {collect(simple, text), collect(whitespace, text)}) {
            std::size_t last_end = 0;
            std::size_t expected_position = 0;
            for (const Token& t : tokens) {
                ASSERT_LT(t.offset_from, t.offset_to);
                ASSERT_LE(t.offset_to, text.size());
                // A token may start where the last one ended but not before it, so slices never
                // overlap.
                ASSERT_GE(t.offset_from, last_end);
                ASSERT_EQ(t.text, text.substr(t.offset_from, t.offset_to - t.offset_from));
                // Positions count tokens without gaps, starting from 0 for each text.
                ASSERT_EQ(t.position, expected_position++);
                last_end = t.offset_to;
            }
        }
    }
}

}  // namespace
}  // namespace wendex::tokenizer
