// StoreWriter: produces a segment's ".store" file. Documents are serialized straight into the
// open block; a block is finished when its document bytes plus 8 bytes per document exceed the
// block size (the document that crosses the threshold stays in the block it closes; "equal"
// does not close). Finished blocks go to the StoreCompressor, either inline on this thread or
// on a dedicated thread "docstore-compressor-thread" fed by a bounded channel of 3 messages
// (started only once a block is finished before close).
//
// The n-th document added (from 0) has id n; documents added after a stacked store continue
// after that store's documents.
//
// Used by one thread at a time. A writer that returned an error must not be used again (its
// file is not a valid store). A writer destroyed without close() is abandoned: its documents in
// the open block are dropped and the file gets no skip index, footer or termination (in
// dedicated mode the destructor stops the thread and waits for it), so an incomplete store
// never looks complete.
//
// Dedicated-mode errors: an error of the thread surfaces at the next send or at close; a send
// to a thread that ended with success fails with Other "Unidentified error."; collecting the
// result twice gives Other "Thread already joined."; a thread ended by an exception gives Other
// "Compressing thread panicked.".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/directory/terminating_write.hpp"
#include "wendex/index/index_meta.hpp"
#include "wendex/schema/document.hpp"
#include "wendex/schema/schema.hpp"
#include "wendex/store/reader.hpp"

namespace wendex::store {

class StoreCompressor;
class CompressorThread;

class StoreWriter {
public:
    // With `dedicated_thread` the compressor thread starts when the first block is finished
    // before close (a failure to start it is that call's error).
    static base::Result<StoreWriter, IoError> create(std::unique_ptr<TerminatingWrite> output,
                                                     Compressor compressor, std::uint64_t block_size,
                                                     bool dedicated_thread);
    StoreWriter(StoreWriter&&) noexcept;
    StoreWriter& operator=(StoreWriter&&) = delete;
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;
    ~StoreWriter();

    // Serializes the document's stored values into the open block.
    base::Result<void, IoError> add_document(const Document& doc, const Schema& schema);
    // Appends an already serialized document (bytes read from another store).
    base::Result<void, IoError> add_document_bytes(std::span<const std::uint8_t> bytes);
    // Appends every block of a complete store without decompressing. The caller guarantees the
    // same Compressor and no deleted documents in it.
    base::Result<void, IoError> stack_store(StoreReader reader);
    Compressor compressor() const { return compressor_; }
    // Reserved bytes of the open block and of its document offsets (what a segment writer's
    // memory budget counts).
    std::size_t mem_usage() const { return block_.capacity() + 4 * doc_offsets_.capacity(); }
    // Finishes the open block, then the skip index, footer and the write handle.
    base::Result<void, IoError> close() &&;

private:
    StoreWriter(Compressor compressor, std::uint64_t block_size);
    base::Result<void, IoError> after_document_added();
    // `closing`: the last block, compressed on this thread when no compressor thread started.
    base::Result<void, IoError> finish_block(bool closing = false);
    base::Result<void, IoError> start_thread_when_dedicated();

    Compressor compressor_;
    std::uint64_t block_size_;
    std::uint32_t docs_in_block_ = 0;
    std::vector<std::uint8_t> block_;
    std::vector<std::uint32_t> doc_offsets_;
    // Dedicated mode hands the compressor to its thread at the first block finished before
    // close; until then (and always in inline mode) blocks are compressed on this thread.
    bool dedicated_ = false;
    std::unique_ptr<StoreCompressor> inline_;
    std::unique_ptr<CompressorThread> thread_;
};

}  // namespace wendex::store
