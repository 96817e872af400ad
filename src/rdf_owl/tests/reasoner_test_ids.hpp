// Class ids and inference lists shared by the reasoner's test programs.
#pragma once

#include <algorithm>
#include <tuple>
#include <vector>

#include "rdf_owl/el_reasoner.hpp"

namespace vetchdb::reasoner_test {

// Ids for the larger ontologies: up to 65,536 classes.
inline Uuid uid(int i) {
    Uuid u;
    u.bytes[0] = 0x40;
    u.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(i);
    return u;
}

using Inferences = std::vector<Inference>;

// By sub, then superclass.
inline Inferences sorted(Inferences v) {
    std::sort(v.begin(), v.end(), [](const Inference& x, const Inference& y) {
        return std::tie(x.sub, x.super_class) < std::tie(y.sub, y.super_class);
    });
    return v;
}

}  // namespace vetchdb::reasoner_test
