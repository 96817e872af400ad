// Term: one value of one field as the inverted index stores it and queries look it up.
//
// Layout: bytes[0] is the ValueType code (its own ASCII letter), bytes[1..] are the value bytes.
// The field is NOT part of the bytes. Value bytes are what a field's term dictionary is keyed by.
//
//   's' Str     UTF-8 text as the analyzer produced it
//   'u' U64     8 bytes big-endian
//   'i' I64     (value XOR 2^63) as u64, big-endian
//   'f' F64     bits b -> (b has sign bit ? ~b : b | 2^63), big-endian
//   'o' Bool    0 or 1 as u64, big-endian
//   'd' Date    nanoseconds since the epoch encoded as I64 (indexer and query term leaves
//               truncate toward zero to whole seconds first: see date_term_nanos)
//   'h' Facet   the encoded facet (segments joined by 0x00)
//   'b' Bytes   the bytes as they are
//   'j' Json    path (keys joined by 0x01), 0x00, nested type code, nested value bytes
//   'p' IpAddr  16 bytes, IPv6 in network byte order
//
// Within one numeric type the unsigned lexicographic order of value bytes is the value order
// (false < true; -0.0 sorts just before +0.0). The indexer and the query side must build terms
// through these functions so that equal values always give equal bytes.
//
// Examples: U64 1 -> 75 00 00 00 00 00 00 00 01; JSON path a,b text x -> 'j' a 01 b 00 's' x.
// Diagnostic text: Term(field=2, type=U64, 7); Term(field=3, type=Json, path=attrs.color,
// type=Str, "red").
//
// A Term is a plain value: copyable, no shared state, safe to hand between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendex/common/datetime.hpp"
#include "wendex/schema/facet.hpp"
#include "wendex/schema/schema.hpp"

namespace wendex {

enum class ValueType : std::uint8_t {
    Str = 's',
    U64 = 'u',
    I64 = 'i',
    F64 = 'f',
    Bool = 'o',
    Date = 'd',
    Facet = 'h',
    Bytes = 'b',
    Json = 'j',
    IpAddr = 'p',
};

// The type of a code byte, or nothing for any other byte.
std::optional<ValueType> value_type_from_code(std::uint8_t code);
// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr".
std::string_view value_type_name(ValueType type);

// IPv6 address, 16 octets in network order (IPv4 addresses are held IPv4-mapped).
using Ipv6Addr = std::array<std::uint8_t, 16>;
// Standard IPv6 text: RFC 5952 zero compression, lower-case hex, IPv4-mapped addresses as
// "::ffff:a.b.c.d".
std::string ipv6_to_text(const Ipv6Addr& addr);

// Order-preserving 8-byte encodings (big-endian) and their inverses.
std::array<std::uint8_t, 8> encode_u64_term(std::uint64_t value);
std::array<std::uint8_t, 8> encode_i64_term(std::int64_t value);
std::array<std::uint8_t, 8> encode_f64_term(double value);
std::uint64_t decode_u64_term(std::span<const std::uint8_t, 8> bytes);
std::int64_t decode_i64_term(std::span<const std::uint8_t, 8> bytes);
double decode_f64_term(std::span<const std::uint8_t, 8> bytes);
// The nanosecond count that date terms of the indexer and of query term leaves hold: truncated
// toward zero to whole seconds (1.9 s -> 1 s, -1.9 s -> -1 s).
std::int64_t date_term_nanos(DateTime date);

class Term {
public:
    static Term from_field_text(Field field, std::string_view text);
    static Term from_field_u64(Field field, std::uint64_t value);
    static Term from_field_i64(Field field, std::int64_t value);
    static Term from_field_f64(Field field, double value);
    static Term from_field_bool(Field field, bool value);
    // A date term truncated to whole seconds (what the indexer and query term leaves build).
    static Term from_field_date(Field field, DateTime date);
    // A date term keeping every nanosecond (range bounds and set elements of the query parser).
    static Term from_field_date_exact(Field field, DateTime date);
    static Term from_field_facet(Field field, const Facet& facet);
    static Term from_field_bytes(Field field, std::span<const std::uint8_t> bytes);
    static Term from_field_ip_addr(Field field, const Ipv6Addr& addr);
    // A JSON base term: 'j', the flat path (keys already joined by 0x01), 0x00. Complete it with
    // append_json_value or one of the append_json_* helpers.
    static Term json_base(Field field, std::string_view flat_path);
    // A complete JSON term: the base term followed by the leaf's type code and value bytes,
    // taken from `leaf` (a non-JSON term of any field).
    static Term from_json_leaf(Field field, std::string_view flat_path, const Term& leaf);
    // Builds a term from its raw bytes (type code first). Precondition: `bytes` is non-empty
    // (a program fault otherwise). The code itself is checked only by type_code().
    static Term from_raw(Field field, std::vector<std::uint8_t> bytes);

    // Appends a nested type code and value bytes to a JSON base term.
    void append_json_value(ValueType type, std::span<const std::uint8_t> value_bytes);
    void append_json_text(std::string_view text);

    Field field() const { return field_; }
    // Program fault "The term has an invalid type code" for a byte that is not a code.
    ValueType type_code() const;
    std::span<const std::uint8_t> value_bytes() const {
        return std::span<const std::uint8_t>(bytes_).subspan(1);
    }
    // Type code and value bytes.
    const std::vector<std::uint8_t>& serialized() const { return bytes_; }

    // Typed views: nothing when the code differs or the value bytes have the wrong length.
    std::optional<std::string_view> as_str() const;  // also requires valid UTF-8
    std::optional<std::uint64_t> as_u64() const;
    std::optional<std::int64_t> as_i64() const;
    std::optional<double> as_f64() const;
    std::optional<bool> as_bool() const;  // any nonzero value is true
    std::optional<DateTime> as_date() const;
    std::optional<Facet> as_facet() const;  // also requires valid UTF-8
    std::optional<std::span<const std::uint8_t>> as_bytes() const;
    std::optional<Ipv6Addr> as_ip_addr() const;
    // JSON terms: the flat path (before the 0x00), when the value bytes hold the path end byte.
    std::optional<std::span<const std::uint8_t>> json_path() const;

    // "Term(field=2, type=U64, 7)".
    std::string debug() const;

    // Order: field, then bytes (so terms of one field sort by type, then value).
    friend auto operator<=>(const Term&, const Term&) = default;
    friend bool operator==(const Term&, const Term&) = default;

private:
    Term(Field field, std::vector<std::uint8_t> bytes) : field_(field), bytes_(std::move(bytes)) {}
    static Term with_code(Field field, ValueType type, std::span<const std::uint8_t> value);

    Field field_;
    std::vector<std::uint8_t> bytes_;  // never empty
};

// A range end over terms or over value bytes.
template <typename T>
struct RangeBound {
    enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
    Kind kind = Kind::Unbounded;
    std::optional<T> value;  // set unless Unbounded

    static RangeBound unbounded() { return {}; }
    static RangeBound included(T v) { return {Kind::Included, std::move(v)}; }
    static RangeBound excluded(T v) { return {Kind::Excluded, std::move(v)}; }
    friend bool operator==(const RangeBound&, const RangeBound&) = default;
};

// The same kind of bound over a copy of the term's value bytes (what range queries walk a term
// dictionary with); an unbounded end stays unbounded.
RangeBound<std::vector<std::uint8_t>> map_bound_to_value_bytes(const RangeBound<Term>& bound);

}  // namespace wendex
