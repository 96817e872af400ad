// The two kinds of alive-document iterators.
#include "wendex/indexer/alive_doc_iterator.hpp"

#include <bit>

namespace wendex {

namespace {

// Walks the alive documents of a segment in increasing order, either as a plain range or through
// the words of an alive set. make_alive_doc_iterator picks the kind. The range kind overrides
// skipping with arithmetic, while the bit-set kind inherits the base advance_by() and nth(), which
// step through next(). The position is held in the iterator and only moves forward.
class RangeDocIterator final : public AliveDocIterator {
public:
    explicit RangeDocIterator(std::uint32_t end) : end_(end) {}

    std::optional<std::uint32_t> next() override {
        if (next_ >= end_) return std::nullopt;
        return next_++;
    }
    std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
        const std::size_t left = remaining();
        return {left, left};
    }
    std::size_t advance_by(std::size_t n) override {
        // Clamped before the cast, so the step fits in 32 bits. With 7 documents left, n = 9 moves
        // 7 and returns 2.
        const std::size_t step = std::min(n, remaining());
        next_ += static_cast<std::uint32_t>(step);
        return n - step;
    }
    std::optional<std::uint32_t> nth(std::size_t n) override {
        if (n >= remaining()) {
            next_ = end_;
            return std::nullopt;
        }
        // With next_ = 3 and end_ = 10, nth(2) gives 5 and leaves next_ at 6.
        next_ += static_cast<std::uint32_t>(n);
        return next_++;
    }

private:
    std::size_t remaining() const { return next_ < end_ ? end_ - next_ : 0; }

    std::uint32_t next_ = 0;
    std::uint32_t end_;
};

class BitSetDocIterator final : public AliveDocIterator {
public:
    explicit BitSetDocIterator(AliveBitSet alive) : alive_(std::move(alive)) {}

    std::optional<std::uint32_t> next() override {
        while (true) {
            if (word_state_ == WordState::InProgress && bits_ != 0) {
                const auto bit = static_cast<std::uint64_t>(std::countr_zero(bits_));
                bits_ &= bits_ - 1;
                const std::uint64_t doc = word_first_doc_ + bit;
                if (doc < alive_.max_value()) return static_cast<std::uint32_t>(doc);
                // Higher bits of this word lie above the bound too, so the state stops them from
                // being read although bits_ may not be 0. With a bound of 70, bits 5 and 7 of word
                // 1 are documents 69 and 71: the first is given, the second ends the word.
                word_state_ = WordState::Finished;
            }
            if (next_word_ >= alive_.num_words()) {
                word_state_ = WordState::None;
                bits_ = 0;
                return std::nullopt;
            }
            bits_ = alive_.word(next_word_);
            word_first_doc_ = static_cast<std::uint64_t>(next_word_) * 64;
            word_state_ = WordState::InProgress;
            ++next_word_;
        }
    }
    std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
        const bool in_progress = word_state_ == WordState::InProgress && bits_ != 0;
        // An upper bound is given only as 0, once no word and no bit is left.
        if (next_word_ >= alive_.num_words() && !in_progress) return {0, std::size_t{0}};
        return {0, std::nullopt};
    }

private:
    enum class WordState : std::uint8_t { None, InProgress, Finished };

    AliveBitSet alive_;
    std::size_t next_word_ = 0;
    std::uint64_t bits_ = 0;  // remaining set bits of the word in progress
    std::uint64_t word_first_doc_ = 0;
    WordState word_state_ = WordState::None;
};

}  // namespace

std::size_t AliveDocIterator::advance_by(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // With 3 documents left and n = 5, next() fails at i = 3 and 2 is returned.
        if (!next()) return n - i;
    }
    return 0;
}

std::optional<std::uint32_t> AliveDocIterator::nth(std::size_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
}

std::unique_ptr<AliveDocIterator> make_alive_doc_iterator(const std::optional<AliveBitSet>& alive,
                                                          std::uint32_t max_doc) {
    // max_doc plays no part here: the bound is the alive set's own max_value().
    if (alive) return std::make_unique<BitSetDocIterator>(*alive);
    return std::make_unique<RangeDocIterator>(max_doc);
}

}  // namespace wendex
