// Block index of the sorted-string table: builder, address store and lookups (version 3 and
// the empty index; the version-2 loader lives with the block reader in reader.cpp).
#include "wendex/sstable/index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "wendex/bitpacker/bitpacker.hpp"
#include "wendex/common/fault.hpp"
#include "wendex/fst/raw/stream.hpp"

namespace wendex::sstable {

namespace {

// Appends eight bytes, lowest first, whatever the host byte order: 258 gives 02 01 and six zeros.
// get_le reads the same order back.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Folds from the highest byte down, so p[0] ends up lowest. The caller must have checked that n
// bytes are readable at p.
std::uint64_t get_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// The result stays at or above `last` and below `next`, so a lookup for a key of this block still
// finds this block and a lookup for `next` does not. With last "abcde" and next "abf" the common
// prefix is "ab"; the byte after the differing one, 'd', becomes 'e', giving "abce".
void shorten_index_key(std::vector<std::uint8_t>& last, std::span<const std::uint8_t> next) {
    if (!std::lexicographical_compare(last.begin(), last.end(), next.begin(), next.end())) {
        fault("assertion failed: index key of the previous block must be below the next key");
    }
    std::size_t c = 0;
    while (c < last.size() && c < next.size() && last[c] == next[c]) ++c;
    // Here `last` is a proper prefix of `next`, and the key stays as it is.
    if (last.size() == c) return;
    // The search starts after position c because last[c] is what keeps the key below `next`;
    // raising it could reach or pass `next`. 0xFF bytes are skipped since adding 1 would wrap them
    // to 0. If nothing but 0xFF follows, or nothing at all, the key is left whole.
    for (std::size_t pos = c + 1; pos < last.size(); ++pos) {
        if (last[pos] != 0xFF) {
            last[pos] += 1;
            last.resize(pos + 1);
            return;
        }
    }
}

// Fits a line through the origin to values where values[k] belongs to index k + 1. The slope is
// the rounded mediant of the flattest and steepest points, and the width covers the largest
// deviation plus a sign bit. For 10, 22 the point slopes are 10 and 11, the fit is (10 + 22 + 1) /
// 3 = 11, the deviations are -1 and 0, and the width is 2. An empty input gives slope 0 and width
// 1.
SlopeFit find_best_slope(std::span<const std::uint64_t> values) {
    std::uint64_t min_i = 1, min_v = 0, max_i = 1, max_v = 0;
    std::uint64_t min_slope = std::uint64_t{1} << 32;  // above every 32-bit slope
    std::uint64_t max_slope = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::uint64_t i = k + 1;
        const std::uint64_t slope = static_cast<std::uint32_t>(values[k] / i);
        if (slope >= max_slope) {
            max_slope = slope;
            max_i = i;
            max_v = values[k];
        }
        if (slope <= min_slope) {
            min_slope = slope;
            min_i = i;
            min_v = values[k];
        }
    }
    const std::uint64_t d = min_i + max_i;
    const auto slope = static_cast<std::uint32_t>((min_v + max_v + d / 2) / d);
    std::uint64_t max_dev = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The subtraction wraps in unsigned arithmetic and the cast turns it into a signed
        // deviation, so points below the line are measured too.
        const auto dev = static_cast<std::int64_t>(values[k] - std::uint64_t{slope} * (k + 1));
        // Negating in unsigned arithmetic avoids signed overflow for the smallest int64 value.
        const std::uint64_t mag = dev < 0 ? 0 - static_cast<std::uint64_t>(dev)
                                          : static_cast<std::uint64_t>(dev);
        max_dev = std::max(max_dev, mag);
    }
    std::uint32_t width = static_cast<std::uint32_t>(64 - std::countl_zero(max_dev));
    if (width > 56) width = 64;
    // The extra bit makes room for the shift of 2^(width - 1) that flush_block adds to make
    // residuals non-negative.
    return {slope, static_cast<std::uint8_t>(width + 1)};
}

// Full groups are written out at once. Blocks must arrive in table order, because a block's number
// is not stored but follows from its position.
void BlockAddrStoreWriter::push(const BlockAddr& addr) {
    buffer_.push_back(addr);
    if (buffer_.size() == kBlockAddrGroupLen) flush_block();
}

// Turns the buffered addresses into one meta and its packed residuals, then empties the buffer.
// Lookups find a group by dividing the block number by 128, so only the last group may be shorter;
// flushing early with more blocks to come would misplace the later ones.
void BlockAddrStoreWriter::flush_block() {
    if (buffer_.empty()) return;
    const std::size_t n = buffer_.size();
    const BlockAddr& ref = buffer_[0];
    std::vector<std::uint64_t> starts, ords;
    for (std::size_t i = 1; i < n; ++i) {
        starts.push_back(buffer_[i].start - ref.start);
        ords.push_back(buffer_[i].first_ordinal - ref.first_ordinal);
    }
    // The end of the last block closes the sequence. Other ends are not stored: decode takes the
    // start of the following block as the end, so blocks must lie back to back. Blocks [0, 100)
    // and [100, 210) give the values 100 and 210.
    starts.push_back(buffer_[n - 1].end - ref.start);
    const SlopeFit range = find_best_slope(starts);
    const SlopeFit ord = find_best_slope(ords);
    // Taken before this group's residuals are appended, so it is the byte offset where they begin.
    put_u64(metas_, packed_.size());
    put_u64(metas_, ref.start);
    put_u64(metas_, ref.first_ordinal);
    put_u32(metas_, range.slope);
    put_u32(metas_, ord.slope);
    metas_.push_back(ord.width);
    metas_.push_back(range.width);
    // The count less one, at most 127, low byte first as group_meta reads it.
    metas_.push_back(static_cast<std::uint8_t>((n - 1) & 0xFF));
    metas_.push_back(static_cast<std::uint8_t>((n - 1) >> 8));
    // Added to each residual so that a negative deviation packs as a non-negative number; decode
    // subtracts it again. For the values 100 and 210 the slope is 103 and the width 4, so
    // deviations -3 and 4 are stored with shift 8 as 5 and 12.
    const std::uint64_t shift_r = std::uint64_t{1} << (range.width - 1);
    const std::uint64_t shift_o = std::uint64_t{1} << (ord.width - 1);
    bitpacker::BitPacker packer;
    for (std::size_t i = 1; i <= n; ++i) {
        packer.write(starts[i - 1] - std::uint64_t{range.slope} * i + shift_r, range.width,
                     packed_);
        // There is one start value more than ordinals, because of the closing end, so the last
        // round writes no ordinal residual.
        if (i < n) {
            packer.write(ords[i - 1] - std::uint64_t{ord.slope} * i + shift_o, ord.width,
                         packed_);
        }
    }
    // The packer's pending bits must be in packed_ before the next group takes packed_.size() as
    // its offset.
    packer.flush(packed_);
    buffer_.clear();
}

// The partly filled last group has to be flushed first, or its blocks would be lost and the length
// below would be short. That length counts bytes of metas, not groups.
base::Result<void, IoError> BlockAddrStoreWriter::serialize(ByteSink& out) {
    flush_block();
    std::vector<std::uint8_t> len;
    put_u64(len, metas_.size());
    TRY(out.write_all(len));
    TRY(out.write_all(metas_));
    TRY(out.write_all(packed_));
    return {};
}

// The key is copied, so the caller may reuse its buffer. The position in entries_ becomes the
// block number, hence entries must be added in table order.
void IndexBuilder::add_block(std::span<const std::uint8_t> index_key, const BlockAddr& addr) {
    entries_.push_back({{index_key.begin(), index_key.end()}, addr});
}

// Does nothing before the first block. It changes the most recent entry, so it must run before the
// next block is added.
void IndexBuilder::shorten_last_block_key(std::span<const std::uint8_t> next) {
    if (!entries_.empty()) shorten_index_key(entries_.back().key, next);
}

base::Result<std::uint64_t, IoError> IndexBuilder::serialize(ByteSink& out) {
    // A length of 0 is what makes Dictionary::open treat the whole data region as a single block.
    if (entries_.size() < 2) return std::uint64_t{0};
    CountingSink counting(out);
    // Keeps a genuine I/O error as it is and wraps other builder errors as text.
    auto to_io = [](const fst::Error& e) {
        if (e.io()) return *e.io();
        return IoError::custom(IoErrorKind::Other, e.to_string());
    };
    auto builder = fst::raw::Builder::over(counting);
    if (!builder) return base::fail(to_io(builder.error()));
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto inserted = builder->insert(entries_[i].key, i);
        if (!inserted) return base::fail(to_io(inserted.error()));
    }
    auto finished = std::move(*builder).finish();
    if (!finished) return base::fail(to_io(finished.error()));
    // Read after finish() and before the address store is written, so it covers the FST alone. The
    // store goes directly to `out` and is not counted.
    const std::uint64_t fst_len = counting.written();
    BlockAddrStoreWriter store;
    for (const auto& e : entries_) store.push(e.addr);
    TRY(store.serialize(out));
    return fst_len;
}

// The range also takes in the end marker, where BlockReader stops by itself.
Index Index::v3_empty(std::uint64_t data_len) {
    Index index;
    index.repr_ = Empty{BlockAddr{0, data_len, 0}};
    return index;
}

// Splits the region into FST, metas and packed residuals. Each length is checked before it is used
// to slice, but the residual offsets inside the metas are checked only when decode needs them.
base::Result<Index, IoError> Index::open_v3(const OwnedBytes& region, std::uint64_t fst_len) {
    const IoError corrupt = IoError::custom(IoErrorKind::InvalidData, "SSTable corruption");
    if (fst_len > region.len()) return base::fail(corrupt);
    auto [fst_bytes, store] = region.split(static_cast<std::size_t>(fst_len));
    auto fst = fst::FstMap::open(fst_bytes);
    if (!fst) return base::fail(corrupt);
    if (store.len() < 8) return base::fail(corrupt);
    const std::uint64_t metas_len = get_le(store.data(), 8);
    // The first test cannot wrap, as at least 8 bytes are known to be there. The second ensures
    // whole metas, which locate_with_ord relies on when it divides by the meta size.
    if (metas_len > store.len() - 8 || metas_len % kBlockAddrMetaLen != 0) {
        return base::fail(corrupt);
    }
    V3 v3;
    v3.fst = std::move(*fst);
    v3.metas = store.slice(8, 8 + static_cast<std::size_t>(metas_len));
    v3.packed = store.slice_from(8 + static_cast<std::size_t>(metas_len));
    Index index;
    index.repr_ = std::move(v3);
    return index;
}

std::optional<Index::GroupMeta> Index::group_meta(const V3& v3, std::uint64_t group) const {
    const std::uint64_t at = group * kBlockAddrMetaLen;
    // A group past the last meta means the block number is beyond the table, which callers see as
    // no block.
    if (at + kBlockAddrMetaLen > v3.metas.len()) return std::nullopt;
    const std::uint8_t* p = v3.metas.data() + at;
    GroupMeta m;
    m.offset = get_le(p, 8);
    m.ref_start = get_le(p + 8, 8);
    m.ref_first_ordinal = get_le(p + 16, 8);
    m.range_slope = static_cast<std::uint32_t>(get_le(p + 24, 4));
    m.ordinal_slope = static_cast<std::uint32_t>(get_le(p + 28, 4));
    m.ordinal_bits = p[32];
    m.range_bits = p[33];
    m.count_minus_one = static_cast<std::uint16_t>(get_le(p + 34, 2));
    return m;
}

namespace {

// The `w` bits at bit position `p` of `data` (zero-padded past its end).
std::uint64_t bits_at(std::span<const std::uint8_t> data, std::uint64_t p, std::uint32_t w) {
    // A field may start up to 7 bits into its first byte, so 56 bits is the most that one 8-byte
    // word is certain to hold.
    if (w > 56) fault("assertion failed: num_bits <= 56");
    std::uint8_t buf[8] = {};
    const std::uint64_t byte = p / 8;
    if (byte < data.size()) {
        std::memcpy(buf, data.data() + byte, std::min<std::size_t>(8, data.size() - byte));
    }
    std::uint64_t word;
    std::memcpy(&word, buf, 8);
    const std::uint64_t mask = w == 0 ? 0 : (std::uint64_t{1} << w) - 1;
    // Bits are counted from the lowest bit of the first byte. For p = 13 and w = 5 the word starts
    // at byte 1, is shifted right by 5 and masked to 5 bits.
    return (word >> (p % 8)) & mask;
}

}  // namespace

// Rebuilds the address of block i of a group from its two lines and residuals. With ref_start 0,
// slope 103, width 4 and stored residuals 5 and 12, block 1 starts at 103 + 5 - 8 = 100 and ends
// at 206 + 12 - 8 = 210.
std::optional<BlockAddr> Index::decode(const V3& v3, const GroupMeta& m, std::uint64_t i) {
    if (i > m.count_minus_one) return std::nullopt;
    if (m.range_bits == 0 || m.ordinal_bits == 0 || m.range_bits > 56 || m.ordinal_bits > 56) {
        return std::nullopt;  // no writer produces these widths
    }
    if (m.offset > v3.packed.len()) return std::nullopt;
    const auto data = v3.packed.as_slice().subspan(static_cast<std::size_t>(m.offset));
    const std::uint64_t nb = std::uint64_t{m.range_bits} + m.ordinal_bits;
    // The end residual of block i is the last field read, so the bytes up to it, rounded up, must
    // be present.
    if (data.size() < (i * nb + m.range_bits + 7) / 8) return std::nullopt;
    const std::uint64_t shift_r = std::uint64_t{1} << (m.range_bits - 1);
    const std::uint64_t shift_o = std::uint64_t{1} << (m.ordinal_bits - 1);
    BlockAddr a;
    // The first block is the reference itself and has no residual pair, which is why pair i sits
    // at bit (i - 1) * nb.
    if (i == 0) {
        a.start = m.ref_start;
        a.first_ordinal = m.ref_first_ordinal;
    } else {
        // Unsigned wraparound makes the sum come out right even when the residual is smaller than
        // the shift.
        a.start = m.ref_start + std::uint64_t{m.range_slope} * i +
                  bits_at(data, (i - 1) * nb, m.range_bits) - shift_r;
        a.first_ordinal = m.ref_first_ordinal + std::uint64_t{m.ordinal_slope} * i +
                          bits_at(data, (i - 1) * nb + m.range_bits, m.ordinal_bits) - shift_o;
    }
    // This is point i + 1 of the range line: the start of the next block, or the closing end for
    // the last block of the group.
    a.end = m.ref_start + std::uint64_t{m.range_slope} * (i + 1) +
            bits_at(data, i * nb, m.range_bits) - shift_r;
    return a;
}

std::optional<std::uint64_t> Index::decode_ordinal(const V3& v3, const GroupMeta& m,
                                                   std::uint64_t i) {
    auto a = decode(v3, m, i);
    if (!a) return std::nullopt;
    return a->first_ordinal;
}

std::optional<BlockAddr> Index::get_block(std::uint64_t block) const {
    // The single block is returned for every number asked. Dictionary::range leans on this when it
    // asks for the block after the first one.
    if (const auto* e = std::get_if<Empty>(&repr_)) return e->block;
    if (const auto* v2 = std::get_if<V2>(&repr_)) {
        if (block >= v2->entries.size()) return std::nullopt;
        return v2->entries[static_cast<std::size_t>(block)].addr;
    }
    const auto& v3 = std::get<V3>(repr_);
    const auto meta = group_meta(v3, block / kBlockAddrGroupLen);
    if (!meta) return std::nullopt;
    // Block 300 is entry 44 of group 2.
    return decode(v3, *meta, block % kBlockAddrGroupLen);
}

// Finds the first block whose index key is at or above `key`. The block is only a candidate: the
// key may be absent from it, and may even sort before all its terms. Nothing is returned when
// `key` is above the last index key, except that the empty index answers 0 for any key.
std::optional<std::uint64_t> Index::locate_with_key(std::span<const std::uint8_t> key) const {
    if (std::holds_alternative<Empty>(repr_)) return 0;
    if (const auto* v2 = std::get_if<V2>(&repr_)) {
        const auto it = std::lower_bound(
            v2->entries.begin(), v2->entries.end(), key, [](const V2Entry& e, auto k) {
                return std::lexicographical_compare(e.key.begin(), e.key.end(), k.begin(),
                                                    k.end());
            });
        if (it == v2->entries.end()) return std::nullopt;
        return static_cast<std::uint64_t>(it - v2->entries.begin());
    }
    const auto& v3 = std::get<V3>(repr_);
    // A stream starting at `key` yields the smallest index key not below it first, and its value
    // is the block number that IndexBuilder::serialize stored.
    fst::raw::Stream<> stream(*v3.fst, fst::Bound::included(key), fst::Bound::unbounded());
    auto first = stream.next();
    if (!first) return std::nullopt;
    return first->second;
}

std::optional<BlockAddr> Index::get_block_with_key(std::span<const std::uint8_t> key) const {
    const auto block = locate_with_key(key);
    if (!block) return std::nullopt;
    return get_block(*block);
}

// Returns a block number even for an ordinal past the last term, namely the last block it can
// decode; callers that need an exact range must check the ordinal themselves.
std::uint64_t Index::locate_with_ord(std::uint64_t ord) const {
    if (std::holds_alternative<Empty>(repr_)) return 0;
    if (const auto* v2 = std::get_if<V2>(&repr_)) {
        // Last entry whose first ordinal is <= ord.
        const auto it = std::upper_bound(
            v2->entries.begin(), v2->entries.end(), ord,
            [](std::uint64_t o, const V2Entry& e) { return o < e.addr.first_ordinal; });
        // No entry starts at or below ord, so the first block is the nearest answer.
        if (it == v2->entries.begin()) return 0;
        return static_cast<std::uint64_t>(it - v2->entries.begin()) - 1;
    }
    const auto& v3 = std::get<V3>(repr_);
    const std::uint64_t num_groups = v3.metas.len() / kBlockAddrMetaLen;
    if (num_groups == 0) return 0;
    // Last group whose reference ordinal is <= ord.
    std::uint64_t lo = 0, hi = num_groups;  // invariant: answer in [lo, hi)
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        // mid is below num_groups, so the meta exists.
        const auto meta = group_meta(v3, mid);
        if (meta->ref_first_ordinal <= ord) lo = mid; else hi = mid;
    }
    const auto meta = *group_meta(v3, lo);
    if (meta.ref_first_ordinal == ord) return lo * kBlockAddrGroupLen;
    // Block 0 of the group is the fallback, as its ordinal is the reference already compared; the
    // search covers blocks 1 and up. With ordinals 0, 5, 9 and ord 7, block 2 is too high, block 1
    // becomes best, and 1 is returned.
    std::uint64_t best = 0;
    std::uint64_t a = 1, b = std::uint64_t{meta.count_minus_one} + 1;
    while (a < b) {
        const std::uint64_t mid = a + (b - a) / 2;
        const auto o = decode_ordinal(v3, meta, mid);
        if (!o) {
            // An entry that cannot be decoded is treated as lying too high, so the search goes on
            // among the lower ones.
            b = mid;
            continue;
        }
        if (*o == ord) return lo * kBlockAddrGroupLen + mid;
        if (*o < ord) {
            best = mid;
            a = mid + 1;
        } else {
            b = mid;
        }
    }
    return lo * kBlockAddrGroupLen + best;
}

}  // namespace wendex::sstable
