/*
 * Exercises error propagation, logging, ids, thread names and UTF-8 conversion through the
 * functions callers use. The logging test needs a process with no sink installed when it starts,
 * and checks that it leaves none behind. The UTF-8 tests loop over tables of byte strings, and a
 * failing row is identified by its length in bytes or, for encoding, by its code point in hex.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace {

base::Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return base::fail(std::string("not a digit"));
    return c - '0';
}

// A failing TRY returns its error from here at once, so b is parsed only after a has given a
// digit.
base::Result<int, std::string> sum_digits(char a, char b) {
    int x = TRY(parse_digit(a));
    int y = TRY(parse_digit(b));
    return x + y;
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(sum_digits('3', '4').value(), 7);
    EXPECT_EQ(sum_digits('x', '4').error(), "not a digit");
    EXPECT_EQ(sum_digits('3', 'y').error(), "not a digit");
}

TEST(Log, SilentUntilASinkIsInstalledAndCapturedWhileOne) {
    EXPECT_FALSE(base::log::enabled(base::log::Level::Error));
    int formatted = 0;
    // Counts its own calls, so a count still at zero shows that the macro checks the level before
    // it evaluates its arguments.
    auto count = [&] { return ++formatted; };
    VLOG_ERROR("test", "{}", count());
    EXPECT_EQ(formatted, 0) << "arguments of a dropped record must not be evaluated";
    {
        // Takes Info and above: the warning is kept and the debug record dropped, which leaves one
        // record. The sink is gone again at the end of this block.
        base::log::CaptureSink capture(base::log::Level::Info);
        VLOG_WARN("vetchdb::test", "disk {} full", 3);
        VLOG_DEBUG("vetchdb::test", "too detailed");
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].target, "vetchdb::test");
        EXPECT_EQ(records[0].message, "disk 3 full");
        EXPECT_TRUE(capture.contains(base::log::Level::Warn, "full"));
        EXPECT_FALSE(capture.contains("too detailed"));
    }
    EXPECT_FALSE(base::log::enabled(base::log::Level::Error));
}

TEST(Uuid, VersionFourTextAndUniqueness) {
    std::set<std::string> seen;
    // A thousand ids use 16000 random bytes, more than one 4096-byte block holds, so the
    // uniqueness check spans refills too.
    for (int i = 0; i < 1000; ++i) {
        auto id = base::Uuid::new_v4();
        auto text = id.to_string();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[8], '-');
        // Byte 6 follows 12 digits and 2 hyphens, so it starts at index 14; byte 8 follows 16
        // digits and 3 hyphens, at index 19. The top two bits of byte 8 are fixed to 10, which
        // leaves 8, 9, a or b as its first digit.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
        for (char c : text) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'a' && c <= 'f'));
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
    std::uint8_t raw[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                            0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Bytes given by the caller keep their version and variant bits: byte 6 stays de and byte 8
    // stays 01.
    auto fixed = base::Uuid::from_bytes(raw);
    EXPECT_EQ(fixed.to_string(), "12345678-9abc-def0-0123-456789abcdef");
    EXPECT_EQ(fixed.to_simple_string(), "123456789abcdef00123456789abcdef");
    EXPECT_TRUE(base::Uuid::nil().is_nil());
}

TEST(Thread, NamesAreCutToFifteenCharacters) {
    std::string seen;
    // Renames a thread of its own, so the test runner's thread keeps its name; join makes the
    // write to seen visible here.
    std::thread t([&] {
        base::set_current_thread_name("thrd-wendex-index0-long");
        seen = base::current_thread_name();
    });
    t.join();
    EXPECT_EQ(seen, "thrd-wendex-ind");
}

}  // namespace

namespace {

TEST(Utf8, ValidityTable) {
    struct Case { std::string_view bytes; bool valid; };
    using namespace std::string_view_literals;
    // The sv suffix takes the length from the literal, so the zero byte in the seventh row counts
    // as content instead of ending the string.
    Case cases[] = {
        {""sv, true}, {"plain"sv, true}, {"caf\xC3\xA9"sv, true}, {"\xE2\x82\xAC"sv, true},
        {"\xF0\x9F\x98\x80"sv, true}, {"\xF4\x8F\xBF\xBF"sv, true}, {"a\0b"sv, true},
        {"\xC3"sv, false},            // cut short
        {"\x80"sv, false},            // stray continuation
        {"\xC0\xAF"sv, false},        // overlong
        {"\xE0\x80\xAF"sv, false},    // overlong
        {"\xED\xA0\x80"sv, false},    // surrogate
        {"\xF4\x90\x80\x80"sv, false},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80"sv, false},
        {"\xE2\x28\xA1"sv, false},
    };
    for (auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << c.bytes.size();
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
    struct Case { std::string_view bytes; std::string_view text; };
    using namespace std::string_view_literals;
    constexpr std::string_view R = "\xEF\xBF\xBD";
    // Needs a name because the table holds only a view of it, and a temporary would be gone before
    // the loop reads it.
    std::string two_r = std::string(R) + std::string(R);
    // The literal after FF is split because a hex escape swallows every hex digit that follows,
    // and b is one.
    Case cases[] = {
        {"caf\xC3\xA9"sv, "caf\xC3\xA9"sv},
        {"a\xFF" "b"sv, "a\xEF\xBF\xBD" "b"sv},
        {"\xE2\x82"sv, R},                       // one cut-short sequence: one replacement
        {"\xE2\x82z"sv, "\xEF\xBF\xBDz"sv},
        {"\xED\xA0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},  // a surrogate: ED, then two strays
        {"\xC0\xAF"sv, two_r},                   // C0 begins nothing
        {"\xF0\x9F\x98\x80"sv, "\xF0\x9F\x98\x80"sv},
    };
    for (auto& c : cases) {
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(base::utf8_lossy(bytes), c.text) << c.bytes.size();
    }
}

TEST(Utf8, EncodingTakesEachScalarValueAtTheEdgesOfItsLength) {
    struct Case { char32_t c; std::string_view bytes; };
    using namespace std::string_view_literals;
    // Each length appears with its smallest and largest value; D7FF and E000 are the neighbours of
    // the surrogate range.
    const Case cases[] = {
        {0x00, "\0"sv},           {0x7F, "\x7F"sv},
        {0x80, "\xC2\x80"sv},     {0x7FF, "\xDF\xBF"sv},
        {0x800, "\xE0\xA0\x80"sv}, {0xD7FF, "\xED\x9F\xBF"sv}, {0xE000, "\xEE\x80\x80"sv}, {0xFFFF, "\xEF\xBF\xBF"sv},
        {0x10000, "\xF0\x90\x80\x80"sv}, {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
    };
    for (const auto& c : cases) {
        // Starts with a character already there, to show that encoding appends and leaves earlier
        // text alone.
        std::string out = "x";
        base::append_utf8(out, c.c);
        EXPECT_EQ(out, "x" + std::string(c.bytes)) << std::hex << static_cast<std::uint32_t>(c.c);
        EXPECT_TRUE(base::is_valid_utf8(std::string_view(out)));
    }
}

}  // namespace
