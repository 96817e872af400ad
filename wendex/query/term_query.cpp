// Term query, weight and scorer.
#include "wendex/query/term_query.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "wendex/query/range_query.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex {

// Stores the bound with the block's serial and decoded state, which together tell whether it still
// applies. The decoded state matters because the same block can get a tighter bound once its
// documents are loaded.
void TermScorer::remember_block_score_bound() const {
    const BlockSegmentPostings& block = postings_.block_postings();
    bound_ = compute_block_score_bound();
    bound_serial_ = block.skip_reader().block_serial();
    bound_decoded_ = block.block_decoded();
}

Score TermScorer::compute_block_score_bound() const {
    const BlockSegmentPostings& block = postings_.block_postings();
    const BlockInfo& info = block.skip_reader().block_info();
    // A bit-packed block carries its largest frequency and matching length in the skip data, so
    // its bound needs no decoding.
    if (info.bit_packed) {
        // Postings without frequencies score every document with tf 1.
        const std::uint32_t tf = block.freq_mode() == FreqMode::Absent ? 1 : info.block_max_tf;
        return bm25_.score(info.block_max_fieldnorm_id, tf);
    }
    // Without that data and before decoding, the term's overall maximum is the only bound at hand.
    // It is loose but never too low, so no hit is lost.
    if (!block.block_decoded()) return bm25_.max_score();
    Score best = 0.0f;
    bool any = false;
    const auto docs = block.docs();
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // Documents beyond the stored norms use id 0 instead of reading past the end.
        const std::uint8_t id = docs[i] < fieldnorms_.num_docs() ? fieldnorms_.fieldnorm_id(docs[i]) : 0;
        const Score s = bm25_.score(id, block.padded_freqs()[i]);
        // A NaN taken as the first best would stick, since std::max(NaN, s) returns NaN. The `any`
        // flag lets the first real score replace the initial 0 even when it is negative.
        if (std::isnan(s)) continue;
        best = any ? std::max(best, s) : s;
        any = true;
    }
    return best;
}

// Decides how the term is evaluated in one segment; scorer, explain and the for_each methods all
// branch on its result. A term missing from the segment returns early, without touching postings.
WendexResult<TermWeight::Choice> TermWeight::choose(const SegmentReader& reader, float boost) const {
    Choice choice;
    choice.max_doc = reader.max_doc();
    const auto inverted = TRY(reader.inverted_index(term_.field()));
    const auto info = inverted->term_info(term_.value_bytes());
    if (!info) return choice;
    choice.doc_freq = info->doc_freq;
    // When all documents hold the term, an unscored search needs no postings. A scored one still
    // does, because frequencies and lengths differ between documents.
    if (!scored_ && info->doc_freq == reader.max_doc()) {
        choice.kind = Choice::Kind::All;
        return choice;
    }
    SegmentPostings postings = TRY(inverted->read_postings(*info, option_));
    // A constant norm stands in when the search is unscored or the field has no usable stored
    // norms.
    FieldNormReader norms = FieldNormReader::constant(reader.max_doc(), 1);
    if (scored_) {
        if (auto stored = reader.fieldnorms_reader(term_.field()); stored) {
            // A damaged fieldnorm section shorter than the segment falls back to the constant.
            if (stored->num_docs() >= reader.max_doc()) norms = std::move(*stored);
        }
    }
    choice.kind = Choice::Kind::Postings;
    choice.scorer = std::make_unique<TermScorer>(std::move(postings), std::move(norms),
                                                 boost == 1.0f ? bm25_ : bm25_.boosted(boost));
    return choice;
}

WendexResult<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& reader, float boost) const {
    Choice choice = TRY(choose(reader, boost));
    switch (choice.kind) {
        case Choice::Kind::Postings: return std::unique_ptr<Scorer>(std::move(choice.scorer));
        case Choice::Kind::Empty: return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
        case Choice::Kind::All: return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(choice.max_doc));
    }
    return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
}

WendexResult<Explanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
    const auto no_match = [doc] {
        return WendexError::invalid_argument(fmt::format("Document #({}) does not match", doc));
    };
    Choice choice = TRY(choose(reader, 1.0f));
    switch (choice.kind) {
        case Choice::Kind::Postings: {
            // The explanation describes the scorer's current document, so the seek has to come
            // first.
            if (!choice.scorer->seek_exact(doc).found) return base::fail(no_match());
            Explanation explanation = choice.scorer->explain();
            explanation.push_context("Term=" + term_.debug());
            return explanation;
        }
        case Choice::Kind::All:
            if (doc < choice.max_doc) return Explanation("AllQuery", 1.0f);
            return base::fail(no_match());
        case Choice::Kind::Empty: break;
    }
    return base::fail(no_match());
}

WendexResult<std::uint32_t> TermWeight::count(const SegmentReader& reader) const {
    // Without deletions the document frequency is the exact count and no postings are read. It
    // also counts deleted documents, so with an alive bitset the general count is used.
    if (!reader.alive_bitset()) {
        const auto inverted = TRY(reader.inverted_index(term_.field()));
        const auto info = inverted->term_info(term_.value_bytes());
        return info ? info->doc_freq : 0u;
    }
    return Weight::count(reader);
}

WendexResult<void> TermWeight::for_each(const SegmentReader& reader,
                                        const std::function<void(DocId, Score)>& callback) const {
    return Weight::for_each(reader, callback);
}

WendexResult<void> TermWeight::for_each_no_score(
    const SegmentReader& reader, const std::function<void(std::span<const DocId>)>& callback) const {
    Choice choice = TRY(choose(reader, 1.0f));
    switch (choice.kind) {
        case Choice::Kind::Empty: return {};
        // The wendex:: qualifier is needed because this member function hides the free function of
        // the same name.
        case Choice::Kind::Postings: wendex::for_each_no_score(*choice.scorer, callback); return {};
        case Choice::Kind::All: {
            AllScorer all(choice.max_doc);
            wendex::for_each_no_score(all, callback);
            return {};
        }
    }
    return {};
}

// A block is skipped only when its bound, the score of its largest term frequency at its
// shortest length, is below the threshold; in a block of 128 documents that pair scores near the
// term's maximum, so the walk skips almost nothing (4 blocks of 52,092 over the benchmark's
// terms) while its per-block checks cost more than scoring every posting: measured slower at
// every postings count and k, it is taken only when asked for.
TopRoad term_top_road() { return TopRoad::Exhaustive; }

// Alternates between block bounds and single documents. While the current block's bound is below
// the threshold, the whole block is skipped; otherwise its documents are scored one by one. The
// callback returns the new threshold, so accepted hits make later blocks easier to skip. The
// scorer must already stand on its first document.
void prune_term(TermScorer& scorer, Score threshold, const std::function<Score(DocId, Score)>& callback) {
    DocId target = scorer.doc();
    while (true) {
        if (scorer.block_score_bound() < threshold) {
            const DocId last = scorer.block_last_doc();
            // No block follows, and last + 1 would go past the end marker.
            if (last == kTerminated) return;
            target = last + 1;
            scorer.shallow_seek(target);
            continue;
        }
        // The shallow seeks moved only to the block, so a real seek is needed before documents and
        // scores are read.
        DocId d = scorer.seek(target);
        while (true) {
            if (d == kTerminated) return;
            const Score s = scorer.score();
            if (threshold < s) threshold = callback(d, s);
            // Stops at the block's end instead of advancing into the next one, so that the next
            // block's bound is tested first. If a block ends at document 900, the walk resumes
            // with target 901.
            if (d == scorer.block_last_doc()) break;
            const DocId next = scorer.advance();
            if (next <= d) return;  // only damaged postings go backwards: stop, never loop
            d = next;
        }
        target = d + 1;
        scorer.shallow_seek(target);
    }
}

// Follows the same callback contract as prune_term: only scores strictly above the threshold are
// reported, and the returned threshold applies from then on.
void score_every_posting(TermScorer& scorer, Score threshold, const std::function<Score(DocId, Score)>& callback) {
    for (DocId d = scorer.doc(); d != kTerminated; d = scorer.advance()) {
        const Score s = scorer.score();
        if (threshold < s) threshold = callback(d, s);
    }
}

WendexResult<void> TermWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                const std::function<Score(DocId, Score)>& callback) const {
    // Asks for pruning explicitly, so the default choice of term_top_road has no effect here. The
    // leading 0 is ignored by for_each_top.
    return for_each_top(0, TopRoad::Pruned, threshold, reader, callback);
}

WendexResult<TopRoad> TermWeight::top_road(const SegmentReader&, std::size_t) const {
    return term_top_road();
}

WendexResult<void> TermWeight::for_each_top(std::size_t, TopRoad road, Score threshold,
                                            const SegmentReader& reader,
                                            const std::function<Score(DocId, Score)>& callback) const {
    Choice choice = TRY(choose(reader, 1.0f));
    if (choice.kind == Choice::Kind::Empty) return {};
    // This choice arises only in unscored weights, whose scores cannot rank anything, so it is an
    // error rather than a result.
    if (choice.kind == Choice::Kind::All) {
        return base::fail(
            WendexError::invalid_argument("for each pruning should only be called if scoring is enabled"));
    }
    if (road == TopRoad::ByRule) road = term_top_road();
    if (road == TopRoad::Exhaustive) {
        score_every_posting(*choice.scorer, threshold, callback);
    } else {
        prune_term(*choice.scorer, threshold, callback);
    }
    return {};
}

WendexResult<std::unique_ptr<TermWeight>> TermQuery::term_weight(const ScoringMode& mode) const {
    const FieldEntry& entry = mode.schema.field_entry(term_.field());
    if (!entry.field_type.index_record_option()) {
        return base::fail(WendexError::schema_error("Field " + entry.name + " is not indexed."));
    }
    // Statistics are dereferenced only for scored searches, so unscored callers need not supply
    // them.
    if (mode.scored) {
        Bm25Weight bm25 = TRY(Bm25Weight::of_terms(*mode.statistics, std::span<const Term>(&term_, 1)));
        return std::make_unique<TermWeight>(term_, option_, std::move(bm25), true);
    }
    // Unscored matching needs document ids alone, so the requested record option is replaced by
    // the basic one.
    return std::make_unique<TermWeight>(term_, RecordOption::Basic, Bm25Weight::constant(), false);
}

WendexResult<std::unique_ptr<Weight>> TermQuery::weight(const ScoringMode& mode) const {
    const FieldType& type = mode.schema.field_entry(term_.field()).field_type;
    const bool fast = type.kind() == FieldType::Kind::Str          ? type.text_options()->fast.is_fast()
                      : type.kind() == FieldType::Kind::JsonObject ? type.json_object_options()->fast.is_fast()
                                                                   : type.is_fast();
    // A field that is fast but not indexed has no postings, so equality is evaluated as the range
    // from the term to itself over the column. The temporary query may go away afterwards, as its
    // weight copies the bounds. Scored searches on such a field fall through to term_weight, which
    // reports that the field is not indexed.
    if (!type.index_record_option() && !mode.scored && fast && term_.type_code() != ValueType::Facet) {
        return RangeQuery(TermBound::included(term_), TermBound::included(term_)).weight(mode);
    }
    return std::unique_ptr<Weight>(TRY(term_weight(mode)));
}

}  // namespace wendex
