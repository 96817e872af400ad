// Walking and seeking the bits of a BitSetDocSet.
#include "wendex/query/bitset_docset.hpp"

#include <bit>

namespace wendex {

// Walks a bit set as an ascending stream of doc ids. doc_ is the current doc, and word_index_ and
// word_bits_ are the cursor behind it: word_bits_ holds the bits of the current word still to
// visit, the current doc's own bit already cleared. The constructor moves to the first doc, so
// doc() is valid before any advance. advance uses up word_bits_ before next_from_word looks for
// another non-zero word.
BitSetDocSet::BitSetDocSet(std::vector<std::uint64_t> words, std::uint32_t capacity)
    : words_(std::move(words)), capacity_(capacity) {
    for (std::uint64_t w : words_) set_count_ += static_cast<std::uint64_t>(std::popcount(w));
    doc_ = next_from_word(0);
}

// The lowest set bit of word `index` or of the first non-zero word after it.
DocId BitSetDocSet::next_from_word(std::size_t index) {
    for (; index < words_.size(); ++index) {
        if (words_[index] != 0) {
            word_index_ = index;
            word_bits_ = words_[index];
            const int bit = std::countr_zero(word_bits_);
            // Clears the lowest set bit, the one being returned: 0b1100 & 0b1011 leaves 0b1000.
            word_bits_ &= word_bits_ - 1;
            return static_cast<DocId>(64 * index + static_cast<std::size_t>(bit));
        }
    }
    word_index_ = words_.size();
    word_bits_ = 0;
    return kTerminated;
}

DocId BitSetDocSet::advance() {
    if (doc_ == kTerminated) return doc_;
    if (word_bits_ != 0) {
        const int bit = std::countr_zero(word_bits_);
        word_bits_ &= word_bits_ - 1;
        doc_ = static_cast<DocId>(64 * word_index_ + static_cast<std::size_t>(bit));
    } else {
        doc_ = next_from_word(word_index_ + 1);
    }
    return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
    if (target >= capacity_) return doc_ = kTerminated;
    const std::size_t target_word = target / 64;
    // A target in the current word or before it is reached by stepping; a doc_ already at or past
    // it stays put.
    if (target_word <= word_index_) {
        while (doc_ < target) advance();
        return doc_;
    }
    if (target_word >= words_.size()) return doc_ = kTerminated;
    // Drops the bits below the target: 70 falls in word 1 at bit 6, so bits 0 to 5 go.
    const std::uint64_t masked = words_[target_word] & (~std::uint64_t{0} << (target % 64));
    if (masked != 0) {
        word_index_ = target_word;
        word_bits_ = masked;
        const int bit = std::countr_zero(word_bits_);
        word_bits_ &= word_bits_ - 1;
        return doc_ = static_cast<DocId>(64 * target_word + static_cast<std::size_t>(bit));
    }
    return doc_ = next_from_word(target_word + 1);
}

SeekExactResult BitSetDocSet::seek_exact(DocId target) {
    if (target > kTerminated - 1) return {false, target};
    if (doc_ < target) seek(target);
    return {doc_ == target, doc_};
}

}  // namespace wendex
