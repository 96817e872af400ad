// IO buffers: sealing, successors, buffer writes, interval marking and waiting for stability.
#include "pagecache/iobuf.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "fatal.hpp"
#include "file_io.hpp"
#include "pagecache/header.hpp"
#include "serialization.hpp"
#include "threadpool.hpp"

namespace kiln {

namespace {
constexpr const char* kIobuf = "kiln::pagecache::iobuf";
constexpr const char* kLogger = "kiln::pagecache::logger";
}  // namespace

SegmentArea::SegmentArea(std::size_t len) {
    ptr_ = static_cast<std::uint8_t*>(std::aligned_alloc(8192, (len + 8191) & ~std::size_t{8191}));
    // Not fatal: the engine lives in its host's process. Rolling to a new segment turns this
    // into the engine-wide error (see IoBufs::maybe_seal); a start fails with it.
    if (!ptr_) throw std::bad_alloc();
}

SegmentArea::~SegmentArea() { std::free(ptr_); }

namespace {
// The pool keeps at most this many bytes of areas, and at least two areas.
constexpr std::size_t kKeptAreaBytes = std::size_t{8} << 20;
}  // namespace

SegmentAreaPool::SegmentAreaPool(std::size_t area_len)
    : area_len_(area_len), limit_(std::max<std::size_t>(2, kKeptAreaBytes / area_len)) {
    kept_.reserve(limit_);  // give_back, run by a deleter, never allocates
}

namespace {
std::atomic<int> g_failing_takes{0};
}  // namespace

void SegmentAreaPool::fail_next_takes_for_testing(int count) { g_failing_takes.store(count, std::memory_order_relaxed); }

std::shared_ptr<SegmentArea> SegmentAreaPool::take() {
    if (g_failing_takes.load(std::memory_order_relaxed) > 0 && g_failing_takes.fetch_sub(1) > 0)
        throw std::bad_alloc();
    std::unique_ptr<SegmentArea> area;
    {
        std::lock_guard lock(mu_);
        if (!kept_.empty()) {
            area = std::move(kept_.back());
            kept_.pop_back();
        }
    }
    if (!area) {
        area = std::make_unique<SegmentArea>(area_len_);
        made_.fetch_add(1, std::memory_order_relaxed);
    }
    // A kept area's header went to the file before its buffers were released, or the engine
    // stopped writing; either way the next segment starts with its own header pending.
    area->header_pending.store(false, std::memory_order_relaxed);
    return std::shared_ptr<SegmentArea>(area.release(),
                                        [pool = shared_from_this()](SegmentArea* a) { pool->give_back(a); });
}

void SegmentAreaPool::give_back(SegmentArea* area) {
    std::unique_ptr<SegmentArea> owned(area);
    std::lock_guard lock(mu_);
    if (kept_.size() < limit_) kept_.push_back(std::move(owned));
}

std::size_t SegmentAreaPool::kept() const {
    std::lock_guard lock(mu_);
    return kept_.size();
}

void IoBuf::store_segment_header(Lsn segment_lsn, Lsn max_stable_lsn, std::uint64_t word_base) {
    VLOG_DEBUG(kIobuf, "storing lsn {} in beginning of buffer", segment_lsn);
    if (capacity < SEG_HEADER_LEN) fatal("assertion failed: self.capacity >= SEG_HEADER_LEN");
    encode_segment_header(segment_lsn, max_stable_lsn, area->data());
    stored_max_stable_lsn = max_stable_lsn;
    area->header_pending.store(true, std::memory_order_release);
    header.store((word_base & ~header::OFFSET_MASK) | SEG_HEADER_LEN, std::memory_order_release);
}

// ---- StabilityIntervals --------------------------------------------------------------------

std::optional<Lsn> StabilityIntervals::mark_interval(Lsn whence, std::uint64_t len) {
    if (len == 0) fatal(fmt::format("mark_interval called with an empty length at {}", whence));
    std::pair<Lsn, Lsn> interval{whence, whence + static_cast<Lsn>(len) - 1};
    VLOG_TRACE(kIobuf, "pushing interval ({}, {}) into fsynced_ranges of {} entries", interval.first,
               interval.second, fsynced_ranges_.size());
    // The ranges are disjoint, so growing the lowest one keeps the order; a new range goes to
    // its place. (Sorting the whole list on every mark cost O(n log n) per buffer while a long
    // atomic unit held the stable lsn back and the list grew with the unit.)
    auto* last = fsynced_ranges_.empty() ? nullptr : &fsynced_ranges_.back();
    if (last && last->first == interval.second + 1) {
        last->first = interval.first;
    } else if (last && last->second + 1 == interval.first) {
        last->second = interval.second;
    } else {
        auto at = std::lower_bound(fsynced_ranges_.begin(), fsynced_ranges_.end(), interval, std::greater<>());
        fsynced_ranges_.insert(at, interval);
    }
    while (!fsynced_ranges_.empty()) {
        auto [lo, hi] = fsynced_ranges_.back();
        if (lo > hi) fatal("assertion failed: low <= high");
        if (lo <= stable_lsn_)
            fatal(fmt::format(
                "somehow, we marked offset {} stable while interval {}-{} had not yet been applied!",
                stable_lsn_, lo, hi));
        if (lo != stable_lsn_ + 1) break;
        VLOG_DEBUG(kIobuf, "new highest interval: {} - {}", lo, hi);
        fsynced_ranges_.pop_back();
        stable_lsn_ = hi;
    }
    std::optional<Lsn> candidate;
    while (!batches_.empty()) {
        auto [low, high] = *batches_.begin();
        if (low >= high)
            fatal(fmt::format("expected batch low mark {} to be below high mark {}", low, high));
        if (high <= stable_lsn_) {
            if (candidate && *candidate >= high) fatal("assertion failed: bsl < high");
            candidate = high;
            batches_.erase(batches_.begin());
            continue;
        }
        if (low <= stable_lsn_) candidate = low - 1;
        break;
    }
    if (batches_.empty()) return stable_lsn_;
    return candidate;
}

void StabilityIntervals::insert_batch(Lsn low, Lsn high) {
    if (low <= stable_lsn_) fatal("assertion failed: interval.0 > self.stable_lsn");
    batches_.insert_or_assign(low, high);
}

// ---- IoBufs --------------------------------------------------------------------------------

IoBufs::IoBufs(RunningConfig config, SegmentAccountant accountant, Lsn start_lsn)
    : config_(std::move(config)),
      segment_size_(config_->segment_size),
      areas_(std::make_shared<SegmentAreaPool>(segment_size_)),
      max_reserved_lsn_(start_lsn - 1),
      stable_lsn_(start_lsn - 1),
      max_header_stable_lsn_(std::make_shared<std::atomic<Lsn>>(start_lsn)),
      intervals_(start_lsn - 1) {
    accountant_ = std::make_unique<SharedAccountant>(std::move(accountant));
    // The accountant dies with this object, so the sink never outlives it.
    accountant_->set_error_sink([this](const Error& error) { record_error_and_wake(error); });
}

std::shared_ptr<IoBufs> IoBufs::start(RunningConfig config, SegmentAccountant accountant,
                                      LogOffset lid, Lsn lsn, bool continue_segment) {
    auto cleaner = accountant.cleaner();
    std::shared_ptr<IoBufs> iobufs(new IoBufs(std::move(config), std::move(accountant), lsn));
    iobufs->cleaner_ = std::move(cleaner);
    const std::uint64_t S = iobufs->segment_size_;
    if (lsn < static_cast<Lsn>(lid))
        fatal(fmt::format("lsn {} should always be greater than or equal to lid {}", lsn, lid));
    VLOG_DEBUG(kIobuf, "starting IoBufs with next_lsn: {} next_lid: {}", lsn, lid);
    std::size_t base = static_cast<std::size_t>(lid % S);
    auto iobuf = std::make_shared<IoBuf>(iobufs->areas_->take(), base, lid, lsn, S - base, 0);
    if (!continue_segment) iobuf->store_segment_header(lsn, lsn - 1, 0);
    iobufs->current_owner_ = iobuf;
    iobufs->current_.store(iobuf.get(), std::memory_order_release);
    return iobufs;
}

IoBufs::~IoBufs() {
    // Pending tail truncations hold the data file; let them land before it closes. Operations
    // still deferred are applied first: the release of the mutex would apply them, and a
    // truncation they queued then would run after the close.
    accountant_->drain_and_wait_for_truncations();
}

std::shared_ptr<IoBuf> IoBufs::current_iobuf(const EpochGuard&) const {
    // The owner reference is dropped only through the epoch facility, so the pointee lives at
    // least as long as the caller's guard.
    return current_.load(std::memory_order_acquire)->shared_from_this();
}

void IoBufs::bump_max_reserved_lsn(Lsn lsn) {
    Lsn cur = max_reserved_lsn_.load(std::memory_order_relaxed);
    while (cur < lsn && !max_reserved_lsn_.compare_exchange_weak(cur, lsn, std::memory_order_acq_rel)) {
    }
}

Result<void> IoBufs::check_error_and_wake() {
    auto err = config_->check_global_error();
    if (!err) {
        { std::lock_guard lock(stability_mu_); }
        interval_updated_.notify_all();
    }
    return err;
}

void IoBufs::record_error_and_wake(const Error& error) {
    config_->global_error->record(error);
    { std::lock_guard lock(stability_mu_); }
    interval_updated_.notify_all();
    successor_moved();
}

void IoBufs::successor_moved() {
    // Sequentially consistent with the waiter's count and check: either it sees the new count,
    // or this sees it counted and wakes it under the mutex it waits with.
    successors_.fetch_add(1, std::memory_order_seq_cst);
    if (successor_waiters_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard lock(successor_mu_); }
    successor_moved_.notify_all();
}

void IoBufs::wait_for_successor(std::uint64_t seen) {
    successor_waiters_.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock lock(successor_mu_);
        // Timed, so that an error recorded straight into the engine-wide slot (not through
        // record_error_and_wake) is still seen by the caller's next check.
        while (successors_.load(std::memory_order_seq_cst) == seen && !config_->global_error->is_set())
            successor_moved_.wait_for(lock, std::chrono::milliseconds(10));
    }
    successor_waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

void IoBufs::install(std::shared_ptr<IoBuf> successor, const EpochGuard& guard) {
    {
        std::lock_guard lock(stability_mu_);
        std::shared_ptr<IoBuf> old = std::move(current_owner_);
        current_owner_ = std::move(successor);
        current_.store(current_owner_.get(), std::memory_order_release);
        guard.defer([old = std::move(old)]() mutable { old.reset(); });
    }
    interval_updated_.notify_all();
    successor_moved();
}

Result<void> IoBufs::maybe_seal(const std::shared_ptr<IoBuf>& iobuf, std::uint64_t h,
                                bool from_reserve, const EpochGuard& guard) {
    if (header::is_sealed(h)) return {};
    const std::uint64_t res_len = header::offset(h);
    const bool maxed = from_reserve || iobuf->capacity - res_len < MAX_MSG_HEADER_LEN;
    std::uint64_t sealed = h | header::SEALED_BIT | (maxed ? header::MAXED_BIT : 0);
    if (maxed) VLOG_TRACE(kLogger, "setting maxed to true for iobuf with lsn {}", iobuf->lsn);
    if (!iobuf->header.compare_exchange_strong(h, sealed, std::memory_order_acq_rel)) return {};
    VLOG_TRACE(kLogger, "sealed iobuf with lsn {}", iobuf->lsn);

    const std::uint64_t S = segment_size_;
    std::shared_ptr<IoBuf> next;
    if (maxed) {
        Lsn next_lsn = (iobuf->lsn / static_cast<Lsn>(S) + 1) * static_cast<Lsn>(S);
        VLOG_DEBUG(kLogger, "rolling to new segment after clearing {}-{}", iobuf->offset,
                   iobuf->offset + res_len);
        auto slot = accountant_->with_lock([&](SegmentAccountant& sa) { return sa.next(next_lsn); });
        if (!slot) {
            record_error_and_wake(slot.error());
            return base::fail(slot.error());
        }
        try {
            next = std::make_shared<IoBuf>(areas_->take(), 0, *slot, next_lsn, S, 0);
        } catch (const std::bad_alloc&) {
            // The sealed buffer has no successor: no write can be placed after it, so the
            // engine stops taking writes, as when the accountant has no slot to give.
            const Error error = Error::io_custom(IoErrorKind::OutOfMemory, "failed to allocate critical IO buffer");
            record_error_and_wake(error);
            return base::fail(error);
        }
        next->store_segment_header(next_lsn, stable_lsn(), header::successor(sealed, 0));
    } else {
        VLOG_DEBUG(kLogger, "advancing offset within the current segment from {} to {}",
                   iobuf->offset, iobuf->offset + res_len);
        next = std::make_shared<IoBuf>(iobuf->area, iobuf->base + res_len, iobuf->offset + res_len,
                                       iobuf->lsn + static_cast<Lsn>(res_len),
                                       iobuf->capacity - res_len, header::successor(sealed, 0));
    }
    install(std::move(next), guard);

    if (header::n_writers(sealed) > 0) return {};
    TRY(check_error_and_wake());
    VLOG_TRACE(kIobuf, "asynchronously writing iobuf with lsn {} to log from maybe_seal", iobuf->lsn);
    return submit_write(iobuf, true);
}

Result<std::size_t> IoBufs::roll_iobuf(const EpochGuard& guard) {
    auto iobuf = current_iobuf(guard);
    std::uint64_t h = iobuf->header.load(std::memory_order_acquire);
    if (header::is_sealed(h)) {
        VLOG_TRACE(kIobuf, "skipping roll_iobuf due to already-sealed header");
        return std::size_t{0};
    }
    if (header::offset(h) == 0) {
        VLOG_TRACE(kIobuf, "skipping roll_iobuf due to empty segment");
        return std::size_t{0};
    }
    VLOG_TRACE(kIobuf, "sealing ioubuf from  roll_iobuf");
    TRY(maybe_seal(iobuf, h, false, guard));
    return static_cast<std::size_t>(header::offset(h));
}

Result<void> IoBufs::submit_write(std::shared_ptr<IoBuf> iobuf, bool from_seal) {
    auto self = shared_from_this();
    return threadpool::spawn_item([self = std::move(self), iobuf = std::move(iobuf), from_seal] {
        if (auto r = self->write_to_log(*iobuf); !r) {
            VLOG_ERROR(from_seal ? kIobuf : kLogger, "hit error while writing iobuf with lsn {}: {}",
                       iobuf->lsn, r.error().to_string());
            self->record_error_and_wake(r.error());
        }
    });
}

Result<void> IoBufs::write_to_log(IoBuf& iobuf) {
    const std::uint64_t S = segment_size_;
    const std::uint64_t h = iobuf.header.load(std::memory_order_acquire);
    const LogOffset lid = iobuf.offset;
    const Lsn lsn = iobuf.lsn;
    if (lid == UNPLACED_OFFSET) fatal("created reservation for uninitialized slot");
    if (lid % S != static_cast<std::uint64_t>(lsn) % S)
        fatal(fmt::format("log offset {} and lsn {} disagree on their place in the segment", lid, lsn));
    if (!header::is_sealed(h)) fatal("assertion failed: header::is_sealed(header)");
    const std::size_t res_len = static_cast<std::size_t>(header::offset(h));
    VLOG_TRACE(kIobuf, "write_to_log log_offset {} lsn {} len {}", lid, lsn, res_len);

    const bool maxed = header::is_maxed(h);
    std::uint8_t* data = iobuf.bytes();
    if (maxed) {
        const std::size_t left = iobuf.capacity - res_len;
        std::memset(data + res_len, 0, left);
        if (left >= MAX_MSG_HEADER_LEN) {
            MessageHeader cap;
            cap.kind = MessageKind::Cap;
            cap.len = left - MAX_MSG_HEADER_LEN;
            cap.segment_number = static_cast<std::uint64_t>(lsn) / S;
            cap.pid = CAP_PID;
            std::size_t header_len = encode_message_header(cap, data + res_len);
            seal_message_checksum(data + res_len, header_len, static_cast<std::size_t>(cap.len));
        }
    }
    const std::size_t total = maxed ? iobuf.capacity : res_len;
    TRY(write_segment_header(iobuf));
    TRY(config_.file->pwrite_all({data, total}, lid));
    if (!config_->temporary) TRY(sync_written());

    if (total > 0) {
        const std::uint64_t complete_len =
            maxed ? S * (static_cast<std::uint64_t>(lsn) / S + 1) - static_cast<std::uint64_t>(lsn) : total;
        VLOG_DEBUG(kIobuf, "wrote lsns {}-{} to disk at offsets {}-{}, maxed {} complete_len {}", lsn,
                   lsn + static_cast<Lsn>(total) - 1, lid, lid + total - 1, maxed, complete_len);
        VLOG_DEBUG(kIobuf, "mark_interval({}, {})", lsn, complete_len);
        {
            std::lock_guard lock(stability_mu_);
            if (auto published = intervals_.mark_interval(lsn, complete_len)) {
                VLOG_TRACE(kIobuf, "mark_interval new highest lsn {}", *published);
                stable_lsn_.store(*published, std::memory_order_release);
            }
        }
        interval_updated_.notify_all();
    }

    {
        EpochGuard guard;
        Lsn stored = iobuf.stored_max_stable_lsn;
        guard.defer([target = max_header_stable_lsn_, stored] {
            VLOG_TRACE(kIobuf, "bumping atomic header lsn to {}", stored);
            Lsn cur = target->load(std::memory_order_relaxed);
            while (cur < stored && !target->compare_exchange_weak(cur, stored)) {
            }
        });
    }
    return accountant_->request_stabilize(max_header_stable_lsn());
}

Result<void> IoBufs::write_segment_header(const IoBuf& iobuf) {
    SegmentArea& area = *iobuf.area;
    if (!area.header_pending.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(area.header_mu);
    if (!area.header_pending.load(std::memory_order_relaxed)) return {};
    // Buffers of a segment are written in any order, and a slot handed out again still holds
    // the header of the segment that used it before. A later buffer landing first would put
    // this segment's messages under that header, where recovery reads them as damage of a
    // segment long stable. So the header goes first, on its own, and is synced before any
    // other byte of the segment can reach the disk.
    const LogOffset segment_lid = iobuf.offset - iobuf.base;
    VLOG_TRACE(kIobuf, "writing the header of the segment at lsn {} to offset {}",
               iobuf.lsn - static_cast<Lsn>(iobuf.base), segment_lid);
    TRY(config_.file->pwrite_all({area.data(), SEG_HEADER_LEN}, segment_lid));
    if (!config_->temporary) TRY(sync_written());
    area.header_pending.store(false, std::memory_order_release);
    return {};
}

Result<void> IoBufs::sync_written() {
    std::unique_lock lock(sync_mu_);
    // A sync already running may have started before this caller's write completed.
    const std::uint64_t needed = syncs_started_ + 1;
    for (;;) {
        if (sync_error_) return base::fail(*sync_error_);
        if (syncs_done_ >= needed) return {};
        if (syncing_) {
            sync_done_.wait(lock);
            continue;
        }
        syncing_ = true;
        const std::uint64_t generation = ++syncs_started_;
        lock.unlock();
        Result<void> synced = config_.file->sync_all();
        lock.lock();
        syncing_ = false;
        syncs_done_ = generation;
        if (!synced) sync_error_ = synced.error();
        sync_done_.notify_all();
    }
}

Result<std::int64_t> IoBufs::make_stable(Lsn lsn, bool partial_durability, const EpochGuard& guard) {
    const Lsn first = stable_lsn();
    if (first >= lsn) return std::int64_t{0};
    for (;;) {
        TRY(check_error_and_wake());
        auto iobuf = current_iobuf(guard);
        std::uint64_t h = iobuf->header.load(std::memory_order_acquire);
        if (header::offset(h) > 0 && !header::is_sealed(h) && iobuf->lsn <= lsn) {
            TRY(maybe_seal(iobuf, h, false, guard));
            if (stable_lsn() >= lsn) break;
            continue;
        }
        std::unique_lock lock(stability_mu_);
        if (auto err = config_->check_global_error(); !err) {
            lock.unlock();
            interval_updated_.notify_all();
            return base::fail(err.error());
        }
        Lsn s = stable_lsn();
        if (partial_durability) {
            bool covered = intervals_.stable_lsn() > lsn;
            for (auto [lo, hi] : intervals_.fsynced_ranges())
                if (lo <= lsn && lsn < hi) covered = true;
            if (covered) return s - first;
        }
        if (s < lsn) {
            VLOG_TRACE(kIobuf, "waiting on cond var for make_stable({})", lsn);
            interval_updated_.wait(lock);
            continue;
        }
        VLOG_DEBUG(kIobuf, "make_stable({}) returning", lsn);
        break;
    }
    return stable_lsn() - first;
}

void IoBufs::insert_batch(Lsn low, Lsn high) {
    std::lock_guard lock(stability_mu_);
    intervals_.insert_batch(low, high);
}

StabilityIntervals IoBufs::intervals_snapshot() {
    std::lock_guard lock(stability_mu_);
    return intervals_;
}

}  // namespace kiln
