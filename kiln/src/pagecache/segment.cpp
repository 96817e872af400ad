// Segment accountant and cleaner bookkeeping.
#include "pagecache/segment.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <new>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "fatal.hpp"
#include "file_io.hpp"
#include "pagecache/blob_io.hpp"

namespace kiln {

namespace {
constexpr const char* kTarget = "kiln::pagecache::segment";

// Runs a drain or stabilization where no exception may leave (a holder's release, the log's
// close): a lack of memory becomes an error.
Result<void> without_throwing(const std::function<Result<void>()>& apply) {
    try {
        return apply();
    } catch (const std::bad_alloc&) {
        return base::fail(Error::io_custom(IoErrorKind::OutOfMemory, "out of memory applying the segment accounting"));
    }
}
}  // namespace

// A free segment has no current lsn, at most a previous one, so callers must test is_free first;
// asking a free segment is fatal.
Lsn LogSegment::lsn() const {
    return std::visit(
        [](const auto& s) -> Lsn {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, SegFree>) fatal("called lsn on Segment::Free");
            else return s.lsn;
        },
        v);
}

std::string LogSegment::debug() const {
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, SegFree>)
                return s.previous_lsn ? fmt::format("Free(Some({}))", *s.previous_lsn) : "Free(None)";
            else if constexpr (std::is_same_v<S, SegActive>)
                return fmt::format("Active {{ lsn: {}, rss: {}, pid entries: {} }}", s.lsn, s.rss, s.pids.entries());
            else if constexpr (std::is_same_v<S, SegInactive>)
                return fmt::format("Inactive {{ lsn: {}, rss: {}, pids: {}, max_pids: {}, replaced_pids: {} }}",
                                   s.lsn, s.rss, s.pids.size(), s.max_pids, s.replaced_pids);
            else
                return fmt::format("Draining {{ lsn: {}, max_pids: {}, replaced_pids: {} }}", s.lsn,
                                   s.max_pids, s.replaced_pids);
        },
        v);
}

// ---- page sets -----------------------------------------------------------------------------

std::vector<PageId> PidBag::take_sorted_unique() {
    // A page inserted several times counts once: 4, 2, 4, 7 comes out as 2, 4, 7. The order
    // matters as well, since deactivate_segment feeds the result to std::set_difference, which
    // needs sorted input.
    std::vector<PageId> out = std::move(pids_);
    // A moved-from vector holds an unspecified value; the clear makes the bag certainly empty.
    pids_.clear();
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Subtracts the erased pages from the base list in one pass. The base list must already be sorted;
// the erased list is sorted in a copy because the method is const. Repeats in the erased list do
// no harm: pages 2, 4, 7 with 7, 2, 7 erased leave 4.
std::vector<PageId> ShrinkingPidSet::live_sorted() const {
    std::vector<PageId> gone = erased_;
    std::sort(gone.begin(), gone.end());
    std::vector<PageId> out;
    out.reserve(pids_.size());
    std::set_difference(pids_.begin(), pids_.end(), gone.begin(), gone.end(), std::back_inserter(out));
    return out;
}

std::set<PageId> ShrinkingPidSet::live() const {
    const std::vector<PageId> sorted = live_sorted();
    return std::set<PageId>(sorted.begin(), sorted.end());
}

// ---- SegmentCleaner ------------------------------------------------------------------------

void SegmentCleaner::publish_locked() {
    // The caller holds mu_. These atomics mirror the map so that a reader can skip the lock; they
    // are hints, and the map under the mutex is what decides.
    has_entries_.store(!inner_.empty(), std::memory_order_relaxed);
    segments_.store(inner_.size(), std::memory_order_relaxed);
}

// Takes over the pages still to be moved out of a draining segment. An offset may be present just
// once, so the accountant must have removed the old entry, as free_segment does, before the same
// slot can drain again. The set may be empty; pop then discards the entry.
void SegmentCleaner::add(LogOffset offset, std::set<PageId> pids) {
    {
        std::lock_guard lock(mu_);
        auto [it, inserted] = inner_.emplace(offset, std::move(pids));
        if (!inserted) fatal("assertion failed: prev.is_none()");
        ++added_count_;
        publish_locked();
    }
    added_.notify_all();
}

void SegmentCleaner::put_back(PageId pid, LogOffset offset) {
    {
        std::lock_guard lock(mu_);
        auto it = inner_.find(offset);
        // The segment may have been freed, or its emptied entry dropped by pop, since the page was
        // taken out. Inserting the page anyway would recreate an entry for a segment that may
        // already hold something else.
        if (it == inner_.end()) return;
        it->second.insert(pid);
        publish_locked();
    }
    added_.notify_all();
}

void SegmentCleaner::remove(LogOffset offset) {
    std::lock_guard lock(mu_);
    inner_.erase(offset);
    publish_locked();
}

// Hands out the lowest page id of the lowest segment offset, so segments near the front of the
// file empty first. Taking the last page leaves an empty set behind, which a later pop erases;
// until then put_back can still find the segment.
std::optional<std::pair<PageId, LogOffset>> SegmentCleaner::pop() {
    // Keeps idle callers off the mutex. The relaxed read may be slightly stale, in which case the
    // caller finds nothing this time and gets the page on a later call.
    if (!has_entries_.load(std::memory_order_relaxed)) return std::nullopt;
    std::lock_guard lock(mu_);
    for (auto it = inner_.begin(); it != inner_.end();) {
        if (it->second.empty()) {
            it = inner_.erase(it);
            publish_locked();
            continue;
        }
        PageId pid = *it->second.begin();
        it->second.erase(it->second.begin());
        return std::make_pair(pid, it->first);
    }
    return std::nullopt;
}

void SegmentCleaner::wait_for_pages(const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    // Wakes for any entry, even one whose page set is empty, so a caller can return from here and
    // still get nothing from pop.
    added_.wait(lock, [&] { return !inner_.empty() || stop.load(std::memory_order_acquire); });
}

void SegmentCleaner::wait_for_stop(const std::atomic<bool>& stop, std::chrono::milliseconds period) {
    std::unique_lock lock(mu_);
    // New segments also signal this condition variable, but the predicate looks at the stop flag
    // alone, so they do not cut the pause short.
    added_.wait_for(lock, period, [&] { return stop.load(std::memory_order_acquire); });
}

// Lets segments pile up before cleaning starts. It returns once count segments are waiting, on
// stop, or when a whole quiet period passes without a new one. With count 4 and quiet 100 ms,
// additions at 50 ms and 120 ms to an empty cleaner each restart the period, and the wait ends at
// 220 ms with two segments.
void SegmentCleaner::wait_for_backlog(const std::atomic<bool>& stop, std::size_t count,
                                      std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu_);
    while (inner_.size() < count && !stop.load(std::memory_order_acquire)) {
        // Compares the running number of additions and not the map's size, which pop and remove
        // can lower while segments arrive. Pages put back do not count as additions, so they do
        // not extend the wait.
        const std::uint64_t seen = added_count_;
        const bool more = added_.wait_for(
            lock, quiet, [&] { return added_count_ != seen || stop.load(std::memory_order_acquire); });
        if (!more) return;
    }
}

void SegmentCleaner::wake_all() {
    { std::lock_guard lock(mu_); }  // a waiter between its check and its sleep sees the stop
    added_.notify_all();
}

std::map<LogOffset, std::set<PageId>> SegmentCleaner::contents() const {
    std::lock_guard lock(mu_);
    return inner_;
}

// ---- SegmentAccountant ---------------------------------------------------------------------

void SegmentAccountant::ensure_segment(std::size_t index) {
    if (segments_.size() <= index) segments_.resize(index + 1);
}

// Rebuilds the accounting from a recovered snapshot in a fixed order: size the table from the
// file, mark the tail segment active, charge each page's fragments to their segments, then raise
// the tip and free what stayed unclaimed. A segment counts as free only because no fragment and no
// active tail claimed it, so freeing must come after all pages are added.
Result<SegmentAccountant> SegmentAccountant::start(RunningConfig config, const Snapshot& snapshot,
                                                   std::shared_ptr<SegmentCleaner> cleaner) {
    SegmentAccountant sa(std::move(config), std::move(cleaner));
    const std::uint64_t S = sa.seg_size();
    std::uint64_t file_len = TRY(sa.config_.file->len());
    // Rounds up so that a partly written last segment gets an entry: a file of 1300 bytes with
    // segments of 512 gives 3.
    sa.segments_.resize(static_cast<std::size_t>((file_len + S - 1) / S));

    if (snapshot.active_segment) {
        std::size_t idx = sa.index_of(*snapshot.active_segment);
        // The active segment may start exactly at the end of the file, before anything was written
        // to it, so one entry is appended. A position further out would leave a gap that the file
        // cannot explain, and is reported as corruption.
        if (idx == sa.segments_.size()) {
            sa.segments_.emplace_back();
        } else if (idx > sa.segments_.size()) {
            VLOG_ERROR(kTarget, "failed to properly initialize segments, suspected disk corruption");
            return base::fail(Error::corruption());
        }
        Lsn stable = snapshot.stable_lsn.value_or(0);
        Lsn base = sa.base_lsn(stable);
        VLOG_TRACE(kTarget, "setting segment for tip_lid {} to stable_lsn {}", *snapshot.active_segment, base);
        // Marked active even if no page lies in it, or the free pass below would put the log's
        // current tail on the free list.
        if (sa.segments_[idx].is_free()) sa.segments_[idx].v = SegActive{.lsn = base};
    }

    for (std::size_t pid = 0; pid < snapshot.pt.size(); ++pid) {
        const auto& state = snapshot.pt[pid].v;
        if (auto* present = std::get_if<PageState::Present>(&state)) {
            TRY(sa.recovery_add(pid, present->base.lsn, present->base.size, present->base.pointer.offset, file_len));
            // Each fragment is charged on its own, so a page spread over three segments keeps all
            // three from being freed.
            for (const auto& f : present->frags) TRY(sa.recovery_add(pid, f.lsn, f.size, f.pointer.offset, file_len));
        } else if (auto* freed = std::get_if<PageState::Free>(&state)) {
            TRY(sa.recovery_add(pid, freed->lsn, 32, freed->pointer.offset, file_len));
        } else {
            // Each id below the table's size must be either present or freed by the time recovery
            // hands the snapshot over.
            fatal("tried to recover pagestate from a Uninitialized");
        }
    }

    // Collected first and freed afterwards, because free_segment insists on an offset below the
    // tip and may itself lower the tip, so the tip has to be final before the first call.
    std::vector<LogOffset> free_offsets;
    for (std::size_t i = 0; i < sa.segments_.size(); ++i) {
        LogOffset offset = i * S;
        if (offset >= sa.tip_) {
            sa.tip_ = offset + S;
            VLOG_TRACE(kTarget, "raised self.tip to {} during SA initialization", sa.tip_);
        }
        if (sa.segments_[i].is_free()) free_offsets.push_back(offset);
    }

    // A free segment keeps whatever it held: nothing reads it before the log reuses it. Its
    // header, if valid, names an lsn below the stable lsn recovery has just recorded in the
    // snapshot, so later scans skip it; the log writes a reused slot's new header, synced,
    // before any of its messages; and a message left over from the slot's former segment
    // carries that segment's number, which a read of the new one rejects. (Torn segments past
    // the end of the log, which do hold lsns above it, are zeroed by recovery.)
    for (LogOffset offset : free_offsets) TRY(sa.free_segment(offset));
    // Cuts queued by the frees above finish before the accountant is handed out, so the log does
    // not start on a file that is still shrinking. A failed cut is logged and does not stop the
    // start.
    sa.wait_for_truncations();

    // Maps each live segment's lsn to its file offset. Slots are reused, so lsn order and file
    // order differ, and stabilize needs the former.
    for (std::size_t i = 0; i < sa.segments_.size(); ++i)
        if (!sa.segments_[i].is_free()) sa.ordering_[sa.segments_[i].lsn()] = i * S;
    if (!sa.free_.empty() && sa.tip_ <= *sa.free_.rbegin())
        fatal(fmt::format("expected recovered tip {} to be above max item in recovered free list {}",
                          sa.tip_, fmt::join(sa.free_, ", ")));
    VLOG_DEBUG(kTarget, "SA starting with tip {} stable {} free {}", sa.tip_,
               snapshot.stable_lsn.value_or(-1), fmt::join(sa.free_, ", "));
    return sa;
}

// Runs the cut at most once, whoever comes first: the queued pool item, a waiter, or a canceller.
// The first caller moves the state from Queued to Running and does the work; later callers block
// until Done and share its outcome. A waiter therefore never depends on the pool getting round to
// the item.
Result<void> TailTruncation::settle(bool cancel) {
    std::unique_lock lock(mu_);
    if (state_ == State::Queued) {
        state_ = State::Running;
        // The file work runs unlocked. Running already keeps others out, and they sleep on the
        // condition variable.
        lock.unlock();
        Result<void> outcome;
        // A cancelled cut skips the file work and finishes as a success, so the pool item that
        // runs later finds Done and leaves the file alone.
        if (!cancel) {
            VLOG_DEBUG(kTarget, "truncating file to length {}", new_len_);
            outcome = file_->shrink_to(new_len_);
            if (outcome) outcome = file_->sync_all();
        }
        lock.lock();
        // The queued item may run long after the waiter went on (or never, when the waiter ran
        // it): it must not keep the data file, and with it the file's lock, open.
        file_.reset();
        state_ = State::Done;
        outcome_ = outcome;
        done_.notify_all();
        return outcome;
    }
    done_.wait(lock, [&] { return state_ == State::Done; });
    return outcome_;
}

void SegmentAccountant::wait_for_truncations() {
    // Each entry is settled here even if its pool item has not started, so this works when the
    // pool is busy.
    auto pending = std::move(async_truncations_);
    async_truncations_.clear();
    for (auto& [len, truncation] : pending)
        if (auto r = truncation->settle(false); !r)
            VLOG_ERROR(kTarget, "failed to shrink file: {}", r.error().debug());
}

// Charges one recovered fragment to its segment after checking it. The values come from disk, so a
// mismatch is returned as corruption here, before it can reach the fatal checks in insert_pid.
Result<void> SegmentAccountant::recovery_add(PageId pid, Lsn lsn, std::uint64_t size, LogOffset offset,
                                             std::uint64_t file_len) {
    Lsn base = base_lsn(lsn);
    const std::uint64_t S = seg_size();
    // A message sits at the same distance from its segment's start in lsn as in the file. With
    // segments of 512, lsn 1600 fits offset 64 because both leave 64; offset 100 would be
    // rejected.
    if (offset >= file_len || lsn < 0 || static_cast<std::uint64_t>(lsn) % S != offset % S) {
        VLOG_ERROR(kTarget, "the snapshot places pid {} at lsn {} offset {}, which the data file of {} bytes cannot hold",
                   pid, lsn, offset, file_len);
        return base::fail(Error::corruption(DiskPtr::inline_at(offset)));
    }
    std::size_t idx = index_of(offset);
    ensure_segment(idx);
    // One slot holds one segment's lsns at a time, so two fragments that imply different base lsns
    // for it cannot both be right.
    if (const auto* active = std::get_if<SegActive>(&segments_[idx].v); active && active->lsn != base) {
        VLOG_ERROR(kTarget, "the snapshot places pid {} at lsn {} in segment {}, which holds lsn {}", pid, lsn,
                   offset / S, active->lsn);
        return base::fail(Error::corruption(DiskPtr::inline_at(offset)));
    }
    VLOG_TRACE(kTarget, "adding lsn: {} lid: {} sz: {} for pid {} to segment {} during SA recovery",
               lsn, offset, size, pid, idx);
    if (segments_[idx].is_free()) {
        VLOG_TRACE(kTarget, "(snapshot) recovering segment with base lsn {}", base);
        VLOG_TRACE(kTarget, "setting Segment to Active with new lsn {}", base);
        segments_[idx].v = SegActive{.lsn = base};
    }
    insert_pid(idx, pid, base, size);
    return {};
}

// Picks the slot for the segment starting at lsn: the lowest free offset if there is one, else new
// space at the tip. Reusing low slots first keeps the file short and leaves the tail free to be
// cut.
Result<LogOffset> SegmentAccountant::next(Lsn lsn) {
    const std::uint64_t S = seg_size();
    if (lsn % static_cast<Lsn>(S) != 0) fatal("unaligned Lsn provided to next!");
    VLOG_TRACE(kTarget, "evaluating free list {} in SA::next", fmt::join(free_, ", "));
    LogOffset offset;
    if (!free_.empty()) {
        offset = *free_.begin();
        free_.erase(free_.begin());
    } else {
        // Space at or above the tip may still be cut away by a pending truncation: one not yet
        // started is cancelled (the space is wanted again), a running one is waited for.
        for (auto it = async_truncations_.lower_bound(tip_); it != async_truncations_.end();) {
            if (auto r = it->second->settle(true); !r)
                VLOG_ERROR(kTarget, "failed to shrink file: {}", r.error().debug());
            // Settled cuts must leave the map, as free_segment treats a second cut to the same
            // length as fatal.
            it = async_truncations_.erase(it);
        }
        offset = tip_;
        tip_ += S;
        VLOG_TRACE(kTarget, "advancing file tip from {} to {}", offset, tip_);
    }
    std::size_t idx = index_of(offset);
    ensure_segment(idx);
    VLOG_TRACE(kTarget, "setting Segment to Active with new lsn {}", lsn);
    // Slots cut off the tail keep their free entry in the table, so growing over them again passes
    // this check.
    if (!segments_[idx].is_free()) fatal("assertion failed: self.is_free()");
    segments_[idx].v = SegActive{.lsn = lsn};
    ordering_[lsn] = offset;
    VLOG_DEBUG(kTarget, "segment accountant returning offset: {} for lsn {} on deck: {}", offset, lsn,
               fmt::join(free_, ", "));
    // New space is taken only when no slot is free, while the lsn advances with each segment, so a
    // file offset cannot overtake the lsn stored there.
    if (lsn < static_cast<Lsn>(offset))
        fatal(fmt::format("lsn {} should always be greater than or equal to lid {}", lsn, offset));
    return offset;
}

// Adds a fragment to an active segment, the one state that accepts new pages. The base lsn must
// match, or the bytes would be charged to a later user of the same slot. A page may be added
// repeatedly; its bytes add up, and the duplicates go at deactivation.
void SegmentAccountant::insert_pid(std::size_t index, PageId pid, Lsn base, std::uint64_t size) {
    auto* active = std::get_if<SegActive>(&segments_[index].v);
    if (!active) fatal(fmt::format("called insert_pid on {}", segments_[index].debug()));
    if (active->lsn != base)
        fatal(fmt::format("insert_pid specified lsn {} for pid {} in segment {}", base, pid,
                          segments_[index].debug()));
    active->pids.insert(pid);
    active->rss += size;
}

void SegmentAccountant::mark_link(PageId pid, const CacheInfo& cache_info) {
    VLOG_TRACE(kTarget, "mark_link pid {} at cache info {} lsn {}", pid, cache_info.pointer.debug(),
               cache_info.lsn);
    std::size_t idx = index_of(cache_info.pointer.offset);
    ensure_segment(idx);
    Lsn base = base_lsn(cache_info.lsn);
    Lsn actual = segments_[idx].lsn();
    if (actual != base)
        fatal(fmt::format(
            "segment somehow got reused by the time a link was marked on it. expected lsn: {} "
            "actual: {}",
            base, actual));
    insert_pid(idx, pid, base, cache_info.log_size);
}

// Index names the segment that holds the replacement, not the one that referred to the blob. While
// it is active, the replacement may not be stable yet, so the file is kept until
// deactivate_segment; after that it can be deleted at once.
void SegmentAccountant::remove_blob(std::size_t index, Lsn blob_lsn) {
    auto& seg = segments_[index];
    if (auto* active = std::get_if<SegActive>(&seg.v)) {
        active->deferred_rm_blob.insert(blob_lsn);
    } else if (seg.is_inactive() || seg.is_draining()) {
        VLOG_TRACE(kTarget,
                   "directly removing blob {} that was referred-to in a segment that has already "
                   "been marked as Inactive or Draining.",
                   blob_lsn);
        remove_blob_file(*config_, blob_lsn);
    } else {
        fatal("remove_blob called on a Free Segment");
    }
}

// Takes size bytes of a page out of a segment because a newer version lies in the segment with lsn
// replacement. The effect depends on the state: an active segment just notes it for later, an
// inactive one drops page and bytes now, and a draining one only counts pages, since its fill no
// longer matters.
void SegmentAccountant::remove_pid(std::size_t index, PageId pid, Lsn replacement, std::uint64_t size) {
    auto& seg = segments_[index];
    std::visit(
        [&](auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, SegFree>) {
                fatal(fmt::format("called remove pid {} on Segment::Free", pid));
            } else if constexpr (std::is_same_v<S, SegActive>) {
                if (s.lsn > replacement) fatal("assertion failed: active.lsn <= replacement_lsn");
                // If the replacement lies in this same segment, the page still lives here: its old
                // bytes are dead, but it must not count as moved out, or the segment could be
                // freed under the new version.
                if (s.lsn != replacement) s.deferred_replaced_pids.insert(pid);
                s.deferred_replaced_rss += size;
                // Remembers the newest segment holding a replacement. This segment may not be
                // reused before that one is deactivated, or a crash could lose both versions.
                s.latest_replacement_lsn = std::max(s.latest_replacement_lsn, replacement);
            } else if constexpr (std::is_same_v<S, SegInactive>) {
                if (s.lsn > replacement) fatal("assertion failed: *lsn <= replacement_lsn");
                if (s.lsn != replacement) {
                    s.pids.erase(pid);
                    s.replaced_pids += 1;
                }
                if (s.rss < size) fatal("segment rss underflow");
                s.rss -= size;
                s.latest_replacement_lsn = std::max(s.latest_replacement_lsn, replacement);
            } else {
                if (s.lsn > replacement) fatal("assertion failed: *lsn <= replacement_lsn");
                if (s.lsn != replacement) s.replaced_pids += 1;
                s.latest_replacement_lsn = std::max(s.latest_replacement_lsn, replacement);
            }
        },
        seg.v);
}

Result<void> SegmentAccountant::mark_replace(PageId pid, Lsn lsn,
                                             std::span<const CacheInfo> old_cache_infos,
                                             const CacheInfo& new_cache_info) {
    // The new fragment is linked first, so when old and new share a segment, the new bytes are
    // counted before the old ones are taken off.
    mark_link(pid, new_cache_info);
    VLOG_TRACE(kTarget, "mark_replace pid {} from {} cache infos to cache info {} with lsn {}", pid,
               old_cache_infos.size(), new_cache_info.pointer.debug(), lsn);
    std::size_t new_idx = index_of(new_cache_info.pointer.offset);
    const bool single_blob = old_cache_infos.size() == 1 && old_cache_infos[0].pointer.is_blob();
    // A single old fragment that is a blob queues no removal. In the other cases each old blob is
    // handed to the segment that holds the new version.
    if (!single_blob) {
        for (const auto& old : old_cache_infos) {
            if (old.pointer.is_blob()) {
                VLOG_TRACE(kTarget, "queueing blob removal for {} in our own segment", old.pointer.blob_lsn);
                remove_blob(new_idx, old.pointer.blob_lsn);
            }
        }
    }
    // Each segment the old fragments lie in loses their bytes, once per segment. A page has a
    // handful of fragments, so the segments are summed by a scan instead of in a map (an
    // allocation per replace).
    Lsn replacement = base_lsn(lsn);
    // With segments of 512, old fragments at offsets 100, 700 and 200 of 40, 30 and 20 bytes give
    // two removals: 60 bytes from segment 0 and 30 from segment 1. The third fragment is skipped
    // as already summed. Calling remove_pid per fragment would count the page as replaced twice.
    for (std::size_t i = 0; i < old_cache_infos.size(); ++i) {
        const std::size_t idx = index_of(old_cache_infos[i].pointer.offset);
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = index_of(old_cache_infos[j].pointer.offset) == idx;
        if (seen) continue;
        std::uint64_t size = 0;
        for (std::size_t j = i; j < old_cache_infos.size(); ++j)
            if (index_of(old_cache_infos[j].pointer.offset) == idx) size += old_cache_infos[j].log_size;
        VLOG_TRACE(kTarget, "removing pid {} at lsn {} from segment {}", pid, lsn, segments_[idx].debug());
        remove_pid(idx, pid, replacement, size);
        // Losing bytes may push the segment below the cleaning threshold, or this page may have
        // been the last one it waited for.
        TRY(possibly_clean_or_free_segment(idx, new_cache_info.lsn));
    }
    return {};
}

// Gives the segment's remaining pages to the cleaner, which has to move each one out before the
// slot can be freed. The counters carry over, so pages replaced earlier still count towards
// max_pids.
void SegmentAccountant::inactive_to_draining(std::size_t index, Lsn lsn) {
    auto& seg = segments_[index];
    VLOG_TRACE(kTarget, "setting Segment with lsn {} to Draining", lsn);
    auto* inactive = std::get_if<SegInactive>(&seg.v);
    if (!inactive) fatal(fmt::format("called inactive_to_draining on {}", seg.debug()));
    if (lsn < inactive->lsn) fatal("assertion failed: lsn >= inactive.lsn");
    // Copied out first: the assignment below destroys the inactive state that holds the list.
    std::set<PageId> pids = inactive->pids.live();
    seg.v = SegDraining{inactive->lsn, inactive->max_pids, inactive->replaced_pids,
                        inactive->latest_replacement_lsn};
    to_clean_->add(index * seg_size(), std::move(pids));
}

// Moves a segment as far along as its counters allow, which can be two steps in one call: an
// inactive segment whose pages were all replaced starts draining and is freed straight away. The
// integer division sets the limit: in a segment of 512 bytes, 261 live bytes give 50 and start
// draining, 262 give 51 and do not.
Result<void> SegmentAccountant::possibly_clean_or_free_segment(std::size_t index, Lsn lsn) {
    auto& seg = segments_[index];
    if (auto* inactive = std::get_if<SegInactive>(&seg.v);
        inactive && inactive->rss * 100 / seg_size() < 51) {
        VLOG_TRACE(kTarget, "SA inserting {} into to_clean from possibly_clean_or_free_segment",
                   index * seg_size());
        inactive_to_draining(index, lsn);
    }
    if (seg.is_free()) fatal("called lsn on Segment::Free");
    auto* draining = std::get_if<SegDraining>(&seg.v);
    // Each page ever linked here must have been replaced by a version in another segment.
    if (!draining || draining->replaced_pids != draining->max_pids) return {};

    VLOG_TRACE(kTarget, "setting Segment with lsn {} to Free", lsn);
    if (lsn < draining->lsn) fatal("assertion failed: lsn >= old_lsn");
    Lsn replacement_lsn = draining->latest_replacement_lsn;
    Lsn old_lsn = draining->lsn;
    // The old lsn stays with the free state so that free_segment can later drop the ordering
    // entry. The slot is not on the free list yet, so next cannot hand it out.
    seg.v = SegFree{old_lsn};

    // A segment that never had a page replaced (or whose replacing segment was itself freed)
    // has no ordering entry to wait for: nothing written after it can still be in flight.
    auto it = ordering_.find(replacement_lsn);
    SegActive* active = nullptr;
    if (it != ordering_.end()) active = std::get_if<SegActive>(&segments_[index_of(it->second)].v);
    else if (replacement_lsn > max_stabilized_lsn_) fatal("no entry found for key");
    if (active) {
        VLOG_TRACE(kTarget, "deferring free of segment {} in possibly_clean_or_free_segment",
                   index * seg_size());
        // Stored by lsn, which deactivate_segment looks up in ordering_. That entry has to survive
        // until then, and free_segment is what erases it.
        active->can_free_upon_deactivation.insert(old_lsn);
        return {};
    }
    if (replacement_lsn > max_stabilized_lsn_)
        fatal("assertion failed: replacement_lsn <= self.max_stabilized_lsn");
    return free_segment(index * seg_size());
}

// Puts a slot that is already in the free state on the free list, and then cuts free segments off
// the file's tail. The cleaner's entry goes first, so that no page is popped for a slot about to
// be reused.
Result<void> SegmentAccountant::free_segment(LogOffset offset) {
    const std::uint64_t S = seg_size();
    VLOG_DEBUG(kTarget, "freeing segment {}", offset);
    VLOG_TRACE(kTarget, "free list before free {}", fmt::join(free_, ", "));
    to_clean_->remove(offset);
    if (offset >= tip_)
        fatal(fmt::format("freed a segment at {} above our current file tip {}, please report this bug!",
                          offset, tip_));
    std::size_t idx = index_of(offset);
    auto* freed = std::get_if<SegFree>(&segments_[idx].v);
    if (!freed) fatal("assertion failed: self.segments[idx].is_free()");
    if (free_.contains(offset)) fatal("double-free of a segment occurred");
    free_.insert(offset);
    if (freed->previous_lsn) {
        VLOG_TRACE(kTarget, "removing segment {} with lsn {} from ordering", offset, *freed->previous_lsn);
        ordering_.erase(*freed->previous_lsn);
    }

    // Cuts one segment at a time while the last one is free, but keeps at least one free slot for
    // the next segment. With segments of 512, a tip of 2048 and 512, 1024 and 1536 free, it queues
    // cuts to 1536 and 1024 and stops with 512 free.
    while (tip_ != 0 && free_.size() >= 2 && free_.contains(tip_ - S)) {
        LogOffset new_len = tip_ - S;
        free_.erase(new_len);
        VLOG_TRACE(kTarget, "asynchronously truncating file to length {}", new_len);
        if (new_len % S != 0) fatal("new length must be io-buf-len aligned");
        // Lowered before the cut runs, so next already treats the space as gone and settles the
        // pending cut before using it again.
        tip_ = new_len;
        auto truncation = std::make_shared<TailTruncation>(config_.file, new_len);
        auto [it, inserted] = async_truncations_.emplace(new_len, truncation);
        if (!inserted)
            fatal(fmt::format("somehow segment {} was truncated before the previous truncation completed",
                              new_len));
        // The item shares ownership of the truncation, so it may run after the map entry is gone;
        // by then it usually finds the work done.
        TRY(threadpool::spawn_item([truncation] {
            if (auto r = truncation->settle(false); !r)
                VLOG_ERROR(kTarget, "failed to shrink file: {}", r.error().debug());
        }));
    }
    return {};
}

// Ends a segment's active life once the log is stable beyond it. The removals deferred while it
// was active are applied in one go, the segments waiting for it are freed, and then it is checked
// for draining itself.
Result<void> SegmentAccountant::deactivate_segment(Lsn lsn) {
    auto it = ordering_.find(lsn);
    if (it == ordering_.end()) fatal("no entry found for key");
    LogOffset offset = it->second;
    std::size_t idx = index_of(offset);
    VLOG_TRACE(kTarget, "deactivating segment with lid {} lsn {}: {}", offset, lsn, segments_[idx].debug());

    if (auto* active = std::get_if<SegActive>(&segments_[idx].v)) {
        VLOG_TRACE(kTarget, "setting Segment with lsn {} to Inactive", lsn);
        if (lsn < active->lsn) fatal("assertion failed: lsn >= active.lsn");
        for (Lsn blob : active->deferred_rm_blob) {
            VLOG_TRACE(kTarget, "removing blob {} while transitioning segment lsn {} to Inactive", blob, lsn);
            remove_blob_file(*config_, blob);
        }
        // The replaced bytes were linked here earlier, so they cannot exceed the total; an
        // unsigned underflow would make the segment look full for good.
        if (active->rss < active->deferred_replaced_rss) fatal("deferred_replaced_rss underflow");
        SegInactive inactive;
        inactive.lsn = active->lsn;
        inactive.rss = active->rss - active->deferred_replaced_rss;
        const std::vector<PageId> pids = active->pids.take_sorted_unique();
        const std::vector<PageId> replaced = active->deferred_replaced_pids.take_sorted_unique();
        // If pages 2, 4 and 7 were written here and 4 was replaced from a later segment, max_pids
        // is 3, replaced_pids is 1 and the live pages are 2 and 7. Two more replacements then
        // bring the counters level.
        inactive.max_pids = pids.size();
        inactive.replaced_pids = replaced.size();
        inactive.latest_replacement_lsn = active->latest_replacement_lsn;
        std::vector<PageId> live;
        live.reserve(pids.size());
        std::set_difference(pids.begin(), pids.end(), replaced.begin(), replaced.end(), std::back_inserter(live));
        inactive.pids = ShrinkingPidSet(std::move(live));
        // Moved out beforehand, because assigning the inactive state destroys the active one and
        // leaves the pointer dangling.
        auto can_free = std::move(active->can_free_upon_deactivation);
        segments_[idx].v = std::move(inactive);
        // The replacements that emptied these segments lie in this one and are now stable, so the
        // old copies are no longer needed.
        for (Lsn other : can_free) {
            auto o = ordering_.find(other);
            if (o == ordering_.end()) fatal("no entry found for key");
            if (o->second == offset) fatal("a segment cannot free itself upon its own deactivation");
            TRY(free_segment(o->second));
        }
    }

    TRY(possibly_clean_or_free_segment(idx, lsn));

    // Counted after the step above, so this segment appears in its new state. The tail rule below
    // needs at least 6 inactive segments and half the total free: with 6 inactive, 7 free gives
    // 700 / 14 = 50 and applies, while 6 free gives 600 / 13 = 46 and does not.
    std::size_t n_free = 0, n_inactive = 0;
    std::optional<std::size_t> last_inactive;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (segments_[i].is_free()) ++n_free;
        if (segments_[i].is_inactive()) {
            ++n_inactive;
            // The scan goes upward, so this ends as the highest inactive segment.
            last_inactive = i;
        }
    }
    // Tail pressure moves the last live segment toward the front so that the file's tail can be
    // cut. Only a segment with nothing but free segments above it is moved: with a draining or
    // active segment above it, moving it frees no tail, and the cleaner, which serves the lowest
    // segments first, would keep moving freshly written segments while the higher ones wait,
    // rewriting the whole database over and over on an idle engine.
    if (n_inactive >= 6 && n_free * 100 / (n_free + n_inactive + 1) >= 50) {
        bool tail_above_free = true;
        for (std::size_t i = *last_inactive + 1; i < segments_.size() && tail_above_free; ++i)
            tail_above_free = segments_[i].is_free();
        if (tail_above_free) inactive_to_draining(*last_inactive, lsn);
    }
    return {};
}

// Deactivates the segments that the stable lsn has passed completely, oldest first. The segment
// containing stable_lsn is still being filled, so the limit is the one before it: with segments of
// 512, stable_lsn 1600 lies in the segment at 1536, and those up to lsn 1024 are deactivated. A
// limit no higher than the last one changes nothing.
Result<void> SegmentAccountant::stabilize(Lsn stable_lsn) {
    const Lsn S = static_cast<Lsn>(seg_size());
    Lsn normalized = S * (stable_lsn / S - 1);
    VLOG_TRACE(kTarget, "stabilize({}), normalized: {}, last: {}", stable_lsn, normalized, max_stabilized_lsn_);
    if (normalized <= max_stabilized_lsn_) {
        VLOG_TRACE(kTarget, "expected stabilization lsn {} to be greater than the previous value of {}",
                   normalized, max_stabilized_lsn_);
        return {};
    }
    // Gathered before any is processed, since deactivation can free segments and erase entries
    // from the map being walked.
    std::vector<Lsn> to_deactivate;
    for (auto it = ordering_.upper_bound(max_stabilized_lsn_); it != ordering_.end() && it->first <= normalized; ++it)
        to_deactivate.push_back(it->first);
    // Raised first, because possibly_clean_or_free_segment compares replacement lsns with it
    // during the calls below.
    max_stabilized_lsn_ = normalized;
    for (Lsn lsn : to_deactivate) TRY(deactivate_segment(lsn));
    return {};
}

// ---- SharedAccountant ----------------------------------------------------------------------

SharedAccountant::~SharedAccountant() {
    // Operations still queued are deleted without being applied.
    DeferredOp* op = deferred_.exchange(nullptr);
    while (op) {
        DeferredOp* next = op->next;
        delete op;
        op = next;
    }
}

// Lock-free push for threads that did not get the mutex. The release order makes the operation's
// fields visible to the thread that takes the list with acquire in drain_locked.
void SharedAccountant::push(DeferredOp* op) {
    DeferredOp* head = deferred_.load(std::memory_order_relaxed);
    do {
        op->next = head;
    } while (!deferred_.compare_exchange_weak(head, op, std::memory_order_release,
                                              std::memory_order_relaxed));
}

Result<void> SharedAccountant::drain_locked() {
    // Nodes are never read by pushers after the swap, so they are freed here at once.
    DeferredOp* op = deferred_.exchange(nullptr, std::memory_order_acquire);
    Result<void> outcome;
    // The list comes back newest first. After a failure the remaining operations are still walked,
    // but only to be deleted.
    while (op) {
        DeferredOp* next = op->next;
        if (outcome) {
            if (op->is_replace)
                outcome = sa_.mark_replace(op->pid, op->lsn, op->old_cache_infos, op->new_cache_info);
            else
                sa_.mark_link(op->pid, op->new_cache_info);
        }
        delete op;
        op = next;
    }
    return outcome;
}

Result<void> SharedAccountant::drain_and_stabilize(Lsn stable_lsn) {
    Holder holder(*this);
    // Draining comes first: a deferred link into a segment about to be deactivated would otherwise
    // find it no longer active, which is fatal in insert_pid.
    TRY(drain_locked());
    return sa_.stabilize(stable_lsn);
}

Result<void> SharedAccountant::request_stabilize(Lsn stable_lsn) {
    // Keeps the highest request: after 4096, a late call with 2048 changes nothing. A failed
    // exchange reloads cur, so the loop ends once someone else has stored a value at least as
    // high.
    Lsn cur = requested_stable_lsn_.load();
    while (cur < stable_lsn && !requested_stable_lsn_.compare_exchange_weak(cur, stable_lsn)) {
    }
    // Set after the lsn, so a thread that sees the flag also sees a target at least that high.
    stabilize_requested_.store(true);
    // Pairs with the fence in release(): either this thread's try_lock below sees the mutex
    // free, or the holder's check after unlocking sees the request.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return serve_requests();
}

Result<void> SharedAccountant::serve_requests() {
    // Repeats because work can arrive while the mutex is held, from threads that then rely on this
    // one to serve it.
    while (work_pending()) {
        std::unique_lock lock(mu_, std::try_to_lock);
        if (!lock.owns_lock()) return {};  // the holder serves it on release
        // The flag is cleared before the target is read. A request landing between the two is
        // covered by this pass and sets the flag again, which costs at most one extra round that
        // stabilize turns into a no-op.
        const bool stabilize = stabilize_requested_.exchange(false);
        const Lsn target = requested_stable_lsn_.load();
        TRY(drain_locked());
        if (stabilize) TRY(sa_.stabilize(target));
        lock.unlock();
        // This unlock bypasses release(), so the fence is repeated here before the loop looks for
        // new work.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return {};
}

void SharedAccountant::release() {
    mu_.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!work_pending()) return;
    // Runs in the holder's destructor, which no exception may leave.
    const Result<void> served = without_throwing([this] { return serve_requests(); });
    if (!served) {
        VLOG_ERROR(kTarget, "failed to stabilize the segment accountant: {}", served.error().debug());
        // The caller has no return value to look at, so the sink is the way a failure gets past
        // the log.
        if (error_sink_) error_sink_(served.error());
    }
}

// Never blocks on a busy mutex. It either applies the replacement directly or queues a copy for
// the holder, and the copy is needed because the caller's span need not outlive this call.
Result<void> SharedAccountant::sa_mark_replace(PageId pid, Lsn lsn,
                                               std::span<const CacheInfo> old_cache_infos,
                                               const CacheInfo& new_cache_info) {
    if (!mu_.try_lock()) {
        push(new DeferredOp{true, pid, lsn, {old_cache_infos.begin(), old_cache_infos.end()}, new_cache_info, nullptr});
        // Pairs with the fence in release(): either the holder's check after unlocking sees
        // this operation, or this thread's try_lock in serve_requests finds the mutex free and
        // applies it. Left on the stack, it would wait for the next page write or log write,
        // and with it the draining segment it may be the last move out of; when nothing else is
        // written (the cleaner's last move while a unit's apply holds the gate, so the flusher
        // does not roll), for good.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return serve_requests();
    }
    Result<void> outcome = sa_mark_replace_locked(pid, lsn, old_cache_infos, new_cache_info);
    // Serves whatever queued up meanwhile. Errors from that work go to the sink and not into
    // outcome, which tells of this replacement and the drain that followed it.
    release();
    return outcome;
}

Result<void> SharedAccountant::sa_mark_replace_locked(PageId pid, Lsn lsn,
                                                      std::span<const CacheInfo> old_cache_infos,
                                                      const CacheInfo& new_cache_info) {
    TRY(sa_.mark_replace(pid, lsn, old_cache_infos, new_cache_info));
    // The test failure strikes after the replacement has been applied, and once only.
    if (injected_failure_) {
        Error e = std::move(*injected_failure_);
        injected_failure_.reset();
        return base::fail(std::move(e));
    }
    return drain_locked();
}

void SharedAccountant::drain_and_wait_for_truncations() {
    Holder holder(*this);
    // Applied before waiting, since a deferred replacement can free segments and queue further
    // cuts.
    const Result<void> drained = without_throwing([this] { return drain_locked(); });
    if (!drained)
        VLOG_ERROR(kTarget, "failed to apply deferred segment accounting at close: {}", drained.error().debug());
    sa_.wait_for_truncations();
}

void SharedAccountant::fail_next_mark_replace_for_testing(Error error) {
    Holder holder(*this);
    injected_failure_ = std::move(error);
}

void SharedAccountant::sa_defer_mark_link(PageId pid, const CacheInfo& cache_info) {
    // Only queues: the link waits for the next drain. The lsn of 0 and the empty fragment list are
    // placeholders that drain_locked does not read for a link.
    push(new DeferredOp{false, pid, 0, {}, cache_info, nullptr});
}

}  // namespace kiln
