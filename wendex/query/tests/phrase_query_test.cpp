// Phrase and phrase-prefix queries: the position joins (with the two mended faults: exact
// accumulated slops, one position test for scored and unscored searches), the reference
// examples on real segments, positions across 128-position blocks, the differential against a
// brute-force matcher over the source positions (documents, phrase counts, BM25 in f32,
// count = documents returned), explanations, errors and Debug texts.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <sstream>

#include "wendex/query/automaton_weight.hpp"
#include "wendex/query/boolean_query/parsed_query.hpp"
#include "wendex/query/phrase_prefix_query.hpp"
#include "wendex/query/phrase_query.hpp"
#include "wendex/query/query_parser/query_parser.hpp"
#include "wendex/common/vint.hpp"
#include "wendex/tests/postings_test_encoder.hpp"
#include "wendex/query/tests/phrase_testing.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

using namespace phrase_testing;

TEST(PositionJoins, SloppyMergeEmitsPerMatchWithoutResorting) {
    Positions left{1, 2}, slops{0, 0}, scratch, scratch_slops;
    const std::uint32_t count = intersect_with_slops(left, slops, Positions{3, 4}, 5, SlopJoin::Merge, scratch, scratch_slops);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(left, (Positions{1, 2, 3, 2, 4}));
    EXPECT_EQ(slops, (Positions{2, 1, 1, 2, 2}));
}

// Fault mended: accumulated slops were bytes (280 kept 24), so a later term 100 positions
// further completed a phrase displaced by 380 under slop 300.
TEST(PositionJoins, AccumulatedSlopsStayExact) {
    Positions left{0}, slops, scratch, scratch_slops;
    intersect_with_slops(left, slops, Positions{280}, 300, SlopJoin::Merge, scratch, scratch_slops);
    EXPECT_EQ(left, (Positions{0, 280}));
    EXPECT_EQ(slops, (Positions{280, 280}));
    EXPECT_EQ(intersect_with_slops(left, slops, Positions{380}, 300, SlopJoin::Count, scratch, scratch_slops), 0u);
    EXPECT_EQ(intersect_with_slops(left, slops, Positions{290}, 300, SlopJoin::Count, scratch, scratch_slops), 1u);
}

TEST(PositionJoins, CountsOfTheTwoPointerWalks) {
    EXPECT_EQ(count_sloppy_pairs(Positions{1, 2}, Positions{3}, 2), 1u);   // the left side moves past 2
    EXPECT_EQ(count_exact(Positions{2, 3, 4}, Positions{1, 2, 3}), 2u);     // "a a" on 1, 2, 3
    EXPECT_EQ(count_exact(Positions{2, 3, 4}, Positions{1, 2, 3}, true), 1u);
    Positions left{1, 3, 5, 7};
    intersect_exact(left, Positions{0, 3, 7, 9});
    EXPECT_EQ(left, (Positions{3, 7}));
    Positions empty_left, slops, scratch, scratch_slops;
    Positions some{4};
    EXPECT_EQ(intersect_with_slops(some, slops, empty_left, 3, SlopJoin::Merge, scratch, scratch_slops), 0u);
    EXPECT_TRUE(some.empty());
}

// doc 0: a at 3 and 7, b at 4 and 9; doc 1: a at 1, 2, 3; doc 2: b at 0, a at 1.
TEST(PhraseQuery, ReferenceExamples) {
    const Corpus c(Texts{{"x x x a b x x a x b", "x a a a", "b a"}});
    const auto counts = [&](std::vector<std::pair<std::uint64_t, Term>> terms, std::uint32_t slop) {
        auto weight = PhraseQuery(std::move(terms), slop).phrase_weight(c.scored());
        EXPECT_TRUE(weight.has_value());
        std::map<DocId, std::uint32_t> out;
        auto scorer = (*weight)->phrase_scorer(c.reader(), 1.0f);
        EXPECT_TRUE(scorer.has_value() && *scorer);
        for (DocId d = (*scorer)->doc(); d != kTerminated; d = (*scorer)->advance()) out[d] = (*scorer)->phrase_count();
        return out;
    };
    EXPECT_EQ(counts(phrase({"a", "b"}), 0), (std::map<DocId, std::uint32_t>{{0, 1}}));
    EXPECT_EQ(counts(phrase({"a", "a"}), 0), (std::map<DocId, std::uint32_t>{{1, 2}}));
    // "a b" on b@0 a@1 reports 2 and 0: too far for slop 1, close enough for slop 2.
    EXPECT_FALSE(counts(phrase({"a", "b"}), 1).contains(2));
    EXPECT_TRUE(counts(phrase({"a", "b"}), 2).contains(2));
}

// Fault mended: with three terms and a slop the unscored test ignored the accumulated slop, so
// `count` took "a x x b x c" for "a b c" ~2 while a scored search did not return it.
TEST(PhraseQuery, UnscoredTestIsTheScoredOne) {
    const Corpus c(Texts{{"a x x b x c", "a b x c"}});
    const PhraseQuery q(phrase({"a", "b", "c"}), 2);
    EXPECT_EQ(c.docs(*weight_of(q, c.scored())), std::vector<DocId>{1});
    EXPECT_EQ(c.docs(*weight_of(q, c.unscored())), std::vector<DocId>{1});
    auto count = weight_of(q, c.unscored())->count(c.reader());
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 1u);
    std::vector<DocId> batched;
    ASSERT_TRUE(weight_of(q, c.unscored())
                    ->for_each_no_score(c.reader(), [&](std::span<const DocId> b) { batched.insert(batched.end(), b.begin(), b.end()); })
                    .has_value());
    EXPECT_EQ(batched, std::vector<DocId>{1});
}

// One document (doc 0) holding the term once at each position of `positions` (a VInt tail of
// gaps); with `damaged` the positions data ends one gap early.
SegmentPostings single_doc_postings(const Positions& positions, bool damaged = false) {
    const auto encoded = testing::encode_postings({0}, {static_cast<std::uint32_t>(positions.size())},
                                                  RecordOption::WithFreqsAndPositions);
    TermInfo info{1, {0, encoded.bytes.size()}, {}};
    auto block = BlockSegmentPostings::open(FileSlice::from_vector(encoded.bytes), RecordOption::WithFreqsAndPositions,
                                            info, true);
    EXPECT_TRUE(block.has_value());
    std::vector<std::uint8_t> bytes;
    vint::serialize_to_writer(0, bytes);  // no bit-packed block
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i + (damaged ? 1 : 0) < positions.size(); ++i) {
        vint::serialize_to_writer(positions[i] - previous, bytes);
        previous = positions[i];
    }
    auto reader = PositionsReader::open(OwnedBytes(std::move(bytes)));
    EXPECT_TRUE(reader.has_value());
    return SegmentPostings(std::move(*block), std::move(*reader));
}

// The last term's positions are damaged: read only when the first two terms line up, and then
// the scorer reports it instead of matching.
TEST(PhraseScorer, MiddleTermThatNeverLinesUpLeavesTheLastTermUnread) {
    const auto scorer = [](std::uint32_t b_position) {
        std::vector<std::pair<std::uint64_t, SegmentPostings>> terms;
        terms.emplace_back(0, single_doc_postings({0}));
        terms.emplace_back(1, single_doc_postings({b_position}));
        terms.emplace_back(2, single_doc_postings({2}, true));
        return PhraseScorer(std::move(terms), std::nullopt, FieldNormReader::constant(1, 1), 0, 0);
    };
    const PhraseScorer apart = scorer(5);
    EXPECT_EQ(apart.doc(), kTerminated);
    EXPECT_FALSE(apart.damaged());
    const PhraseScorer lined_up = scorer(1);
    EXPECT_EQ(lined_up.doc(), kTerminated);
    EXPECT_TRUE(lined_up.damaged());
}

// A two-term exact phrase is counted without position lists; every case counts what the joins'
// walk counts on the shifted lists, including those the table leaves to the joins: positions
// wrapping past 2^32 (a huge offset, a damaged gap), repeated positions (damaged gaps of 0),
// positions from 65,536 on, more than 255 positions, and positions data ending early.
TEST(PhraseScorer, TwoTermCountIsTheWalksCount) {
    Positions many(300), many_b(300);
    for (std::uint32_t i = 0; i < 300; ++i) {
        many[i] = 3 * i;
        many_b[i] = 3 * i + (i % 2);
    }
    struct Case {
        const char* name;
        Positions a, b;
        std::uint64_t b_offset;
        bool a_damaged = false;
    };
    const std::vector<Case> cases{
        {"plain", {3, 7, 20}, {4, 9, 21}, 1},
        {"same term", {1, 2, 3, 5}, {1, 2, 3, 5}, 1},
        {"b before a", {10, 30}, {2, 8, 28}, 2},
        {"no pair", {1, 5}, {1, 5}, 1},
        {"repeated positions", {2, 2, 5}, {3, 3, 3, 6}, 1},
        {"wrapping offset", {0, 5}, {4, 6, 9}, 0xFFFFFFFFull},
        {"wrapping gap", {1, 2, 7}, {3, 2, 8, 9}, 1},
        {"beyond the table", {70'000, 80'000}, {70'001, 80'000}, 1},
        {"more than 255", many, many_b, 1},
        {"a's data ends early", {0, 5}, {1, 6}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::uint64_t, SegmentPostings>> terms;
        terms.emplace_back(0, single_doc_postings(c.a, c.a_damaged));
        terms.emplace_back(c.b_offset, single_doc_postings(c.b));
        const PhraseScorer scorer(std::move(terms), Bm25Weight::for_one_term(1, 10, 1.0f),
                                  FieldNormReader::constant(1, 1), 0, 0);
        Positions shifted_a(c.a.begin(), c.a.end() - (c.a_damaged ? 1 : 0));
        for (std::uint32_t& p : shifted_a) p += static_cast<std::uint32_t>(c.b_offset);
        const std::uint32_t expected = count_exact(shifted_a, c.b);
        EXPECT_EQ(scorer.doc(), expected > 0 ? 0u : kTerminated);
        if (expected > 0) {
            EXPECT_EQ(scorer.phrase_count(), expected);
        }
        EXPECT_EQ(scorer.damaged(), c.a_damaged);
    }
}

// "a" holds 1000 positions in doc 0 (seven full blocks), so doc 2's positions start after
// blocks the phrase never decodes and cross from a packed block into the VInt tail.
TEST(PhraseQuery, PositionsAcrossBlocksAndSkippedBlocks) {
    std::string many_a, pairs;
    for (int i = 0; i < 1000; ++i) many_a += "a ";
    for (int i = 0; i < 200; ++i) pairs += "a b ";
    const Corpus c(Texts{{many_a, "c", pairs}});
    auto weight = PhraseQuery(phrase({"a", "b"}), 0).phrase_weight(c.scored());
    ASSERT_TRUE(weight.has_value());
    auto scorer = (*weight)->phrase_scorer(c.reader(), 1.0f);
    ASSERT_TRUE(scorer.has_value() && *scorer);
    EXPECT_EQ((*scorer)->doc(), 2u);
    EXPECT_EQ((*scorer)->phrase_count(), 200u);
    const auto entries = testing::read_term(c.reader(), Field(kBody), testing::bytes_of("a"));
    ASSERT_EQ(entries.size(), 2u);
    for (std::uint32_t k = 0; k < 200; ++k) ASSERT_EQ(entries[1].positions[k], 2 * k);
    EXPECT_EQ((*scorer)->advance(), kTerminated);
}

TEST(PhraseQuery, ErrorsExplanationsAndDebugTexts) {
    const Corpus c(Texts{{"a b", "a c"}});
    const PhraseQuery on_freqs({{0, Term::from_field_text(Field(kNoPos), "a")}, {1, Term::from_field_text(Field(kNoPos), "b")}}, 0);
    const auto refused = on_freqs.weight(c.scored());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), WendexError::Kind::SchemaError);
    EXPECT_EQ(*refused.error().text(), "Applied phrase query on field \"nopos\", which does not have positions indexed");

    const PhraseQuery q(phrase({"a", "b"}), 0);
    auto explained = weight_of(q, c.scored())->explain(c.reader(), 0);
    ASSERT_TRUE(explained.has_value());
    EXPECT_EQ(explained->description(), "Phrase Scorer");
    ASSERT_TRUE(explained->details().has_value());
    EXPECT_FLOAT_EQ(explained->details()->at(0).value(), explained->value());
    auto unscored = weight_of(q, c.unscored())->explain(c.reader(), 0);
    ASSERT_TRUE(unscored.has_value());
    EXPECT_EQ(unscored->value(), 1.0f);
    EXPECT_FALSE(unscored->details().has_value());
    const auto missing = weight_of(q, c.scored())->explain(c.reader(), 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(*missing.error().text(), "Document #(1) does not match");

    EXPECT_EQ(PhraseQuery(phrase({"a", "b"}), 2).debug(),
              "PhraseQuery { field: Field(0), phrase_terms: [(0, " + body("a").debug() + "), (1, " + body("b").debug() +
                  ")], slop: 2 }");
    EXPECT_EQ(PhrasePrefixQuery({body("a"), body("b")}).debug(),
              "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, " + body("a").debug() + ")], prefix: (1, " +
                  body("b").debug() + "), max_expansions: 50 }");
    std::vector<std::pair<Term, bool>> visited;
    q.visit_terms([&](const Term& t, bool positions) { visited.emplace_back(t, positions); });
    EXPECT_EQ(visited, (std::vector<std::pair<Term, bool>>{{body("a"), true}, {body("b"), true}}));
    // A term absent from a segment: that segment has no phrase scorer.
    auto absent = PhraseQuery(phrase({"a", "zz"}), 0).phrase_weight(c.scored());
    ASSERT_TRUE(absent.has_value());
    auto none = (*absent)->phrase_scorer(c.reader(), 1.0f);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, nullptr);
}

TEST(PhraseQueryDifferential, RandomDocumentsMatchTheBruteForce) { run_phrase_differential(42, 150, 120); }

// "the quick brown fox" and the dictionary's "broad", "brook", "brown".
TEST(PhrasePrefixQuery, ReferenceExamples) {
    const Corpus c(Texts{{"the quick brown fox", "quick broad", "brook", "the quick brown the quick fox"}});
    const auto run = [&](std::vector<Term> terms, std::uint32_t max_expansions, bool scored = true) {
        PhrasePrefixQuery q(std::move(terms));
        q.set_max_expansions(max_expansions);
        return c.docs(*weight_of(q, scored ? c.scored() : c.unscored()));
    };
    EXPECT_EQ(run({body("quick"), body("bro")}, 50), (std::vector<DocId>{0, 1, 3}));
    // One expansion: "broad" comes first in byte order; "brown" is never opened.
    EXPECT_EQ(run({body("quick"), body("bro")}, 1), (std::vector<DocId>{1}));
    EXPECT_TRUE(run({body("quick"), body("bro")}, 0).empty());
    EXPECT_EQ(run({body("the"), body("quick"), body("bro")}, 50), (std::vector<DocId>{0, 3}));
    // The prefix alone is the range [bro, brp) limited to max_expansions terms, without positions.
    EXPECT_EQ(run({body("bro")}, 50), (std::vector<DocId>{0, 1, 2, 3}));
    EXPECT_EQ(run({body("bro")}, 2), (std::vector<DocId>{1, 2}));

    // One fixed term scores 1.0 even when scored.
    std::vector<Score> scores;
    ASSERT_TRUE(weight_of(PhrasePrefixQuery({body("quick"), body("bro")}), c.scored())
                    ->for_each(c.reader(), [&](DocId, Score s) { scores.push_back(s); })
                    .has_value());
    EXPECT_EQ(scores, (std::vector<Score>{1.0f, 1.0f, 1.0f}));

    // Doc 3: the fixed phrase "the quick" occurs twice, an expansion follows it once: the score
    // uses 2, the explanation's child 1.
    const PhrasePrefixQuery three({body("the"), body("quick"), body("bro")});
    auto explained = weight_of(three, c.scored())->explain(c.reader(), 3);
    ASSERT_TRUE(explained.has_value());
    EXPECT_EQ(explained->description(), "Phrase Prefix Scorer");
    auto phrase_weight = PhraseQuery(phrase({"the", "quick"}), 0).phrase_weight(c.scored());
    ASSERT_TRUE(phrase_weight.has_value());
    auto fixed = (*phrase_weight)->explain(c.reader(), 3);
    ASSERT_TRUE(fixed.has_value());
    EXPECT_FLOAT_EQ(explained->value(), fixed->value());
    ASSERT_TRUE(explained->details().has_value());
    EXPECT_LT(explained->details()->at(0).value(), explained->value());
    const auto no = weight_of(three, c.scored())->explain(c.reader(), 1);
    ASSERT_FALSE(no.has_value());
    EXPECT_EQ(*no.error().text(), "Document #(1) does not match");

    const auto refused = PhrasePrefixQuery({Term::from_field_text(Field(kNoPos), "a"), Term::from_field_text(Field(kNoPos), "b")})
                             .weight(c.scored());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(*refused.error().text(), "Applied phrase query on field \"nopos\", which does not have positions indexed");
}

TEST(PrefixEnd, LastByteBelow255IsIncreased) {
    const auto end = [](std::vector<std::uint8_t> b) { return prefix_end(b); };
    EXPECT_EQ(end({'a', 'b'}), (std::vector<std::uint8_t>{'a', 'c'}));
    EXPECT_EQ(end({'a', 0xFF}), (std::vector<std::uint8_t>{'b'}));
    EXPECT_EQ(end({0xFF, 0xFF}), std::nullopt);
    EXPECT_EQ(end({}), std::nullopt);
    const std::vector<std::uint8_t> all_ff{0xFF};
    const auto [lower, upper] = prefix_bounds(all_ff);
    EXPECT_EQ(lower.kind, fst::Bound::Kind::Included);
    EXPECT_EQ(upper.kind, fst::Bound::Kind::Unbounded);
}

// Quoted texts of the parser become phrase and phrase-prefix queries.
TEST(QueryFromSpec, ParsedPhrasesRun) {
    const Corpus c(Texts{{"a b c", "b a c", "a c b"}});
    const query_parser::QueryParser parser(c.schema, {Field(kBody)}, tokenizer::TokenizerManager::make_default());
    struct Case {
        const char* text;
        std::vector<DocId> docs;
    };
    for (const Case& k : {Case{"\"a b\"", {0}}, Case{"\"a b\"~1", {0, 2}}, Case{"\"a c\"*", {1, 2}}, Case{"\"b c\"", {0}}}) {
        const auto spec = parser.parse(k.text);
        ASSERT_TRUE(spec.has_value()) << k.text;
        auto query = query_from_spec(*spec);
        ASSERT_TRUE(query.has_value()) << k.text;
        EXPECT_EQ(c.docs(*weight_of(**query, c.scored())), k.docs) << k.text;
    }
}

}  // namespace
}  // namespace wendex
