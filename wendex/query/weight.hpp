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
};

}  // namespace wendex
