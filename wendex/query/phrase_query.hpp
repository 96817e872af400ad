// PhraseQuery: the documents in which its terms occur in one field at their relative positions,
// exactly (slop 0) or displaced by at most the slop; scored with BM25 over the phrase count
// (the number of occurrences of the phrase in the document, the terms' idfs summed).
//
// PhraseScorer intersects one OffsetPostings per term (ascending document frequency, ties in
// query order) and runs the position test on every common document. Each term's positions are
// shifted by (largest offset - its offset), so an exact phrase starting at p reports
// p + largest offset for every term. The test joins the first term's positions with each
// middle term's (exactly, or keeping per position the accumulated slop of a sloppy join),
// stopping as soon as nothing is left (the remaining terms' positions are then never read), and
// counts the phrase occurrences against the last term (an exact two-term phrase is counted
// without lists, see match_two_exact). Scored and unscored searches run one
// and the same test, so `count` and every unscored loop take exactly the documents a scored
// search returns. Accumulated slops are kept as exact 32-bit values.
//
// Positions past the end of a term's positions data (a damaged file) make the document fail
// the test and mark the scorer damaged; the weight's loops then return an InvalidData error.
// The weight is shared read-only by threads; a scorer belongs to one thread and moves forward.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wendex/fieldnorm/fieldnorm.hpp"
#include "wendex/postings/segment_postings.hpp"
#include "wendex/query/intersection.hpp"
#include "wendex/query/search_query.hpp"

namespace wendex {

// One term's postings with the offset added to each of its positions.
class OffsetPostings final : public Scorer {
public:
    OffsetPostings(SegmentPostings postings, std::uint32_t offset) : postings_(std::move(postings)), offset_(offset) {}
    DocId advance() override { return postings_.advance(); }
    DocId seek(DocId target) override { return postings_.seek(target); }
    SeekExactResult seek_exact(DocId target) override { return postings_.seek_exact(target); }
    DocId doc() const override { return postings_.doc(); }
    std::uint32_t size_hint() const override { return postings_.size_hint(); }
    Score score() override { return 1.0f; }
    // Appends the current document's positions plus the offset; false on damaged data.
    bool positions(std::vector<std::uint32_t>& out) { return postings_.positions(offset_, out); }
    std::uint32_t freq() const { return postings_.freq(); }
    SegmentPostings& postings() { return postings_; }
    std::uint32_t offset() const { return offset_; }

private:
    SegmentPostings postings_;
    std::uint32_t offset_;
};

inline OffsetPostings& member_ref(OffsetPostings& s) { return s; }
inline const OffsetPostings& member_ref(const OffsetPostings& s) { return s; }

// Position joins of the phrase test (ascending position lists unless said).
//
// Keeps in `left` the values also in `right` (equal pairs consume one value of each).
void intersect_exact(std::vector<std::uint32_t>& left, std::span<const std::uint32_t> right);
// The number of equal pairs of a two-pointer walk; with stop_at_first at most 1.
std::uint32_t count_exact(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
                          bool stop_at_first = false);
// Two-term sloppy count: a pair within the slop counts once, then the left side moves past the
// right position and the right side by one.
std::uint32_t count_sloppy_pairs(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
                                 std::uint32_t slop, bool stop_at_first = false);

enum class SlopJoin : std::uint8_t { Merge, Count };
// The sloppy join of the left positions (with their accumulated slops; a missing slop is 0)
// with the right positions: a pair within max_slop (distance plus the left slop) is a match.
// Merge mode replaces left and left_slops by the emitted positions and slops (per match the
// lower value, the values of its list up to the upper one, the upper one; then, when one side
// ran out, the other side's remaining values still within the slop of the last one); the
// emitted lists are not re-sorted. Count mode only counts (stopping at the first match with
// stop_at_first). Returns the number of matches.
std::uint32_t intersect_with_slops(std::vector<std::uint32_t>& left, std::vector<std::uint32_t>& left_slops,
                                   std::span<const std::uint32_t> right, std::uint32_t max_slop, SlopJoin mode,
                                   std::vector<std::uint32_t>& scratch_positions,
                                   std::vector<std::uint32_t>& scratch_slops, bool stop_at_first = false);

// A scorer over positions, which may find a document's positions running past the data.
class PositionalScorer : public Scorer {
public:
    // Some document's positions ran past the positions data (it did not match).
    virtual bool damaged() const = 0;
};

// The weight loops of positional scorers (phrase, phrase prefix): a segment without a scorer
// matches nothing; damaged positions found on the way are an InvalidData error after the walk.
class PositionalWeight : public Weight {
public:
    // Null when the segment cannot match (a term is absent from it).
    virtual WendexResult<std::unique_ptr<PositionalScorer>> positional_scorer(const SegmentReader& reader,
                                                                              float boost) const = 0;

    // The positional scorer, or an EmptyScorer.
    WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const final;
    // Alive matches when the segment has deletes, else every match.
    WendexResult<std::uint32_t> count(const SegmentReader& reader) const final;
    WendexResult<void> for_each(const SegmentReader& reader,
                                const std::function<void(DocId, Score)>& callback) const final;
    WendexResult<void> for_each_no_score(
        const SegmentReader& reader, const std::function<void(std::span<const DocId>)>& callback) const final;
    WendexResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                        const std::function<Score(DocId, Score)>& callback) const override;
};

class PhraseScorer final : public PositionalScorer {
public:
    // `terms`: (offset in the phrase, postings with positions), query order, at least two (a
    // program fault otherwise). Every position is shifted by (largest offset + extra offset -
    // the term's offset). Stands on the first matching document.
    PhraseScorer(std::vector<std::pair<std::uint64_t, SegmentPostings>> terms, std::optional<Bm25Weight> similarity,
                 FieldNormReader fieldnorms, std::uint32_t slop, std::uint64_t extra_offset);

    DocId advance() override;
    DocId seek(DocId target) override;
    SeekExactResult seek_exact(DocId target) override;
    DocId doc() const override { return intersection_.doc(); }
    std::uint32_t size_hint() const override;
    std::uint64_t cost() const override;
    // BM25 of the phrase count; 1.0 without a similarity.
    Score score() override;
    // Like advance, but skips without reading positions every document whose score bound (BM25
    // of the largest phrase count its term frequencies allow) is not above `threshold`.
    DocId advance_above(Score threshold);

    // The phrase occurrences of the current document (a number above 0 when it matched).
    std::uint32_t phrase_count() const { return phrase_count_; }
    // The positions at which the exact phrase (slop 0) occurs in the current document, reported
    // as start + largest offset + extra offset.
    std::span<const std::uint32_t> exact_phrase_positions();
    std::uint8_t fieldnorm_id(DocId doc) const { return fieldnorms_.fieldnorm_id(doc); }
    bool damaged() const override { return damaged_; }

private:
    bool match_positions();
    // The exact test of a two-term phrase without position lists; nothing when the positions do
    // not allow it (then match_positions' joins decide).
    std::optional<bool> match_two_exact();
    OffsetPostings& member(std::size_t k);
    // An upper bound of the current document's phrase count (from the term frequencies).
    std::uint32_t phrase_count_bound();

    Intersection<OffsetPostings, OffsetPostings> intersection_;
    std::size_t num_terms_;
    std::vector<std::uint32_t> left_;
    std::vector<std::uint32_t> right_;
    std::vector<std::uint32_t> left_slops_;
    std::vector<std::uint32_t> scratch_positions_;
    std::vector<std::uint32_t> scratch_slops_;
    // match_two_exact's table: per position, the shorter term's occurrences not yet paired; all
    // zero between documents. And the shorter term's positions (at most 255).
    std::vector<std::uint8_t> pending_;
    std::array<std::uint32_t, 256> shorter_positions_;
    std::optional<Bm25Weight> similarity_;
    FieldNormReader fieldnorms_;
    std::uint32_t phrase_count_ = 0;
    std::uint32_t slop_;
    bool damaged_ = false;
    bool lists_current_ = true;  // left_ and right_ hold the current document's lists
};

// The field-norm reader of a phrase scorer: the segment's ids for `field` when scoring and they
// cover the segment, else id 1 for every one of the segment's documents.
FieldNormReader phrase_fieldnorms(const SegmentReader& reader, Field field, bool scoring);
// What a phrase scorer of one segment is made of: the similarity (the weight's, boosted), the
// field-norm reader of the first term's field, and each term's postings with frequencies and
// positions; nothing when a term is absent from the segment.
struct PhraseParts {
    std::optional<Bm25Weight> similarity;
    FieldNormReader fieldnorms;
    std::vector<std::pair<std::uint64_t, SegmentPostings>> postings;
};
WendexResult<std::optional<PhraseParts>> phrase_parts(const SegmentReader& reader,
                                                      std::span<const std::pair<std::uint64_t, Term>> terms,
                                                      const std::optional<Bm25Weight>& similarity, float boost);
// SchemaError "Applied phrase query on field \"name\", which does not have positions indexed"
// unless the field is a text or JSON field indexed with positions.
WendexResult<void> check_positions_indexed(const Schema& schema, Field field);
// The BM25 weight of the terms (idfs summed) when scored, else nothing.
WendexResult<std::optional<Bm25Weight>> phrase_similarity(const ScoringMode& mode,
                                                          std::span<const std::pair<std::uint64_t, Term>> terms);
// "(0, Term(...)), (1, Term(...))".
std::string phrase_terms_debug(std::span<const std::pair<std::uint64_t, Term>> terms);
// InvalidData: a phrase scorer read positions past the positions data.
WendexError damaged_positions_error();

class PhraseWeight final : public PositionalWeight {
public:
    PhraseWeight(std::vector<std::pair<std::uint64_t, Term>> terms, std::optional<Bm25Weight> similarity,
                 std::uint32_t slop)
        : terms_(std::move(terms)), similarity_(std::move(similarity)), slop_(slop) {}

    // "Phrase Scorer" with the score and, when scored, the BM25 explanation of the phrase count;
    // InvalidArgument "Document #({}) does not match" otherwise.
    WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
    WendexResult<std::unique_ptr<PositionalScorer>> positional_scorer(const SegmentReader& reader,
                                                                      float boost) const override {
        return std::unique_ptr<PositionalScorer>(TRY(phrase_scorer(reader, boost)));
    }

    // The segment's phrase scorer, or null when a term is absent from the segment.
    WendexResult<std::unique_ptr<PhraseScorer>> phrase_scorer(const SegmentReader& reader, float boost) const;
    // Documents whose score bound cannot beat the threshold are skipped before their positions
    // are read.
    WendexResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                        const std::function<Score(DocId, Score)>& callback) const override;

private:
    std::vector<std::pair<std::uint64_t, Term>> terms_;
    std::optional<Bm25Weight> similarity_;
    std::uint32_t slop_;
};

class PhraseQuery final : public SearchQuery {
public:
    // Offsets 0, 1, 2 ...
    explicit PhraseQuery(std::vector<Term> terms);
    // At least two terms, all of one field (a program fault otherwise).
    PhraseQuery(std::vector<std::pair<std::uint64_t, Term>> terms, std::uint32_t slop);

    Field field() const { return terms_.front().second.field(); }
    std::uint32_t slop() const { return slop_; }
    const std::vector<std::pair<std::uint64_t, Term>>& phrase_terms() const { return terms_; }
    std::unique_ptr<SearchQuery> clone_query() const override { return std::make_unique<PhraseQuery>(*this); }
    // "PhraseQuery { field: Field(0), phrase_terms: [(0, Term(...)), (1, Term(...))], slop: 0 }".
    std::string debug() const override;
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
    WendexResult<std::unique_ptr<PhraseWeight>> phrase_weight(const ScoringMode& mode) const;
    void visit_terms(const std::function<void(const Term&, bool)>& visitor) const override {
        for (const auto& [offset, term] : terms_) visitor(term, true);
    }

private:
    std::vector<std::pair<std::uint64_t, Term>> terms_;
    std::uint32_t slop_ = 0;
};

}  // namespace wendex
