// AliveBitSet: the documents of a segment that are not deleted, as read from the segment's
// delete file (component ".<opstamp>.del").
//
// Delete file body (after the file footer is stripped):
//   0 .. 4     max_value: the number of document ids covered (the segment's max_doc), u32 LE
//   4 .. n     64-bit little-endian words; document d is alive when bit (d mod 64) of word
//              (d div 64) is set (equivalently bit d mod 8 of byte d div 8 of the word area)
// Example: 0A 00 00 00 FF 03 00 00 00 00 00 00 covers 10 documents, all alive; with FD 03
// instead of FF 03 document 1 is deleted.
//
// Ids at or above max_value, and ids past the end of the word area, are never alive.
// num_alive_docs() is the population count of the whole word area. An AliveBitSet is immutable
// and cheap to copy (the bytes are shared); copies may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/directory/error.hpp"

namespace wendex {

class AliveBitSet {
public:
    // Decodes a delete file body. A body shorter than 4 bytes, or whose word area is not a whole
    // number of 8-byte words, is damaged: an InvalidData I/O error.
    static base::Result<AliveBitSet, IoError> open(OwnedBytes bytes);
    // A set over `words` (word i covers documents 64*i .. 64*i+63).
    static AliveBitSet from_words(std::uint32_t max_value, std::span<const std::uint64_t> words);

    std::uint32_t max_value() const { return max_value_; }
    std::size_t num_alive_docs() const { return num_alive_docs_; }
    bool is_alive(std::uint32_t doc) const;
    bool is_deleted(std::uint32_t doc) const { return !is_alive(doc); }

    // The word area (a multiple of 8 bytes).
    const OwnedBytes& word_bytes() const { return words_; }
    std::size_t num_words() const { return words_.len() / 8; }
    std::uint64_t word(std::size_t i) const;

private:
    AliveBitSet(std::uint32_t max_value, OwnedBytes words);

    std::uint32_t max_value_ = 0;
    OwnedBytes words_;
    std::size_t num_alive_docs_ = 0;
};

// Combines a segment's own alive set with one given by the caller: both present gives their
// word-by-word AND (in new memory, alive count recomputed); one present gives that one; none
// gives none. Two sets that do not describe the same segment (different max_value or word
// count) are refused with InvalidArgument.
WendexResult<std::optional<AliveBitSet>> intersect_alive_bitset(
    const std::optional<AliveBitSet>& left, const std::optional<AliveBitSet>& right);

}  // namespace wendex
