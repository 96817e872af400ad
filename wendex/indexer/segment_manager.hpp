// SegmentManager: the segment updater's two registries of segments, committed (those of the
// last saved "meta.json", or read at creation) and uncommitted (finished by workers or merges
// since), under one reader-writer lock held only for in-memory work. A segment id is in at most
// one registry. Safe from any thread.
#pragma once

#include <map>
#include <set>
#include <shared_mutex>
#include <vector>

#include "wendex/indexer/delete_queue.hpp"

namespace wendex {

enum class SegmentsStatus : std::uint8_t { Committed, Uncommitted };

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
    std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> mergeable_metas(
        const std::set<SegmentId>& in_merge) const;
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
};

}  // namespace wendex
