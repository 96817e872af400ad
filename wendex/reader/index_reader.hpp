// IndexReader: hands out the current Searcher of an index (a snapshot of the segments of
// "meta.json" at the last reload) and replaces it on reload. Taking a searcher never waits for a
// reload; searches keep the searcher they took.
//
// Ordering of reloads: the generation number is taken while the meta lock is held (the same lock
// that serialises the metadata loads), so generations follow the order in which "meta.json" was
// read; a searcher is published only when its generation is newer than the current one. Of two
// concurrent reloads around a commit, the older file's searcher can never replace the newer one.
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
    // The generation of the current searcher (0 for the first).
    std::uint64_t generation() const;
    // The generations whose searchers are still held somewhere, oldest first.
    std::vector<std::shared_ptr<const SearcherGeneration>> live_generations() const { return live_.list(); }

private:
    IndexReader(WendexIndex index, Executor executor) : index_(std::move(index)), executor_(std::move(executor)) {}

    WendexIndex index_;
    Executor executor_;
    std::atomic<std::uint64_t> next_generation_{0};
    LiveGenerations live_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Searcher> current_;
    std::uint64_t current_generation_ = 0;
    bool has_current_ = false;
    CallbackRegistration registration_;
};

}  // namespace wendex
