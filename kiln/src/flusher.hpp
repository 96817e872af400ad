// The flusher: one background thread per open database that, every period, seals whatever
// the log's current buffer holds, spends up to half the period cleaning segments and syncs the
// data file. Releasing the Flusher stops and joins the thread; during shutdown it keeps
// sealing until a roll seals nothing. A failed periodic sync becomes the engine-wide error:
// every later write and flush of the database returns it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pagecache/page_cache.hpp"

namespace kiln {

class Flusher {
public:
    enum class State : std::uint8_t { Running, ShuttingDown, ShutDown };

    // Starts the thread `name`; an error when the thread cannot be started.
    static Result<std::unique_ptr<Flusher>> start(std::string name, std::shared_ptr<PageCache> pagecache,
                                                  std::uint64_t flush_every_ms);
    ~Flusher();  // shutdown: stop and join
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    State state() const;

private:
    struct Shared {
        mutable std::mutex mu;
        std::condition_variable cv;
        State state = State::Running;
    };
    Flusher() = default;
    static void run(std::shared_ptr<Shared> shared, std::shared_ptr<PageCache> pagecache, std::uint64_t period_ms);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The background cleaner: one thread per open database that runs a flusher, which moves pages
// out of draining segments once a few of them wait or the writes pause (see Cleaner::run); the
// flusher leaves cleaning to it. While it runs, page writes
// (batches among them) leave their cleaning steps to it, unless it lags (see
// PageCache::kCleanerLagSegments). It takes no gate: a rewrite changes where a page lies, not
// what it holds, and races with writers only through the page's compare-and-swap, which a
// writer that loses retries on its own (the rewrite keeps the page's ts). A rewrite error is
// logged and ends the thread; page writes then clean for themselves again. Releasing the
// Cleaner stops and joins the thread.
class Cleaner {
public:
    // Starts the thread `name`; an error when the thread cannot be started.
    static Result<std::unique_ptr<Cleaner>> start(std::string name, std::shared_ptr<PageCache> pagecache);
    ~Cleaner();
    Cleaner(const Cleaner&) = delete;
    Cleaner& operator=(const Cleaner&) = delete;

private:
    Cleaner() = default;
    static void run(const std::atomic<bool>& stop, PageCache& pagecache);

    std::shared_ptr<PageCache> pagecache_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

namespace flusher_testing {
// Test hook: the next periodic sync of any flusher reports `error` instead of syncing.
void fail_next_sync(Error error);
// Test hook: the next `count` page moves of the cleaning threads run out of memory.
void fail_next_rewrites(int count);
// How many times, over the process's life, a flusher's wait for its next period ran to its end
// although its shutdown had been asked meanwhile (the shutdown's wake-up was missed).
std::uint64_t stops_slept_through();
}  // namespace flusher_testing

// One open database below its trees: the running configuration, the page cache and, when a
// flush period is configured, the flusher and the cleaner. Released in the reverse order: the
// cleaner and the flusher are joined before the page cache (and with it the log) is flushed
// and closed.
class Context {
public:
    static Result<std::unique_ptr<Context>> start(const RunningConfig& config);
    // Validation, the directory lock, conf, then start.
    static Result<std::unique_ptr<Context>> open(const Config& config);
    ~Context();

    PageCache& pagecache() { return *pagecache_; }
    const std::shared_ptr<PageCache>& shared_pagecache() const { return pagecache_; }
    Flusher* flusher() { return flusher_.get(); }
    const RunningConfig& config() const { return config_; }

private:
    Context() = default;
    RunningConfig config_;
    std::shared_ptr<PageCache> pagecache_;
    std::unique_ptr<Flusher> flusher_;
    std::unique_ptr<Cleaner> cleaner_;  // beside the flusher
};

}  // namespace kiln
