// IndexReader: hands out the current Searcher of an index (a snapshot of the segments of
// "meta.json" at the last reload) and replaces it on reload. Taking a searcher never waits for a
// reload; searches keep the searcher they took.
//
// Ordering of reloads: the generation number is taken under a mutex held since the metas were
// read (from "meta.json" under the meta lock, or handed over by the writer), so generations
// follow the order in which the metas were read; a searcher is published only when its
// generation is newer than the current one. Of two concurrent reloads around a commit, the older
// metas' searcher can never replace the newer one.
//
// Safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "wendex/reader/searcher.hpp"

namespace wendex {

class IndexReader {
public:
    // Builds the first searcher; with `watch` a change of "meta.json" reloads it (failures logged).
    static WendexResult<std::shared_ptr<IndexReader>> create(const WendexIndex& index,
                                                             Executor executor = Executor::single_thread(),
                                                             bool watch = false);
    std::shared_ptr<const Searcher> searcher() const;
    WendexResult<void> reload();
    // Reloads from `metas` as the index's writer has just saved them (its active metas, in this
    // process), without reading "meta.json" or taking the folder's meta lock: the caller's
    // metas keep their segments' files living, so no collection removes them meanwhile.
    WendexResult<void> reload_from(const IndexMeta& metas);
    // The generation of the current searcher (0 for the first).
    std::uint64_t generation() const;
    // The generations whose searchers are still held somewhere, oldest first.
    std::vector<std::shared_ptr<const SearcherGeneration>> live_generations() const { return live_.list(); }

private:
    IndexReader(WendexIndex index, Executor executor) : index_(std::move(index)), executor_(std::move(executor)) {}

    // Opens the searcher of `metas` (reusing the current one's segment readers) and publishes
    // it if newer; the generation is taken under `order`, released with `meta_lock` before
    // the searcher is built.
    WendexResult<void> install(const IndexMeta& metas, std::unique_lock<std::mutex> order,
                               std::unique_ptr<LockGuard> meta_lock);

    WendexIndex index_;
    Executor executor_;
    // Held from reading the metas to taking their generation: generations follow the order in
    // which the metas were read, whether from "meta.json" or from the writer.
    std::mutex order_mutex_;
    std::atomic<std::uint64_t> next_generation_{0};
    LiveGenerations live_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Searcher> current_;
    std::uint64_t current_generation_ = 0;
    bool has_current_ = false;
    CallbackRegistration registration_;
};

}  // namespace wendex
