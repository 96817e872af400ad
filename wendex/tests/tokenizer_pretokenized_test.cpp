// Pre-tokenized text: its stream and its JSON form.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "wendex/tests/tokenizer_test_util.hpp"
#include "wendex/tokenizer/tokenized_string.hpp"

namespace wendex::tokenizer {
namespace {

// The text mixes characters that JSON must escape, namely quotes, backslash, newline and U+0001,
// with ones that stay as they are, namely slash, DEL and é. The last token carries the largest
// std::size_t values and an empty text.
PreTokenizedString sample() {
    return PreTokenizedString{
        "Hello \"quoted\" \\ path/ \x7F\x01 caf\xC3\xA9\n",
        {tok(0, 5, 0, "hello"), Token{7, 13, 1, "quoted\t\b\f\r", 2},
         Token{~std::size_t{0}, 0, ~std::size_t{0}, "", 0}},
    };
}

TEST(PreTokenizedJsonTest, WrittenFormIsCompactAndExact) {
    PreTokenizedString value{"a\"b", {tok(0, 2, 0, "hi"), Token{3, 4, 5, "x\x1f/", 1}}};
    EXPECT_EQ(pre_tokenized_to_json(value),
              R"({"text":"a\"b","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi",)"
              R"("position_length":1},{"offset_from":3,"offset_to":4,"position":5,"text":"x\u001f/",)"
              R"("position_length":1}]})");
    // An empty value still writes both members, as the reader demands them.
    EXPECT_EQ(pre_tokenized_to_json(PreTokenizedString{}), R"({"text":"","tokens":[]})");
}

TEST(PreTokenizedJsonTest, RoundTrip) {
    for (const PreTokenizedString& value : {sample(), PreTokenizedString{}, PreTokenizedString{"x", {}}}) {
        const std::string json = pre_tokenized_to_json(value);
        auto read = pre_tokenized_from_json(json);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(read.has_value()) << read.error().to_string() << " in " << json;
        EXPECT_EQ(*read, value);
        // Writing the value read back must give the same string, which checks more than equality
        // of the values.
        EXPECT_EQ(pre_tokenized_to_json(*read), json);
    }
    const std::string written = pre_tokenized_to_json(sample());
    EXPECT_NE(written.find("\"text\":\"Hello \\\"quoted\\\" \\\\ path/ \x7F\\u0001 caf\xC3\xA9\\n\""),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("\"text\":\"quoted\\t\\b\\f\\r\""), std::string::npos) << written;
    // 18446744073709551615 is 2^64 - 1, the unset position value; it must appear as a plain
    // integer, with no sign or exponent.
    EXPECT_NE(written.find("\"offset_from\":18446744073709551615"), std::string::npos) << written;
}

// The reader accepts more than the writer produces: members in any order, unknown members of any
// shape, and arrays in place of objects. It does not check tokens against the text, so offsets 90
// to 99 on the two-byte text "ab" are read as given.
TEST(PreTokenizedJsonTest, LiberalReading) {
    struct Case {
        const char* name;
        const char* json;
        PreTokenizedString expected;
    };
    // In array form the place decides the meaning: offset_from, offset_to, position, text,
    // position_length for a token, and text, tokens for the whole value.
    const std::vector<Case> cases = {
        {"members reversed", R"({"tokens":[],"text":"t"})", {"t", {}}},
        {"unknown members at both levels",
         R"({"extra":{"deep":[1,2,{"x":null}]},"text":"t","tokens":[{"position_length":1,"zzz":[],)"
         R"("text":"hi","position":0,"offset_to":2,"offset_from":0}],"more":-1.5})",
         {"t", {tok(0, 2, 0, "hi")}}},
        {"token as array", R"({"text":"hi","tokens":[[0,2,0,"hi",1]]})", {"hi", {tok(0, 2, 0, "hi")}}},
        {"value as array", R"(["hi",[[0,2,0,"hi",1]]])", {"hi", {tok(0, 2, 0, "hi")}}},
        {"whitespace between elements and after", " {\n\t\"text\" : \"\" ,\r\"tokens\":[ ] } \n\t", {"", {}}},
        {"largest numbers", R"(["",[[18446744073709551615,0,18446744073709551615,"",0]]])",
         {"", {Token{~std::size_t{0}, 0, ~std::size_t{0}, "", 0}}}},
        {"decreasing positions, offsets beyond the text", R"(["ab",[[90,99,5,"x",1],[0,1,2,"y",3]]])",
         {"ab", {Token{90, 99, 5, "x", 1}, Token{0, 1, 2, "y", 3}}}},
    };
    for (const auto& c : cases) {
        auto read = pre_tokenized_from_json(c.json);
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().to_string();
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

TEST(PreTokenizedJsonTest, RefusedInputs) {
    struct Case {
        const char* name;
        std::string json;
        std::string message;  // the reader's error text, position included
    };
    // This token deliberately lacks position_length, so one case can close it at once and another
    // can add a second text member first.
    const std::string token = R"("offset_from":0,"offset_to":2,"position":0,"text":"hi")";
    // A wrong value is reported at its first character, a duplicate at the end of the repeated
    // key, and a missing field at the closing brace. For the first case 22 characters come before
    // the token's members and these take 54, so the brace is column 77. Whole numbers written as
    // 1.0 or 1e2 are refused as floating point.
    const std::vector<Case> cases = {
        {"missing position_length", R"({"text":"","tokens":[{)" + token + "}]}",
         "missing field `position_length` at line 1 column 77"},
        {"text twice", R"({"text":"","tokens":[{)" + token + R"(,"text":"x","position_length":1}]})",
         "duplicate field `text` at line 1 column 83"},
        {"missing tokens", R"({"text":""})", "missing field `tokens` at line 1 column 11"},
        {"text twice at the top", R"({"text":"","text":"","tokens":[]})", "duplicate field `text` at line 1 column 17"},
        {"negative offset", R"(["",[[-1,2,0,"hi",1]]])", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
        {"fraction offset", R"(["",[[1.0,2,0,"hi",1]]])",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 7"},
        {"exponent offset", R"(["",[[1e2,2,0,"hi",1]]])",
         "invalid type: floating point `100.0`, expected u64 at line 1 column 7"},
        {"too large", R"(["",[[18446744073709551616,2,0,"hi",1]]])", ""},
        {"string for a number", R"(["",[["0",2,0,"hi",1]]])",
         "invalid type: string \"0\", expected u64 at line 1 column 7"},
        {"number for a string", R"([5,[]])", "invalid type: integer `5`, expected a string at line 1 column 2"},
        {"short token array", R"(["",[[0,2,0,"hi"]]])",
         "invalid length 4, expected struct Token with 5 elements at line 1 column 17"},
        {"long value array", R"(["",[],1])", "invalid length 3, expected fewer elements in array at line 1 column 9"},
        {"neither object nor array", R"("text")", "invalid type: string \"text\", expected struct PreTokenizedString at line 1 column 1"},
        {"trailing characters", R"(["",[]] x)", "trailing characters at line 1 column 9"},
        {"malformed", R"({"text":"",)", ""},
        {"too deep", std::string(200, '[') + std::string(200, ']'), ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        auto read = pre_tokenized_from_json(c.json);
        ASSERT_FALSE(read.has_value()) << c.name;
        // An empty message means that only the refusal is required and the wording is left open.
        if (!c.message.empty()) {
            EXPECT_EQ(read.error().to_string(), c.message) << c.name;
        }
    }
}

TEST(PreTokenizedStreamTest, ReplaysStoredTokensInOrder) {
    PreTokenizedString value{"ab", {Token{90, 99, 5, "x", 1}, Token{0, 1, 2, "y", 3}}};
    PreTokenizedStream stream(value);
    std::vector<Token> seen;
    // process() runs the stream to its end, so the advance() calls after it must report
    // exhaustion. The tokens arrive in stored order, with position 5 before position 2, and are
    // neither sorted nor renumbered.
    stream.process([&](const Token& t) { seen.push_back(t); });
    EXPECT_EQ(seen, value.tokens);
    EXPECT_FALSE(stream.advance());
    EXPECT_FALSE(stream.advance());

    // The second stream is made from the same value, which the first one must have left complete.
    PreTokenizedStream edit(value);
    ASSERT_TRUE(edit.advance());
    edit.token_mut().text = "changed";
    EXPECT_EQ(edit.token().text, "changed");

    // The text alone yields nothing; without stored tokens the stream is at its end from the
    // start.
    PreTokenizedStream empty(PreTokenizedString{"text", {}});
    EXPECT_FALSE(empty.advance());
    EXPECT_EQ(empty.next(), nullptr);
}

// Faults are logged before the process stops; the death tests route the log to stderr.
void log_to_stderr() {
    // EXPECT_DEATH compares its pattern with the child's stderr, so a message sent to another sink
    // would not be found. The text is printed by explicit length because it comes with a size and
    // need not end in NUL.
    base::log::set_sink(std::make_shared<const base::log::Sink>([](const base::log::Record& r) {
                            std::fprintf(stderr, "%.*s\n", static_cast<int>(r.message.size()),
                                         r.message.data());
                        }),
                        base::log::Level::Error);
}

TEST(PreTokenizedStreamDeathTest, TokenBeforeAdvanceOrAfterEndIsAFault) {
    // In this style the child runs the test binary anew up to the death statement instead of
    // continuing straight from a fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The braces run in the child process, so the changed log sink does not reach the parent or
    // later tests. The pattern is a regular expression, hence the escaped dots and parentheses.
    EXPECT_DEATH(
        {
            log_to_stderr();
            PreTokenizedStream stream(PreTokenizedString{"a", {tok(0, 1, 0, "a")}});
            (void)stream.token();
        },
        "TokenStream not initialized\\. You should call advance\\(\\) at least once\\.");
    // Here advance() has been called, so the first fault does not apply; with no stored tokens,
    // index 0 is already outside the list of length 0.
    EXPECT_DEATH(
        {
            log_to_stderr();
            PreTokenizedStream stream(PreTokenizedString{"a", {}});
            (void)stream.advance();
            (void)stream.token_mut();
        },
        "index out of bounds: the len is 0 but the index is 0");
}

}  // namespace
}  // namespace wendex::tokenizer
