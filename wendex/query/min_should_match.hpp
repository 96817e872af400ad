// MinShouldMatchScorer: docs on which at least k of its sub-scorers stand (a binary min-heap of
// (sub-scorer, its doc) counts the agreeing ones); MustWithShouldScorer: the docs of a required
// scorer, whose score gains an optional scorer's score where that one matches too.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "wendex/query/union_scorer.hpp"

namespace wendex {

// Combines optional clauses: MinShouldMatchScorer finds docs shared by at least k sub-scorers, and
// MustWithShouldScorer adds an optional score to a required scorer's docs. The first pops its heap
// in doc order and has already moved the agreeing sub-scorers past a doc when it reports it, so
// the doc and score are stored. The second lets the required scorer alone decide the matches and
// moves the optional one only when a score is asked for.
template <class Acc>
class MinShouldMatchScorer final : public Scorer {
public:
    // Use make() so that a single sub-scorer is returned unchanged.
    MinShouldMatchScorer(std::vector<std::unique_ptr<Scorer>> scorers, std::size_t k) : min_required_(k) {
        const std::size_t n = scorers.size();
        for (auto& s : scorers) {
            const DocId d = s->doc();
            heap_.push_back({std::move(s), d});
        }
        std::make_heap(heap_.begin(), heap_.end(), later);
        // With fewer sub-scorers than k nothing can match, and doc_ keeps its initial kTerminated.
        if (n >= k) advance();
    }

    static std::unique_ptr<Scorer> make(std::vector<std::unique_ptr<Scorer>> scorers, std::size_t k) {
        if (scorers.size() == 1) return std::move(scorers[0]);
        return std::make_unique<MinShouldMatchScorer>(std::move(scorers), k);
    }

    DocId advance() override {
        // Here n counts the sub-scorers found on doc_ during this call. With k = 2 and heads 4, 4
        // and 7, the two 4s raise n to 2, and the pop of a later doc ends the group and returns 4.
        std::size_t n = 0;
        while (true) {
            if (heap_.empty()) {
                // The last group has no later doc to close it, so it is judged when the heap runs
                // empty.
                if (n < min_required_) doc_ = kTerminated;
                score_ = Acc::kScored ? running_sum_ : 1.0f;
                return doc_;
            }
            std::pop_heap(heap_.begin(), heap_.end(), later);
            Entry& top = heap_.back();
            if (top.doc == kTerminated) {
                // An exhausted sub-scorer is dropped for good, so size_hint and cost cover only
                // those still in the heap.
                heap_.pop_back();
                continue;
            }
            if (top.doc == doc_ && n > 0) {
                ++n;
            } else if (n >= min_required_ && n > 0) {
                // This entry belongs to a later doc and goes back unmoved, to open the next call's
                // group.
                std::push_heap(heap_.begin(), heap_.end(), later);
                score_ = Acc::kScored ? running_sum_ : 1.0f;
                return doc_;
            } else {
                doc_ = top.doc;
                n = 1;
                running_sum_ = 0.0f;
            }
            // The score must be read before the advance below, which takes the sub-scorer off this
            // doc.
            if constexpr (Acc::kScored) running_sum_ += top.scorer->score();
            top.doc = top.scorer->advance();
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
    }

    DocId doc() const override { return doc_; }
    Score score() override { return score_; }
    std::uint32_t size_hint() const override {
        std::uint32_t best = 0;
        for (const Entry& e : heap_) best = std::max(best, e.scorer->size_hint());
        return best;
    }
    std::uint64_t cost() const override {
        std::uint64_t best = 0;
        for (const Entry& e : heap_) best = std::max(best, e.scorer->cost());
        return best;
    }

private:
    struct Entry {
        std::unique_ptr<Scorer> scorer;
        DocId doc;
    };
    // The standard heap functions put the largest element on top, so the reversed comparison
    // brings up the smallest doc.
    static bool later(const Entry& a, const Entry& b) { return a.doc > b.doc; }

    std::vector<Entry> heap_;
    std::size_t min_required_;
    Score running_sum_ = 0.0f;
    DocId doc_ = kTerminated;
    Score score_ = 0.0f;
};

class MustWithShouldScorer final : public Scorer {
public:
    MustWithShouldScorer(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional)
        : required_(std::move(required)), optional_(std::move(optional)) {}

    DocId advance() override {
        score_cache_.reset();
        return required_->advance();
    }
    DocId seek(DocId target) override {
        // Every move drops the cached score, which belongs to the doc being left.
        score_cache_.reset();
        return required_->seek(target);
    }
    SeekExactResult seek_exact(DocId target) override {
        score_cache_.reset();
        return required_->seek_exact(target);
    }
    std::size_t fill_buffer(DocBuffer& buffer) override {
        score_cache_.reset();
        return required_->fill_buffer(buffer);
    }
    std::uint32_t count(const AliveBitSet& alive) override {
        score_cache_.reset();
        return required_->count(alive);
    }
    std::uint32_t count_including_deleted() override {
        score_cache_.reset();
        return required_->count_including_deleted();
    }
    DocId doc() const override { return required_->doc(); }
    std::uint32_t size_hint() const override { return required_->size_hint(); }
    std::uint64_t cost() const override { return required_->cost(); }

    Score score() override {
        if (score_cache_) return *score_cache_;
        const DocId d = required_->doc();
        Score s = 0.0f + required_->score();
        // The optional scorer only goes forward. If it stands on 3 and d is 7, a seek landing on 9
        // adds nothing, and a later d of 8 is passed over without a seek because 9 is already
        // beyond it.
        if (optional_->doc() <= d && optional_->seek(d) == d) s += optional_->score();
        score_cache_ = s;
        return s;
    }

private:
    std::optional<Score> score_cache_;
    std::unique_ptr<Scorer> required_;
    std::unique_ptr<Scorer> optional_;
};

}  // namespace wendex
