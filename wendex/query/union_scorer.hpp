// The score accumulators of the combining scorers and BufferedUnionScorer, the disjunction of
// several sub-scorers.
//
// The union works in windows of 4096 doc ids: it drains every sub-scorer up to the window end
// into a 64-word bit set (and, summed, one score slot per window position), then hands the docs
// out by scanning the bit set. No heap, nothing allocated per document or per window. A member
// that ends is erased in place, so the members stay in clause order and every document's score
// is the f32 sum of its members' scores in clause order, as Block-WAND sums them.
//
// Generic over the member kind (TermScorer held by value, so that a union of plain terms makes
// no indirect call per posting, or a boxed Scorer) and over the accumulator (SumAccumulator sums
// the members' scores; NoScoreAccumulator keeps nothing and scores every doc 1.0).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "wendex/query/doc_set.hpp"
#include "wendex/query/term_query.hpp"

namespace wendex {

struct SumAccumulator {
    static constexpr bool kScored = true;
};
struct NoScoreAccumulator {
    static constexpr bool kScored = false;
};

// The scorer behind a member slot: a TermScorer called directly (the class is final, so calls
// are not virtual) or a boxed scorer.
inline TermScorer& member_ref(TermScorer& s) { return s; }
inline const TermScorer& member_ref(const TermScorer& s) { return s; }
inline Scorer& member_ref(const std::unique_ptr<Scorer>& s) { return *s; }

// Takes the term scorers out of their boxes; every element must be a TermScorer.
std::vector<TermScorer> unbox_term_scorers(std::vector<std::unique_ptr<Scorer>> scorers);

inline constexpr std::uint32_t kHorizon = 4096;
inline constexpr std::uint32_t kHorizonWords = kHorizon / 64;

template <class Member, class Acc>
class BufferedUnionScorer final : public Scorer {
public:
    // Positioned on the first doc; exhausted sub-scorers are dropped.
    BufferedUnionScorer(std::vector<Member> docsets, std::uint32_t num_docs) : num_docs_(num_docs) {
        for (Member& m : docsets) {
            if (member_ref(m).doc() != kTerminated) docsets_.push_back(std::move(m));
        }
        if constexpr (Acc::kScored) scores_ = std::make_unique<std::array<Score, kHorizon>>();
        if constexpr (Acc::kScored) scores_->fill(0.0f);
        if (!refill()) {
            doc_ = kTerminated;
            return;
        }
        scan();
    }

    DocId advance() override {
        if (doc_ == kTerminated) return doc_;
        return scan();
    }

    DocId seek(DocId target) override {
        if (doc_ >= target) return doc_;
        const std::uint64_t gap = static_cast<std::uint64_t>(target) - offset_;
        if (gap < kHorizon) {
            const auto new_cursor = static_cast<std::uint32_t>(gap / 64);
            clear_words(cursor_, new_cursor);
            cursor_ = new_cursor;
            while (doc_ < target) advance();
            return doc_;
        }
        far_seek(target);
        return doc_;
    }

    SeekExactResult seek_exact(DocId target) override {
        if (target > kTerminated - 1) return {false, kTerminated};
        if (doc_ >= target || static_cast<std::uint64_t>(target) - offset_ < kHorizon) {
            const DocId d = seek(target);
            return {d == target, d};
        }
        if (docsets_.empty()) return {false, kTerminated};
        DocId smallest = kTerminated;
        for (Member& m : docsets_) {
            const SeekExactResult r = member_ref(m).seek_exact(target);
            if (r.found) {
                far_seek(target);
                return {true, target};
            }
            smallest = std::min(smallest, r.doc);
        }
        // The window is left stale: later probes (non-decreasing) lie beyond it as well.
        return {false, smallest};
    }

    std::size_t fill_buffer(DocBuffer& buffer) override {
        if (doc_ == kTerminated) return 0;
        buffer[0] = doc_;
        std::size_t n = 1;
        while (true) {
            while (cursor_ < kHorizonWords) {
                std::uint64_t& word = bitset_[cursor_];
                while (word != 0) {
                    const DocId d = offset_ + cursor_ * 64 + static_cast<DocId>(std::countr_zero(word));
                    word &= word - 1;
                    if (n == kBatchLen) {
                        doc_ = d;
                        return n;
                    }
                    buffer[n++] = d;
                }
                ++cursor_;
            }
            if (!refill()) {
                doc_ = kTerminated;
                return n;
            }
        }
    }

    std::uint32_t count_including_deleted() override {
        if (doc_ == kTerminated) return 0;
        std::uint32_t total = 1;
        for (std::uint32_t w = cursor_; w < kHorizonWords; ++w) total += std::popcount(bitset_[w]);
        while (true) {
            bitset_.fill(0);
            if (!refill()) break;
            for (std::uint64_t word : bitset_) total += std::popcount(word);
        }
        cursor_ = kHorizonWords;
        doc_ = kTerminated;
        return total;
    }

    DocId doc() const override { return doc_; }
    Score score() override { return score_; }

    // The members read as independent, each estimate damped by 0.8.
    std::uint32_t size_hint() const override {
        if (docsets_.empty()) return 0;
        const double n = num_docs_;
        double p = 1.0;
        for (const Member& m : docsets_) p *= 1.0 - 0.8 * static_cast<double>(member_ref(m).size_hint()) / n;
        double e = std::round((1.0 - p) * n);
        e = std::isnan(e) ? n : std::min(e, n);
        e = std::clamp(e, 0.0, 4294967295.0);
        return static_cast<std::uint32_t>(e);
    }

    std::uint64_t cost() const override {
        std::uint64_t total = 0;
        for (const Member& m : docsets_) total += member_ref(m).cost();
        return total;
    }

private:
    // Loads the window starting at the smallest member doc; false when no member is left.
    bool refill() {
        if (docsets_.empty()) return false;
        DocId min = kTerminated;
        for (const Member& m : docsets_) min = std::min(min, member_ref(m).doc());
        offset_ = min;
        cursor_ = 0;
        doc_ = min;
        const std::uint64_t end = static_cast<std::uint64_t>(min) + kHorizon;
        for (std::size_t i = 0; i < docsets_.size();) {
            auto& s = member_ref(docsets_[i]);
            bool removed = false;
            for (DocId d = s.doc(); d < end;) {
                const std::uint32_t pos = d - min;
                bitset_[pos / 64] |= std::uint64_t{1} << (pos % 64);
                if constexpr (Acc::kScored) (*scores_)[pos] += s.score();
                d = s.advance();
                if (d == kTerminated) {
                    docsets_.erase(docsets_.begin() + static_cast<std::ptrdiff_t>(i));
                    removed = true;
                    break;
                }
            }
            if (!removed) ++i;
        }
        return true;
    }

    // Hands out the lowest set bit from `cursor_` on, refilling used-up windows.
    DocId scan() {
        while (true) {
            while (cursor_ < kHorizonWords) {
                std::uint64_t& word = bitset_[cursor_];
                if (word != 0) {
                    const std::uint32_t pos = cursor_ * 64 + static_cast<std::uint32_t>(std::countr_zero(word));
                    word &= word - 1;
                    doc_ = offset_ + pos;
                    if constexpr (Acc::kScored) {
                        score_ = (*scores_)[pos];
                        (*scores_)[pos] = 0.0f;
                    } else {
                        score_ = 1.0f;
                    }
                    return doc_;
                }
                ++cursor_;
            }
            if (!refill()) {
                doc_ = kTerminated;
                return doc_;
            }
        }
    }

    void clear_words(std::uint32_t from, std::uint32_t to) {
        if (from >= to) return;
        std::fill(bitset_.begin() + from, bitset_.begin() + to, 0);
        if constexpr (Acc::kScored) std::fill(scores_->begin() + from * 64, scores_->begin() + to * 64, 0.0f);
    }

    // Rebuilds the window from the members moved to `target` (beyond the current window).
    void far_seek(DocId target) {
        clear_words(0, kHorizonWords);
        for (std::size_t i = 0; i < docsets_.size();) {
            auto& s = member_ref(docsets_[i]);
            if (s.doc() < target) s.seek(target);
            if (s.doc() == kTerminated) {
                docsets_.erase(docsets_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
        cursor_ = kHorizonWords;
        scan();
    }

    std::vector<Member> docsets_;
    std::array<std::uint64_t, kHorizonWords> bitset_{};
    std::unique_ptr<std::array<Score, kHorizon>> scores_;
    std::uint32_t cursor_ = kHorizonWords;
    DocId offset_ = 0;
    DocId doc_ = 0;
    Score score_ = 0.0f;
    std::uint32_t num_docs_;
};

}  // namespace wendex
