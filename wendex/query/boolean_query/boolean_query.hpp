// BooleanQuery: clauses (Should, Must, MustNot) over sub-queries with a minimum number of
// matching should-clauses; BooleanWeight combines the clauses' per-segment scorers into one
// (intersection, exclusion, buffered union, min-should-match, must-with-should). For top-k
// collection a plain union of term scorers goes to Block-WAND on the pruned road, to the buffered
// union's exhaustive pass on the other; the rule (union_top_road) picks Block-WAND only when the
// postings lengths differ widely and the union is long enough for the collector to prune it.
// AllQuery and EmptyQuery: every document (score 1.0) and none.
//
// The combination is one generic definition used with SumAccumulator or NoScoreAccumulator, so
// that unscored loops do no score work.
#pragma once

#include <algorithm>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wendex/query/search_query.hpp"
#include "wendex/query/term_query.hpp"

namespace wendex {

enum class Occurrence : std::uint8_t { Should = 0, Must = 1, MustNot = 2 };
const char* occurrence_debug(Occurrence occurrence);

// The road a plain union of term scorers' top-k takes by rule, from their postings counts in the
// segment and the limit.
TopRoad union_top_road(const std::vector<TermScorer>& terms, std::size_t limit);

class BooleanWeight final : public Weight {
public:
    BooleanWeight(std::vector<std::pair<Occurrence, std::unique_ptr<Weight>>> weights,
                  std::uint64_t minimum_number_should_match, bool scoring_enabled)
        : weights_(std::move(weights)), minimum_(minimum_number_should_match), scoring_enabled_(scoring_enabled) {}

    WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
    // "BooleanClause. sum of ..." with the matching clauses' explanations ("BooleanQuery with no
    // scoring", 1.0, when unscored).
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    WendexResult<std::uint32_t> count(const SegmentReader& reader) const override;
    WendexResult<void> for_each(const SegmentReader& reader,
                                const std::function<void(DocId, Score)>& callback) const override;
    WendexResult<void> for_each_no_score(
        const SegmentReader& reader, const std::function<void(std::span<const DocId>)>& callback) const override;
    // Block-WAND when the positive part is a plain union of term scorers.
    WendexResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                        const std::function<Score(DocId, Score)>& callback) const override;
    // A plain union of term scorers: Pruned (Block-WAND) or Exhaustive by union_top_road; other
    // combinations: Exhaustive (their one loop scores every match on either road).
    WendexResult<TopRoad> top_road(const SegmentReader& reader, std::size_t limit) const override;
    WendexResult<void> for_each_top(std::size_t limit, TopRoad road, Score threshold, const SegmentReader& reader,
                                    const std::function<Score(DocId, Score)>& callback) const override;

private:
    std::vector<std::pair<Occurrence, std::unique_ptr<Weight>>> weights_;
    std::uint64_t minimum_;
    bool scoring_enabled_;
};

class BooleanQuery final : public SearchQuery {
public:
    using Clause = std::pair<Occurrence, std::unique_ptr<SearchQuery>>;
    // Minimum 1 when the list is not empty and every clause is Should, else 0.
    explicit BooleanQuery(std::vector<Clause> subqueries);
    BooleanQuery(std::vector<Clause> subqueries, std::uint64_t minimum_number_should_match)
        : subqueries_(std::move(subqueries)), minimum_(minimum_number_should_match) {}

    std::unique_ptr<SearchQuery> clone_query() const override;
    // "BooleanQuery { subqueries: [(Should, ...), ...], minimum_number_should_match: 1 }".
    std::string debug() const override;
    // The multi-line rendering: every field, clause and clause element on its own line.
    std::string debug_pretty() const;
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
    void visit_terms(const std::function<void(const Term&, bool)>& visitor) const override {
        for (const Clause& c : subqueries_) c.second->visit_terms(visitor);
    }
    const std::vector<Clause>& clauses() const { return subqueries_; }
    std::uint64_t minimum_number_should_match() const { return minimum_; }

private:
    std::vector<Clause> subqueries_;
    std::uint64_t minimum_;
};

class AllWeight final : public Weight {
public:
    WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
    // "AllQuery", 1.0; a doc at or past max_doc does not match.
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    WendexResult<std::uint32_t> count(const SegmentReader& reader) const override;
};

class AllQuery final : public SearchQuery {
public:
    std::unique_ptr<SearchQuery> clone_query() const override { return std::make_unique<AllQuery>(); }
    std::string debug() const override { return "AllQuery"; }
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode&) const override {
        return std::unique_ptr<Weight>(std::make_unique<AllWeight>());
    }
    void visit_terms(const std::function<void(const Term&, bool)>&) const override {}
};

class EmptyWeight final : public Weight {
public:
    WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader&, float) const override {
        return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    }
    // Always "Document #({}) does not match".
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    WendexResult<std::uint32_t> count(const SegmentReader&) const override { return 0u; }
};

class EmptyQuery final : public SearchQuery {
public:
    std::unique_ptr<SearchQuery> clone_query() const override { return std::make_unique<EmptyQuery>(); }
    std::string debug() const override { return "EmptyQuery"; }
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode&) const override {
        return std::unique_ptr<Weight>(std::make_unique<EmptyWeight>());
    }
    void visit_terms(const std::function<void(const Term&, bool)>&) const override {}
};

// Top-k pruning over a union of term scorers: calls back (in doc order) every doc whose summed
// score is strictly above the threshold current at that moment; the callback returns the new
// threshold. Skips blocks whose score bounds cannot beat it.
void block_wand(std::vector<TermScorer> scorers, Score threshold,
                const std::function<Score(DocId, Score)>& callback);

// Block-WAND's skip step, when the current blocks of the entries 0 .. run_len - 1 (the entries up
// to the pivot run, run_len >= 1) cannot beat the threshold: the entry to move (the largest
// whole-index maximum; among equal maxima the one latest in the list) and the last document of
// the shortest of their blocks. `block_last_doc(i)` and `max_score(i)` describe entry i.
struct WandSkipChoice {
    std::size_t chosen;
    DocId seek_doc;
};
template <class BlockLastDoc, class MaxScore>
WandSkipChoice block_wand_skip_choice(std::size_t run_len, const BlockLastDoc& block_last_doc,
                                      const MaxScore& max_score) {
    WandSkipChoice choice{run_len - 1, block_last_doc(run_len - 1)};
    Score best = max_score(run_len - 1);
    for (std::size_t i = run_len - 1; i-- > 0;) {
        choice.seek_doc = std::min(choice.seek_doc, block_last_doc(i));
        if (max_score(i) > best) {
            choice.chosen = i;
            best = max_score(i);
        }
    }
    return choice;
}

}  // namespace wendex
