// Reloading searchers in meta.json order.
#include "wendex/reader/index_reader.hpp"

#include <unordered_map>

#include "base/log.hpp"

namespace wendex {

// Keeps a current searcher and swaps in a newer one on reload. create loads the first searcher
// before it returns the reader, and with `watch` registers a callback that reloads. Both reload
// paths end in install, which opens or reuses segment readers, takes a generation, builds the
// searcher and publishes it. order_mutex_ covers reading the metas up to taking the generation,
// while mutex_ covers only the published fields, so taking a searcher does not wait for a build.
WendexResult<std::shared_ptr<IndexReader>> IndexReader::create(const WendexIndex& index, Executor executor,
                                                               bool watch) {
    std::shared_ptr<IndexReader> reader(new IndexReader(index, std::move(executor)));
    TRY(reader->reload());
    if (watch) {
        std::weak_ptr<IndexReader> weak = reader;
        // The callback holds a weak pointer, so a registered watch does not keep the reader alive;
        // once the reader is gone the lock yields null and the event is ignored.
        reader->registration_ = TRY(index.directory().watch([weak] {
            if (auto strong = weak.lock()) {
                if (auto r = strong->reload(); !r) {
                    VLOG_ERROR("wendex::reader", "Error while loading searcher after commit was detected. {}",
                               r.error().debug());
                }
            }
        }));
    }
    return reader;
}

std::shared_ptr<const Searcher> IndexReader::searcher() const {
    std::lock_guard l(mutex_);
    return current_;
}

// A reload may publish between a call to searcher() and one to this, so the two results need not
// belong together.
std::uint64_t IndexReader::generation() const {
    std::lock_guard l(mutex_);
    return current_generation_;
}

WendexResult<void> IndexReader::reload() {
    // The meta lock comes before the order mutex, and both guards move into install, which decides
    // when they end.
    auto lock = index_.directory().acquire_lock(meta_lock());
    if (!lock) return base::fail(WendexError::lock_failure(std::move(lock.error()), std::nullopt));
    std::unique_lock order(order_mutex_);
    const IndexMeta metas = TRY(index_.load_metas());
    return install(metas, std::move(order), std::move(*lock));
}

WendexResult<void> IndexReader::reload_from(const IndexMeta& metas) {
    return install(metas, std::unique_lock(order_mutex_), nullptr);
}

WendexResult<void> IndexReader::install(const IndexMeta& metas, std::unique_lock<std::mutex> order,
                                        std::unique_ptr<LockGuard> meta_lock) {
    std::vector<std::shared_ptr<const SegmentReader>> segments;
    std::uint64_t generation = 0;
    std::shared_ptr<const SearcherGeneration> registered;
    // A segment reader is immutable and a segment's files never change once written, so the
    // current searcher's reader of a segment with the same documents and deletes serves the
    // new searcher as it is: a commit adding one small segment opens that one only.
    const std::shared_ptr<const Searcher> previous = searcher();
    // The values point at the previous searcher's own shared pointers, so `previous` must stay
    // held while this map is in use.
    std::unordered_map<SegmentId, const std::shared_ptr<const SegmentReader>*> previous_of;
    if (previous) {
        previous_of.reserve(previous->segment_readers().size());
        for (const auto& reader : previous->segment_readers()) previous_of.try_emplace(reader->segment_id(), &reader);
    }
    const auto reusable = [&](const SegmentMeta& meta) -> std::shared_ptr<const SegmentReader> {
        const auto it = previous_of.find(meta.id());
        if (it == previous_of.end()) return nullptr;
        const std::shared_ptr<const SegmentReader>& reader = *it->second;
        // The id alone is not enough: if a segment keeps its id but its delete opstamp goes from 7
        // to 9, the old reader would show outdated deletes, so it is opened again.
        if (reader->max_doc() == meta.max_doc() && reader->delete_opstamp() == meta.delete_opstamp()) return reader;
        return nullptr;
    };
    for (const SegmentMeta& meta : metas.segments) {
        if (auto kept = reusable(meta)) segments.push_back(std::move(kept));
        else segments.push_back(TRY(SegmentReader::open(index_.segment(meta))));
    }
    // fetch_add returns the old value, so the first generation is 0. A segment that fails to open
    // returns earlier and uses up no number.
    generation = next_generation_.fetch_add(1);
    registered = live_.track(SearcherGeneration::from_segment_readers(segments, generation));
    // From here on, installs can build searchers side by side and finish in any order; the check
    // before publishing settles that.
    order.unlock();
    meta_lock.reset();
    auto searcher = TRY(Searcher::create(index_.schema(), std::move(segments), executor_, kStoreCacheBlocks,
                                         std::move(registered), previous.get()));
    std::lock_guard l(mutex_);
    // has_current_ lets generation 0 in, which is not greater than the initial 0. If reloads 3 and
    // 4 overlap and 4 publishes first, 3 fails the test, drops its searcher and still returns
    // success.
    if (!has_current_ || generation > current_generation_) {
        current_ = std::move(searcher);
        current_generation_ = generation;
        has_current_ = true;
    }
    return {};
}

}  // namespace wendex
