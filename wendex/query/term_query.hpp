// The term query: every document whose field holds one exact Term, scored with BM25.
//
// Per segment the weight picks one of three doc sets: the term's postings (a TermScorer), none
// (the term is absent from the segment), or every document (scoring disabled and the term in
// every document: no postings read). TermScorer stays recognisable behind Scorer (dynamic_cast)
// for the boolean combinations.
//
// Single-term pruning (the pruned road, taken when asked for: the rule scores every posting)
// walks the postings block by block: a block whose bound (the score of its
// skip entry's smallest fieldnorm id and largest term frequency; for the last block once decoded
// the best of its documents, before that the weight's max_score) is below the threshold is
// skipped without decoding.
#pragma once

#include <memory>
#include <string>

#include "wendex/fieldnorm/fieldnorm.hpp"
#include "wendex/postings/segment_postings.hpp"
#include "wendex/query/search_query.hpp"
#include "wendex/query/weight.hpp"
#include "wendex/schema/term.hpp"

namespace wendex {

class TermScorer final : public Scorer {
public:
    TermScorer(SegmentPostings postings, FieldNormReader fieldnorms, Bm25Weight bm25)
        : postings_(std::move(postings)), fieldnorms_(std::move(fieldnorms)), bm25_(std::move(bm25)) {}

    DocId advance() override { return postings_.advance(); }
    DocId seek(DocId target) override { return postings_.seek(target); }
    SeekExactResult seek_exact(DocId target) override { return postings_.seek_exact(target); }
    DocId doc() const override { return postings_.doc(); }
    std::uint32_t size_hint() const override { return postings_.size_hint(); }
    Score score() override { return bm25_.score(norm_id(), freq()); }

    std::uint32_t freq() const { return postings_.freq(); }
    std::uint8_t norm_id() const { return fieldnorms_.fieldnorm_id(doc()); }
    std::uint32_t doc_freq() const { return postings_.doc_freq(); }
    const Bm25Weight& bm25() const { return bm25_; }
    // Whether the postings' term frequencies are read (not absent, not skipped).
    bool reads_freqs() const { return postings_.block_postings().freq_mode() == FreqMode::Decoded; }
    const BlockSegmentPostings& block_postings() const { return postings_.block_postings(); }
    // The last doc of the skip reader's current block (kTerminated for the last block).
    DocId block_last_doc() const { return postings_.block_postings().skip_reader().block_last_doc(); }
    // An upper bound of the scores of the current block, computed once per block (and once more
    // for the last block when it is decoded: then it is the best of its documents) and kept until
    // the skip reader leaves the block.
    Score block_score_bound() const {
        const BlockSegmentPostings& block = postings_.block_postings();
        if (bound_serial_ != block.skip_reader().block_serial() || bound_decoded_ != block.block_decoded()) {
            remember_block_score_bound();
        }
        return bound_;
    }
    void shallow_seek(DocId target) { postings_.shallow_seek(target); }
    Explanation explain() const { return bm25_.explain(norm_id(), freq()); }

private:
    void remember_block_score_bound() const;
    Score compute_block_score_bound() const;

    SegmentPostings postings_;
    FieldNormReader fieldnorms_;
    Bm25Weight bm25_;
    // The block whose bound is kept: the skip reader's serial then (none before the first
    // bound) and whether the block was decoded then.
    mutable std::uint32_t bound_serial_ = ~std::uint32_t{0};
    mutable bool bound_decoded_ = false;
    mutable Score bound_ = 0.0f;
};

// The road a single term's top-k takes by rule: the exhaustive one (see term_query.cpp).
TopRoad term_top_road();

// The block-skipping walk of one term scorer (the pruned road) and the plain walk scoring every
// posting (the exhaustive one); both call back only above the current threshold.
void prune_term(TermScorer& scorer, Score threshold, const std::function<Score(DocId, Score)>& callback);
void score_every_posting(TermScorer& scorer, Score threshold, const std::function<Score(DocId, Score)>& callback);

class TermWeight final : public Weight {
public:
    TermWeight(Term term, RecordOption option, Bm25Weight bm25, bool scored)
        : term_(std::move(term)), option_(option), bm25_(std::move(bm25)), scored_(scored) {}

    WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    WendexResult<std::uint32_t> count(const SegmentReader& reader) const override;
    WendexResult<void> for_each(const SegmentReader& reader,
                                const std::function<void(DocId, Score)>& callback) const override;
    WendexResult<void> for_each_no_score(
        const SegmentReader& reader, const std::function<void(std::span<const DocId>)>& callback) const override;
    WendexResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                        const std::function<Score(DocId, Score)>& callback) const override;
    WendexResult<TopRoad> top_road(const SegmentReader& reader, std::size_t limit) const override;
    WendexResult<void> for_each_top(std::size_t limit, TopRoad road, Score threshold, const SegmentReader& reader,
                                    const std::function<Score(DocId, Score)>& callback) const override;

    const Term& term() const { return term_; }

private:
    struct Choice {
        enum class Kind : std::uint8_t { Postings, Empty, All } kind = Kind::Empty;
        std::unique_ptr<TermScorer> scorer;
        std::uint32_t max_doc = 0;
        std::uint32_t doc_freq = 0;
    };
    WendexResult<Choice> choose(const SegmentReader& reader, float boost) const;

    Term term_;
    RecordOption option_;
    Bm25Weight bm25_;
    bool scored_;
};

class TermQuery final : public SearchQuery {
public:
    TermQuery(Term term, RecordOption option) : term_(std::move(term)), option_(option) {}

    const Term& term() const { return term_; }
    RecordOption record_option() const { return option_; }
    std::unique_ptr<SearchQuery> clone_query() const override { return std::make_unique<TermQuery>(term_, option_); }
    // "TermQuery(" + the term's debug text + ")".
    std::string debug() const override { return "TermQuery(" + term_.debug() + ")"; }
    // SchemaError "Field {} is not indexed." for a field without an inverted index.
    WendexResult<std::unique_ptr<TermWeight>> term_weight(const ScoringMode& mode) const;
    // A fast field without an inverted index, searched without scoring, is read as the range
    // [term, term] over its column.
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
    void visit_terms(const std::function<void(const Term&, bool)>& visitor) const override {
        visitor(term_, false);
    }

private:
    Term term_;
    RecordOption option_;
};

}  // namespace wendex
