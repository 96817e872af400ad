// The ASCII folding table and the folding filter.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "wendex/tests/tokenizer_test_util.hpp"
#include "wendex/tokenizer/ascii_folding.hpp"
#include "wendex/tokenizer/ascii_folding_filter.hpp"
#include "wendex/tokenizer/text_analyzer.hpp"
#include "wendex/tokenizer/whitespace_tokenizer.hpp"

namespace wendex::tokenizer {
namespace {

using ascii_folding::fold_char;

// Tries each code point from 0 to 0x10FFFF, surrogate values included, and pins totals for the
// whole table. Adding or dropping one entry, or changing the length of its text, moves these
// numbers even if no other test names that character.
TEST(AsciiFoldingTableTest, CountsOverEveryCharacter) {
    std::size_t entries = 0;
    std::set<std::string_view> distinct;
    std::map<std::size_t, std::size_t> by_length;
    // The two bounds start at opposite ends of the range, so the first entry found replaces both.
    char32_t lowest = 0x10FFFF;
    char32_t highest = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const auto folded = fold_char(c);
        if (!folded) continue;
        ++entries;
        // The set holds views, not copies, so it relies on the folded text outliving the loop
        // iteration.
        distinct.insert(*folded);
        by_length[folded->size()]++;
        lowest = std::min(lowest, c);
        highest = std::max(highest, c);
        // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the
        // comparison; the cast prevents that. The code point is cast to unsigned because C++20
        // deletes the stream operator for char32_t.
        for (char b : *folded) ASSERT_LT(static_cast<unsigned char>(b), 0x80) << std::hex << unsigned(c);
    }
    EXPECT_EQ(entries, 1242u);
    EXPECT_EQ(distinct.size(), 229u);
    // The four counts add up to the total above: 1072 + 111 + 48 + 11 = 1242.
    EXPECT_EQ(by_length, (std::map<std::size_t, std::size_t>{{1, 1072}, {2, 111}, {3, 48}, {4, 11}}));
    EXPECT_EQ(lowest, 0xABu);
    EXPECT_EQ(highest, 0xFF5Eu);
}

// Locates a wrong total by Unicode block. The blocks do not overlap and their counts also add up
// to 1242, so together with the first test they show that no entry lies outside them. An entry
// added in a new block needs a new row here.
TEST(AsciiFoldingTableTest, EntriesPerBlock) {
    struct Block {
        char32_t first, last;
        std::size_t entries;
    };
    const std::vector<Block> blocks = {
        {0x0080, 0x00FF, 67}, {0x0100, 0x017F, 128}, {0x0180, 0x024F, 179}, {0x0250, 0x02AF, 67},
        {0x1D00, 0x1DBF, 75}, {0x1E00, 0x1EFF, 254}, {0x2000, 0x206F, 30},  {0x2070, 0x209F, 34},
        {0x2150, 0x218F, 1},  {0x2460, 0x24FF, 160}, {0x2700, 0x27BF, 48},  {0x2C60, 0x2C7F, 25},
        {0x2E00, 0x2E7F, 2},  {0xA720, 0xA7FF, 74},  {0xFB00, 0xFB4F, 6},   {0xFF00, 0xFFEF, 92},
    };
    for (const auto& block : blocks) {
        std::size_t n = 0;
        for (char32_t c = block.first; c <= block.last; ++c) n += fold_char(c).has_value();
        EXPECT_EQ(n, block.entries) << std::hex << unsigned(block.first);
    }
}

// Checks the text itself, which the counting tests cannot see. The rows favour results that are
// easy to confuse: 0x2460 gives "1", 0x2474 gives "(1)" and 0x2488 gives "1.", while 0x01C4 to
// 0x01C6 differ only in case.
TEST(AsciiFoldingTableTest, TellingRows) {
    const std::vector<std::pair<char32_t, std::string_view>> rows = {
        {0x00DF, "ss"}, {0x1E9E, "SS"}, {0xFB03, "ffi"}, {0x2474, "(1)"}, {0x2488, "1."},
        {0x00D8, "O"},  {0x2039, "'"},  {0x00AB, "\""},  {0x00BB, "\""},  {0x00C0, "A"},
        {0x00E9, "e"},  {0x00C6, "AE"}, {0x00DE, "TH"},  {0x00FE, "th"},  {0x00B2, "2"},
        {0x0141, "L"},  {0x0111, "d"},  {0x0131, "i"},   {0x0132, "IJ"},  {0x0152, "OE"},
        {0x0138, "q"},  {0x0149, "n"},  {0x017F, "s"},   {0x01C4, "DZ"},  {0x01C5, "Dz"},
        {0x01C6, "dz"}, {0x0238, "db"}, {0x0239, "qp"},  {0x02A6, "ts"},  {0x02A8, "tc"},
        {0x02AA, "ls"}, {0x1D00, "A"},  {0x1D6B, "ue"},  {0x1E9A, "a"},   {0x1E9B, "f"},
        {0x2010, "-"},  {0x2014, "-"},  {0x2018, "'"},   {0x201E, "\""},  {0x203C, "!!"},
        {0x2047, "??"}, {0x2048, "?!"}, {0x2049, "!?"},  {0x2044, "/"},   {0x2070, "0"},
        {0x207F, "n"},  {0x208A, "+"},  {0x207D, "("},   {0x2184, "c"},   {0x2460, "1"},
        {0x2469, "10"}, {0x2487, "(20)"}, {0x249C, "(a)"}, {0x24B6, "A"}, {0x24D0, "a"},
        {0x24EA, "0"},  {0x275B, "'"},  {0x275D, "\""},  {0x2768, "("},   {0x276C, "<"},
        {0x276E, "\""}, {0x2774, "{"},  {0x2776, "1"},   {0x2793, "10"},  {0x2C60, "L"},
        {0x2E28, "(("}, {0x2E29, "))"}, {0xA728, "TZ"},  {0xA733, "aa"},  {0xA734, "AO"},
        {0xA74E, "OO"}, {0xA7FF, "M"},  {0xFB00, "ff"},  {0xFB01, "fi"},  {0xFB04, "ffl"},
        {0xFB06, "st"}, {0xFF21, "A"},  {0xFF41, "a"},   {0xFF10, "0"},   {0xFF01, "!"},
        {0xFF5E, "~"},  {0xFF3C, "\\"}, {0xFF3F, "_"},
    };
    for (const auto& [c, expected] : rows) {
        const auto folded = fold_char(c);
        // Stops the test on a missing entry, because the next line dereferences the optional.
        ASSERT_TRUE(folded.has_value()) << std::hex << unsigned(c);
        EXPECT_EQ(*folded, expected) << std::hex << unsigned(c);
    }
}

// ASCII characters have no identity entries; an empty result is how the table reports that it has
// no replacement.
TEST(AsciiFoldingTableTest, CharactersWithoutEntry) {
    for (char32_t c = 0; c < 0x80; ++c) EXPECT_FALSE(fold_char(c)) << unsigned(c);
    // Several of these are gaps between folded neighbours: 0xFB05 sits between "ffl" and "st". The
    // last value is one past the Unicode range and must simply find nothing.
    const std::vector<char32_t> none = {
        0x00A0, 0x00A1, 0x00BF, 0x00D7, 0x00F7, 0x00A9, 0x00AE, 0x00BC, 0x00BD, 0x00BE, 0x00B5,
        0x00AA, 0x00BA, 0x2015, 0xFB05, 0x209C, 0xFF40, 0xFF5C, 0x044F, 0x03A3, 0x2003, 0x3000,
        0x110000,
    };
    for (char32_t c : none) EXPECT_FALSE(fold_char(c)) << std::hex << unsigned(c);
}

// Runs the filter behind a whitespace tokenizer. Offsets keep counting the bytes of the source
// text, not of the folded text: the first token covers 13 bytes but becomes 11 characters. The
// last token is non-ASCII without any table entry and comes through unchanged.
TEST(AsciiFoldingFilterTest, FoldsNonAsciiTokensOnly) {
    auto analyzer = TextAnalyzer::builder(WhitespaceTokenizer{}).filter(AsciiFoldingFilter{}).build();
    EXPECT_EQ(collect(analyzer, "Ærøskøbing Straße ﬃ ⑴ plain \xD1\x8F\xC2\xBD"),
              (std::vector<Token>{tok(0, 13, 0, "AEroskobing"), tok(14, 21, 1, "Strasse"), tok(22, 25, 2, "ffi"),
                                  tok(26, 29, 3, "(1)"), tok(30, 35, 4, "plain"),
                                  tok(36, 40, 5, "\xD1\x8F\xC2\xBD")}));
}

}  // namespace
}  // namespace wendex::tokenizer
