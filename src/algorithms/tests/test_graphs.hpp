// Helpers for the algorithm tests: ids that ascend with their number, and edge lists by letter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/types.hpp"

namespace vetchdb::algorithms::test {

// Ids ordered like their numbers; the high bytes are set so byte-wise order matters.
inline Uuid id(unsigned number) {
    Uuid u;
    u.bytes[0] = static_cast<std::uint8_t>(number >> 16);
    u.bytes[1] = static_cast<std::uint8_t>(number >> 8);
    u.bytes[2] = static_cast<std::uint8_t>(number);
    u.bytes[15] = 0xA5;
    return u;
}

// Node "A" is id(0), "B" id(1), ...
inline Uuid letter(char c) { return id(static_cast<unsigned>(c - 'A')); }

inline std::vector<Uuid> letters(const std::string& names) {
    std::vector<Uuid> out;
    for (char c : names) out.push_back(letter(c));
    return out;
}

// "AB BC" -> edges A->B, B->C.
inline std::vector<EdgeEnds> edges(const std::string& spec) {
    std::vector<EdgeEnds> out;
    for (std::size_t i = 0; i + 1 < spec.size(); i += 3) out.push_back({letter(spec[i]), letter(spec[i + 1])});
    return out;
}

}  // namespace vetchdb::algorithms::test
