// Merge planning: a MergePolicy proposes groups of segments to merge from their metas alone.
// LogMergePolicy groups segments into levels of similar alive size on a log2 scale (segments
// below min_layer_size count as that size, so all small ones share one level) and proposes every
// level holding min_num_segments segments or one whose deleted ratio exceeds
// del_docs_ratio_before_merge; segments above max_docs_before_merge alive documents are never
// proposed. Policies keep no state and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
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

}  // namespace wendex
