// Searcher generations and their registry.
#include "wendex/reader/searcher_generation.hpp"

#include <algorithm>

namespace wendex {

SearcherGeneration SearcherGeneration::from_segment_readers(
    const std::vector<std::shared_ptr<const SegmentReader>>& segments, std::uint64_t generation_id) {
    SegmentOpstamps map;
    for (const auto& segment : segments) map.emplace(segment->segment_id(), segment->delete_opstamp());
    return SearcherGeneration(generation_id, std::move(map));
}

std::shared_ptr<const SearcherGeneration> LiveGenerations::track(SearcherGeneration generation) {
    auto shared = std::make_shared<const SearcherGeneration>(std::move(generation));
    std::lock_guard lock(mutex_);
    // Forget released generations as new ones come, so the list stays as long as the live set.
    std::erase_if(tracked_, [](const auto& weak) { return weak.expired(); });
    tracked_.push_back(shared);
    return shared;
}

std::vector<std::shared_ptr<const SearcherGeneration>> LiveGenerations::list() const {
    std::vector<std::shared_ptr<const SearcherGeneration>> out;
    std::lock_guard lock(mutex_);
    std::erase_if(tracked_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : tracked_) {
        if (auto strong = weak.lock()) out.push_back(std::move(strong));
    }
    return out;
}

}  // namespace wendex
