// SkipReader and BlockSegmentPostings: opening with a full layout check, block decoding.
#include "wendex/postings/block_segment_postings.hpp"

#include <algorithm>
#include <cstring>

#include "wendex/bitpacker/block128.hpp"
#include "wendex/common/vint.hpp"

namespace wendex {

namespace {

// Turns the stored bytes of a term's postings into rising doc ids and their frequencies, one block
// at a time. BlockSegmentPostings::open walks the skip entries once with a SkipReader of its own
// to check the bounds, then builds the postings with a fresh one. From there the SkipReader holds
// what is needed to decode the current block (byte offset, bit widths, last doc before it), and
// load_block decodes from that into the heap buffers. Whatever moves the skip reader must also
// clear loaded_, or load_block would keep the docs of the block that was left.
IoError corrupt(const char* what) { return IoError::custom(IoErrorKind::InvalidData, what); }

std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    // Skip entries are 5, 8 or 12 bytes long, so their u32 values can lie at unaligned addresses;
    // memcpy reads them there without undefined behaviour.
    std::memcpy(&v, p, 4);
    return v;
}

bool has_freqs(RecordOption option) { return option != RecordOption::Basic; }

// Checks the n VInt documents (and, when `with_freqs` and bytes remain, n VInt frequencies) of
// a final block.
base::Result<void, IoError> check_vint_block(std::span<const std::uint8_t> bytes, std::uint32_t n,
                                             bool with_freqs) {
    std::size_t pos = 0;
    std::uint64_t value = 0;
    // Deltas come first: with n = 3, values 0 to 2 are documents and values 3 to 5 are
    // frequencies.
    const std::uint32_t values = with_freqs ? 2 * n : n;
    for (std::uint32_t i = 0; i < values; ++i) {
        // Only exactly between the two groups may the bytes run out; an end among the deltas or
        // among the frequencies is an error.
        if (i == n && pos == bytes.size()) break;  // a tail written without frequencies
        if (vint::read_u64_at(bytes, pos, value) != vint::VIntRead::Ok) {
            // read_u64_at returns just a status, so the failed read is repeated from pos to get
            // its IoError.
            ByteReader reader(bytes.subspan(pos));
            TRY(vint::read_u64(reader));  // the error of that VInt
        }
    }
    return {};
}

}  // namespace

// Has to agree with the offsets in read_block_info: 4 bytes of last doc and 1 of width make 5,
// three more one-byte values make 8, and the u32 frequency sum makes 12.
std::size_t skip_entry_len(RecordOption option) {
    switch (option) {
        case RecordOption::Basic: return 5;
        case RecordOption::WithFreqs: return 8;
        case RecordOption::WithFreqsAndPositions: return 12;
    }
    return 5;
}

SkipReader::SkipReader(OwnedBytes skip_data, std::uint32_t doc_freq, RecordOption option)
    : skip_data_(std::move(skip_data)), option_(option), docs_left_(doc_freq) {
    if (doc_freq < kPostingsBlockLen) {
        // The last doc of a VInt block is not stored. kEndOfDocs in its place makes skip_to stop
        // here for a target that no full block reaches.
        block_last_doc_ = kEndOfDocs;
        block_.num_docs = doc_freq;
    } else {
        read_block_info();
    }
}

void SkipReader::read_block_info() {
    const std::uint8_t* p = skip_data_.data() + cursor_;
    // Cleared first so that values absent from the entry read as 0: advance adds tf_num_bits and
    // tf_sum to its offsets whatever the record option is.
    block_ = BlockInfo{};
    block_.bit_packed = true;
    block_last_doc_ = load_u32(p);
    // For example, 0x47 means 7-bit deltas that are strictly increasing.
    block_.doc_num_bits = p[4] & 0x1F;
    block_.strictly_increasing = (p[4] & 0x40) != 0;
    const auto max_tf = [](std::uint8_t stored) {
        // A frequency too large for the byte becomes the largest u32, so a bound computed from it
        // may be too high but not too low.
        return stored == 255 ? 0xFFFFFFFFu : std::uint32_t{stored};
    };
    switch (option_) {
        case RecordOption::Basic:
            break;
        case RecordOption::WithFreqs:
            block_.tf_num_bits = p[5];
            block_.block_max_fieldnorm_id = p[6];
            block_.block_max_tf = max_tf(p[7]);
            break;
        case RecordOption::WithFreqsAndPositions:
            block_.tf_num_bits = p[5];
            block_.tf_sum = load_u32(p + 6);
            block_.block_max_fieldnorm_id = p[10];
            block_.block_max_tf = max_tf(p[11]);
            break;
    }
    cursor_ += skip_entry_len(option_);
}

void SkipReader::advance() {
    ++block_serial_;
    if (!block_.bit_packed) {
        // A VInt block comes last, so leaving it ends the postings. This offset lies beyond the
        // data, which is how load_block recognises the exhausted state; further calls leave that
        // state as it is.
        block_byte_offset_ = ~std::uint64_t{0};
        docs_left_ = 0;
        previous_block_last_doc_ = block_last_doc_;
        block_last_doc_ = kEndOfDocs;
        block_ = BlockInfo{};
        return;
    }
    docs_left_ -= kPostingsBlockLen;
    // 128 values of one bit take 16 bytes, so 7-bit deltas with 3-bit frequencies make a block of
    // 160. The offsets and the previous last doc come from the block being left and must be
    // updated before read_block_info overwrites it.
    block_byte_offset_ += 16u * (std::uint64_t{block_.doc_num_bits} + block_.tf_num_bits);
    positions_skip_ += block_.tf_sum;
    previous_block_last_doc_ = block_last_doc_;
    // A doc_freq of 300 gives two packed blocks and a VInt block of 44 documents; 256 gives two
    // packed blocks and then an empty VInt block.
    if (docs_left_ >= kPostingsBlockLen) {
        read_block_info();
    } else {
        block_last_doc_ = kEndOfDocs;
        block_ = BlockInfo{};
        block_.num_docs = docs_left_;
    }
}

BlockSegmentPostings::BlockSegmentPostings(OwnedBytes postings, SkipReader skip, FreqMode mode,
                                           std::uint32_t doc_freq)
    : postings_(std::move(postings)), skip_(std::move(skip)), freq_mode_(mode),
      doc_freq_(doc_freq) {
    // Every way through load_block writes the whole doc buffer, and a VInt block the whole
    // frequency buffer; frequencies stay 1 where no block writes them (bit-packed blocks whose
    // frequencies are not decoded).
    buffers_.reset(new Buffers);
    if (skip_.block_info().bit_packed && freq_mode_ != FreqMode::Decoded) buffers_->freqs.fill(1);
    // Decoding here makes docs() usable as soon as the object exists, and lets open read
    // tail_read_ when the first block is a VInt block.
    load_block();
}

base::Result<BlockSegmentPostings, IoError> BlockSegmentPostings::open(
    const FileSlice& postings_data, RecordOption option, const TermInfo& info,
    bool requested_freqs) {
    const ByteRange range = info.postings_byte_range;
    if (range.start > range.end || range.end > postings_data.len()) {
        return base::fail(corrupt("Postings range lies outside the postings data"));
    }
    OwnedBytes bytes = TRY(postings_data.slice(range.start, range.end).read_bytes());
    const std::uint32_t doc_freq = info.doc_freq;
    const std::uint64_t full_blocks = doc_freq / kPostingsBlockLen;
    OwnedBytes skip_data;
    if (doc_freq >= kPostingsBlockLen) {
        ByteReader reader(bytes.as_slice());
        const std::uint64_t skip_len = TRY(vint::read_u64(reader));
        // What the reader has consumed so far is the length VInt itself, so the skip entries start
        // right after it.
        const std::size_t header = bytes.len() - reader.remaining();
        if (skip_len > reader.remaining()) {
            return base::fail(corrupt("Postings skip data is longer than the postings"));
        }
        skip_data = bytes.slice(header, header + skip_len);
        bytes = bytes.slice_from(header + skip_len);
        // Entries with frequencies need at least 8 bytes and docs-only ones 5. For two full
        // blocks, 10 bytes of skip data are below 16, so the term is read as Basic whatever the
        // field's option says.
        if (skip_len < 8 * full_blocks) option = RecordOption::Basic;  // written docs-only
    }
    // Below 128 documents no skip data can reveal a docs-only list, so the mode follows the
    // field's option, and load_block leaves freqs() empty when no bytes follow the deltas.
    const FreqMode mode = !has_freqs(option) ? FreqMode::Absent
                          : requested_freqs  ? FreqMode::Decoded
                                             : FreqMode::Skipped;

    // Walk the layout once so that decoding can trust it.
    if (skip_data.len() < full_blocks * skip_entry_len(option)) {
        return base::fail(corrupt("Postings skip entries are truncated"));
    }
    SkipReader check(skip_data, doc_freq, option);
    for (std::uint64_t b = 0; b < full_blocks; ++b) {
        const BlockInfo& block = check.block_info();
        // The frequency width is a whole byte and could be as high as 255, while values are
        // unpacked into 32 bits. The doc width is masked to 5 bits and needs no such check.
        if (block.tf_num_bits > 32) {
            return base::fail(corrupt("Postings block has a term frequency width above 32"));
        }
        const std::uint64_t block_len = 16u * (std::uint64_t{block.doc_num_bits} + block.tf_num_bits);
        // The offset is compared first so that the subtraction cannot wrap around.
        if (check.block_byte_offset() > bytes.len() ||
            block_len > bytes.len() - check.block_byte_offset()) {
            return base::fail(corrupt("Postings block ends beyond the postings"));
        }
        check.advance();
    }
    // An offset equal to the length is valid: when doc_freq is a multiple of 128, nothing follows
    // the last packed block.
    if (check.block_byte_offset() > bytes.len()) {
        return base::fail(corrupt("Postings block ends beyond the postings"));
    }
    if (full_blocks == 0) {
        // The VInt block is the first one, decoded right away: that decoding is the check.
        BlockSegmentPostings out(std::move(bytes), SkipReader(std::move(skip_data), doc_freq, option), mode,
                                 doc_freq);
        if (out.tail_read_ != vint::VIntRead::Ok) {
            return base::fail(corrupt(out.tail_read_ == vint::VIntRead::TooLong
                                          ? "Corrupted data. Invalid VInt 64"
                                          : "Reach end of buffer while reading VInt"));
        }
        return out;
    }
    // This tail is decoded only when a walk reaches it, and load_block returns no error, so it is
    // checked now. Frequencies are included only in the mode that will read them.
    TRY(check_vint_block(bytes.as_slice().subspan(check.block_byte_offset()),
                         check.block_info().num_docs, mode == FreqMode::Decoded));

    // A new SkipReader is needed because check now stands at the tail.
    return BlockSegmentPostings(std::move(bytes), SkipReader(std::move(skip_data), doc_freq, option),
                                mode, doc_freq);
}

void BlockSegmentPostings::advance() {
    skip_.advance();
    loaded_ = false;
    load_block();
}

// Passing a block costs one skip entry and no unpacking. The target must not exceed kEndOfDocs,
// the last doc of the exhausted state, or the loop would not end.
void BlockSegmentPostings::skip_to(std::uint32_t target) {
    while (skip_.block_last_doc() < target) {
        skip_.advance();
        loaded_ = false;
    }
}

std::size_t BlockSegmentPostings::seek(std::uint32_t target, std::size_t from) {
    if (skip_.block_last_doc() < target) {
        skip_to(target);
        from = 0;
    }
    // An earlier skip_to can leave the block undecoded even if nothing moved here; from then
    // belongs to another block's docs and is dropped.
    if (!loaded_) {
        load_block();
        from = 0;
    }
    const auto& docs = buffers_->docs;
    // Seeks mostly land a few docs past the cursor: the next 8 are counted first (below the
    // target they are a prefix of them), without branches.
    if (from + 8 <= kPostingsBlockLen) {
        std::size_t below = 0;
        // As the docs rise, the count below the target is also the offset of the first one that is
        // not: 3, 5, 9 and so on with target 6 give 2. Padding counts as not below, so a miss ends
        // at docs().size().
        for (std::size_t i = 0; i < 8; ++i) below += docs[from + i] < target ? 1 : 0;
        if (below < 8) return from + below;
    }
    // Fixed binary search over the padded buffer: the number of entries below the target.
    std::size_t start = 0;
    // With 5 entries below the target, start takes 4 and then 1. The steps 64, 32 and so on down
    // to 1 add up to 127, so start remains a valid index.
    for (std::size_t half = kPostingsBlockLen / 2; half > 0; half /= 2) {
        if (docs[start + half - 1] < target) start += half;
    }
    if (docs[start] < target) ++start;  // only when every entry is below the target
    return start;
}

void BlockSegmentPostings::load_block() {
    if (loaded_) return;
    loaded_ = true;
    const BlockInfo& block = skip_.block_info();
    const std::uint32_t prev = skip_.previous_block_last_doc();
    auto& block_docs = buffers_->docs;
    auto& block_freqs = buffers_->freqs;
    // An empty tail has an offset equal to the length and goes on below with n = 0.
    if (skip_.block_byte_offset() > postings_.len()) {  // exhausted
        doc_len_ = 0;
        freq_len_ = 0;
        block_docs.fill(kEndOfDocs);
        return;
    }
    const std::uint8_t* data = postings_.data() + skip_.block_byte_offset();
    if (block.bit_packed) {
        std::uint32_t deltas[kPostingsBlockLen];
        bitpacker::unpack128(data, block.doc_num_bits, deltas);
        std::uint32_t doc = prev;
        if (block.strictly_increasing) {
            // Unsigned wraparound does this: 0xFFFFFFFF + 5 + 1 is 5. A later block with prev 10
            // and a stored 0 starts at 11.
            if (prev == 0) doc = ~std::uint32_t{0};  // so that the first doc is its delta
            for (std::size_t i = 0; i < kPostingsBlockLen; ++i) {
                doc += deltas[i] + 1;
                block_docs[i] = doc;
            }
        } else {
            for (std::size_t i = 0; i < kPostingsBlockLen; ++i) {
                doc += deltas[i];
                block_docs[i] = doc;
            }
        }
        doc_len_ = kPostingsBlockLen;
        if (freq_mode_ == FreqMode::Decoded) {
            bitpacker::unpack128(data + bitpacker::block128_bytes(block.doc_num_bits),
                                 block.tf_num_bits, block_freqs.data());
            if (block.strictly_increasing) {
                for (auto& f : block_freqs) f += 1;
            }
            freq_len_ = kPostingsBlockLen;
        } else {
            // freqs() is empty here, while padded_freqs() reads 1 throughout, since in this mode
            // nothing but 1 is written to that buffer.
            freq_len_ = 0;
        }
        return;
    }
    // A VInt block holds fewer than 128 documents (the remainder of doc_freq).
    const std::uint32_t n = std::min<std::uint32_t>(block.num_docs, kPostingsBlockLen);
    doc_len_ = n;
    freq_len_ = 0;
    block_docs.fill(kEndOfDocs);
    block_freqs.fill(1);  // a tail written without frequencies reads as frequency 1
    // The layout of a later block was checked at open; the first one's reads are the check
    // (tail_read_), and run out of bytes only on damaged data.
    const auto bytes = postings_.as_slice().subspan(skip_.block_byte_offset());
    const std::uint8_t* p = bytes.data();
    std::size_t pos = 0;
    std::uint64_t value = 0;
    std::uint32_t doc = prev;
    const auto read = [&]() -> std::uint64_t {
        // The one- and two-byte forms (nearly every delta and frequency) first.
        if (pos + 1 < bytes.size()) {
            const std::uint8_t b0 = p[pos];
            if (b0 >= 0x80) {
                pos += 1;
                return b0 & 0x7Fu;
            }
            // A set high bit ends the VInt and the low 7 bits come first: bytes 0x2C 0x82 give 44
            // + (2 << 7) = 300.
            const std::uint8_t b1 = p[pos + 1];
            if (b1 >= 0x80) {
                pos += 2;
                return b0 | (std::uint64_t{b1 & 0x7Fu} << 7);
            }
        }
        // Longer forms come here, and so does a VInt in the very last byte, because the branch
        // above needs two readable bytes.
        const vint::VIntRead r = vint::read_u64_at(bytes, pos, value);
        if (r == vint::VIntRead::Ok) return value;
        // The first failure is kept for open to report; returning 0 lets the loops finish with n
        // entries.
        if (tail_read_ == vint::VIntRead::Ok) tail_read_ = r;
        return std::uint64_t{0};
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        doc += static_cast<std::uint32_t>(read());
        block_docs[i] = doc;
    }
    // Bytes left after the deltas are what tells a tail with frequencies from one without.
    if (freq_mode_ == FreqMode::Decoded && n > 0 && pos < bytes.size()) {
        for (std::uint32_t i = 0; i < n; ++i) block_freqs[i] = static_cast<std::uint32_t>(read());
        freq_len_ = n;
    }
}

}  // namespace wendex
