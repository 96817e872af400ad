// Node and Edge: the two entity records of the property graph, with NodeKind, and their stored
// MessagePack form (array of the fields in declaration order; see FORMAT.md beside this file).
//
// Records are plain values owning their texts and maps; the codec checks nothing about their
// contents. All functions are pure and safe to call from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "types/db_error.hpp"
#include "types/msgpack.hpp"
#include "types/property_value.hpp"
#include "types/text_format.hpp"

namespace vetchdb {

using base::Uuid;

enum class NodeKind : std::uint8_t { Individual = 0, Class, ObjectProperty, DataProperty, Restriction, AnnotationProperty };

inline constexpr std::array<std::string_view, 6> kNodeKindNames = {
    "Individual", "Class", "ObjectProperty", "DataProperty", "Restriction", "AnnotationProperty"};

inline std::string_view node_kind_name(NodeKind k) { return kNodeKindNames[static_cast<std::size_t>(k)]; }
std::optional<NodeKind> node_kind_from_name(std::string_view name);

struct Node {
    Uuid id;
    std::string label;
    PropertyMap properties;
    NodeKind kind = NodeKind::Individual;

    friend bool operator==(const Node&, const Node&) = default;

    // The stored bytes: 0x94, id as bin 8 of 16 bytes, label str, properties map, kind name str.
    // Fails with Serialization "MessagePack serialize error: {}" only for what the decoder could
    // not read back: a property value nested deeper than it accepts, a text that is not valid
    // UTF-8, or a text/sequence beyond 2^32 - 1 bytes or elements.
    base::Result<msgpack::Buffer, DbError> to_msgpack() const;
    // Decodes the record at the start of `bytes` (array or map form); trailing bytes are
    // ignored. Fails with Serialization "MessagePack deserialize error: {}".
    static base::Result<Node, DbError> from_msgpack(std::span<const std::uint8_t> bytes);
};

// What a one-row-per-node summary needs of a stored node record: its id, label and number of
// properties, read without building the Node (see read_node_summary).
struct NodeSummary {
    Uuid id;
    std::string_view label;  // views the record's bytes
    std::uint64_t property_count = 0;
};

struct Edge {
    Uuid id;
    Uuid source;
    Uuid target;
    std::string edge_type;
    PropertyMap properties;

    friend bool operator==(const Edge&, const Edge&) = default;

    base::Result<msgpack::Buffer, DbError> to_msgpack() const;
    static base::Result<Edge, DbError> from_msgpack(std::span<const std::uint8_t> bytes);
};

// Which properties a partial record read decodes: every one, or only those named. The others are
// skipped: checked to be well-formed MessagePack within the nesting budget, their contents not
// decoded (a damaged value of a property not asked for goes unnoticed). Plain value; any thread.
class PropertySelection {
public:
    static PropertySelection all() { return PropertySelection(); }
    static PropertySelection only(std::vector<std::string> names);

    bool is_all() const { return all_; }
    bool wants(std::string_view name) const;
    // The names asked for, sorted and each once (empty when all).
    const std::vector<std::string>& names() const { return names_; }

private:
    bool all_ = true;
    std::vector<std::string> names_;
};

namespace records {

// Building blocks shared by the records that nest a Node or an Edge. `depth` is the number of
// array/map levels already open around the record. Errors are the codec's message texts.
base::Result<void, std::string> write_node(msgpack::Buffer& out, const Node& node, int depth);
base::Result<void, std::string> write_edge(msgpack::Buffer& out, const Edge& edge, int depth);
base::Result<Node, std::string> read_node(msgpack::Reader& in);
base::Result<Edge, std::string> read_edge(msgpack::Reader& in);

// Decodes the node record at the start of `bytes` (array or map form) as Node::from_msgpack
// does, except that property values are only skipped (well-formed MessagePack, contents not
// decoded) and counted by distinct name. Fails with Serialization "MessagePack deserialize
// error: {}". The label views `bytes`.
base::Result<NodeSummary, DbError> read_node_summary(std::span<const std::uint8_t> bytes);

// Node::from_msgpack with only the selected properties decoded (a repeated name keeps its last
// value, as there). With `label`, a record of another label gives none; in the array form its
// properties are then skipped, not decoded. Fails with Serialization "MessagePack deserialize
// error: {}".
base::Result<std::optional<Node>, DbError> read_node_selected(std::span<const std::uint8_t> bytes,
                                                              const PropertySelection& selection,
                                                              const std::optional<std::string>& label = std::nullopt);
// read_node_selected decoding into `out`, reusing its label text and its property entries, so
// that a scan decoding one record after another into the same Node allocates nothing once the
// entries exist. True with `out` holding exactly what read_node_selected gives; false for a
// record of another label (`out` then holds anything). Same errors as read_node_selected (on an
// error `out` holds anything).
base::Result<bool, DbError> read_node_selected_into(std::span<const std::uint8_t> bytes,
                                                    const PropertySelection& selection,
                                                    const std::optional<std::string>& label, Node& out);
// Edge::from_msgpack with only the selected properties decoded.
base::Result<Edge, DbError> read_edge_selected(std::span<const std::uint8_t> bytes, const PropertySelection& selection);
// read_edge_selected decoding into `out`, reusing its type text and property entries (as
// read_node_selected_into does for nodes). Same errors (on an error `out` holds anything).
base::Result<void, DbError> read_edge_selected_into(std::span<const std::uint8_t> bytes,
                                                    const PropertySelection& selection, Edge& out);

// The id and the values of `names` of an edge record in the writer's usual form (array of 5),
// read without building an Edge: values[i] takes the value of names[i] as read_edge_selected
// decodes it (a later duplicate wins), none when the record lacks it. False for any other form
// and for anything wrong (`values` then holds anything): read the record with
// read_edge_selected_into, which decides and words the error. For tables of one property of
// every edge.
bool read_usual_edge_values(std::span<const std::uint8_t> bytes, std::span<const std::string> names, Uuid& id,
                            std::span<std::optional<PropertyValue>> values);

// The ends, the type and the value of one property of an edge record in the writer's usual form
// with scalar property values (array of 5), read straight from the bytes without building an
// Edge: `type` views `bytes`; `value` takes the value of `name` as read_edge_selected decodes it
// (a later duplicate wins), none when the record lacks it. False for any other form and for
// anything wrong (the outputs then hold anything): read the record with read_edge_selected_into,
// which decides and words the error. For scans that test one property of every edge.
bool read_usual_edge_ends(std::span<const std::uint8_t> bytes, std::string_view name, Uuid& source, Uuid& target,
                          std::string_view& type, std::optional<PropertyValue>& value);

// The id and the values of `names` of a node record in the writer's usual form with scalar
// values, read without building a Node: true with values[i] holding names[i]'s value as
// read_node_selected decodes it (a later duplicate wins; none when the record lacks it); false
// for a record of another label than `label` (its properties only skipped, as there); none for
// any other form and for anything wrong (`values` then holds anything): read the record with
// read_node_selected_into, which decides and words the error. For tests of a few properties of
// every node before the rest is decoded.
std::optional<bool> read_usual_node_values(std::span<const std::uint8_t> bytes, const std::optional<std::string>& label,
                                           std::span<const std::string> names, Uuid& id,
                                           std::span<std::optional<PropertyValue>> values);

// The bytes of one property's value in a node record of the writer's usual form with scalar
// values, for tests of one property of every node that decide most records from the bytes:
// true with `id` the record's id and `value` viewing the value of `name` (a later duplicate
// wins; empty when the record lacks it), false for a record of another label than `label`,
// none for any other form and for anything wrong, as read_usual_node_values decides it for
// the one name.
std::optional<bool> find_usual_node_value(std::span<const std::uint8_t> bytes, const std::optional<std::string>& label,
                                          std::string_view name, Uuid& id, std::span<const std::uint8_t>& value);

// read_usual_edge_ends with the value of `name` left as its bytes (as find_usual_node_value
// leaves it; empty when the record lacks it): true exactly where read_usual_edge_ends is.
bool find_usual_edge_value(std::span<const std::uint8_t> bytes, std::string_view name, Uuid& source, Uuid& target,
                           std::string_view& type, std::span<const std::uint8_t>& value);

// Whether two texts are the same, reading nothing outside them: for a text viewed in a stored
// record (a name, a label, a type). The library's compare reads a short text as one masked
// vector, which still loads the line after the text; past the end of a record that line is
// another block, a cache miss that no fetch of the record's own lines spares.
inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const std::size_t length = a.size();
    const auto word8 = [](const char* at) {
        std::uint64_t out = 0;
        __builtin_memcpy(&out, at, 8);
        return out;
    };
    const auto word4 = [](const char* at) {
        std::uint32_t out = 0;
        __builtin_memcpy(&out, at, 4);
        return out;
    };
    // Words at a time, the last one overlapping the one before when the length is not a
    // multiple of the width.
    if (length >= 8) {
        std::uint64_t differ = 0;
        for (std::size_t i = 0; i + 8 <= length; i += 8) differ |= word8(a.data() + i) ^ word8(b.data() + i);
        return (differ | (word8(a.data() + length - 8) ^ word8(b.data() + length - 8))) == 0;
    }
    if (length >= 4) {
        return ((word4(a.data()) ^ word4(b.data())) | (word4(a.data() + length - 4) ^ word4(b.data() + length - 4))) == 0;
    }
    unsigned differ = 0;
    for (std::size_t i = 0; i < length; ++i) differ |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return differ == 0;
}

// A reader of edge records of one type holding one Int property, in the writer's usual form
// (`95`, three ids, the type as the shortest str, a map of that one property under its shortest
// str name, the value a fixint or an int/uint 8 to 64): the form every edge of such a graph is
// written in, told by comparing fixed bytes at fixed offsets. For scans that test one Int
// property of every edge of a type. Where it reads a record, find_usual_edge_value reads the
// same ends, type and value and read_plain_int the same Int; any other record (another type,
// more properties, another value, another encoding) it declines, and the caller reads it as
// before. Holds its own bytes; const and safe from any thread.
class UsualEdgeIntReader {
public:
    // None when `type` or `name` is not UTF-8 (the general readers refuse what these bytes
    // would then stand for).
    static std::optional<UsualEdgeIntReader> make(std::string_view type, std::string_view name) {
        if (!text::is_valid_utf8(type) || !text::is_valid_utf8(name)) return std::nullopt;
        // A str 32 (65,536 bytes or more) the plain readers never take.
        if (type.size() > 0xFFFF || name.size() > 0xFFFF) return std::nullopt;
        msgpack::Buffer bytes;  // in the writer's own forms
        msgpack::write_str(bytes, type);
        msgpack::write_map_header(bytes, 1);
        msgpack::write_str(bytes, name);
        std::string tail(bytes.begin(), bytes.end());
        return UsualEdgeIntReader(std::move(tail));
    }

    // True with the record's ends and the Int value of the property; false where the record
    // leaves the form (the outputs then hold anything).
    bool read(std::span<const std::uint8_t> bytes, Uuid& source, Uuid& target, std::int64_t& value) const {
        constexpr std::size_t kHead = 1 + 3 * 18;  // the array marker and the three ids
        const std::size_t tail = tail_.size();
        if (bytes.size() < kHead + tail + 1) return false;
        const std::uint8_t* b = bytes.data();
        // Markers of the array and of the three ids (bin 8 of 16 bytes each).
        if (b[0] != 0x95 || b[1] != 0xc4 || b[2] != 16 || b[19] != 0xc4 || b[20] != 16 || b[37] != 0xc4 ||
            b[38] != 16) {
            return false;
        }
        // The tail compared in two overlapping words where it takes 8 to 16 bytes (a short type
        // and name), inline: this runs once per edge.
        if (tail >= 8 && tail <= 16) {
            std::uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
            __builtin_memcpy(&x0, b + kHead, 8);
            __builtin_memcpy(&x1, b + kHead + tail - 8, 8);
            __builtin_memcpy(&y0, tail_.data(), 8);
            __builtin_memcpy(&y1, tail_.data() + tail - 8, 8);
            if (((x0 ^ y0) | (x1 ^ y1)) != 0) return false;
        } else if (!same_text(std::string_view(reinterpret_cast<const char*>(b + kHead), tail), tail_)) {
            return false;
        }
        const std::uint8_t* at = b + kHead + tail;
        const std::size_t left = bytes.size() - kHead - tail;
        const std::uint8_t m = at[0];
        if (m <= 0x7f) {
            value = m;
        } else if (m >= 0xe0) {
            value = static_cast<std::int8_t>(m);
        } else if (m >= 0xcc && m <= 0xd3) {
            const std::size_t size = std::size_t{1} << (m & 0x03);
            if (left < 1 + size) return false;
            std::uint64_t raw = 0;  // the payload, big-endian
            for (std::size_t i = 1; i <= size; ++i) raw = raw << 8 | at[i];
            if (m <= 0xcf) {
                if (raw > static_cast<std::uint64_t>(INT64_MAX)) return false;  // read as a Float
                value = static_cast<std::int64_t>(raw);
            } else {
                const unsigned shift = 64 - 8 * static_cast<unsigned>(size);  // sign-extended from its width
                value = static_cast<std::int64_t>(raw << shift) >> shift;
            }
        } else {
            return false;
        }
        source = Uuid::from_bytes(b + 21);
        target = Uuid::from_bytes(b + 39);
        return true;
    }

private:
    explicit UsualEdgeIntReader(std::string tail) : tail_(std::move(tail)) {}
    // The bytes after the ids: the type's str, the map header of one entry and the name's str.
    std::string tail_;
};

// Whether `text` occurs in `bytes`: the test a scan makes of every record before decoding one for
// an equality on a text. Sixteen positions at a time are tested for the text's first and last
// byte together, and only a position where both agree is compared whole (the library's search
// calls itself again after each false start, as on the text's first byte of a name). An empty
// text occurs everywhere.
inline bool holds_text(std::span<const std::uint8_t> bytes, std::string_view text) {
    const std::size_t length = text.size();
    if (length == 0) return true;
    if (bytes.size() < length) return false;
    const char* data = reinterpret_cast<const char*>(bytes.data());
    const std::size_t last_start = bytes.size() - length;  // the last position the text fits at
#if defined(__SSE2__)
    if (last_start >= 15) {
        // Each byte spread over a word first: set1 of a byte goes through memory here, where
        // the load of the word stored byte-wise waits for the store to complete.
        const auto spread = [](char byte) {
            return _mm_set1_epi32(static_cast<int>(0x01010101u * static_cast<unsigned char>(byte)));
        };
        const __m128i first = spread(text.front());
        const __m128i last = spread(text.back());
        // Positions at..at+15: their first bytes are the 16 at `at`, their last ones the 16 at
        // at+length-1, which end at the record's end at most. The last block overlaps the one
        // before it instead of reading past the end.
        for (std::size_t at = 0;;) {
            const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
            const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + length - 1));
            auto both = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, last))));
            for (; both != 0; both &= both - 1) {
                if (same_text(std::string_view(data + at + static_cast<std::size_t>(std::countr_zero(both)), length),
                              text)) {
                    return true;
                }
            }
            if (at == last_start - 15) return false;
            at = std::min(at + 16, last_start - 15);
        }
    }
#endif
    for (std::size_t at = 0; at <= last_start; ++at) {
        if (data[at] == text.front() && same_text(std::string_view(data + at, length), text)) return true;
    }
    return false;
}

// The Int the readers decode from the bytes of an integer value (fixint, uint 8 to 64 up to
// INT64_MAX, int 8 to 64); false for any other value (a larger uint 64 decodes as a Float).
bool read_plain_int(std::span<const std::uint8_t> value, std::int64_t& out);

// Wraps codec message texts into the DbError the record functions return.
DbError serialize_error(const std::string& message);
DbError deserialize_error(const std::string& message);

}  // namespace records
}  // namespace vetchdb
