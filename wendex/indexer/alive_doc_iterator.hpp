// The alive-document iterator of merges: every document number of a segment that is not
// deleted, in increasing order.
//
// Two kinds behind one interface:
//   - range kind (a segment without an alive set): 0 .. max_doc - 1, with exact size hints,
//     skipping and n-th in constant time;
//   - bit-set kind: walks the alive set's 64-bit little-endian words, lowest set bit first;
//     bit b of word w stands for document 64*w + b; documents at or above the set's bound
//     (max_value) are never given, not even from the word that holds the bound.
// A merge asks next() once first to learn whether the segment has any alive document at all.
//
// An iterator owns what it reads (the alive set's bytes are shared, not copied) and belongs to
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "wendex/index/alive_bitset.hpp"

namespace wendex {

class AliveDocIterator {
public:
    virtual ~AliveDocIterator() = default;

    // The next alive document, or nothing once exhausted (and nothing from then on).
    virtual std::optional<std::uint32_t> next() = 0;
    // (lower bound, upper bound when known) of the documents left.
    virtual std::pair<std::size_t, std::optional<std::size_t>> size_hint() const = 0;
    // Skips up to `n` documents; returns how many could not be skipped (0 when all were).
    virtual std::size_t advance_by(std::size_t n);
    // Skips `n` documents, then gives the next one.
    virtual std::optional<std::uint32_t> nth(std::size_t n);
};

// The iterator of a segment: the bit-set kind when `alive` is present, else the range kind over
// `max_doc` documents.
std::unique_ptr<AliveDocIterator> make_alive_doc_iterator(const std::optional<AliveBitSet>& alive,
                                                          std::uint32_t max_doc);

}  // namespace wendex
