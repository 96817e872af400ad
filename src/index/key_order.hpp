// How the value indexes tell their keys apart: the ordered index's strict weak order and the
// hash index's key equality and hash.
//
// The shared order of PropertyValue is not a strict weak order where NaN or large integers meet
// floats (it rounds an Int to the nearest double, so Int 2^53 and 2^53 + 1 both equal Float
// 2^53, and it makes a Float NaN equal to every Int). An ordered map under it is undefined
// behaviour, so the ordered index uses `key_order`, which agrees with the shared order wherever
// that order is consistent and otherwise:
//   - compares an Int with a Float by their exact values (Int 2^53 + 1 > Float 2^53);
//   - puts NaN above every other number and makes it equal only to NaN (any bit pattern);
//   - applies the same rules inside lists and objects.
// -0.0 and 0.0 stay equal; Int 1 and Float 1.0 stay equal (one key).
//
// The hash index's keys follow PropertyValue equality (Int 1 and Float 1.0 are two keys) except
// that a NaN key is the same key as a NaN of the same bit pattern, so the value that created a
// NaN key can remove it again; `hash_key` hashes -0.0 as 0.0 so that equal keys meet.
#pragma once

#include <compare>
#include <cstdint>

#include "types/property_value.hpp"

namespace vetchdb {

// A strict weak order over every property value (see above).
std::weak_ordering key_order(const PropertyValue& a, const PropertyValue& b);

struct KeyLess {
    bool operator()(const PropertyValue& a, const PropertyValue& b) const { return key_order(a, b) < 0; }
};

// PropertyValue equality, except that floats that are both NaN with one bit pattern are equal.
bool same_hash_key(const PropertyValue& a, const PropertyValue& b);

// hash_value of the value with every -0.0 read as 0.0 (nested ones too).
std::uint64_t hash_key(const PropertyValue& v);

struct HashKeyHash {
    std::size_t operator()(const PropertyValue& v) const { return static_cast<std::size_t>(hash_key(v)); }
};
struct HashKeyEqual {
    bool operator()(const PropertyValue& a, const PropertyValue& b) const { return same_hash_key(a, b); }
};

}  // namespace vetchdb
