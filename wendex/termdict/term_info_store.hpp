// The term-info store: TermInfo records by term ordinal, in bit-packed blocks of 256 terms.
//
// Stored layout (little-endian):
//   u64 block_meta_length | u64 term_count | block metas (39 bytes each) | packed bytes
// Block meta (block b holds ordinals 256b .. 256b+255):
//   [0,8) packed_offset u64   [8,12) ref doc_freq u32   [12,20) ref postings start u64
//   [20,24) ref postings len u32   [24,32) ref positions start u64   [32,36) ref positions len u32
//   [36] doc_freq width D   [37] postings offset width P   [38] positions offset width Q
// The block's first term is the reference (stored whole in the meta). Packed entries, m = P+Q+D
// bits each, from packed_offset: for terms j = 1..n-1 at bit (j-1)*m: postings start - ref
// postings start (P), positions start - ref positions start (Q), doc_freq (D); then, at bit
// (n-1)*m, the last term's postings end and positions end relative to the reference (P, Q).
// Each block ends on a byte boundary. A term's ranges end where the next term's start.
//
// The reader validates every block meta at open (widths at most 56, packed areas inside the
// packed bytes), so lookups of ordinals below term_count never fail and never read out of
// bounds. Immutable; shareable between threads.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/termdict/term_info.hpp"

namespace wendex {

inline constexpr std::uint64_t kTermInfoBlockLen = 256;
inline constexpr std::size_t kTermInfoBlockMetaLen = 39;
inline constexpr std::size_t kTermInfoStoreHeaderLen = 16;

class TermInfoStore {
public:
    // Opens the store bytes; InvalidData for lengths, widths or offsets that do not fit.
    static base::Result<TermInfoStore, IoError> open(OwnedBytes bytes);

    std::uint64_t term_count() const { return term_count_; }
    // Precondition: ordinal < term_count().
    TermInfo get(std::uint64_t ordinal) const;

private:
    TermInfoStore() = default;

    std::uint64_t term_count_ = 0;
    OwnedBytes block_metas_;
    OwnedBytes packed_;
};

// Collects TermInfo records in ordinal order and writes the store. Single owner.
class TermInfoStoreBuilder {
public:
    // Adds the record of the next ordinal. Fails (InvalidInput) when the block it completes
    // cannot be stored: a reference term with 2^32 or more postings or positions bytes, or a
    // block spanning 2^56 bytes or more of either data.
    base::Result<void, IoError> push(const TermInfo& info);
    std::uint64_t term_count() const { return term_count_; }
    // Flushes the last partial block and returns the store bytes.
    base::Result<std::vector<std::uint8_t>, IoError> serialize();

private:
    base::Result<void, IoError> pack_block();

    std::vector<std::uint8_t> block_metas_;
    std::vector<std::uint8_t> packed_;
    std::vector<TermInfo> pending_;
    std::uint64_t term_count_ = 0;
};

}  // namespace wendex
