// Default weight loops: build the segment's scorer with boost 1, then walk it.
#include "wendex/query/weight.hpp"

#include "wendex/reader/segment_reader.hpp"

namespace wendex {

// Walks one segment's matches through a scorer made for that call: each default loop gets it from
// the virtual scorer(), then hands it to a free function. An error in building it returns before
// any callback runs. Only count passes the alive bitset on; the other loops give the walk nothing
// about deletes. for_each_top sits above them and picks which pruning loop runs.
WendexResult<std::uint32_t> Weight::count(const SegmentReader& reader) const {
    auto scorer = TRY(this->scorer(reader, 1.0f));
    return count_docs(*scorer, reader.alive_bitset());
}

WendexResult<void> Weight::for_each(const SegmentReader& reader,
                                    const std::function<void(DocId, Score)>& callback) const {
    auto scorer = TRY(this->scorer(reader, 1.0f));
    for_each_scored(*scorer, callback);
    return {};
}

WendexResult<void> Weight::for_each_no_score(
    const SegmentReader& reader, const std::function<void(std::span<const DocId>)>& callback) const {
    auto scorer = TRY(this->scorer(reader, 1.0f));
    // The namespace is spelled out because the member of the same name hides the free function
    // here.
    wendex::for_each_no_score(*scorer, callback);
    return {};
}

WendexResult<void> Weight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                            const std::function<Score(DocId, Score)>& callback) const {
    auto scorer = TRY(this->scorer(reader, 1.0f));
    wendex::for_each_pruning(threshold, *scorer, callback);
    return {};
}

const char* top_road_name(TopRoad road) {
    switch (road) {
        case TopRoad::ByRule: return "rule";
        case TopRoad::Pruned: return "pruned";
        case TopRoad::Exhaustive: return "exhaustive";
    }
    return "rule";
}

WendexResult<TopRoad> Weight::top_road(const SegmentReader&, std::size_t) const { return TopRoad::Pruned; }

WendexResult<void> Weight::for_each_top(std::size_t limit, TopRoad road, Score threshold, const SegmentReader& reader,
                                        const std::function<Score(DocId, Score)>& callback) const {
    // top_road is virtual, so a weight with its own rule decides here; the base answer is Pruned.
    if (road == TopRoad::ByRule) road = TRY(top_road(reader, limit));
    // The base loop scores every match of the segment's scorer: the exhaustive road of any weight.
    if (road == TopRoad::Exhaustive) return Weight::for_each_pruning(threshold, reader, callback);
    // Virtual call: a weight that overrides for_each_pruning runs its own loop here, while the
    // qualified call above bypasses it.
    return for_each_pruning(threshold, reader, callback);
}

}  // namespace wendex
