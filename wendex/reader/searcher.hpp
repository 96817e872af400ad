// Searcher: an immutable snapshot of an index for searching: its segment readers in meta order
// (a reader's position is its segment ordinal), one document-store reader per segment, and the
// executor that runs per-segment work (the calling thread unless the index is given a pool), and
// the generation that lists it as live while it lives.
// Its BM25 statistics sum over all segments, deleted documents included.
//
// A Searcher is shared read-only by any number of threads.
#pragma once

#include <memory>
#include <vector>

#include "wendex/collector/top_score_collector.hpp"
#include "wendex/core/executor.hpp"
#include "wendex/query/bm25.hpp"
#include "wendex/query/search_query.hpp"
#include "wendex/reader/searcher_generation.hpp"
#include "wendex/reader/segment_reader.hpp"
#include "wendex/schema/document.hpp"

namespace wendex {

inline constexpr std::size_t kStoreCacheBlocks = 100;

class Searcher {
public:
    // Opens one store reader per segment (IoError on failure), or shares the one `previous`
    // holds for the same segment (a segment's store never changes; the reader and its block
    // cache serve any number of searchers). `generation` is the registered
    // generation of a reload and must list exactly these segments with their delete opstamps
    // (InternalError "Set of segments referenced by this Searcher and its SearcherGeneration must
    // match" otherwise); without one the searcher gets an unregistered generation 0 of its own.
    static WendexResult<std::shared_ptr<const Searcher>> create(
        Schema schema, std::vector<std::shared_ptr<const SegmentReader>> segments,
        Executor executor = Executor::single_thread(), std::size_t cache_blocks = kStoreCacheBlocks,
        std::shared_ptr<const SearcherGeneration> generation = nullptr, const Searcher* previous = nullptr);
    // Opens every segment listed in the index's "meta.json".
    static WendexResult<std::shared_ptr<const Searcher>> open(const WendexIndex& index,
                                                              Executor executor = Executor::single_thread());

    const Schema& schema() const { return schema_; }
    const std::vector<std::shared_ptr<const SegmentReader>>& segment_readers() const { return segments_; }
    const SegmentReader& segment_reader(std::uint32_t ord) const { return *segments_.at(ord); }
    // Live documents over all segments.
    std::uint64_t num_docs() const;
    const Bm25Statistics& statistics() const { return statistics_; }
    const SearcherGeneration& generation() const { return *generation_; }
    // The stored document at an address (ordinal within the segment list).
    WendexResult<Document> doc(DocAddress address) const;
    // Store readers this searcher opened itself (the others it shares with the previous one).
    std::size_t stores_opened() const { return stores_opened_; }

    // The `limit` best documents, best first: the weight with scoring enabled, one collection per
    // segment on the executor, merged in segment order. `road`: how each segment is walked (the
    // result is the same on every road).
    WendexResult<std::vector<ScoredKey<DocAddress>>> top_docs(const SearchQuery& query, std::size_t limit,
                                                              TopRoad road = TopRoad::ByRule) const;
    // Alive matching documents (the weight without scoring, counted segment by segment).
    WendexResult<std::uint64_t> count(const SearchQuery& query) const;
    // The explanation of a document's score.
    WendexResult<Explanation> explain(const SearchQuery& query, DocAddress address) const;

private:
    Searcher(Schema schema, std::vector<std::shared_ptr<const SegmentReader>> segments, Executor executor)
        : schema_(std::move(schema)), segments_(segments), statistics_(segments), executor_(std::move(executor)) {}

    Schema schema_;
    std::vector<std::shared_ptr<const SegmentReader>> segments_;
    std::vector<std::shared_ptr<const store::StoreReader>> stores_;
    std::size_t stores_opened_ = 0;
    SegmentsStatistics statistics_;
    Executor executor_;
    std::shared_ptr<const SearcherGeneration> generation_;  // keeps the generation listed as live
};

}  // namespace wendex
