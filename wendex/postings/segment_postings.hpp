// SegmentPostings: the doc set of one term in one segment over its BlockSegmentPostings (a
// cursor into the decoded block of 128 docs), with term frequencies and, when opened with
// positions, the term's positions.
//
// Positions of a term (the bytes at its TermInfo positions range):
//   VInt n | n width bytes | n blocks of 128 deltas bit-packed | the remaining deltas as VInts.
// A document's deltas start at the sum of the frequencies of the term's earlier documents
// (skip entries carry each full block's sum); its first delta is its first position, the
// others the gaps to the previous position.
//
// Opening checks the layout (PositionsReader::open refuses widths above 32, blocks beyond the
// bytes and a VInt run past the end with the I/O error "Reach end of buffer while reading
// VInt"), so walking never reads out of bounds. One thread; the bytes are shared read-only.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "wendex/postings/block_segment_postings.hpp"
#include "wendex/query/doc_set.hpp"

namespace wendex {

class PositionsReader {
public:
    static base::Result<PositionsReader, IoError> open(OwnedBytes bytes);
    // Appends `count` deltas starting at delta number `first` of the term. Deltas the bytes do
    // not hold (damaged data) are not appended and the result is false.
    bool read(std::uint64_t first, std::uint32_t count, std::vector<std::uint32_t>& out);

private:
    OwnedBytes packed_;                    // the n packed blocks
    std::vector<std::uint8_t> widths_;
    std::vector<std::uint64_t> block_offsets_;
    std::vector<std::uint32_t> tail_;      // the remaining deltas
    std::optional<std::size_t> decoded_block_;
    std::array<std::uint32_t, kPostingsBlockLen> block_{};
};

class SegmentPostings final : public Scorer {
public:
    SegmentPostings(BlockSegmentPostings block, std::optional<PositionsReader> positions);

    DocId advance() override;
    DocId seek(DocId target) override;
    SeekExactResult seek_exact(DocId target) override;
    DocId doc() const override { return block_.padded_docs()[cursor_]; }
    std::uint32_t size_hint() const override { return block_.doc_freq(); }
    Score score() override { return 1.0f; }

    // The term frequency of the current doc (1 when the postings hold none).
    std::uint32_t freq() const { return block_.padded_freqs()[cursor_]; }
    std::uint32_t doc_freq() const { return block_.doc_freq(); }
    const BlockSegmentPostings& block_postings() const { return block_; }
    // Moves the skip reader to the first block whose last doc is >= target without decoding it;
    // the cursor is then undefined until the next seek (doc() must not be read before).
    void shallow_seek(DocId target) {
        block_.skip_to(target);
        shallow_ = true;
    }
    // Appends the current doc's positions plus `offset` (u32, wrapping); nothing without
    // positions. False when the positions data ends before the document's last position (a
    // damaged file): only the positions it holds are appended.
    bool positions(std::uint32_t offset, std::vector<std::uint32_t>& out);

private:
    BlockSegmentPostings block_;
    std::size_t cursor_ = 0;
    std::optional<PositionsReader> positions_;
    // Frequencies of the current block summed up to sum_cursor_ (positions()).
    std::uint64_t sum_block_skip_ = ~std::uint64_t{0};
    std::size_t sum_cursor_ = 0;
    std::uint64_t sum_ = 0;
    bool shallow_ = false;  // the skip reader moved without the cursor (shallow_seek)
};

}  // namespace wendex
