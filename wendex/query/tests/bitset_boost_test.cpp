// The bit-set doc set, boost queries and the float text of boosts.
#include <gtest/gtest.h>

#include "wendex/query/bitset_docset.hpp"
#include "wendex/query/term_query.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// Bit sets built by hand are walked and sought, floats are turned into text, and nested boosts run
// over a segment of four documents, where boosted scores are compared with those of the plain term
// query on the same reader and statistics. The helper here puts bit b into word b / 64 at position
// b % 64, lowest bit first, so 200 becomes bit 8 of word 3. Each bit must be below 64 * num_words,
// as the index is not checked.
std::vector<std::uint64_t> words_with(std::initializer_list<std::uint32_t> bits, std::size_t num_words) {
    std::vector<std::uint64_t> words(num_words, 0);
    for (std::uint32_t b : bits) words[b / 64] |= std::uint64_t{1} << (b % 64);
    return words;
}

// Walking and seeking move a set forward, so each case starts from a fresh one. The second
// argument is the document limit, here 64 times the number of words.
TEST(BitSetDocSet, WalksSeeksAndCounts) {
    BitSetDocSet empty(words_with({}, 2), 128);
    EXPECT_EQ(empty.doc(), kTerminated);
    DocBuffer buffer;
    EXPECT_EQ(empty.fill_buffer(buffer), 0u);
    EXPECT_EQ(empty.count_including_deleted(), 0u);

    // 63 and 64 lie on either side of a word boundary, and word 2 (128 to 191) is empty, so the
    // last step has to skip a whole word.
    BitSetDocSet walk(words_with({0, 63, 64, 200}, 4), 256);
    EXPECT_EQ(walk.doc(), 0u);
    EXPECT_EQ(walk.advance(), 63u);
    EXPECT_EQ(walk.advance(), 64u);
    EXPECT_EQ(walk.advance(), 200u);
    EXPECT_EQ(walk.advance(), kTerminated);

    BitSetDocSet seeking(words_with({0, 63, 64, 200}, 4), 256);
    // 65 lies in the same word as 64, so the seek must ignore the lower bit there before it moves
    // on to 200.
    EXPECT_EQ(seeking.seek(65), 200u);
    EXPECT_EQ(seeking.size_hint(), 4u);  // the whole set, not what is left
    EXPECT_EQ(seeking.seek(256), kTerminated);

    BitSetDocSet exact(words_with({0, 64}, 2), 128);
    EXPECT_EQ(exact.seek_exact(64), (SeekExactResult{true, 64}));
    BitSetDocSet inexact(words_with({0, 70}, 2), 128);
    // On a miss the result carries the next document in the set, 70, beside the false.
    EXPECT_EQ(inexact.seek_exact(64), (SeekExactResult{false, 70}));
    EXPECT_EQ(inexact.seek_exact(kTerminated), (SeekExactResult{false, kTerminated}));
}

TEST(FloatText, ShortestWithoutExponent) {
    EXPECT_EQ(float_text(2.0f), "2");
    EXPECT_EQ(float_text(0.25f), "0.25");
    // A value this small is where usual shortest formatting switches to an exponent; the text must
    // stay plain decimal.
    EXPECT_EQ(float_text(0.0000001f), "0.0000001");
    EXPECT_EQ(float_text(-1.5f), "-1.5");
}

TEST(BoostQuery, NestedBoostsMultiplyAndExplain) {
    SchemaBuilder builder;
    const Field body = builder.add_text_field(
        "body", TextOptions{TextFieldIndexing{RecordOption::WithFreqs, true, {}}, false, {}, false});
    const Schema schema = std::move(builder).build();
    WendexIndex index = testing::ram_index(schema);
    std::vector<Document> docs(4);
    // Even documents hold "a" twice in four words and odd ones once in two, so the boost is
    // checked on different frequencies and lengths.
    for (std::size_t i = 0; i < docs.size(); ++i) docs[i].add_entry(body, ValueView::str(i % 2 ? "a b" : "b c a a"));
    auto reader = testing::open_reader(testing::write_segment(index, std::move(docs)));
    const SegmentsStatistics statistics({reader});
    const ScoringMode scored = ScoringMode::with_statistics(schema, statistics);
    const Term a = Term::from_field_text(body, "a");
    // The inner boost is 3 and the outer 2, so each score should be 6 times the plain one.
    BoostQuery nested(std::make_unique<BoostQuery>(std::make_unique<TermQuery>(a, RecordOption::WithFreqs), 3.0f), 2.0f);
    EXPECT_EQ(nested.debug(), "Boost(query=Boost(query=TermQuery(" + a.debug() + "), boost=3), boost=2)");
    auto boosted = nested.weight(scored);
    auto plain = TermQuery(a, RecordOption::WithFreqs).weight(scored);
    ASSERT_TRUE(boosted.has_value() && plain.has_value());
    std::vector<Score> six, one;
    ASSERT_TRUE((*boosted)->for_each(*reader, [&](DocId, Score s) { six.push_back(s); }).has_value());
    ASSERT_TRUE((*plain)->for_each(*reader, [&](DocId, Score s) { one.push_back(s); }).has_value());
    ASSERT_EQ(six.size(), 4u);
    for (std::size_t i = 0; i < six.size(); ++i) EXPECT_FLOAT_EQ(six[i], 6.0f * one[i]);
    auto explanation = (*boosted)->explain(*reader, 0);
    ASSERT_TRUE(explanation.has_value());
    EXPECT_EQ(explanation->description(), "Boost x2 of ...");
    // The explanation keeps one level per boost, 2 * (3 * term score), although the scorer applies
    // the product. `inner` refers into `explanation`, which must outlive it.
    const Explanation& inner = explanation->details()->at(0);
    EXPECT_EQ(inner.description(), "Boost x3 of ...");
    EXPECT_FLOAT_EQ(explanation->value(), 2.0f * inner.value());
    EXPECT_FLOAT_EQ(inner.value(), 3.0f * inner.details()->at(0).value());
    // All four documents contain "a", so six[0] belongs to doc 0, the document explained.
    EXPECT_FLOAT_EQ(explanation->value(), six[0]);
    // Unscored: the inner weight itself, so counts agree.
    auto unscored = nested.weight(ScoringMode::unscored(schema));
    ASSERT_TRUE(unscored.has_value());
    EXPECT_EQ(dynamic_cast<BoostWeight*>(unscored->get()), nullptr);
    EXPECT_EQ(*(*unscored)->count(*reader), 4u);
    // A boost of 0: documents match, but no score beats a threshold of 0.
    BoostQuery zero(std::make_unique<TermQuery>(a, RecordOption::WithFreqs), 0.0f);
    int reported = 0;
    ASSERT_TRUE((*zero.weight(scored))->for_each_pruning(0.0f, *reader, [&](DocId, Score s) {
        ++reported;
        return s;
    }).has_value());
    EXPECT_EQ(reported, 0);
}

}  // namespace
}  // namespace wendex
