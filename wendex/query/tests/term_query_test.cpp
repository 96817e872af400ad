// Term queries with BM25: the weight's numbers, the score bound, explanations, and the
// differential check of single-term top-k (block-max pruning = exhaustive walk = brute-force
// BM25 from the source documents) over several segments with deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "wendex/query/term_query.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// The term is in 2 of 10 documents, so idf = ln(1 + (10 - 2 + 0.5) / (2 + 0.5)) = ln 4.4, about
// 1.48. The factor 2.2 is k1 + 1 with k1 = 1.2, which makes the score for frequency 1 at average
// length equal to the idf.
TEST(Bm25, WeightOfTheReferenceExample) {
    const Bm25Weight w = Bm25Weight::for_one_term(2, 10, 100.0f / 10.0f);
    const float idf = std::log(1.0f + 8.5f / 2.5f);
    EXPECT_FLOAT_EQ(w.weight(), 2.2f * idf);
    EXPECT_FLOAT_EQ(w.idf_explanation()->value(), idf);
    // cache[10] = 1.2 exactly: length 10 at average 10.
    EXPECT_FLOAT_EQ(w.score(10, 1), 1.0f / (1.2f + 1.0f) * w.weight());
    // Exact comparison is meant here: boost 0 must give a plain zero, and boost 1 must leave every
    // bit of the score alone.
    EXPECT_EQ(w.boosted(0.0f).score(10, 3), 0.0f);
    EXPECT_EQ(w.boosted(1.0f).score(7, 3), w.score(7, 3));
    const Bm25Weight constant = Bm25Weight::constant();
    EXPECT_EQ(constant.idf_explanation()->description(), "<no score>");
    // Weights of other averages made since keep their own length normalisations.
    const Bm25Weight other = Bm25Weight::for_one_term(2, 10, 5.0f);
    // The check from above is repeated because `other` now exists; a table shared between weights
    // would have been overwritten. At average 5 the normalisation of length 10 is 1.2 * (0.25 +
    // 0.75 * 2) = 2.1 instead of 1.2, so the same document scores lower.
    EXPECT_FLOAT_EQ(w.score(10, 1), 1.0f / (1.2f + 1.0f) * w.weight());
    EXPECT_LT(other.score(10, 1), w.score(10, 1));
}

// "a" once in each of 300 documents: the two full blocks are 0 bits wide, so both start at the
// same byte offset, while their documents' lengths (1 token, then 40) give different bounds. The
// remembered bound must follow the block, and the last block's turns from the weight's maximum
// into its documents' best once decoded.
TEST(TermScorer, BlockBoundFollowsBlocksOfEqualOffsets) {
    SchemaBuilder builder;
    builder.add_text_field("body", TextOptions{TextFieldIndexing{RecordOption::WithFreqs, true, {}}, false, {}, false});
    const Schema schema = std::move(builder).build();
    WendexIndex index = testing::ram_index(schema);
    std::vector<Document> docs(300);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        std::string text = "a";
        // Documents 0 to 127 have 1 token, 128 to 255 have 40, and the remaining 44, which do not
        // fill a block, have 1 to 5. The limits 128 and 256 must stay on the block borders for the
        // bounds below to hold.
        const std::size_t fill = i < 128 ? 0 : i < 256 ? 39 : i % 5;
        for (std::size_t k = 0; k < fill; ++k) text += " filler";
        docs[i].add_entry(Field(0), ValueView::str(text));
    }
    const auto reader = testing::open_reader(testing::write_segment(index, std::move(docs)));
    const SegmentsStatistics statistics({reader});
    auto weight = TermQuery(Term::from_field_text(Field(0), "a"), RecordOption::WithFreqs)
                      .weight(ScoringMode::with_statistics(schema, statistics));
    ASSERT_TRUE(weight.has_value());
    auto boxed = (*weight)->scorer(*reader, 1.0f);
    ASSERT_TRUE(boxed.has_value());
    // The block methods belong to TermScorer, hence the cast, which yields null for another kind
    // of scorer. The pointer only borrows the object; `boxed` keeps owning it.
    auto* scorer = dynamic_cast<TermScorer*>(boxed->get());
    ASSERT_NE(scorer, nullptr);
    const auto norms = reader->fieldnorms_reader(Field(0));
    ASSERT_TRUE(norms.has_value());
    // Takes the best score over [from, to) from the scorer's own weight, with frequency 1 because
    // each text holds "a" once. As the arithmetic is the same, the bounds can be compared with
    // EXPECT_EQ.
    const auto best_of = [&](DocId from, DocId to) {
        Score best = 0.0f;
        for (DocId d = from; d < to; ++d) best = std::max(best, scorer->bm25().score(norms->fieldnorm_id(d), 1));
        return best;
    };

    // Must be read before the first shallow_seek, which moves the skip reader on to another block.
    const std::uint64_t first_offset = scorer->block_postings().skip_reader().block_byte_offset();
    EXPECT_EQ(scorer->block_score_bound(), best_of(0, 128));
    scorer->shallow_seek(128);
    // The equal offset is the precondition of the case: a bound remembered by offset alone would
    // still be that of the first block at this point.
    ASSERT_EQ(scorer->block_postings().skip_reader().block_byte_offset(), first_offset);
    EXPECT_EQ(scorer->block_score_bound(), best_of(128, 256));
    // Longer documents score lower at the same frequency, so this shows that the two blocks really
    // have different bounds and that the equality above is not met by accident.
    EXPECT_LT(scorer->block_score_bound(), best_of(0, 128));
    scorer->shallow_seek(256);
    // After a shallow seek the last block is not decoded yet, so only the weight's maximum is
    // known. The full seek decodes it, and the bound drops to the best of documents 256 to 299;
    // the order of these calls matters.
    EXPECT_EQ(scorer->block_score_bound(), scorer->bm25().max_score());
    ASSERT_EQ(scorer->seek(256), 256u);
    EXPECT_EQ(scorer->block_score_bound(), best_of(256, 300));
}

// The old bound (fieldnorm id 255 with tf 2013265920) was below real scores; the weight bounds
// every (id, tf) pair, and a negative boost bounds at 0.
TEST(Bm25, MaxScoreBoundsEveryScore) {
    struct Case {
        float average;
        std::uint8_t id;
        std::uint32_t tf;
    };
    // The cases vary the average length against the document's: long documents at a small average,
    // short ones at a larger average, and id 0 with a huge frequency, where the score comes very
    // close to the full weight.
    for (const Case c : {Case{2.0f, 40, 41}, Case{10.0f, 1, 5}, Case{0.5f, 0, 1000000}}) {
        const Bm25Weight w = Bm25Weight::for_one_term(3, 1000, c.average);
        EXPECT_LE(w.score(c.id, c.tf), w.max_score()) << c.average;
        // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
        // never end.
        for (int id = 0; id < 256; ++id) {
            // A score is tf / (tf + norm) * weight. At 2013265920 neighbouring f32 values are 128
            // apart, so a small norm vanishes in the sum, the fraction becomes exactly 1 and the
            // score equals the weight; a bound even slightly below the weight would fail.
            for (std::uint32_t tf : {1u, 7u, 41u, 300u, 100000u, 2013265920u}) {
                ASSERT_LE(w.score(static_cast<std::uint8_t>(id), tf), w.max_score());
            }
        }
        // With a negative boost no score is above 0, so 0 is the bound; scaling the maximum by the
        // boost would give a value below the scores near zero.
        EXPECT_EQ(w.boosted(-2.0f).max_score(), 0.0f);
    }
}

// Field ids, which must follow the order of the add calls in make_schema. They also index the
// tokens of a SourceDoc and the text array of the differential test.
constexpr std::uint32_t kBody = 0, kNoNorm = 1, kJson = 2;

// The three fields cover different scoring paths: "body" stores field lengths, "nonorm" has them
// switched off, and "json" is searched through a path. The brute force must pick its fieldnorm id
// to match.
Schema make_schema() {
    SchemaBuilder builder;
    builder.add_text_field("body", TextOptions{TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, {}}, false, {}, false});
    builder.add_text_field("nonorm", TextOptions{TextFieldIndexing{RecordOption::WithFreqs, false, {}}, false, {}, false});
    JsonObjectOptions json;
    json.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, {}};
    builder.add_field({"json", FieldType::json_object(json)});
    return std::move(builder).build();
}

// The tokens are kept as generated, so that lengths and frequencies can be counted without the
// index.
struct SourceDoc {
    std::vector<std::vector<std::string>> tokens;  // per field
    bool deleted = false;
};

struct Hit {
    Score score;
    std::uint32_t segment;
    DocId doc;
};

// Compares by score alone, since documents of equal score at the cut can differ between a pruned
// and a full walk. Sorting through reverse iterators puts the best first, and fewer than k hits
// are returned as they are.
std::vector<Score> sorted_scores(std::vector<Hit> hits, std::size_t k) {
    std::vector<Score> scores;
    for (const Hit& h : hits) scores.push_back(h.score);
    std::sort(scores.rbegin(), scores.rend());
    if (scores.size() > k) scores.resize(k);
    return scores;
}

TEST(TermQueryDifferential, PruningEqualsExhaustiveEqualsBruteForce) {
    const Schema schema = make_schema();
    WendexIndex index = testing::ram_index(schema);
    std::mt19937_64 rng(4242);
    std::vector<std::shared_ptr<const SegmentReader>> readers;
    std::vector<std::vector<SourceDoc>> sources;
    for (std::uint32_t seg = 0; seg < 3; ++seg) {
        // Segments of 3000, 4500 and 6000 documents: frequent terms fill many blocks, and the
        // statistics of one segment differ from those of the whole index.
        const std::uint32_t n = 3000 + seg * 1500;
        std::vector<SourceDoc> source(n);
        std::vector<Document> docs(n);
        std::vector<bool> deleted(n, false);
        for (std::uint32_t d = 0; d < n; ++d) {
            SourceDoc& s = source[d];
            s.tokens.resize(3);
            for (std::uint32_t field : {kBody, kNoNorm, kJson}) {
                const std::size_t len = 1 + rng() % 60;
                for (std::size_t k = 0; k < len; ++k) {
                    // Six tokens in ten come from w0 to w7, the rest evenly from w0 to w399. So w0
                    // makes up about 8 percent of these tokens and w123 about 0.1 percent, which
                    // gives both dense and sparse postings.
                    const std::uint64_t r = rng() % 100;
                    s.tokens[field].push_back("w" + std::to_string(r < 60 ? r % 8 : rng() % 400));
                }
                // The bursts give w3 high frequencies in long documents, where the score levels
                // off and the bound of a block depends on frequency and length together.
                if (rng() % 40 == 0) {  // a term repeated 50 to 300 times
                    const std::size_t times = 50 + rng() % 251;
                    for (std::size_t k = 0; k < times; ++k) s.tokens[field].push_back("w3");
                }
            }
            // The words are joined by spaces so that the tokenizer returns them one for one; any
            // other split would make the indexed lengths and frequencies differ from the source.
            std::string text[3];
            for (std::uint32_t field = 0; field < 3; ++field) {
                for (const auto& t : s.tokens[field]) text[field] += t + " ";
            }
            docs[d].add_entry(Field(kBody), ValueView::str(text[kBody]));
            docs[d].add_entry(Field(kNoNorm), ValueView::str(text[kNoNorm]));
            docs[d].add_entry(Field(kJson), OwnedValue::object({{"t", OwnedValue::str(text[kJson])}}).view());
            // Only the middle segment loses documents, about one in five, so readers with and
            // without an alive bitset both take part.
            s.deleted = seg == 1 && rng() % 5 == 0;
            deleted[d] = s.deleted;
        }
        Segment segment = testing::write_segment(index, std::move(docs));
        if (seg == 1) segment = testing::delete_docs(index, segment, deleted);
        readers.push_back(testing::open_reader(segment));
        sources.push_back(std::move(source));
    }
    ASSERT_TRUE(readers[1]->alive_bitset().has_value());
    // The statistics span all segments, so a term has one idf everywhere. Without that, scores
    // from different segments could not share one threshold.
    const SegmentsStatistics statistics(readers);
    const ScoringMode mode = ScoringMode::with_statistics(schema, statistics);

    for (std::uint32_t field : {kBody, kNoNorm, kJson}) {
        for (const std::string word : {"w0", "w3", "w7", "w123", "w399", "absent"}) {
            const Term term = field == kJson
                                  ? Term::from_json_leaf(Field(field), "t", Term::from_field_text(Field(field), word))
                                  : Term::from_field_text(Field(field), word);
            auto weight = TermQuery(term, RecordOption::WithFreqs).weight(mode);
            ASSERT_TRUE(weight.has_value());

            // Brute force from the source documents, in f32 with the engine's rules.
            std::uint64_t total_docs = 0, total_tokens = 0, df = 0;
            for (const auto& source : sources) {
                for (const SourceDoc& s : source) {
                    ++total_docs;
                    total_tokens += s.tokens[field].size();
                    // The comparison adds 0 or 1, so a document counts once however often it holds
                    // the word. Deleted documents are counted here and in the totals; they are
                    // dropped only when the hits are collected.
                    df += std::count(s.tokens[field].begin(), s.tokens[field].end(), word) > 0;
                }
            }
            const Bm25Weight bm25 = Bm25Weight::for_one_term(
                df, total_docs, static_cast<float>(total_tokens) / static_cast<float>(total_docs));
            std::vector<Hit> brute;
            for (std::uint32_t seg = 0; seg < sources.size(); ++seg) {
                for (DocId d = 0; d < sources[seg].size(); ++d) {
                    const SourceDoc& s = sources[seg][d];
                    const auto tf = static_cast<std::uint32_t>(std::count(s.tokens[field].begin(), s.tokens[field].end(), word));
                    if (tf == 0 || s.deleted) continue;
                    // The length goes through the one-byte id because the index scores with that
                    // rounded form, not with the exact token count. The other two fields are
                    // scored as if every document had id 1.
                    const std::uint8_t id = field == kBody ? fieldnorm_to_id(static_cast<std::uint32_t>(s.tokens[field].size())) : 1;
                    brute.push_back({bm25.score(id, tf), seg, d});
                }
            }

            // With k = 10 the threshold rises early and much can be skipped. With k = 1000 a rare
            // word may have fewer hits than k; then the threshold stays at -1 and every hit must
            // come through.
            for (std::size_t k : {std::size_t{10}, std::size_t{1000}}) {
                std::vector<Hit> exhaustive, pruned;
                for (std::uint32_t seg = 0; seg < readers.size(); ++seg) {
                    const SegmentReader& reader = *readers[seg];
                    ASSERT_TRUE((*weight)->for_each(reader, [&](DocId d, Score s) {
                        if (!reader.alive_bitset() || reader.alive_bitset()->is_alive(d)) exhaustive.push_back({s, seg, d});
                    }).has_value());
                }
                // Pruning with a top-k threshold carried across segments.
                std::vector<Score> heap;  // min-heap of the best k scores
                // Below any BM25 score, so nothing is skipped before k scores are known.
                Score threshold = -1.0f;
                for (std::uint32_t seg = 0; seg < readers.size(); ++seg) {
                    const SegmentReader& reader = *readers[seg];
                    ASSERT_TRUE((*weight)->for_each_pruning(threshold, reader, [&](DocId d, Score s) {
                        // A deleted document must leave the heap alone and return the threshold
                        // unchanged; if its score raised the threshold, live documents could be
                        // skipped wrongly.
                        if (reader.alive_bitset() && !reader.alive_bitset()->is_alive(d)) return threshold;
                        pruned.push_back({s, seg, d});
                        heap.push_back(s);
                        // std::greater puts the smallest kept score in front. For k = 2 and scores
                        // 3, 5, 4 the threshold becomes 3 after the second; 4 then pushes out 3
                        // and the threshold becomes 4.
                        std::push_heap(heap.begin(), heap.end(), std::greater<>());
                        if (heap.size() > k) {
                            std::pop_heap(heap.begin(), heap.end(), std::greater<>());
                            heap.pop_back();
                        }
                        // Only a full heap may set the threshold, as with fewer than k scores even
                        // the weakest document still belongs to the result. The variable is
                        // captured by reference, so the next segment starts from the value reached
                        // here.
                        if (heap.size() == k) threshold = heap.front();
                        return threshold;
                    }).has_value());
                }
                const auto want = sorted_scores(brute, k);
                // Exact equality of floats is possible because the brute force and the engine use
                // the same f32 formula with the same inputs.
                EXPECT_EQ(sorted_scores(exhaustive, k), want) << word << " field " << field << " k " << k;
                EXPECT_EQ(sorted_scores(pruned, k), want) << word << " field " << field << " k " << k;
                if (word == std::string("w0") && k == 10) {
                    // A common term at k = 10: most documents are never scored for the callback.
                    EXPECT_LT(pruned.size() * 4, exhaustive.size()) << "field " << field;
                }
            }
        }
    }
}

TEST(TermQuery, ExplanationCountAndUnscoredChoices) {
    const Schema schema = make_schema();
    WendexIndex index = testing::ram_index(schema);
    std::vector<Document> docs(3);
    for (auto& doc : docs) doc.add_entry(Field(kBody), ValueView::str("common word"));
    // A second value for the same field of document 1, so "rare" occurs in one document of three
    // and "common" in all of them.
    docs[1].add_entry(Field(kBody), ValueView::str("rare"));
    auto reader = testing::open_reader(testing::write_segment(index, std::move(docs)));
    const SegmentsStatistics statistics({reader});
    const Term rare = Term::from_field_text(Field(kBody), "rare");
    auto weight = TermQuery(rare, RecordOption::WithFreqs).weight(ScoringMode::with_statistics(schema, statistics));
    ASSERT_TRUE(weight.has_value());
    auto explanation = (*weight)->explain(*reader, 1);
    ASSERT_TRUE(explanation.has_value());
    EXPECT_EQ(explanation->description(), "TermQuery, product of...");
    ASSERT_TRUE(explanation->context().has_value());
    EXPECT_EQ(*explanation->context(), std::vector<std::string>{"Term=" + rare.debug()});
    EXPECT_EQ(explanation->details()->size(), 3u);
    // Explaining a document without the term is an error, not an explanation with score 0.
    auto miss = (*weight)->explain(*reader, 0);
    ASSERT_FALSE(miss.has_value());
    EXPECT_EQ(miss.error().to_string(), "An invalid argument was passed: 'Document #(0) does not match'");
    EXPECT_EQ(*(*weight)->count(*reader), 1u);

    // Boost 2 doubles the score.
    auto one = (*weight)->scorer(*reader, 1.0f);
    auto two = (*weight)->scorer(*reader, 2.0f);
    // Both scorers already stand on their first match when created, so score() can be read without
    // advancing.
    EXPECT_FLOAT_EQ((*two)->score(), 2.0f * (*one)->score());
    EXPECT_NE(dynamic_cast<TermScorer*>(one->get()), nullptr);

    // Unscored: a term in every document needs no postings; pruning is refused there.
    auto common = TermQuery(Term::from_field_text(Field(kBody), "common"), RecordOption::WithFreqs)
                      .weight(ScoringMode::unscored(schema));
    ASSERT_TRUE(common.has_value());
    // As "common" is in all three documents and no score is wanted, the scorer is the one that
    // matches everything. It reports 1.0 even though a boost of 5 is passed.
    auto all = (*common)->scorer(*reader, 5.0f);
    EXPECT_NE(dynamic_cast<AllScorer*>(all->get()), nullptr);
    EXPECT_EQ((*all)->score(), 1.0f);
    EXPECT_EQ(*(*common)->count(*reader), 3u);
    auto refused = (*common)->for_each_pruning(0.0f, *reader, [](DocId, Score s) { return s; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "An invalid argument was passed: 'for each pruning should only be called if scoring is enabled'");

    // An absent term: empty scorer, count 0, no batch at all.
    auto absent = TermQuery(Term::from_field_text(Field(kBody), "nothing"), RecordOption::Basic)
                      .weight(ScoringMode::unscored(schema));
    // Counts calls, not documents, so a call with an empty span would fail the test as well.
    int batches = 0;
    ASSERT_TRUE((*absent)->for_each_no_score(*reader, [&](std::span<const DocId>) { ++batches; }).has_value());
    EXPECT_EQ(batches, 0);
    EXPECT_EQ(*(*absent)->count(*reader), 0u);

    // A stored-only field cannot be searched by term.
    SchemaBuilder builder;
    const Field stored = builder.add_text_field("stored", TextOptions{std::nullopt, true, {}, false});
    // Here weight() itself fails, since the schema alone shows that the field has no index; the
    // absent word above still gets a weight, and its emptiness appears only with a reader.
    auto not_indexed = TermQuery(Term::from_field_text(stored, "x"), RecordOption::Basic)
                           .weight(ScoringMode::unscored(std::move(builder).build()));
    ASSERT_FALSE(not_indexed.has_value());
    EXPECT_EQ(not_indexed.error().to_string(), "Schema error: 'Field stored is not indexed.'");
}

}  // namespace
}  // namespace wendex
