// ArenaHashMap: a hash map from byte keys (column names) to fixed-size values, whose keys and
// values live in a MemoryArena shared by every map of a segment writer. The table holds only
// 8-byte buckets (entry Addr, 32-bit key hash); entries never move, growing rewrites buckets.
//
// Entry in the arena (never crossing a page): u16 LE key length n | n key bytes | value bytes.
// Keys are cut to their first 65535 bytes (two names agreeing that far are one entry).
// Hash: 32-bit MurmurHash2, seed 0xC13F64AF. Probing starts at the bucket AFTER the hash's own
// ((hash + 1) & mask, then onwards). The table grows (doubling, at least 8) before an upsert
// when item count * 2 >= table length.
//
// Values are copied in and out with memcpy: V must be trivially copyable. Not thread safe: a
// map and its arena belong to one segment writer.
//
// Storage: a bucket holds its entry's Addr plus one, so an all-zero bucket is empty; a large
// table is mapped anonymous memory the kernel zero-fills a 4 KiB piece at a time as it is first
// touched. The positions of the filled buckets are listed too, so a table of half a million
// buckets holding a few entries (a segment of one document) costs what those entries touch, not
// the zeroing, scanning and freeing of megabytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "wendex/stacker/memory_arena.hpp"

namespace wendex::stacker {

inline constexpr std::uint32_t kMurmurSeed = 0xC13F64AFu;
inline constexpr std::size_t kMaxKeyLen = 65535;

// MurmurHash2 (32-bit) of `key` with `seed`, as the reference function computes it.
std::uint32_t murmurhash2(std::span<const std::uint8_t> key, std::uint32_t seed = kMurmurSeed);

class ArenaHashMap {
public:
    ArenaHashMap() = default;
    // A map of the largest power of two not above `capacity` (>= 1) empty buckets.
    static ArenaHashMap with_capacity(std::size_t capacity) {
        std::size_t len = 1;
        while (len * 2 <= capacity) len *= 2;
        ArenaHashMap map;
        map.table_ = BucketTable(len);
        map.mask_ = len - 1;
        return map;
    }
    ArenaHashMap(const ArenaHashMap&) = delete;
    ArenaHashMap& operator=(const ArenaHashMap&) = delete;
    ArenaHashMap(ArenaHashMap&&) noexcept = default;
    ArenaHashMap& operator=(ArenaHashMap&&) noexcept = default;

    // Calls `updater(std::optional<V>)` with the stored value of `key` (nothing when new) and
    // stores what it returns.
    template <typename V, typename Updater>
    void upsert(std::span<const std::uint8_t> key, MemoryArena& arena, Updater&& updater) {
        static_assert(std::is_trivially_copyable_v<V>);
        if (num_items_ * 2 >= table_.size()) grow();
        if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
        const std::uint32_t hash = murmurhash2(key);
        for (std::size_t pos = hash;;) {
            pos = (pos + 1) & mask_;
            Bucket& bucket = table_[pos];
            if (bucket.empty()) {
                const V value = updater(std::optional<V>());
                const Addr addr = arena.allocate(2 + key.size() + sizeof(V));
                auto entry = arena.slice_mut(addr, 2 + key.size() + sizeof(V));
                entry[0] = static_cast<std::uint8_t>(key.size());
                entry[1] = static_cast<std::uint8_t>(key.size() >> 8);
                if (!key.empty()) std::memcpy(entry.data() + 2, key.data(), key.size());
                std::memcpy(entry.data() + 2 + key.size(), &value, sizeof(V));
                bucket = Bucket::of(addr, hash);
                filled_.push_back(static_cast<std::uint32_t>(pos));
                ++num_items_;
                return;
            }
            if (bucket.hash == hash && stored_key(arena, bucket.addr()) == key_view(key)) {
                const Addr value_addr = bucket.addr() + 2 + static_cast<Addr>(key.size());
                V stored;
                std::memcpy(&stored, arena.slice(value_addr, sizeof(V)).data(), sizeof(V));
                const V updated = updater(std::optional<V>(stored));
                std::memcpy(arena.slice_mut(value_addr, sizeof(V)).data(), &updated, sizeof(V));
                return;
            }
        }
    }

    std::size_t len() const { return num_items_; }
    std::size_t table_len() const { return table_.size(); }
    // The non-empty buckets' entries as (key, address of the value), in table order.
    std::vector<std::pair<std::string_view, Addr>> entries(const MemoryArena& arena) const;

private:
    struct Bucket {
        std::uint32_t stored = 0;  // the entry's Addr + 1; 0: empty
        std::uint32_t hash = 0;
        static Bucket of(Addr addr, std::uint32_t hash) { return Bucket{addr + 1, hash}; }
        bool empty() const { return stored == 0; }
        Addr addr() const { return stored - 1; }
    };
    // `len` zeroed buckets: mapped anonymous memory from 64 KiB up, the heap below.
    class BucketTable {
    public:
        BucketTable() = default;
        explicit BucketTable(std::size_t len);
        ~BucketTable();
        BucketTable(BucketTable&& other) noexcept
            : data_(std::exchange(other.data_, nullptr)), len_(std::exchange(other.len_, 0)) {}
        BucketTable& operator=(BucketTable&& other) noexcept {
            std::swap(data_, other.data_);
            std::swap(len_, other.len_);
            return *this;
        }
        Bucket& operator[](std::size_t i) { return data_[i]; }
        const Bucket& operator[](std::size_t i) const { return data_[i]; }
        std::size_t size() const { return len_; }

    private:
        bool mapped() const { return len_ * sizeof(Bucket) >= kMappedBytes; }
        static constexpr std::size_t kMappedBytes = 64 * 1024;
        Bucket* data_ = nullptr;
        std::size_t len_ = 0;
    };

    // The positions of the filled buckets in ascending order.
    std::vector<std::uint32_t> filled_in_order() const;
    static std::string_view key_view(std::span<const std::uint8_t> key) {
        return {reinterpret_cast<const char*>(key.data()), key.size()};
    }
    static std::string_view stored_key(const MemoryArena& arena, Addr addr);
    void grow();

    BucketTable table_;
    std::vector<std::uint32_t> filled_;  // positions of the filled buckets, as they were filled
    std::size_t mask_ = 0;
    std::size_t num_items_ = 0;
};

// The numerical flags of a column's writer state: whether every value recorded so far fits a
// signed, resp. an unsigned 64-bit integer. Both are true for a new column.
struct NumericalColumnFlags {
    bool fits_i64 = true;
    bool fits_u64 = true;
};

// A numerical value as the column writer records it.
struct NumericalValue {
    enum class Kind : std::uint8_t { I64, U64, F64 };
    Kind kind = Kind::I64;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double f64 = 0.0;
};

// The flag part of ColumnarWriter::record_numerical's updater: a negative signed value clears
// fits_u64; an unsigned value above 2^63 - 1 clears fits_i64 (2^63 - 1 itself is a signed
// value, so a later negative value keeps the column integral); a float clears both.
void update_numerical_flags(NumericalColumnFlags& flags, const NumericalValue& value);

}  // namespace wendex::stacker
