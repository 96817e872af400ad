// Test support: a small database in the legacy layout, written into the trees of a Storage.
//
// Two nodes (the first with versions 1 and 2 at timestamps 10 and 20, the second with version
// 1 at 30), their current pointers and version lists, the metas "next_tx_id" (9) and
// "rdf_prefixes", legacy derived keys ("ts:", "idx:out:", "idx:in:"), one "idx:prop:" key (not
// the layout migration's business) and one stored edge between the two nodes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/records/id_lists.hpp"
#include "storage/storage.hpp"

namespace vetchdb::storage::legacy_fixture {

inline Uuid id_of(std::uint32_t n) {
    Uuid id;
    id.bytes[0] = 0x40;
    for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

inline Bytes node_bytes(const Uuid& id, std::string label) {
    return Node{id, std::move(label), {}, NodeKind::Individual}.to_msgpack().value();
}

inline Bytes version_bytes(const Uuid& id, std::uint64_t version, std::uint64_t ts,
                           std::optional<std::uint64_t> valid_to) {
    VersionedNode v{id, version, ts, Node{id, "Person", {}, NodeKind::Individual},
                    version > 1 ? std::optional<std::uint64_t>(version - 1) : std::nullopt, ts, valid_to};
    return v.to_msgpack().value();
}

inline Bytes le_u64(std::uint64_t v) {
    Bytes out(8);
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

inline std::string legacy_key(const Uuid& id, std::string_view suffix = "") {
    return "node:" + id.to_string() + std::string(suffix);
}

inline constexpr std::string_view kPrefixes = R"({"ex":"http://example.org/"})";
inline const Uuid kEdgeId = id_of(100);

// Writes the fixture; returns false when a write failed.
inline bool fill(Storage& storage) {
    Uuid a = id_of(1), b = id_of(2);
    std::uint64_t la[] = {2, 1}, lb[] = {1};
    std::pair<std::string, Bytes> legacy[] = {
        {legacy_key(a), node_bytes(a, "Person")},
        {legacy_key(b), node_bytes(b, "Person")},
        {legacy_key(a, ":v1"), version_bytes(a, 1, 10, 20)},
        {legacy_key(a, ":v2"), version_bytes(a, 2, 20, std::nullopt)},
        {legacy_key(b, ":v1"), version_bytes(b, 1, 30, std::nullopt)},
        {legacy_key(a, ":current"), le_u64(2)},
        {legacy_key(b, ":current"), le_u64(1)},
        {legacy_key(a, ":versions"), encode_u64_list(la)},
        {legacy_key(b, ":versions"), encode_u64_list(lb)},
        {"meta:next_tx_id", encode_be_u64(9)},
        {"meta:rdf_prefixes", to_bytes(kPrefixes)},
        {"ts:00000010:" + a.to_string(), {}},
        {"idx:out:" + a.to_string(), {}},
        {"idx:in:" + b.to_string(), {}},
        {"idx:prop:name:x", {}},
    };
    for (auto& [key, value] : legacy)
        if (!storage.default_tree().insert(as_view(key), value)) return false;
    Edge edge{kEdgeId, a, b, "knows", {}};
    return storage.edges().insert(edge_key(edge.id), edge.to_msgpack().value()).has_value();
}

}  // namespace vetchdb::storage::legacy_fixture
