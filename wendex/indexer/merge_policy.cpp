// The log merge policy.
#include "wendex/indexer/merge_policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace wendex {

namespace {
// Debug form of a float: the shortest round-trip text, with ".0" on whole numbers.
std::string float_debug(double v) {
    // fmt prints a whole double without a fraction, so 1.0 becomes "1" and gets ".0" appended,
    // while 0.75 stays as it is. The "n" in the search set keeps "inf" and "nan" from gaining a
    // suffix.
    std::string text = fmt::format("{}", v);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}
}  // namespace

std::string LogMergePolicy::debug() const {
    return fmt::format(
        "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, "
        "level_log_size: {}, del_docs_ratio_before_merge: {} }}",
        min_num_segments, max_docs_before_merge, min_layer_size, float_debug(level_log_size),
        float_debug(static_cast<double>(del_docs_ratio_before_merge)));
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments) const {
    std::vector<const SegmentMeta*> kept;
    for (const SegmentMeta& meta : segments) {
        // The cap looks at alive documents, so a segment that shrank through deletes can become
        // eligible again.
        if (meta.num_docs() <= max_docs_before_merge) kept.push_back(&meta);
    }
    if (kept.empty()) return {};
    // The order is by max_doc, deleted documents included, while the levels below compare alive
    // counts. Stability keeps equal segments in input order, so the same input gives the same
    // candidates.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const SegmentMeta* a, const SegmentMeta* b) { return a->max_doc() > b->max_doc(); });
    std::vector<std::vector<const SegmentMeta*>> levels;
    double current_max_log_size = std::numeric_limits<double>::max();
    bool first = true;
    for (const SegmentMeta* meta : kept) {
        // Raising small counts to min_layer_size puts them on one level and, while that is above
        // zero, keeps log2 away from 0.
        const double log_size = std::log2(static_cast<double>(std::max(meta->num_docs(), min_layer_size)));
        // A level is measured from the segment that opened it, not from the previous one. With
        // 0.75, a level opened at 100,000 documents (log2 16.61) still takes 60,000 (15.87), but
        // 50,000 (15.61) opens the next.
        if (log_size < current_max_log_size - level_log_size) {
            current_max_log_size = log_size;
            levels.emplace_back();
        } else if (first) {
            // Reached when the first comparison fails, as with an infinite level_log_size; without
            // it levels.back() would run on an empty vector.
            levels.emplace_back();
        }
        first = false;
        levels.back().push_back(meta);
    }
    std::vector<MergeCandidate> out;
    for (const auto& level : levels) {
        bool qualifies = level.size() >= min_num_segments;
        for (const SegmentMeta* meta : level) {
            // An empty segment counts as ratio 0 instead of dividing by zero. One segment over the
            // limit qualifies its whole level, even a level of one, but at the default limit of
            // 1.0 the strict comparison leaves only the segment count to decide.
            const float ratio = meta->max_doc() == 0 ? 0.0f
                                                     : static_cast<float>(meta->num_deleted_docs()) /
                                                           static_cast<float>(meta->max_doc());
            if (ratio > del_docs_ratio_before_merge) qualifies = true;
        }
        if (!qualifies) continue;
        MergeCandidate candidate;
        for (const SegmentMeta* meta : level) candidate.segment_ids.push_back(meta->id());
        out.push_back(std::move(candidate));
    }
    return out;
}

std::string GeometricMergePolicy::debug() const {
    return fmt::format(
        "GeometricMergePolicy {{ tail_docs: {}, tail_segments: {}, size_ratio: {}, large_docs: {}, "
        "max_docs_before_merge: {} }}",
        tail_docs, tail_segments, size_ratio, large_docs, max_docs_before_merge);
}

std::vector<MergeCandidate> GeometricMergePolicy::compute_merge_candidates(
    const std::vector<SegmentMeta>& segments) const {
    std::vector<const SegmentMeta*> kept;
    std::vector<SegmentMeta> large;
    for (const SegmentMeta& meta : segments) {
        // Large segments are split off before the cap is tested; the log policy applies the same
        // cap to them.
        if (meta.num_docs() >= large_docs) large.push_back(meta);
        else if (meta.num_docs() <= max_docs_before_merge) kept.push_back(&meta);
    }
    LogMergePolicy levels;
    levels.max_docs_before_merge = max_docs_before_merge;
    levels.min_layer_size = large_docs;
    std::vector<MergeCandidate> out = levels.compute_merge_candidates(large);
    if (auto small = small_candidate(kept)) out.push_back(std::move(*small));
    return out;
}

std::optional<MergeCandidate> GeometricMergePolicy::small_candidate(std::vector<const SegmentMeta*> kept) const {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const SegmentMeta* a, const SegmentMeta* b) { return a->num_docs() > b->num_docs(); });
    // kept[head_end ..] is the tail.
    std::size_t head_end = kept.size();
    while (head_end > 0 && kept[head_end - 1]->num_docs() < tail_docs) --head_end;
    // If the tail is not due, smaller starts at 0 and the smallest head segment cannot qualify.
    const bool tail_due = kept.size() - head_end >= tail_segments;
    std::uint64_t smaller = 0;  // alive documents of the segments after the one looked at
    if (tail_due) {
        for (std::size_t i = head_end; i < kept.size(); ++i) smaller += kept[i]->num_docs();
    }
    std::size_t first = kept.size();
    // The walk goes from small to large and overwrites first, so the largest qualifying segment
    // wins. With 1000, 900 and four of 25, 900 fails against 8 * 100, but 1000 passes against 8 *
    // 1000 and all six merge.
    for (std::size_t i = head_end; i-- > 0;) {
        if (kept[i]->num_docs() < std::uint64_t{size_ratio} * smaller) first = i;
        smaller += kept[i]->num_docs();
    }
    if (first == kept.size()) {
        if (!tail_due) return std::nullopt;
        first = head_end;
    }
    // Matters when tail_segments is below 2: a lone segment would be merged into itself.
    if (kept.size() - first < 2) return std::nullopt;
    MergeCandidate candidate;
    for (std::size_t i = first; i < kept.size(); ++i) candidate.segment_ids.push_back(kept[i]->id());
    return candidate;
}

}  // namespace wendex
