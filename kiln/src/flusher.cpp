// Flusher thread cycles and the context that owns it.
#include "flusher.hpp"

#include <malloc.h>

#include <chrono>

#include "arena.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "concurrency_control.hpp"
#include "file_io.hpp"

namespace kiln {

namespace {
constexpr const char* kTarget = "kiln::flusher";

std::mutex g_injected_mu;
std::optional<Error> g_injected_sync_failure;  // guarded by g_injected_mu

Result<void> sync_data_file(PageCache& pagecache) {
    {
        std::lock_guard lock(g_injected_mu);
        if (g_injected_sync_failure) {
            Error e = std::move(*g_injected_sync_failure);
            g_injected_sync_failure.reset();
            return base::fail(std::move(e));
        }
    }
    return pagecache.config().file->sync_all();
}

std::atomic<int> g_injected_rewrite_failures{0};
std::atomic<std::uint64_t> g_stops_slept_through{0};

// Moves one page out of a draining segment for a cleaning thread. Running out of memory there
// must not end the process: the page goes back to its segment's set (the step changed nothing
// before it threw), so a later step moves it, and the caller backs off. False in that case.
Result<bool> clean_one(PageCache& pagecache, PageId pid, LogOffset segment, const EpochGuard& guard) {
    try {
        if (g_injected_rewrite_failures.load(std::memory_order_relaxed) > 0 &&
            g_injected_rewrite_failures.fetch_sub(1, std::memory_order_relaxed) > 0)
            throw std::bad_alloc();
        TRY(pagecache.rewrite_page(pid, segment, guard));
        return true;
    } catch (const std::bad_alloc&) {
        pagecache.log().iobufs().cleaner()->put_back(pid, segment);
        VLOG_WARN(kTarget, "out of memory moving page {} out of a draining segment; trying again later", pid);
        return false;
    }
}
}  // namespace

void flusher_testing::fail_next_rewrites(int count) {
    g_injected_rewrite_failures.store(count, std::memory_order_relaxed);
}

std::uint64_t flusher_testing::stops_slept_through() { return g_stops_slept_through.load(std::memory_order_relaxed); }

void flusher_testing::fail_next_sync(Error error) {
    std::lock_guard lock(g_injected_mu);
    g_injected_sync_failure = std::move(error);
}

Result<std::unique_ptr<Flusher>> Flusher::start(std::string name, std::shared_ptr<PageCache> pagecache,
                                                std::uint64_t flush_every_ms) {
    std::unique_ptr<Flusher> f(new Flusher());
    f->shared_ = std::make_shared<Shared>();
    try {
        f->thread_ = base::start_thread([shared = f->shared_, pagecache = std::move(pagecache), flush_every_ms, name] {
            base::set_current_thread_name(name);
            run(shared, pagecache, flush_every_ms);
        });
    } catch (const std::system_error& e) {
        return base::fail(Error::io_errno(e.code().value()));
    }
    return f;
}

Flusher::State Flusher::state() const {
    std::lock_guard lock(shared_->mu);
    return shared_->state;
}

void Flusher::run(std::shared_ptr<Shared> shared, std::shared_ptr<PageCache> pagecache, std::uint64_t period_ms) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(period_ms);
    const auto half = period / 2;
    std::unique_lock lock(shared->mu);
    auto finish = [&] {
        shared->state = State::ShutDown;
        lock.unlock();
        shared->cv.notify_all();
    };
    if (shared->state != State::Running) return finish();
    bool wrote = false;
    while (shared->state == State::Running || wrote) {
        const auto start = Clock::now();
        auto rolled = [&] {
            auto entry = ConcurrencyControl::global().read();
            return pagecache->log().roll();
        }();
        if (!rolled) {
            VLOG_ERROR(kTarget, "failed to flush from periodic flush thread: {}", rolled.error().to_string());
            return finish();
        }
        wrote = *rolled != 0;
        if (shared->state != State::Running) {
            if (wrote) continue;
            break;
        }
        // A background cleaner paces the cleaning itself (see Cleaner::run); cleaning here too
        // would take the pages it leaves waiting on purpose.
        while (shared->state == State::Running && !pagecache->background_cleaning()) {
            // The gate first: a batch holds it for the whole of its apply, and a guard pinned
            // while waiting there would keep every page the batch replaces from being freed.
            auto entry = ConcurrencyControl::global().read();
            EpochGuard guard;
            auto next = pagecache->next_to_clean();
            if (!next) break;
            auto moved = clean_one(*pagecache, next->first, next->second, guard);
            if (!moved) {
                VLOG_ERROR(kTarget, "failed to clean file from periodic flush thread: {}", moved.error().to_string());
                return finish();
            }
            if (!*moved) break;  // out of memory: the next period tries again
            if (Clock::now() - start >= half) break;
        }
        if (auto r = sync_data_file(*pagecache); !r) {
            VLOG_ERROR(kTarget, "failed to fsync from periodic flush thread: {}", r.error().to_string());
            // After a failed fsync the kernel may have dropped the dirty pages: a later sync
            // can succeed without them. Nothing written so far may be called stable again,
            // so the failure becomes the engine-wide error every later write and flush returns.
            pagecache->log().iobufs().record_error_and_wake(r.error());
        }
        auto elapsed = Clock::now() - start;
        auto sleep = elapsed > period ? std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1))
                                      : period - elapsed;
        if (shared->state == State::Running && shared->cv.wait_for(lock, sleep) == std::cv_status::timeout &&
            shared->state != State::Running)
            g_stops_slept_through.fetch_add(1, std::memory_order_relaxed);
    }
    finish();
}

Flusher::~Flusher() {
    {
        std::unique_lock lock(shared_->mu);
        if (shared_->state == State::Running) {
            shared_->state = State::ShuttingDown;
            shared_->cv.notify_all();
        }
        while (shared_->state != State::ShutDown) shared_->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<Cleaner>> Cleaner::start(std::string name, std::shared_ptr<PageCache> pagecache) {
    std::unique_ptr<Cleaner> c(new Cleaner());
    c->pagecache_ = std::move(pagecache);
    // Set before the thread runs, so that no write cleans for itself in the meantime.
    c->pagecache_->set_background_cleaning(true);
    try {
        c->thread_ = base::start_thread([&stop = c->stop_, pagecache = c->pagecache_.get(), name = std::move(name)] {
            base::set_current_thread_name(name);
            run(stop, *pagecache);
        });
    } catch (const std::system_error& e) {
        c->pagecache_->set_background_cleaning(false);
        return base::fail(Error::io_errno(e.code().value()));
    }
    return c;
}

void Cleaner::run(const std::atomic<bool>& stop, PageCache& pagecache) {
    // Steps under one guard: enough to make the pin's cost small, few enough that the records
    // the writers retire meanwhile are not held back for long.
    constexpr int kStepsPerGuard = 16;
    // Over 100k nodes and 300k edges loaded from Python in batches of 10,000 (4 processors),
    // waiting for six segments cut the cleaner's processor time by about a fifth (about 1.0 s
    // to 0.8 s) at about the same file size.
    constexpr std::size_t kBacklogSegments = PageCache::kCleanerLagSegments - 2;
    constexpr std::chrono::milliseconds kBacklogQuiet{50};
    SegmentCleaner& cleaner = *pagecache.log().iobufs().cleaner();
    while (!stop.load(std::memory_order_acquire)) {
        cleaner.wait_for_pages(stop);
        // While writes keep draining segments (a load of random keys rewrites most leaves in
        // every batch), a page left waiting in one is often written again before its turn, and
        // then there is nothing to move. Cleaning starts once a few segments wait, below the
        // lag at which writers clean for themselves, or once the writes pause.
        cleaner.wait_for_backlog(stop, kBacklogSegments, kBacklogQuiet);
        if (!pagecache.cleaning_has_room()) {
            cleaner.wait_for_stop(stop, PageCache::kCleaningRoomRecheck);
            continue;
        }
        bool starved = false;
        {
            EpochGuard guard;
            for (int i = 0; i < kStepsPerGuard && !stop.load(std::memory_order_relaxed); ++i) {
                auto next = pagecache.next_to_clean();
                if (!next) break;
                auto moved = clean_one(pagecache, next->first, next->second, guard);
                if (!moved) {
                    VLOG_ERROR(kTarget, "failed to clean file from background cleaner: {}", moved.error().to_string());
                    pagecache.set_background_cleaning(false);
                    return;
                }
                if (!*moved) {
                    starved = true;
                    break;
                }
            }
        }
        // Out of memory: give the writers a moment to release some before the next step.
        if (starved) cleaner.wait_for_stop(stop, PageCache::kCleaningRoomRecheck);
    }
}

Cleaner::~Cleaner() {
    pagecache_->set_background_cleaning(false);
    stop_.store(true, std::memory_order_release);
    pagecache_->log().iobufs().cleaner()->wake_all();
    if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<Context>> Context::start(const RunningConfig& config) {
    VLOG_TRACE("kiln::context", "starting context");
    std::unique_ptr<Context> ctx(new Context());
    ctx->config_ = config;
    ctx->pagecache_ = TRY(PageCache::start(config));
    if (config->flush_every_ms) {
        ctx->flusher_ = TRY(Flusher::start("log flusher", ctx->pagecache_, *config->flush_every_ms));
        ctx->cleaner_ = TRY(Cleaner::start("log cleaner", ctx->pagecache_));
    }
    return ctx;
}

Result<std::unique_ptr<Context>> Context::open(const Config& config) {
    return start(TRY(open_running_config(config)));
}

Context::~Context() {
    cleaner_.reset();
    flusher_.reset();
    pagecache_.reset();
    // When this was the process's last database, its memory goes back now: the arena's helper
    // would give it back only at its next look, and a process too small to have started the
    // helper never. Otherwise the arena keeps its regions, but what the system allocator holds
    // free (this database's buffers, tables and maps) can go back already.
    if (!arena::trim()) {
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    }
}

}  // namespace kiln
