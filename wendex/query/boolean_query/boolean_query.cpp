// The boolean clause combination, BooleanWeight's loops, BooleanQuery and the All/Empty queries.
#include "wendex/query/boolean_query/boolean_query.hpp"

#include <fmt/format.h>

#include <array>
#include <typeinfo>
#include <variant>
#include <vector>

#include "wendex/common/fault.hpp"
#include "wendex/query/intersection.hpp"
#include "wendex/query/min_should_match.hpp"
#include "wendex/query/union_scorer.hpp"
#include "wendex/reader/segment_reader.hpp"

namespace wendex {

// Builds one scorer per segment from a list of should, must and must-not clauses and runs the
// search loops over it. BooleanQuery::weight turns each subquery into a weight, and
// combine_clauses turns those weights into scorers, sorts them by occurrence and joins them as
// intersections, unions and exclusions. Its result is a variant: a bare list of term scorers,
// which for_each_top can hand to block_wand, or one boxed scorer for everything else.
// to_boxed_scorer collapses the variant where that difference no longer matters.
const char* occurrence_debug(Occurrence occurrence) {
    switch (occurrence) {
        case Occurrence::Should: return "Should";
        case Occurrence::Must: return "Must";
        case Occurrence::MustNot: return "MustNot";
    }
    return "Should";
}

namespace {

using Boxed = std::unique_ptr<Scorer>;
using Scorers = std::vector<Boxed>;
// A plain union of term scorers (kept apart for Block-WAND) or one scorer.
using CombinedScorer = std::variant<std::vector<TermScorer>, Boxed>;

WendexError does_not_match(DocId doc) {
    return WendexError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

// Ends the chance of Block-WAND: the term list is moved into a buffered union. Code that wants to
// prune must look at the variant before calling this.
template <class Acc>
Boxed to_boxed_scorer(CombinedScorer combined, std::uint32_t num_docs) {
    if (auto* boxed = std::get_if<Boxed>(&combined)) return std::move(*boxed);
    return std::make_unique<BufferedUnionScorer<TermScorer, Acc>>(std::move(std::get<0>(combined)), num_docs);
}

// Removes (in place, keeping the order) the scorers that are exactly AllScorer or EmptyScorer;
// returns (all, empty) counts.
std::pair<std::size_t, std::size_t> take_special_scorers(Scorers& scorers) {
    std::size_t all = 0, empty = 0;
    std::erase_if(scorers, [&](const Boxed& s) {
        // The exact dynamic type is compared, so an AllScorer wrapped in a ConstScorer, as
        // AllWeight makes for a boost other than 1, remains an ordinary clause and keeps its
        // boost.
        const std::type_info& type = typeid(*s);
        if (type == typeid(AllScorer)) {
            ++all;
            return true;
        }
        if (type == typeid(EmptyScorer)) {
            ++empty;
            return true;
        }
        return false;
    });
    return {all, empty};
}

// Picks the narrowest form of a union. A single scorer is returned as it is, mixed scorers go into
// a boxed union, and term scorers are unboxed. The caller must rule out an empty list, which is a
// fault here.
template <class Acc>
CombinedScorer union_of_scorers(Scorers scorers, std::uint32_t num_docs) {
    if (scorers.empty()) fault("assertion failed: !scorers.is_empty()");
    if (scorers.size() == 1) return std::move(scorers[0]);
    bool all_terms = true, all_freqs = true;
    for (const Boxed& s : scorers) {
        const auto* term = dynamic_cast<const TermScorer*>(s.get());
        all_terms = all_terms && term != nullptr;
        all_freqs = all_freqs && term != nullptr && term->reads_freqs();
    }
    if (!all_terms) return Boxed(std::make_unique<BufferedUnionScorer<Boxed, Acc>>(std::move(scorers), num_docs));
    std::vector<TermScorer> terms = unbox_term_scorers(std::move(scorers));
    // Only when each term scorer reads frequencies does the bare list leave this function, and
    // that is the form block_wand runs on. Otherwise the terms are joined at once in a buffered
    // union.
    if (all_freqs) return terms;
    return Boxed(std::make_unique<BufferedUnionScorer<TermScorer, Acc>>(std::move(terms), num_docs));
}

// The intersection of the must scorers; an AllScorer when only all-documents musts were given.
Boxed musts_scorer(Scorers musts, std::size_t all_musts, std::uint32_t max_doc, std::uint32_t num_docs) {
    if (!musts.empty()) return intersection_of_scorers(std::move(musts), num_docs);
    if (all_musts > 0) return std::make_unique<AllScorer>(max_doc);
    // Null means there was no must clause at all, which differs from a must that matches nothing;
    // the caller decides what that implies.
    return nullptr;
}

// Works in three stages: build and sort the scorers, take out those that match all or no
// documents, then join the rest according to how many should clauses still have to match.
// Exclusions are applied last, on top of the finished positive part.
template <class Acc>
WendexResult<CombinedScorer> combine_clauses(const std::vector<std::pair<Occurrence, std::unique_ptr<Weight>>>& weights,
                                             std::uint64_t minimum, bool scoring_enabled,
                                             const SegmentReader& reader, float boost) {
    const std::uint32_t num_docs = reader.num_docs(), max_doc = reader.max_doc();
    // Indexed by the numeric value of Occurrence: 0 holds the shoulds, 1 the musts and 2 the
    // exclusions. Reordering the enum would break the fixed indexes below.
    std::array<Scorers, 3> clauses;
    std::array<std::size_t, 3> sizes{};
    for (const auto& entry : weights) ++sizes[static_cast<std::size_t>(entry.first)];
    for (std::size_t i = 0; i < clauses.size(); ++i) clauses[i].reserve(sizes[i]);
    for (const auto& [occurrence, weight] : weights) {
        clauses[static_cast<std::size_t>(occurrence)].push_back(TRY(weight->scorer(reader, boost)));
    }
    const auto empty = [] { return CombinedScorer(Boxed(std::make_unique<EmptyScorer>())); };
    Scorers musts = std::move(clauses[1]);
    const auto [all_musts, empty_musts] = take_special_scorers(musts);
    // One must that matches nothing empties the whole intersection.
    if (empty_musts > 0) return empty();
    Scorers shoulds = std::move(clauses[0]);
    // Only the all-documents count is kept: an empty should can never help to reach the minimum,
    // so dropping it loses nothing.
    const std::size_t all_shoulds = take_special_scorers(shoulds).first;
    Scorers excluded = std::move(clauses[2]);
    // Excluding all documents leaves no result, while an empty exclusion removes nothing and is
    // simply dropped.
    if (take_special_scorers(excluded).first > 0) return empty();
    // Each all-documents should matches everywhere and so meets one unit of the minimum: with a
    // minimum of 3 and one such clause, 2 of the others must match. The comparison keeps the
    // unsigned subtraction from wrapping.
    const std::uint64_t required = minimum > all_shoulds ? minimum - all_shoulds : 0;
    const std::size_t n = shoulds.size();
    // Fewer clauses left than required means no document can qualify. This also settles a minimum
    // of 1 whose only should was empty.
    if (n < required) return empty();

    CombinedScorer positive;
    if (required == 0 && n == 0) {
        // With no ordinary should left, the all-documents shoulds act like all-documents musts. A
        // null result means that nothing positive was given, for example only exclusions, and that
        // matches nothing.
        Boxed must = musts_scorer(std::move(musts), all_musts + all_shoulds, max_doc, num_docs);
        if (!must) return empty();
        positive = std::move(must);
    } else if (required == 0) {
        // The shoulds are optional in this branch. What they do depends on whether something else
        // already decides the matches: a must, or an all-documents should.
        CombinedScorer should = union_of_scorers<Acc>(std::move(shoulds), num_docs);
        Boxed must = musts_scorer(std::move(musts), all_musts, max_doc, num_docs);
        if (must) {
            // The musts alone fix the set of matches and the shoulds can only add to the score, so
            // without scoring they are left out.
            if (scoring_enabled) {
                positive = Boxed(std::make_unique<MustWithShouldScorer>(
                    std::move(must), to_boxed_scorer<Acc>(std::move(should), num_docs)));
            } else {
                positive = std::move(must);
            }
        } else if (all_shoulds == 0) {
            // Nothing else selects documents, so a match needs at least one should. The result may
            // still be a bare term list here.
            positive = std::move(should);
        } else if (scoring_enabled) {
            Scorers both;
            // The all-documents should makes each document a match; the union still adds the
            // scores of the ordinary shoulds where they hit.
            both.push_back(to_boxed_scorer<Acc>(std::move(should), num_docs));
            both.push_back(std::make_unique<AllScorer>(max_doc));
            positive = Boxed(std::make_unique<BufferedUnionScorer<Boxed, Acc>>(std::move(both), num_docs));
        } else {
            positive = Boxed(std::make_unique<AllScorer>(max_doc));
        }
    } else if (required >= 2 && required == n) {
        // When all the remaining shoulds are required, as with 2 out of 2, they are musts in
        // effect and join the same intersection. A single required should takes the next branch,
        // where union_of_scorers returns it unchanged.
        for (Boxed& s : shoulds) musts.push_back(std::move(s));
        Boxed must = musts_scorer(std::move(musts), all_musts + all_shoulds, max_doc, num_docs);
        if (!must) return empty();
        positive = std::move(must);
    } else {
        // One required match is a plain union, which can stay a bare term list. From two up, with
        // more clauses than required, as in 2 of 3, the matches per document have to be counted.
        CombinedScorer should = required == 1
                                    ? union_of_scorers<Acc>(std::move(shoulds), num_docs)
                                    : CombinedScorer(MinShouldMatchScorer<Acc>::make(std::move(shoulds), required));
        Boxed must = musts_scorer(std::move(musts), all_musts, max_doc, num_docs);
        // With musts present, a document must be in the intersection and also meet the minimum, so
        // the two sides are intersected as a pair.
        if (must) {
            Scorers pair;
            pair.push_back(std::move(must));
            pair.push_back(to_boxed_scorer<Acc>(std::move(should), num_docs));
            positive = intersection_of_scorers(std::move(pair), num_docs);
        } else {
            positive = std::move(should);
        }
    }

    // Returned without boxing, so that a pure union of terms can still reach block_wand.
    if (excluded.empty()) return positive;
    Boxed boxed = to_boxed_scorer<Acc>(std::move(positive), num_docs);
    if (excluded.size() == 1) {
        // One excluded term is held by value as a TermScorer, one scorer of another type stays
        // boxed, and several are passed on as a list.
        if (dynamic_cast<TermScorer*>(excluded[0].get()) != nullptr) {
            TermScorer term = std::move(unbox_term_scorers(std::move(excluded))[0]);
            return Boxed(std::make_unique<ExclusionScorer<TermScorer>>(std::move(boxed), std::move(term)));
        }
        return Boxed(std::make_unique<ExclusionScorer<Boxed>>(std::move(boxed), std::move(excluded[0])));
    }
    return Boxed(std::make_unique<ExclusionScorer<Scorers>>(std::move(boxed), std::move(excluded)));
}

}  // namespace

// Block-WAND pays when a long postings list can be skipped block by block because its term
// scores far below the others' (a common term beside rarer ones). It scores about every posting
// of the shorter lists, and of the longest the part it walks before the collector's threshold
// passes that term's maximum: the threshold first rises once the collector holds more
// candidates than its buffer (capacity), and passes the maximum after about twice that many of
// the shorter lists' documents, so about 2 * capacity / (the shorter lists' postings) of the
// walk. Its cost per posting visited is about kWandCost times the buffered union's, which visits
// every posting once. Fitted on the boolean benchmark (a common term beside 1-4 mid ones, at
// 50,000 and 200,000 documents: Block-WAND 0.25-0.65x the union at k = 10, 1.1-1.5x at
// k = 1,000; terms of one frequency band: 1.2-3x at both).
TopRoad union_top_road(const std::vector<TermScorer>& terms, std::size_t limit) {
    constexpr std::uint32_t kMinLongest = 8192;
    constexpr double kWandCost = 3.0;
    std::uint32_t longest = 0;
    std::uint64_t postings = 0;
    for (const TermScorer& t : terms) {
        longest = std::max(longest, t.doc_freq());
        postings += t.doc_freq();
    }
    const std::uint64_t capacity = top_buffer_capacity(limit);
    // Postings of all lists but the longest. Zero is turned away below, which also keeps the
    // division by it defined.
    const std::uint64_t others = postings - longest;
    // No threshold before the buffer first overflows: nothing to skip in a union no longer.
    if (postings <= capacity || longest < kMinLongest || others == 0) return TopRoad::Exhaustive;
    // With a capacity of 20 and lists of 100,000 and 1,000 postings, walked is 40 / 1,000 = 0.04
    // and wand is 3 * (1,000 + 4,000) = 15,000, well under 101,000, so the road is Pruned. With a
    // capacity of 2,000 walked is capped at 1 and wand becomes 303,000: Exhaustive.
    const double walked = std::min(1.0, 2.0 * static_cast<double>(capacity) / static_cast<double>(others));
    const double wand = kWandCost * (static_cast<double>(others) + walked * static_cast<double>(longest));
    return wand < static_cast<double>(postings) ? TopRoad::Pruned : TopRoad::Exhaustive;
}

namespace {

// Whether the one-clause shortcut gives what the combination gives: the minimum can be met.
bool single_clause_shortcut(Occurrence occurrence, std::uint64_t minimum) {
    return minimum == 0 || (minimum == 1 && occurrence == Occurrence::Should);
}

}  // namespace

WendexResult<std::unique_ptr<Scorer>> BooleanWeight::scorer(const SegmentReader& reader, float boost) const {
    if (weights_.empty()) return Boxed(std::make_unique<EmptyScorer>());
    if (weights_.size() == 1) {
        const auto& [occurrence, weight] = weights_[0];
        // An exclusion on its own has no positive set to take documents from, so it matches
        // nothing.
        if (occurrence == Occurrence::MustNot) return Boxed(std::make_unique<EmptyScorer>());
        // With a minimum the single clause cannot meet, the combination (which yields nothing)
        // decides, so that count and explain agree with the loops.
        if (single_clause_shortcut(occurrence, minimum_)) return weight->scorer(reader, boost);
    }
    // The accumulator is a template argument, so the choice between summing scores and ignoring
    // them is made once here, not per document.
    if (scoring_enabled_) {
        auto combined = TRY(combine_clauses<SumAccumulator>(weights_, minimum_, true, reader, boost));
        return to_boxed_scorer<SumAccumulator>(std::move(combined), reader.num_docs());
    }
    auto combined = TRY(combine_clauses<NoScoreAccumulator>(weights_, minimum_, false, reader, boost));
    return to_boxed_scorer<NoScoreAccumulator>(std::move(combined), reader.num_docs());
}

WendexResult<Explanation> BooleanWeight::explain(const SegmentReader& reader, DocId doc) const {
    auto s = TRY(scorer(reader, 1.0f));
    // seek stops on the first match at or after doc; landing elsewhere means that doc is not a
    // match.
    if (s->seek(doc) != doc) return base::fail(does_not_match(doc));
    if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
    Explanation explanation("BooleanClause. sum of ...", s->score());
    for (const auto& [occurrence, weight] : weights_) {
        if (occurrence == Occurrence::MustNot) continue;
        // A should clause need not match a document that the whole query matches. A child that
        // returns an error is left out of the details, and the total above still comes from the
        // scorer itself.
        auto child = weight->explain(reader, doc);
        if (child) explanation.push_detail(std::move(*child));
    }
    return explanation;
}

WendexResult<std::uint32_t> BooleanWeight::count(const SegmentReader& reader) const {
    auto s = TRY(scorer(reader, 1.0f));
    // The scorers are built over the segment's full id range, AllScorer up to max_doc, so the
    // alive bitset is passed along for the count.
    return count_docs(*s, reader.alive_bitset());
}

WendexResult<void> BooleanWeight::for_each(const SegmentReader& reader,
                                           const std::function<void(DocId, Score)>& callback) const {
    // The callback takes a score, so SumAccumulator is used even when scoring is off;
    // scoring_enabled_ only tells combine_clauses whether optional shoulds may be dropped.
    auto combined = TRY(combine_clauses<SumAccumulator>(weights_, minimum_, scoring_enabled_, reader, 1.0f));
    Boxed s = to_boxed_scorer<SumAccumulator>(std::move(combined), reader.num_docs());
    for_each_scored(*s, callback);
    return {};
}

WendexResult<void> BooleanWeight::for_each_no_score(
    const SegmentReader& reader, const std::function<void(std::span<const DocId>)>& callback) const {
    // Passes false whatever scoring_enabled_ says: this callback receives doc ids only, so shoulds
    // that merely add score can go.
    auto combined = TRY(combine_clauses<NoScoreAccumulator>(weights_, minimum_, false, reader, 1.0f));
    Boxed s = to_boxed_scorer<NoScoreAccumulator>(std::move(combined), reader.num_docs());
    wendex::for_each_no_score(*s, callback);
    return {};
}

WendexResult<void> BooleanWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                   const std::function<Score(DocId, Score)>& callback) const {
    // The limit of 0 is never read, because only TopRoad::ByRule consults it.
    return for_each_top(0, TopRoad::Pruned, threshold, reader, callback);
}

WendexResult<TopRoad> BooleanWeight::top_road(const SegmentReader& reader, std::size_t limit) const {
    // Builds the scorers just to see their shape and their doc frequencies, then drops them;
    // for_each_top builds its own.
    auto combined = TRY(combine_clauses<SumAccumulator>(weights_, minimum_, scoring_enabled_, reader, 1.0f));
    if (auto* terms = std::get_if<std::vector<TermScorer>>(&combined)) return union_top_road(*terms, limit);
    return TopRoad::Exhaustive;
}

WendexResult<void> BooleanWeight::for_each_top(std::size_t limit, TopRoad road, Score threshold,
                                               const SegmentReader& reader,
                                               const std::function<Score(DocId, Score)>& callback) const {
    auto combined = TRY(combine_clauses<SumAccumulator>(weights_, minimum_, scoring_enabled_, reader, 1.0f));
    if (auto* terms = std::get_if<std::vector<TermScorer>>(&combined)) {
        // The rule is applied to this segment's own lists, so one query may take different roads
        // in different segments.
        if (road == TopRoad::ByRule) road = union_top_road(*terms, limit);
        if (road != TopRoad::Exhaustive) {
            block_wand(std::move(*terms), threshold, callback);
            return {};
        }
    }
    // Other combinations have no pruning loop of their own: both roads score every match.
    Boxed positive = to_boxed_scorer<SumAccumulator>(std::move(combined), reader.num_docs());
    wendex::for_each_pruning(threshold, *positive, callback);
    return {};
}

BooleanQuery::BooleanQuery(std::vector<Clause> subqueries) : subqueries_(std::move(subqueries)), minimum_(0) {
    // Without an explicit minimum, a query made only of shoulds needs one of them to match. A must
    // or must-not beside them makes the minimum 0, and so does an empty clause list.
    bool all_should = !subqueries_.empty();
    for (const Clause& c : subqueries_) all_should = all_should && c.first == Occurrence::Should;
    minimum_ = all_should ? 1 : 0;
}

std::unique_ptr<SearchQuery> BooleanQuery::clone_query() const {
    std::vector<Clause> clauses;
    for (const Clause& c : subqueries_) clauses.emplace_back(c.first, c.second->clone_query());
    // Passes minimum_ on explicitly; the one-argument constructor would derive it again from the
    // clauses and lose a minimum set by the caller.
    return std::make_unique<BooleanQuery>(std::move(clauses), minimum_);
}

std::string BooleanQuery::debug() const {
    std::string out = "BooleanQuery { subqueries: [";
    for (std::size_t i = 0; i < subqueries_.size(); ++i) {
        if (i > 0) out += ", ";
        out += "(";
        out += occurrence_debug(subqueries_[i].first);
        out += ", " + subqueries_[i].second->debug() + ")";
    }
    return out + "], minimum_number_should_match: " + std::to_string(minimum_) + " }";
}

std::string BooleanQuery::debug_pretty() const {
    std::string out = "BooleanQuery {\n    subqueries: [\n";
    for (const Clause& c : subqueries_) {
        out += "        (\n            ";
        out += occurrence_debug(c.first);
        out += ",\n            " + c.second->debug() + ",\n        ),\n";
    }
    // Starts over for an empty list so that the brackets close on one line as "[],".
    if (subqueries_.empty()) out = "BooleanQuery {\n    subqueries: [";
    out += subqueries_.empty() ? "],\n" : "    ],\n";
    return out + "    minimum_number_should_match: " + std::to_string(minimum_) + ",\n}";
}

WendexResult<std::unique_ptr<Weight>> BooleanQuery::weight(const ScoringMode& mode) const {
    std::vector<std::pair<Occurrence, std::unique_ptr<Weight>>> weights;
    weights.reserve(subqueries_.size());
    // Clause order is kept, and the first subquery that fails ends the call with its error.
    for (const Clause& c : subqueries_) weights.emplace_back(c.first, TRY(c.second->weight(mode)));
    return std::unique_ptr<Weight>(std::make_unique<BooleanWeight>(std::move(weights), minimum_, mode.scored));
}

WendexResult<std::unique_ptr<Scorer>> AllWeight::scorer(const SegmentReader& reader, float boost) const {
    Boxed all = std::make_unique<AllScorer>(reader.max_doc());
    // Left unwrapped at boost 1, so that take_special_scorers can recognise it inside a boolean
    // query.
    if (boost == 1.0f) return all;
    return Boxed(std::make_unique<ConstScorer>(std::move(all), boost));
}

WendexResult<Explanation> AllWeight::explain(const SegmentReader& reader, DocId doc) const {
    if (doc >= reader.max_doc()) return base::fail(does_not_match(doc));
    return Explanation("AllQuery", 1.0f);
}

WendexResult<std::uint32_t> AllWeight::count(const SegmentReader& reader) const {
    // Without an alive bitset no document is deleted and max_doc is already the count. With one, a
    // segment of 100 ids and 3 deletions counts 97.
    return reader.alive_bitset() ? reader.num_docs() : reader.max_doc();
}

WendexResult<Explanation> EmptyWeight::explain(const SegmentReader&, DocId doc) const {
    return base::fail(does_not_match(doc));
}

}  // namespace wendex
