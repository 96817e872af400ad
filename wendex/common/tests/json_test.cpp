// The engine's JSON reader and writer: syntax, positions of errors, record decoding (object and
// array forms, duplicates, unknown members), typed reads and the two written layouts.
#include <gtest/gtest.h>

#include <algorithm>

#include "wendex/common/json.hpp"

namespace wendex::json {
namespace {

std::string parse_error(std::string_view text) {
    auto r = parse(text);
    // EXPECT is used since ASSERT cannot return from a function with a result. If the text parses
    // after all, the empty string returned keeps the error from being read.
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().to_string();
}

TEST(JsonParseTest, ValuesAndEscapes) {
    auto v = parse(R"( {"a": [1, -2, 1.5, true, null, "x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"]} )");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    ASSERT_EQ(v->type, Type::Object);
    const Value& items = v->members.at(0).value;
    ASSERT_EQ(items.items.size(), 6u);
    EXPECT_EQ(items.items[0].uint_value, 1u);
    EXPECT_EQ(items.items[1].int_value, -2);
    EXPECT_EQ(items.items[2].number_kind, NumberKind::Float);
    EXPECT_TRUE(items.items[3].boolean);
    EXPECT_TRUE(items.items[4].is_null());
    EXPECT_EQ(items.items[5].string, "x\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    // This is 2^64, one more than a u64 holds: the number turns into a float instead of failing.
    auto big = parse("18446744073709551616");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->number_kind, NumberKind::Float);
}

TEST(JsonParseTest, SyntaxErrorsWithLineAndColumn) {
    const struct {
        std::string_view text;
        std::string message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"{\"a\":1}\n{}", "trailing characters at line 2 column 1"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\n  \"a\": 1,\n", "EOF while parsing an object at line 3 column 0"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
    };
    // Columns count from 1 and point at the offending byte: in the third case x is the ninth byte.
    // A newline starts the next line at column 0, so a text that ends right after one reports
    // column 0.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
    auto eof = parse("[1, 2");
    ASSERT_FALSE(eof.has_value());
    // is_eof tells a text that stopped too early from one that is wrong, so trailing characters do
    // not count as such.
    EXPECT_TRUE(eof.error().is_eof());
    EXPECT_FALSE(parse("[1] 2").error().is_eof());
}

TEST(JsonParseTest, NestingLimit) {
    // Depth 128 is the last one accepted, and one more bracket is refused.
    EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).has_value());
    auto deep = parse(std::string(129, '[') + std::string(129, ']'));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(JsonTypedReadTest, IntegersAndTypes) {
    const struct {
        std::string_view text;
        std::string error;
    } cases[] = {
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
        {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 1"},
        {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 1"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 1"},
        {" \"7\"", "invalid type: string \"7\", expected u32 at line 1 column 2"},
        {"null", "invalid type: null, expected u32 at line 1 column 1"},
        {"[]", "invalid type: sequence, expected u32 at line 1 column 1"},
        {"{}", "invalid type: map, expected u32 at line 1 column 1"},
    };
    // Each text is valid JSON, so parse must succeed and the refusal comes from the typed read.
    // The position is that of the value, not of the text: the quoted 7 after one space is at
    // column 2. Floats are refused even when whole, and 1e3 is shown as 1000.0.
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v.has_value());
        auto r = as_u32(*v);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(*as_u32(*parse("4294967295")), 4294967295u);
    // The largest u64 must come through exactly, which a detour through double would not allow.
    EXPECT_EQ(*as_u64(*parse("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(as_bool(*parse("1")).error().message(), "invalid type: integer `1`, expected a boolean");
}

TEST(JsonRecordTest, ObjectFormSkipsUnknownAndRefusesDuplicates) {
    auto v = parse("{\"b\": 2, \"x\": {\"deep\": [1]}, \"a\": 1}");
    ASSERT_TRUE(v.has_value());
    // The list of names sets the indices used below, whatever the order in the text: index 0 is
    // "a" although "b" comes first.
    auto rec = Record::open(*v, "struct AB", {"a", "b", "c"});
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec->required(0))->uint_value, 1u);
    EXPECT_EQ((*rec->required(1))->uint_value, 2u);
    // An absent member is a null pointer from get but an error from required. That error points at
    // the closing brace of the object, column 36 here.
    EXPECT_EQ(rec->get(2), nullptr);
    EXPECT_EQ(rec->required(2).error().to_string(), "missing field `c` at line 1 column 36");

    auto dup = parse("{\"a\": 1,\n \"a\": 2}");
    auto dup_rec = Record::open(*dup, "struct AB", {"a"});
    ASSERT_FALSE(dup_rec.has_value());
    EXPECT_EQ(dup_rec.error().to_string(), "duplicate field `a` at line 2 column 4");
    // A repeated unknown member is not refused.
    EXPECT_TRUE(Record::open(*parse("{\"z\":1,\"z\":2}"), "struct AB", {"a"}).has_value());
}

TEST(JsonRecordTest, ArrayFormAndWrongType) {
    auto v = parse("[1, 2]");
    auto rec = Record::open(*v, "struct ABC", {"a", "b", "c"});
    // A short array still opens; the lack shows only when a missing element is required. An array
    // with too many elements is refused by open itself.
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->is_array_form());
    EXPECT_EQ(rec->required(2).error().message(),
              "invalid length 2, expected struct ABC with 3 elements");
    auto extra = Record::open(*parse("[1, 2, 3, 4]"), "struct ABC", {"a", "b", "c"});
    ASSERT_FALSE(extra.has_value());
    EXPECT_EQ(extra.error().message(), "invalid length 4, expected fewer elements in array");
    // With arrays disallowed, the same value that opened above is an error of type, not of length.
    auto no_array = Record::open(*v, "struct ABC", {"a"}, /*allow_array=*/false);
    EXPECT_EQ(no_array.error().message(), "invalid type: sequence, expected struct ABC");
    auto wrong = Record::open(*parse("true"), "struct ABC", {"a"});
    EXPECT_EQ(wrong.error().message(), "invalid type: boolean `true`, expected struct ABC");
}

TEST(JsonErrorTest, DebugForm) {
    const Error e(ErrorCategory::Data, "missing field `x`", {3, 1});
    EXPECT_EQ(e.debug(), "Error(\"missing field `x`\", line: 3, column: 1)");
}

void write_sample(Writer& w) {
    w.begin_object();
    w.key("a");
    w.begin_object();
    w.key("s");
    w.string("q\"\\\b\t\n\f\r\x01\x1f\x7f/é");
    w.key("n");
    w.u64(7);
    w.end_object();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("list");
    w.begin_array();
    w.boolean(false);
    w.null();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.end_object();
}

TEST(JsonWriterTest, PrettyAndCompactLayouts) {
    Writer pretty(true);
    write_sample(pretty);
    // Empty containers stay on one line even in the pretty layout, both as a member and as an
    // array element.
    EXPECT_EQ(pretty.text(),
              "{\n"
              "  \"a\": {\n"
              "    \"s\": \"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é\",\n"
              "    \"n\": 7\n"
              "  },\n"
              "  \"empty\": [],\n"
              "  \"list\": [\n"
              "    false,\n"
              "    null,\n"
              "    {}\n"
              "  ]\n"
              "}");
    Writer compact(false);
    write_sample(compact);
    EXPECT_EQ(compact.text(),
              "{\"a\":{\"s\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é\",\"n\":7},"
              "\"empty\":[],\"list\":[false,null,{}]}");
    // Round trip through the reader and the value writer.
    auto parsed = parse(pretty.text());
    ASSERT_TRUE(parsed.has_value());
    // Equal text after the round trip requires the parsed tree to keep member order and the writer
    // to choose the same escapes again.
    Writer again(true);
    again.value(*parsed);
    EXPECT_EQ(again.text(), pretty.text());
}

}  // namespace
}  // namespace wendex::json

namespace wendex::json {
namespace {

// Damaged texts (truncations, flipped bytes, random bytes) never fault: they parse or are
// refused with an error whose position lies within the text.
TEST(JsonRobustnessTest, DamagedTextsAreRefusedCleanly) {
    const std::string base_text =
        "{\n  \"a\": [1, -2, 3.5e2, true, null, \"s\\u00e9\\n\"],\n  \"b\": {\"c\": [[], {}]}\n}";
    // A fixed start value makes each run test the same texts, so a failure can be repeated. It
    // must not be zero, as the shifts and XORs below would then yield zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text = base_text;
        switch (round % 3) {
            // The + 1 lets the cut fall anywhere from the empty text to the whole, undamaged one.
            case 0: text.resize(next() % (text.size() + 1)); break;
            case 1:
                // Three bytes are overwritten with arbitrary values, so invalid UTF-8 can occur. A
                // position may be hit twice.
                for (int k = 0; k < 3; ++k) text[next() % text.size()] = static_cast<char>(next());
                break;
            default: {
                text.assign(next() % 40, '\0');
                // Drawing from characters that JSON uses gets the parser further than arbitrary
                // bytes would. The literal has 33 characters; the modulus must match it when it
                // changes, or the terminating zero could be picked.
                for (char& c : text) c = "{}[]\",:-0123456789.eEtrufalsn \\u\n"[next() % 33];
            }
        }
        auto parsed = parse(text);
        // A damaged text may still be valid, so success is accepted without further checks.
        if (!parsed) {
            // A text with n newlines has n + 1 lines, counting an empty one after a final newline,
            // where an error at the end may be reported.
            const std::size_t lines = 1 + std::count(text.begin(), text.end(), '\n');
            EXPECT_LE(parsed.error().line(), lines) << text;
        }
    }
}

}  // namespace
}  // namespace wendex::json
