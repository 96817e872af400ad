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

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "wendex/postings/block_segment_postings.hpp"
#include "wendex/query/doc_set.hpp"

namespace wendex {

class PositionsReader {
public:
    static base::Result<PositionsReader, IoError> open(OwnedBytes bytes);
    // The number of deltas the bytes hold.
    std::uint64_t num_deltas() const { return widths_.size() * kPostingsBlockLen + tail_.size(); }
    // Hands the deltas [first, first + count) in order to `visit(const std::uint32_t* deltas,
    // std::size_t n)`, one contiguous run of the decoded block or of the tail at a time, until
    // `visit` returns false. Precondition: first + count <= num_deltas().
    template <class Visit>
    void visit(std::uint64_t first, std::uint64_t count, Visit&& visit);

private:
    // The decoded packed block `b`.
    const std::uint32_t* block(std::size_t b) {
        if (decoded_block_ != b) decode_block(b);
        return block_.data();
    }
    void decode_block(std::size_t b);

    OwnedBytes packed_;                    // the n packed blocks
    std::vector<std::uint8_t> widths_;
    std::vector<std::uint64_t> block_offsets_;
    std::vector<std::uint32_t> tail_;      // the remaining deltas
    std::size_t decoded_block_ = ~std::size_t{0};  // none yet
    std::array<std::uint32_t, kPostingsBlockLen> block_;  // read only once decoded_block_ names a block
};

class SegmentPostings final : public Scorer {
public:
    SegmentPostings(BlockSegmentPostings block, std::optional<PositionsReader> positions);

    DocId advance() override {
        if (cursor_ + 1 == kPostingsBlockLen) return advance_block();
        ++cursor_;
        return doc();
    }
    DocId seek(DocId target) override {
        // The target is most often the current doc or the next one of the decoded block.
        if (!shallow_) {
            if (doc() >= target) return doc();
            if (cursor_ + 1 < kPostingsBlockLen) {
                ++cursor_;
                if (doc() >= target) return doc();
            }
        }
        return seek_in_blocks(target);
    }
    SeekExactResult seek_exact(DocId target) override {
        if (target > kTerminated - 1) return {false, target};
        const DocId d = seek(target);
        return {d == target, d};
    }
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
    // Hands the current doc's position deltas (its first position, then the gaps) to `visit`,
    // as PositionsReader::visit does; nothing without positions. False, with nothing handed
    // over, when the positions data ends before the document's last delta (a damaged file).
    template <class Visit>
    bool visit_position_deltas(Visit&& visit) {
        if (!positions_ || doc() == kTerminated) return true;
        const std::uint64_t first = first_position_delta();
        const std::uint64_t held = positions_->num_deltas();
        if (first > held || held - first < freq()) return false;
        positions_->visit(first, freq(), visit);
        return true;
    }

private:
    // Moves to the first doc of the next block.
    DocId advance_block();
    // seek past the cursor's next doc: through the skip reader and a search of the block from the cursor.
    DocId seek_in_blocks(DocId target);
    // The number of the current doc's first delta among the term's position deltas.
    std::uint64_t first_position_delta();

    BlockSegmentPostings block_;
    std::size_t cursor_ = 0;
    std::optional<PositionsReader> positions_;
    // Frequencies of the current block summed up to sum_cursor_ (positions()).
    std::uint64_t sum_block_skip_ = ~std::uint64_t{0};
    std::size_t sum_cursor_ = 0;
    std::uint64_t sum_ = 0;
    bool shallow_ = false;  // the skip reader moved without the cursor (shallow_seek)
};

template <class Visit>
void PositionsReader::visit(std::uint64_t first, std::uint64_t count, Visit&& visit) {
    const std::uint64_t in_blocks = widths_.size() * kPostingsBlockLen;
    const std::uint64_t end = first + count;
    for (std::uint64_t k = first; k < end;) {
        const std::uint32_t* from;
        std::uint64_t available;
        if (k < in_blocks) {
            from = block(static_cast<std::size_t>(k / kPostingsBlockLen)) + k % kPostingsBlockLen;
            available = kPostingsBlockLen - k % kPostingsBlockLen;
        } else {
            from = tail_.data() + (k - in_blocks);
            available = tail_.size() - (k - in_blocks);
        }
        const auto n = static_cast<std::size_t>(std::min(available, end - k));
        if (!visit(from, n)) return;
        k += n;
    }
}

}  // namespace wendex
