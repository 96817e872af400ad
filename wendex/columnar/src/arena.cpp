// MurmurHash2 (32-bit) of the columnar writer's arena hash map.
#include "arena.hpp"

namespace wendex::columnar::detail {

// Hashes a whole key to 32 bits, four bytes at a time and then the tail. ArenaHashMap picks the
// first bucket from the result and keeps it there, to compare before the key bytes.
std::uint32_t murmurhash2(std::span<const std::uint8_t> key) {
    constexpr std::uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    const auto len = static_cast<std::uint32_t>(key.size());
    std::uint32_t h = 0xC13F64AFu ^ len;
    const std::uint8_t* data = key.data();
    std::size_t n = key.size();
    while (n >= 4) {
        std::uint32_t k;
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        n -= 4;
    }
    // Tails of 3 and 2 bytes fall through to case 1, so the multiplication runs once; an empty
    // tail skips it.
    switch (n) {
        case 3: h ^= std::uint32_t{data[2]} << 16; [[fallthrough]];
        case 2: h ^= std::uint32_t{data[1]} << 8; [[fallthrough]];
        case 1: h ^= data[0]; h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

}  // namespace wendex::columnar::detail
