// Searching a snapshot of segments.
#include "wendex/reader/searcher.hpp"

#include <unordered_map>

#include "wendex/schema/stored_document.hpp"

namespace wendex {

// Builds a fixed snapshot of segments and answers document fetches, top-k searches, counts and
// explanations from it. create checks the generation against the segments, then fills stores_ in
// the order of segments_, so one segment ordinal indexes both. Queries are compiled into one
// weight per call, which is then applied to the segments; top_docs spreads that work over the
// executor and merges the results, while count goes through them in turn.
WendexResult<std::shared_ptr<const Searcher>> Searcher::create(
    Schema schema, std::vector<std::shared_ptr<const SegmentReader>> segments, Executor executor,
    std::size_t cache_blocks, std::shared_ptr<const SearcherGeneration> generation, const Searcher* previous) {
    // Computed before `segments` is moved away below. It takes the given generation's id, or 0
    // without one, and serves either as the generation itself or as the reference for the check.
    SearcherGeneration own = SearcherGeneration::from_segment_readers(segments, generation ? generation->generation_id() : 0);
    if (!generation) {
        generation = std::make_shared<const SearcherGeneration>(std::move(own));
    } else if (own.segments() != generation->segments()) {
        return base::fail(WendexError::internal_error(
            "Set of segments referenced by this Searcher and its SearcherGeneration must match"));
    }
    std::shared_ptr<Searcher> searcher(new Searcher(std::move(schema), std::move(segments), std::move(executor)));
    searcher->generation_ = std::move(generation);
    // The previous searcher's store reader of each segment, by the segment's id.
    std::unordered_map<SegmentId, std::size_t> previous_ord;
    if (previous) {
        previous_ord.reserve(previous->segments_.size());
        for (std::size_t ord = 0; ord < previous->segments_.size(); ++ord)
            previous_ord.try_emplace(previous->segments_[ord]->segment_id(), ord);
    }
    // Matches by id alone, unlike the reader reuse in IndexReader: a segment with new deletes gets
    // a new segment reader but keeps its store reader. Null means the store must be opened.
    const auto shared = [&](const SegmentReader& segment) -> std::shared_ptr<const store::StoreReader> {
        const auto it = previous_ord.find(segment.segment_id());
        return it == previous_ord.end() ? nullptr : previous->stores_[it->second];
    };
    searcher->stores_.reserve(searcher->segments_.size());
    for (const auto& segment : searcher->segments_) {
        if (auto kept = shared(*segment)) {
            searcher->stores_.push_back(std::move(kept));
            continue;
        }
        // `cache_blocks` applies only to stores opened here; a shared one keeps the settings it
        // was opened with.
        searcher->stores_.push_back(std::make_shared<const store::StoreReader>(TRY(segment->store_reader(cache_blocks))));
        ++searcher->stores_opened_;
    }
    return std::shared_ptr<const Searcher>(std::move(searcher));
}

WendexResult<std::shared_ptr<const Searcher>> Searcher::open(const WendexIndex& index, Executor executor) {
    const IndexMeta metas = TRY(index.load_metas());
    std::vector<std::shared_ptr<const SegmentReader>> segments;
    for (const SegmentMeta& meta : metas.segments) segments.push_back(TRY(SegmentReader::open(index.segment(meta))));
    // With no generation or previous searcher passed, the id is 0 and every store is opened
    // afresh.
    return create(index.schema(), std::move(segments), std::move(executor));
}

std::uint64_t Searcher::num_docs() const {
    std::uint64_t total = 0;
    for (const auto& segment : segments_) total += segment->num_docs();
    return total;
}

WendexResult<Document> Searcher::doc(DocAddress address) const {
    // The ordinal must come from this searcher, since another snapshot may order its segments
    // differently; one past the end makes at() throw instead of returning an error.
    const store::StoreReader& store = *stores_.at(address.segment_ord);
    const OwnedBytes bytes = TRY(store.document_bytes(address.doc));
    return TRY(document::de::deserialize_document(bytes.as_slice(), store.store_version()));
}

WendexResult<std::vector<ScoredKey<DocAddress>>> Searcher::top_docs(const SearchQuery& query,
                                                                     std::size_t limit, TopRoad road) const {
    // One weight with the searcher's statistics serves all segments, so scores from different
    // segments can be compared in the merge.
    const auto weight = TRY(query.weight(ScoringMode::with_statistics(schema_, statistics_)));
    const std::function<WendexResult<SegmentFruit>(std::size_t)> collect = [&](std::size_t ord) {
        // Each segment gets the full limit, because the best documents may all sit in one: with
        // limit 10 and three segments, any of them may supply all 10.
        return collect_segment(limit, *weight, *segments_[ord], static_cast<std::uint32_t>(ord), road);
    };
    const std::vector<SegmentFruit> fruits = TRY(executor_.map(collect, segments_.size()));
    return merge_fruits(limit, fruits);
}

WendexResult<std::uint64_t> Searcher::count(const SearchQuery& query) const {
    // Counting needs no scores, so the weight is compiled without statistics.
    const auto weight = TRY(query.weight(ScoringMode::unscored(schema_)));
    std::uint64_t total = 0;
    for (const auto& segment : segments_) total += TRY(weight->count(*segment));
    return total;
}

WendexResult<Explanation> Searcher::explain(const SearchQuery& query, DocAddress address) const {
    // Uses the same scoring mode as top_docs, so the explanation rests on the same statistics as
    // the ranking.
    const auto weight = TRY(query.weight(ScoringMode::with_statistics(schema_, statistics_)));
    return weight->explain(segment_reader(address.segment_ord), address.doc);
}

}  // namespace wendex
