// Byte-exact goldens of the postings, positions and term-dictionary sections.
#include <gtest/gtest.h>

#include <numeric>

#include "wendex/common/vint.hpp"
#include "wendex/postings/serializer.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

struct Sections {
    std::vector<std::uint8_t> term, idx, pos;
    testing::VectorWrite term_w{term}, idx_w{idx}, pos_w{pos};
};

struct Doc {
    std::uint32_t doc;
    std::uint32_t tf;
};

// Writes one term and returns (postings bytes of the term, positions bytes of the term).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> write_one_term(
    RecordOption option, const std::vector<Doc>& docs, bool record_freqs = true,
    std::optional<FieldNormReader> norms = std::nullopt,
    std::vector<std::vector<std::uint32_t>> deltas = {}) {
    Sections s;
    auto field = FieldSerializer::open(option, 0, norms, s.term_w, s.idx_w, s.pos_w).value();
    const std::uint8_t key[] = {'a'};
    EXPECT_TRUE(field->new_term(key, docs.size(), record_freqs).has_value());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        std::vector<std::uint32_t> d = i < deltas.size() ? deltas[i] : std::vector<std::uint32_t>{};
        field->write_doc(docs[i].doc, docs[i].tf, d);
    }
    EXPECT_TRUE(field->close_term().has_value());
    EXPECT_TRUE(field->close().has_value());
    return {std::vector<std::uint8_t>(s.idx.begin() + 8, s.idx.end()), s.pos};
}

TEST(PostingsGolden, SingleDocumentIsTwoVInts) {
    auto [postings, positions] = write_one_term(RecordOption::WithFreqs, {{7, 3}});
    EXPECT_EQ(postings, (std::vector<std::uint8_t>{0x87, 0x83}));
    EXPECT_TRUE(positions.empty());
}

TEST(PostingsGolden, FullBlockOfConsecutiveDocsHasNoPackedBytes) {
    std::vector<Doc> docs;
    for (std::uint32_t d = 0; d < 128; ++d) docs.push_back({d, 1});
    auto [postings, positions] = write_one_term(RecordOption::WithFreqs, docs);
    // VInt(8), skip entry: last doc 127, width 0x40, tf width 0, block-max (0, 1); no blocks, no
    // tail.
    EXPECT_EQ(postings, (std::vector<std::uint8_t>{0x88, 127, 0, 0, 0, 0x40, 0, 0, 1}));
}

TEST(PostingsGolden, FullBlockLayout) {
    std::vector<Doc> docs;
    for (std::uint32_t d = 0; d < 128; ++d) docs.push_back({d * 3 + 1, d % 5 + 1});
    auto [postings, positions] = write_one_term(RecordOption::WithFreqs, docs);
    // VInt(8), one 8-byte entry, a doc block of width 2 (values 1, 2, 2, ...), a tf block of
    // width 3, and an empty tail.
    ASSERT_EQ(postings.size(), 1u + 8 + 16 * 2 + 16 * 3);
    EXPECT_EQ(postings[0], 0x88);
    EXPECT_EQ(postings[1], 127 * 3 + 1 - 256);
    EXPECT_EQ(postings[2], 1);
    EXPECT_EQ(postings[5], 0x40 | 2);
    EXPECT_EQ(postings[6], 3);
    EXPECT_EQ(postings[8], 5);  // largest tf
}

TEST(PostingsGolden, OneDocumentTailAfterABlockMeasuresFromTheBlock) {
    std::vector<Doc> docs;
    for (std::uint32_t d = 0; d < 129; ++d) docs.push_back({d * 2, 1});
    auto [postings, positions] = write_one_term(RecordOption::Basic, docs);
    // VInt(5), a 5-byte entry (254, width 1 | 0x40), a 16-byte doc block, tail VInt(2).
    ASSERT_EQ(postings.size(), 1u + 5 + 16 + 1);
    EXPECT_EQ(postings[0], 0x85);
    EXPECT_EQ(postings[1], 254);
    EXPECT_EQ(postings[5], 0x41);
    EXPECT_EQ(postings.back(), 0x82);
}

TEST(PostingsGolden, BlockMaxIsSmallestNormAndLargestCappedTf) {
    std::vector<std::uint8_t> ids(300, 20);
    std::vector<Doc> docs;
    for (std::uint32_t d = 0; d < 128; ++d) docs.push_back({d * 2, d == 100 ? 300u : 2u});
    auto [postings, positions] = write_one_term(
        RecordOption::WithFreqs, docs, true, FieldNormReader::from_bytes(OwnedBytes(ids)));
    ids[76] = 3;  // a short document with a small tf still lowers the bound's norm
    auto [postings2, unused] = write_one_term(
        RecordOption::WithFreqs, docs, true, FieldNormReader::from_bytes(OwnedBytes(ids)));
    EXPECT_EQ(postings[7], 20);
    EXPECT_EQ(postings[8], 255);
    EXPECT_EQ(postings2[7], 3);
    EXPECT_EQ(postings2[8], 255);
}

TEST(PostingsGolden, DocsOnlyTermInPositionsField) {
    std::vector<Doc> docs;
    for (std::uint32_t d = 0; d < 130; ++d) docs.push_back({d, 0});
    auto [postings, positions] =
        write_one_term(RecordOption::WithFreqsAndPositions, docs, /*record_freqs=*/false);
    EXPECT_EQ(postings[0], 0x85);  // one 5-byte entry
    EXPECT_EQ(postings[5], 0x40);
    EXPECT_EQ(positions, (std::vector<std::uint8_t>{0x80}));
}

TEST(PostingsGolden, PositionsOf200AreOneBlockAnd72VInts) {
    std::vector<Doc> docs = {{0, 100}, {1, 100}};
    std::vector<std::vector<std::uint32_t>> deltas(2, std::vector<std::uint32_t>(100, 1));
    deltas[0][0] = 0;
    auto [postings, positions] =
        write_one_term(RecordOption::WithFreqsAndPositions, docs, true, std::nullopt, deltas);
    // VInt(1), width byte 1, 16 packed bytes, 72 VInts of 1.
    ASSERT_EQ(positions.size(), 1u + 1 + 16 + 72);
    EXPECT_EQ(positions[0], 0x81);
    EXPECT_EQ(positions[1], 1);
    for (std::size_t i = 18; i < positions.size(); ++i) EXPECT_EQ(positions[i], 0x81);
    // Postings of a positions field: tail docs, tail tfs.
    EXPECT_EQ(postings, (std::vector<std::uint8_t>{0x80, 0x81, 0x80 | 100, 0x80 | 100}));
}

TEST(PostingsGolden, TermSectionEndsWithStoreLengthVersionAndKind) {
    Sections s;
    auto field = FieldSerializer::open(RecordOption::Basic, 5, std::nullopt, s.term_w, s.idx_w,
                                       s.pos_w).value();
    for (std::string_view t : {"a", "b"}) {
        ASSERT_TRUE(field->new_term({reinterpret_cast<const std::uint8_t*>(t.data()), 1}, 1, false)
                        .has_value());
        field->write_doc(3, 0, {});
        ASSERT_TRUE(field->close_term().has_value());
    }
    ASSERT_TRUE(field->close().has_value());
    const auto& t = s.term;
    ASSERT_GE(t.size(), 16u);
    auto u32_at = [&](std::size_t at) {
        return std::uint32_t(t[at]) | std::uint32_t(t[at + 1]) << 8 | std::uint32_t(t[at + 2]) << 16 |
               std::uint32_t(t[at + 3]) << 24;
    };
    EXPECT_EQ(u32_at(t.size() - 4), 1u);
    EXPECT_EQ(u32_at(t.size() - 8), 1u);
    std::uint64_t store_len = 0;
    for (int k = 0; k < 8; ++k) store_len |= std::uint64_t(t[t.size() - 16 + k]) << (8 * k);
    // One block meta (39 bytes), one packed entry and its ends, plus the 16-byte header.
    EXPECT_GE(store_len, 16u + 39);
    EXPECT_LT(store_len, t.size());
    // ".idx" starts with the total token count; the two terms' postings follow.
    EXPECT_EQ(s.idx, (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 0x83, 0x83}));
    // The same term twice is refused.
    Sections s2;
    auto again = FieldSerializer::open(RecordOption::Basic, 0, std::nullopt, s2.term_w, s2.idx_w,
                                       s2.pos_w).value();
    const std::uint8_t key[] = {'x'};
    ASSERT_TRUE(again->new_term(key, 1, false).has_value());
    again->write_doc(0, 0, {});
    ASSERT_TRUE(again->close_term().has_value());
    EXPECT_FALSE(again->new_term(key, 1, false).has_value());
}

}  // namespace
}  // namespace wendex
