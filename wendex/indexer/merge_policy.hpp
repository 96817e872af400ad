// Merge planning: a MergePolicy proposes groups of segments to merge from their metas alone.
// LogMergePolicy groups segments into levels of similar alive size on a log2 scale (segments
// below min_layer_size count as that size, so all small ones share one level) and proposes every
// level holding min_num_segments segments or one whose deleted ratio exceeds
// del_docs_ratio_before_merge; segments above max_docs_before_merge alive documents are never
// proposed. GeometricMergePolicy keeps the segment count small and bounded under a stream of
// tiny segments (one per commit) while rewriting each document only a few times. Policies keep
// no state and may be shared between threads; their candidates depend on the segments given
// alone (the updater does not ask again over segments it found nothing to merge in).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wendex/index/segment_meta.hpp"

namespace wendex {

struct MergeCandidate {
    std::vector<SegmentId> segment_ids;
};

class MergePolicy {
public:
    virtual ~MergePolicy() = default;
    virtual std::string debug() const = 0;
    virtual std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const = 0;
};

class NoMergePolicy final : public MergePolicy {
public:
    std::string debug() const override { return "NoMergePolicy"; }
    std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override {
        return {};
    }
};

class LogMergePolicy final : public MergePolicy {
public:
    std::uint64_t min_num_segments = 8;
    std::uint64_t max_docs_before_merge = 10'000'000;
    std::uint32_t min_layer_size = 10'000;
    double level_log_size = 0.75;
    float del_docs_ratio_before_merge = 1.0f;

    // LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size:
    // 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }
    std::string debug() const override;
    std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override;
};

// For an index committed after every small change: segment sizes (alive documents) below
// large_docs are kept falling geometrically, so a stream of one-document segments leaves about
// log(large_docs / tail_docs) / log(size_ratio + 1) segments of tail_docs or more below
// large_docs, plus fewer than tail_segments smaller ones, and each document is rewritten about
// size_ratio times per level instead of once every min_num_segments commits.
//   - The tail (segments under tail_docs alive documents) is merged once it holds tail_segments
//     segments.
//   - A segment under large_docs is merged together with every smaller one (the tail included)
//     as soon as it holds fewer than size_ratio times their alive documents (the tail's counting
//     only once it is due); of several such segments the largest decides.
//   - Segments of large_docs or more merge as the log policy's levels do (min_layer_size
//     large_docs, eight to a level), so bulk loads, whose segments are large from the start, are
//     not rewritten at every flush.
//   - Segments above max_docs_before_merge alive documents are never proposed.
// Sizes are alive documents, so a segment that lost most of its documents to deletes falls in
// with smaller ones and is merged (which drops the deleted documents) sooner.
class GeometricMergePolicy final : public MergePolicy {
public:
    std::uint32_t tail_docs = 64;
    std::uint32_t tail_segments = 4;
    std::uint32_t size_ratio = 8;
    std::uint32_t large_docs = 50'000;
    std::uint64_t max_docs_before_merge = 10'000'000;

    // GeometricMergePolicy { tail_docs: 64, tail_segments: 4, size_ratio: 8, large_docs: 50000,
    // max_docs_before_merge: 10000000 }
    std::string debug() const override;
    std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override;

private:
    // The candidate among the segments under large_docs, if any.
    std::optional<MergeCandidate> small_candidate(std::vector<const SegmentMeta*> kept) const;
};

}  // namespace wendex
