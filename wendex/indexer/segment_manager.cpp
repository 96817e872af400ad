// The committed and uncommitted segment registries.
#include "wendex/indexer/segment_manager.hpp"

#include <mutex>

#include "base/log.hpp"

namespace wendex {

namespace {
// Keeps two id-ordered maps of segment entries behind one reader-writer lock: queries copy entries
// out under a shared lock, changes take it exclusively. A merge touches the maps twice:
// start_merge copies its inputs and leaves them registered, and end_merge looks them up again
// before swapping them for the result, since a commit or clear may have come between. Changes to
// the committed map after construction also raise a version number, which lets mergeable_metas
// skip copying a list its caller already has.
constexpr std::string_view kTarget = "wendex::indexer::segment_manager";

std::vector<SegmentId> ids_of(const std::map<SegmentId, SegmentEntry>& registry) {
    std::vector<SegmentId> ids;
    for (const auto& [id, entry] : registry) ids.push_back(id);
    return ids;
}
}  // namespace

SegmentManager::SegmentManager(const std::vector<SegmentMeta>& committed, const DeleteCursor& cursor) {
    for (const SegmentMeta& meta : committed) committed_.emplace(meta.id(), SegmentEntry{meta, cursor, std::nullopt});
}

// True for an empty id list, so both merge methods also require the registry itself to be
// non-empty before they choose it.
bool SegmentManager::contains_all(const Registry& registry, const std::vector<SegmentId>& ids) {
    for (const SegmentId& id : ids) {
        if (!registry.contains(id)) return false;
    }
    return true;
}

void SegmentManager::add_segment(SegmentEntry entry) {
    std::unique_lock lock(mutex_);
    const SegmentId id = entry.meta.id();
    // An entry already uncommitted under this id is replaced. The version stays as it is, because
    // it tracks the committed registry only.
    uncommitted_.insert_or_assign(id, std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::all_entries() const {
    std::shared_lock lock(mutex_);
    std::vector<SegmentEntry> out;
    for (const auto& [id, entry] : uncommitted_) out.push_back(entry);
    for (const auto& [id, entry] : committed_) out.push_back(entry);
    return out;
}

void SegmentManager::commit(std::vector<SegmentEntry> entries) {
    std::unique_lock lock(mutex_);
    uncommitted_.clear();
    committed_.clear();
    ++committed_version_;
    for (auto& entry : entries) {
        const SegmentId id = entry.meta.id();
        committed_.insert_or_assign(id, std::move(entry));
    }
}

void SegmentManager::clear() {
    std::unique_lock lock(mutex_);
    uncommitted_.clear();
    committed_.clear();
    ++committed_version_;
}

void SegmentManager::drop_empty_committed() {
    std::unique_lock lock(mutex_);
    // The version moves only if something was erased, so a caller's earlier committed list stays
    // current after a call that removes nothing.
    if (std::erase_if(committed_, [](const auto& item) { return item.second.meta.num_docs() == 0; }) > 0) {
        ++committed_version_;
    }
}

std::vector<SegmentMeta> SegmentManager::committed_metas() const {
    std::shared_lock lock(mutex_);
    std::vector<SegmentMeta> out;
    for (const auto& [id, entry] : committed_) out.push_back(entry.meta);
    return out;
}

MergeableMetas SegmentManager::mergeable_metas(const std::set<SegmentId>& in_merge,
                                               std::optional<std::uint64_t> unchanged_since) const {
    std::shared_lock lock(mutex_);
    MergeableMetas out;
    out.committed_version = committed_version_;
    // An absent unchanged_since compares unequal to any version, so the list is then filled. At
    // version 3, passing 3 skips the copy, while passing 2 or nothing makes it. The version does
    // not reflect in_merge, so a caller reusing an older list must apply its current in_merge
    // itself.
    out.committed_listed = unchanged_since != committed_version_;
    if (out.committed_listed) {
        for (const auto& [id, entry] : committed_) {
            if (!in_merge.contains(id)) out.committed.push_back(entry.meta);
        }
    }
    for (const auto& [id, entry] : uncommitted_) {
        if (!in_merge.contains(id)) out.uncommitted.push_back(entry.meta);
    }
    return out;
}

WendexResult<std::vector<SegmentEntry>> SegmentManager::start_merge(const std::vector<SegmentId>& ids) const {
    std::shared_lock lock(mutex_);
    const Registry* source = nullptr;
    // Ids split between the two registries match neither and fail below.
    if (!uncommitted_.empty() && contains_all(uncommitted_, ids)) source = &uncommitted_;
    else if (!committed_.empty() && contains_all(committed_, ids)) source = &committed_;
    if (source == nullptr) {
        return base::fail(WendexError::invalid_argument(
            "Merge operation sent for segments that are not all uncommitted or committed."));
    }
    std::vector<SegmentEntry> out;
    for (const SegmentId& id : ids) out.push_back(source->at(id));
    return out;
}

WendexResult<SegmentsStatus> SegmentManager::end_merge(const std::vector<SegmentId>& ids,
                                                       std::optional<SegmentEntry> merged) {
    std::unique_lock lock(mutex_);
    Registry* target = nullptr;
    SegmentsStatus status = SegmentsStatus::Uncommitted;
    // Membership of all ids is settled before anything is erased, so a failed call leaves both
    // registries and the version unchanged.
    if (!uncommitted_.empty() && contains_all(uncommitted_, ids)) {
        target = &uncommitted_;
    } else if (!committed_.empty() && contains_all(committed_, ids)) {
        target = &committed_;
        status = SegmentsStatus::Committed;
        ++committed_version_;
    }
    if (target == nullptr) {
        VLOG_WARN(kTarget, "segment_ids: {}, committed_ids: {}, uncommitted_ids {}", debug_segment_ids(ids),
                  debug_segment_ids(ids_of(committed_)), debug_segment_ids(ids_of(uncommitted_)));
        VLOG_WARN(kTarget, "couldn't find segment in SegmentManager");
        return base::fail(WendexError::invalid_argument(
            "The segments that were merged could not be found in the SegmentManager. This is not "
            "necessarily a bug, and can happen after a rollback for instance."));
    }
    // With no merged entry the inputs are just removed.
    for (const SegmentId& id : ids) target->erase(id);
    if (merged) {
        const SegmentId id = merged->meta.id();
        target->insert_or_assign(id, std::move(*merged));
    }
    return status;
}

}  // namespace wendex
