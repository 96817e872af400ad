// MurmurHash2, table growth and entry listing of the arena hash map; numerical column flags.
#include "wendex/stacker/arena_hashmap.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace wendex::stacker {

// Keys are hashed to buckets that hold only an entry's address and hash, while key and value bytes
// stay in the arena. Growing therefore moves buckets alone, using the kept hash without rereading
// a key. Growth and listing both walk the filled positions in ascending order, and listing then
// finds each key and value through the entry's length prefix. A separate helper narrows a column's
// integer flags as values arrive.
std::uint32_t murmurhash2(std::span<const std::uint8_t> key, std::uint32_t seed) {
    constexpr std::uint32_t m = 0x5BD1E995u;
    constexpr int r = 24;
    const auto len = static_cast<std::uint32_t>(key.size());
    std::uint32_t h = seed ^ len;
    std::size_t i = 0;
    for (; i + 4 <= key.size(); i += 4) {
        // Assembling the word from single bytes gives the same little-endian value on every host
        // and needs no alignment.
        std::uint32_t k = static_cast<std::uint32_t>(key[i]) | static_cast<std::uint32_t>(key[i + 1]) << 8 |
                          static_cast<std::uint32_t>(key[i + 2]) << 16 | static_cast<std::uint32_t>(key[i + 3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    // With no bytes left no case matches, so h is not multiplied again; a 7-byte key enters at
    // case 3 and falls through to one shared multiply.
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
    // The length is little-endian: 300 is stored as 44, 1 and read as 44 + 256.
    const auto len_bytes = arena.slice(addr, 2);
    const std::size_t len = static_cast<std::size_t>(len_bytes[0]) | static_cast<std::size_t>(len_bytes[1]) << 8;
    const auto key = arena.slice(addr + 2, len);
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

ArenaHashMap::BucketTable::BucketTable(std::size_t len) : len_(len) {
    if (len == 0) return;
    if (mapped()) {
        void* memory = ::mmap(nullptr, len * sizeof(Bucket), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();  // as an allocation from the heap would
        data_ = static_cast<Bucket*>(memory);
    } else {
        data_ = new Bucket[len]();
    }
}

ArenaHashMap::BucketTable::~BucketTable() {
    if (data_ == nullptr) return;
    // The choice is recomputed from len_, so len_ must still be the constructor's value; moves
    // carry it together with data_.
    if (mapped()) ::munmap(data_, len_ * sizeof(Bucket));
    else delete[] data_;
}

std::vector<std::uint32_t> ArenaHashMap::filled_in_order() const {
    // Sorting the list beats scanning the table while it is sparse.
    if (filled_.size() * 16 < table_.size()) {
        std::vector<std::uint32_t> sorted = filled_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::vector<std::uint32_t> out;
    out.reserve(num_items_);
    for (std::size_t pos = 0; pos < table_.size(); ++pos) {
        if (!table_[pos].empty()) out.push_back(static_cast<std::uint32_t>(pos));
    }
    return out;
}

void ArenaHashMap::grow() {
    const std::size_t new_len = std::max<std::size_t>(8, table_.size() * 2);
    // Must be taken before the exchange and the clear below, since it reads table_ and filled_.
    const std::vector<std::uint32_t> old_positions = filled_in_order();
    BucketTable old = std::exchange(table_, BucketTable(new_len));
    mask_ = new_len - 1;
    filled_.clear();
    // Re-inserted in the old table's order, so every bucket lands where it always did.
    for (const std::uint32_t old_pos : old_positions) {
        const Bucket bucket = old[old_pos];
        // The full 32-bit hash is masked afresh: hash 7 probes bucket 0 first in a table of 8, but
        // bucket 8 in one of 16. No keys are compared, as the old buckets already hold distinct
        // ones.
        for (std::size_t pos = bucket.hash;;) {
            pos = (pos + 1) & mask_;
            if (table_[pos].empty()) {
                table_[pos] = bucket;
                filled_.push_back(static_cast<std::uint32_t>(pos));
                break;
            }
        }
    }
}

std::vector<std::pair<std::string_view, Addr>> ArenaHashMap::entries(const MemoryArena& arena) const {
    std::vector<std::pair<std::string_view, Addr>> out;
    out.reserve(num_items_);
    for (const std::uint32_t pos : filled_in_order()) {
        const Addr addr = table_[pos].addr();
        const std::string_view key = stored_key(arena, addr);
        out.emplace_back(key, addr + 2 + static_cast<Addr>(key.size()));
    }
    return out;
}

void update_numerical_flags(NumericalColumnFlags& flags, const NumericalValue& value) {
    // Flags only ever go from true to false, so the order of values does not matter.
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
