// PhrasePrefixQuery: a phrase whose last word is known only by its beginning ("quick bro"
// finds "quick brown"). Per segment the prefix expands into at most `max_expansions` terms of
// the dictionary, in byte order from the prefix on; a document matches when the fixed terms
// occur as an exact phrase and an expansion occurs at the prefix's place relative to them. The
// phrase count is the number of (phrase, expansion) coincidences. Without fixed terms the query
// is the range of dictionary terms [prefix, prefix end) limited to `max_expansions` terms.
//
// Scores: one fixed term scores 1.0; several score BM25 on the fixed phrase's own count (the
// explanation's child uses the coincidence count, which may differ).
// The weight is shared read-only by threads; a scorer and its postings belong to one thread.
#pragma once

#include <variant>

#include "wendex/query/phrase_query.hpp"

namespace wendex {

class PhrasePrefixScorer final : public PositionalScorer {
public:
    // `fixed`: (offset, postings with positions) of the fixed terms, at least one (a program fault
    // otherwise); `expansions` in dictionary order; the prefix sits at offset `prefix_offset`.
    PhrasePrefixScorer(std::vector<std::pair<std::uint64_t, SegmentPostings>> fixed,
                       std::optional<Bm25Weight> similarity, FieldNormReader fieldnorms,
                       std::vector<SegmentPostings> expansions, std::uint64_t prefix_offset);

    DocId advance() override;
    DocId seek(DocId target) override;
    SeekExactResult seek_exact(DocId target) override;
    DocId doc() const override;
    std::uint32_t size_hint() const override;
    std::uint64_t cost() const override { return size_hint(); }
    Score score() override;
    bool damaged() const override;

    // The coincidences of the current document.
    std::uint32_t phrase_count() const { return phrase_count_; }

private:
    struct SingleTerm {
        SegmentPostings postings;
        std::uint32_t offset;
        std::vector<std::uint32_t> positions;
    };
    DocId move_phrase_part(DocId target, bool seek);
    bool match_expansions();

    std::variant<std::unique_ptr<PhraseScorer>, SingleTerm> phrase_;
    std::vector<SegmentPostings> expansions_;
    std::uint32_t expansion_offset_ = 0;
    std::vector<std::uint32_t> expansion_positions_;
    std::uint32_t phrase_count_ = 0;
    bool damaged_ = false;
};

class PhrasePrefixWeight final : public PositionalWeight {
public:
    PhrasePrefixWeight(std::vector<std::pair<std::uint64_t, Term>> phrase_terms, std::pair<std::uint64_t, Term> prefix,
                       std::optional<Bm25Weight> similarity, std::uint32_t max_expansions)
        : phrase_terms_(std::move(phrase_terms)), prefix_(std::move(prefix)), similarity_(std::move(similarity)),
          max_expansions_(max_expansions) {}

    // "Phrase Prefix Scorer" with the score and, when scored, the BM25 explanation of the
    // coincidence count; InvalidArgument "Document #({}) does not match" otherwise.
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    WendexResult<std::unique_ptr<PositionalScorer>> positional_scorer(const SegmentReader& reader,
                                                                      float boost) const override;

private:
    WendexResult<std::unique_ptr<PhrasePrefixScorer>> prefix_scorer(const SegmentReader& reader, float boost) const;

    std::vector<std::pair<std::uint64_t, Term>> phrase_terms_;
    std::pair<std::uint64_t, Term> prefix_;
    std::optional<Bm25Weight> similarity_;
    std::uint32_t max_expansions_;
};

class PhrasePrefixQuery final : public SearchQuery {
public:
    static constexpr std::uint32_t kDefaultMaxExpansions = 50;

    // The last term is the prefix; the others are the fixed terms (offsets 0, 1, ...).
    // Precondition: at least one term, all of one field.
    explicit PhrasePrefixQuery(std::vector<Term> terms);
    PhrasePrefixQuery(Field field, std::vector<std::pair<std::uint64_t, Term>> phrase_terms,
                      std::pair<std::uint64_t, Term> prefix, std::uint32_t max_expansions = kDefaultMaxExpansions)
        : field_(field), phrase_terms_(std::move(phrase_terms)), prefix_(std::move(prefix)),
          max_expansions_(max_expansions) {}

    void set_max_expansions(std::uint32_t max_expansions) { max_expansions_ = max_expansions; }
    std::unique_ptr<SearchQuery> clone_query() const override { return std::make_unique<PhrasePrefixQuery>(*this); }
    // "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, Term(...))], prefix: (1, Term(...)),
    // max_expansions: 50 }".
    std::string debug() const override;
    // No fixed terms: a TermRangeWeight [prefix, prefix end) limited to max_expansions terms.
    // Otherwise the positions check of the phrase query (its SchemaError) and the BM25 weight of
    // the fixed terms when scored.
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
    void visit_terms(const std::function<void(const Term&, bool)>& visitor) const override {
        for (const auto& [offset, term] : phrase_terms_) visitor(term, true);
    }

private:
    Field field_;
    std::vector<std::pair<std::uint64_t, Term>> phrase_terms_;
    std::pair<std::uint64_t, Term> prefix_;
    std::uint32_t max_expansions_;
};

}  // namespace wendex
