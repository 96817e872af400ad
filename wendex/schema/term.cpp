// Term encodings, typed views and the diagnostic text of terms.
#include "wendex/schema/term.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "wendex/common/fault.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/directory/utf8_text.hpp"

namespace wendex {

namespace {

// The top bit of a 64-bit word. The signed and floating-point encodings below use it to place
// negative values before non-negative ones when terms are compared byte by byte as unsigned data.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Reinterprets the bytes without copying or checking them, so the view lives only as long as the
// bytes do. Callers that need text test is_valid_utf8 themselves.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Gives a fixed-size span only for exactly eight bytes. Shorter and longer input both yield
// nullopt, so the typed views and the diagnostic text never decode a value of the wrong width.
std::optional<std::span<const std::uint8_t, 8>> fixed8(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 8) return std::nullopt;
    return bytes.first<8>();
}

}  // namespace

// Checks a raw byte before it is cast to the enum. Term::type_code turns nullopt into a fault,
// while the diagnostic text for a nested JSON value just stops there.
std::optional<ValueType> value_type_from_code(std::uint8_t code) {
    switch (code) {
        case 's': case 'u': case 'i': case 'f': case 'o':
        case 'd': case 'h': case 'b': case 'j': case 'p':
            return static_cast<ValueType>(code);
        default:
            return std::nullopt;
    }
}

std::string_view value_type_name(ValueType type) {
    switch (type) {
        case ValueType::Str: return "Str";
        case ValueType::U64: return "U64";
        case ValueType::I64: return "I64";
        case ValueType::F64: return "F64";
        case ValueType::Bool: return "Bool";
        case ValueType::Date: return "Date";
        case ValueType::Facet: return "Facet";
        case ValueType::Bytes: return "Bytes";
        case ValueType::Json: return "Json";
        case ValueType::IpAddr: return "IpAddr";
    }
    // Reached only when no case above matches, since each of them returns.
    return "?";
}

// An address whose first ten bytes are zero and whose next two are ff is printed in dotted IPv4
// form, such as ::ffff:10.0.0.1. Others become lower-case hex groups without leading zeros, with
// one run of zero groups shortened.
std::string ipv6_to_text(const Ipv6Addr& addr) {
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && addr[i] == 0;
    if (mapped && addr[10] == 0xff && addr[11] == 0xff) {
        return fmt::format("::ffff:{}.{}.{}.{}", addr[12], addr[13], addr[14], addr[15]);
    }
    std::uint16_t groups[8];
    // Groups are read high byte first: 0x20 followed by 0x01 gives 0x2001. The shift happens in
    // int, so the high byte is not lost before the cast.
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
    // Longest run of at least two zero groups (the first on a tie) is written as "::".
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the earlier run on a tie. For 2001:db8:0:0:1:0:0:1 both runs
        // have length 2, so best_start stays 2 and the text is 2001:db8::1:0:0:1.
        if (j - i > best_len) { best_start = i; best_len = j - i; }
        i = j;
    }
    // A lone zero group is printed as 0. With best_start at -1 the loop below never finds a group
    // to shorten.
    if (best_len < 2) best_start = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out.append("::");
            // Moves to the last group of the run; the loop's own increment then steps past it.
            i += best_len - 1;
            continue;
        }
        // No colon goes before the first group or straight after "::", which already ends in one.
        // Eight zero groups therefore come out as just "::".
        if (!out.empty() && out.back() != ':') out.push_back(':');
        out.append(fmt::format("{:x}", groups[i]));
    }
    return out;
}

// Writes the most significant byte first, so comparing the bytes in order gives the same result as
// comparing the numbers. The value 258 ends in the bytes 01 02.
std::array<std::uint8_t, 8> encode_u64_term(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return out;
}

std::uint64_t decode_u64_term(std::span<const std::uint8_t, 8> bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

// Flipping the sign bit shifts the signed range onto the unsigned one in order: -1 becomes 7F FF
// .. FF, 0 becomes 80 00 .. 00 and 1 becomes 80 00 .. 01. The same flip undoes it in
// decode_i64_term.
std::array<std::uint8_t, 8> encode_i64_term(std::int64_t value) {
    return encode_u64_term(static_cast<std::uint64_t>(value) ^ kSignBit);
}

std::int64_t decode_i64_term(std::span<const std::uint8_t, 8> bytes) {
    return static_cast<std::int64_t>(decode_u64_term(bytes) ^ kSignBit);
}

std::array<std::uint8_t, 8> encode_f64_term(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return encode_u64_term((bits & kSignBit) == 0 ? bits | kSignBit : ~bits);
}

// A set top bit marks a value that was non-negative, so clearing it restores the bits; otherwise
// the full inversion is undone.
double decode_f64_term(std::span<const std::uint8_t, 8> bytes) {
    const std::uint64_t mapped = decode_u64_term(bytes);
    return std::bit_cast<double>((mapped & kSignBit) != 0 ? mapped & ~kSignBit : ~mapped);
}

// Reduces a timestamp to whole seconds: 1'999'999'999 becomes 1'000'000'000, and -1'500'000'000
// becomes -1'000'000'000, which is later than the input. Times less than a second either side of
// zero all become 0.
std::int64_t date_term_nanos(DateTime date) {
    // Integer division in C++ truncates toward zero, which is the rule for date terms.
    return date.timestamp_nanos() / kNanosPerSecond * kNanosPerSecond;
}

// Lays out a term as one type code byte followed by the value bytes. The typed constructors and
// json_base go through here, which keeps the code at the front where the readers look for it.
Term Term::with_code(Field field, ValueType type, std::span<const std::uint8_t> value) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(1 + value.size());
    bytes.push_back(static_cast<std::uint8_t>(type));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return Term(field, std::move(bytes));
}

Term Term::from_field_text(Field field, std::string_view text) {
    return with_code(field, ValueType::Str,
                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
Term Term::from_field_u64(Field field, std::uint64_t value) {
    return with_code(field, ValueType::U64, encode_u64_term(value));
}
Term Term::from_field_i64(Field field, std::int64_t value) {
    return with_code(field, ValueType::I64, encode_i64_term(value));
}
Term Term::from_field_f64(Field field, double value) {
    return with_code(field, ValueType::F64, encode_f64_term(value));
}
// Stored as a full eight-byte 0 or 1, the width as_bool expects.
Term Term::from_field_bool(Field field, bool value) {
    return with_code(field, ValueType::Bool, encode_u64_term(value ? 1 : 0));
}
// Dates within the same second can share one term, since the fraction is dropped. A lookup built
// with from_field_date_exact matches such a term only if its own date has no fraction.
Term Term::from_field_date(Field field, DateTime date) {
    return with_code(field, ValueType::Date, encode_i64_term(date_term_nanos(date)));
}
// Keeps the nanoseconds. The type code and width are the same as for the truncated form, so
// as_date reads both and cannot tell them apart.
Term Term::from_field_date_exact(Field field, DateTime date) {
    return with_code(field, ValueType::Date, encode_i64_term(date.timestamp_nanos()));
}
Term Term::from_field_facet(Field field, const Facet& facet) {
    const std::string& enc = facet.encoded();
    return with_code(field, ValueType::Facet,
                     {reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size()});
}
Term Term::from_field_bytes(Field field, std::span<const std::uint8_t> bytes) {
    return with_code(field, ValueType::Bytes, bytes);
}
Term Term::from_field_ip_addr(Field field, const Ipv6Addr& addr) {
    return with_code(field, ValueType::IpAddr, addr);
}

// Starts a JSON term: type code, path, then a zero byte that ends the path. json_path stops at the
// first zero, so flat_path must not contain one. The value is still to be added, with its own type
// code.
Term Term::json_base(Field field, std::string_view flat_path) {
    Term term = with_code(field, ValueType::Json,
                          {reinterpret_cast<const std::uint8_t*>(flat_path.data()), flat_path.size()});
    term.bytes_.push_back(0x00);
    return term;
}

// The leaf's bytes are copied whole, including its type code, while its field is ignored. Path "a"
// with the text leaf "x" gives j, a, 00, s, x.
Term Term::from_json_leaf(Field field, std::string_view flat_path, const Term& leaf) {
    Term term = json_base(field, flat_path);
    term.bytes_.insert(term.bytes_.end(), leaf.bytes_.begin(), leaf.bytes_.end());
    return term;
}

// Only emptiness is checked, because the readers take the first byte unconditionally. An unknown
// type code is accepted here and faults later in type_code.
Term Term::from_raw(Field field, std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) fault("a term needs at least its type code");
    return Term(field, std::move(bytes));
}

// Adds a nested type code and value after what is already there. It replaces nothing, so it
// belongs directly after json_base and should run once per term.
void Term::append_json_value(ValueType type, std::span<const std::uint8_t> value_bytes) {
    bytes_.push_back(static_cast<std::uint8_t>(type));
    bytes_.insert(bytes_.end(), value_bytes.begin(), value_bytes.end());
}

void Term::append_json_text(std::string_view text) {
    append_json_value(ValueType::Str,
                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Faults on an unknown code, unlike the as_ views, which compare the raw byte and return nullopt
// on a mismatch.
ValueType Term::type_code() const {
    const auto type = value_type_from_code(bytes_.front());
    if (!type) fault("The term has an invalid type code");
    return *type;
}

// Looks at the outer type code only, so text nested in a JSON term gives nullopt, as does invalid
// UTF-8. The returned view is not a copy and must not outlive the term's bytes.
std::optional<std::string_view> Term::as_str() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::Str)) return std::nullopt;
    const auto text = as_text(value_bytes());
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> Term::as_u64() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::U64)) return std::nullopt;
    const auto b = fixed8(value_bytes());
    if (!b) return std::nullopt;
    return decode_u64_term(*b);
}

std::optional<std::int64_t> Term::as_i64() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::I64)) return std::nullopt;
    const auto b = fixed8(value_bytes());
    if (!b) return std::nullopt;
    return decode_i64_term(*b);
}

std::optional<double> Term::as_f64() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::F64)) return std::nullopt;
    const auto b = fixed8(value_bytes());
    if (!b) return std::nullopt;
    return decode_f64_term(*b);
}

// Any non-zero number counts as true, not just the 1 that from_field_bool writes.
std::optional<bool> Term::as_bool() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::Bool)) return std::nullopt;
    const auto b = fixed8(value_bytes());
    if (!b) return std::nullopt;
    return decode_u64_term(*b) != 0;
}

std::optional<DateTime> Term::as_date() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::Date)) return std::nullopt;
    const auto b = fixed8(value_bytes());
    if (!b) return std::nullopt;
    return DateTime::from_timestamp_nanos(decode_i64_term(*b));
}

std::optional<Facet> Term::as_facet() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::Facet)) return std::nullopt;
    const auto text = as_text(value_bytes());
    if (!is_valid_utf8(text)) return std::nullopt;
    return Facet::from_encoded(std::string(text));
}

std::optional<std::span<const std::uint8_t>> Term::as_bytes() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::Bytes)) return std::nullopt;
    return value_bytes();
}

std::optional<Ipv6Addr> Term::as_ip_addr() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::IpAddr)) return std::nullopt;
    const auto v = value_bytes();
    if (v.size() != 16) return std::nullopt;
    Ipv6Addr addr{};
    std::memcpy(addr.data(), v.data(), 16);
    return addr;
}

// Returns the path without its closing zero byte and with any 0x01 bytes left in place. An empty
// path gives an empty span; nullopt means another type or no closing zero.
std::optional<std::span<const std::uint8_t>> Term::json_path() const {
    if (bytes_.front() != static_cast<std::uint8_t>(ValueType::Json)) return std::nullopt;
    const auto v = value_bytes();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == 0x00) return v.first(i);
    }
    return std::nullopt;
}

namespace {

// The value part of the diagnostic text for one type and its value bytes; empty when the bytes
// do not fit the type.
void append_value_text(std::string& out, ValueType type, std::span<const std::uint8_t> value) {
    // Empty for any other width, in which case the eight-byte types below print nothing.
    const auto b8 = fixed8(value);
    switch (type) {
        case ValueType::Str: {
            const auto text = as_text(value);
            if (is_valid_utf8(text)) out.append(debug_quote(text));
            return;
        }
        case ValueType::U64:
            if (b8) out.append(fmt::format("{}", decode_u64_term(*b8)));
            return;
        case ValueType::I64:
            if (b8) out.append(fmt::format("{}", decode_i64_term(*b8)));
            return;
        case ValueType::F64:
            if (b8) out.append(fmt::format("{}", decode_f64_term(*b8)));
            return;
        case ValueType::Bool:
            if (b8) out.append(decode_u64_term(*b8) != 0 ? "true" : "false");
            return;
        case ValueType::Date:
            if (b8) out.append(DateTime::from_timestamp_nanos(decode_i64_term(*b8)).debug_text());
            return;
        case ValueType::IpAddr:
            if (value.size() == 16) {
                Ipv6Addr addr{};
                std::memcpy(addr.data(), value.data(), 16);
                out.append(ipv6_to_text(addr));
            }
            return;
        case ValueType::Facet: {
            const auto text = as_text(value);
            if (is_valid_utf8(text)) {
                out.append("Facet(").append(facet_encoded_to_text(text)).append(")");
            }
            return;
        }
        case ValueType::Bytes: {
            out.push_back('[');
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i > 0) out.append(", ");
                out.append(fmt::format("{}", value[i]));
            }
            out.push_back(']');
            return;
        }
        case ValueType::Json: {
            std::size_t end = 0;
            while (end < value.size() && value[end] != 0x00) ++end;
            // Without the closing zero, path and value cannot be told apart, so nothing is shown.
            if (end == value.size()) return;
            std::string path(as_text(value.first(end)));
            for (char& c : path) {
                // Shown for reading only: a path holding 0x01 and one holding a real dot look the
                // same here.
                if (c == '\x01') c = '.';
            }
            out.append("path=").append(path).append(", ");
            const auto rest = value.subspan(end + 1);
            // A term fresh from json_base ends here, with its path shown but no value.
            if (rest.empty()) return;
            const auto nested = value_type_from_code(rest[0]);
            if (!nested) return;
            out.append("type=").append(value_type_name(*nested)).append(", ");
            // A nested JSON code would recurse on damaged bytes only; show nothing for it.
            if (*nested != ValueType::Json) append_value_text(out, *nested, rest.subspan(1));
            return;
        }
    }
}

}  // namespace

// Field 3 with the number 7 gives Term(field=3, type=U64, 7). An unknown outer type code faults
// before any text is built, while a malformed value merely leaves its part blank.
std::string Term::debug() const {
    const ValueType type = type_code();
    std::string out = fmt::format("Term(field={}, type={}, ", field_.field_id(), value_type_name(type));
    append_value_text(out, type, value_bytes());
    out.push_back(')');
    return out;
}

// Strips the type code from a range bound and copies the rest, so the result does not depend on
// the term's lifetime. Field and type are lost, so the caller must already know them. A bound with
// no value becomes unbounded whatever its kind.
RangeBound<std::vector<std::uint8_t>> map_bound_to_value_bytes(const RangeBound<Term>& bound) {
    using Out = RangeBound<std::vector<std::uint8_t>>;
    if (bound.kind == RangeBound<Term>::Kind::Unbounded || !bound.value) return Out::unbounded();
    const auto v = bound.value->value_bytes();
    std::vector<std::uint8_t> copy(v.begin(), v.end());
    return bound.kind == RangeBound<Term>::Kind::Included ? Out::included(std::move(copy))
                                                          : Out::excluded(std::move(copy));
}

}  // namespace wendex
