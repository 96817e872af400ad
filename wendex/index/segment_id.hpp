// SegmentId: the 16-byte id of a segment (a version-4 UUID), its text forms, and the ordered map
// of segment ids to delete opstamps that a searcher generation keeps.
//
// Text forms:
//   uuid_string()        32 lower-case hex digits, no separators (names the segment's files)
//   short_uuid_string()  the first 8 of those digits
//   debug()              Seg("<short form>")
// Ids order byte by byte from the first byte; every map keyed by segment id sorts that way.
//
// SegmentId is a plain value, safe to copy and share between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/uuid.hpp"

namespace wendex {

class SegmentId {
public:
    // The nil id (16 zero bytes); real segments get generate_random().
    SegmentId() = default;
    explicit SegmentId(const base::Uuid& uuid) : uuid_(uuid) {}
    static SegmentId from_bytes(const std::array<std::uint8_t, 16>& bytes) {
        return SegmentId(base::Uuid{bytes});
    }
    // A version-4 UUID from 16 bytes of operating-system entropy.
    static SegmentId generate_random() { return SegmentId(base::Uuid::new_v4()); }

    const base::Uuid& uuid() const { return uuid_; }
    const std::array<std::uint8_t, 16>& bytes() const { return uuid_.bytes; }

    std::string uuid_string() const;
    std::string short_uuid_string() const;
    std::string debug() const;

    friend auto operator<=>(const SegmentId&, const SegmentId&) = default;
    friend bool operator==(const SegmentId&, const SegmentId&) = default;

private:
    base::Uuid uuid_;
};

// A searcher generation's view of its segments: segment id -> delete opstamp (none without
// deletes).
using SegmentGenerationMap = std::map<SegmentId, std::optional<std::uint64_t>>;

// "{Seg(\"00010203\"): Some(12), Seg(\"0a0b0c0d\"): None}"; an empty map is "{}".
std::string generation_map_debug(const SegmentGenerationMap& map);

}  // namespace wendex

template <>
struct std::hash<wendex::SegmentId> {
    std::size_t operator()(const wendex::SegmentId& id) const noexcept {
        return std::hash<base::Uuid>()(id.uuid());
    }
};
