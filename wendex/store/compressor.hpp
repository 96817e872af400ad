// StoreCompressor: turns finished blocks into the block data of a ".store" file, records one
// checkpoint per block in the skip index builder, appends whole stores without decompressing
// them, and at the end writes the skip index and the store footer and terminates the output.
//
// Used by one thread: the StoreWriter's own (inline mode) or its compressor thread. A
// compressor that returned an error is abandoned (its output gets no skip index or footer).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/directory/terminating_write.hpp"
#include "wendex/index/index_meta.hpp"
#include "wendex/store/reader.hpp"
#include "wendex/store/skip_index.hpp"

namespace wendex::store {

class StoreCompressor {
public:
    // `output`: the store's write handle; owned until finish().
    StoreCompressor(std::unique_ptr<TerminatingWrite> output, Compressor compressor);
    StoreCompressor(const StoreCompressor&) = delete;
    StoreCompressor& operator=(const StoreCompressor&) = delete;

    // Compresses and writes one uncompressed block (layout in format.hpp) of `num_docs` >= 1
    // documents (0 is a program fault "assertion failed: num_docs_in_block > 0").
    base::Result<void, IoError> compress_block(std::span<const std::uint8_t> block, std::uint32_t num_docs);
    // Appends every block of a complete store with the same compressor, re-basing its
    // checkpoints after the documents and bytes written so far.
    base::Result<void, IoError> append_store(StoreReader reader);
    // Writes the skip index and the footer, then flushes and terminates the output.
    base::Result<void, IoError> finish() &&;

private:
    base::Result<void, IoError> write(std::span<const std::uint8_t> bytes);

    SkipIndexBuilder skip_index_;
    std::vector<std::uint8_t> intermediary_;
    std::unique_ptr<TerminatingWrite> output_;
    std::uint64_t written_ = 0;  // bytes written through output_: the end of the block data
    std::uint32_t first_doc_in_next_block_ = 0;
    Compressor compressor_;
};

}  // namespace wendex::store
