// Test support: a seeded generator of random PropertyValues covering every variant, the
// boundary numbers of the encodings and nesting, and an exact comparison (floats by bits).
// Header-only; used by the codec tests of vetch_types and vetch_storage.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "types/property_value.hpp"

namespace vetchdb::testing {

// Bitwise identity: like ==, but floats compare by bit pattern (NaN identical to itself,
// 0.0 not identical to -0.0).
inline bool identical(const PropertyValue& a, const PropertyValue& b) {
    // Also guards the accessors below, which throw on a variant mismatch.
    if (a.tag() != b.tag()) return false;
    switch (a.tag()) {
        case ValueTag::Float: return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
        // Containers recurse through identical instead of falling to ==, which would compare
        // nested floats numerically and reject a NaN that came back unchanged.
        case ValueTag::Object: {
            const auto &x = a.as_object(), &y = b.as_object();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (x[i].first != y[i].first || !identical(x[i].second, y[i].second)) return false;
            return true;
        }
        case ValueTag::List: {
            const auto &x = a.as_list(), &y = b.as_list();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!identical(x[i], y[i])) return false;
            return true;
        }
        // The remaining variants hold no floats, so == is already exact for them.
        default: return a == b;
    }
}

// Keys are unique within a map, so equal sizes plus a match in b for each key of a prove both maps
// hold the same entries, whatever their iteration order.
inline bool identical(const PropertyMap& a, const PropertyMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || !identical(v, it->second)) return false;
    }
    return true;
}

// Draws everything from one engine, so each call advances the sequence and changes what later
// calls return. Adding or reordering draws changes the values a given seed yields.
class ValueGenerator {
public:
    explicit ValueGenerator(std::uint64_t seed) : rng_(seed) {}

    // `finite_only` leaves out NaN and infinities (for oracles that cannot express them).
    PropertyValue value(int max_depth = 4, bool finite_only = false) {
        // Picks 0 to 5 are the scalar variants and 6 to 10 the containers. At depth 0 only the
        // first six remain, which ends the recursion.
        const int pick = static_cast<int>(below(max_depth > 0 ? 11 : 6));
        switch (pick) {
            case 0: return PropertyValue::null();
            case 1: return PropertyValue::boolean(below(2) == 1);
            case 2: return PropertyValue::integer(integer());
            case 3: return PropertyValue::floating(floating(finite_only));
            case 4: return PropertyValue::string(text());
            case 5: return PropertyValue::bytes(bytes());
            case 6:
            case 7: {  // lists, including the shapes that need a tagged form
                ValueList l;
                const int shape = static_cast<int>(below(5));
                const std::size_t n = length();
                for (std::size_t i = 0; i < n; ++i) {
                    // Shape 0 holds only integers from 0 to 255, so the list looks like a run of
                    // bytes.
                    if (shape == 0) {
                        l.push_back(PropertyValue::integer(static_cast<std::int64_t>(below(256))));
                    } else if (shape == 1) {
                        // Shape 1 builds [text, value] pairs, which resemble an object's entries.
                        // The pair is itself a list but uses up no depth, so real nesting can go
                        // beyond max_depth.
                        l.push_back(PropertyValue::list({PropertyValue::string(text()), value(max_depth - 1, finite_only)}));
                    } else {
                        l.push_back(value(max_depth - 1, finite_only));
                    }
                }
                return PropertyValue::list(std::move(l));
            }
            default: {
                ObjectPairs p;
                const std::size_t n = length();
                // Names are drawn independently, so an object may repeat a name, which ObjectPairs
                // permits.
                for (std::size_t i = 0; i < n; ++i) p.emplace_back(text(), value(max_depth - 1, finite_only));
                return PropertyValue::object(std::move(p));
            }
        }
    }

    PropertyMap map(int max_entries = 6, int max_depth = 3, bool finite_only = false) {
        PropertyMap m;
        const auto n = below(static_cast<std::uint64_t>(max_entries) + 1);
        // A repeated name overwrites the earlier entry, so the map can end up with fewer than n
        // entries.
        for (std::uint64_t i = 0; i < n; ++i) m.insert_or_assign(text(), value(max_depth, finite_only));
        return m;
    }

    // Uniform over 0 to n - 1. n must be at least 1: for 0 the upper bound wraps round to the
    // largest 64-bit value.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    std::mt19937_64& rng() { return rng_; }

    std::int64_t integer() {
        static constexpr std::int64_t kEdges[] = {0, 1, -1, 127, 128, -32, -33, 255, 256, -128, -129, 32767, 32768,
                                                  -32768, -32769, 65535, 65536, 2147483647, 2147483648LL,
                                                  -2147483648LL, -2147483649LL, 4294967295LL, 4294967296LL,
                                                  INT64_MAX, INT64_MIN, (std::int64_t{1} << 53) + 1};
        if (below(2) == 0) return kEdges[below(std::size(kEdges))];
        // The arithmetic shift keeps the sign and varies the magnitude. A shift of 56 leaves -128
        // to 127, and 63 leaves 0 or -1, so small numbers turn up far more often than in plain
        // 64-bit draws.
        return static_cast<std::int64_t>(rng_()) >> below(64);
    }

    double floating(bool finite_only) {
        static constexpr double kEdges[] = {0.0, -0.0, 1.0, -1.0, 0.1, 1e15, 1e16, 1e-5, 1e-6, 1e-7, 123.456,
                                            std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                            std::numeric_limits<double>::denorm_min(), -2.5e-300, 9007199254740993.0};
        const auto pick = below(8);
        // With finite_only set, pick 0 falls through to the edge list below, so finite edges come
        // up in 4 of 8 draws instead of 3.
        if (!finite_only && pick == 0) {
            static const double kOdd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::bit_cast<double>(std::uint64_t{0xFFF8000000000123ULL})};
            return kOdd[below(std::size(kOdd))];
        }
        if (pick < 4) return kEdges[below(std::size(kEdges))];
        double d;
        // Random bits can spell NaN or an infinity; redrawing keeps the result finite whatever
        // finite_only says.
        do {
            d = std::bit_cast<double>(rng_());
        } while (!std::isfinite(d));
        // Dividing a 32-bit integer by 1024, a power of two, is exact, so these are short
        // fractions such as 1536 / 1024 = 1.5.
        return pick == 4 ? d : static_cast<double>(static_cast<std::int32_t>(rng_())) / 1024.0;
    }

    std::string text() {
        static const char* kPieces[] = {"a", "Ann", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\"", "\\", "\n",
                                        "\t", "\x01", "\x1f", " ", "List", "Object", "Float", "x"};
        const auto kind = below(10);
        if (kind == 0) return {};
        if (kind == 1) return std::string(31 + below(3), 'k');  // around the fixstr boundary
        // About one draw in 200. Lengths run from 300 to 70299 and so pass 65535, the longest
        // string with a 16-bit length in MessagePack. Other draws of kind 2 build a string from
        // pieces.
        if (kind == 2 && below(20) == 0) return std::string(300 + below(70000), 'z');
        std::string s;
        const auto n = below(6) + 1;
        // Whole pieces are joined, so multi-byte characters are never cut and the text stays valid
        // UTF-8.
        for (std::uint64_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
        return s;
    }

    ByteString bytes() {
        // One draw in four gives 14 to 17 bytes, the others 0 to 5.
        ByteString b(below(4) == 0 ? 14 + below(4) : below(6));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return b;
    }

private:
    // Container size: empty in one draw of 8, 15 to 17 in another, otherwise 1 to 4, which keeps
    // nested values from growing too large.
    std::size_t length() {
        const auto k = below(8);
        if (k == 0) return 0;
        if (k == 1) return 15 + below(3);  // around the fixarray boundary
        return 1 + below(4);
    }
    std::mt19937_64 rng_;
};

}  // namespace vetchdb::testing
