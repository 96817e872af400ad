// UUID text parsing: the four accepted forms and the reason given for each kind of refusal.
#include <gtest/gtest.h>

#include "base/uuid.hpp"

namespace {

// Feeds fixed strings to Uuid::parse and checks both outcomes: accepted text must yield the same
// 16 bytes whatever its form, and refused text must yield an exact message. One hyphenated
// constant anchors the accepting test, a table of text and reason drives the refusing one, and
// random ids check that parse reads back what both text writers produce.
const char* kHyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidParse, AcceptsTheFourFormsInEitherCase) {
    const auto expected = base::Uuid::parse(kHyphenated);
    // ASSERT rather than EXPECT, because the lines below dereference expected and need it to hold
    // a value.
    ASSERT_TRUE(expected.has_value()) << expected.error();
    EXPECT_EQ(expected->to_string(), kHyphenated);
    // Bytes keep the order of the text: the first pair of digits, 67, is bytes[0] and the last,
    // c8, is bytes[15].
    EXPECT_EQ(expected->bytes[0], 0x67);
    EXPECT_EQ(expected->bytes[15], 0xc8);
    for (const char* text : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                             "urn:uuid:67E55044-10b1-426f-9247-BB680E5FE0C8"}) {
        const auto parsed = base::Uuid::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, *expected) << text;
    }
}

TEST(UuidParse, RefusalsNameTheFirstFault) {
    const std::string bad_char =
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
    struct Case {
        std::string text;
        std::string reason;
    };
    // Characters are checked before structure, so not-a-uuid is refused for its n and not for its
    // length. Character positions count from 1 and include any brace or prefix: x is at 37 after
    // one brace and at 45 after the nine characters of urn:uuid:. Group indexes count from 0, and
    // a wrong group count is reported ahead of a wrong group length.
    const Case cases[] = {
        {"abc", "invalid length: expected length 32 for simple format, found 3"},
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
        {"not-a-uuid", bad_char + "`n` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", bad_char + "`g` at 36"},
        {"g7e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`g` at 1"},
        {"67e55044-10b1-4z6f-9247-bb680e5fe0c8", bad_char + "`z` at 16"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", bad_char + "`x` at 37"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cx", bad_char + "`x` at 45"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", bad_char + "`\xc3\xa9` at 36"},
        {"{}", "invalid group count: expected 5, found 1"},
        {"urn:uuid:", "invalid group count: expected 5, found 1"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e55044-10b1-426f-9247-bb680e5fe-c8", "invalid group count: expected 5, found 6"},
        {"-7e55044-10b1-426f-9247-bb680e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f9-247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 5"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`U` at 1"},
    };
    for (const auto& c : cases) {
        const auto parsed = base::Uuid::parse(c.text);
        // Reading error() below needs a refusal, so an accepted text ends the test here.
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.reason) << c.text;
    }
}

TEST(UuidParse, TextFormRoundTripsForRandomIds) {
    for (int i = 0; i < 200; ++i) {
        const auto id = base::Uuid::new_v4();
        EXPECT_EQ(base::Uuid::parse(id.to_string()).value(), id);
        EXPECT_EQ(base::Uuid::parse(id.to_simple_string()).value(), id);
    }
}

}  // namespace
