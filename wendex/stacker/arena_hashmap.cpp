// MurmurHash2, table growth and entry listing of the arena hash map; numerical column flags.
#include "wendex/stacker/arena_hashmap.hpp"

#include <algorithm>

namespace wendex::stacker {

std::uint32_t murmurhash2(std::span<const std::uint8_t> key, std::uint32_t seed) {
    constexpr std::uint32_t m = 0x5BD1E995u;
    constexpr int r = 24;
    const auto len = static_cast<std::uint32_t>(key.size());
    std::uint32_t h = seed ^ len;
    std::size_t i = 0;
    for (; i + 4 <= key.size(); i += 4) {
        std::uint32_t k = static_cast<std::uint32_t>(key[i]) | static_cast<std::uint32_t>(key[i + 1]) << 8 |
                          static_cast<std::uint32_t>(key[i + 2]) << 16 | static_cast<std::uint32_t>(key[i + 3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    switch (key.size() - i) {
        case 3: h ^= static_cast<std::uint32_t>(key[i + 2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<std::uint32_t>(key[i + 1]) << 8; [[fallthrough]];
        case 1:
            h ^= key[i];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

std::string_view ArenaHashMap::stored_key(const MemoryArena& arena, Addr addr) {
    const auto len_bytes = arena.slice(addr, 2);
    const std::size_t len = static_cast<std::size_t>(len_bytes[0]) | static_cast<std::size_t>(len_bytes[1]) << 8;
    const auto key = arena.slice(addr + 2, len);
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

void ArenaHashMap::grow() {
    const std::size_t new_len = std::max<std::size_t>(8, table_.size() * 2);
    std::vector<Bucket> old = std::move(table_);
    table_.assign(new_len, Bucket{});
    mask_ = new_len - 1;
    for (const Bucket& bucket : old) {
        if (bucket.addr == kNullAddr) continue;
        for (std::size_t pos = bucket.hash;;) {
            pos = (pos + 1) & mask_;
            if (table_[pos].addr == kNullAddr) {
                table_[pos] = bucket;
                break;
            }
        }
    }
}

std::vector<std::pair<std::string_view, Addr>> ArenaHashMap::entries(const MemoryArena& arena) const {
    std::vector<std::pair<std::string_view, Addr>> out;
    for (const Bucket& bucket : table_) {
        if (bucket.addr == kNullAddr) continue;
        const std::string_view key = stored_key(arena, bucket.addr);
        out.emplace_back(key, bucket.addr + 2 + static_cast<Addr>(key.size()));
    }
    return out;
}

void update_numerical_flags(NumericalColumnFlags& flags, const NumericalValue& value) {
    switch (value.kind) {
        case NumericalValue::Kind::I64:
            if (value.i64 < 0) flags.fits_u64 = false;
            break;
        case NumericalValue::Kind::U64:
            if (value.u64 > static_cast<std::uint64_t>(INT64_MAX)) flags.fits_i64 = false;
            break;
        case NumericalValue::Kind::F64:
            flags.fits_i64 = false;
            flags.fits_u64 = false;
            break;
    }
}

}  // namespace wendex::stacker
