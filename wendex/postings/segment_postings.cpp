// Walking a term's postings document by document; reading its positions.
#include "wendex/postings/segment_postings.hpp"

#include <algorithm>

#include "wendex/bitpacker/block128.hpp"
#include "wendex/common/vint.hpp"

namespace wendex {

base::Result<PositionsReader, IoError> PositionsReader::open(OwnedBytes bytes) {
    ByteReader reader(bytes.as_slice());
    const std::uint64_t n = TRY(vint::read_u64(reader));
    if (n > reader.remaining()) {
        return base::fail(IoError::custom(IoErrorKind::InvalidData, "Positions block count beyond the positions data"));
    }
    PositionsReader out;
    const auto widths = TRY(reader.read_exact(static_cast<std::size_t>(n)));
    out.widths_.assign(widths.begin(), widths.end());
    std::uint64_t offset = 0;
    for (std::uint8_t w : out.widths_) {
        if (w > 32) {
            return base::fail(IoError::custom(IoErrorKind::InvalidData, "Positions block width above 32"));
        }
        out.block_offsets_.push_back(offset);
        offset += bitpacker::block128_bytes(w);
    }
    if (offset > reader.remaining()) {
        return base::fail(IoError::custom(IoErrorKind::InvalidData, "Positions blocks beyond the positions data"));
    }
    const std::size_t packed_at = bytes.len() - reader.remaining();
    out.packed_ = bytes.slice(packed_at, packed_at + offset);
    reader.advance(static_cast<std::size_t>(offset));
    while (!reader.empty()) out.tail_.push_back(static_cast<std::uint32_t>(TRY(vint::read_u64(reader))));
    return out;
}

bool PositionsReader::read(std::uint64_t first, std::uint32_t count, std::vector<std::uint32_t>& out) {
    const std::uint64_t in_blocks = widths_.size() * kPostingsBlockLen;
    std::uint64_t k = first;
    const std::uint64_t end = first + count;
    while (k < end) {
        const std::uint32_t* from;
        std::uint64_t available;
        if (k < in_blocks) {
            const std::size_t b = static_cast<std::size_t>(k / kPostingsBlockLen);
            if (decoded_block_ != b) {
                bitpacker::unpack128(packed_.data() + block_offsets_[b], widths_[b], block_.data());
                decoded_block_ = b;
            }
            from = block_.data() + k % kPostingsBlockLen;
            available = kPostingsBlockLen - k % kPostingsBlockLen;
        } else if (k - in_blocks < tail_.size()) {
            from = tail_.data() + (k - in_blocks);
            available = tail_.size() - (k - in_blocks);
        } else {
            return false;
        }
        const std::uint64_t n = std::min(available, end - k);
        out.insert(out.end(), from, from + n);
        k += n;
    }
    return true;
}

SegmentPostings::SegmentPostings(BlockSegmentPostings block, std::optional<PositionsReader> positions)
    : block_(std::move(block)), positions_(std::move(positions)) {}

DocId SegmentPostings::advance() {
    if (cursor_ + 1 == kPostingsBlockLen) {
        cursor_ = 0;
        block_.advance();
    } else {
        ++cursor_;
    }
    return doc();
}

DocId SegmentPostings::seek(DocId target) {
    if (!shallow_) {
        if (doc() >= target) return doc();
        if (cursor_ + 1 < kPostingsBlockLen) {
            ++cursor_;
            if (doc() >= target) return doc();
        }
    }
    shallow_ = false;
    const std::size_t index = block_.seek(target);
    if (index >= kPostingsBlockLen) {
        // Every doc of the decoded block is below the target: only after the last block.
        cursor_ = kPostingsBlockLen - 1;
        return advance();
    }
    cursor_ = index;
    // Damaged postings may decode unordered docs: walking on keeps seek's promise (a doc at or
    // after the target, or the end) and always ends, as advance only moves forward.
    while (doc() < target) advance();
    return doc();
}

SeekExactResult SegmentPostings::seek_exact(DocId target) {
    if (target > kTerminated - 1) return {false, target};
    const DocId d = seek(target);
    return {d == target, d};
}

bool SegmentPostings::positions(std::uint32_t offset, std::vector<std::uint32_t>& out) {
    if (!positions_ || doc() == kTerminated) return true;
    // The positions of the block's earlier documents: summed on from the last call while the
    // walk stays in one block (a later block has a larger skip, every frequency being >= 1).
    const std::uint64_t block_skip = block_.skip_reader().positions_skip();
    if (block_skip != sum_block_skip_ || cursor_ < sum_cursor_) {
        sum_block_skip_ = block_skip;
        sum_cursor_ = 0;
        sum_ = 0;
    }
    const auto& freqs = block_.padded_freqs();
    for (; sum_cursor_ < cursor_; ++sum_cursor_) sum_ += freqs[sum_cursor_];
    const std::size_t start = out.size();
    const bool complete = positions_->read(block_skip + sum_, freq(), out);
    // Gaps to positions: a running sum from `offset` (u32, wrapping).
    std::uint32_t position = offset;
    for (std::size_t i = start; i < out.size(); ++i) out[i] = position += out[i];
    return complete;
}

}  // namespace wendex
