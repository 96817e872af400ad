// Test-only encoder of one term's postings in the postings format, written from the format's
// description so that the block reader can be tested before (and independently of) the
// postings writer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "wendex/bitpacker/block128.hpp"
#include "wendex/common/vint.hpp"
#include "wendex/schema/schema.hpp"

namespace wendex::testing {

// Turns one term's documents and frequencies into postings bytes and keeps each packed block's
// frequency sum for tests to compare with. Every 128 documents become a bit-packed block and one
// skip entry; the remainder becomes a VInt tail with no entry. Blocks and entries are built side
// by side in two buffers, then joined as skip length, skip entries, blocks and tail. With fewer
// than 128 documents only the tail is written.
struct EncodedPostings {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> block_tf_sums;
};

// Bits needed to hold v: 0 needs 0, 5 needs 3 and 1234 needs 11. The zero case works because
// countl_zero(0) is 32.
inline std::uint32_t width_of(std::uint32_t v) { return 32 - std::countl_zero(v); }

// docs strictly increasing; freqs >= 1 (ignored for Basic). `strict` picks the strictly
// increasing delta form for the bit-packed blocks.
inline EncodedPostings encode_postings(const std::vector<std::uint32_t>& docs,
                                       const std::vector<std::uint32_t>& freqs,
                                       RecordOption option, bool strict = true,
                                       std::uint8_t fieldnorm_id = 3) {
    const bool with_freqs = option != RecordOption::Basic;
    const bool with_positions = option == RecordOption::WithFreqsAndPositions;
    std::vector<std::uint8_t> skip, blocks;
    EncodedPostings out;
    const std::size_t full = docs.size() / 128;
    std::uint32_t prev_last = 0;
    bool first = true;
    for (std::size_t b = 0; b < full; ++b) {
        std::uint32_t deltas[128], tfs[128];
        std::uint32_t max_delta = 0, max_tf_stored = 0, max_tf = 0;
        std::uint64_t tf_sum = 0;
        for (std::size_t i = 0; i < 128; ++i) {
            const std::size_t k = b * 128 + i;
            const std::uint32_t prev = i > 0 ? docs[k - 1] : prev_last;
            if (strict) {
                // The first document of all has no predecessor and is stored whole; subtracting 1
                // from an id of 0 would wrap around. Later gaps are at least 1, so 7 after 4 is
                // stored as 2.
                deltas[i] = (first && i == 0) ? docs[k] : docs[k] - prev - 1;
            } else {
                deltas[i] = docs[k] - prev;
            }
            max_delta = std::max(max_delta, deltas[i]);
            if (with_freqs) {
                // The strict form also stores frequencies less 1, which is why they must be at
                // least 1.
                tfs[i] = strict ? freqs[k] - 1 : freqs[k];
                max_tf_stored = std::max(max_tf_stored, tfs[i]);
                // The true maximum is kept apart from the stored one: the skip entry needs the
                // former and the bit width the latter.
                max_tf = std::max(max_tf, freqs[k]);
                tf_sum += freqs[k];
            }
        }
        const std::uint32_t doc_bits = width_of(max_delta);
        const std::uint32_t tf_bits = width_of(max_tf_stored);
        std::vector<std::uint8_t> packed(bitpacker::block128_bytes(doc_bits));
        bitpacker::pack128_scalar(deltas, doc_bits, packed.data());
        blocks.insert(blocks.end(), packed.begin(), packed.end());
        if (with_freqs) {
            packed.assign(bitpacker::block128_bytes(tf_bits), 0);
            bitpacker::pack128_scalar(tfs, tf_bits, packed.data());
            blocks.insert(blocks.end(), packed.begin(), packed.end());
        }
        const std::uint32_t last = docs[b * 128 + 127];
        for (int k = 0; k < 4; ++k) skip.push_back(std::uint8_t(last >> (8 * k)));
        // Widths go up to 32, so they stay clear of the 0x40 flag.
        skip.push_back(std::uint8_t(doc_bits | (strict ? 0x40 : 0)));
        if (with_freqs) skip.push_back(std::uint8_t(tf_bits));
        if (with_positions) {
            for (int k = 0; k < 4; ++k) skip.push_back(std::uint8_t(tf_sum >> (8 * k)));
        }
        if (with_freqs) {
            skip.push_back(fieldnorm_id);
            skip.push_back(std::uint8_t(std::min<std::uint32_t>(max_tf, 255)));
        }
        // Pushed for every packed block; the sum is 0 when there are no frequencies.
        out.block_tf_sums.push_back(tf_sum);
        prev_last = last;
        first = false;
    }
    std::uint32_t prev = prev_last;
    for (std::size_t k = full * 128; k < docs.size(); ++k) {
        // The tail holds plain gaps, not reduced by 1, even when strict is set.
        vint::serialize_to_writer(docs[k] - prev, blocks);
        prev = docs[k];
    }
    if (with_freqs) {
        // The tail's frequencies follow after all of its deltas and are written unreduced.
        for (std::size_t k = full * 128; k < docs.size(); ++k) {
            vint::serialize_to_writer(freqs[k], blocks);
        }
    }
    // The length comes first so that a reader can find where the blocks begin.
    if (docs.size() >= 128) vint::serialize_to_writer(skip.size(), out.bytes);
    out.bytes.insert(out.bytes.end(), skip.begin(), skip.end());
    out.bytes.insert(out.bytes.end(), blocks.begin(), blocks.end());
    return out;
}

}  // namespace wendex::testing
