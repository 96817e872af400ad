// TermInfoStore reader (with validation at open) and writer.
#include "wendex/termdict/term_info_store.hpp"

#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "wendex/bitpacker/bitpacker.hpp"
#include "wendex/common/fault.hpp"

namespace wendex {

namespace {

// Packs TermInfo records into blocks and reads single records back by ordinal. The builder gathers
// records until a block is full, then pack_block appends a meta and bit-packed offsets to two
// buffers, which serialize joins behind a header. The reader checks the metas in open, so get can
// decode with plain arithmetic. Field order and widths are fixed on both sides: a change in
// pack_block needs the same change in BlockMeta::read, open and get.
constexpr std::uint32_t kMaxStoredWidth = 56;

template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
void store(std::vector<std::uint8_t>& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct BlockMeta {
    std::uint64_t packed_offset;
    TermInfo reference;
    std::uint8_t doc_freq_width;
    std::uint8_t postings_width;
    std::uint8_t positions_width;

    std::uint32_t entry_bits() const {
        return std::uint32_t{doc_freq_width} + postings_width + positions_width;
    }

    static BlockMeta read(const std::uint8_t* p) {
        BlockMeta m;
        m.packed_offset = load<std::uint64_t>(p);
        m.reference.doc_freq = load<std::uint32_t>(p + 8);
        const auto postings_start = load<std::uint64_t>(p + 12);
        const auto postings_len = load<std::uint32_t>(p + 20);
        const auto positions_start = load<std::uint64_t>(p + 24);
        const auto positions_len = load<std::uint32_t>(p + 32);
        // The meta holds start and length, so the end is rebuilt here. The length is a u32, which
        // is why pack_block refuses longer reference ranges.
        m.reference.postings_byte_range = {postings_start, postings_start + postings_len};
        m.reference.positions_byte_range = {positions_start, positions_start + positions_len};
        m.doc_freq_width = p[36];
        m.postings_width = p[37];
        m.positions_width = p[38];
        return m;
    }
};

// w bits (w <= 56) at bit address `addr` of `bytes`; bytes past the end read as zero.
std::uint64_t extract_bits(std::span<const std::uint8_t> bytes, std::uint64_t addr,
                           std::uint32_t width) {
    if (width == 0) return 0;
    const std::uint64_t byte = addr >> 3;
    std::uint64_t word = 0;
    // Eight bytes are loaded at once where they exist; near the end only the remaining ones are
    // copied. With 10 bytes and addr 40, byte is 5 and 5 + 8 exceeds 10, so 5 bytes are copied.
    if (byte + 8 <= bytes.size()) {
        std::memcpy(&word, bytes.data() + byte, 8);
    } else if (byte < bytes.size()) {
        std::memcpy(&word, bytes.data() + byte, bytes.size() - byte);
    }
    // The shift is at most 7, so a field of 56 bits still fits the 64-bit word. For addr 13 and
    // width 5 the word starts at byte 1, is shifted by 5 and masked with 31.
    return (word >> (addr & 7)) & ((std::uint64_t{1} << width) - 1);
}

IoError corrupt(std::string message) {
    return IoError::custom(IoErrorKind::InvalidData, std::move(message));
}

}  // namespace

base::Result<TermInfoStore, IoError> TermInfoStore::open(OwnedBytes bytes) {
    if (bytes.len() < kTermInfoStoreHeaderLen) {
        return base::fail(corrupt("Term info store is shorter than its header"));
    }
    const auto meta_len = load<std::uint64_t>(bytes.data());
    const auto term_count = load<std::uint64_t>(bytes.data() + 8);
    const std::uint64_t rest = bytes.len() - kTermInfoStoreHeaderLen;
    if (meta_len > rest) {
        return base::fail(corrupt("Term info store block metas exceed the store"));
    }
    // Rounds up without adding to term_count, which could wrap for a damaged header: 600 terms
    // give 2 + 1 blocks, 512 give 2.
    const std::uint64_t blocks = term_count / kTermInfoBlockLen +
                                 (term_count % kTermInfoBlockLen != 0 ? 1 : 0);
    // Dividing avoids an overflow in blocks * 39, and the check limits the loop below to metas
    // that are present.
    if (blocks > meta_len / kTermInfoBlockMetaLen) {
        return base::fail(corrupt("Term info store holds fewer block metas than its terms need"));
    }
    TermInfoStore s;
    s.term_count_ = term_count;
    auto [metas, packed] = bytes.slice_from(kTermInfoStoreHeaderLen).split(meta_len);
    s.block_metas_ = std::move(metas);
    s.packed_ = std::move(packed);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const BlockMeta m = BlockMeta::read(s.block_metas_.data() + b * kTermInfoBlockMetaLen);
        if (m.doc_freq_width > kMaxStoredWidth || m.postings_width > kMaxStoredWidth ||
            m.positions_width > kMaxStoredWidth) {
            return base::fail(corrupt(fmt::format(
                "Term info block {} has a bit width above {}", b, kMaxStoredWidth)));
        }
        // The last block may be partial: for 600 terms, block 2 has 600 - 512 = 88. The loop bound
        // keeps n at 1 or more, so n - 1 does not wrap.
        const std::uint64_t n = std::min<std::uint64_t>(kTermInfoBlockLen,
                                                        term_count - b * kTermInfoBlockLen);
        // With n = 3 and widths D = 2, P = 10, Q = 4 this is 2 * 16 + 14 = 46 bits, or 6 bytes.
        const std::uint64_t bits =
            (n - 1) * m.entry_bits() + m.postings_width + m.positions_width;
        const std::uint64_t block_bytes = (bits + 7) / 8;
        // The offset is tested first so that the subtraction cannot wrap; adding offset and size
        // instead could overflow.
        if (m.packed_offset > s.packed_.len() || block_bytes > s.packed_.len() - m.packed_offset) {
            return base::fail(corrupt(fmt::format(
                "Term info block {} lies outside the packed term infos", b)));
        }
    }
    return s;
}

TermInfo TermInfoStore::get(std::uint64_t ordinal) const {
    if (ordinal >= term_count_) fault("Failed to deserialize terminfoblockmeta");
    const std::uint64_t block = ordinal / kTermInfoBlockLen;
    const std::uint64_t inner = ordinal % kTermInfoBlockLen;
    const BlockMeta m = BlockMeta::read(block_metas_.data() + block * kTermInfoBlockMetaLen);
    // The reference has no packed entry, and inner - 1 would wrap for it.
    if (inner == 0) return m.reference;
    const auto packed = packed_.as_slice().subspan(m.packed_offset);
    const std::uint32_t p = m.postings_width;
    const std::uint32_t q = m.positions_width;
    const std::uint32_t d = m.doc_freq_width;
    const std::uint64_t entry = m.entry_bits();
    const std::uint64_t base = (inner - 1) * entry;
    const std::uint64_t ref_postings = m.reference.postings_byte_range.start;
    const std::uint64_t ref_positions = m.reference.positions_byte_range.start;
    TermInfo info;
    info.postings_byte_range.start = ref_postings + extract_bits(packed, base, p);
    // The end is the start stored one entry further on. With 16-bit entries, inner = 2 reads its
    // start at bit 16 and its end at bit 32. For a block's last term that place holds the closing
    // ends, written in the same P, Q order.
    info.postings_byte_range.end = ref_postings + extract_bits(packed, inner * entry, p);
    info.positions_byte_range.start = ref_positions + extract_bits(packed, base + p, q);
    info.positions_byte_range.end = ref_positions + extract_bits(packed, base + p + entry, q);
    info.doc_freq = static_cast<std::uint32_t>(extract_bits(packed, base + p + q, d));
    return info;
}

base::Result<void, IoError> TermInfoStoreBuilder::push(const TermInfo& info) {
    ++term_count_;
    pending_.push_back(info);
    if (pending_.size() == kTermInfoBlockLen) return pack_block();
    return {};
}

// Needs at least one pending record, and ranges that ascend without gaps, since of the packed
// terms only the last one's end is stored.
base::Result<void, IoError> TermInfoStoreBuilder::pack_block() {
    const TermInfo& ref = pending_.front();
    const TermInfo& last = pending_.back();
    const std::size_t n = pending_.size();
    const auto ref_postings_len = ref.postings_byte_range.len();
    const auto ref_positions_len = ref.positions_byte_range.len();
    // The last end is the largest offset in the block, so its distance from the reference start
    // sets the width for all entries.
    const std::uint64_t postings_span = last.postings_byte_range.end - ref.postings_byte_range.start;
    const std::uint64_t positions_span =
        last.positions_byte_range.end - ref.positions_byte_range.start;
    const std::uint8_t p = bitpacker::bits_needed(postings_span);
    const std::uint8_t q = bitpacker::bits_needed(positions_span);
    // Refused before either buffer is touched, so a failure leaves no half-written block. Longer
    // lengths would be cut to 32 bits, and open rejects wider fields.
    if (ref_postings_len > 0xFFFFFFFFull || ref_positions_len > 0xFFFFFFFFull || p > 56 || q > 56) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidInput,
            "Term info block cannot be stored: a term's postings or positions are too large"));
    }
    std::uint32_t max_doc_freq = 0;
    for (std::size_t j = 1; j < n; ++j) max_doc_freq = std::max(max_doc_freq, pending_[j].doc_freq);
    // A maximum of 5 has 29 leading zeros and gives 3 bits. A maximum of 0, as in a block of one
    // record, gives width 0.
    const auto d = static_cast<std::uint8_t>(32 - std::countl_zero(max_doc_freq));

    // The size of packed_ is read before this block's entries are added, so it is the block's
    // start. The fields must follow the offsets in BlockMeta::read: 36 bytes, then three widths.
    store<std::uint64_t>(block_metas_, packed_.size());
    store<std::uint32_t>(block_metas_, ref.doc_freq);
    store<std::uint64_t>(block_metas_, ref.postings_byte_range.start);
    store<std::uint32_t>(block_metas_, static_cast<std::uint32_t>(ref_postings_len));
    store<std::uint64_t>(block_metas_, ref.positions_byte_range.start);
    store<std::uint32_t>(block_metas_, static_cast<std::uint32_t>(ref_positions_len));
    block_metas_.push_back(d);
    block_metas_.push_back(p);
    block_metas_.push_back(q);

    bitpacker::BitPacker packer;
    for (std::size_t j = 1; j < n; ++j) {
        const TermInfo& t = pending_[j];
        packer.write(t.postings_byte_range.start - ref.postings_byte_range.start, p, packed_);
        packer.write(t.positions_byte_range.start - ref.positions_byte_range.start, q, packed_);
        packer.write(t.doc_freq, d, packed_);
    }
    packer.write(postings_span, p, packed_);
    packer.write(positions_span, q, packed_);
    packer.flush(packed_);
    pending_.clear();
    return {};
}

base::Result<std::vector<std::uint8_t>, IoError> TermInfoStoreBuilder::serialize() {
    // A term count that is a multiple of 256 leaves nothing pending, and pack_block would then
    // call front() on an empty vector.
    if (!pending_.empty()) TRY(pack_block());
    std::vector<std::uint8_t> out;
    out.reserve(kTermInfoStoreHeaderLen + block_metas_.size() + packed_.size());
    store<std::uint64_t>(out, block_metas_.size());
    store<std::uint64_t>(out, term_count_);
    out.insert(out.end(), block_metas_.begin(), block_metas_.end());
    out.insert(out.end(), packed_.begin(), packed_.end());
    return out;
}

}  // namespace wendex
