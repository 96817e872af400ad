// The best few hits of a full-text index are the first few of its whole list, ties included:
// over several segments, documents with equal scores, and any limit up to the list's own.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "index/fulltext_index.hpp"

namespace vetchdb {
namespace {

using PV = PropertyValue;

TEST(FullTextBest, TheBestFewAreTheFirstOfTheWholeList) {
    auto opened = FullTextIndex::open_or_create(std::nullopt, FullTextAnalyzer{});
    ASSERT_TRUE(opened) << opened.error().to_string();
    FullTextIndex& index = **opened;
    // Three segments (one commit each) of short texts over a small vocabulary: many documents
    // share a score exactly, so the order among them decides which make the cut.
    const std::vector<std::string> words = {"alder", "birch", "cedar", "dogwood", "elm", "fir"};
    std::mt19937 random(7);
    for (int segment = 0; segment < 3; ++segment) {
        for (int i = 0; i < 700; ++i) {
            std::string text;
            const int length = 1 + static_cast<int>(random() % 4);
            for (int w = 0; w < length; ++w) text += words[random() % words.size()] + " ";
            ASSERT_TRUE(index.stage_insert(PV::string(text), Uuid::new_v4()));
        }
        ASSERT_TRUE(index.finish_staged());
    }
    for (const char* text : {"alder", "birch cedar", "\"elm fir\"", "dogwood OR alder", "+fir -elm", "nothing"}) {
        auto whole = index.lookup_scored(IndexQuery::full_text(text));
        ASSERT_TRUE(whole) << whole.error().to_string();
        for (std::size_t limit : {0, 1, 10, 40, 100, 999, 1000, 5000}) {
            SCOPED_TRACE(std::string(text) + " limit " + std::to_string(limit));
            auto best = index.lookup_best(IndexQuery::full_text(text), limit);
            ASSERT_TRUE(best) << best.error().to_string();
            const std::size_t expected = std::min(limit, whole->size());
            ASSERT_EQ(best->size(), expected);
            for (std::size_t i = 0; i < expected; ++i) {
                EXPECT_EQ((*best)[i].id, (*whole)[i].id) << i;
                EXPECT_EQ((*best)[i].score, (*whole)[i].score) << i;
            }
        }
    }
    auto refused = index.lookup_best(IndexQuery::equals(PV::integer(1)), 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Index error: Full-text index only supports full-text queries");
}

}  // namespace
}  // namespace vetchdb
