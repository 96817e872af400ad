// Sorted-string table reading: blocks, key deltas, values, streams with bounds, ordinal
// lookups, and the loading of version-2 indexes (themselves block sequences).
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/sstable/sstable.hpp"

namespace wendex::sstable {

namespace {

// Assembles n little-endian bytes independently of host order. Callers check beforehand that the
// bytes exist.
std::uint64_t get_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

IoError corrupt_block(std::string_view what) {
    return IoError::custom(IoErrorKind::InvalidData,
                           fmt::format("SSTable block corrupted: {}", what));
}

// Bytes compare as unsigned and a proper prefix sorts first, the same order the table's keys are
// in.
int compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const auto c =
        std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Loads the next block into block_, decompressed if flagged, and moves source_ past it. False
// means the end: no bytes left, as when source_ was cut at a block boundary, or the end marker.
// block_ is cleared first, so no earlier block's bytes remain after an end or an error.
base::Result<bool, IoError> BlockReader::read_block() {
    block_.clear();
    const std::size_t left = source_.len();
    if (left == 0) return false;
    if (left < 4) {
        return base::fail(IoError::custom(IoErrorKind::UnexpectedEof, "failed to read block_len"));
    }
    const std::uint64_t block_len = get_le(source_.data(), 4);
    source_ = source_.slice_from(4);
    // The length counts the flag byte, so a block with any payload has at least 2. The end marker,
    // 0, stops here.
    if (block_len < 2) return false;
    if (source_.len() < block_len) {
        return base::fail(
            IoError::custom(IoErrorKind::UnexpectedEof, "failed to read block content"));
    }
    const std::uint8_t flag = source_[0];
    // A view into source_, so source_ may move on only after the payload has been copied or
    // decompressed.
    const auto payload = source_.as_slice().subspan(1, static_cast<std::size_t>(block_len - 1));
    if (flag == 1) {
        // Decompressed as a stream into a growing buffer: the frame's declared size is only a
        // first guess, so a damaged header cannot make this allocate more than the frame really
        // decodes to.
        std::size_t guess = kDefaultDecompressCapacity;
        const unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
        if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN) {
            guess = static_cast<std::size_t>(std::min<unsigned long long>(declared, guess));
        }
        // The minimum of 64 keeps the buffer from being empty, so doubling it makes progress even
        // when the frame declares size 0.
        block_.resize(std::max<std::size_t>(guess, 64));
        ZSTD_DCtx* ctx = ZSTD_createDCtx();
        if (ctx == nullptr) fault("zstd returned null pointer when creating new context");
        ZSTD_inBuffer in{payload.data(), payload.size(), 0};
        ZSTD_outBuffer out{block_.data(), block_.size(), 0};
        std::size_t rc = 0;
        while (true) {
            rc = ZSTD_decompressStream(ctx, &out, &in);
            // A result of 0 means the frame is complete; another non-error value means zstd has
            // more to read or write.
            if (ZSTD_isError(rc) || rc == 0) break;
            // A full output is tested before exhausted input, because zstd may have consumed all
            // input and still hold decoded bytes. The resize may move the buffer, so dst is set
            // again; out.pos keeps the bytes already written.
            if (out.pos == out.size) {
                block_.resize(block_.size() * 2);
                out.dst = block_.data();
                out.size = block_.size();
            } else if (in.pos == in.size) {
                // zstd reports errors as negated codes cast to size_t, so this value passes
                // ZSTD_isError below like an error from the library.
                rc = static_cast<std::size_t>(-ZSTD_error_srcSize_wrong);  // frame cut short
                break;
            }
        }
        // Freed before the result is examined, so the error return does not leak the context.
        ZSTD_freeDCtx(ctx);
        if (ZSTD_isError(rc)) {
            block_.clear();
            source_ = source_.slice_from(static_cast<std::size_t>(block_len));
            return base::fail(IoError::custom(IoErrorKind::Other, ZSTD_getErrorName(rc)));
        }
        // Cuts off the unused tail, since DeltaReader takes the size of the block as the end of
        // its keys.
        block_.resize(out.pos);
    } else {
        block_.assign(payload.begin(), payload.end());
    }
    source_ = source_.slice_from(static_cast<std::size_t>(block_len));
    return true;
}

// Decodes the values section at the front of a fresh block and leaves pos_ at the first key entry.
// For a kind without a branch here nothing is read, and keys start at byte 0.
base::Result<void, IoError> DeltaReader::load_values() {
    const auto block = blocks_.block();
    boundaries_.clear();
    addrs_.clear();
    pos_ = 0;
    if (kind_ == ValueKind::ByteRange) {
        const auto m = read_leb128(block, pos_);
        if (!m) return base::fail(corrupt_block("byte-range values cut short"));
        // Each number takes at least one byte, so a larger count cannot be genuine; refusing it
        // early bounds the loop.
        if (*m > block.size()) return base::fail(corrupt_block("too many byte-range values"));
        std::uint64_t acc = 0;
        for (std::uint64_t i = 0; i < *m; ++i) {
            const auto v = read_leb128(block, pos_);
            if (!v) return base::fail(corrupt_block("byte-range values cut short"));
            // The first number is absolute and the rest are differences: 100, 20, 30 gives
            // boundaries 100, 120, 150, that is, the ranges [100, 120) and [120, 150).
            acc = i == 0 ? *v : acc + *v;
            boundaries_.push_back(acc);
        }
    } else if (kind_ == ValueKind::BlockAddr) {
        const auto n = read_leb128(block, pos_);
        auto start = n ? read_leb128(block, pos_) : std::nullopt;
        if (!start || *n > block.size()) return base::fail(corrupt_block("block addresses cut short"));
        // Ordinals add up from 0 again in each block, so the first delta of a block is an absolute
        // ordinal.
        std::uint64_t ord = 0;
        for (std::uint64_t j = 0; j < *n; ++j) {
            const auto len = read_leb128(block, pos_);
            const auto delta = len ? read_leb128(block, pos_) : std::nullopt;
            if (!delta) return base::fail(corrupt_block("block addresses cut short"));
            ord += *delta;
            // Addresses follow one another without gaps. From start 0, the pairs (100, 0) and
            // (110, 5) give [0, 100) with ordinal 0 and [100, 210) with ordinal 5.
            addrs_.push_back(BlockAddr{*start, *start + *len, ord});
            *start += *len;
        }
    }
    return {};
}

// Moves to the next key entry, loading another block when the current one is used up. It exposes
// only keep and suffix; the caller must apply them to the previous key in order, without skipping
// an entry.
base::Result<bool, IoError> DeltaReader::advance() {
    auto block = blocks_.block();
    if (!loaded_ || pos_ >= block.size()) {
        if (!TRY(blocks_.read_block())) return false;
        loaded_ = true;
        TRY(load_values());
        key_index_ = 0;
        // The earlier view is stale, because read_block has refilled the buffer.
        block = blocks_.block();
    } else {
        key_index_ += 1;
    }
    // A block with values but no keys ends the sequence.
    if (pos_ >= block.size()) return false;
    const std::uint8_t header = block[pos_++];
    std::uint64_t add;
    // Read as a short header, 0x01 would mean keep 1 and add 0, a prefix of the previous key,
    // which ascending keys rule out; so the byte is free to mark the long form. It is needed once
    // either length exceeds 15. A short header of 0x32 means keep 2, add 3.
    if (header == 0x01) {
        const auto k = read_leb128(block, pos_);
        const auto a = k ? read_leb128(block, pos_) : std::nullopt;
        if (!a) return base::fail(corrupt_block("key header cut short"));
        keep_ = *k;
        add = *a;
    } else {
        keep_ = header & 0x0F;
        add = header >> 4;
    }
    // Comparing with the bytes left, rather than adding to pos_, cannot overflow for a huge `add`.
    if (add > block.size() - pos_) return base::fail(corrupt_block("key suffix cut short"));
    // Points into the block buffer, so it is valid only until another block is loaded.
    suffix_ = block.subspan(pos_, static_cast<std::size_t>(add));
    pos_ += static_cast<std::size_t>(add);
    // N boundaries delimit N - 1 ranges. For kinds without decoded values the count is set to pass
    // the check below, which for the others keeps the value accessors within bounds.
    const std::size_t values = kind_ == ValueKind::ByteRange
                                   ? (boundaries_.empty() ? 0 : boundaries_.size() - 1)
                               : kind_ == ValueKind::BlockAddr ? addrs_.size()
                                                               : key_index_ + 1;
    if (key_index_ >= values) return base::fail(corrupt_block("more keys than values"));
    return true;
}

// Neighbouring boundaries form the range, and [0, 0) stands for no value.
ByteRange DeltaReader::range_value() const {
    if (kind_ != ValueKind::ByteRange || key_index_ + 1 >= boundaries_.size()) return {0, 0};
    return {boundaries_[key_index_], boundaries_[key_index_ + 1]};
}

// The reference lasts until the next block is loaded; at() throws if there is no such entry.
const BlockAddr& DeltaReader::block_addr_value() const { return addrs_.at(key_index_); }

// Rebuilds full keys from the deltas and applies both bounds. Keys below the lower bound are still
// decoded and counted, because later keys and ordinals build on them.
base::Result<bool, IoError> Streamer::advance() {
    if (done_) return false;
    while (true) {
        if (!TRY(reader_.advance())) {
            done_ = true;
            return false;
        }
        // ord_ starts as the ordinal before the first block read, or unset at the start of the
        // table. A stream whose first block has first ordinal 500 starts with 499, so its first
        // key gets 500.
        ord_ = ord_ ? *ord_ + 1 : 0;
        const std::uint64_t keep = reader_.keep();
        // Also catches a first key that claims to keep bytes when there is no previous key.
        if (keep > key_.size()) return base::fail(corrupt_block("key keeps more than it has"));
        key_.resize(static_cast<std::size_t>(keep));
        const auto suffix = reader_.suffix();
        key_.insert(key_.end(), suffix.begin(), suffix.end());
        if (lower_.kind != KeyBound::Kind::Unbounded) {
            const int c = compare(key_, lower_.value);
            const bool ok = lower_.kind == KeyBound::Kind::Included ? c >= 0 : c > 0;
            if (!ok) continue;
            // Keys ascend, so once one passes the lower bound the later ones need no test.
            lower_ = KeyBound::unbounded();
        }
        if (upper_.kind != KeyBound::Kind::Unbounded) {
            const int c = compare(key_, upper_.value);
            const bool ok = upper_.kind == KeyBound::Kind::Included ? c <= 0 : c < 0;
            if (!ok) {
                // Later keys are larger still, so the stream ends for good and later calls return
                // false at once.
                done_ = true;
                return false;
            }
        }
        return true;
    }
}

// A version-2 index has the block format of the data itself, with block addresses as values, so
// DeltaReader can walk it. Entries are kept in reading order because get_block uses the position
// as the block number.
base::Result<Index, IoError> Index::load_v2(const OwnedBytes& region) {
    DeltaReader reader(region, ValueKind::BlockAddr);
    V2 v2;
    std::vector<std::uint8_t> key;
    while (TRY(reader.advance())) {
        if (reader.keep() > key.size()) return base::fail(corrupt_block("bad key"));
        key.resize(static_cast<std::size_t>(reader.keep()));
        key.insert(key.end(), reader.suffix().begin(), reader.suffix().end());
        v2.entries.push_back({key, reader.block_addr_value()});
    }
    Index index;
    index.repr_ = std::move(v2);
    return index;
}

// Checks the footer, then builds the index its version calls for. The length test comes first so
// that the subtraction below cannot wrap, and the offset test precedes the slices it protects.
// Index errors are replaced by one general corruption error.
base::Result<Dictionary, IoError> Dictionary::open(OwnedBytes bytes, ValueKind kind) {
    if (bytes.len() < kFooterLen) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("SSTable corrupted: {} bytes cannot hold the 20-byte footer.",
                        bytes.len())));
    }
    const std::size_t main_len = bytes.len() - kFooterLen;
    const std::uint8_t* footer = bytes.data() + main_len;
    const std::uint64_t index_offset = get_le(footer, 8);
    const std::uint64_t num_terms = get_le(footer + 8, 8);
    const auto version = static_cast<std::uint32_t>(get_le(footer + 16, 4));
    if (version != 2 && version != 3) {
        return base::fail(IoError::custom(
            IoErrorKind::Other,
            fmt::format("Unsupported sstable version, expected one of [2, 3], found {}", version)));
    }
    if (index_offset > main_len) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("SSTable corrupted: its block index offset {} lies beyond its {} bytes of "
                        "blocks and index.",
                        index_offset, main_len)));
    }
    const IoError corrupt = IoError::custom(IoErrorKind::InvalidData, "SSTable corruption");
    const OwnedBytes data = bytes.slice_to(static_cast<std::size_t>(index_offset));
    const OwnedBytes region = bytes.slice(static_cast<std::size_t>(index_offset), main_len);
    Dictionary dict;
    dict.data_ = data;
    dict.num_terms_ = num_terms;
    dict.kind_ = kind;
    if (version == 2) {
        auto index = Index::load_v2(region);
        if (!index) return base::fail(corrupt);
        dict.index_ = std::make_shared<const Index>(std::move(*index));
    } else {
        if (region.len() < 8) return base::fail(corrupt);
        // The last 8 bytes of the region hold the FST length, and they are cut off before open_v3
        // sees the rest. A length of 0 means there is no index, and all blocks are searched as
        // one.
        const std::uint64_t fst_len = get_le(region.data() + region.len() - 8, 8);
        if (fst_len == 0) {
            dict.index_ = std::make_shared<const Index>(Index::v3_empty(index_offset));
        } else {
            auto index = Index::open_v3(region.slice_to(region.len() - 8), fst_len);
            if (!index) return base::fail(corrupt);
            dict.index_ = std::make_shared<const Index>(std::move(*index));
        }
    }
    return dict;
}

// Addresses decoded from the index have not been compared with the data region, so every slice by
// address goes through this check.
base::Result<OwnedBytes, IoError> Dictionary::block_bytes(std::uint64_t start,
                                                          std::uint64_t end) const {
    if (start > end || end > data_.len()) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("SSTable corrupted: block [{}, {}) lies outside its {} bytes of blocks.",
                        start, end, data_.len())));
    }
    return data_.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
}

// Finds a key's ordinal, or that of the first larger term, without rebuilding keys. `ok` is how
// many leading bytes of `key` the previous entry matched, and n counts the entries below `key`.
// For "abd" in a block "abc", "abcx", "abe" starting at ordinal 10: "abc" matches 2 bytes and is
// below, "abcx" keeps 3 and is below too, "abe" is above, so the answer is 12, not exact.
base::Result<OrdinalLookup, IoError> Dictionary::ordinal_or_next(
    std::span<const std::uint8_t> key) const {
    const auto addr = index_->get_block_with_key(key);
    // The key is above every index key; the largest ordinal stands for a position after all terms.
    if (!addr) return OrdinalLookup{false, ~std::uint64_t{0}};
    DeltaReader reader(TRY(block_bytes(addr->start, addr->end)), kind_);
    const std::uint64_t f = addr->first_ordinal;
    std::uint64_t n = 0;
    std::size_t ok = 0;
    while (TRY(reader.advance())) {
        const std::uint64_t keep = reader.keep();
        // This entry shares the byte at which the previous one fell below `key`, so it is below as
        // well.
        if (keep > ok) {
            n += 1;
            continue;
        }
        // This entry departs from its predecessor inside the part that matched `key`; as keys
        // ascend, it must be above.
        if (keep < ok) return OrdinalLookup{false, f + n};
        const auto suffix = reader.suffix();
        bool below = false;
        for (std::size_t i = 0; i < suffix.size() && ok < key.size(); ++i) {
            if (suffix[i] == key[ok]) {
                ++ok;
            } else if (suffix[i] < key[ok]) {
                below = true;
                break;
            } else {
                return OrdinalLookup{false, f + n};
            }
        }
        if (!below && ok == key.size()) {
            // All of `key` matched. It is exact if the entry ends here too; a longer entry is the
            // next larger term.
            return OrdinalLookup{keep + suffix.size() == key.size(), f + n};
        }
        n += 1;
    }
    // Every term of the block is below `key`, so the answer is the ordinal just after the block.
    return OrdinalLookup{false, f + n};
}

base::Result<std::pair<OrdBound, OrdBound>, IoError> Dictionary::term_bounds_to_ord(
    const KeyBound& lower, const KeyBound& upper) const {
    auto convert = [&](const KeyBound& b, bool is_lower) -> base::Result<OrdBound, IoError> {
        if (b.kind == KeyBound::Kind::Unbounded) return OrdBound::unbounded();
        const OrdinalLookup l = TRY(ordinal_or_next(b.value));
        const bool included = b.kind == KeyBound::Kind::Included;
        // For an absent key the ordinal is that of the next larger term, so a lower end includes
        // it and an upper end excludes it, whatever the bound's kind. With terms a = 0 and c = 1,
        // a bound at b becomes included 1 below or excluded 1 above.
        if (is_lower) {
            return (l.exact && !included) ? OrdBound::excluded(l.ordinal)
                                          : OrdBound::included(l.ordinal);
        }
        return (l.exact && included) ? OrdBound::included(l.ordinal)
                                     : OrdBound::excluded(l.ordinal);
    };
    OrdBound lo = TRY(convert(lower, true));
    OrdBound hi = TRY(convert(upper, false));
    return std::pair{lo, hi};
}

// Picks the span of blocks that can hold the range and leaves exact bounds to the Streamer.
// `limit` only shortens the span of blocks; the stream may still yield more terms than that, so
// the caller has to stop counting itself.
base::Result<Streamer, IoError> Dictionary::range(const KeyBound& lower, const KeyBound& upper,
                                                  std::optional<std::uint64_t> limit) const {
    auto empty = [&] {
        return Streamer(OwnedBytes(), kind_, std::nullopt, KeyBound::unbounded(),
                        KeyBound::unbounded());
    };
    std::uint64_t first_block = 0;
    std::uint64_t start = 0;
    std::optional<std::uint64_t> ord_before;
    if (lower.kind != KeyBound::Kind::Unbounded) {
        const auto b = index_->locate_with_key(lower.value);
        // The lower bound is above every index key, so no term can qualify.
        if (!b) return empty();
        const auto addr = index_->get_block(*b);
        if (!addr) return empty();
        first_block = *b;
        start = addr->start;
        if (addr->first_ordinal > 0) ord_before = addr->first_ordinal - 1;
    }
    std::uint64_t end = data_.len();
    std::optional<std::uint64_t> last_block;
    // If the upper bound is above every index key this stays unset, and the stream runs to the end
    // of the data.
    if (upper.kind != KeyBound::Kind::Unbounded) last_block = index_->locate_with_key(upper.value);
    if (limit) {
        // With a lower bound, the first block may contribute few terms or none, so the limit is
        // counted from the block after it. If that block starts at ordinal 200 and the limit is
        // 50, reading goes on through the block holding ordinal 250.
        const std::uint64_t next = lower.kind == KeyBound::Kind::Unbounded ? 0 : first_block + 1;
        if (const auto next_addr = index_->get_block(next)) {
            const std::uint64_t by_limit =
                index_->locate_with_ord(next_addr->first_ordinal + *limit);
            last_block = last_block ? std::min(*last_block, by_limit) : by_limit;
        }
    }
    if (last_block) {
        if (const auto addr = index_->get_block(*last_block)) end = addr->end;
    }
    // The bounds cross, with the upper one falling in an earlier block than the lower one.
    if (end < start) return empty();
    return Streamer(TRY(block_bytes(start, end)), kind_, ord_before, lower, upper);
}

}  // namespace wendex::sstable
