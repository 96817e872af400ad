// Key layouts of the database's trees. One home for every byte layout a key has:
//
//   entities                 'n' + id(16)                                         17 bytes
//   edges                    edge id text (36, hyphenated lower-case)
//   history   version        'v' + id(16) + version (u64 BE)                      25 bytes
//             current        'c' + id(16)          value: version, u64 LITTLE-endian
//             version list   'l' + id(16)          value: the version list
//   versioned_edges          id text + ":v" + version in decimal, zero-padded to 20 digits
//   versioned_edges_current  id text
//   adjacency                'O'|'I' + node(16) + type id (u32 BE) + other(16) + edge(16)   53
//   indexes (timestamps)     't' + timestamp (u64 BE) + id(16) + version (u64 BE)  33 bytes
//   prop_idx_v2              name length (u16 BE) + name + type tag + value bytes (see below)
//   catalog metas            'm' + meta name
//   embeddings               node id text + ':' + model  |  "e:" + edge id text + ':' + model
//   path_ref_embeddings      name + 0x00 + node model + 0x00 + edge model
// Ids are the 16 UUID bytes in the order of the hex digits of their text form. Numbers inside
// keys are big-endian so byte order is numeric order; derived keys have empty values.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "storage/kv/kv.hpp"
#include "types/property_value.hpp"

namespace vetchdb::storage {

using base::Uuid;

inline constexpr std::size_t kNodeKeyLen = 17;
inline constexpr std::size_t kVersionKeyLen = 25;
inline constexpr std::size_t kAdjacencyKeyLen = 53;
inline constexpr std::size_t kTimestampKeyLen = 33;

enum class Direction : std::uint8_t { Outgoing = 'O', Incoming = 'I' };

void append_be(Bytes& out, std::uint64_t value, int width);
std::uint64_t read_be(const std::uint8_t* p, int width);

// Writes the id's text form (36 characters, hyphenated lower-case, as Uuid::to_string) to
// out[0..36), without building a string.
void write_id_text(const Uuid& id, char* out);

inline constexpr std::size_t kEdgeKeyLen = 36;
inline constexpr std::size_t kVersionedEdgeKeyLen = kEdgeKeyLen + 2 + 20;

// A key of a fixed layout held in place, for writers that stage many keys without an
// allocation each; it reads as the key's bytes.
template <std::size_t N>
struct FixedKey {
    std::array<std::uint8_t, N> bytes;
    operator ByteView() const { return bytes; }
    Bytes owned() const { return Bytes(bytes.begin(), bytes.end()); }
};

FixedKey<kNodeKeyLen> fixed_node_key(const Uuid& id);
FixedKey<kEdgeKeyLen> fixed_edge_key(const Uuid& id);
FixedKey<kVersionKeyLen> fixed_version_key(const Uuid& id, std::uint64_t version);
FixedKey<kNodeKeyLen> fixed_current_version_key(const Uuid& id);
FixedKey<kNodeKeyLen> fixed_version_list_key(const Uuid& id);
FixedKey<kVersionedEdgeKeyLen> fixed_versioned_edge_key(const Uuid& id, std::uint64_t version);
FixedKey<kAdjacencyKeyLen> fixed_adjacency_key(Direction dir, const Uuid& node, std::uint32_t type_id,
                                               const Uuid& other, const Uuid& edge);
FixedKey<kTimestampKeyLen> fixed_timestamp_key(std::uint64_t timestamp, const Uuid& id, std::uint64_t version);

inline Bytes node_key(const Uuid& id) { return fixed_node_key(id).owned(); }
inline Bytes edge_key(const Uuid& id) { return fixed_edge_key(id).owned(); }
inline Bytes version_key(const Uuid& id, std::uint64_t version) { return fixed_version_key(id, version).owned(); }
inline Bytes current_version_key(const Uuid& id) { return fixed_current_version_key(id).owned(); }
inline Bytes version_list_key(const Uuid& id) { return fixed_version_list_key(id).owned(); }
inline Bytes versioned_edge_key(const Uuid& id, std::uint64_t version) {
    return fixed_versioned_edge_key(id, version).owned();
}
inline Bytes adjacency_key(Direction dir, const Uuid& node, std::uint32_t type_id, const Uuid& other,
                           const Uuid& edge) {
    return fixed_adjacency_key(dir, node, type_id, other, edge).owned();
}
// The first 17 bytes of an adjacency key: all edges of `node` in one direction.
Bytes adjacency_prefix(Direction dir, const Uuid& node);
inline Bytes timestamp_key(std::uint64_t timestamp, const Uuid& id, std::uint64_t version) {
    return fixed_timestamp_key(timestamp, id, version).owned();
}
Bytes meta_key(std::string_view name);
// Names of the catalog metas holding the stored node and edge counts (u64 BE).
inline constexpr std::string_view kNodeCountMeta = "node_count";
inline constexpr std::string_view kEdgeCountMeta = "edge_count";
Bytes node_embedding_key(const Uuid& node, std::string_view model);
Bytes edge_embedding_key(const Uuid& edge, std::string_view model);
// Refuses names containing a zero byte, which would make two references share a key.
DbResult<Bytes> path_reference_key(std::string_view name, std::string_view node_model,
                                   std::string_view edge_model);

// The property-index key of (name, value); none for Bytes, Object and List values and for
// names longer than 65,535 bytes. Int: value XOR 2^63, BE. Float: canonical (+0.0 for both
// zeros, 0x7FF8000000000000 for every NaN), then all bits inverted when negative, else only
// the sign bit, BE. String: the UTF-8 bytes to the end of the key.
std::optional<Bytes> prop_index_key(std::string_view name, const PropertyValue& value);

// The storage layer's error for a key of the wrong shape in `tree`:
// "clave malformada en el keyspace {tree} ({len} bytes: [74, 0a, ...])".
DbError malformed_key(std::string_view tree, ByteView key);

}  // namespace vetchdb::storage
