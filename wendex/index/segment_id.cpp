// Text forms of SegmentId and of the generation map.
#include "wendex/index/segment_id.hpp"

#include <fmt/format.h>

namespace wendex {

// Renders segment ids as text, each form built on the longer one: debug() wraps the short form,
// which is cut from the full digits.
std::string SegmentId::uuid_string() const { return uuid_.to_simple_string(); }

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::debug() const { return fmt::format("Seg(\"{}\")", short_uuid_string()); }

std::string generation_map_debug(const SegmentGenerationMap& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [id, opstamp] : map) {
        if (!first) out += ", ";
        first = false;
        out += id.debug();
        out += ": ";
        // An opstamp of 0 prints as Some(0), so it stays distinct from None.
        out += opstamp ? fmt::format("Some({})", *opstamp) : std::string("None");
    }
    out += "}";
    return out;
}

}  // namespace wendex
