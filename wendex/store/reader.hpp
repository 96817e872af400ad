// StoreReader: reads a segment's ".store" body (layout in format.hpp) and fetches documents.
//
// Decompressed blocks are kept in a least-recently-used cache of a fixed number of blocks
// (none when the capacity is 0), keyed by the block's byte start. One mutex guards the cache
// and is held only for a lookup or an insertion, never while reading or decompressing: two
// threads missing the same block both decompress it and the later insertion wins. A failed
// read leaves the cache unchanged.
//
// Documents are returned as views into the shared decompressed block (no copy); a view keeps
// its whole block alive. All methods are safe to call from several threads at once. The reader
// is move-only; the file bytes stay with the FileSlice's handle.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/index/alive_bitset.hpp"
#include "wendex/index/index_meta.hpp"
#include "wendex/store/format.hpp"
#include "wendex/store/skip_index.hpp"

namespace wendex::store {

// The byte range [start, end) of document `position` inside a decompressed block.
// Errors: InternalError "Attempted to read doc from wrong block" (position > count);
// IoError UnexpectedEof "failed to fill whole buffer" (position == count); DataCorruption for a
// block too short for its count or offsets outside the block.
base::Result<std::pair<std::size_t, std::size_t>, WendexError> doc_range_in_block(
    const OwnedBytes& block, std::uint32_t position);

// Decompresses one block as stored with `compressor`.
base::Result<OwnedBytes, IoError> decompress_block(Compressor compressor,
                                                   std::span<const std::uint8_t> stored);

class DocumentBytesIter;

class StoreReader {
public:
    // `body`: the store file without its common footer. Errors: UnexpectedEof "File corrupted.
    // The file is smaller than Footer::SIZE_IN_BYTES (len={})."; InvalidData "Invalid doc store
    // version {}"; InvalidData "unknown compressor id {}"; InvalidData when the skip index
    // offset lies beyond the body or the skip index is malformed; read errors unchanged.
    static base::Result<StoreReader, IoError> open(FileSlice body, std::size_t cache_blocks);

    StoreReader(StoreReader&&) noexcept = default;
    StoreReader& operator=(StoreReader&&) noexcept = default;
    StoreReader(const StoreReader&) = delete;
    StoreReader& operator=(const StoreReader&) = delete;

    // The serialized bytes of document `doc` (decode them with document::de::deserialize_document
    // and store_version()). InvalidArgument "Failed to lookup Doc #{}." beyond the store.
    base::Result<OwnedBytes, WendexError> document_bytes(std::uint32_t doc) const;
    // The decompressed block of a lowest-layer checkpoint, through the cache.
    base::Result<OwnedBytes, IoError> read_block(const StoreCheckpoint& checkpoint) const;
    // The live documents' bytes in id order (every document without an alive set). The iterator
    // borrows this reader.
    DocumentBytesIter iter_document_bytes(const AliveBitSet* alive) const;
    // The whole block data region.
    base::Result<OwnedBytes, IoError> block_data() const { return data_.read_bytes(); }

    const SkipIndex& skip_index() const { return *skip_index_; }
    Compressor compressor() const { return compressor_; }
    std::uint32_t store_version() const { return store_version_; }

private:
    struct BlockCache {
        explicit BlockCache(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        std::size_t capacity;
        std::list<std::pair<std::uint64_t, OwnedBytes>> lru;  // front = most recently used
        std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, OwnedBytes>>::iterator> index;
    };
    StoreReader() = default;

    FileSlice data_;
    std::shared_ptr<const SkipIndex> skip_index_;
    Compressor compressor_ = Compressor::None;
    std::uint32_t store_version_ = kStoreVersionWritten;
    std::unique_ptr<BlockCache> cache_;
};

// Yields, per live document in id order, its bytes or an engine error. After a DataCorruption
// element (the block walk ended before the last document) the iteration ends; a lowest layer
// that cannot be decoded to its end yields one IoError element and ends.
class DocumentBytesIter {
public:
    std::optional<base::Result<OwnedBytes, WendexError>> next();

private:
    friend class StoreReader;
    DocumentBytesIter(const StoreReader* reader, const AliveBitSet* alive);
    void advance_block();

    const StoreReader* reader_;
    const AliveBitSet* alive_;
    CheckpointCursor walk_;
    std::uint32_t last_ = 0;
    std::uint32_t doc_ = 0;
    std::uint32_t position_ = 0;
    std::optional<StoreCheckpoint> current_;
    std::optional<base::Result<OwnedBytes, IoErrorKind>> block_;
    std::optional<IoError> walk_error_;
    bool done_ = false;
};

}  // namespace wendex::store
