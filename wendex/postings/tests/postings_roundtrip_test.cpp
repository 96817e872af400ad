// Postings written by the field serializer and read back: three fields (docs, freqs, positions)
// of 20,000 terms each, doc freqs 1, 127, 128, 129, 300 and one term of 100,000 documents.
// Checks the bytes against the format's test encoder (but for the block-max fieldnorm byte,
// checked against its recomputed value), every doc, tf and position read back, seek and
// seek_exact against a sorted vector, and the block-max pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "wendex/postings/serializer.hpp"
#include "wendex/reader/segment_reader.hpp"
#include "wendex/tests/postings_test_encoder.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// Generates random sorted posting lists, writes them through the field serializer into memory and
// checks the result twice: as raw bytes and through the reader. make_terms builds the model,
// write_field turns it into three byte vectors, and the parameterized test opens a dictionary and
// an inverted index over them. The model stays the reference throughout, so terms are written and
// looked up in the same order and list index i means the same document in docs, tfs and positions.
// One generator feeds terms, fieldnorm ids and seek targets in turn, so adding or moving a draw
// changes all data after it.
constexpr std::uint32_t kNumDocs = 100'000;
constexpr std::size_t kTermsPerField = 20'000;


// Parallel lists: tfs[i] belongs to docs[i], and so does positions[i] when positions are
// generated; otherwise positions stays empty. docs is strictly ascending.
struct TermModel {
    std::string key;
    std::vector<std::uint32_t> docs;
    std::vector<std::uint32_t> tfs;
    std::vector<std::vector<std::uint32_t>> positions;
};

std::vector<TermModel> make_terms(std::mt19937_64& rng, bool positions) {
    // The sizes sit around the 128-document block: no full block, one short of a block, exactly
    // one, one plus a one-document tail, and two blocks plus a tail of 44.
    const std::uint32_t freqs[] = {1, 127, 128, 129, 300};
    std::vector<TermModel> terms(kTermsPerField);
    for (std::size_t t = 0; t < kTermsPerField; ++t) {
        TermModel& term = terms[t];
        char key[16];
        // Zero padding makes byte order equal index order (t000009 before t000010), so write_field
        // hands the terms over in ascending key order.
        std::snprintf(key, sizeof key, "t%06zu", t);
        term.key = key;
        // Term 777 would otherwise get freqs[2], which is 128 documents; instead it holds each
        // document of the index, so its gaps are all 1.
        const std::uint32_t n = t == 777 ? kNumDocs : freqs[t % 5];
        if (n == kNumDocs) {
            term.docs.resize(n);
            for (std::uint32_t d = 0; d < n; ++d) term.docs[d] = d;
        } else {
            std::vector<std::uint32_t> docs;
            while (docs.size() < n) {
                docs.push_back(static_cast<std::uint32_t>(rng() % kNumDocs));
                // Duplicates are dropped only once the list reaches n. If that shortens it, the
                // outer loop draws replacements and sorts again, so the loop can end only with n
                // distinct, sorted documents.
                if (docs.size() == n) {
                    std::sort(docs.begin(), docs.end());
                    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
                }
            }
            term.docs = std::move(docs);
        }
        for (std::size_t i = 0; i < term.docs.size(); ++i) {
            // About one document in 500 gets a tf of 300, which is above 255 and so exercises the
            // cap of the one-byte block maximum.
            const std::uint32_t tf = rng() % 500 == 0 ? 300 : 1 + static_cast<std::uint32_t>(rng() % 3);
            term.tfs.push_back(tf);
            if (positions) {
                std::vector<std::uint32_t> pos;
                std::uint32_t p = 0;
                for (std::uint32_t k = 0; k < tf; ++k) {
                    // The first position may be 0; later ones grow by 1 to 9, so positions within
                    // a document are strictly ascending.
                    p += static_cast<std::uint32_t>(rng() % 9) + (k == 0 ? 0 : 1);
                    pos.push_back(p);
                }
                term.positions.push_back(std::move(pos));
            }
        }
    }
    return terms;
}

struct WrittenField {
    std::vector<std::uint8_t> term, idx, pos;
};

// Drives the serializer in the order it is used here: open, then new_term, the documents and
// close_term for each term, then close. The token count 12345 is an arbitrary marker which the
// test looks for at the head of idx.
WrittenField write_field(RecordOption option, const std::vector<TermModel>& terms,
                         const std::optional<FieldNormReader>& norms) {
    WrittenField out;
    testing::VectorWrite term_w(out.term), idx_w(out.idx), pos_w(out.pos);
    auto field = FieldSerializer::open(option, 12345, norms, term_w, idx_w, pos_w).value();
    std::vector<std::uint32_t> deltas;
    for (const TermModel& term : terms) {
        EXPECT_TRUE(field->new_term(testing::bytes_view(term.key), term.docs.size(), true).has_value());
        for (std::size_t i = 0; i < term.docs.size(); ++i) {
            deltas.clear();
            if (option == RecordOption::WithFreqsAndPositions) {
                std::uint32_t prev = 0;
                for (std::uint32_t p : term.positions[i]) {
                    // The first delta is the position itself because prev starts at 0: positions
                    // 2, 4, 7 become 2, 2, 3. Without positions the deltas stay empty.
                    deltas.push_back(p - prev);
                    prev = p;
                }
            }
            field->write_doc(term.docs[i], term.tfs[i], deltas);
        }
        EXPECT_TRUE(field->close_term().has_value());
    }
    EXPECT_TRUE(field->close().has_value());
    return out;
}

class PostingsRoundTrip : public ::testing::TestWithParam<RecordOption> {};

TEST_P(PostingsRoundTrip, BytesDocsSeeksAndBlockMax) {
    const RecordOption option = GetParam();
    // The seed depends only on the option, so a failure repeats with the same data while each
    // option gets a different stream.
    std::mt19937_64 rng(static_cast<std::uint64_t>(option) * 7919 + 1);
    const bool with_positions = option == RecordOption::WithFreqsAndPositions;
    const bool with_freqs = option != RecordOption::Basic;
    std::vector<TermModel> terms = make_terms(rng, with_positions);
    std::vector<std::uint8_t> ids(kNumDocs);
    for (auto& id : ids) id = static_cast<std::uint8_t>(rng() % 256);
    const auto norms = FieldNormReader::from_bytes(OwnedBytes(ids));
    WrittenField written = write_field(option, terms, norms);

    auto dictionary = TermDictionary::open_typed(FileSlice::from_vector(written.term));
    ASSERT_TRUE(dictionary.has_value());
    ASSERT_EQ(dictionary->term_count(), kTermsPerField);
    // Two bytes are enough for this value: 12345 is 0x3039, stored low byte first as 0x39, 0x30.
    const std::uint64_t total = written.idx[0] | std::uint64_t{written.idx[1]} << 8;
    EXPECT_EQ(total, 12345u);
    // Byte ranges in the term infos count from after the 8-byte token total, so the slice has to
    // drop it before the reader uses them.
    const FileSlice idx = FileSlice::from_vector(written.idx).slice_from(8);
    InvertedIndexReader reader(*dictionary, idx, FileSlice::from_vector(written.pos), option, total);

    std::size_t seeks = 0;
    for (const TermModel& term : terms) {
        auto info = reader.term_info(testing::bytes_view(term.key));
        ASSERT_TRUE(info.has_value()) << term.key;
        ASSERT_EQ(info->doc_freq, term.docs.size());
        // Bytes: the format's encoder, with the block-max fieldnorm byte checked separately.
        const auto bytes = *idx.slice(info->postings_byte_range.start, info->postings_byte_range.end)
                                .read_bytes();
        std::vector<std::uint8_t> actual = bytes.to_vector();
        const auto expected = testing::encode_postings(term.docs, term.tfs, option, true, 0);
        if (with_freqs && term.docs.size() >= 128) {
            // In both entry sizes the fieldnorm byte is second to last and the capped tf is last,
            // hence the offsets entry - 2 and entry - 1 below.
            const std::size_t entry = with_positions ? 12 : 8;
            const std::size_t skip_len = term.docs.size() / 128 * entry;
            // Skips the length prefix: 300 documents give 2 entries, 16 bytes with freqs and a
            // 1-byte VInt; 100,000 documents give 781 entries, 6,248 bytes and a 2-byte VInt.
            std::size_t at = skip_len < 128 ? 1 : skip_len < 16384 ? 2 : 3;  // the VInt length
            for (std::size_t b = 0; b < term.docs.size() / 128; ++b, at += entry) {
                std::uint8_t min_id = 255;
                std::uint32_t max_tf = 0;
                for (std::size_t i = b * 128; i < b * 128 + 128; ++i) {
                    min_id = std::min(min_id, ids[term.docs[i]]);
                    max_tf = std::max(max_tf, term.tfs[i]);
                }
                ASSERT_EQ(actual[at + entry - 2], min_id);
                ASSERT_EQ(actual[at + entry - 1], std::min<std::uint32_t>(max_tf, 255));
                // The expected bytes are encoded with 0 here, so the byte just verified is cleared
                // to let the whole list be compared at once.
                actual[at + entry - 2] = 0;
            }
        }
        ASSERT_EQ(actual, expected.bytes) << term.key;

        // Read back every doc, tf and positions.
        auto postings = reader.read_postings(*info, RecordOption::WithFreqsAndPositions);
        ASSERT_TRUE(postings.has_value());
        std::vector<std::uint32_t> positions;
        for (std::size_t i = 0; i < term.docs.size(); ++i) {
            ASSERT_EQ(postings->doc(), term.docs[i]);
            ASSERT_EQ(postings->freq(), with_freqs ? term.tfs[i] : 1u);
            if (with_positions) {
                positions.clear();
                // The offset of 10 must be added to each position; it is taken off again before
                // comparing with the model.
                postings->positions(10, positions);
                for (auto& p : positions) p -= 10;
                ASSERT_EQ(positions, term.positions[i]);
            }
            postings->advance();
        }
        ASSERT_EQ(postings->doc(), kTerminated);
        // Advancing past the end must stay at the end.
        ASSERT_EQ(postings->advance(), kTerminated);

        // Block-max pairs as the skip reader gives them.
        if (with_freqs && term.docs.size() >= 128) {
            auto block = reader.read_block_postings(*info, RecordOption::WithFreqs);
            for (std::size_t b = 0; b < term.docs.size() / 128; ++b) {
                std::uint32_t max_tf = 0;
                for (std::size_t i = b * 128; i < b * 128 + 128; ++i) max_tf = std::max(max_tf, term.tfs[i]);
                const BlockInfo& blk = block->skip_reader().block_info();
                // A stored 255 may stand for any larger tf, so the reader must return an unlimited
                // maximum: 300 is stored as 255 and read as 0xFFFFFFFF, while 3 stays 3.
                ASSERT_EQ(blk.block_max_tf, max_tf >= 255 ? 0xFFFFFFFFu : max_tf);
                block->advance();
            }
        }

        // Seeks against the sorted vector on the longer terms (10,000 targets in all).
        if (term.docs.size() >= 300 && seeks < 10'000) {
            auto seeking = reader.read_postings(*info, RecordOption::WithFreqs);
            std::uint32_t target = 0;
            // Fixed once per term from the running count, so a term uses one kind of seek
            // throughout: a start at 130 seeks gives seek_exact, a start at 250 gives seek.
            const bool exact = (seeks / 100) % 2 == 1;
            while (seeks < 10'000) {
                // Targets strictly increase, by 1 to 666 for a 300-document term, but can still
                // lie at or before the current document. The reader must then stay there, as
                // lower_bound expects.
                target += 1 + static_cast<std::uint32_t>(rng() % (2 * kNumDocs / term.docs.size()));
                ++seeks;
                const auto it = std::lower_bound(term.docs.begin(), term.docs.end(), target);
                const DocId want = it == term.docs.end() ? kTerminated : *it;
                if (exact) {
                    const SeekExactResult r = seeking->seek_exact(target);
                    ASSERT_EQ(r.doc, want);
                    ASSERT_EQ(r.found, want == target);
                } else {
                    ASSERT_EQ(seeking->seek(target), want);
                }
                // Must come before the tf lookup, since the iterator is at the end and would index
                // past tfs.
                if (want == kTerminated) break;
                if (with_freqs) {
                    ASSERT_EQ(seeking->freq(), term.tfs[it - term.docs.begin()]);
                }
            }
        }
    }
    // The inner loop cannot pass the limit, so this fails only if the long terms ran out of
    // targets too early.
    EXPECT_EQ(seeks, 10'000u);
}

INSTANTIATE_TEST_SUITE_P(Options, PostingsRoundTrip,
                         ::testing::Values(RecordOption::Basic, RecordOption::WithFreqs,
                                           RecordOption::WithFreqsAndPositions));

}  // namespace
}  // namespace wendex
