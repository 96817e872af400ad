// PropertyValue: the one value type of the property graph (properties, query literals, result
// cells, index keys), and PropertyMap, the named properties of a node or an edge.
//
// A value owns its whole payload; copying is a deep copy. Values of different variants are
// never equal (Int 2 != Float 2.0) although the total order ranks them as equal. The
// encodings (MessagePack and JSON) live in types/value_codec.hpp.
//
// Thread safety: values are plain data; concurrent reads are safe, writes need the usual
// external synchronisation.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vetchdb {

class PropertyValue;

// Tag numbers: they start the hash input and give the decoders' trial order.
enum class ValueTag : std::uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, String = 4, Bytes = 5, Object = 6, List = 7 };

using ByteString = std::vector<std::uint8_t>;
// Ordered (name, value) pairs: names need not be distinct and keep the order given.
using ObjectPairs = std::vector<std::pair<std::string, PropertyValue>>;
using ValueList = std::vector<PropertyValue>;

// Consumer of a value's hash input (see PropertyValue::hash). `write` receives raw bytes.
class HashSink {
public:
    virtual void write(const void* data, std::size_t len) = 0;

protected:
    ~HashSink() = default;
};

class PropertyValue {
public:
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    using Storage = std::variant<Null, bool, std::int64_t, double, std::string, ByteString, ObjectPairs, ValueList>;

    PropertyValue() = default;
    static PropertyValue null() { return PropertyValue(); }
    static PropertyValue boolean(bool b) { return PropertyValue(Storage(std::in_place_index<1>, b)); }
    static PropertyValue integer(std::int64_t v) { return PropertyValue(Storage(std::in_place_index<2>, v)); }
    static PropertyValue floating(double v) { return PropertyValue(Storage(std::in_place_index<3>, v)); }
    static PropertyValue string(std::string s) { return PropertyValue(Storage(std::in_place_index<4>, std::move(s))); }
    static PropertyValue bytes(ByteString b) { return PropertyValue(Storage(std::in_place_index<5>, std::move(b))); }
    static PropertyValue object(ObjectPairs p) { return PropertyValue(Storage(std::in_place_index<6>, std::move(p))); }
    static PropertyValue list(ValueList l) { return PropertyValue(Storage(std::in_place_index<7>, std::move(l))); }

    ValueTag tag() const { return static_cast<ValueTag>(v_.index()); }
    bool is_null() const { return tag() == ValueTag::Null; }

    // Accessors; the variant must match (checked by std::get).
    bool as_bool() const { return std::get<1>(v_); }
    std::int64_t as_int() const { return std::get<2>(v_); }
    double as_float() const { return std::get<3>(v_); }
    const std::string& as_string() const { return std::get<4>(v_); }
    const ByteString& as_bytes() const { return std::get<5>(v_); }
    const ObjectPairs& as_object() const { return std::get<6>(v_); }
    const ValueList& as_list() const { return std::get<7>(v_); }
    std::string& as_string() { return std::get<4>(v_); }
    ByteString& as_bytes() { return std::get<5>(v_); }
    ObjectPairs& as_object() { return std::get<6>(v_); }
    ValueList& as_list() { return std::get<7>(v_); }

    const Storage& storage() const { return v_; }

    // Deep copy (the same as copy construction; spelled out where the copy is deliberate).
    PropertyValue clone() const { return *this; }

    // Equality: same variant and equal payload; floats compare numerically (NaN != NaN,
    // 0.0 == -0.0), objects pair by pair in order.
    friend bool operator==(const PropertyValue& a, const PropertyValue& b);

    // Total order: Null < Bool < numbers (Int and Float compared as floats) < String < Bytes <
    // List < Object; NaN above every float and equal to NaN and to every Int.
    friend std::strong_ordering operator<=>(const PropertyValue& a, const PropertyValue& b);
    static std::strong_ordering cmp(const PropertyValue& a, const PropertyValue& b) { return a <=> b; }

    // Feeds the hash input: the tag as a 64-bit little-endian word, then the payload (Float by
    // its bit pattern, String bytes then 0xFF, Bytes length word then bytes, Object pair count
    // then name bytes, 0xFF and value per pair, List element count then elements).
    void hash(HashSink& sink) const;

    // Plain text of plan texts: null, true, 2.5, 100, text unquoted, <3 bytes>, {a: 1}, [1, x].
    std::string to_text() const;
    void append_text(std::string& out) const;

    // Debug form quoted in error messages: Null, Int(5), Float(2.5), String("ab"),
    // Bytes([1, 2]), Object([("a", Int(1))]), List([Null]).
    std::string to_debug_text() const;
    void append_debug_text(std::string& out) const;

private:
    explicit PropertyValue(Storage v) : v_(std::move(v)) {}
    Storage v_;
};

// Hash input of a grouping key: its length as a 64-bit word, then each value's hash input.
void hash_group_key(std::span<const PropertyValue> key, HashSink& sink);

// A 64-bit hash over the hash input (used for std::hash and by hash maps of the database).
std::uint64_t hash_value(const PropertyValue& v);

// Property name to value; iteration order is unspecified and carries no meaning.
using PropertyMap = std::unordered_map<std::string, PropertyValue>;

}  // namespace vetchdb

template <>
struct std::hash<vetchdb::PropertyValue> {
    std::size_t operator()(const vetchdb::PropertyValue& v) const noexcept {
        return static_cast<std::size_t>(vetchdb::hash_value(v));
    }
};
