// BitSetDocSet: a doc set over a bit set with one bit per doc id of a segment (bit b of word w
// is doc 64w + b), walked lowest bit first; weights that gather their matches in memory wrap it
// in a ConstScorer. size_hint and cost are the number of set bits of the whole set.
#pragma once

#include <cstdint>
#include <vector>

#include "wendex/query/doc_set.hpp"

namespace wendex {

class BitSetDocSet final : public DocSet {
public:
    // `words` covers at least `capacity` ids; bits at or above capacity must be clear.
    BitSetDocSet(std::vector<std::uint64_t> words, std::uint32_t capacity);

    DocId advance() override;
    DocId seek(DocId target) override;
    SeekExactResult seek_exact(DocId target) override;
    DocId doc() const override { return doc_; }
    std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(set_count_); }
    std::uint64_t cost() const override { return set_count_; }

private:
    DocId next_from_word(std::size_t index);

    std::vector<std::uint64_t> words_;
    std::uint32_t capacity_;
    std::uint64_t set_count_ = 0;
    std::size_t word_index_ = 0;
    std::uint64_t word_bits_ = 0;
    DocId doc_ = kTerminated;
};

}  // namespace wendex
