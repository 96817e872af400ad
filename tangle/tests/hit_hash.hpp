// A running FNV-1a hash of 64-bit words, for tests that compare a search's whole output with the
// one recorded when the search was written.
#pragma once

#include <bit>
#include <cstdint>

namespace tangle::testing {

struct Fnv {
    std::uint64_t h = 1469598103934665603ull;
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    }
    // One hit: its id, distance bits and point id.
    template <class Hit>
    void add_hit(const Hit& hit) {
        add(hit.data_id);
        add(std::bit_cast<std::uint32_t>(hit.distance));
        add(hit.p_id.layer);
        add(static_cast<std::uint32_t>(hit.p_id.rank));
    }
};

}  // namespace tangle::testing
