// Reading a term's postings block by block: the skip reader over the term's skip entries and
// BlockSegmentPostings, which holds the current block of up to 128 documents (and term
// frequencies) decoded.
//
// Postings of one term (bytes at its TermInfo::postings_byte_range; little-endian):
//   [VInt skip length, skip entries: only when doc_freq >= 128]
//   floor(doc_freq / 128) bit-packed blocks, then one VInt block of doc_freq mod 128 documents.
// Skip entry per full block: u32 last doc | u8 doc width (low 5 bits; 0x40 = strictly
//   increasing deltas) | with freqs: u8 freq width | with positions: u32 freq sum |
//   with freqs: u8 block-max fieldnorm id, u8 block-max term freq (255 = too large).
// Bit-packed block: 128 doc deltas (16 * doc width bytes), with freqs 128 freqs (16 * freq width
//   bytes), in the 128-value block packing (wendex/bitpacker/block128.hpp). Strictly increasing
//   blocks store doc - previous doc - 1 (the first doc of the first block as itself) and
//   freq - 1; other blocks store doc - previous doc (previous 0 before the first) and freqs.
// VInt block: n doc deltas from the previous block's last doc (0 before the first), then with
//   freqs n freqs as they are.
//
// `open` checks the whole layout (skip entries, block sizes, the VInt tail) against the bytes,
// so damaged postings are refused with an InvalidData error and walking never reads out of
// bounds. Single owner; the postings bytes are a shared read-only view.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/common/vint.hpp"
#include "wendex/schema/schema.hpp"
#include "wendex/termdict/term_info.hpp"

namespace wendex {

// Document id marking the end of a document sequence; fills unused buffer entries.
inline constexpr std::uint32_t kEndOfDocs = 0x7FFFFFFF;
inline constexpr std::size_t kPostingsBlockLen = 128;

// What a reader does with term frequencies.
enum class FreqMode : std::uint8_t { Absent, Skipped, Decoded };

// Description of the current block as the skip reader knows it.
struct BlockInfo {
    bool bit_packed = false;
    // Bit-packed blocks:
    std::uint8_t doc_num_bits = 0;
    bool strictly_increasing = false;
    std::uint8_t tf_num_bits = 0;
    std::uint32_t tf_sum = 0;
    std::uint8_t block_max_fieldnorm_id = 0;
    std::uint32_t block_max_tf = 0;
    // VInt blocks:
    std::uint32_t num_docs = 0;
};

// Size in bytes of one skip entry for a record option: 5, 8 or 12.
std::size_t skip_entry_len(RecordOption option);

class SkipReader {
public:
    // Precondition: `skip_data` holds at least one entry per full block of `doc_freq`.
    SkipReader(OwnedBytes skip_data, std::uint32_t doc_freq, RecordOption option);

    // Moves to the next block; after the last block, to an empty VInt block.
    void advance();

    std::uint32_t block_last_doc() const { return block_last_doc_; }
    std::uint32_t previous_block_last_doc() const { return previous_block_last_doc_; }
    std::uint32_t docs_left() const { return docs_left_; }
    std::uint64_t block_byte_offset() const { return block_byte_offset_; }
    std::uint64_t positions_skip() const { return positions_skip_; }
    const BlockInfo& block_info() const { return block_; }
    // How many times the reader has moved: it names the current block, so that what is known of
    // a block (its score bound) can be kept until the reader leaves it.
    std::uint32_t block_serial() const { return block_serial_; }

private:
    void read_block_info();

    OwnedBytes skip_data_;
    std::size_t cursor_ = 0;
    RecordOption option_;
    std::uint32_t block_last_doc_ = 0;
    std::uint32_t previous_block_last_doc_ = 0;
    std::uint32_t docs_left_ = 0;
    std::uint64_t block_byte_offset_ = 0;
    std::uint64_t positions_skip_ = 0;
    std::uint32_t block_serial_ = 0;
    BlockInfo block_;
};

class BlockSegmentPostings {
public:
    // Opens the postings of `info` within the field's postings data. `option` is the field's
    // record option; `requested_freqs` asks for term frequencies to be decoded.
    static base::Result<BlockSegmentPostings, IoError> open(const FileSlice& postings_data,
                                                            RecordOption option,
                                                            const TermInfo& info,
                                                            bool requested_freqs);

    // The decoded current block: empty once the postings are exhausted.
    std::span<const std::uint32_t> docs() const { return {buffers_->docs.data(), doc_len_}; }
    std::span<const std::uint32_t> freqs() const { return {buffers_->freqs.data(), freq_len_}; }
    std::uint32_t doc_freq() const { return doc_freq_; }
    FreqMode freq_mode() const { return freq_mode_; }
    const SkipReader& skip_reader() const { return skip_; }

    // Moves to the next block and decodes it.
    void advance();
    // Moves the skip reader to the first block whose last doc is >= target (at most to the
    // exhausted state) without decoding it: call decode_block before reading the buffers.
    void skip_to(std::uint32_t target);
    // Decodes the current block (nothing when it already is).
    void decode_block() { load_block(); }
    bool block_decoded() const { return loaded_; }
    // Moves to the block holding the first doc >= target, decodes it and returns the index of
    // that doc in docs() (docs().size() when the postings end before it). `from`: an index of
    // the decoded current block before which every doc is below the target (where the search
    // starts while the block stays the same).
    std::size_t seek(std::uint32_t target, std::size_t from = 0);
    // The 128-entry doc buffer, padded with kEndOfDocs past the block's documents.
    const std::array<std::uint32_t, kPostingsBlockLen>& padded_docs() const { return buffers_->docs; }
    const std::array<std::uint32_t, kPostingsBlockLen>& padded_freqs() const { return buffers_->freqs; }

private:
    BlockSegmentPostings(OwnedBytes postings, SkipReader skip, FreqMode mode,
                         std::uint32_t doc_freq);
    void load_block();

    // The decoded block, on the heap: postings are moved through several owners while a query's
    // scorers are built, and a move then copies a pointer rather than a kilobyte.
    struct Buffers {
        std::array<std::uint32_t, kPostingsBlockLen> docs;
        std::array<std::uint32_t, kPostingsBlockLen> freqs;
    };

    OwnedBytes postings_;  // after the skip data
    SkipReader skip_;
    std::unique_ptr<Buffers> buffers_;
    std::size_t doc_len_ = 0;
    std::size_t freq_len_ = 0;
    FreqMode freq_mode_;
    bool loaded_ = false;
    // How the last decoding of a VInt block ended (open reports a bad first block with it).
    vint::VIntRead tail_read_ = vint::VIntRead::Ok;
    std::uint32_t doc_freq_;
};

}  // namespace wendex
