// Writer and reader of the binary stored-document format.
//
// I/O errors raised while reading (all reach the caller inside DeserializeError::CorruptedValue):
//   InvalidData   "Reach end of buffer while reading VInt"     a count or length cut short
//   UnexpectedEof "failed to fill whole buffer"                a fixed-width part or byte string
//   InvalidData   "No field type is associated with code {}"   type code above 13
//   InvalidData   "No extended field type is associated with code {}"
//   InvalidData   "invalid bool value on deserialization, data corrupted"
//   InvalidData   "stream did not contain valid UTF-8"
//   Other         "Failed to parse string data as PreTokenizedString."
// and, for damage the format leaves open:
//   InvalidData   "field id {} does not fit in a document (at most 65535)"
//   InvalidData   "object with an odd count {} of keys and values"
//   InvalidData   "values nested deeper than 128 levels"
#include "wendex/schema/stored_document.hpp"

#include <fmt/format.h>

#include <bit>

#include "wendex/common/json.hpp"
#include "wendex/directory/utf8_text.hpp"

namespace wendex::document {

namespace {

// Shifts the bytes out one by one, lowest first, so the result does not depend on the byte order
// of the machine. The value 0x0102 becomes 02 01 followed by six zero bytes.
void put_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length counts bytes, not characters: a two-byte UTF-8 letter counts as 2. read_string and
// the Bytes case of read_value rely on this length to find where the next value starts.
void put_len_prefixed(std::vector<std::uint8_t>& out, std::string_view bytes) {
    vint::serialize_to_writer(bytes.size(), out);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Counts are written ahead of the entries they cover and the reader goes by them, so a mismatch
// would make it take the following bytes for something else.
IoError count_error(std::size_t expected, std::size_t written) {
    return IoError::custom(IoErrorKind::Other,
                           fmt::format("Unexpected number of entries written to serializer, "
                                       "expected {} entries, got {} entries",
                                       expected, written));
}

IoError invalid_data(std::string message) {
    return IoError::custom(IoErrorKind::InvalidData, std::move(message));
}

// Maps a double to an integer whose unsigned order follows the numeric order. Non-negative values
// get the top bit set and negative ones have all bits flipped: 1.0 (0x3FF0000000000000) becomes
// 0xBFF0000000000000, and -1.0 (0xBFF0000000000000) becomes 0x400FFFFFFFFFFFFF, which is smaller.
// No bits are lost, so unmap_f64_bits restores the exact value.
std::uint64_t map_f64_bits(double value) {
    const auto b = std::bit_cast<std::uint64_t>(value);
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    return (b & kSign) != 0 ? ~b : b | kSign;
}

// Inverse of map_f64_bits. A set top bit marks a value that was non-negative, so only that bit is
// cleared; otherwise all bits are flipped back. 0x400FFFFFFFFFFFFF gives -1.0 again.
double unmap_f64_bits(std::uint64_t u) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    return std::bit_cast<double>((u & kSign) != 0 ? u & ~kSign : ~u);
}

}  // namespace

// ---- writing ------------------------------------------------------------------------------

base::Result<void, IoError> se::serialize_value(const ValueView& value,
                                                std::vector<std::uint8_t>& out) {
    // Appends one type code and then the payload, calling itself for nested values. Nothing is
    // taken back on failure, so an error leaves the bytes written so far in `out`.
    switch (value.form()) {
        case ValueView::Form::Leaf:
            switch (value.leaf_kind()) {
                case LeafKind::Null: out.push_back(code::kNull); return {};
                case LeafKind::Bool:
                    out.push_back(code::kBool);
                    out.push_back(value.as_bool() ? 1 : 0);
                    return {};
                case LeafKind::Str:
                    out.push_back(code::kText);
                    put_len_prefixed(out, value.as_str());
                    return {};
                case LeafKind::Facet:
                    out.push_back(code::kFacet);
                    put_len_prefixed(out, value.as_str());
                    return {};
                case LeafKind::Bytes:
                    out.push_back(code::kBytes);
                    put_len_prefixed(out, value.as_str());
                    return {};
                case LeafKind::U64:
                    out.push_back(code::kU64);
                    put_u64_le(out, value.as_u64());
                    return {};
                case LeafKind::I64:
                    out.push_back(code::kI64);
                    put_u64_le(out, value.as_u64());
                    return {};
                case LeafKind::Date:
                    out.push_back(code::kDate);
                    // Dates are written as nanoseconds. The cast keeps the bit pattern, so times
                    // before the epoch come back unchanged when read_value casts to signed again.
                    put_u64_le(out, static_cast<std::uint64_t>(value.as_date().timestamp_nanos()));
                    return {};
                case LeafKind::F64:
                    out.push_back(code::kF64);
                    put_u64_le(out, map_f64_bits(value.as_f64()));
                    return {};
                case LeafKind::IpAddr:
                    out.push_back(code::kIpAddr);
                    // The address goes out last byte first, and the IpAddr case of read_value
                    // reverses it again. For an address whose only non-zero byte is the last, that
                    // byte is the first one written.
                    for (int i = 15; i >= 0; --i) out.push_back(value.as_ip_addr()[static_cast<std::size_t>(i)]);
                    return {};
                case LeafKind::PreTokStr: {
                    // Pre-tokenized text takes two code bytes, the extended marker and then its
                    // own code, and carries text and tokens as JSON. This path serves values
                    // nested in arrays and objects; serialize_document handles the top level
                    // itself.
                    out.push_back(code::kExtended);
                    out.push_back(code::kExtPreTokStr);
                    put_len_prefixed(out, tokenizer::pre_tokenized_to_json(value.as_pre_tok_str()));
                    return {};
                }
            }
            return {};
        case ValueView::Form::Array: {
            // The count has to precede the elements, but the iterator only hands them out one at a
            // time, so they are collected first and written afterwards.
            std::vector<ValueView> elements;
            auto it = value.array_iter();
            while (auto element = it.next()) elements.push_back(std::move(*element));
            out.push_back(code::kArray);
            vint::serialize_to_writer(elements.size(), out);
            std::size_t written = 0;
            for (const auto& element : elements) {
                TRY(serialize_value(element, out));
                ++written;
            }
            if (written != elements.size()) return base::fail(count_error(elements.size(), written));
            return {};
        }
        case ValueView::Form::Object: {
            std::vector<std::pair<std::string_view, ValueView>> pairs;
            auto it = value.object_iter();
            while (auto pair = it.next()) pairs.push_back(std::move(*pair));
            out.push_back(code::kObject);
            // Keys and values are counted separately, so three pairs are written as 6. The reader
            // steps by two and refuses an odd count.
            vint::serialize_to_writer(2 * pairs.size(), out);
            std::size_t written = 0;
            for (const auto& [key, element] : pairs) {
                // Each key is written as a complete text value with its own type code, not as a
                // bare string; read_value checks that code before it reads the key.
                out.push_back(code::kText);
                put_len_prefixed(out, key);
                TRY(serialize_value(element, out));
                written += 2;
            }
            if (written != 2 * pairs.size()) return base::fail(count_error(2 * pairs.size(), written));
            return {};
        }
    }
    return {};
}

base::Result<void, IoError> se::serialize_document(const Document& doc, const Schema& schema,
                                                   std::vector<std::uint8_t>& out) {
    const auto& entries = doc.raw_entries();
    // The range test comes first because field_entry requires an id issued by this schema. An
    // entry whose field the schema does not know therefore counts as not stored and is left out.
    const auto is_stored = [&](std::uint16_t field) {
        return field < schema.num_fields() && schema.field_entry(Field(field)).field_type.is_stored();
    };
    std::size_t expected = 0;
    // A first pass only counts, since the number of stored entries stands at the front of the
    // record. Both passes have to use the same test, or the count would not match what follows. A
    // document with no stored entries is written as just a zero count.
    for (const auto& e : entries) expected += is_stored(e.field) ? 1 : 0;
    vint::serialize_to_writer(expected, out);
    std::size_t written = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!is_stored(entries[i].field)) continue;
        const auto [field, value] = doc.entry(i);
        const std::uint32_t id = field.field_id();
        // The id takes four bytes, lowest first: field 258 is written as 02 01 00 00.
        // deserialize_document reads the same width.
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(id >> (8 * b)));
        // At the top level only the text of a pre-tokenized value is stored, under the plain text
        // code. Its tokens are dropped, and the value comes back as a String.
        if (value.is_leaf() && value.leaf_kind() == LeafKind::PreTokStr) {
            out.push_back(code::kText);
            put_len_prefixed(out, value.as_pre_tok_str().text);
        } else {
            TRY(serialize_value(value, out));
        }
        ++written;
    }
    if (written != expected) return base::fail(count_error(expected, written));
    return {};
}

// ---- reading ------------------------------------------------------------------------------

base::Result<StoredValueKind, IoError> de::read_value_type(ByteReader& reader) {
    const std::uint8_t c = TRY(reader.read_u8());
    switch (c) {
        case code::kText: return StoredValueKind::String;
        case code::kU64: return StoredValueKind::U64;
        case code::kI64: return StoredValueKind::I64;
        case code::kFacet: return StoredValueKind::Facet;
        case code::kBytes: return StoredValueKind::Bytes;
        case code::kDate: return StoredValueKind::DateTime;
        case code::kF64: return StoredValueKind::F64;
        case code::kExtended: {
            const std::uint8_t ext = TRY(reader.read_u8());
            if (ext == code::kExtPreTokStr) return StoredValueKind::PreTokStr;
            return base::fail(invalid_data(
                fmt::format("No extended field type is associated with code {}", ext)));
        }
        // The older object form, whose payload is JSON text. serialize_value writes objects under
        // kObject, so this code is only read here.
        case code::kJsonObject: return StoredValueKind::JSONObject;
        case code::kBool: return StoredValueKind::Bool;
        case code::kIpAddr: return StoredValueKind::IpAddr;
        case code::kNull: return StoredValueKind::Null;
        case code::kArray: return StoredValueKind::Array;
        case code::kObject: return StoredValueKind::Object;
        default:
            return base::fail(invalid_data(fmt::format("No field type is associated with code {}", c)));
    }
}

base::Result<std::string, IoError> de::read_string(ByteReader& reader) {
    const std::uint64_t len = TRY(vint::read_u64(reader));
    // A length past the bytes left is damage: a shortened text would be a wrong value.
    if (len > reader.remaining()) return base::fail(unexpected_eof_error());
    // The length has been checked against the bytes left, so the cast to size_t cannot cut off
    // high bits.
    const auto bytes = TRY(reader.read_exact(static_cast<std::size_t>(len)));
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Checked here for all text alike: strings, facets, object keys and the JSON of pre-tokenized
    // values.
    if (!is_valid_utf8(text)) return base::fail(invalid_data("stream did not contain valid UTF-8"));
    return text;
}

namespace {

using de::read_string;
using de::read_value_type;

// Wraps a low-level read error in the error type that the value readers return. The two types
// differ, which is why the functions below unwrap IoError results by hand where they would
// otherwise use TRY.
DeserializeError corrupted(IoError e) { return DeserializeError::corrupted_value(std::move(e)); }

// Length of the legacy JSON object at the front of `bytes` (leading whitespace and the closing
// brace included), found by a string-aware scan of brackets; nothing when the bytes end first or
// the value is not an object. `too_deep` is set when nesting passes 127 levels.
std::optional<std::size_t> legacy_object_length(std::span<const std::uint8_t> bytes, bool& too_deep) {
    // The payload has no length prefix, so its end must be found from the brackets. For {"a":"}"}
    // the brace inside the quotes is skipped and the scan ends at the last one, giving 9 bytes.
    std::size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
    if (i == bytes.size() || bytes[i] != '{') return std::nullopt;
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (; i < bytes.size(); ++i) {
        const std::uint8_t c = bytes[i];
        if (in_string) {
            // A backslash covers just the next byte, so \" does not end the string while \\" does.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // The 128th open bracket stops the scan. The flag lets the caller tell this apart from
            // text that merely ends too soon, as both return nothing.
            if (++depth > 127) {
                too_deep = true;
                return std::nullopt;
            }
        } else if (c == '}' || c == ']') {
            if (depth == 0) return std::nullopt;
            // The bracket that brings the depth back to zero closes the outer object, and the +1
            // includes it in the length. Bracket types are not matched here; the parser that runs
            // next judges the syntax.
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

base::Result<OwnedValue, DeserializeError> read_legacy_json_object(ByteReader& reader) {
    const auto bytes = reader.rest();
    bool too_deep = false;
    const auto length = legacy_object_length(bytes, too_deep);
    if (too_deep) return base::fail(DeserializeError::custom("recursion limit exceeded"));
    // When no end was found, everything left is given to the parser, so the caller gets the
    // parser's own message about what is wrong.
    const std::size_t take = length ? *length : bytes.size();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), take);
    auto parsed = json::parse(text);
    if (!parsed) return base::fail(DeserializeError::custom(parsed.error().to_string()));
    if (parsed->type != json::Type::Object) {
        return base::fail(DeserializeError::custom(json::invalid_type(*parsed, "a map").to_string()));
    }
    // rest() was only looked at, so the reader is moved by hand, and only once the parse has
    // succeeded. It moves by exactly the object's length, leaving it at the next entry or element.
    reader.advance(take);
    return OwnedValue::from_json(*parsed);
}

// Declared ahead because read_kind_and_value and read_value call each other for nested values.
base::Result<OwnedValue, DeserializeError> read_value(ByteReader& reader, StoredValueKind kind,
                                                      std::uint32_t version, std::size_t depth);

base::Result<OwnedValue, DeserializeError> read_kind_and_value(ByteReader& reader,
                                                               std::uint32_t version,
                                                               std::size_t depth) {
    auto kind = read_value_type(reader);
    if (!kind) return base::fail(corrupted(std::move(kind.error())));
    return read_value(reader, *kind, version, depth);
}

base::Result<std::uint64_t, DeserializeError> read_u64_le(ByteReader& reader) {
    auto v = reader.read_u64_le();
    if (!v) return base::fail(corrupted(std::move(v.error())));
    return *v;
}

// Reads the payload of one value whose type code has already been consumed. `depth` is the number
// of arrays and objects around it; `version` is passed down unchanged so that dates inside
// containers are converted like those at the top level.
base::Result<OwnedValue, DeserializeError> read_value(ByteReader& reader, StoredValueKind kind,
                                                      std::uint32_t version, std::size_t depth) {
    const auto text = [&]() -> base::Result<std::string, DeserializeError> {
        auto s = read_string(reader);
        if (!s) return base::fail(corrupted(std::move(s.error())));
        return std::move(*s);
    };
    switch (kind) {
        case StoredValueKind::Null: return OwnedValue();
        case StoredValueKind::Bool: {
            auto b = reader.read_u8();
            if (!b) return base::fail(corrupted(std::move(b.error())));
            // Only 0 and 1 are ever written, so another byte means damage and is refused instead
            // of being taken as true.
            if (*b > 1) {
                return base::fail(corrupted(invalid_data("invalid bool value on deserialization, data corrupted")));
            }
            return OwnedValue::boolean(*b == 1);
        }
        case StoredValueKind::String: return OwnedValue::str(TRY(text()));
        case StoredValueKind::Facet: return OwnedValue::facet(TRY(text()));
        case StoredValueKind::U64: return OwnedValue::u64(TRY(read_u64_le(reader)));
        case StoredValueKind::I64: return OwnedValue::i64(static_cast<std::int64_t>(TRY(read_u64_le(reader))));
        case StoredValueKind::F64: return OwnedValue::f64(unmap_f64_bits(TRY(read_u64_le(reader))));
        case StoredValueKind::DateTime: {
            std::int64_t count = static_cast<std::int64_t>(TRY(read_u64_le(reader)));
            // Version-1 stores hold microseconds; a count beyond the range wraps (left undefined
            // by the format, never a crash).
            if (version == 1) count = static_cast<std::int64_t>(static_cast<std::uint64_t>(count) * 1000u);
            return OwnedValue::date(DateTime::from_timestamp_nanos(count));
        }
        case StoredValueKind::IpAddr: {
            auto b = reader.read_exact(16);
            if (!b) return base::fail(corrupted(std::move(b.error())));
            Ipv6Addr addr{};
            for (std::size_t i = 0; i < 16; ++i) addr[i] = (*b)[15 - i];
            return OwnedValue::ip_addr(addr);
        }
        case StoredValueKind::Bytes: {
            auto len = vint::read_u64(reader);
            if (!len) return base::fail(corrupted(std::move(len.error())));
            // Compared as 64-bit values before the cast below, so an oversized length is refused
            // instead of being shortened to one that fits.
            if (*len > reader.remaining()) return base::fail(corrupted(unexpected_eof_error()));
            auto b = reader.read_exact(static_cast<std::size_t>(*len));
            if (!b) return base::fail(corrupted(std::move(b.error())));
            return OwnedValue::bytes({b->begin(), b->end()});
        }
        case StoredValueKind::PreTokStr: {
            const std::string json_text = TRY(text());
            auto parsed = tokenizer::pre_tokenized_from_json(json_text);
            if (!parsed) {
                return base::fail(corrupted(IoError::custom(
                    IoErrorKind::Other, "Failed to parse string data as PreTokenizedString.")));
            }
            return OwnedValue::pre_tok_str(std::move(*parsed));
        }
        case StoredValueKind::Array: {
            // Only arrays and objects test the depth, so a plain value inside the deepest allowed
            // container is still accepted. The limit bounds the recursion, which damaged input
            // could otherwise drive until the stack runs out.
            if (depth >= kMaxStoredNesting) {
                return base::fail(corrupted(invalid_data("values nested deeper than 128 levels")));
            }
            auto count = vint::read_u64(reader);
            if (!count) return base::fail(corrupted(std::move(count.error())));
            OwnedValue::ArrayItems items;
            // Every value takes at least one byte: never reserve more than the bytes can hold.
            items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, reader.remaining())));
            // The loop runs to the stored count, not to the reserved size. A count larger than the
            // data ends with a read error once the bytes run out.
            for (std::uint64_t i = 0; i < *count; ++i) {
                items.push_back(TRY(read_kind_and_value(reader, version, depth + 1)));
            }
            return OwnedValue::array(std::move(items));
        }
        case StoredValueKind::Object: {
            if (depth >= kMaxStoredNesting) {
                return base::fail(corrupted(invalid_data("values nested deeper than 128 levels")));
            }
            auto count = vint::read_u64(reader);
            if (!count) return base::fail(corrupted(std::move(count.error())));
            if (*count % 2 != 0) {
                return base::fail(corrupted(invalid_data(
                    fmt::format("object with an odd count {} of keys and values", *count))));
            }
            OwnedValue::ObjectItems items;
            // The count covers keys and values, so half of it is the number of pairs; the bytes
            // left cap the reservation, as for arrays.
            items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count / 2, reader.remaining())));
            for (std::uint64_t read = 0; read < *count; read += 2) {
                auto key_kind = read_value_type(reader);
                if (!key_kind) return base::fail(corrupted(std::move(key_kind.error())));
                // This is reported as a type mismatch and not as a corrupted value: the code
                // itself was readable but is not allowed for a key.
                if (*key_kind != StoredValueKind::String) {
                    return base::fail(DeserializeError::type_mismatch(StoredValueKind::String, *key_kind));
                }
                // The key is read in a statement of its own because the evaluation order of
                // function arguments is unspecified, and the reader has to pass the key before the
                // value.
                std::string key = TRY(text());
                items.emplace_back(std::move(key), TRY(read_kind_and_value(reader, version, depth + 1)));
            }
            return OwnedValue::object(std::move(items));
        }
        case StoredValueKind::JSONObject: return read_legacy_json_object(reader);
    }
    return OwnedValue();
}

}  // namespace

base::Result<OwnedValue, DeserializeError> de::deserialize_value(ByteReader& reader,
                                                                 StoredValueKind kind,
                                                                 std::uint32_t store_version) {
    // Nesting is counted from zero for each top-level value, so the depth limit applies to a value
    // and not to the document as a whole.
    return read_value(reader, kind, store_version, 0);
}

base::Result<Document, DeserializeError> de::deserialize_document(std::span<const std::uint8_t> bytes,
                                                                  std::uint32_t store_version) {
    ByteReader reader(bytes);
    // Empty input fails here, since even a document without entries carries its count.
    auto count = vint::read_u64(reader);
    if (!count) return base::fail(corrupted(std::move(count.error())));
    Document doc;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto field = reader.read_u32_le();
        if (!field) return base::fail(corrupted(std::move(field.error())));
        auto kind = read_value_type(reader);
        if (!kind) return base::fail(corrupted(std::move(kind.error())));
        // The value is read before the id is judged, so when both are bad the error of the value
        // is the one reported.
        OwnedValue value = TRY(read_value(reader, *kind, store_version, 0));
        // Document entries hold 16-bit field ids, while the stored form has room for 32 bits.
        // Without this test, 65536 could be cut down to 0 and attach the value to another field.
        if (*field > 0xFFFF) {
            return base::fail(corrupted(invalid_data(
                fmt::format("field id {} does not fit in a document (at most 65535)", *field))));
        }
        doc.add_entry(Field(*field), value.view());
    }
    return doc;
}

}  // namespace wendex::document
