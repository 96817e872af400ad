// End-to-end query parsing: text -> query description, with default fields, default occurrence,
// boosts, fuzzy settings, regex settings and the error that a failed parse reports.
#include "wendex/query/query_parser/query_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "wendex/tokenizer/simple_tokenizer.hpp"
#include "wendex/tokenizer/stop_word_filter.hpp"

namespace wendex::query_parser {
namespace {

using tokenizer::TokenizerManager;

// The record option decides whether phrases can be answered on the field, as they need positions.
TextOptions text_with(RecordOption record, std::string tokenizer = "default") {
    TextOptions o;
    o.indexing = TextFieldIndexing{record, true, TokenizerName(std::move(tokenizer))};
    return o;
}

NumericOptions indexed_numeric() {
    NumericOptions o;
    o.indexed = true;
    return o;
}

// The ids come from the add calls, yet the expected texts below print them as numbers, so the
// order of these calls still matters. The three last text fields differ in what is missing: body
// lacks positions, fast_only and plain lack an index.
struct Fixture {
    Schema schema;
    Field title{0}, year{1}, price{2}, body{3}, attrs{4}, raw_fast{5}, plain{6};
    TokenizerManager manager = TokenizerManager::make_default();

    Fixture() {
        SchemaBuilder b;
        title = b.add_text_field("title", text_with(RecordOption::WithFreqsAndPositions));
        year = b.add_field({"year", FieldType::u64(indexed_numeric())});
        price = b.add_field({"price", FieldType::u64(indexed_numeric())});
        body = b.add_text_field("body", text_with(RecordOption::WithFreqs));
        JsonObjectOptions json;
        json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, {}};
        attrs = b.add_field({"attrs", FieldType::json_object(json)});
        // A fast column without indexing, which does not make the field searchable through this
        // parser: ranges on it are refused.
        TextOptions fast_only;
        fast_only.fast = FastFieldTextOptions::is_enabled(true);
        raw_fast = b.add_text_field("fast_only", fast_only);
        plain = b.add_text_field("plain", TextOptions{});
        schema = std::move(b).build();
    }

    // Each call makes a new parser, so settings changed in one test do not leak into the fixture.
    QueryParser parser(std::vector<Field> defaults) const {
        return QueryParser(schema, std::move(defaults), manager);
    }
};

// Turns both outcomes into one string, so that expected queries and expected errors are compared
// in the same way.
std::string parse_text(const QueryParser& p, std::string_view text) {
    auto q = p.parse(text);
    return q ? q->debug() : "error: " + q.error().to_string();
}

TEST(QueryParser, EmptyTextsGiveTheEmptyQuery) {
    Fixture f;
    auto p = f.parser({f.title});
    EXPECT_EQ(parse_text(p, ""), "EmptyQuery");
    EXPECT_EQ(parse_text(p, " \t "), "EmptyQuery");
    // The default analyzer keeps this word; the stop-word case needs an analyzer of its own
    // further down.
    EXPECT_EQ(parse_text(p, "the"), "TermQuery(Term(field=0, type=Str, \"the\"))");
    // A range open on both sides restricts nothing and is turned into the empty query, not into
    // one that matches all documents.
    EXPECT_EQ(parse_text(p, "price:[* TO *]"), "EmptyQuery");
    EXPECT_EQ(parse_text(p, "\"!!\""), "EmptyQuery");  // a literal without tokens
}

TEST(QueryParser, DefaultOccurrenceAndBooleanShape) {
    Fixture f;
    auto p = f.parser({f.title});
    // By default words are optional, and the minimum of 1 demands that at least one of them
    // matches.
    EXPECT_EQ(parse_text(p, "a b"),
              "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), "
              "(Should, TermQuery(Term(field=0, type=Str, \"b\")))], "
              "minimum_number_should_match: 1 }");
    // The setting acts on later parses of the same parser. With Must clauses each word is required
    // already, so the minimum drops to 0.
    p.set_conjunction_by_default();
    EXPECT_EQ(parse_text(p, "a b"),
              "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=0, type=Str, \"a\"))), "
              "(Must, TermQuery(Term(field=0, type=Str, \"b\")))], "
              "minimum_number_should_match: 0 }");
    // Nested Must lists collapse into the parent.
    EXPECT_EQ(parse_text(p, "+a +(+b +c)"),
              "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=0, type=Str, \"a\"))), "
              "(Must, TermQuery(Term(field=0, type=Str, \"b\"))), "
              "(Must, TermQuery(Term(field=0, type=Str, \"c\")))], "
              "minimum_number_should_match: 0 }");
}

TEST(QueryParser, OnlyExcludingQueriesFail) {
    Fixture f;
    auto p = f.parser({f.title});
    // These forms cover a single exclusion, several, one with a boost and the keyword. None of
    // them names documents to start from, so the parse fails and does not return an empty query.
    for (const char* text : {"-draft", "-a -b", "-a^2", "NOT a"}) {
        EXPECT_EQ(parse_text(p, text), "error: Invalid query: Only excluding terms given") << text;
    }
    // One positive clause is enough, whether required or optional.
    EXPECT_TRUE(p.parse("+a -b"));
    EXPECT_TRUE(p.parse("a -b"));
    // A stop word beside a real term leaves only the term's clause.
    Fixture g;
    // Held in a named vector because the span passed to the filter merely points at its strings.
    const std::vector<std::string> stop_words = {"the"};
    // The analyzer is registered before the parser is built from this manager, so the field's
    // tokenizer name can be resolved.
    g.manager.register_analyzer(
        "stop", tokenizer::TextAnalyzer::builder(tokenizer::SimpleTokenizer{})
                    .filter(tokenizer::StopWordFilter(std::span<const std::string>(stop_words)))
                    .build());
    SchemaBuilder b;
    b.add_text_field("t", text_with(RecordOption::WithFreqsAndPositions, "stop"));
    QueryParser sp(std::move(b).build(), {Field(0)}, g.manager);
    // The filter removes the one token, and a leaf without terms becomes the empty query.
    EXPECT_EQ(parse_text(sp, "the"), "EmptyQuery");
    // The clause of the removed word is gone, but the list around the remaining one stays: this is
    // a Boolean query with one clause, where the text a alone gives a bare term query.
    EXPECT_EQ(parse_text(sp, "the a"),
              "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\")))], "
              "minimum_number_should_match: 1 }");
    // The removed word leaves an empty list, which counts as excluding, so just the exclusion of b
    // is left and the parse fails.
    EXPECT_EQ(parse_text(sp, "the -b"), "error: Invalid query: Only excluding terms given");
    // A boost around the emptied word does not hide that.
    EXPECT_EQ(parse_text(sp, "the^2 -b"), "error: Invalid query: Only excluding terms given");
}

TEST(QueryParser, Boosts) {
    Fixture f;
    auto p = f.parser({f.title});
    // A factor of exactly 1 has no effect on the score and gets no wrapper.
    EXPECT_EQ(parse_text(p, "a^1.0"), "TermQuery(Term(field=0, type=Str, \"a\"))");
    EXPECT_EQ(parse_text(p, "a^2"), "BoostQuery(TermQuery(Term(field=0, type=Str, \"a\")), 2)");
    // A boost that rounds to 1 as a 32-bit float is dropped.
    EXPECT_EQ(parse_text(p, "a^1.00000001"), "TermQuery(Term(field=0, type=Str, \"a\"))");
    // The field's boost applies to each leaf on that field without being written in the query.
    p.set_field_boost(f.title, 3.0f);
    EXPECT_EQ(parse_text(p, "a"), "BoostQuery(TermQuery(Term(field=0, type=Str, \"a\")), 3)");
    // Both boosts are kept and nested, the field's inside and the query's outside; they are not
    // multiplied into a single 6.
    EXPECT_EQ(parse_text(p, "a^2"),
              "BoostQuery(BoostQuery(TermQuery(Term(field=0, type=Str, \"a\")), 3), 2)");
}

TEST(QueryParser, SeveralDefaultFieldsAndHiddenTargetErrors) {
    Fixture f;
    auto p = f.parser({f.title, f.year});
    // Each default field reads the word in its own type, so the same text becomes a string term
    // and a number term.
    EXPECT_EQ(parse_text(p, "2020"),
              "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"2020\"))), "
              "(Should, TermQuery(Term(field=1, type=U64, 2020)))], "
              "minimum_number_should_match: 1 }");
    // The number field cannot read this word. Its error is dropped since the title can, and with
    // one target left there is no Boolean wrapper.
    EXPECT_EQ(parse_text(p, "hello"), "TermQuery(Term(field=0, type=Str, \"hello\"))");
    // With no target left, the first target's error is the parse's error.
    auto only_year = f.parser({f.year, f.price});
    EXPECT_EQ(parse_text(only_year, "x1"),
              "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'");
}

TEST(QueryParser, FieldResolution) {
    Fixture f;
    auto p = f.parser({f.title});
    // An unknown name is an error here because no default field is a JSON object that could take
    // it as a path.
    EXPECT_EQ(parse_text(p, "nope:x"), "error: Field does not exist: 'nope'");
    EXPECT_EQ(parse_text(p, "nope:[1 TO 2]"), "error: Field does not exist: 'nope'");
    // A literal under a text field reports the dotted name as missing, while a range on the same
    // target reports an unsupported path, because leaves and bounds check the path separately.
    EXPECT_EQ(parse_text(p, "title.x:foo"), "error: Field does not exist: 'title.x'");
    EXPECT_EQ(parse_text(p, "title.x:[a TO b]"),
              "error: Unsupported query: Json path is not supported for field title");
    // Without default fields, text that names no field has no target at all.
    EXPECT_EQ(parse_text(f.parser({}), "hello"),
              "error: No default field declared and no field specified in query");
    // An unknown name becomes a path inside an indexed JSON default field.
    auto j = f.parser({f.title, f.attrs});
    // The word goes to the JSON field alone: title is a default field too, but it cannot hold a
    // path.
    EXPECT_EQ(parse_text(j, "color:red"),
              "TermQuery(Term(field=4, type=Json, path=color, type=Str, \"red\"))");
    // Naming the JSON field explicitly leads to the same term as the implicit path above.
    EXPECT_EQ(parse_text(j, "attrs.color:red"),
              "TermQuery(Term(field=4, type=Json, path=color, type=Str, \"red\"))");
}

TEST(QueryParser, PhrasesAndPrefixes) {
    Fixture f;
    auto p = f.parser({f.title});
    // The number after the tilde is the slop, and the words take the positions 0 and 1 that the
    // tokenizer gave them.
    EXPECT_EQ(parse_text(p, "\"quick fox\"~2"),
              "PhraseQuery { field: 0, phrase_terms: [(0, Term(field=0, type=Str, \"quick\")), "
              "(1, Term(field=0, type=Str, \"fox\"))], slop: 2 }");
    // The last word, fo at position 2, becomes the prefix and the two before it must match as
    // whole terms.
    EXPECT_EQ(parse_text(p, "\"quick brown fo\"*"),
              "PhrasePrefixQuery { field: 0, phrase_terms: [(0, Term(field=0, type=Str, "
              "\"quick\")), (1, Term(field=0, type=Str, \"brown\"))], prefix: (2, Term(field=0, "
              "type=Str, \"fo\")), max_expansions: 50 }");
    // With one word there would be no whole term to anchor the prefix, so it is an error and not a
    // plain prefix search.
    EXPECT_EQ(parse_text(p, "\"quick\"*"),
              "error: The phrase '\"quick\"' does not produce at least two terms using the "
              "tokenizer '\"default\"'");
    // The body field records frequencies but no positions, so word order cannot be checked.
    EXPECT_EQ(parse_text(p, "body:\"a b\""),
              "error: The field 'body' does not have positions indexed");
}

TEST(QueryParser, RangesAndSets) {
    Fixture f;
    auto p = f.parser({f.title});
    // The bracket kinds may differ: the square one includes 10, the brace excludes 20.
    EXPECT_EQ(parse_text(p, "price:[10 TO 20}"),
              "RangeQuery { lower: Included(Term(field=2, type=U64, 10)), upper: "
              "Excluded(Term(field=2, type=U64, 20)) }");
    EXPECT_EQ(parse_text(p, "price:>=10"),
              "RangeQuery { lower: Included(Term(field=2, type=U64, 10)), upper: Unbounded }");
    // A comparison with `*` leaves both sides open and so ends like `[* TO *]`.
    EXPECT_EQ(parse_text(p, "price:>*"), "EmptyQuery");
    // One unreadable bound fails the whole parse, even though the other is valid.
    EXPECT_EQ(parse_text(p, "price:[10 TO abc]"),
              "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'");
    // Ranges do not fall back to the default fields, although title is set as one.
    EXPECT_EQ(parse_text(p, "[1 TO 2]"),
              "error: Unsupported query: Range query need to target a specific field.");
    // A set without a field fails in the same way and shares the wording that speaks of ranges.
    EXPECT_EQ(parse_text(p, "IN [a]"),
              "error: Unsupported query: Range query need to target a specific field.");
    // The elements are sorted and the repeated 3 is kept once.
    EXPECT_EQ(parse_text(p, "price:IN [3 1 3 2]"),
              "TermSetQuery { 2: [Term(field=2, type=U64, 1), Term(field=2, type=U64, 2), "
              "Term(field=2, type=U64, 3)] }");
    // An empty set stays a set query without fields; it is not replaced by the empty query as an
    // open range is.
    EXPECT_EQ(parse_text(p, "price:IN []"), "TermSetQuery { }");
    EXPECT_EQ(parse_text(p, "price:IN [1 x]"),
              "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'");
    // Quotes are not range values.
    EXPECT_EQ(parse_text(p, "title:[a TO \"b c\"]"), "error: Syntax Error: title:[a TO \"b c\"]");
    // The tokenizer splits b-c at the hyphen, and a bound of two tokens has no single place in the
    // term order.
    EXPECT_EQ(parse_text(p, "title:[a TO b-c]"),
              "error: Unsupported query: Range query boundary cannot have multiple tokens: b-c "
              "[Term(field=0, type=Str, \"b\"), Term(field=0, type=Str, \"c\")].");
    // A text without tokens gets the same message, here with an empty token list.
    EXPECT_EQ(parse_text(p, "title:[a TO ---]"),
              "error: Unsupported query: Range query boundary cannot have multiple tokens: --- [].");
    EXPECT_EQ(parse_text(p, "fast_only:[a TO b]"), "error: The field 'fast_only' is not declared as indexed");
    EXPECT_EQ(parse_text(p, "plain:[a TO b]"), "error: The field 'plain' is not declared as indexed");
}

TEST(QueryParser, RegexExistsAndFuzzy) {
    Fixture f;
    auto p = f.parser({f.title});
    // Regex queries are off until a caller enables them, and the refusal comes although the
    // pattern is valid.
    EXPECT_EQ(parse_text(p, "title:/ab+/"), "error: Unsupported query: Regex queries are not allowed.");
    EXPECT_EQ(parse_text(p, "title:*"), "error: Unsupported query: Exists queries are not supported.");
    p.set_regex_enabled(true);
    EXPECT_EQ(parse_text(p, "title:/ab+/"), "RegexQuery { field: 0, pattern: /ab+/ }");
    // Like a range, a pattern needs a named field and does not use the defaults.
    EXPECT_EQ(parse_text(p, "/ab+/"),
              "error: Unsupported query: Regex query need to target a specific field.");
    EXPECT_EQ(parse_text(p, "nope:/ab/"), "error: Field does not exist: 'nope'");
    // Even with regexes enabled the target must be a text field, so JSON paths and number fields
    // are turned down, each with a message of its own.
    EXPECT_EQ(parse_text(p, "attrs.x:/ab/"),
              "error: Unsupported query: Regex query does not support json paths.");
    EXPECT_EQ(parse_text(p, "year:/ab/"),
              "error: Unsupported query: Regex query only supported on text fields");
    const auto bad = p.parse("title:/a(/");
    ASSERT_FALSE(bad);
    // The rest of the message depends on the regex compiler, so the test compares just the start:
    // rfind with position 0 finds the text there or nowhere.
    EXPECT_EQ(bad.error().to_string().rfind("Unsupported query: Invalid regex: ", 0), 0u)
        << bad.error().to_string();

    // The setting applies to title alone, and an ordinary word on it then becomes a fuzzy query
    // with distance 2.
    p.set_field_fuzzy(f.title, FuzzySetting{2, true, false});
    EXPECT_EQ(parse_text(p, "hello"),
              "FuzzyTermQuery { term: Term(field=0, type=Str, \"hello\"), distance: 2, "
              "transposition_cost_one: true, prefix: false }");
    // A lone `*` selects all documents and is not changed by the fuzzy setting. After a field
    // name, as in `title:*` above, it is an exists query, which is unsupported.
    EXPECT_EQ(parse_text(p, "*"), "AllQuery");
}

TEST(QueryParser, SyntaxErrorCarriesTheWholeText) {
    Fixture f;
    auto p = f.parser({f.title});
    // The message repeats the text as given, including the outer spaces.
    EXPECT_EQ(parse_text(p, "  a AND  "), "error: Syntax Error:   a AND  ");
    // Deep nesting ends in an ordinary syntax error and not in exhausted stack space.
    EXPECT_EQ(parse_text(p, std::string(500, '(')), "error: Syntax Error: " + std::string(500, '('));
}

TEST(QueryParser, ErrorsFollowLeafOrder) {
    Fixture f;
    auto p = f.parser({f.title});
    // Both leaves are wrong, and the leftmost one determines the error; swapping them below swaps
    // the result.
    EXPECT_EQ(parse_text(p, "nope:a year:x"), "error: Field does not exist: 'nope'");
    EXPECT_EQ(parse_text(p, "year:x nope:a"),
              "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'");
    // The unreadable number is reported before the complaint that the query merely excludes.
    EXPECT_EQ(parse_text(p, "-year:x"),
              "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'");
}

// Random mixtures of tokens through the whole parser never crash, and one parser serves
// several threads.
TEST(QueryParser, RandomTextsOnSharedParser) {
    Fixture f;
    // All settings are made before the threads start, since the threads share this one parser and
    // from then on just call parse.
    auto p = f.parser({f.title, f.attrs});
    p.set_regex_enabled(true);
    static const std::vector<std::string> tokens = {
        "a", "2020", " ", "(", ")", "AND ", "OR ", "NOT ", "IN [", "]", "[1 TO 2]", "\"x y\"",
        "*", "~1", "^2", ":", "-", "+", "/a.b/", "title:", "year:", "attrs.k:", "price:>", "é",
        "\"q\"*", "\xff"};
    // The generator and the text are local to each call, so the threads share nothing but the
    // parser and the constant token list.
    auto run = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 3000; ++i) {
            std::string text;
            const int len = static_cast<int>(rng() % 10);
            for (int k = 0; k < len; ++k) {
                if (rng() % 8 == 0) {
                    text.push_back(static_cast<char>(rng() % 256));  // any byte, NUL included
                } else {
                    text += tokens[rng() % tokens.size()];
                }
            }
            auto q = p.parse(text);
            if (q) {
                (void)q->debug();
            } else {
                // A random text may well fail, but the failure has to carry a message.
                EXPECT_FALSE(q.error().to_string().empty());
            }
        }
    };
    std::vector<std::thread> threads;
    // Seeds 1 to 4 give each thread its own sequence of 3000 texts, 12000 in all.
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back(run, t + 1);
    // Joining here keeps the parser and the lambda alive until the last thread has finished;
    // destroying a joinable thread would also end the process.
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace wendex::query_parser
