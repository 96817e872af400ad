// TermInfo: where a term's postings and positions lie in a field's postings and positions data.
#pragma once

#include <cstdint>

namespace wendex {

// Half-open range [start, end) of byte offsets.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t len() const { return end > start ? end - start : 0; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct TermInfo {
    std::uint32_t doc_freq = 0;       // documents containing the term
    ByteRange postings_byte_range;    // into the field's postings data
    ByteRange positions_byte_range;   // into the field's positions data; empty without positions
    friend bool operator==(const TermInfo&, const TermInfo&) = default;
};

}  // namespace wendex
