// The seven component files of a segment and their names.
//
// Every file of a segment is named after the segment id's 32 hex digits plus the component's
// extension:
//   Postings ".idx"   Positions ".pos"   FastFields ".fast"   FieldNorms ".fieldnorm"
//   Terms ".term"     Store ".store"     Delete ".<delete opstamp>.del"
// The delete file carries the opstamp up to which deletes were applied (0 for a segment without
// deletes), so each delete generation has a file of its own and older generations stop being
// listed, which lets garbage collection remove them. All seven files end with the file footer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendex/index/segment_id.hpp"

namespace wendex {

enum class SegmentComponent : std::uint8_t {
    Postings,
    Positions,
    FastFields,
    FieldNorms,
    Terms,
    Store,
    Delete,
};

// Every component, in enumeration order.
inline constexpr std::array<SegmentComponent, 7> kAllSegmentComponents = {
    SegmentComponent::Postings,  SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms,    SegmentComponent::Store,
    SegmentComponent::Delete,
};

// The component's variant name ("Postings", ...).
std::string_view segment_component_name(SegmentComponent component);

// The file name of one component of segment `id`. `delete_opstamp` is the segment's current
// delete opstamp (none without deletes, which names the delete file with 0); it is used only
// for SegmentComponent::Delete.
std::string segment_component_path(const SegmentId& id, SegmentComponent component,
                                   std::optional<std::uint64_t> delete_opstamp);

// The seven file names of the segment, one per component in enumeration order.
std::vector<std::string> segment_component_paths(const SegmentId& id,
                                                 std::optional<std::uint64_t> delete_opstamp);

}  // namespace wendex
