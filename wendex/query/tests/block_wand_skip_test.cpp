// Block-WAND's skip step: which entry of the pivot run moves (the largest whole-index maximum,
// the latest entry among equal maxima) and where to (past the shortest current block); and on a
// real segment, two terms of equal maxima give the exhaustive top k.
#include <gtest/gtest.h>

#include <algorithm>

#include "wendex/query/boolean_query/boolean_query.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

TEST(BlockWandSkip, ChoosesTheLargestMaximumAndTheLatestAmongEqualOnes) {
    struct Case {
        const char* name;
        std::vector<DocId> block_last_docs;
        std::vector<Score> max_scores;
        std::size_t chosen;
        DocId seek_doc;
    };
    const Case cases[] = {
        {"two equal maxima: the later entry moves", {255, 127}, {1.5f, 1.5f}, 1, 127},
        {"two equal maxima, the later block longer", {127, 255}, {1.5f, 1.5f}, 1, 127},
        {"the first larger", {255, 127}, {2.0f, 1.5f}, 0, 127},
        {"the second larger", {127, 255}, {1.5f, 2.0f}, 1, 127},
        {"three, equal maxima first and last", {383, 511, 255}, {2.0f, 1.0f, 2.0f}, 2, 255},
        {"three, equal maxima first and middle", {383, 127, 511}, {2.0f, 2.0f, 1.0f}, 1, 127},
        {"one entry", {640}, {0.5f}, 0, 640},
        {"all equal: the last of four", {900, 300, 700, 500}, {1.0f, 1.0f, 1.0f, 1.0f}, 3, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WandSkipChoice choice = block_wand_skip_choice(
            c.block_last_docs.size(), [&](std::size_t i) { return c.block_last_docs[i]; },
            [&](std::size_t i) { return c.max_scores[i]; });
        EXPECT_EQ(choice.chosen, c.chosen);
        EXPECT_EQ(choice.seek_doc, c.seek_doc);
    }
}

// "a" and "b" in every document, each repeated 1 to 7 times: equal document frequencies give
// equal maxima, and both scorers stand on the same document, so every skip of the pair moves the
// later entry. Pruned top k = exhaustive.
TEST(BlockWandSkip, EqualMaximaOnASegmentGiveTheExhaustiveTopK) {
    SchemaBuilder builder;
    builder.add_text_field("body", TextOptions{TextFieldIndexing{RecordOption::WithFreqs, true, {}}, false, {}, false});
    const Schema schema = std::move(builder).build();
    WendexIndex index = testing::ram_index(schema);
    std::vector<Document> docs(4000);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        std::string text;
        for (std::size_t k = 0; k <= (i * 7919) % 7; ++k) text += "a ";
        for (std::size_t k = 0; k <= (i * 104729) % 6; ++k) text += "b ";
        for (std::size_t k = 0; k < (i * 31) % 5; ++k) text += "filler ";
        docs[i].add_entry(Field(0), ValueView::str(text));
    }
    const auto reader = testing::open_reader(testing::write_segment(index, std::move(docs)));
    const SegmentsStatistics statistics({reader});
    const ScoringMode scoring = ScoringMode::with_statistics(schema, statistics);

    const auto scorers = [&] {
        std::vector<TermScorer> out;
        for (const char* word : {"a", "b"}) {
            auto weight = TermQuery(Term::from_field_text(Field(0), word), RecordOption::WithFreqs).weight(scoring);
            EXPECT_TRUE(weight.has_value());
            auto scorer = (*weight)->scorer(*reader, 1.0f);
            EXPECT_TRUE(scorer.has_value());
            auto* term = dynamic_cast<TermScorer*>(scorer->get());
            EXPECT_NE(term, nullptr);
            out.push_back(std::move(*term));
        }
        return out;
    };
    {
        const auto pair = scorers();
        ASSERT_EQ(pair[0].bm25().max_score(), pair[1].bm25().max_score());
    }
    // Exhaustive: both terms in every document, scores summed in entry order.
    std::vector<std::pair<Score, DocId>> all;
    {
        auto pair = scorers();
        for (DocId d = pair[0].doc(); d != kTerminated; d = pair[0].advance()) {
            EXPECT_EQ(pair[1].doc(), d);
            all.emplace_back(pair[0].score() + pair[1].score(), d);
            pair[1].advance();
        }
    }
    const auto better = [](const auto& x, const auto& y) { return x.first > y.first || (x.first == y.first && x.second < y.second); };
    std::sort(all.begin(), all.end(), better);
    for (const std::size_t k : {1u, 10u, 100u}) {
        SCOPED_TRACE(k);
        std::vector<std::pair<Score, DocId>> kept;
        std::size_t reported = 0;
        Score threshold = 0.0f;
        block_wand(scorers(), threshold, [&](DocId d, Score s) {
            EXPECT_GT(s, threshold);
            ++reported;
            kept.emplace_back(s, d);
            std::sort(kept.begin(), kept.end(), better);
            if (kept.size() > k) kept.resize(k);
            threshold = kept.size() == k ? kept.back().first : 0.0f;
            return threshold;
        });
        ASSERT_EQ(kept.size(), k);
        // The walk skipped: far fewer documents were reported than the segment holds.
        if (k <= 10) {
            EXPECT_LT(reported * 10, all.size());
        }
        // The k best scores; ties at the k-th place may be broken either way.
        for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(kept[i].first, all[i].first) << i;
    }
}

}  // namespace
}  // namespace wendex
