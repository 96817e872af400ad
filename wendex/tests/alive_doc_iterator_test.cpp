// The alive-document iterator: both kinds against a plain model, the bound inside a word, and
// skipping past the end.
#include <gtest/gtest.h>

#include <random>

#include "wendex/indexer/alive_doc_iterator.hpp"

namespace wendex {
namespace {

std::vector<std::uint32_t> drain(AliveDocIterator& it) {
    std::vector<std::uint32_t> out;
    while (auto doc = it.next()) out.push_back(*doc);
    return out;
}

TEST(AliveDocIteratorTest, RangeKind) {
    auto it = make_alive_doc_iterator(std::nullopt, 3);
    EXPECT_EQ(it->size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{3, 3}));
    EXPECT_EQ(drain(*it), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(it->next(), std::nullopt);
    EXPECT_EQ(it->size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{0, 0}));

    auto skipping = make_alive_doc_iterator(std::nullopt, 10);
    EXPECT_EQ(skipping->advance_by(4), 0u);
    EXPECT_EQ(skipping->next(), 4u);
    EXPECT_EQ(skipping->nth(2), 7u);
    EXPECT_EQ(skipping->advance_by(5), 3u);  // only 8 and 9 were left
    EXPECT_EQ(skipping->next(), std::nullopt);

    auto past_end = make_alive_doc_iterator(std::nullopt, 3);
    EXPECT_EQ(past_end->nth(3), std::nullopt);
    EXPECT_EQ(past_end->next(), std::nullopt);
    EXPECT_EQ(make_alive_doc_iterator(std::nullopt, 0)->next(), std::nullopt);
}

TEST(AliveDocIteratorTest, BitSetKindEdgeCases) {
    // The only set bit is 64: the second word's lowest bit.
    auto second_word = make_alive_doc_iterator(
        AliveBitSet::from_words(100, std::vector<std::uint64_t>{0, 1}), 100);
    EXPECT_EQ(drain(*second_word), std::vector<std::uint32_t>{64});

    // Bits at or above the bound are never given, even within the bound's own word.
    auto bounded = make_alive_doc_iterator(
        AliveBitSet::from_words(10, std::vector<std::uint64_t>{~std::uint64_t{0}, 1}), 10);
    EXPECT_EQ(drain(*bounded), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // All deleted: the first next() already says so.
    auto none = make_alive_doc_iterator(
        AliveBitSet::from_words(128, std::vector<std::uint64_t>{0, 0}), 128);
    EXPECT_EQ(none->size_hint().first, 0u);
    EXPECT_EQ(none->size_hint().second, std::nullopt);  // words left: unknown
    EXPECT_EQ(none->next(), std::nullopt);
    EXPECT_EQ(none->size_hint().second, std::optional<std::size_t>(0));

    auto skipping = make_alive_doc_iterator(
        AliveBitSet::from_words(64, std::vector<std::uint64_t>{0b101101}), 64);
    EXPECT_EQ(skipping->nth(1), 2u);            // 0, [2], 3, 5
    EXPECT_EQ(skipping->advance_by(5), 3u);     // 3 and 5 skipped, three short
    EXPECT_EQ(skipping->nth(0), std::nullopt);
}

TEST(AliveDocIteratorTest, BitSetKindMatchesTheSetsBits) {
    std::mt19937_64 rng(1234);
    for (int round = 0; round < 200; ++round) {
        const std::uint32_t max_doc = static_cast<std::uint32_t>(rng() % 300);
        const std::size_t num_words = (max_doc + 63) / 64 + (rng() % 2);  // sometimes one more
        std::vector<std::uint64_t> words(num_words);
        const int density = static_cast<int>(rng() % 4);
        for (auto& w : words) {
            w = rng();
            for (int d = 0; d < density; ++d) w &= rng();
        }
        const AliveBitSet alive = AliveBitSet::from_words(max_doc, words);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t doc = 0; doc < max_doc; ++doc) {
            if (alive.is_alive(doc)) expected.push_back(doc);
        }
        auto it = make_alive_doc_iterator(alive, max_doc);
        EXPECT_EQ(drain(*it), expected) << "round " << round;

        const std::size_t skip = rng() % (expected.size() + 3);
        auto nth = make_alive_doc_iterator(alive, max_doc)->nth(skip);
        EXPECT_EQ(nth, skip < expected.size() ? std::optional(expected[skip]) : std::nullopt);
    }
}

}  // namespace
}  // namespace wendex
