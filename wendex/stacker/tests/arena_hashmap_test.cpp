// Arena hash map: key cut, growth, page placement, in-place updates, the numerical flags and a
// model check against std::map.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "wendex/stacker/arena_hashmap.hpp"

namespace wendex::stacker {
namespace {

// Exercises ArenaHashMap and the helpers around it by writing through one upsert wrapper and
// reading back through a plain walk of the map's entries. Each test owns its arena and passes the
// same one to every call, because entries are reported as arena addresses. Small cases pin exact
// table sizes and entry positions, and a seeded random run then compares the whole content with a
// std::map. The last two tests need no arena: they check the hash function's default seed and the
// rules for which integer types a value fits.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Counter {
    std::uint64_t count;
    std::uint64_t sum;
};

// On the first upsert of a key the callback gets an empty optional and counts from zero; later it
// gets the stored Counter and returns its replacement.
void add(ArenaHashMap& map, MemoryArena& arena, const std::string& key, std::uint64_t v) {
    map.upsert<Counter>(bytes(key), arena, [&](std::optional<Counter> old) {
        Counter c = old.value_or(Counter{0, 0});
        c.count += 1;
        c.sum += v;
        return c;
    });
}

// Scans all entries, so it does not rely on the map's own hashing to find the key. An absent key
// gives a zero Counter, which makes a lost key show up as a count of 0.
Counter read(const ArenaHashMap& map, const MemoryArena& arena, const std::string& key) {
    for (const auto& [k, addr] : map.entries(arena)) {
        if (k == key) {
            Counter c;
            // Copied byte by byte because the value follows a key of arbitrary length and may be
            // unaligned for Counter.
            std::memcpy(&c, arena.slice(addr, sizeof c).data(), sizeof c);
            return c;
        }
    }
    return Counter{0, 0};
}

TEST(ArenaHashMap, KeysCutTo65535Bytes) {
    MemoryArena arena;
    ArenaHashMap map;
    // The two keys differ only after byte 65,535, the largest length a two-byte prefix can
    // express, so both upserts must land on one entry.
    const std::string a = std::string(65535, 'k') + "tail-a";
    const std::string b = std::string(65535, 'k') + "tail-b";
    add(map, arena, a, 1);
    add(map, arena, b, 2);
    EXPECT_EQ(map.len(), 1u);
    EXPECT_EQ(read(map, arena, std::string(65535, 'k')).count, 2u);
}

TEST(ArenaHashMap, GrowsBeforeTheFifthKeyOfEight) {
    MemoryArena arena;
    ArenaHashMap map;
    add(map, arena, "k0", 1);
    EXPECT_EQ(map.table_len(), 8u);
    for (int i = 1; i < 4; ++i) add(map, arena, "k" + std::to_string(i), 1);
    EXPECT_EQ(map.table_len(), 8u);
    // Four keys fill half of the eight slots, so this upsert doubles the table before the fifth
    // key goes in.
    add(map, arena, "k4", 1);
    EXPECT_EQ(map.table_len(), 16u);
    EXPECT_EQ(map.len(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read(map, arena, "k" + std::to_string(i)).count, 1u);
}

TEST(ArenaHashMap, EntryThatDoesNotFitGoesToANewPage) {
    MemoryArena arena;
    const Addr filler = arena.allocate(kPageSize - 10);
    EXPECT_EQ(filler, 0u);
    ArenaHashMap map;
    add(map, arena, "a-column-name", 5);  // 2 + 13 + 16 bytes do not fit in the 10 left
    ASSERT_EQ(arena.num_pages(), 2u);
    const auto entries = map.entries(arena);
    ASSERT_EQ(entries.size(), 1u);
    // entries() gives the address of the value, so stepping back over the 13 key bytes and the 2
    // length bytes reaches the start of the entry.
    const Addr entry = entries[0].second - 2 - 13;
    EXPECT_EQ(addr_page(entry), 1u);
    EXPECT_EQ(addr_offset(entry), 0u);
    EXPECT_EQ(entry, 1u << 20);
    // The new page is zero-filled.
    EXPECT_EQ(arena.slice(arena.allocate(4), 4)[3], 0);
}

TEST(ArenaHashMap, UpdatesInPlace) {
    MemoryArena arena;
    ArenaHashMap map;
    add(map, arena, "price", 3);
    const auto before = map.entries(arena);
    add(map, arena, "price", 4);
    EXPECT_EQ(map.len(), 1u);
    // An update must overwrite the value where it lies; a second allocation would change this
    // address.
    EXPECT_EQ(map.entries(arena)[0].second, before[0].second);
    EXPECT_EQ(read(map, arena, "price").sum, 7u);
    // The stored key is length-prefixed in front of the value.
    const auto prefix = arena.slice(before[0].second - 7, 7);
    EXPECT_EQ(prefix[0], 5);
    EXPECT_EQ(prefix[1], 0);
    EXPECT_EQ(std::string(prefix.begin() + 2, prefix.end()), "price");
}

TEST(ArenaHashMap, ModelCheck) {
    std::mt19937_64 rng(99);
    MemoryArena arena;
    ArenaHashMap map;
    std::map<std::string, Counter> model;
    for (int i = 0; i < 20000; ++i) {
        // At most 3,000 of the 20,000 rounds can create a key, so at least 17,000 go through the
        // update path.
        const std::string key = "col" + std::to_string(rng() % 3000);
        const std::uint64_t v = rng() % 1000;
        add(map, arena, key, v);
        auto& m = model[key];
        m.count += 1;
        m.sum += v;
    }
    EXPECT_EQ(map.len(), model.size());
    // The table is never more than half full after an upsert, as with 4 keys in 8 slots.
    EXPECT_GE(map.table_len(), 2 * map.len());
    const auto entries = map.entries(arena);
    ASSERT_EQ(entries.size(), model.size());
    for (const auto& [k, addr] : entries) {
        Counter c;
        std::memcpy(&c, arena.slice(addr, sizeof c).data(), sizeof c);
        // at() throws for a key the model does not know, so an invented key fails the test too.
        const auto& m = model.at(std::string(k));
        EXPECT_EQ(c.count, m.count);
        EXPECT_EQ(c.sum, m.sum);
    }
}

TEST(ArenaHashMap, HashIsStableAndSeeded) {
    const std::string key = "column";
    EXPECT_EQ(murmurhash2(bytes(key)), murmurhash2(bytes(key), 0xC13F64AFu));
    EXPECT_NE(murmurhash2(bytes(key)), murmurhash2(bytes(key), 0));
    // Empty key, seed 0: h = 0 ^ 0, then the final mix of 0 is 0.
    EXPECT_EQ(murmurhash2({}, 0), 0u);
}

TEST(NumericalFlags, RecordingRules) {
    struct Case { NumericalValue value; bool fits_i64; bool fits_u64; };
    // The first value is 2^63, one above the largest signed 64-bit integer, so it fits only the
    // unsigned type; the next one down fits both.
    const std::vector<Case> cases = {
        {{NumericalValue::Kind::U64, 0, 9223372036854775808ull, 0}, false, true},
        {{NumericalValue::Kind::U64, 0, 9223372036854775807ull, 0}, true, true},
        {{NumericalValue::Kind::U64, 0, 9223372036854775806ull, 0}, true, true},
        {{NumericalValue::Kind::I64, -1, 0, 0}, true, false},
        {{NumericalValue::Kind::I64, 5, 0, 0}, true, true},
        {{NumericalValue::Kind::F64, 0, 0, 0.5}, false, false},
    };
    for (const auto& c : cases) {
        // Fresh flags for each case, so that one value's outcome cannot carry over into the next.
        NumericalColumnFlags flags;
        update_numerical_flags(flags, c.value);
        EXPECT_EQ(flags.fits_i64, c.fits_i64);
        EXPECT_EQ(flags.fits_u64, c.fits_u64);
    }
}

}  // namespace
}  // namespace wendex::stacker
