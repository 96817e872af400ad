// Phrase-prefix query, weight and scorer.
#include "wendex/query/phrase_prefix_query.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/query/automaton_weight.hpp"
#include "wendex/query/range_query.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex {

// Matches a phrase whose last word is given by its beginning. The weight reads the postings of the
// fixed terms and of the dictionary terms under the prefix, and the scorer moves the fixed part
// from doc to doc while match_expansions checks whether an expansion stands at the prefix's place.
// Positions are shifted by phrase offset so that words of one occurrence share a single value,
// which reduces the check to counting equal numbers. The fixed part leads and the expansions
// follow it, forward only. Unreadable positions raise a flag that callers test after the walk.
PhrasePrefixScorer::PhrasePrefixScorer(std::vector<std::pair<std::uint64_t, SegmentPostings>> fixed,
                                       std::optional<Bm25Weight> similarity, FieldNormReader fieldnorms,
                                       std::vector<SegmentPostings> expansions, std::uint64_t prefix_offset)
    : expansions_(std::move(expansions)) {
    if (fixed.empty()) fault("PhrasePrefixScorer must have at least two terms");
    std::uint64_t max_offset = prefix_offset;
    for (const auto& [offset, postings] : fixed) max_offset = std::max(max_offset, offset);
    if (fixed.size() == 1) {
        // With the fixed term at offset 0 and the prefix at 1 the shift is 1: a word at position 4
        // becomes 5, equal to the unshifted position of an expansion right behind it.
        const auto offset = static_cast<std::uint32_t>(prefix_offset - fixed[0].first);
        phrase_ = SingleTerm{std::move(fixed[0].second), offset, {}};
        std::get<SingleTerm>(phrase_).positions.reserve(100);
    } else {
        // Slop 0 asks for an exact phrase. The extra offset of 1 shifts its positions one place
        // past the last fixed term: for fixed offsets 0 and 1 the shifts are 2 and 1, so a prefix
        // at offset 2 lines up with a shift of 0.
        phrase_ = std::make_unique<PhraseScorer>(std::move(fixed), std::move(similarity), std::move(fieldnorms), 0, 1);
    }
    expansion_offset_ = static_cast<std::uint32_t>(max_offset - prefix_offset);
    expansion_positions_.reserve(100);
    // The fixed part may start on a doc without a fitting expansion, so the scorer moves on until
    // doc() is a real match or the end.
    if (doc() != kTerminated && !match_expansions()) advance();
}

DocId PhrasePrefixScorer::doc() const {
    if (const auto* single = std::get_if<SingleTerm>(&phrase_)) return single->postings.doc();
    return std::get<std::unique_ptr<PhraseScorer>>(phrase_)->doc();
}

std::uint32_t PhrasePrefixScorer::size_hint() const {
    // The term's doc frequency ignores the prefix, so this is an upper limit rather than a count
    // of matches.
    if (const auto* single = std::get_if<SingleTerm>(&phrase_)) return single->postings.doc_freq();
    return std::get<std::unique_ptr<PhraseScorer>>(phrase_)->size_hint();
}

bool PhrasePrefixScorer::damaged() const {
    if (damaged_) return true;
    const auto* phrase = std::get_if<std::unique_ptr<PhraseScorer>>(&phrase_);
    return phrase && (*phrase)->damaged();
}

Score PhrasePrefixScorer::score() {
    if (const auto* single = std::get_if<SingleTerm>(&phrase_)) return single->positions.empty() ? 0.0f : 1.0f;
    return std::get<std::unique_ptr<PhraseScorer>>(phrase_)->score();
}

// Moves the phrase part: to the next document, or with `seek` to the first at or after target.
DocId PhrasePrefixScorer::move_phrase_part(DocId target, bool seek) {
    if (auto* single = std::get_if<SingleTerm>(&phrase_)) {
        // match_expansions reads positions only into an empty list, so the old doc's positions
        // must go before the move.
        single->positions.clear();
        return seek ? single->postings.seek(target) : single->postings.advance();
    }
    auto& phrase = std::get<std::unique_ptr<PhraseScorer>>(phrase_);
    return seek ? phrase->seek(target) : phrase->advance();
}

bool PhrasePrefixScorer::match_expansions() {
    const DocId current = doc();
    std::span<const std::uint32_t> phrase_positions;
    if (auto* single = std::get_if<SingleTerm>(&phrase_)) {
        // Positions already read for this doc are reused, as when seek_exact checks the doc the
        // scorer is standing on.
        if (single->positions.empty() && !single->postings.positions(single->offset, single->positions)) {
            damaged_ = true;
        }
        phrase_positions = single->positions;
    } else {
        phrase_positions = std::get<std::unique_ptr<PhraseScorer>>(phrase_)->exact_phrase_positions();
    }
    std::uint32_t total = 0;
    for (SegmentPostings& expansion : expansions_) {
        // An expansion already past this doc cannot hold it and keeps its place for later docs;
        // this also passes over exhausted ones.
        if (expansion.doc() > current) continue;
        if (expansion.seek(current) != current) continue;
        expansion_positions_.clear();
        if (!expansion.positions(expansion_offset_, expansion_positions_)) damaged_ = true;
        // Coincidences add up over the expansions: with phrase places 5 and 9, one expansion at 5
        // and another at 9 give 2.
        total += count_exact(phrase_positions, expansion_positions_);
    }
    phrase_count_ = total;
    return total > 0;
}

DocId PhrasePrefixScorer::advance() {
    while (true) {
        const DocId d = move_phrase_part(0, false);
        if (d == kTerminated || match_expansions()) return d;
    }
}

DocId PhrasePrefixScorer::seek(DocId target) {
    const DocId d = move_phrase_part(target, true);
    if (d == kTerminated || match_expansions()) return d;
    return advance();
}

SeekExactResult PhrasePrefixScorer::seek_exact(DocId target) {
    if (target >= kTerminated) return {false, target};
    DocId d = doc();
    if (d < target) d = move_phrase_part(target, true);
    // The returned doc holds the fixed part but has not been checked against the expansions, so it
    // is only a place from which to go on searching.
    if (d != target) return {false, d};
    if (match_expansions()) return {true, target};
    // The phrase part still stands on target although it is no match. The caller gets target + 1
    // as the lowest doc that could match and has to move the scorer before using doc() as a
    // result.
    return {false, target + 1};
}

WendexResult<std::unique_ptr<PhrasePrefixScorer>> PhrasePrefixWeight::prefix_scorer(const SegmentReader& reader,
                                                                                    float boost) const {
    auto fixed = TRY(phrase_parts(reader, phrase_terms_, similarity_, boost));
    // A fixed term that this segment lacks rules out every match, which is reported as a null
    // scorer and not as an error.
    if (!fixed) return std::unique_ptr<PhrasePrefixScorer>();
    const Term& prefix = prefix_.second;
    const auto inverted = TRY(reader.inverted_index(prefix.field()));
    auto [lower, upper] = prefix_bounds(prefix.value_bytes());
    auto stream = inverted->terms().stream(std::move(lower), std::move(upper));
    std::vector<SegmentPostings> expansions;
    expansions.reserve(max_expansions_);
    // The limit is tested first, so the stream is not advanced once enough terms are held. Terms
    // beyond the limit are ignored, even if they would match.
    while (expansions.size() < max_expansions_ && stream.advance()) {
        expansions.push_back(TRY(inverted->read_postings(stream.term_info(), RecordOption::WithFreqsAndPositions)));
    }
    // A damaged dictionary also ends the loop above, so the expansions are used only after this
    // test.
    if (stream.corrupt()) {
        return base::fail(WendexError(IoError::custom(IoErrorKind::InvalidData, "Damaged term dictionary")));
    }
    return std::make_unique<PhrasePrefixScorer>(std::move(fixed->postings), std::move(fixed->similarity),
                                                std::move(fixed->fieldnorms), std::move(expansions), prefix_.first);
}

WendexResult<std::unique_ptr<PositionalScorer>> PhrasePrefixWeight::positional_scorer(const SegmentReader& reader,
                                                                                      float boost) const {
    return std::unique_ptr<PositionalScorer>(TRY(prefix_scorer(reader, boost)));
}

WendexResult<Explanation> PhrasePrefixWeight::explain(const SegmentReader& reader, DocId doc) const {
    auto scorer = TRY(prefix_scorer(reader, 1.0f));
    if (!scorer || scorer->seek(doc) != doc) {
        // Unreadable positions can make a matching doc look like a miss, so damage is reported
        // ahead of the mismatch.
        if (scorer && scorer->damaged()) return base::fail(damaged_positions_error());
        return base::fail(WendexError::invalid_argument(fmt::format("Document #({}) does not match", doc)));
    }
    Explanation explanation("Phrase Prefix Scorer", scorer->score());
    if (similarity_) {
        const FieldNormReader norms = phrase_fieldnorms(reader, phrase_terms_.front().second.field(), true);
        explanation.push_detail(similarity_->explain(norms.fieldnorm_id(doc), scorer->phrase_count()));
    }
    return explanation;
}

PhrasePrefixQuery::PhrasePrefixQuery(std::vector<Term> terms)
    : field_(terms.at(0).field()), prefix_(terms.size() - 1, terms.back()), max_expansions_(kDefaultMaxExpansions) {
    // The last term is left out: it is the prefix, already copied by the initializer above. An
    // empty list never gets here, because terms.at(0) throws.
    for (std::size_t i = 0; i + 1 < terms.size(); ++i) {
        if (terms[i].field() != field_) fault("All terms from a phrase query must belong to the same field");
        phrase_terms_.emplace_back(i, std::move(terms[i]));
    }
}

std::string PhrasePrefixQuery::debug() const {
    return fmt::format("PhrasePrefixQuery {{ field: {}, phrase_terms: [{}], prefix: ({}, {}), max_expansions: {} }}",
                       field_debug(field_), phrase_terms_debug(phrase_terms_), prefix_.first, prefix_.second.debug(),
                       max_expansions_);
}

WendexResult<std::unique_ptr<Weight>> PhrasePrefixQuery::weight(const ScoringMode& mode) const {
    if (phrase_terms_.empty()) {
        prefix_.second.type_code();  // a program fault for a byte that is no type code
        const auto bytes = prefix_.second.value_bytes();
        // Without an end for the prefix the range stays open above.
        const auto end = prefix_end(bytes);
        using ByteBound = RangeBound<std::vector<std::uint8_t>>;
        return std::unique_ptr<Weight>(std::make_unique<TermRangeWeight>(
            field_, ByteBound::included({bytes.begin(), bytes.end()}),
            end ? ByteBound::excluded(*end) : ByteBound::unbounded(), max_expansions_));
    }
    TRY(check_positions_indexed(mode.schema, field_));
    return std::unique_ptr<Weight>(std::make_unique<PhrasePrefixWeight>(
        phrase_terms_, prefix_, TRY(phrase_similarity(mode, phrase_terms_)), max_expansions_));
}

}  // namespace wendex
