// TopNBuffer against a full sort, and the per-segment collection and merge rules.
#include <gtest/gtest.h>

#include <random>

#include "wendex/collector/top_score_collector.hpp"

namespace wendex {
namespace {

TEST(TopNBuffer, EqualsAFullSortOnRandomListsWithTies) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 10'000; ++round) {
        const std::size_t len = rng() % 60;
        const std::size_t n = rng() % 12;
        std::vector<ScoredKey<DocId>> all;
        TopNBuffer<DocId> top(n);
        for (DocId key = 0; key < len; ++key) {  // offered in key order, as a segment's docs are
            const Score score = static_cast<Score>(rng() % 6);  // many ties
            all.push_back({score, key});
            top.push(score, key);
        }
        std::sort(all.begin(), all.end(), better_first<DocId>);
        if (all.size() > n) all.resize(n);
        auto kept = std::move(top).into_vec();
        std::sort(kept.begin(), kept.end(), better_first<DocId>);
        ASSERT_EQ(kept, all) << "round " << round;
    }
}

TEST(TopNBuffer, ThresholdRulesAndMergeOrder) {
    // The (2n + 1)-th candidate truncates; the threshold is the (n + 1)-th best of the first 2n.
    TopNBuffer<DocId> top(2);
    for (DocId d = 0; d < 4; ++d) EXPECT_EQ(top.push(static_cast<Score>(d), d), kLowestScore);
    EXPECT_EQ(top.push(10.0f, 4), 1.0f);
    EXPECT_EQ(top.push(1.0f, 5), 1.0f);  // equal to the threshold: refused
    EXPECT_EQ(top.len(), 3u);

    // Equal scores keep the smallest keys; fruits tied at the top come by segment order.
    const SegmentFruit a = {{1.0f, {1, 5}}, {1.0f, {1, 2}}};
    const SegmentFruit b = {{1.0f, {0, 9}}, {0.5f, {0, 1}}};
    const auto merged = merge_fruits(2, {b, a});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].key, (DocAddress{0, 9}));
    EXPECT_EQ(merged[1].key, (DocAddress{1, 2}));
    EXPECT_TRUE(merge_fruits(0, {a}).empty());
}

}  // namespace
}  // namespace wendex
