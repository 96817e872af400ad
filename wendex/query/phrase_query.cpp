// Phrase query, weight and scorer; the position joins.
#include "wendex/query/phrase_query.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex {

namespace {

// Finds docs in which terms occur as a phrase, exactly or within a slop. An intersection proposes
// docs that hold all terms; match_positions then joins the terms' positions, shifted by phrase
// offset so that an exact occurrence gives the same number in each list. Two exact terms go
// through a counting table first and fall back to the list joins when it declines. The count feeds
// BM25, and without a similarity the joins may stop at the first occurrence. The weights drive the
// scorer and, after a walk, turn its damage flag into an error.
constexpr std::size_t kListCapacity = 100;

// Taking the smaller from the larger keeps the unsigned subtraction from wrapping.
std::uint64_t distance(std::uint32_t a, std::uint32_t b) { return a < b ? b - a : a - b; }

WendexError does_not_match(DocId doc) {
    return WendexError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

// Shifts each term by the distance from its offset to the largest one. Offsets 0, 1 and 2 get
// shifts 2, 1 and 0, so a phrase at positions 7, 8 and 9 reads as 9 in all three lists.
// extra_offset moves that common value further on, for a word expected behind the phrase.
Intersection<OffsetPostings, OffsetPostings> build_intersection(
    std::vector<std::pair<std::uint64_t, SegmentPostings>> terms, std::uint64_t extra_offset, std::uint32_t num_docs) {
    if (terms.size() < 2) fault("assertion failed: num_docsets >= 2");
    std::uint64_t max_offset = 0;
    for (const auto& [offset, postings] : terms) max_offset = std::max(max_offset, offset);
    max_offset += extra_offset;
    std::vector<OffsetPostings> members;
    members.reserve(terms.size());
    for (auto& [offset, postings] : terms) {
        members.emplace_back(std::move(postings), static_cast<std::uint32_t>(max_offset - offset));
    }
    // The term with the smallest size hint comes first and leads the intersection. From here on
    // the members are in size order, not phrase order, which the joins allow because the shifts
    // already carry the offsets.
    std::stable_sort(members.begin(), members.end(),
                     [](const OffsetPostings& a, const OffsetPostings& b) { return a.size_hint() < b.size_hint(); });
    std::vector<Scorer*> pointers;
    for (OffsetPostings& m : members) pointers.push_back(&m);
    // Intersection expects its members on one common doc. This must run before the members are
    // moved out below, as the pointers refer to this vector's elements.
    align_to_common_doc(pointers);
    std::vector<OffsetPostings> others(std::make_move_iterator(members.begin() + 2),
                                       std::make_move_iterator(members.end()));
    return Intersection<OffsetPostings, OffsetPostings>(std::move(members[0]), std::move(members[1]), std::move(others),
                                                        num_docs);
}

}  // namespace

namespace {

// Walks two ascending lists; every equal pair consumes one value of each and is handed to
// `on_equal` (value), which returns false to stop the walk.
template <class OnEqual>
void walk_equal_pairs(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, OnEqual on_equal) {
    // Both lists must be ascending, since the smaller value is discarded for good. {3, 5, 9} and
    // {5, 9, 12} pair at 5 and 9; {5, 5} against {5} gives one pair, because a pair uses up both
    // sides.
    std::size_t i = 0, j = 0;
    while (i < left.size() && j < right.size()) {
        if (left[i] < right[j]) {
            ++i;
        } else if (left[i] > right[j]) {
            ++j;
        } else {
            if (!on_equal(left[i])) return;
            ++i;
            ++j;
        }
    }
}

}  // namespace

// Keeps in left, in place, the values that pair off with right. Calling it again with the same
// right changes nothing.
void intersect_exact(std::vector<std::uint32_t>& left, std::span<const std::uint32_t> right) {
    std::size_t kept = 0;
    // Writing at `kept` never overtakes the reading index.
    walk_equal_pairs(left, right, [&](std::uint32_t v) {
        left[kept++] = v;
        return true;
    });
    left.resize(kept);
}

// Counts the pairs of equal values in two ascending lists; with stop_at_first the result is just 0
// or 1.
std::uint32_t count_exact(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
                          bool stop_at_first) {
    if (stop_at_first) {
        std::uint32_t count = 0;
        walk_equal_pairs(left, right, [&](std::uint32_t) {
            ++count;
            return false;
        });
        return count;
    }
    // The same walk without branches on the values: an equal pair moves both sides.
    std::size_t i = 0, j = 0;
    std::uint32_t count = 0;
    while (i < left.size() && j < right.size()) {
        const std::uint32_t l = left[i], r = right[j];
        // Each comparison adds 0 or 1. For 5 and 5 the count and both indexes go up; for 3 and 5
        // only i does.
        count += l == r;
        i += l <= r;
        j += r <= l;
    }
    return count;
}

// Counts occurrences of two terms at most slop apart, in either order, using each right position
// at most once. With left {1, 4}, right {3, 5} and slop 2, 1 pairs with 3 and 4 with 5, giving 2.
std::uint32_t count_sloppy_pairs(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
                                 std::uint32_t slop, bool stop_at_first) {
    std::size_t i = 0, j = 0;
    std::uint32_t count = 0;
    while (i < left.size() && j < right.size()) {
        const std::uint32_t l = left[i], r = right[j];
        // The order of the two values is tested before subtracting, so the difference cannot wrap.
        if (l < r && r - l > slop) {
            ++i;
        } else if (l >= r && l - r > slop) {
            ++j;
        } else {
            // A pair uses up its right position and the left positions up to it. A left position
            // beyond r stays and may still pair with the next right one.
            ++count;
            if (stop_at_first) return count;
            while (i < left.size() && left[i] <= r) ++i;
            ++j;
        }
    }
    return count;
}

// Joins one more term into a sloppy phrase. left holds the positions reached so far and left_slops
// the slop each has spent, which adds to the distance to the new term. Merge replaces left with
// the candidates for the next join; Count leaves the lists as they are and returns only the number
// of pairs, which suffices for the last term.
std::uint32_t intersect_with_slops(std::vector<std::uint32_t>& left, std::vector<std::uint32_t>& left_slops,
                                   std::span<const std::uint32_t> right, std::uint32_t max_slop, SlopJoin mode,
                                   std::vector<std::uint32_t>& scratch_positions,
                                   std::vector<std::uint32_t>& scratch_slops, bool stop_at_first) {
    const bool merge = mode == SlopJoin::Merge;
    if (left.empty() || right.empty()) {
        // An empty left is how match_positions learns that the phrase has failed, so Merge must
        // not leave the old positions behind.
        if (merge) {
            left.clear();
            left_slops.clear();
        }
        return 0;
    }
    scratch_positions.clear();
    scratch_slops.clear();
    // A value equal to the one just written is not repeated; the smaller slop wins, as it leaves
    // the most room for the terms still to come.
    const auto emit = [&](std::uint32_t value, std::uint32_t slop) {
        if (!scratch_positions.empty() && scratch_positions.back() == value) {
            scratch_slops.back() = std::min(scratch_slops.back(), slop);
        } else {
            scratch_positions.push_back(value);
            scratch_slops.push_back(slop);
        }
    };
    // Before the first merge left_slops is empty, which means that no slop has been spent.
    const auto slop_at = [&](std::size_t i) -> std::uint64_t { return i < left_slops.size() ? left_slops[i] : 0; };
    std::size_t i = 0, j = 0;
    std::uint32_t count = 0;
    while (i < left.size() && j < right.size()) {
        const std::uint32_t l = left[i], r = right[j];
        const std::uint64_t s = slop_at(i);
        // The sum is taken in 64 bits, so a large distance plus the spent slop cannot wrap to a
        // small value. With a limit of 2, a position that has already spent 2 pairs only with an
        // equal one.
        const std::uint64_t d = distance(l, r) + s;
        if (d > max_slop) {
            if (l < r) ++i;
            else ++j;
            continue;
        }
        ++count;
        if (!merge) {
            if (stop_at_first) return count;
        } else {
            // d <= max_slop, so every slop emitted below fits in 32 bits.
            const bool lower_is_left = l < r;
            const std::uint32_t lower = std::min(l, r), upper = std::max(l, r);
            // The list holding the lower value may have more positions up to the upper one, and
            // these are candidates as well. For left {3, 4}, right {5} and a limit of 2, this step
            // emits 3 with slop 2, 4 with slop 1, and 5 with slop 1, the slop of the nearest
            // position before it.
            const std::span<const std::uint32_t> holder = lower_is_left ? std::span<const std::uint32_t>(left) : right;
            const std::size_t p = lower_is_left ? i : j;
            emit(lower, static_cast<std::uint32_t>(d));
            std::uint32_t last = static_cast<std::uint32_t>(d);
            for (std::size_t q = p + 1; q < holder.size() && holder[q] <= upper; ++q) {
                last = static_cast<std::uint32_t>(distance(upper, holder[q]) + s);
                emit(holder[q], last);
            }
            emit(upper, last);
        }
        ++i;
        ++j;
    }
    if (!merge) return count;
    // Positions left over on one side had no partner in the walk but may lie close enough to the
    // other side's last position. With left {3, 6}, right {5} and a limit of 2, the walk pairs 3
    // with 5, and 6 is kept here with slop 1. These candidates do not add to the count.
    if (i < left.size()) {
        const std::uint32_t r_last = right.back();
        for (std::size_t k = i; k < left.size(); ++k) {
            const std::uint64_t sigma = distance(left[k], r_last) + slop_at(k);
            if (sigma <= max_slop) emit(left[k], static_cast<std::uint32_t>(sigma));
        }
    } else if (j < right.size()) {
        const std::uint32_t l_last = left.back();
        // The right list carries no slop of its own, so its leftovers are charged with what the
        // last left position has spent.
        const std::uint64_t s_last = left_slops.empty() ? 0 : left_slops.back();
        for (std::size_t k = j; k < right.size(); ++k) {
            const std::uint64_t sigma = distance(l_last, right[k]) + s_last;
            if (sigma <= max_slop) emit(right[k], static_cast<std::uint32_t>(sigma));
        }
    }
    // Swapping hands the result over without copying and keeps the buffers' capacity for the next
    // doc.
    std::swap(left, scratch_positions);
    std::swap(left_slops, scratch_slops);
    scratch_positions.clear();
    scratch_slops.clear();
    return count;
}

PhraseScorer::PhraseScorer(std::vector<std::pair<std::uint64_t, SegmentPostings>> terms,
                           std::optional<Bm25Weight> similarity, FieldNormReader fieldnorms, std::uint32_t slop,
                           std::uint64_t extra_offset)
    : intersection_(build_intersection(std::move(terms), extra_offset, fieldnorms.num_docs())),
      similarity_(std::move(similarity)),
      fieldnorms_(std::move(fieldnorms)),
      slop_(slop) {
    // The intersection holds two members directly and the rest in a list; member() hides that
    // split.
    num_terms_ = intersection_.others().size() + 2;
    for (auto* list : {&left_, &right_, &left_slops_, &scratch_positions_, &scratch_slops_}) {
        list->reserve(kListCapacity);
    }
    // Sharing a doc does not make a phrase, so the scorer leaves the first common doc if its
    // positions do not fit.
    if (doc() != kTerminated && !match_positions()) advance();
}

// Index 0 is the term with the smallest size hint, not the first word of the phrase.
OffsetPostings& PhraseScorer::member(std::size_t k) {
    if (k == 0) return intersection_.left();
    if (k == 1) return intersection_.right();
    return intersection_.others()[k - 2];
}

// Returns whether the phrase occurs, or nullopt when this method cannot decide and the list joins
// must. Between calls pending_ holds only zeros; the code relies on this and restores it before
// returning.
std::optional<bool> PhraseScorer::match_two_exact() {
    // The shorter term's positions are counted into a table by position, then the longer term's
    // positions pair off with them: on lists that never decrease this counts exactly the pairs
    // of count_exact's walk, without its branches on the values. The longer walk stops past the
    // shorter term's last position (the walk pairs nothing beyond it either). Damaged data (not
    // all positions held, positions wrapping past 2^32) and lists the byte counts or the table
    // do not fit are left to the joins.
    constexpr std::uint32_t kLargestTabled = 65'535;
    OffsetPostings* shorter = &intersection_.left();
    OffsetPostings* longer = &intersection_.right();
    if (longer->freq() < shorter->freq()) std::swap(shorter, longer);
    // The callback below writes through a plain pointer without a bound check, so the list's
    // length is limited beforehand.
    if (shorter->freq() > shorter_positions_.size() - 1) return std::nullopt;
    std::uint32_t* kept = shorter_positions_.data();
    std::size_t n_kept = 0;
    // Starting from the offset applies the shift to the whole running sum: offset 1 with deltas 4
    // and 3 gives 5 and 8.
    std::uint32_t position = shorter->offset();
    bool wrapped = false;
    const bool held = shorter->postings().visit_position_deltas([&](const std::uint32_t* deltas, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t before = position;
            kept[n_kept++] = position += deltas[i];
            // Unsigned addition that wraps yields a value below the one before it.
            wrapped |= position < before;
        }
        return true;
    });
    // Without positions (or a damaged frequency of 0) the joins decide, as they read the other
    // term's positions too.
    if (!held || wrapped || n_kept == 0) return std::nullopt;
    // The sums never decrease once a wrap is ruled out, so the last one is the largest and sets
    // the table size needed.
    const std::uint32_t last = kept[n_kept - 1];
    if (last > kLargestTabled) return std::nullopt;
    // The table only grows. resize fills the new entries with zeros, and the old ones were zeroed
    // by the previous call.
    if (pending_.size() <= last) pending_.resize(std::size_t{last} + 1);
    std::uint8_t* table = pending_.data();
    for (std::size_t i = 0; i < n_kept; ++i) ++table[kept[i]];
    // Unscored searches only need the first occurrence.
    const bool first_only = !similarity_;
    std::uint32_t count = 0;
    position = longer->offset();
    const bool longer_held = longer->postings().visit_position_deltas([&](const std::uint32_t* deltas, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t before = position;
            position += deltas[i];
            if (position < before) {
                wrapped = true;
                return false;
            }
            // A position past the shorter list's end cannot pair and might lie outside the table,
            // so this test must come before the lookup.
            if (position > last) return false;
            const std::uint8_t unpaired = table[position];
            const std::uint8_t paired = unpaired != 0;
            count += paired;
            // Each match uses up one entry. With 5 and 8 in the table, the positions 2, 5, 5 and 8
            // add 0, 1, 0 and 1: the second 5 finds nothing left to pair with.
            table[position] = static_cast<std::uint8_t>(unpaired - paired);
        }
        // The early stop is tested once per batch of deltas, so an unscored count can still pass 1
        // and is capped below.
        return !(first_only && count > 0);
    });
    // Only the entries set above are cleared, which is cheaper than wiping the table. It has to
    // happen before the return below, or the next doc would start with leftover counts.
    for (std::size_t i = 0; i < n_kept; ++i) table[kept[i]] = 0;
    // A count from wrapped or unreadable positions is dropped, and the joins read the doc afresh.
    if (wrapped || !longer_held) return std::nullopt;
    phrase_count_ = first_only ? std::min(count, 1u) : count;
    return phrase_count_ > 0;
}

// Decides whether the current doc holds the phrase and sets phrase_count_. It has to run after
// each move of the intersection, since score() and phrase_count() use what it stored.
bool PhraseScorer::match_positions() {
    phrase_count_ = 0;
    if (num_terms_ == 2 && slop_ == 0) {
        if (const std::optional<bool> matched = match_two_exact()) {
            // The table route leaves left_ and right_ with an older doc's positions; the flag
            // makes exact_phrase_positions read them again.
            lists_current_ = false;
            return *matched;
        }
        phrase_count_ = 0;
    }
    lists_current_ = true;
    const auto read = [&](std::size_t k, std::vector<std::uint32_t>& out) {
        out.clear();
        // Unreadable positions do not stop the search; the flag is left for the weight to report
        // after the walk.
        if (!member(k).positions(out)) damaged_ = true;
    };
    read(0, left_);
    // Slops of the previous doc must not be charged to this one.
    if (slop_ > 0) left_slops_.clear();
    // The terms between the first and the last narrow left_ one by one. The last term is kept out
    // because it only needs counting, so with two terms this loop does not run.
    for (std::size_t k = 1; k + 1 < num_terms_; ++k) {
        read(k, right_);
        if (slop_ == 0) {
            intersect_exact(left_, right_);
        } else {
            intersect_with_slops(left_, left_slops_, right_, slop_, SlopJoin::Merge, scratch_positions_,
                                 scratch_slops_);
        }
        // Once no candidate is left the remaining terms need not be read; phrase_count_ is still 0
        // here.
        if (left_.empty()) return false;
    }
    read(num_terms_ - 1, right_);
    // One test for scored and unscored searches; unscored ones only need the first occurrence.
    const bool first_only = !similarity_;
    if (slop_ == 0) {
        phrase_count_ = count_exact(left_, right_, first_only);
    } else if (num_terms_ == 2) {
        // With just two terms no slop has been spent before, so the simpler count without slop
        // lists is enough.
        phrase_count_ = count_sloppy_pairs(left_, right_, slop_, first_only);
    } else {
        phrase_count_ = intersect_with_slops(left_, left_slops_, right_, slop_, SlopJoin::Count, scratch_positions_,
                                             scratch_slops_, first_only);
    }
    return phrase_count_ > 0;
}

DocId PhraseScorer::advance() {
    while (true) {
        const DocId d = intersection_.advance();
        if (d == kTerminated || match_positions()) return d;
    }
}

DocId PhraseScorer::seek(DocId target) {
    // The intersection may land on a doc without the phrase, in which case the search goes on to
    // the next match.
    const DocId d = intersection_.seek(target);
    if (d == kTerminated || match_positions()) return d;
    return advance();
}

SeekExactResult PhraseScorer::seek_exact(DocId target) {
    if (target >= kTerminated) return {false, target};
    const SeekExactResult r = intersection_.seek_exact(target);
    if (!r.found) return r;
    if (match_positions()) return {true, target};
    // The intersection still stands on target, which holds all terms but not the phrase. The next
    // doc is the lowest that could match, and target + 1 cannot pass kTerminated because of the
    // first test.
    return {false, target + 1};
}

// Gives an upper limit for the phrase count from the term frequencies, without reading positions:
// an exact phrase of terms occurring 3 and 5 times is found at most 3 times.
std::uint32_t PhraseScorer::phrase_count_bound() {
    // Exact phrases: every occurrence uses a distinct position of each term. Sloppy ones: each
    // occurrence consumes one position of the last term joined.
    std::uint32_t bound = member(num_terms_ - 1).freq();
    if (slop_ == 0) {
        for (std::size_t k = 0; k + 1 < num_terms_; ++k) bound = std::min(bound, member(k).freq());
    }
    return bound;
}

// Moves to the next match whose best possible score beats the threshold. That score rests on the
// count limit and not on the real count, so the doc returned may still score too low and the
// caller has to compare again.
DocId PhraseScorer::advance_above(Score threshold) {
    // Without a similarity each match scores 1.0, so there is nothing to prune by.
    if (!similarity_) return advance();
    // BM25 falls as the length grows: with a positive weight, the score at fieldnorm id 0 bounds
    // every length's, and a count whose best case cannot beat the threshold is skipped before
    // the document's fieldnorm is read.
    const bool length_free_bound = similarity_->weight() > 0.0f;
    while (true) {
        const DocId d = intersection_.advance();
        if (d == kTerminated) return d;
        const std::uint32_t count = phrase_count_bound();
        if (length_free_bound && !(similarity_->score(0, count) > threshold)) continue;
        // The tests run from cheap to costly: the fieldnorm is read only after the length-free
        // test, and positions only if the doc could still win.
        if (similarity_->score(fieldnorms_.fieldnorm_id(d), count) > threshold && match_positions()) return d;
    }
}

std::uint32_t PhraseScorer::size_hint() const {
    // Few docs with all the terms are assumed to hold the phrase: 1000 common docs and two terms
    // give 1000 / 20 = 50.
    return intersection_.size_hint() / static_cast<std::uint32_t>(10 * num_terms_);
}

std::uint64_t PhraseScorer::cost() const {
    // Cost goes the other way, as checking positions is extra work for each candidate: the same
    // 1000 docs cost 20000. Widening first keeps the product from wrapping in 32 bits.
    return static_cast<std::uint64_t>(intersection_.size_hint()) * 10 * num_terms_;
}

Score PhraseScorer::score() {
    if (!similarity_) return 1.0f;
    return similarity_->score(fieldnorms_.fieldnorm_id(doc()), phrase_count_);
}

// Returns the shifted positions at which the whole phrase occurs in the current doc. It expects
// slop 0 and a doc that match_positions has accepted. The span refers to left_, so it holds only
// until the scorer moves on.
std::span<const std::uint32_t> PhraseScorer::exact_phrase_positions() {
    if (!lists_current_) {
        // The document was matched without lists (match_two_exact): they are read now.
        for (auto [k, list] : {std::pair{std::size_t{0}, &left_}, std::pair{std::size_t{1}, &right_}}) {
            list->clear();
            if (!member(k).positions(*list)) damaged_ = true;
        }
        lists_current_ = true;
    }
    // match_positions only counts the last term against left_, so that term is joined in here. A
    // second call for the same doc gives the same list.
    intersect_exact(left_, right_);
    return left_;
}

FieldNormReader phrase_fieldnorms(const SegmentReader& reader, Field field, bool scoring) {
    if (scoring) {
        // Field norms shorter than the segment (damaged) fall back to the constant reader.
        if (auto stored = reader.fieldnorms_reader(field); stored && stored->num_docs() >= reader.max_doc()) {
            return std::move(*stored);
        }
    }
    // The constant reader still covers max_doc docs, because PhraseScorer takes the doc count for
    // its size estimate from it.
    return FieldNormReader::constant(reader.max_doc(), 1);
}

WendexResult<void> check_positions_indexed(const Schema& schema, Field field) {
    const FieldEntry& entry = schema.field_entry(field);
    const FieldType& type = entry.field_type;
    // The pointer stays null for field types other than text and JSON; the inner optional is empty
    // when such a field is not indexed. Both cases end in the schema error.
    const std::optional<TextFieldIndexing>* indexing = nullptr;
    if (const auto* text = type.text_options()) indexing = &text->indexing;
    if (const auto* json = type.json_object_options()) indexing = &json->indexing;
    if (indexing && *indexing && (*indexing)->record == RecordOption::WithFreqsAndPositions) return {};
    return base::fail(WendexError::schema_error("Applied phrase query on field " + debug_quote(entry.name) +
                                                ", which does not have positions indexed"));
}

WendexError damaged_positions_error() {
    return WendexError(IoError::custom(IoErrorKind::InvalidData, "Positions beyond the positions data"));
}

// Collects what a scorer needs from one segment. The result is empty when the segment lacks one of
// the terms. At least one term is required, as the first one names the field for the norms.
WendexResult<std::optional<PhraseParts>> phrase_parts(const SegmentReader& reader,
                                                      std::span<const std::pair<std::uint64_t, Term>> terms,
                                                      const std::optional<Bm25Weight>& similarity, float boost) {
    PhraseParts parts{similarity, FieldNormReader::constant(0, 1), {}};
    // The boost goes into this segment's copy, so the similarity shared through the weight stays
    // unchanged.
    if (parts.similarity && boost != 1.0f) parts.similarity = parts.similarity->boosted(boost);
    parts.fieldnorms = phrase_fieldnorms(reader, terms.front().second.field(), parts.similarity.has_value());
    parts.postings.reserve(terms.size());
    for (const auto& [offset, term] : terms) {
        const auto inverted = TRY(reader.inverted_index(term.field()));
        const auto info = inverted->term_info(term.value_bytes());
        // One missing term rules out the phrase in this segment, so the remaining terms are not
        // looked up.
        if (!info) return std::optional<PhraseParts>();
        parts.postings.emplace_back(offset, TRY(inverted->read_postings(*info, RecordOption::WithFreqsAndPositions)));
    }
    return std::optional(std::move(parts));
}

WendexResult<std::unique_ptr<PhraseScorer>> PhraseWeight::phrase_scorer(const SegmentReader& reader,
                                                                         float boost) const {
    auto parts = TRY(phrase_parts(reader, terms_, similarity_, boost));
    if (!parts) return std::unique_ptr<PhraseScorer>();
    return std::make_unique<PhraseScorer>(std::move(parts->postings), std::move(parts->similarity),
                                          std::move(parts->fieldnorms), slop_, 0);
}

WendexResult<void> PhraseWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                  const std::function<Score(DocId, Score)>& callback) const {
    auto scorer = TRY(phrase_scorer(reader, 1.0f));
    if (!scorer) return {};
    // The constructor has already placed the scorer on its first match, which no threshold has
    // filtered; later ones come from advance_above.
    for (DocId d = scorer->doc(); d != kTerminated; d = scorer->advance_above(threshold)) {
        const Score s = scorer->score();
        // The callback returns the new threshold, which the next advance_above uses to skip more
        // docs.
        if (s > threshold) threshold = callback(d, s);
    }
    if (scorer->damaged()) return base::fail(damaged_positions_error());
    return {};
}

WendexResult<Explanation> PhraseWeight::explain(const SegmentReader& reader, DocId doc) const {
    auto scorer = TRY(phrase_scorer(reader, 1.0f));
    if (!scorer || scorer->seek(doc) != doc) {
        // A doc whose positions could not be read may look like a miss, so damage takes precedence
        // over the mismatch error.
        if (scorer && scorer->damaged()) return base::fail(damaged_positions_error());
        return base::fail(does_not_match(doc));
    }
    Explanation explanation("Phrase Scorer", scorer->score());
    if (similarity_) explanation.push_detail(similarity_->explain(scorer->fieldnorm_id(doc), scorer->phrase_count()));
    return explanation;
}

WendexResult<std::unique_ptr<Scorer>> PositionalWeight::scorer(const SegmentReader& reader, float boost) const {
    auto scorer = TRY(positional_scorer(reader, boost));
    // Callers of scorer() get an object even when a term is absent from the segment, so they need
    // no null test.
    if (!scorer) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    return std::unique_ptr<Scorer>(std::move(scorer));
}

WendexResult<std::uint32_t> PositionalWeight::count(const SegmentReader& reader) const {
    auto scorer = TRY(positional_scorer(reader, 1.0f));
    if (!scorer) return 0u;
    const auto& alive = reader.alive_bitset();
    // Deleted docs are left out only when the segment has an alive bitset.
    const std::uint32_t n = alive ? scorer->count(*alive) : scorer->count_including_deleted();
    // Docs with unreadable positions may have been missed or miscounted, so the number is dropped
    // for an error.
    if (scorer->damaged()) return base::fail(damaged_positions_error());
    return n;
}

WendexResult<void> PositionalWeight::for_each(const SegmentReader& reader,
                                              const std::function<void(DocId, Score)>& callback) const {
    auto scorer = TRY(positional_scorer(reader, 1.0f));
    if (!scorer) return {};
    for_each_scored(*scorer, callback);
    // The callback has already seen docs by the time damage is reported, so on an error the caller
    // must discard what it gathered.
    if (scorer->damaged()) return base::fail(damaged_positions_error());
    return {};
}

WendexResult<void> PositionalWeight::for_each_no_score(
    const SegmentReader& reader, const std::function<void(std::span<const DocId>)>& callback) const {
    auto scorer = TRY(this->scorer(reader, 1.0f));
    wendex::for_each_no_score(*scorer, callback);
    // scorer() may have returned an EmptyScorer, which has no damage flag, so the type is tested
    // first.
    if (auto* positional = dynamic_cast<PositionalScorer*>(scorer.get()); positional && positional->damaged()) {
        return base::fail(damaged_positions_error());
    }
    return {};
}

WendexResult<void> PositionalWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                      const std::function<Score(DocId, Score)>& callback) const {
    auto scorer = TRY(positional_scorer(reader, 1.0f));
    if (!scorer) return {};
    wendex::for_each_pruning(threshold, *scorer, callback);
    if (scorer->damaged()) return base::fail(damaged_positions_error());
    return {};
}

namespace {

// Numbers the terms 0, 1, 2 and so on, which makes them adjacent words.
std::vector<std::pair<std::uint64_t, Term>> with_offsets(std::vector<Term> terms) {
    std::vector<std::pair<std::uint64_t, Term>> out;
    for (std::size_t i = 0; i < terms.size(); ++i) out.emplace_back(i, std::move(terms[i]));
    return out;
}

}  // namespace

PhraseQuery::PhraseQuery(std::vector<Term> terms) : PhraseQuery(with_offsets(std::move(terms)), 0) {}

PhraseQuery::PhraseQuery(std::vector<std::pair<std::uint64_t, Term>> terms, std::uint32_t slop)
    : terms_(std::move(terms)), slop_(slop) {
    // build_intersection needs two members, so a shorter list is rejected here, before any segment
    // is opened.
    if (terms_.size() < 2) fault("A phrase query is required to have strictly more than one term.");
    for (const auto& [offset, term] : terms_) {
        if (term.field() != terms_.front().second.field()) fault("All terms from a phrase query must belong to the same field");
    }
}

std::string phrase_terms_debug(std::span<const std::pair<std::uint64_t, Term>> terms) {
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        out += fmt::format("{}({}, {})", i ? ", " : "", terms[i].first, terms[i].second.debug());
    }
    return out;
}

WendexResult<std::optional<Bm25Weight>> phrase_similarity(const ScoringMode& mode,
                                                          std::span<const std::pair<std::uint64_t, Term>> terms) {
    // Without scoring no statistics are read, and the empty result makes PhraseScorer stop at the
    // first occurrence and score 1.0.
    if (!mode.scored) return std::optional<Bm25Weight>();
    std::vector<Term> plain;
    for (const auto& [offset, term] : terms) plain.push_back(term);
    return std::optional(TRY(Bm25Weight::of_terms(*mode.statistics, plain)));
}

std::string PhraseQuery::debug() const {
    return fmt::format("PhraseQuery {{ field: {}, phrase_terms: [{}], slop: {} }}", field_debug(field()),
                       phrase_terms_debug(terms_), slop_);
}

WendexResult<std::unique_ptr<PhraseWeight>> PhraseQuery::phrase_weight(const ScoringMode& mode) const {
    // The check comes first, so a field without positions gives a schema error before any
    // statistics are gathered.
    TRY(check_positions_indexed(mode.schema, field()));
    return std::make_unique<PhraseWeight>(terms_, TRY(phrase_similarity(mode, terms_)), slop_);
}

WendexResult<std::unique_ptr<Weight>> PhraseQuery::weight(const ScoringMode& mode) const {
    return std::unique_ptr<Weight>(TRY(phrase_weight(mode)));
}

}  // namespace wendex
