// Intersection (docs on which every member stands, scored by the sum of the members' scores)
// and ExclusionScorer (docs of a positive scorer that no excluded doc set holds).
//
// The lowest-cost member (left) leads: its seek proposes every candidate and the others are only
// probed with seek_exact, which for a term scorer first tries the next position of its decoded
// block. When left and right are both term scorers they are held inline (no indirect call); a
// single excluded term scorer likewise.
#pragma once

#include <memory>
#include <vector>

#include "wendex/query/union_scorer.hpp"

namespace wendex {

// Estimated size of an intersection from its members' sizes (member order): each further
// member multiplies by its density with a correction factor 1.2, 1.1, then 1.0; never above the
// smallest member; 0 without documents.
std::uint32_t estimate_intersection_size(std::span<const std::uint32_t> sizes, std::uint32_t num_docs);

// Moves every member to the first doc they all hold (kTerminated when one runs out).
DocId align_to_common_doc(std::span<Scorer* const> members);

// Other: the type of the members after the first two (boxed scorers unless every member has
// one concrete type, as the offset postings of a phrase).
template <class Member, class Other = std::unique_ptr<Scorer>>
class Intersection final : public Scorer {
public:
    // Members already stand on one common doc.
    Intersection(Member left, Member right, std::vector<Other> others, std::uint32_t num_docs)
        : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)), num_docs_(num_docs) {}

    DocId advance() override {
        auto& left = member_ref(left_);
        auto& right = member_ref(right_);
        std::uint64_t candidate = static_cast<std::uint64_t>(left.doc()) + 1;
        while (candidate < kTerminated) {
            const DocId d = left.seek(static_cast<DocId>(candidate));
            if (d == kTerminated) break;
            const SeekExactResult r = right.seek_exact(d);
            if (!r.found) {
                candidate = r.doc;
                continue;
            }
            bool all = true;
            for (auto& other : others_) {
                const SeekExactResult o = member_ref(other).seek_exact(d);
                if (!o.found) {
                    candidate = o.doc;
                    all = false;
                    break;
                }
            }
            if (all) return d;
        }
        if (left.doc() != kTerminated) left.seek(kTerminated);
        return kTerminated;
    }

    DocId seek(DocId target) override {
        member_ref(left_).seek(target);
        std::vector<Scorer*> members{&member_ref(left_), &member_ref(right_)};
        for (auto& o : others_) members.push_back(&member_ref(o));
        return align_to_common_doc(members);
    }

    SeekExactResult seek_exact(DocId target) override {
        if (target >= kTerminated) return {false, target};
        SeekExactResult r = member_ref(left_).seek_exact(target);
        if (!r.found) return r;
        r = member_ref(right_).seek_exact(target);
        if (!r.found) return r;
        for (auto& o : others_) {
            r = member_ref(o).seek_exact(target);
            if (!r.found) return r;
        }
        return {true, target};
    }


    DocId doc() const override { return member_ref(left_).doc(); }
    std::uint64_t cost() const override { return member_ref(left_).cost(); }
    std::uint32_t size_hint() const override {
        std::vector<std::uint32_t> sizes{member_ref(left_).size_hint(), member_ref(right_).size_hint()};
        for (const auto& o : others_) sizes.push_back(member_ref(o).size_hint());
        return estimate_intersection_size(sizes, num_docs_);
    }

    Score score() override {
        Score s = member_ref(left_).score() + member_ref(right_).score();
        Score rest = -0.0f;
        for (auto& o : others_) rest += member_ref(o).score();
        return s + rest;
    }

    // The members in intersection order: left, right, then the others.
    Member& left() { return left_; }
    Member& right() { return right_; }
    std::vector<Other>& others() { return others_; }

private:
    Member left_;
    Member right_;
    std::vector<Other> others_;
    std::uint32_t num_docs_;
};

// Sorted by cost (stable) and aligned; one member is returned itself, none or no common doc
// gives an EmptyScorer.
std::unique_ptr<Scorer> intersection_of_scorers(std::vector<std::unique_ptr<Scorer>> scorers, std::uint32_t num_docs);

// Excluded: one TermScorer, one boxed scorer, or a list probed in order.
template <class Excluded>
class ExclusionScorer final : public Scorer {
public:
    ExclusionScorer(std::unique_ptr<Scorer> positive, Excluded excluded)
        : positive_(std::move(positive)), excluded_(std::move(excluded)) {
        for (DocId d = positive_->doc(); d != kTerminated && is_excluded(d); d = positive_->advance()) {
        }
    }

    DocId advance() override {
        while (true) {
            const DocId d = positive_->advance();
            if (d == kTerminated || !is_excluded(d)) return d;
        }
    }
    DocId seek(DocId target) override {
        const DocId d = positive_->seek(target);
        if (d == kTerminated || !is_excluded(d)) return d;
        return advance();
    }
    SeekExactResult seek_exact(DocId target) override {
        if (target >= kTerminated) return {false, target};
        DocId d = doc();
        if (d < target) d = seek(target);
        return {d == target, d};
    }
    DocId doc() const override { return positive_->doc(); }
    std::uint32_t size_hint() const override { return positive_->size_hint(); }
    std::uint64_t cost() const override { return positive_->cost(); }
    Score score() override { return positive_->score(); }

private:
    bool is_excluded(DocId d) {
        if constexpr (std::is_same_v<Excluded, std::vector<std::unique_ptr<Scorer>>>) {
            for (const auto& e : excluded_) {
                if (e->seek_exact(d).found) return true;
            }
            return false;
        } else {
            return member_ref(excluded_).seek_exact(d).found;
        }
    }

    std::unique_ptr<Scorer> positive_;
    Excluded excluded_;
};

}  // namespace wendex
