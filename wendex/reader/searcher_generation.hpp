// SearcherGeneration: what one reload's searcher holds: its generation id and, for every
// segment, the delete opstamp its reader was opened with (segments ordered by the bytes of their
// id). LiveGenerations is the registry of the generations still referenced: a generation stays
// listed while any holder (a searcher, a warmer's list) keeps it.
//
// A SearcherGeneration is immutable; LiveGenerations is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wendex/reader/segment_reader.hpp"

namespace wendex {

class SearcherGeneration {
public:
    using SegmentOpstamps = std::map<SegmentId, std::optional<Opstamp>>;

    static SearcherGeneration from_segment_readers(const std::vector<std::shared_ptr<const SegmentReader>>& segments,
                                                   std::uint64_t generation_id);

    std::uint64_t generation_id() const { return generation_id_; }
    const SegmentOpstamps& segments() const { return segments_; }

private:
    SearcherGeneration(std::uint64_t id, SegmentOpstamps segments) : generation_id_(id), segments_(std::move(segments)) {}

    std::uint64_t generation_id_;
    SegmentOpstamps segments_;
};

class LiveGenerations {
public:
    // Registers a generation; it stays listed while the returned reference (or a copy) lives.
    std::shared_ptr<const SearcherGeneration> track(SearcherGeneration generation);
    // The generations still referenced, in registration order.
    std::vector<std::shared_ptr<const SearcherGeneration>> list() const;

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::weak_ptr<const SearcherGeneration>> tracked_;
};

}  // namespace wendex
