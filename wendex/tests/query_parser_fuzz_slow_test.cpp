// Long randomized run of the grammar and the query parser over arbitrary bytes and mixtures of
// the grammar's tokens (the fast suites run a short version): nothing crashes, results are
// deterministic, and deep nesting always fails cleanly.
#include <gtest/gtest.h>

#include <random>

#include "wendex/query-grammar/query_grammar.hpp"
#include "wendex/query/query_parser/query_parser.hpp"

namespace wendex::query_parser {
namespace {

// The schema mixes a text field, an i64 field and a JSON field so that the same random input can
// be read as words, numbers and JSON paths.
TEST(QueryParserFuzz, RandomTextsThroughGrammarAndParser) {
    SchemaBuilder b;
    TextOptions text;
    text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, {}};
    const Field title = b.add_text_field("title", text);
    NumericOptions num;
    num.indexed = true;
    num.fast = true;
    b.add_field({"n", FieldType::i64(num)});
    JsonObjectOptions json;
    json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, {}};
    const Field attrs = b.add_field({"attrs", FieldType::json_object(json)});
    // With title and attrs as defaults, a bare word is tried against both a text and a JSON
    // target.
    QueryParser parser(std::move(b).build(), {title, attrs},
                       tokenizer::TokenizerManager::make_default());
    // Without this switch a `/a+/` token would be refused before its pattern is compiled.
    parser.set_regex_enabled(true);

    static const std::vector<std::string> tokens = {
        "a", "Bc", "42", "-7", "1.5", " ", "\t", "\n", "(", ")", "AND ", "OR ", "NOT ", "IN ",
        "[", "]", "{", "}", " TO ", "\"", "'", "\\", "*", "~", "~3", "^", "^2.5", ":", "-", "+",
        "/", "/a+/", ">=", "<", ">", "title:", "n:", "attrs.x:", "x.y:", "\u00a0", "\u3000",
        "é", "true", "2024-05-01T00:00:00Z", "\xff", "\xc3", "\xe2\x80"};
    // The fixed seed makes a failing round reproducible.
    std::mt19937_64 rng(987654321);
    for (int round = 0; round < 300000; ++round) {
        std::string input;
        const int len = static_cast<int>(rng() % 24);
        for (int i = 0; i < len; ++i) {
            // About one piece in ten is a raw byte, NUL and broken UTF-8 included.
            if (rng() % 10 == 0) {
                input.push_back(static_cast<char>(rng() % 256));
            } else {
                input += tokens[rng() % tokens.size()];
            }
        }
        // Rounds 0, 1000, 2000 and so on get up to 399 opening parentheses.
        if (round % 1000 == 0) {  // now and then a deep prefix
            input = std::string(rng() % 400, '(') + input;
        }
        // Two parses of one text must agree on success and, if they succeed, on the whole tree.
        const auto grammar_a = query_grammar::parse_query(input);
        const auto grammar_b = query_grammar::parse_query(input);
        ASSERT_EQ(grammar_a.has_value(), grammar_b.has_value()) << input;
        if (grammar_a) {
            ASSERT_TRUE(*grammar_a == *grammar_b) << input;
        }
        const auto parsed = parser.parse(input);
        // A text the grammar refuses must fail in the parser too. The reverse is not required,
        // because well-formed text can still fail on field types.
        if (!grammar_a) {
            ASSERT_FALSE(parsed) << input;
            ASSERT_EQ(parsed.error().to_string(), "Syntax Error: " + input);
        } else if (parsed) {
            (void)parsed->debug();
        }
    }
}

}  // namespace
}  // namespace wendex::query_parser
