// Sorted-string table writer: delta-coded key blocks, zstd for blocks above 2048 bytes when
// that shrinks them, then the end marker, the block index and the footer.
#include <zstd.h>

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/sstable/sstable.hpp"

namespace wendex::sstable {

namespace {

constexpr std::size_t kWriteBufferLen = 8192;

std::string byte_list(std::span<const std::uint8_t> bytes) {
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// Emits the low n bytes of v, least significant first, and drops higher bits: v = 300 with n = 4
// gives 44, 1, 0, 0.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Seven bits go into a byte, lowest group first, with the top bit set while more follow: 300
// becomes 0xAC 0x02. Zero still takes one byte.
void leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

Writer::Writer(ByteSink& out, ValueKind kind) : out_(out), kind_(kind) {
    if (kind == ValueKind::BlockAddr) fault("sstable writer: block-address tables are read only");
    buffer_.reserve(kWriteBufferLen);
    prev_key_.reserve(50);
    keys_.reserve(8000);
}

base::Result<void, IoError> Writer::flush_buffer() {
    if (buffer_.empty()) return {};
    auto r = out_.write_all(buffer_);
    buffer_.clear();
    return r;
}

base::Result<void, IoError> Writer::write(std::span<const std::uint8_t> bytes) {
    // Counts bytes as they are accepted, buffered or not, so written_ is the table offset of the
    // next byte and can be used for block addresses before anything reaches the output.
    written_ += bytes.size();
    if (buffer_.size() + bytes.size() > kWriteBufferLen) {
        // Older buffered bytes must go out before a large piece bypasses the buffer, or the output
        // order would change.
        TRY(flush_buffer());
        if (bytes.size() >= kWriteBufferLen) return out_.write_all(bytes);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

base::Result<void, IoError> Writer::insert(std::span<const std::uint8_t> key, ByteRange range) {
    // Equal ordinals mean that this key opens a new block. Only now are both neighbours of the
    // block border known, so the index key of the finished block can be shortened against it.
    if (first_ordinal_of_block_ == num_terms_ && !index_.empty()) {
        index_.shorten_last_block_key(key);
    }
    std::size_t keep = 0;
    while (keep < prev_key_.size() && keep < key.size() && prev_key_[keep] == key[keep]) ++keep;
    const std::size_t add = key.size() - keep;
    const bool ordered = (keep == prev_key_.size() && add > 0) || prev_key_.empty() ||
                         (keep < key.size() && keep < prev_key_.size() &&
                          prev_key_[keep] < key[keep]);
    if (!ordered) {
        fault(fmt::format("Keys should be increasing. ({} > {})", byte_list(prev_key_),
                          byte_list(key)));
    }
    prev_key_.assign(key.begin(), key.end());
    // Both counts fit one byte, keep in the low half: keep 2 and add 1 give 0x12. The escape 0x01
    // would read as keep 1, add 0, which cannot arise here, because a key that adds nothing to a
    // non-empty previous key fails the order check.
    if (keep <= 15 && add <= 15) {
        keys_.push_back(static_cast<std::uint8_t>(keep | (add << 4)));
    } else {
        keys_.push_back(0x01);
        leb(keys_, keep);
        leb(keys_, add);
    }
    keys_.insert(keys_.end(), key.begin() + static_cast<std::ptrdiff_t>(keep), key.end());
    if (kind_ == ValueKind::ByteRange) {
        // Contiguous ranges share their ends, so n values need only n + 1 boundaries.
        if (boundaries_.empty()) {
            boundaries_.push_back(range.first);
        } else if (boundaries_.back() != range.first) {
            fault("assertion failed: byte-range values of a block must be contiguous");
        }
        boundaries_.push_back(range.second);
    }
    num_terms_ += 1;
    if (keys_.size() > kBlockThreshold) {
        // Taken before flush_block() moves written_, so the address runs from the block's header
        // to its end.
        const std::uint64_t start = written_;
        if (TRY(flush_block())) {
            index_.add_block(prev_key_, BlockAddr{start, written_, first_ordinal_of_block_});
            first_ordinal_of_block_ = num_terms_;
            // Cleared only after the index has taken the block's last key. The next key then
            // shares nothing and is stored whole, so a block can be decoded without the one before
            // it.
            prev_key_.clear();
        }
    }
    return {};
}

base::Result<bool, IoError> Writer::flush_block() {
    if (keys_.empty()) return false;
    std::vector<std::uint8_t> block;
    if (kind_ == ValueKind::ByteRange) {
        // Boundary count, first boundary, then differences: ranges (0,5) and (5,7) are stored as
        // 3, 0, 5, 2.
        leb(block, boundaries_.size());
        if (!boundaries_.empty()) {
            leb(block, boundaries_[0]);
            for (std::size_t i = 1; i < boundaries_.size(); ++i) {
                leb(block, boundaries_[i] - boundaries_[i - 1]);
            }
        }
        boundaries_.clear();
    }
    block.insert(block.end(), keys_.begin(), keys_.end());
    keys_.clear();
    const std::size_t len = block.size();
    std::vector<std::uint8_t> header;
    if (len > kCompressThreshold) {
        std::vector<std::uint8_t> compressed(ZSTD_compressBound(len));
        ZSTD_CCtx* ctx = ZSTD_createCCtx();
        if (ctx == nullptr) fault("zstd returned null pointer when creating new context");
        const std::size_t c = ZSTD_compressCCtx(ctx, compressed.data(), compressed.size(),
                                                block.data(), len, kZstdLevel);
        ZSTD_freeCCtx(ctx);
        if (ZSTD_isError(c)) {
            return base::fail(IoError::custom(IoErrorKind::Other, ZSTD_getErrorName(c)));
        }
        if (c < len) {
            // The length field also counts the flag byte that follows it, hence c + 1.
            put_le(header, c + 1, 4);
            header.push_back(1);
            TRY(write(header));
            TRY(write(std::span(compressed.data(), c)));
            return true;
        }
    }
    put_le(header, len + 1, 4);
    header.push_back(0);
    TRY(write(header));
    TRY(write(block));
    return true;
}

base::Result<std::uint64_t, IoError> Writer::finish() && {
    const std::uint64_t start = written_;
    if (TRY(flush_block())) {
        index_.add_block(prev_key_, BlockAddr{start, written_, first_ordinal_of_block_});
    }
    std::vector<std::uint8_t> tail;
    // A block length of zero is the end marker that stops a reader walking the blocks.
    put_le(tail, 0, 4);
    TRY(write(tail));
    const std::uint64_t index_offset = written_;
    // The index bypasses buffer_, so the pending blocks and end marker have to reach the output
    // first.
    TRY(flush_buffer());
    // The index goes straight to the output, counted by a small wrapper.
    CountingSink counting(out_);
    const std::uint64_t fst_len = TRY(index_.serialize(counting));
    written_ += counting.written();
    tail.clear();
    put_le(tail, fst_len, 8);
    put_le(tail, index_offset, 8);
    put_le(tail, num_terms_, 8);
    put_le(tail, kWriterVersion, 4);
    TRY(write(tail));
    TRY(flush_buffer());
    return written_;
}

}  // namespace wendex::sstable
