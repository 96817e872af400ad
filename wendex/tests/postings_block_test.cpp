// Postings block reading: every record option and frequency request over doc counts around the
// block size, both delta forms, the worked cases of the format, and damaged postings refused.
#include <gtest/gtest.h>

#include <random>

#include "wendex/postings/block_segment_postings.hpp"
#include "wendex/tests/postings_test_encoder.hpp"

namespace wendex {
namespace {

using testing::encode_postings;

// Encodes random and hand-made postings with the test encoder, opens them with the block reader
// and compares what comes back. A test makes its document ids and frequencies, encodes them, and
// places the bytes inside a larger file so that the reader must honour the term's byte range. A
// freshly opened reader already holds its first block; each advance() loads the next one, and an
// empty docs() marks the end. The skip reader moves along with the blocks, so its values are
// checked between advances. Damage is made by cutting the bytes, patching one of them or passing a
// wrong count or range.
struct Postings {
    std::vector<std::uint32_t> docs;
    std::vector<std::uint32_t> freqs;
};

// Ids are strictly increasing because each gap is at least 1, and frequencies are at least 1, as
// the encoder requires. One seed gives the same postings on each run, so a failing size can be
// repeated.
Postings random_postings(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Postings p;
    // Sometimes 0: the first delta is then 0.
    std::uint32_t doc = rng() % 3;  // sometimes 0: the first delta is then 0
    for (std::size_t i = 0; i < n; ++i) {
        p.docs.push_back(doc);
        // About one gap in eight is drawn from 1 to 5000 and the others from 1 to 4, so delta
        // widths vary between blocks.
        doc += 1 + (rng() % 8 == 0 ? rng() % 5000 : rng() % 4);
        // The rare frequencies of 300 to 1299 exceed the 255 that a skip entry can hold for the
        // block's highest frequency.
        p.freqs.push_back(rng() % 50 == 0 ? 300 + rng() % 1000 : 1 + rng() % 6);
    }
    return p;
}

// Places the term's postings inside a larger postings file at an offset.
struct Field {
    // The whole file, filler included; the term's part of it is given by the byte range in info.
    FileSlice data;
    TermInfo info;
};

// The term starts at byte 37 and its range end is exclusive: 2 bytes of postings give the range 37
// to 39. The 0xAA and 0xBB filler around it would show up as wrong documents if the reader strayed
// outside the range.
Field place(const std::vector<std::uint8_t>& bytes, std::uint32_t doc_freq) {
    std::vector<std::uint8_t> file;
    file.reserve(37 + bytes.size() + 11);
    file.assign(37, 0xAA);
    const std::uint64_t start = file.size();
    file.insert(file.end(), bytes.begin(), bytes.end());
    file.insert(file.end(), 11, 0xBB);
    return {FileSlice::from_vector(std::move(file)),
            TermInfo{doc_freq, {start, start + bytes.size()}, {}}};
}

// Joins the documents and frequencies of successive blocks and leaves the reader exhausted. The
// frequencies stay empty when the reader does not decode them.
Postings read_all(BlockSegmentPostings& postings) {
    Postings out;
    while (!postings.docs().empty()) {
        out.docs.insert(out.docs.end(), postings.docs().begin(), postings.docs().end());
        out.freqs.insert(out.freqs.end(), postings.freqs().begin(), postings.freqs().end());
        postings.advance();
    }
    return out;
}

TEST(PostingsBlocks, DecodeBackToInput) {
    const RecordOption options[] = {RecordOption::Basic, RecordOption::WithFreqs,
                                    RecordOption::WithFreqsAndPositions};
    // 1 and 127 have only a VInt tail, 128 is one packed block with no tail, 129 leaves a tail of
    // one document, 300 is two blocks and 44 documents, and 10,000 is 78 blocks and 16 documents.
    for (std::size_t n : {1u, 127u, 128u, 129u, 300u, 10'000u}) {
        const Postings input = random_postings(n, std::uint32_t(n));
        for (RecordOption option : options) {
            for (bool strict : {true, false}) {
                const auto encoded = encode_postings(input.docs, input.freqs, option, strict);
                const Field field = place(encoded.bytes, std::uint32_t(n));
                for (bool want_freqs : {false, true}) {
                    auto postings =
                        BlockSegmentPostings::open(field.data, option, field.info, want_freqs);
                    ASSERT_TRUE(postings) << postings.error().to_string();
                    // Frequencies come back only when they were both stored and asked for; stored
                    // but unwanted ones must be stepped over without upsetting the documents.
                    const bool decoded = want_freqs && option != RecordOption::Basic;
                    EXPECT_EQ(postings->freq_mode(), option == RecordOption::Basic ? FreqMode::Absent
                                                     : want_freqs ? FreqMode::Decoded
                                                                  : FreqMode::Skipped);
                    const Postings got = read_all(*postings);
                    ASSERT_EQ(got.docs, input.docs) << n << " " << int(option) << " " << strict;
                    if (decoded) {
                        ASSERT_EQ(got.freqs, input.freqs) << n << " " << int(option);
                    } else {
                        EXPECT_TRUE(got.freqs.empty());
                    }
                    // Exhausted: stays exhausted.
                    postings->advance();
                    EXPECT_TRUE(postings->docs().empty());
                    // With no block left, the last document reads as the end marker, the same
                    // value the VInt tail reports.
                    EXPECT_EQ(postings->skip_reader().block_last_doc(), kEndOfDocs);
                }
            }
        }
    }
}

// 300 documents make blocks of 128, 128 and 44, so the walk meets a first block, a later packed
// block, the tail and the end.
TEST(PostingsBlocks, SkipReaderWalk) {
    const Postings input = random_postings(300, 77);
    const auto encoded = encode_postings(input.docs, input.freqs, RecordOption::WithFreqsAndPositions);
    const Field field = place(encoded.bytes, 300);
    auto postings = BlockSegmentPostings::open(field.data, RecordOption::WithFreqsAndPositions,
                                               field.info, true)
                        .value();
    // A reference into postings, so each advance() below changes what it reports.
    const SkipReader& skip = postings.skip_reader();
    EXPECT_EQ(skip.block_last_doc(), input.docs[127]);
    // The count still includes the block that is already loaded.
    EXPECT_EQ(skip.docs_left(), 300u);
    EXPECT_TRUE(skip.block_info().strictly_increasing);
    postings.advance();
    EXPECT_EQ(skip.previous_block_last_doc(), input.docs[127]);
    EXPECT_EQ(skip.block_last_doc(), input.docs[255]);
    // The positions to skip are the summed frequencies of the blocks before the current one, since
    // a document has one position per occurrence.
    EXPECT_EQ(skip.positions_skip(), encoded.block_tf_sums[0]);
    postings.advance();
    // The VInt tail of 44 documents starts from the previous block's last document.
    EXPECT_EQ(skip.block_last_doc(), kEndOfDocs);
    EXPECT_FALSE(skip.block_info().bit_packed);
    EXPECT_EQ(skip.block_info().num_docs, 44u);
    EXPECT_EQ(skip.positions_skip(), encoded.block_tf_sums[0] + encoded.block_tf_sums[1]);
    ASSERT_EQ(postings.docs().size(), 44u);
    EXPECT_EQ(postings.docs()[0], input.docs[256]);
    postings.advance();
    EXPECT_TRUE(postings.docs().empty());
    // Past the end, the byte offset is the all-ones value, which cannot be taken for a real block
    // start.
    EXPECT_EQ(skip.block_byte_offset(), ~std::uint64_t{0});
}

TEST(PostingsBlocks, WorkedCases) {
    // One document: no skip data, one VInt equal to the document id.
    auto one = encode_postings({1234}, {1}, RecordOption::Basic);
    // The low seven bits come first, and the high bit marks the last byte: 0x89 is 9 with that bit
    // set.
    EXPECT_EQ(one.bytes, (std::vector<std::uint8_t>{0x52, 0x89}));  // 1234 = 0x52 + (9 << 7)
    const Field f1 = place(one.bytes, 1);
    auto p1 = BlockSegmentPostings::open(f1.data, RecordOption::Basic, f1.info, false).value();
    ASSERT_EQ(p1.docs().size(), 1u);
    EXPECT_EQ(p1.docs()[0], 1234u);

    // 128 documents 0..127, strictly increasing: every delta 0, width 0, no block bytes.
    std::vector<std::uint32_t> docs(128), freqs(128, 1);
    for (std::uint32_t i = 0; i < 128; ++i) docs[i] = i;
    auto dense = encode_postings(docs, freqs, RecordOption::Basic);
    // 0x85 is the skip length 5 with the VInt end bit; 127, 0, 0, 0 is the last document in
    // little-endian order; 0x40 is width 0 with the strictly increasing flag.
    EXPECT_EQ(dense.bytes, (std::vector<std::uint8_t>{0x85, 127, 0, 0, 0, 0x40}));
    const Field f2 = place(dense.bytes, 128);
    auto p2 = BlockSegmentPostings::open(f2.data, RecordOption::Basic, f2.info, false).value();
    EXPECT_EQ(std::vector<std::uint32_t>(p2.docs().begin(), p2.docs().end()), docs);
    p2.advance();
    EXPECT_TRUE(p2.docs().empty());
    // 128 documents fill the block exactly, so no tail follows and the block after it holds none.
    EXPECT_EQ(p2.skip_reader().block_info().num_docs, 0u);
}

TEST(PostingsBlocks, ShortSkipDataReadsDocsOnly) {
    // Written docs-only (5-byte entries) but opened in a field with frequencies.
    const Postings input = random_postings(256, 5);
    // A docs-only entry takes 4 bytes for the last document and 1 for the width, so two blocks
    // give 10 bytes of skip data; with frequencies an entry takes 8.
    const auto encoded = encode_postings(input.docs, input.freqs, RecordOption::Basic);
    const Field field = place(encoded.bytes, 256);
    auto postings =
        BlockSegmentPostings::open(field.data, RecordOption::WithFreqs, field.info, true).value();
    // Frequencies were asked for and the field declares them, yet the short entries must win, or
    // the reader would take document data for frequencies.
    EXPECT_EQ(postings.freq_mode(), FreqMode::Absent);
    EXPECT_EQ(read_all(postings).docs, input.docs);
}

TEST(PostingsBlocks, BlockMaxTermFrequency) {
    Postings input = random_postings(128, 9);
    input.freqs[5] = 1000;
    const auto encoded = encode_postings(input.docs, input.freqs, RecordOption::WithFreqs);
    const Field field = place(encoded.bytes, 128);
    auto postings =
        BlockSegmentPostings::open(field.data, RecordOption::WithFreqs, field.info, true).value();
    // The encoder caps the stored maximum at 255, so 1000 is written as 255. The reader must treat
    // that value as no known bound and report the largest 32-bit number.
    EXPECT_EQ(postings.skip_reader().block_info().block_max_tf, 0xFFFFFFFFu);
    // 3 is the encoder's default fieldnorm id.
    EXPECT_EQ(postings.skip_reader().block_info().block_max_fieldnorm_id, 3u);
}

TEST(PostingsBlocks, DamagedPostingsAreRefused) {
    const Postings input = random_postings(300, 1);
    const auto encoded =
        encode_postings(input.docs, input.freqs, RecordOption::WithFreqsAndPositions);
    const auto open = [](const std::vector<std::uint8_t>& bytes, std::uint32_t doc_freq) {
        const Field f = place(bytes, doc_freq);
        return BlockSegmentPostings::open(f.data, RecordOption::WithFreqsAndPositions, f.info, true);
    };
    ASSERT_TRUE(open(encoded.bytes, 300));
    // Every truncation is refused (or, for cuts inside the VInt tail's frequencies, read as
    // documents only), never read out of bounds.
    for (std::size_t len = 0; len < encoded.bytes.size(); ++len) {
        auto r = open(std::vector<std::uint8_t>(encoded.bytes.begin(), encoded.bytes.begin() + len),
                      300);
        if (!r) {
            EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << len;
        }
    }
    // From 128 documents on, the first thing read is the VInt length of the skip data, and here it
    // is missing.
    auto empty = open({}, 300);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "Reach end of buffer while reading VInt");
    // Fewer than 128 documents: the VInt block alone, checked by its first decoding.
    const Postings tail = random_postings(100, 2);
    const auto tail_bytes = encode_postings(tail.docs, tail.freqs, RecordOption::WithFreqsAndPositions).bytes;
    ASSERT_TRUE(open(tail_bytes, 100));
    for (std::size_t len = 0; len < tail_bytes.size(); ++len) {
        auto r = open(std::vector<std::uint8_t>(tail_bytes.begin(), tail_bytes.begin() + len), 100);
        if (!r) {
            EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << len;
        }
    }
    // Below 128 documents there is no skip length, so the first delta is the VInt that is missing.
    auto tail_empty = open({}, 100);
    ASSERT_FALSE(tail_empty);
    EXPECT_EQ(tail_empty.error().to_string(), "Reach end of buffer while reading VInt");
    // 0x01 has no end bit, so the number never finishes; a 64-bit value needs at most ten groups
    // of seven bits, and this has eleven bytes.
    auto too_long = open(std::vector<std::uint8_t>(11, 0x01), 100);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().to_string(), "Corrupted data. Invalid VInt 64");
    // A doc_freq larger than the postings hold.
    EXPECT_FALSE(open(encoded.bytes, 100'000));
    // A frequency width above 32.
    std::vector<std::uint8_t> wide = encoded.bytes;
    // The two 12-byte entries make a skip length of 24, which fits one byte. In the entry, bytes 0
    // to 3 are the last document and byte 4 the document width, so byte 5 is the frequency width.
    wide[1 + 5] = 40;  // first skip entry's frequency width (after the 1-byte skip length)
    EXPECT_FALSE(open(wide, 300));
    // A postings range outside the postings data.
    const Field f = place(encoded.bytes, 300);
    TermInfo outside = f.info;
    // The end is exclusive, so one past the file's length is the smallest end that is out of
    // range.
    outside.postings_byte_range.end = f.data.len() + 1;
    EXPECT_FALSE(BlockSegmentPostings::open(f.data, RecordOption::Basic, outside, false));
}

}  // namespace
}  // namespace wendex
