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

void PositionsReader::decode_block(std::size_t b) {
    bitpacker::unpack128(packed_.data() + block_offsets_[b], widths_[b], block_.data());
    decoded_block_ = b;
}

SegmentPostings::SegmentPostings(BlockSegmentPostings block, std::optional<PositionsReader> positions)
    : block_(std::move(block)), positions_(std::move(positions)) {}

DocId SegmentPostings::advance_block() {
    cursor_ = 0;
    block_.advance();
    return doc();
}

DocId SegmentPostings::seek_in_blocks(DocId target) {
    // Without a shallow seek, every doc up to the cursor is below the target (seek's fast path).
    const std::size_t from = shallow_ ? 0 : cursor_ + 1;
    shallow_ = false;
    const std::size_t index = block_.seek(target, from);
    if (index >= kPostingsBlockLen) {
        // Every doc of the decoded block is below the target: only after the last block.
        return advance_block();
    }
    cursor_ = index;
    // Damaged postings may decode unordered docs: walking on keeps seek's promise (a doc at or
    // after the target, or the end) and always ends, as advance only moves forward.
    while (doc() < target) advance();
    return doc();
}

std::uint64_t SegmentPostings::first_position_delta() {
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
    return block_skip + sum_;
}

bool SegmentPostings::positions(std::uint32_t offset, std::vector<std::uint32_t>& out) {
    if (!positions_ || doc() == kTerminated) return true;
    // A damaged frequency may exceed the deltas held: only these are read (and room is made
    // for them alone).
    const std::uint64_t first = first_position_delta();
    const std::uint64_t held = positions_->num_deltas();
    const std::uint32_t count = freq();
    const auto readable = static_cast<std::uint32_t>(first < held ? std::min<std::uint64_t>(count, held - first) : 0);
    std::size_t at = out.size();
    out.resize(at + readable);
    // Gaps to positions: a running sum from `offset` (u32, wrapping).
    std::uint32_t position = offset;
    positions_->visit(first, readable, [&](const std::uint32_t* deltas, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[at + i] = position += deltas[i];
        at += n;
        return true;
    });
    return readable == count;
}

}  // namespace wendex
