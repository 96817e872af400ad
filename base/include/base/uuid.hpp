// 16-byte identifiers: random version 4 from OS entropy, hyphenated lower-case text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid nil() { return Uuid{}; }
    // Random version-4 UUID from the operating system's entropy, taken from a per-thread block
    // of random bytes that one getrandom call refills (a forked child drops its copy).
    static Uuid new_v4();
    // Inline: record readers take two or three ids from every record they read.
    static Uuid from_bytes(const std::uint8_t* sixteen) {
        Uuid id;
        std::memcpy(id.bytes.data(), sixteen, 16);
        return id;
    }

    bool is_nil() const;
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hex.
    std::string to_string() const;
    // The same 36 characters, without a heap string.
    std::array<char, 36> to_chars() const;
    // 32 lower-case hex digits, no hyphens.
    std::string to_simple_string() const;

    // Parses the four accepted text forms, hex digits in either case:
    //   32 digits ("67e55044...");  hyphenated 8-4-4-4-12;  hyphenated in braces "{...}";
    //   hyphenated behind the lower-case prefix "urn:uuid:".
    // On failure returns the reason for the first fault found, e.g.
    //   "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-],
    //    found `x` at 3" (1-based byte position in the whole text),
    //   "invalid length: expected length 32 for simple format, found 3",
    //   "invalid group count: expected 5, found 2",
    //   "invalid group length in group 1: expected 4, found 3".
    static Result<Uuid, std::string> parse(std::string_view text);

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
    // Two words compared at once: maps and lists keyed by id compare ids at every probe, and the
    // member-wise form became a call into the library's memcmp for 16 bytes.
    friend bool operator==(const Uuid& a, const Uuid& b) {
        std::uint64_t x[2], y[2];
        std::memcpy(x, a.bytes.data(), 16);
        std::memcpy(y, b.bytes.data(), 16);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
    }
};

// Fills `out` with `len` bytes of OS entropy (getrandom). Never fails: falls back to
// /dev/urandom and aborts only if neither is available.
void fill_random(void* out, std::size_t len);

}  // namespace base

// Ids are random, so two of their words mixed make a good hash; inline, as maps keyed by id
// hash on every lookup.
template <>
struct std::hash<base::Uuid> {
    std::size_t operator()(const base::Uuid& id) const noexcept {
        std::uint64_t a, b;
        std::memcpy(&a, id.bytes.data(), 8);
        std::memcpy(&b, id.bytes.data() + 8, 8);
        return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};

namespace base {

// std::hash<Uuid> with its bits spread over the whole word. Open-addressing tables (absl's
// flat_hash_map and flat_hash_set) probe by a hash's low bits, and std::hash leaves those alike
// for ids that differ only in their last bytes (ids a caller numbers, UUID(int=i)), so every
// lookup would walk one long probe run. Those tables take this hash.
struct MixedUuidHash {
    std::size_t operator()(const Uuid& id) const noexcept {
        std::uint64_t h = std::hash<Uuid>{}(id);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDULL;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ULL;
        h ^= h >> 33;
        return static_cast<std::size_t>(h);
    }
};

}  // namespace base
