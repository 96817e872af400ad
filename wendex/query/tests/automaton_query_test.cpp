// Fuzzy, regex and term-set queries on real segments: documents against brute force over the
// source words (Levenshtein / OSA distances, the regex's whole-term match), constant scores,
// deleted documents (left out by count only), JSON path prefixes, explanations, errors and
// Debug texts.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "wendex/fst/tests/levenshtein_oracle.hpp"
#include "wendex/query/automaton_queries.hpp"
#include "wendex/query/automaton_weight.hpp"
#include "wendex/query/boolean_query/parsed_query.hpp"
#include "wendex/query/query_parser/query_parser.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// The tests share one setup: a schema whose field numbers are these constants, and a Fixture that
// writes one document per body string into a single segment in a RAM index, deletes some on
// request and opens a reader. A test then builds a query, turns it into an unscored weight and
// compares the documents or scores of its scorer with a brute-force or hand-written answer. The
// constants must follow the order in which make_schema() adds the fields, since the terms and
// documents address fields by number alone.
constexpr std::uint32_t kBody = 0, kTitle = 1, kStored = 2, kNumber = 3, kJson = 4;

// The additions run in the order of the constants above; a field inserted in between would shift
// the numbers after it. "title" and the JSON texts use the raw tokenizer, "body" is split into
// words, and "stored" has no indexing at all, so that a query on it can be refused.
Schema make_schema() {
    SchemaBuilder builder;
    const TextFieldIndexing raw{RecordOption::WithFreqs, true, TokenizerName::raw()};
    builder.add_text_field("body", TextOptions{TextFieldIndexing{RecordOption::WithFreqs, true, {}}, false, {}, false});
    builder.add_text_field("title", TextOptions{raw, false, {}, false});
    builder.add_text_field("stored", TextOptions{std::nullopt, true, {}, false});
    builder.add_field({"number", FieldType::u64(NumericOptions{true, false, false, false})});
    JsonObjectOptions json;
    json.indexing = raw;
    builder.add_field({"json", FieldType::json_object(json)});
    return std::move(builder).build();
}

// The members initialise in declaration order, so the schema must stay above the index that is
// built from it.
struct Fixture {
    Schema schema = make_schema();
    WendexIndex index = testing::ram_index(schema);
    std::shared_ptr<const SegmentReader> reader;
    // These are split at whitespace, not by the index's tokenizer. Bodies should therefore be
    // plain lowercase words, which both ways of splitting treat alike.
    std::vector<std::vector<std::string>> words;  // per document, its body words
    std::vector<std::string> titles;

    // Documents of body words and titles; the documents in `deleted` are deleted.
    Fixture(std::vector<std::string> bodies, std::vector<std::string> title_texts, const std::set<DocId>& deleted = {})
        : titles(std::move(title_texts)) {
        std::vector<Document> docs(bodies.size());
        for (std::size_t d = 0; d < docs.size(); ++d) {
            docs[d].add_entry(Field(kBody), ValueView::str(bodies[d]));
            // The titles may be fewer than the bodies. A document beyond them gets no title entry,
            // while its JSON "t" still exists as an empty string.
            if (d < titles.size()) docs[d].add_entry(Field(kTitle), ValueView::str(titles[d]));
            docs[d].add_entry(Field(kNumber), ValueView::u64(d));
            // One JSON field holds a string path "t" and a number path "n", so tests can check
            // that a query keeps to one path and to string values.
            docs[d].add_entry(Field(kJson), OwnedValue::object({{"t", OwnedValue::str(d < titles.size() ? titles[d] : "")},
                                                                {"n", OwnedValue::u64(d)}})
                                                .view());
            std::istringstream in(bodies[d]);
            words.emplace_back();
            for (std::string w; in >> w;) words.back().push_back(w);
        }
        Segment segment = testing::write_segment(index, std::move(docs));
        if (!deleted.empty()) {
            // There is one flag per document, indexed by DocId, which here is the position in
            // `bodies`; an id in `deleted` must be below that size.
            std::vector<bool> flags(bodies.size());
            for (DocId d : deleted) flags[d] = true;
            segment = testing::delete_docs(index, segment, flags);
        }
        // The reader is opened last, because deleting replaces `segment` and the reader has to see
        // the result.
        reader = testing::open_reader(segment);
    }

    // Unscored mode needs no segment statistics. A refused query is recorded as a test failure and
    // gives null, so tests that expect an error call the query's own weight() instead.
    std::unique_ptr<Weight> weight(const SearchQuery& q) const {
        auto w = q.weight(ScoringMode::unscored(schema));
        EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().to_string());
        return w ? std::move(*w) : nullptr;
    }
    // A new scorer already stands on its first document, hence doc() before the first advance().
    // The score is read while the scorer is still on that document. Deleted documents appear here,
    // as the scorer does not filter them.
    std::vector<std::pair<DocId, Score>> hits(const Weight& w, float boost = 1.0f) const {
        std::vector<std::pair<DocId, Score>> out;
        auto scorer = w.scorer(*reader, boost);
        EXPECT_TRUE(scorer.has_value());
        for (DocId d = (*scorer)->doc(); d != kTerminated; d = (*scorer)->advance()) out.emplace_back(d, (*scorer)->score());
        return out;
    }
    std::vector<DocId> docs(const SearchQuery& q) const {
        std::vector<DocId> out;
        for (auto [d, s] : hits(*weight(q))) out.push_back(d);
        return out;
    }
};

// Each char becomes one code point, which is right for ASCII only; a multi-byte character would
// count as several edits.
std::u32string u32(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// Short words over four letters make small distances common, so the queries have both matches and
// near misses to tell apart. The expected answer is computed from the same bodies, so it holds
// whatever words the generator yields.
TEST(FuzzyTermQuery, DocumentsMatchBruteForceDistances) {
    std::mt19937 rng(5);
    const std::string alphabet = "abcd";
    const auto word = [&] {
        // The length is 1 to 5, never 0.
        std::string w(1 + rng() % 5, 'a');
        for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
        return w;
    };
    std::vector<std::string> bodies;
    for (int d = 0; d < 300; ++d) bodies.push_back(word() + " " + word());
    const Fixture f(bodies, {});
    // Each of the 15 texts runs with 3 distances, both transposition rules and both prefix modes:
    // 12 queries a round, 180 in all.
    for (int round = 0; round < 15; ++round) {
        const std::string text = word();
        for (std::uint8_t distance = 0; distance <= 2; ++distance) {
            for (bool osa : {false, true}) {
                for (bool prefix : {false, true}) {
                    const FuzzyTermQuery q(Term::from_field_text(Field(kBody), text), distance, osa, prefix);
                    std::vector<DocId> expected;
                    for (DocId d = 0; d < f.words.size(); ++d) {
                        // A document counts once even if both its words match. The ids are
                        // collected in ascending order, the order of the scorer, so the vectors
                        // compare directly.
                        bool any = false;
                        for (const auto& w : f.words[d]) {
                            const int dist = prefix ? fst::testing::prefix_distance(u32(w), u32(text), osa)
                                                    : fst::testing::edit_distance(u32(w), u32(text), osa);
                            any = any || dist <= distance;
                        }
                        if (any) expected.push_back(d);
                    }
                    ASSERT_EQ(f.docs(q), expected) << q.debug();
                }
            }
        }
    }
}

TEST(FuzzyTermQuery, RefusedTermsAndDistances) {
    const Fixture f({"a"}, {"x"});
    const ScoringMode mode = ScoringMode::unscored(f.schema);
    const auto error_of = [&](const FuzzyTermQuery& q) {
        auto w = q.weight(mode);
        EXPECT_FALSE(w.has_value());
        // A query that is wrongly accepted gives an empty text, so the comparison with the message
        // fails as well.
        return w ? std::string() : *w.error().text();
    };
    EXPECT_EQ(error_of(FuzzyTermQuery(Term::from_field_text(Field(kBody), "a"), 3, true)),
              "Levenshtein distance of 3 is not allowed. Choose a value less than 3");
    EXPECT_EQ(error_of(FuzzyTermQuery(Term::from_field_u64(Field(kNumber), 7), 1, true)),
              "The fuzzy term query requires a string term.");
    // The number is wrapped under a JSON path, so the refusal must look at the type of the inner
    // value, not only at the field; the message names that type.
    EXPECT_EQ(error_of(FuzzyTermQuery(Term::from_json_leaf(Field(kJson), "n", Term::from_field_u64(Field(kJson), 0)), 1, true)),
              "The fuzzy term query requires a string path type for a json term. Found U64");
    EXPECT_EQ(FuzzyTermQuery(Term::from_field_text(Field(kBody), "ab"), 1, true, false).debug(),
              "FuzzyTermQuery { term: " + Term::from_field_text(Field(kBody), "ab").debug() +
                  ", distance: 1, transposition_cost_one: true, prefix: false }");
}

// The JSON path prefix keeps the walk on one path: "t" values only, never "n" or other paths.
TEST(FuzzyTermQuery, JsonTermsStayOnTheirPath) {
    const Fixture f({"a", "b", "c"}, {"hello", "help", "world"});
    const Term helo = Term::from_json_leaf(Field(kJson), "t", Term::from_field_text(Field(kJson), "helo"));
    // "helo" becomes "hello" by one insertion and "help" by one substitution; "world" is further
    // away than 1.
    EXPECT_EQ(f.docs(FuzzyTermQuery(helo, 1, true)), (std::vector<DocId>{0, 1}));
    // "hello" does exist under "t", so a match here would mean the walk had left path "u".
    const Term other = Term::from_json_leaf(Field(kJson), "u", Term::from_field_text(Field(kJson), "hello"));
    EXPECT_TRUE(f.docs(FuzzyTermQuery(other, 1, true)).empty());
}

// With distance 1 from "apple", "apply" matches by one substitution and "maple" does not, as it
// needs two. Doc 3 matches through the first of its two words.
TEST(AutomatonWeight, ConstantScoresDeletesAndExplanations) {
    const Fixture f({"apple", "apply", "maple", "apple pie"}, {}, {1});
    const FuzzyTermQuery q(Term::from_field_text(Field(kBody), "apple"), 1, true);
    const auto w = f.weight(q);
    // The score is the boost itself, whatever the distance: "apply" gets 2.5 just like the exact
    // "apple". Doc 1 is listed although it is deleted.
    EXPECT_EQ(f.hits(*w, 2.5f), (std::vector<std::pair<DocId, Score>>{{0, 2.5f}, {1, 2.5f}, {3, 2.5f}}));
    auto count = w->count(*f.reader);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 2u);  // doc 1 is deleted
    std::vector<std::pair<DocId, Score>> each;
    ASSERT_TRUE(w->for_each(*f.reader, [&](DocId d, Score s) { each.emplace_back(d, s); }).has_value());
    EXPECT_EQ(each, (std::vector<std::pair<DocId, Score>>{{0, 1.0f}, {1, 1.0f}, {3, 1.0f}}));
    int calls = 0;
    // The constant score 1.0 is not above the threshold 1.0, so the callback must not run. Its
    // return value would be the next threshold.
    ASSERT_TRUE(w->for_each_pruning(1.0f, *f.reader, [&](DocId, Score s) { return ++calls, s; }).has_value());
    EXPECT_EQ(calls, 0);
    auto explained = w->explain(*f.reader, 3);
    ASSERT_TRUE(explained.has_value());
    EXPECT_EQ(explained->description(), "AutomatonScorer");
    EXPECT_EQ(explained->value(), 1.0f);
    // Doc 2 is in the segment but does not match the query; explaining it is an error, not an
    // explanation with value 0.
    const auto missing = w->explain(*f.reader, 2);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(*missing.error().text(), "Document does not exist");
}

// The pattern must cover a whole term: "[ab]c?" takes doc 4 through "b" but not doc 3, whose words
// are "ab" and "abc".
TEST(RegexQuery, DocumentsMatchTheWholeTermMatch) {
    const Fixture f({"w1 x", "w12", "w", "ab abc", "b", "zzz"}, {});
    for (const char* pattern : {"w[0-9]+", "a.*", "[ab]c?", "w1?", "", ".*z"}) {
        auto regex = fst::Regex::compile(pattern);
        ASSERT_TRUE(regex.has_value()) << pattern;
        std::vector<DocId> expected;
        for (DocId d = 0; d < f.words.size(); ++d) {
            bool any = false;
            // The expected answer uses the same compiled regex, so this checks the walk over the
            // term dictionary, not the regex syntax.
            for (const auto& w : f.words[d]) any = any || regex->matches(w);
            if (any) expected.push_back(d);
        }
        EXPECT_EQ(f.docs(RegexQuery(*regex, Field(kBody))), expected) << pattern;
    }
    auto regex = fst::Regex::compile("a+");
    ASSERT_TRUE(regex.has_value());
    const std::string text = RegexQuery(*regex, Field(kBody)).debug();
    // The debug text spans several lines, so only its start, two inner marks and its end are
    // checked. rfind from position 0 is a starts-with test.
    EXPECT_EQ(text.rfind("RegexQuery { regex: Regex(\"a+\")\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n------------\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" *\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n, field: Field(0) }")) << text;
}

TEST(TermSetQuery, OneFieldScoresTheBoostTwoFieldsOneHitEach) {
    const Fixture f({"a", "b", "c", "a b"}, {"x", "a", "y", "z"});
    // The terms are unsorted and "a" is given twice. Neither may matter, and doc 3, which holds
    // both terms, is still one hit with the plain boost.
    const TermSetQuery one({Term::from_field_text(Field(kBody), "b"), Term::from_field_text(Field(kBody), "a"),
                            Term::from_field_text(Field(kBody), "a")});
    EXPECT_EQ(f.hits(*f.weight(one), 2.5f), (std::vector<std::pair<DocId, Score>>{{0, 2.5f}, {1, 2.5f}, {3, 2.5f}}));
    const TermSetQuery two({Term::from_field_text(Field(kBody), "a"), Term::from_field_text(Field(kTitle), "a"),
                            Term::from_field_text(Field(kTitle), "z")});
    // Across two fields the boost of 2.5 is not applied, and doc 3 scores 1 although it matches in
    // both body and title.
    EXPECT_EQ(f.hits(*f.weight(two), 2.5f), (std::vector<std::pair<DocId, Score>>{{0, 1.0f}, {1, 1.0f}, {3, 1.0f}}));
    auto explained = f.weight(two)->explain(*f.reader, 3);
    ASSERT_TRUE(explained.has_value());
    EXPECT_EQ(explained->description(), "BooleanQuery with no scoring");
    EXPECT_EQ(TermSetQuery(std::vector<Term>{Term::from_field_text(Field(kBody), "a"), Term::from_field_text(Field(kTitle), "z")})
                  .debug(),
              "TermSetQuery { terms_map: {Field(0): [" + Term::from_field_text(Field(kBody), "a").debug() + "], Field(1): [" +
                  Term::from_field_text(Field(kTitle), "z").debug() + "]} }");

    const auto stored = TermSetQuery({Term::from_field_text(Field(kStored), "a")}).weight(ScoringMode::unscored(f.schema));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind(), WendexError::Kind::SchemaError);
    EXPECT_EQ(*stored.error().text(), "Field \"stored\" is not indexed.");
    // An empty set is a valid query that matches nothing, not an error.
    auto empty = f.weight(TermSetQuery(std::vector<Term>{}))->count(*f.reader);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 0u);
}

// A JSON path prefix of 0xFF bytes has no prefix end: the walk starts there and has no upper
// bound (here: no key of the dictionary lies beyond it).
TEST(AutomatonWeight, AllFfPathPrefixHasNoUpperBound) {
    const Fixture f({"a", "b"}, {});
    // This regex accepts any term, so the path prefix alone decides which keys are hit.
    auto anything = fst::Regex::compile(".*");
    ASSERT_TRUE(anything.has_value());
    const auto shared = std::make_shared<const fst::Regex>(*anything);
    const AutomatonWeight<fst::Regex> all_ff(Field(kBody), shared, std::vector<std::uint8_t>{0xFF, 0xFF});
    EXPECT_TRUE(f.hits(all_ff).empty());
    // For contrast, an ordinary prefix: of the terms "a" and "b" only the first begins with it, so
    // doc 0 is the single hit.
    const AutomatonWeight<fst::Regex> path_a(Field(kBody), shared, std::vector<std::uint8_t>{'a'});
    EXPECT_EQ(f.hits(path_a), (std::vector<std::pair<DocId, Score>>{{0, 1.0f}}));
}

// Parsed fuzzy, regex and set texts become the automaton queries.
TEST(QueryFromSpec, ParsedFuzzyRegexAndSetTextsRun) {
    const Fixture f({"apple", "apply", "maple", "pear"}, {});
    query_parser::QueryParser parser(f.schema, {Field(kBody)}, tokenizer::TokenizerManager::make_default());
    parser.set_field_fuzzy(Field(kBody), query_parser::FuzzySetting{1, true, false});
    parser.set_regex_enabled(true);
    struct Case {
        const char* text;
        std::vector<DocId> docs;
    };
    // "appel" is one transposition from "apple" but two edits from "apply", so only doc 0 matches
    // at distance 1. The regex leaves out "maple" because it must match from the start of the
    // term. The set's documents come in id order, not in the order of the text.
    for (const Case& k : {Case{"appel", {0}}, Case{"body:/ap.*/", {0, 1}}, Case{"body:IN [pear maple]", {2, 3}}}) {
        const auto spec = parser.parse(k.text);
        ASSERT_TRUE(spec.has_value()) << k.text << ": " << spec.error().to_string();
        auto query = query_from_spec(*spec);
        ASSERT_TRUE(query.has_value()) << k.text;
        EXPECT_EQ(f.docs(**query), k.docs) << k.text << " " << (*query)->debug();
    }
}

}  // namespace
}  // namespace wendex
