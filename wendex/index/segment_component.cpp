// Segment component names and file names.
#include "wendex/index/segment_component.hpp"

#include <fmt/format.h>

namespace wendex {

// Turns a segment component into its variant name or, joined with the segment id, into a file
// name. segment_component_paths calls segment_component_path once for every entry of
// kAllSegmentComponents, so a single name and the list agree for the same id and opstamp. The
// functions only build strings: they open no file and keep no state.
std::string_view segment_component_name(SegmentComponent component) {
    switch (component) {
        case SegmentComponent::Postings: return "Postings";
        case SegmentComponent::Positions: return "Positions";
        case SegmentComponent::FastFields: return "FastFields";
        case SegmentComponent::FieldNorms: return "FieldNorms";
        case SegmentComponent::Terms: return "Terms";
        case SegmentComponent::Store: return "Store";
        case SegmentComponent::Delete: return "Delete";
    }
    // Reached only by a value outside the enumerators, since every enumerator returns from the
    // switch.
    return "Delete";
}

std::string segment_component_path(const SegmentId& id, SegmentComponent component,
                                   std::optional<std::uint64_t> delete_opstamp) {
    std::string path = id.uuid_string();
    switch (component) {
        case SegmentComponent::Postings: path += ".idx"; break;
        case SegmentComponent::Positions: path += ".pos"; break;
        case SegmentComponent::FastFields: path += ".fast"; break;
        case SegmentComponent::FieldNorms: path += ".fieldnorm"; break;
        case SegmentComponent::Terms: path += ".term"; break;
        case SegmentComponent::Store: path += ".store"; break;
        case SegmentComponent::Delete:
            // With opstamp 12 the suffix is ".12.del"; without one it is ".0.del", the same name
            // an opstamp of 0 gives.
            path += fmt::format(".{}.del", delete_opstamp.value_or(0));
            break;
    }
    return path;
}

std::vector<std::string> segment_component_paths(const SegmentId& id,
                                                 std::optional<std::uint64_t> delete_opstamp) {
    std::vector<std::string> paths;
    paths.reserve(kAllSegmentComponents.size());
    for (SegmentComponent component : kAllSegmentComponents) {
        paths.push_back(segment_component_path(id, component, delete_opstamp));
    }
    return paths;
}

}  // namespace wendex
