// Top-score collection: the n best documents of a search, collected per segment from the
// weight's pruning loop (handing it a rising threshold) and merged over segments.
//
// TopNBuffer keeps candidates unsorted in a buffer of 2 * max(n, 1) entries; when it is full it
// selects the n best (std::nth_element under the better-first order) and remembers the score of
// the best candidate it dropped as its threshold: from then on only strictly better scores are
// accepted. Better-first: the higher score, then the smaller key (a NaN score ranks below every
// number, so the order stays a strict total order). One thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "wendex/common/fault.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/query/weight.hpp"

namespace wendex {

inline constexpr Score kLowestScore = -std::numeric_limits<float>::max();

struct DocAddress {
    std::uint32_t segment_ord = 0;
    DocId doc = 0;
    friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

template <class Key>
struct ScoredKey {
    Score score = 0.0f;
    Key key{};
    friend bool operator==(const ScoredKey&, const ScoredKey&) = default;
};

// The better-first order.
template <class Key>
bool better_first(const ScoredKey<Key>& a, const ScoredKey<Key>& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.key < b.key;
}

// better_first as a type, so that selections and sorts inline it (a function pointer is called
// for every comparison).
struct BetterFirst {
    template <class Key>
    bool operator()(const ScoredKey<Key>& a, const ScoredKey<Key>& b) const {
        return better_first(a, b);
    }
};

template <class Key>
class TopNBuffer {
public:
    // The buffer is reserved at the first candidate: most segments of a selective query offer none.
    explicit TopNBuffer(std::size_t n) : n_(n), capacity_(static_cast<std::size_t>(top_buffer_capacity(n))) {}

    // Offers one candidate; returns the threshold to use from now on (kLowestScore without one).
    Score push(Score score, Key key) {
        if (threshold_ && !(score > *threshold_)) return *threshold_;
        if (buffer_.size() == capacity_) threshold_ = truncate();
        if (buffer_.capacity() < capacity_) buffer_.reserve(capacity_);
        if (buffer_.size() >= capacity_) fault("assertion failed: prev_len < buf.capacity()");
        buffer_.push_back({score, key});
        return threshold_.value_or(kLowestScore);
    }
    // Keeps the n best and returns the score of the best one dropped.
    Score truncate() {
        std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n_), buffer_.end(),
                         BetterFirst{});
        const Score cut = buffer_[n_].score;
        buffer_.resize(n_);
        return cut;
    }
    void set_threshold(Score threshold) { threshold_ = threshold; }
    std::size_t len() const { return buffer_.size(); }
    std::size_t n() const { return n_; }
    // The entries, truncated to n when more remain; in no particular order.
    std::vector<ScoredKey<Key>> into_vec() && {
        if (buffer_.size() > n_) truncate();
        return std::move(buffer_);
    }

private:
    std::size_t n_;
    std::size_t capacity_;
    std::vector<ScoredKey<Key>> buffer_;
    std::optional<Score> threshold_;
};

using SegmentFruit = std::vector<ScoredKey<DocAddress>>;

// Collects the n best alive documents of one segment (unsorted), walking it on `road`.
WendexResult<SegmentFruit> collect_segment(std::size_t n, const Weight& weight, const SegmentReader& reader,
                                           std::uint32_t segment_ord, TopRoad road = TopRoad::ByRule);
// Merges the fruits (in segment order) into the n best, best first.
std::vector<ScoredKey<DocAddress>> merge_fruits(std::size_t n, const std::vector<SegmentFruit>& fruits);

}  // namespace wendex
