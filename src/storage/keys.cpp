/*
 * Builds the byte keys under which records are stored, so that comparing keys byte by byte gives a
 * useful order. Fixed-size keys are filled in place, most of them through a small writer that
 * advances a pointer; variable-length keys are appended to a growing buffer. Numbers are written
 * big-endian or as zero-padded decimal, and property values are transformed first so that signed
 * integers and floats also sort by value.
 */
#include "storage/keys.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

namespace vetchdb::storage {

namespace {

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Fills a key of a fixed layout front to back (the callers size the key to what they put).
class KeyWriter {
public:
    // Holds a bare pointer with no end, so the puts chained on it must add up to exactly the key's
    // length.
    explicit KeyWriter(std::uint8_t* key) : at_(key) {}
    KeyWriter& byte(std::uint8_t b) {
        *at_++ = b;
        return *this;
    }
    KeyWriter& id(const Uuid& id) {
        std::memcpy(at_, id.bytes.data(), id.bytes.size());
        at_ += id.bytes.size();
        return *this;
    }
    // `value`'s low `width` bytes, most significant first.
    KeyWriter& be(std::uint64_t value, int width) {
        // Fills from the last byte backwards, shifting the value down each time: 258 in 4 bytes
        // becomes 00 00 01 02.
        for (int i = width - 1; i >= 0; --i, value >>= 8) at_[i] = static_cast<std::uint8_t>(value);
        at_ += width;
        return *this;
    }

private:
    std::uint8_t* at_;
};

// A tag byte followed by an id (kNodeKeyLen bytes).
FixedKey<kNodeKeyLen> tagged_id_key(std::uint8_t tag, const Uuid& id) {
    FixedKey<kNodeKeyLen> key;
    KeyWriter(key.bytes.data()).byte(tag).id(id);
    return key;
}

}  // namespace

void append_be(Bytes& out, std::uint64_t value, int width) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(width));
    for (int i = width - 1; i >= 0; --i, value >>= 8) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
}

// The caller guarantees `width` readable bytes at `p`. Each step shifts the earlier bytes up, so
// 01 02 gives 258; beyond 8 bytes the earliest would be shifted out.
std::uint64_t read_be(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

FixedKey<kNodeKeyLen> fixed_node_key(const Uuid& id) { return tagged_id_key('n', id); }

namespace {

// The two lowercase hex digits of each byte value.
constexpr auto kHexPairs = [] {
    constexpr char hex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t b = 0; b < pairs.size(); ++b) pairs[b] = {hex[b >> 4], hex[b & 0xF]};
    return pairs;
}();

// Where the digits of each id byte go in the 8-4-4-4-12 text (a dash after bytes 4, 6, 8, 10).
constexpr std::array<std::uint8_t, 16> kHexAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

// Writes exactly 36 characters and no terminating zero. Each byte's digit pair lands at its offset
// in kHexAt: byte 4 with value 0xAB puts "ab" at positions 9 and 10, just after the first dash.
void write_id_text(const Uuid& id, char* out) {
    for (std::size_t i = 0; i < 16; ++i) std::memcpy(out + kHexAt[i], kHexPairs[id.bytes[i]].data(), 2);
    out[8] = out[13] = out[18] = out[23] = '-';
}

FixedKey<kEdgeKeyLen> fixed_edge_key(const Uuid& id) {
    FixedKey<kEdgeKeyLen> key;
    write_id_text(id, reinterpret_cast<char*>(key.bytes.data()));
    return key;
}

// With the id ahead of the big-endian version, all versions of one id lie together in ascending
// order.
FixedKey<kVersionKeyLen> fixed_version_key(const Uuid& id, std::uint64_t version) {
    FixedKey<kVersionKeyLen> key;
    KeyWriter(key.bytes.data()).byte('v').id(id).be(version, 8);
    return key;
}

FixedKey<kNodeKeyLen> fixed_current_version_key(const Uuid& id) { return tagged_id_key('c', id); }

FixedKey<kNodeKeyLen> fixed_version_list_key(const Uuid& id) { return tagged_id_key('l', id); }

FixedKey<kVersionedEdgeKeyLen> fixed_versioned_edge_key(const Uuid& id, std::uint64_t version) {
    // id text, ":v", the version in decimal with leading zeros to 20 digits (every u64 fits).
    FixedKey<kVersionedEdgeKeyLen> key;
    auto& bytes = key.bytes;
    write_id_text(id, reinterpret_cast<char*>(bytes.data()));
    bytes[kEdgeKeyLen] = ':';
    bytes[kEdgeKeyLen + 1] = 'v';
    // Writes digits from the last position (57) back to 38, so version 42 becomes eighteen zeros
    // and "42". The loop does not stop when the version reaches zero; that supplies the padding
    // which makes text order match numeric order.
    for (std::size_t i = bytes.size(); i-- > kEdgeKeyLen + 2; version /= 10)
        bytes[i] = static_cast<std::uint8_t>('0' + version % 10);
    return key;
}

Bytes adjacency_prefix(Direction dir, const Uuid& node) {
    return tagged_id_key(static_cast<std::uint8_t>(dir), node).owned();
}

FixedKey<kAdjacencyKeyLen> fixed_adjacency_key(Direction dir, const Uuid& node, std::uint32_t type_id,
                                               const Uuid& other, const Uuid& edge) {
    FixedKey<kAdjacencyKeyLen> key;
    // 1 + 16 + 4 + 16 + 16 = 53 bytes. The type id follows the node, so a node's edges of one type
    // in one direction are contiguous. This order must keep matching adjacency_prefix, which is
    // its first 17 bytes.
    KeyWriter(key.bytes.data()).byte(static_cast<std::uint8_t>(dir)).id(node).be(type_id, 4).id(other).id(edge);
    return key;
}

FixedKey<kTimestampKeyLen> fixed_timestamp_key(std::uint64_t timestamp, const Uuid& id, std::uint64_t version) {
    FixedKey<kTimestampKeyLen> key;
    // The timestamp leads, so a scan runs in time order, with ties ordered by id and then version.
    KeyWriter(key.bytes.data()).byte('t').be(timestamp, 8).id(id).be(version, 8);
    return key;
}

Bytes meta_key(std::string_view name) {
    Bytes key{'m'};
    append_text(key, name);
    return key;
}

Bytes node_embedding_key(const Uuid& node, std::string_view model) {
    return to_bytes(fmt::format("{}:{}", node.to_string(), model));
}

// The "e:" start cannot collide with a node key: a node id may begin with 'e', but its second
// character is a hex digit, never a colon.
Bytes edge_embedding_key(const Uuid& edge, std::string_view model) {
    return to_bytes(fmt::format("e:{}:{}", edge.to_string(), model));
}

DbResult<Bytes> path_reference_key(std::string_view name, std::string_view node_model, std::string_view edge_model) {
    // Zero bytes separate the parts, so one inside a part would be ambiguous: "a", "b", "c\0d" and
    // "a\0b", "c", "d" would both give a, 0, b, 0, c, 0, d.
    for (auto part : {name, node_model, edge_model})
        if (part.find('\0') != std::string_view::npos)
            return base::fail(DbError::other(
                "path reference names and model names cannot contain a zero byte"));
    Bytes key;
    append_text(key, name);
    key.push_back(0);
    append_text(key, node_model);
    key.push_back(0);
    append_text(key, edge_model);
    return key;
}

std::optional<Bytes> prop_index_key(std::string_view name, const PropertyValue& value) {
    // The length is stored in two bytes, and a longer name would have it truncated.
    if (name.size() > 0xFFFF) return std::nullopt;
    auto tag = value.tag();
    if (tag == ValueTag::Bytes || tag == ValueTag::Object || tag == ValueTag::List) return std::nullopt;
    Bytes key;
    key.reserve(3 + name.size() + (tag == ValueTag::String ? value.as_string().size() : 8));
    // The length in front fixes where the name ends, so no name can run into the tag and value
    // behind it.
    append_be(key, name.size(), 2);
    append_text(key, name);
    key.push_back(static_cast<std::uint8_t>(tag));
    switch (tag) {
        case ValueTag::Null: break;
        case ValueTag::Bool: key.push_back(value.as_bool() ? 1 : 0); break;
        case ValueTag::Int:
            // Flipping the sign bit puts negatives before positives in byte order: -1 becomes 7F
            // FF…FF, 0 becomes 80 00…00 and 1 becomes 80 00…01.
            append_be(key, static_cast<std::uint64_t>(value.as_int()) ^ 0x8000000000000000ULL, 8);
            break;
        case ValueTag::Float: {
            double d = value.as_float();
            std::uint64_t bits;
            // True for -0.0 as well, so both zeros, which compare equal, share one key.
            if (d == 0.0) bits = 0;
            else if (d != d) bits = 0x7FF8000000000000ULL;
            else bits = std::bit_cast<std::uint64_t>(d);
            // Inverting negatives reverses their order, since a larger magnitude means a smaller
            // number. -1.0 (BFF0…) becomes 400F…, below 1.0 (3FF0…), which becomes BFF0…. NaN
            // becomes FFF8… and sorts after positive infinity.
            bits = (bits & 0x8000000000000000ULL) ? ~bits : bits ^ 0x8000000000000000ULL;
            append_be(key, bits, 8);
            break;
        }
        // Needs no length because the value is the last part of the key; an empty string leaves
        // the key ending at its tag.
        case ValueTag::String: append_text(key, value.as_string()); break;
        default: break;
    }
    return key;
}

DbError malformed_key(std::string_view tree, ByteView key) {
    return DbError::storage({fmt::format("clave malformada en el keyspace {} ({} bytes: {})", tree, key.size(),
                                         hex_byte_list(key)),
                             KvErrorKind::General});
}

}  // namespace vetchdb::storage
