// Block compression and writing, stacking of whole stores, and the store's closing bytes.
#include "wendex/store/compressor.hpp"

#include <lz4.h>

#include <cstring>

#include "wendex/common/fault.hpp"
#include "wendex/store/format.hpp"

namespace wendex::store {

// Writes the blocks of a document store one after another and keeps a running byte count and
// document count, from which each block's checkpoint is built. Blocks come either uncompressed
// through compress_block or already stored through append_store, and both continue the same two
// counters. Finishing writes the collected skip index and then a footer that says where the index
// starts. Any failed step returns at once, and the object is not meant to be used after that.
StoreCompressor::StoreCompressor(std::unique_ptr<TerminatingWrite> output, Compressor compressor)
    : output_(std::move(output)), compressor_(compressor) {}

// The count moves only after a successful write, because checkpoints and the footer take their
// offsets from it.
base::Result<void, IoError> StoreCompressor::write(std::span<const std::uint8_t> bytes) {
    TRY(output_->write_all(bytes));
    written_ += bytes.size();
    return {};
}

base::Result<void, IoError> StoreCompressor::compress_block(std::span<const std::uint8_t> block,
                                                            std::uint32_t num_docs) {
    if (num_docs == 0) fault("assertion failed: num_docs_in_block > 0");
    intermediary_.clear();
    if (compressor_ == Compressor::Lz4) {
        if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
            return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                              "doc store block too large for LZ4 block compression"));
        }
        const int bound = LZ4_compressBound(static_cast<int>(block.size()));
        // Sized for the worst case, with four bytes in front kept free for the length prefix.
        intermediary_.resize(4 + static_cast<std::size_t>(bound));
        const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                                    reinterpret_cast<char*>(intermediary_.data() + 4),
                                                    static_cast<int>(block.size()), bound);
        if (compressed <= 0) {
            return base::fail(IoError::custom(IoErrorKind::InvalidData, "LZ4 block compression failed"));
        }
        const auto len = static_cast<std::uint32_t>(block.size());
        // Stores the uncompressed length, lowest byte first: 1,000 becomes E8 03 00 00. The reader
        // needs it to size its output.
        for (int i = 0; i < 4; ++i) intermediary_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
        intermediary_.resize(4 + static_cast<std::size_t>(compressed));
    } else {
        intermediary_.assign(block.begin(), block.end());
    }
    const std::uint64_t start = written_;
    TRY(write(intermediary_));
    // Document ranges are half-open and join up: blocks of 3 and then 2 documents give [0, 3) and
    // [3, 5).
    const StoreCheckpoint checkpoint{first_doc_in_next_block_, first_doc_in_next_block_ + num_docs,
                                     start, written_};
    skip_index_.add_checkpoint(checkpoint);
    first_doc_in_next_block_ = checkpoint.doc_end;
    return {};
}

// Blocks are copied as stored, and the single footer names one compressor for all of them, which
// is why the other store must use the same one.
base::Result<void, IoError> StoreCompressor::append_store(StoreReader reader) {
    const std::uint32_t doc_shift = first_doc_in_next_block_;
    // Both shifts are taken before the copy, since write() moves the byte count.
    const std::uint64_t byte_shift = written_;
    const OwnedBytes data = TRY(reader.block_data());
    TRY(write(data.as_slice()));
    CheckpointCursor walk = reader.skip_index().checkpoints();
    // The other store's own checkpoints must tile [0, its documents) x [0, its block data);
    // a damaged store is refused here instead of tripping the builder's invariant.
    std::uint32_t expected_doc = 0;
    std::uint64_t expected_byte = 0;
    while (true) {
        const auto next = TRY(walk.next());
        if (!next) break;
        StoreCheckpoint c = *next;
        // The last condition is written as a subtraction so that adding doc_shift to doc_end below
        // cannot wrap around.
        if (c.doc_start != expected_doc || c.byte_start != expected_byte || c.byte_end > data.len() ||
            c.doc_end > UINT32_MAX - doc_shift) {
            return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                              "stacked doc store has checkpoints that do not tile its data"));
        }
        expected_doc = c.doc_end;
        expected_byte = c.byte_end;
        // After 10 documents and 400 bytes, a checkpoint for documents [0, 3) and bytes [0, 90)
        // becomes [10, 13) and [400, 490).
        c.doc_start += doc_shift;
        c.doc_end += doc_shift;
        c.byte_start += byte_shift;
        c.byte_end += byte_shift;
        skip_index_.add_checkpoint(c);
        first_doc_in_next_block_ = c.doc_end;
    }
    return {};
}

base::Result<void, IoError> StoreCompressor::finish() && {
    // Taken before the index is written, so it equals the length of the block data.
    const std::uint64_t skip_index_offset = written_;
    const std::vector<std::uint8_t> skip_index = std::move(skip_index_).finish();
    TRY(write(skip_index));
    const StoreFooter footer{kStoreVersionWritten, skip_index_offset, compressor_};
    TRY(write(footer.to_bytes()));
    // The footer has to be the last thing written here, because terminating the handle ends the
    // body.
    TRY(output_->flush());
    TRY(output_->terminate());
    intermediary_ = {};
    return {};
}

}  // namespace wendex::store
