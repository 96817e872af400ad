// MessagePack writer and reader (see msgpack.hpp).
#include "types/msgpack.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "types/text_format.hpp"

namespace vetchdb::msgpack {
namespace {

// Writes the low `bytes` bytes of `v`, most significant first, and drops anything above them. With
// v = 0x1234 and bytes = 2, the shift by 8 gives 0x12 and the shift by 0 gives 0x34.
void put_be(Buffer& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Shared ending of the marker and data errors, so the two differ only in their prefix.
constexpr std::string_view kEofText = "failed to fill whole buffer";

}  // namespace

void write_nil(Buffer& out) { out.push_back(0xC0); }
void write_bool(Buffer& out, bool v) { out.push_back(v ? 0xC3 : 0xC2); }

// The ranges are tested in rising order, so the first match is the shortest form: 127 is the
// single byte 7F, 128 becomes CC 80, and 256 becomes CD 01 00.
void write_uint(Buffer& out, std::uint64_t v) {
    if (v < 128) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
        out.push_back(0xCC);
        put_be(out, v, 1);
    } else if (v <= 0xFFFF) {
        out.push_back(0xCD);
        put_be(out, v, 2);
    } else if (v <= 0xFFFFFFFF) {
        out.push_back(0xCE);
        put_be(out, v, 4);
    } else {
        out.push_back(0xCF);
        put_be(out, v, 8);
    }
}

// Non-negative values take the unsigned forms, so the signed markers appear only for negative
// ones: -32 is the single byte E0, -33 becomes D0 DF, and -129 becomes D1 FF 7F.
void write_int(Buffer& out, std::int64_t v) {
    if (v >= 0) return write_uint(out, static_cast<std::uint64_t>(v));
    // The conversion keeps the two's complement bits, so the low bytes that put_be takes are
    // already the shorter signed form.
    const auto u = static_cast<std::uint64_t>(v);
    if (v >= -32) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v >= INT8_MIN) {
        out.push_back(0xD0);
        put_be(out, u, 1);
    } else if (v >= INT16_MIN) {
        out.push_back(0xD1);
        put_be(out, u, 2);
    } else if (v >= INT32_MIN) {
        out.push_back(0xD2);
        put_be(out, u, 4);
    } else {
        out.push_back(0xD3);
        put_be(out, u, 8);
    }
}

// The bit pattern is copied as it stands, so negative zero and NaN bits survive.
void write_f32(Buffer& out, float v) {
    out.push_back(0xCA);
    put_be(out, std::bit_cast<std::uint32_t>(v), 4);
}

// Writes nine bytes for any value; a double that would fit a float is not shortened.
void write_f64(Buffer& out, double v) {
    out.push_back(0xCB);
    put_be(out, std::bit_cast<std::uint64_t>(v), 8);
}

// The length counts bytes, not characters. Up to 31 it is packed into the marker, so 3 bytes give
// A3, while 32 needs D9 20. The last branch writes four length bytes, so the size must be below
// 2^32.
void write_str(Buffer& out, std::string_view s) {
    const std::uint64_t n = s.size();
    if (n < 32) {
        out.push_back(static_cast<std::uint8_t>(0xA0 | n));
    } else if (n <= 0xFF) {
        out.push_back(0xD9);
        put_be(out, n, 1);
    } else if (n <= 0xFFFF) {
        out.push_back(0xDA);
        put_be(out, n, 2);
    } else {
        out.push_back(0xDB);
        put_be(out, n, 4);
    }
    out.insert(out.end(), s.begin(), s.end());
}

// Binary data has no form with the length inside the marker, so an empty payload still takes two
// bytes, C4 00.
void write_bin(Buffer& out, std::span<const std::uint8_t> b) {
    const std::uint64_t n = b.size();
    if (n <= 0xFF) {
        out.push_back(0xC4);
        put_be(out, n, 1);
    } else if (n <= 0xFFFF) {
        out.push_back(0xC5);
        put_be(out, n, 2);
    } else {
        out.push_back(0xC6);
        put_be(out, n, 4);
    }
    out.insert(out.end(), b.begin(), b.end());
}

// Writes just the count; the caller must follow it with exactly `n` items. There is no one-byte
// count form, so 15 gives 9F and 16 goes straight to DC 00 10.
void write_array_header(Buffer& out, std::uint64_t n) {
    if (n < 16) {
        out.push_back(static_cast<std::uint8_t>(0x90 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(0xDC);
        put_be(out, n, 2);
    } else {
        out.push_back(0xDD);
        put_be(out, n, 4);
    }
}

// `n` counts entries, so 2n items must follow, each key directly before its value. Two entries
// give 82.
void write_map_header(Buffer& out, std::uint64_t n) {
    if (n < 16) {
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(0xDE);
        put_be(out, n, 2);
    } else {
        out.push_back(0xDF);
        put_be(out, n, 4);
    }
}

// The range tests strip off the markers that carry a value or length in their own bits. What
// remains is 0xC0 to 0xDF, exactly the 32 entries of the table.
std::string marker_name(std::uint8_t m) {
    if (m <= 0x7F) return fmt::format("FixPos({})", m);
    // The signed cast turns the byte back into its value: 0xFF prints as FixNeg(-1).
    if (m >= 0xE0) return fmt::format("FixNeg({})", static_cast<std::int8_t>(m));
    if (m <= 0x8F) return fmt::format("FixMap({})", m & 0x0F);
    if (m <= 0x9F) return fmt::format("FixArray({})", m & 0x0F);
    // Short strings keep five length bits, whereas maps and arrays keep four, hence the wider
    // mask.
    if (m <= 0xBF) return fmt::format("FixStr({})", m & 0x1F);
    static constexpr const char* kNames[] = {
        "Null",   "Reserved", "False",  "True",   "Bin8",   "Bin16",  "Bin32",    "Ext8",
        "Ext16",  "Ext32",    "F32",    "F64",    "U8",     "U16",    "U32",      "U64",
        "I8",     "I16",      "I32",    "I64",    "FixExt1", "FixExt2", "FixExt4", "FixExt8",
        "FixExt16", "Str8",   "Str16",  "Str32",  "Array16", "Array32", "Map16",   "Map32"};
    // The table is indexed by marker order, so 0xC4 - 0xC0 = 4 picks "Bin8". Moving or dropping an
    // entry would misname the ones after it.
    return kNames[m - 0xC0];
}

// A scalar is complete once its header is read. For strings, binary, extensions and containers the
// cursor stops before the payload or first item, which the caller must read or skip before the
// next header; otherwise payload bytes would be taken as markers. The reserved marker is returned
// as a kind, not as an error.
base::Result<Header, std::string> Reader::read_header() {
    if (pos_ >= data_.size()) return base::fail(fmt::format("IO error while reading marker: {}", kEofText));
    Header h;
    const std::uint8_t m = data_[pos_++];
    h.marker = m;
    // Reads an `n`-byte big-endian number: 01 00 gives 1 * 256 + 0 = 256. The check compares with
    // the bytes left, so a short field consumes none of its own bytes, though the marker stays
    // consumed.
    auto take = [&](int n) -> base::Result<std::uint64_t, std::string> {
        if (data_.size() - pos_ < static_cast<std::size_t>(n))
            return base::fail(fmt::format("IO error while reading data: {}", kEofText));
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | data_[pos_++];
        return v;
    };
    if (m <= 0x7F) {
        h.kind = ItemKind::UInt;
        h.u = m;
    } else if (m >= 0xE0) {
        h.kind = ItemKind::SInt;
        // The marker is the value itself: 0xE0 read as signed is -32.
        h.i = static_cast<std::int8_t>(m);
    } else if (m <= 0x8F) {
        h.kind = ItemKind::Map;
        h.length = m & 0x0F;
    } else if (m <= 0x9F) {
        h.kind = ItemKind::Array;
        h.length = m & 0x0F;
    } else if (m <= 0xBF) {
        h.kind = ItemKind::Str;
        h.length = m & 0x1F;
    } else {
        switch (m) {
            case 0xC0: h.kind = ItemKind::Nil; break;
            case 0xC1: h.kind = ItemKind::Reserved; break;
            case 0xC2: h.kind = ItemKind::Bool; h.b = false; break;
            case 0xC3: h.kind = ItemKind::Bool; h.b = true; break;
            case 0xC4: h.kind = ItemKind::Bin; h.length = TRY(take(1)); break;
            case 0xC5: h.kind = ItemKind::Bin; h.length = TRY(take(2)); break;
            case 0xC6: h.kind = ItemKind::Bin; h.length = TRY(take(4)); break;
            case 0xC7: case 0xC8: case 0xC9: {
                h.kind = ItemKind::Ext;
                // The length comes before the type byte in the data, so these two reads must keep
                // their order. The length does not include the type byte.
                h.length = TRY(take(m == 0xC7 ? 1 : m == 0xC8 ? 2 : 4));
                h.ext_type = static_cast<std::int8_t>(TRY(take(1)));
                break;
            }
            // The four bytes are reinterpreted as a float first and then widened, so `f` serves
            // both float kinds.
            case 0xCA: h.kind = ItemKind::F32; h.f = std::bit_cast<float>(static_cast<std::uint32_t>(TRY(take(4)))); break;
            case 0xCB: h.kind = ItemKind::F64; h.f = std::bit_cast<double>(TRY(take(8))); break;
            case 0xCC: h.kind = ItemKind::UInt; h.u = TRY(take(1)); break;
            case 0xCD: h.kind = ItemKind::UInt; h.u = TRY(take(2)); break;
            case 0xCE: h.kind = ItemKind::UInt; h.u = TRY(take(4)); break;
            case 0xCF: h.kind = ItemKind::UInt; h.u = TRY(take(8)); break;
            // The cast to the field's own width restores the sign: the byte DF arrives as 223 and
            // becomes -33. Storing it directly in the 64-bit field would leave it positive. The
            // wider cases work the same way.
            case 0xD0: h.kind = ItemKind::SInt; h.i = static_cast<std::int8_t>(TRY(take(1))); break;
            case 0xD1: h.kind = ItemKind::SInt; h.i = static_cast<std::int16_t>(TRY(take(2))); break;
            case 0xD2: h.kind = ItemKind::SInt; h.i = static_cast<std::int32_t>(TRY(take(4))); break;
            case 0xD3: h.kind = ItemKind::SInt; h.i = static_cast<std::int64_t>(TRY(take(8))); break;
            case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
                h.kind = ItemKind::Ext;
                // The marker encodes a power of two: 0xD4 gives 1 byte, 0xD6 gives 4 and 0xD8
                // gives 16.
                h.length = std::uint64_t{1} << (m - 0xD4);
                h.ext_type = static_cast<std::int8_t>(TRY(take(1)));
                break;
            case 0xD9: h.kind = ItemKind::Str; h.length = TRY(take(1)); break;
            case 0xDA: h.kind = ItemKind::Str; h.length = TRY(take(2)); break;
            case 0xDB: h.kind = ItemKind::Str; h.length = TRY(take(4)); break;
            case 0xDC: h.kind = ItemKind::Array; h.length = TRY(take(2)); break;
            case 0xDD: h.kind = ItemKind::Array; h.length = TRY(take(4)); break;
            case 0xDE: h.kind = ItemKind::Map; h.length = TRY(take(2)); break;
            case 0xDF: h.kind = ItemKind::Map; h.length = TRY(take(4)); break;
            // The cases above cover every marker from 0xC0 to 0xDF, so this is not reached.
            default: break;
        }
    }
    return h;
}

// Returns a view into the caller's bytes, not a copy, so the result is usable only while those
// bytes live. `n` is compared at 64 bits before being narrowed, so a huge length cannot shrink
// into a valid one.
base::Result<std::span<const std::uint8_t>, std::string> Reader::read_payload(std::uint64_t n) {
    if (remaining() < n) {
        // A short payload uses up the input, so a later read_header fails at the marker instead of
        // reading the leftover bytes as items.
        pos_ = data_.size();
        return base::fail(fmt::format("IO error while reading data: {}", kEofText));
    }
    auto s = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
}

// Testing before counting lets 1023 levels open and refuses the next one. A refused level is not
// counted, so it needs no leave().
base::Result<void, std::string> Reader::enter() {
    if (depth_ >= kMaxDepth) return base::fail(std::string("depth limit exceeded"));
    ++depth_;
    return {};
}

// Recurses through skip_value for nested items, with enter() bounding the depth. Scalars fall to
// the default branch, as read_header already took all their bytes.
base::Result<void, std::string> Reader::skip_rest(const Header& h) {
    switch (h.kind) {
        case ItemKind::Str:
        case ItemKind::Bin:
        case ItemKind::Ext: TRY(read_payload(h.length)); return {};
        case ItemKind::Array:
            TRY(enter());
            // Each item takes at least one byte, so a declared count larger than the data ends in
            // a read error when the bytes run out.
            for (std::uint64_t i = 0; i < h.length; ++i) TRY(skip_value());
            leave();
            return {};
        case ItemKind::Map:
            TRY(enter());
            // Each entry is two items, the key and then the value, and either may be of any kind.
            for (std::uint64_t i = 0; i < h.length; ++i) {
                TRY(skip_value());
                TRY(skip_value());
            }
            leave();
            return {};
        default: return {};
    }
}

base::Result<void, std::string> Reader::skip_value() {
    const Header h = TRY(read_header());
    // This must be caught before skip_rest, whose default branch would accept the marker as an
    // item with nothing left to skip.
    if (h.kind == ItemKind::Reserved) return base::fail(fmt::format("wrong msgpack marker {}", marker_name(h.marker)));
    return skip_rest(h);
}

// Works on a header that read_header just returned, with the cursor still at the payload. An
// extension's payload is left unread, as are the contents of arrays and maps.
base::Result<std::string, std::string> Reader::describe(const Header& h) {
    switch (h.kind) {
        case ItemKind::Nil: return std::string("unit value");
        case ItemKind::Bool: return fmt::format("boolean `{}`", h.b);
        case ItemKind::UInt: return fmt::format("integer `{}`", h.u);
        case ItemKind::SInt: return fmt::format("integer `{}`", h.i);
        case ItemKind::F32:
        case ItemKind::F64: return fmt::format("floating point `{}`", text::float_for_message(h.f));
        case ItemKind::Str: {
            auto bytes = TRY(read_payload(h.length));
            std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            // Text that is not valid UTF-8 is described like binary data. Its payload has been
            // consumed by then, just as for a valid string.
            if (!text::is_valid_utf8(s)) return std::string("byte array");
            std::string out = "string ";
            text::append_debug_quoted(out, s);
            return out;
        }
        case ItemKind::Bin: TRY(read_payload(h.length)); return std::string("byte array");
        case ItemKind::Array: return std::string("sequence");
        case ItemKind::Map: return std::string("map");
        case ItemKind::Ext: return std::string("newtype struct");
        // The reserved marker has no description, so the caller gets an error with the same text
        // as in skip_value.
        case ItemKind::Reserved: return base::fail(fmt::format("wrong msgpack marker {}", marker_name(h.marker)));
    }
    // The switch handles each ItemKind, so this is reached only if `kind` holds a value outside
    // the enumeration.
    return std::string("unit value");
}

// `unexpected` is meant to be a finished description such as describe() returns: "integer `5`" and
// "a string" give "invalid type: integer `5`, expected a string".
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

// The length is printed bare, without the backquotes that describe() puts around numbers.
std::string invalid_length(std::uint64_t len, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", len, expected);
}

// Names are listed in the order given: `x` against a and b yields "unknown variant `x`, expected
// one of `a`, `b`". With no variants the text ends after "one of ".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    std::string out = fmt::format("unknown variant `{}`, expected one of ", name);
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", variants[i]);
    }
    return out;
}

}  // namespace vetchdb::msgpack
