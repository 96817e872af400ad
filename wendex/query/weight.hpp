// Weight: a query compiled for one search, applied to each segment reader to build scorers;
// the loops a collector drives over a segment. ScoringMode: what compiling receives.
//
// A weight is built once per search and shared read-only by the threads searching segments;
// it holds no per-segment state.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "wendex/directory/error.hpp"
#include "wendex/query/bm25.hpp"
#include "wendex/query/doc_set.hpp"
#include "wendex/query/explanation.hpp"
#include "wendex/schema/schema.hpp"

namespace wendex {

class SegmentReader;

struct ScoringMode {
    // Scored: BM25 statistics from `statistics`; unscored: no statistics.
    bool scored = false;
    const Bm25Statistics* statistics = nullptr;
    Schema schema;

    static ScoringMode with_statistics(Schema schema, const Bm25Statistics& statistics) {
        return ScoringMode{true, &statistics, std::move(schema)};
    }
    static ScoringMode unscored(Schema schema) { return ScoringMode{false, nullptr, std::move(schema)}; }
};

// How a top-k collection walks a segment. Pruned: the weight's pruning loop, which may skip what
// cannot beat the collector's threshold; Exhaustive: every match scored and offered; ByRule: the
// road the weight expects to be faster, picked from its postings' sizes and the limit. Every road
// gives the same documents with the same scores, bit for bit.
enum class TopRoad : std::uint8_t { ByRule, Pruned, Exhaustive };

const char* top_road_name(TopRoad road);

// How many candidates the top-k collector holds before it first cuts to the `limit` best and so
// first has a threshold: until then a pruning loop can skip nothing.
inline constexpr std::uint64_t top_buffer_capacity(std::size_t limit) {
    return 2 * static_cast<std::uint64_t>(limit > 0 ? limit : 1);
}

class Weight {
public:
    virtual ~Weight() = default;
    virtual WendexResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const = 0;
    virtual WendexResult<Explanation> explain(const SegmentReader& reader, DocId doc) const = 0;
    // Alive matching documents of the segment.
    virtual WendexResult<std::uint32_t> count(const SegmentReader& reader) const;
    // Every matching document in order with its score, deleted ones included.
    virtual WendexResult<void> for_each(const SegmentReader& reader,
                                        const std::function<void(DocId, Score)>& callback) const;
    virtual WendexResult<void> for_each_no_score(
        const SegmentReader& reader, const std::function<void(std::span<const DocId>)>& callback) const;
    // Calls back only for documents scoring strictly above the threshold (the callback returns
    // the new one); may skip what cannot beat it.
    virtual WendexResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                                const std::function<Score(DocId, Score)>& callback) const;
    // The road ByRule takes on this segment when the collector keeps the `limit` best: Pruned or
    // Exhaustive. Pruned unless the weight has a rule.
    virtual WendexResult<TopRoad> top_road(const SegmentReader& reader, std::size_t limit) const;
    // The top-k loop of one segment on `road`: calls back as for_each_pruning does (only
    // documents above the current threshold), whichever road it takes.
    virtual WendexResult<void> for_each_top(std::size_t limit, TopRoad road, Score threshold,
                                            const SegmentReader& reader,
                                            const std::function<Score(DocId, Score)>& callback) const;
};

}  // namespace wendex
