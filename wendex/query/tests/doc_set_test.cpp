// The all-documents scorer, the default doc-set behaviours and the weight loops.
#include <gtest/gtest.h>

#include <vector>

#include "wendex/query/doc_set.hpp"

namespace wendex {
namespace {

// A doc set over a sorted vector, using every default behaviour.
class VectorDocSet final : public Scorer {
public:
    // The ids must be in ascending order. The set starts on its first document, so doc() is valid
    // before any advance(), and an empty vector starts exhausted.
    explicit VectorDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}
    DocId advance() override {
        // The index stops at the end of the vector, so advancing an exhausted set keeps returning
        // kTerminated.
        if (i_ < docs_.size()) ++i_;
        return doc();
    }
    DocId doc() const override { return i_ < docs_.size() ? docs_[i_] : kTerminated; }
    std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
    // Small whole scores compare exactly as floats and repeat across documents: 1 and 8 both score
    // 1, 6 and 13 both score 6.
    Score score() override { return static_cast<Score>(doc() % 7); }

private:
    std::vector<DocId> docs_;
    std::size_t i_ = 0;
};

std::vector<DocId> range(DocId n) {
    std::vector<DocId> v(n);
    for (DocId i = 0; i < n; ++i) v[i] = i;
    return v;
}

TEST(AllScorer, Steps) {
    AllScorer s(3);
    EXPECT_EQ(s.advance(), 1u);
    EXPECT_EQ(s.advance(), 2u);
    EXPECT_EQ(s.advance(), kTerminated);
    EXPECT_EQ(s.advance(), kTerminated);
    // Once exhausted, the scorer can't be rewound, unlike the backward seek from a live position
    // below.
    EXPECT_EQ(s.seek(0), kTerminated);

    AllScorer back(10);
    EXPECT_EQ(back.seek(5), 5u);
    EXPECT_EQ(back.seek(2), 2u);  // seek moves back
    // A target behind the current document is a miss that reports where the scorer stands, here 2.
    EXPECT_EQ(back.seek_exact(1), (SeekExactResult{false, 2}));
    EXPECT_EQ(back.seek_exact(kTerminated), (SeekExactResult{false, kTerminated}));
    EXPECT_EQ(back.seek(10), kTerminated);

    AllScorer counted(10);
    counted.seek(5);
    // Counting begins at the current document and consumes the rest: 5 to 9 gives 5, so a second
    // count gives 0.
    EXPECT_EQ(counted.count_including_deleted(), 5u);
    EXPECT_EQ(counted.doc(), kTerminated);
    EXPECT_EQ(counted.count_including_deleted(), 0u);
}

TEST(AllScorer, FillBufferBoundaries) {
    struct Case {
        std::uint32_t max_doc;
        std::vector<std::size_t> counts;
    };
    // The sizes sit around the 64-document buffer: exactly full, one over, and a partial second
    // fill.
    for (const Case& c : {Case{64, {64, 0}}, Case{65, {64, 1, 0}}, Case{70, {64, 6, 0}}}) {
        AllScorer s(c.max_doc);
        DocBuffer buffer;
        std::vector<std::size_t> counts;
        DocId expected = 0;
        // The extra conditions let the body run once for n == 0, so the closing zero is recorded
        // too; the break then ends the loop.
        for (std::size_t n; (n = s.fill_buffer(buffer)) > 0 || counts.empty() || counts.back() != 0;) {
            counts.push_back(n);
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(buffer[i], expected++);
            if (n == 0) break;
        }
        EXPECT_EQ(counts, c.counts) << c.max_doc;
    }
}

TEST(AllScorer, CountWithAliveSetEqualsWalkingTheDefault) {
    std::vector<std::uint64_t> words = {0xF0F0F0F0F0F0F0F0ull, 0x3};
    const AliveBitSet alive = AliveBitSet::from_words(70, words);
    AllScorer all(70);
    // Both sets leave document 0 first, so the counts must agree from a position inside the first
    // word.
    all.seek(3);
    VectorDocSet reference(range(70));
    reference.seek(3);
    EXPECT_EQ(all.count(alive), reference.count(alive));
    AllScorer full(70);
    // 64 bits plus the 6 bits of 0x3F cover all 70 documents.
    const std::vector<std::uint64_t> all_words = {~0ull, 0x3F};
    EXPECT_EQ(full.count(AliveBitSet::from_words(70, all_words)), 70u);
}

TEST(DocSetDefaults, SeekExactAndExhaustion) {
    VectorDocSet s({2, 5, 9});
    EXPECT_EQ(s.seek_exact(kTerminated), (SeekExactResult{false, kTerminated}));
    // Seeking kTerminated exactly is a miss that leaves the set where it was.
    EXPECT_EQ(s.doc(), 2u);
    EXPECT_EQ(s.seek_exact(5), (SeekExactResult{true, 5}));
    // A miss ahead lands on the next larger document, so the advance below runs off the end.
    EXPECT_EQ(s.seek_exact(6), (SeekExactResult{false, 9}));
    EXPECT_EQ(s.advance(), kTerminated);
    DocBuffer buffer;
    EXPECT_EQ(s.fill_buffer(buffer), 0u);
    EXPECT_EQ(s.doc(), kTerminated);
    EmptyScorer empty;
    EXPECT_EQ(empty.seek_exact(3), (SeekExactResult{false, kTerminated}));
}

TEST(WeightLoops, BatchesAndPruning) {
    VectorDocSet s(range(128));
    std::vector<std::size_t> batches;
    for_each_no_score(s, [&](std::span<const DocId> batch) { batches.push_back(batch.size()); });
    // A last batch shorter than 64 ends the walk, even an empty one, so callbacks must accept an
    // empty span.
    EXPECT_EQ(batches, (std::vector<std::size_t>{64, 64, 0}));

    VectorDocSet scored({1, 6, 8, 13});  // scores 1, 6, 1, 6
    std::vector<DocId> reported;
    // A score must exceed the threshold: document 1 scores exactly 1 and is skipped.
    for_each_pruning(1.0f, scored, [&](DocId d, Score score) {
        reported.push_back(d);
        return score;  // the threshold becomes 6: the second 6 is not reported
    });
    EXPECT_EQ(reported, (std::vector<DocId>{6}));

    // The wrapper replaces the inner scores, which would be 4 and 0.
    ConstScorer constant(std::make_unique<VectorDocSet>(std::vector<DocId>{4, 7}), 2.5f);
    std::vector<std::pair<DocId, Score>> seen;
    for_each_scored(constant, [&](DocId d, Score score) { seen.emplace_back(d, score); });
    EXPECT_EQ(seen, (std::vector<std::pair<DocId, Score>>{{4, 2.5f}, {7, 2.5f}}));
    VectorDocSet counted(range(10));
    // Without an alive set, every document counts.
    EXPECT_EQ(count_docs(counted, std::nullopt), 10u);
}

}  // namespace
}  // namespace wendex
