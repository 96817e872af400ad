// SegmentManager: the segment updater's two registries of segments, committed (those of the
// last saved "meta.json", or read at creation) and uncommitted (finished by workers or merges
// since), under one reader-writer lock held only for in-memory work. A segment id is in at most
// one registry. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "wendex/indexer/delete_queue.hpp"

namespace wendex {

enum class SegmentsStatus : std::uint8_t { Committed, Uncommitted };

struct MergeableMetas {
    std::vector<SegmentMeta> committed;
    std::vector<SegmentMeta> uncommitted;
    // Version of the committed registry the lists were taken at.
    std::uint64_t committed_version = 0;
    // False when `committed` was left empty because the registry was still at the version given.
    bool committed_listed = true;
};

class SegmentManager {
public:
    SegmentManager(const std::vector<SegmentMeta>& committed, const DeleteCursor& cursor);

    void add_segment(SegmentEntry entry);
    // Uncommitted entries, then committed ones (copies).
    std::vector<SegmentEntry> all_entries() const;
    // Both registries emptied, then `entries` become the committed ones.
    void commit(std::vector<SegmentEntry> entries);
    void clear();
    // Removes committed segments without any alive document.
    void drop_empty_committed();
    std::vector<SegmentMeta> committed_metas() const;
    // Metas of both registries outside `in_merge`; the committed ones are not copied when the
    // committed registry is still at version `unchanged_since` (each change to it makes a new one).
    MergeableMetas mergeable_metas(const std::set<SegmentId>& in_merge,
                                   std::optional<std::uint64_t> unchanged_since = std::nullopt) const;
    // Copies of the entries, all uncommitted or all committed, in the order of `ids`;
    // InvalidArgument otherwise.
    WendexResult<std::vector<SegmentEntry>> start_merge(const std::vector<SegmentId>& ids) const;
    // Removes the merged segments from the registry holding all of them and adds `merged` there.
    WendexResult<SegmentsStatus> end_merge(const std::vector<SegmentId>& ids, std::optional<SegmentEntry> merged);

private:
    using Registry = std::map<SegmentId, SegmentEntry>;
    static bool contains_all(const Registry& registry, const std::vector<SegmentId>& ids);

    mutable std::shared_mutex mutex_;
    Registry uncommitted_;
    Registry committed_;
    std::uint64_t committed_version_ = 0;
};

}  // namespace wendex
