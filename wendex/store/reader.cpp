// Store reader: footer check, block cache, cutting documents out of blocks, live-document walk.
#include "wendex/store/reader.hpp"

#include <fmt/format.h>
#include <lz4.h>

#include <cstring>

namespace wendex::store {

namespace {

// Opens a finished store, finds the block of a document through the skip index, and cuts the
// document's bytes out of the decompressed block. Single lookups and the sequential iterator share
// read_block, which goes through an optional least-recently-used cache guarded by a mutex. Lengths
// and offsets from the file are compared with the real sizes before they are used to slice or
// allocate, and a mismatch comes back as an error. The iterator walks checkpoints in step with
// document ids and keeps the current block until its documents are used up.
std::uint32_t le_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

IoError not_completely_decompressed() {
    return IoError::custom(IoErrorKind::InvalidData,
                           "doc store block not completely decompressed, data corruption");
}

// LZ4 expands at most about 255 times (each literal-run/match byte ends a token of at most
// 255 + 19 bytes); a prefix announcing more cannot be honest and must not size an allocation.
constexpr std::uint64_t kLz4MaxExpansion = 255;

}  // namespace

// Without compression the stored bytes are the block. With LZ4 the first four bytes give the exact
// size of the result, and decoding must produce just that many.
base::Result<OwnedBytes, IoError> decompress_block(Compressor compressor,
                                                   std::span<const std::uint8_t> stored) {
    if (compressor == Compressor::None) return OwnedBytes::copy_of(stored);
    if (stored.size() < 4) return base::fail(IoError::from_kind(IoErrorKind::InvalidData));
    const std::uint32_t length = le_u32(stored.data());
    const auto payload = stored.subspan(4);
    // A 10-byte payload may announce at most (10 + 16) * 255 = 6,630 bytes. The second limit is
    // there because LZ4 takes sizes as int.
    if (length > (payload.size() + 16) * kLz4MaxExpansion || length > static_cast<std::uint32_t>(INT32_MAX)) {
        return base::fail(not_completely_decompressed());
    }
    std::vector<std::uint8_t> out(length);
    if (payload.size() > static_cast<std::size_t>(INT32_MAX)) return base::fail(not_completely_decompressed());
    const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()),
                                            reinterpret_cast<char*>(out.data()),
                                            static_cast<int>(payload.size()), static_cast<int>(length));
    if (decoded < 0) {
        return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                          fmt::format("LZ4 block decoding failed at input byte {}", -decoded)));
    }
    // Decoding can succeed and still yield fewer bytes than announced, which would leave zeros at
    // the end of the block.
    if (static_cast<std::uint32_t>(decoded) != length) return base::fail(not_completely_decompressed());
    return OwnedBytes(std::move(out));
}

// Finds a document through the offset table at the block's end. Two documents of 5 and 3 bytes
// make a block of 8 + 2 * 4 + 4 = 20 bytes; the table starts at 20 - 4 - 8 = 8, so position 1
// yields [5, 8).
base::Result<std::pair<std::size_t, std::size_t>, WendexError> doc_range_in_block(
    const OwnedBytes& block, std::uint32_t position) {
    const std::size_t len = block.len();
    if (len < 4) {
        return base::fail(WendexError(DataCorruption::comment_only(
            "doc store block shorter than its document count")));
    }
    const std::uint32_t count = le_u32(block.data() + len - 4);
    if (position > count) return base::fail(WendexError::internal_error("Attempted to read doc from wrong block"));
    // Widened to 64 bits because count + 1 would wrap to 0 for a count of 0xFFFFFFFF. Passing this
    // check also keeps the table subtraction below from going negative.
    if ((static_cast<std::uint64_t>(count) + 1) * 4 > len) {
        return base::fail(WendexError(DataCorruption::comment_only(
            fmt::format("doc store block of {} bytes cannot hold {} document offsets", len, count))));
    }
    const std::size_t table = len - 4 - 4 * static_cast<std::size_t>(count);
    // One past the last document is reported as an end of file, unlike positions further out,
    // which were refused above as a wrong block.
    if (position == count) return base::fail(WendexError(unexpected_eof_error()));
    const std::size_t start = le_u32(block.data() + table + 4 * position);
    // The last document has no following offset and ends where the table begins.
    const std::size_t end = position + 1 < count ? le_u32(block.data() + table + 4 * (position + 1)) : table;
    if (start > end || end > table) {
        return base::fail(WendexError(DataCorruption::comment_only(
            fmt::format("doc store document range [{}, {}) outside its block of {} bytes", start, end, table))));
    }
    return std::pair{start, end};
}

base::Result<StoreReader, IoError> StoreReader::open(FileSlice body, std::size_t cache_blocks) {
    const std::size_t n = body.len();
    if (n < kStoreFooterSize) {
        return base::fail(IoError::custom(
            IoErrorKind::UnexpectedEof,
            fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).", n)));
    }
    const OwnedBytes footer_bytes = TRY(body.read_bytes_slice(n - kStoreFooterSize, n));
    const StoreFooter footer = TRY(StoreFooter::from_bytes(footer_bytes.as_slice()));
    // The subtraction cannot wrap, because bodies shorter than a footer were refused above.
    if (footer.skip_index_offset > n - kStoreFooterSize) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("doc store skip index offset {} lies beyond the store body of {} bytes",
                        footer.skip_index_offset, n)));
    }
    const auto offset = static_cast<std::size_t>(footer.skip_index_offset);
    const OwnedBytes region = TRY(body.read_bytes_slice(offset, n - kStoreFooterSize));
    StoreReader reader;
    reader.skip_index_ = std::make_shared<const SkipIndex>(TRY(SkipIndex::open(region)));
    reader.data_ = body.slice(0, offset);
    reader.compressor_ = footer.compressor;
    reader.store_version_ = footer.store_version;
    // With a capacity of 0 the cache pointer stays null, and read_block then reads and
    // decompresses on each call.
    if (cache_blocks > 0) reader.cache_ = std::make_unique<BlockCache>(cache_blocks);
    return reader;
}

// The lock is held for the lookup and again for the insertion, but not while reading and
// decompressing. Threads that miss on the same block may therefore each decompress it, but they do
// not hold up readers of other blocks.
base::Result<OwnedBytes, IoError> StoreReader::read_block(const StoreCheckpoint& checkpoint) const {
    const std::uint64_t key = checkpoint.byte_start;
    if (cache_) {
        std::lock_guard lock(cache_->mutex);
        if (const auto it = cache_->index.find(key); it != cache_->index.end()) {
            // Moves the entry to the front as most recently used. Splicing keeps list iterators
            // valid, so the index needs no change.
            cache_->lru.splice(cache_->lru.begin(), cache_->lru, it->second);
            return it->second->second;
        }
    }
    if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > data_.len()) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("doc store block bytes [{}, {}) outside the block data of {} bytes",
                        checkpoint.byte_start, checkpoint.byte_end, data_.len())));
    }
    const OwnedBytes stored = TRY(data_.read_bytes_slice(static_cast<std::size_t>(checkpoint.byte_start),
                                                         static_cast<std::size_t>(checkpoint.byte_end)));
    OwnedBytes block = TRY(decompress_block(compressor_, stored.as_slice()));
    if (cache_) {
        std::lock_guard lock(cache_->mutex);
        // Looked up again because another thread may have inserted this block while the lock was
        // free; a second list node for the same key would lose its index entry.
        if (const auto it = cache_->index.find(key); it != cache_->index.end()) {
            it->second->second = block;
            cache_->lru.splice(cache_->lru.begin(), cache_->lru, it->second);
        } else {
            if (cache_->lru.size() >= cache_->capacity) {
                // The index entry goes first, since its key is read from the list node that
                // pop_back destroys.
                cache_->index.erase(cache_->lru.back().first);
                cache_->lru.pop_back();
            }
            cache_->lru.emplace_front(key, block);
            cache_->index.emplace(key, cache_->lru.begin());
        }
    }
    return block;
}

base::Result<OwnedBytes, WendexError> StoreReader::document_bytes(std::uint32_t doc) const {
    const auto found = skip_index_->seek(doc);
    // The lookup has three outcomes: an error reading the index, no block for this document, or a
    // checkpoint.
    if (!found) return base::fail(WendexError(found.error()));
    if (!*found) return base::fail(WendexError::invalid_argument(fmt::format("Failed to lookup Doc #{}.", doc)));
    const StoreCheckpoint& checkpoint = **found;
    // Keeps the unsigned subtraction below from wrapping. For document 12 in a block starting at
    // 10, the position is 2.
    if (checkpoint.doc_start > doc) {
        return base::fail(WendexError(DataCorruption::comment_only(fmt::format(
            "doc store skip index points document {} to a block starting at {}", doc, checkpoint.doc_start))));
    }
    auto block = read_block(checkpoint);
    if (!block) return base::fail(WendexError(block.error()));
    const auto range = TRY(doc_range_in_block(*block, doc - checkpoint.doc_start));
    return block->slice(range.first, range.second);
}

// The iterator keeps both raw pointers, so the reader and the bit set must outlive it. A null bit
// set means every document counts as alive.
DocumentBytesIter StoreReader::iter_document_bytes(const AliveBitSet* alive) const {
    return DocumentBytesIter(this, alive);
}

// Walks the checkpoints twice: once to the end to learn the document count, then from the start to
// load the first block. An error in the first walk is kept for next() to report, as a constructor
// cannot return it.
DocumentBytesIter::DocumentBytesIter(const StoreReader* reader, const AliveBitSet* alive)
    : reader_(reader), alive_(alive) {
    // The last document: the end of the lowest layer's last checkpoint.
    CheckpointCursor all = reader_->skip_index().checkpoints();
    while (true) {
        auto c = all.next();
        if (!c) {
            walk_error_ = c.error();
            break;
        }
        if (!*c) break;
        last_ = (*c)->doc_end;
    }
    walk_ = reader_->skip_index().checkpoints();
    advance_block();
}

// Moves to the next checkpoint and loads its block, even if none of its documents turn out to be
// alive. At the end of the walk, or on an error in it, both the checkpoint and the block are
// cleared.
void DocumentBytesIter::advance_block() {
    position_ = 0;
    auto c = walk_.next();
    if (!c || !*c) {
        current_.reset();
        block_.reset();
        return;
    }
    current_ = **c;
    auto block = reader_->read_block(*current_);
    if (block) {
        block_ = std::move(*block);
    } else {
        // Only the kind is kept, so that next() can build a new error for each document of the
        // unreadable block.
        block_ = base::fail(block.error().kind());
    }
}

// Returns the next live document, an error, or nullopt at the end. A block that cannot be read
// gives one error per live document in it, and the iteration then carries on with the following
// block.
std::optional<base::Result<OwnedBytes, WendexError>> DocumentBytesIter::next() {
    if (walk_error_ && !done_) {
        // A skip index that cannot be walked to its end: report it once instead of yielding a
        // silently shortened sequence.
        done_ = true;
        return base::Result<OwnedBytes, WendexError>(base::fail(WendexError(*walk_error_)));
    }
    while (!done_ && doc_ < last_) {
        const std::uint32_t doc = doc_;
        // With blocks [0, 3) and [3, 5), document 3 triggers the move and the position restarts at
        // 0.
        if (current_ && doc >= current_->doc_end) advance_block();
        const std::uint32_t position = position_;
        // Both counters advance before the alive check, so deleted documents still take up their
        // place: if document 1 of a block starting at 0 is deleted, document 2 is still read at
        // position 2.
        ++doc_;
        ++position_;
        if (alive_ != nullptr && !alive_->is_alive(doc)) continue;
        if (!current_) {
            // Without a checkpoint there is nothing left to read from, so this error ends the
            // iteration, unlike a failed block.
            done_ = true;
            return base::Result<OwnedBytes, WendexError>(base::fail(WendexError(DataCorruption::comment_only(
                "the current checkpoint in the doc store iterator is none, this should never happen"))));
        }
        if (!block_ || !*block_) {
            const IoErrorKind kind = block_ ? block_->error() : IoErrorKind::InvalidData;
            return base::Result<OwnedBytes, WendexError>(
                base::fail(WendexError(IoError::custom(kind, "error when reading block in doc store"))));
        }
        const OwnedBytes& block = **block_;
        auto range = doc_range_in_block(block, position);
        if (!range) return base::Result<OwnedBytes, WendexError>(base::fail(std::move(range.error())));
        return base::Result<OwnedBytes, WendexError>(block.slice(range->first, range->second));
    }
    return std::nullopt;
}

}  // namespace wendex::store
