// Per-segment top-score collection and the merge of the segments' fruits.
#include "wendex/collector/top_score_collector.hpp"

#include "wendex/reader/segment_reader.hpp"

namespace wendex {

// Collects each segment's best documents into an unsorted fruit, then merges the fruits into one
// list, best first. The weight's loop hands each candidate to a callback, whose returned threshold
// tells the loop which score the next ones must beat.
WendexResult<SegmentFruit> collect_segment(std::size_t n, const Weight& weight, const SegmentReader& reader,
                                           std::uint32_t segment_ord, TopRoad road) {
    TopNBuffer<DocId> top(n);
    const std::optional<AliveBitSet>& alive = reader.alive_bitset();
    if (alive) {
        top.set_threshold(kLowestScore);
        Score threshold = kLowestScore;
        TRY(weight.for_each_top(n, road, kLowestScore, reader, [&](DocId doc, Score score) {
            // A deleted document gets the current threshold back unchanged, so it neither takes a
            // buffer place nor raises the bar for live ones.
            if (!alive->is_alive(doc)) return threshold;
            threshold = top.push(score, doc);
            return threshold;
        }));
    } else {
        TRY(weight.for_each_top(n, road, kLowestScore, reader,
                                [&](DocId doc, Score score) { return top.push(score, doc); }));
    }
    SegmentFruit fruit;
    // The buffer can hold up to twice n entries here; into_vec cuts them to n.
    const auto entries = std::move(top).into_vec();
    fruit.reserve(entries.size());
    for (const auto& entry : entries) {
        fruit.push_back({entry.score, DocAddress{segment_ord, entry.key}});
    }
    return fruit;
}

std::vector<ScoredKey<DocAddress>> merge_fruits(std::size_t n, const std::vector<SegmentFruit>& fruits) {
    if (n == 0) return {};
    std::size_t total = 0;
    for (const SegmentFruit& fruit : fruits) total += fruit.size();
    // With n = 2 the capacity is 4: two fruits of 2 are sorted here, while a fifth entry would
    // need the buffer.
    if (total <= top_buffer_capacity(n)) {
        // The buffer would take every entry without a cut: the n best of them all, sorted.
        std::vector<ScoredKey<DocAddress>> result;
        result.reserve(total);
        for (const SegmentFruit& fruit : fruits) result.insert(result.end(), fruit.begin(), fruit.end());
        // Fewer than n entries may exist; the clamp keeps the partial_sort bound inside the
        // vector.
        const auto kept = static_cast<std::ptrdiff_t>(std::min(n, total));
        std::partial_sort(result.begin(), result.begin() + kept, result.end(), BetterFirst{});
        result.resize(static_cast<std::size_t>(kept));
        return result;
    }
    TopNBuffer<DocAddress> top(n);
    for (const SegmentFruit& fruit : fruits) {
        for (const auto& entry : fruit) top.push(entry.score, entry.key);
    }
    auto result = std::move(top).into_vec();
    // into_vec promises no order, so the best-first result needs this sort.
    std::sort(result.begin(), result.end(), BetterFirst{});
    return result;
}

}  // namespace wendex
