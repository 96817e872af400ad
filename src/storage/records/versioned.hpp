// VersionedNode and VersionedEdge: one version of a node or an edge with its validity interval
// in logical time, and their stored MessagePack form (layout in FORMAT.md).
//
// A version is visible at logical time t when valid_from <= t and valid_to is absent or
// greater than t. Pure values; the functions are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "storage/records/node_edge.hpp"

namespace vetchdb {

struct VersionedNode {
    Uuid id;
    std::uint64_t version = 0;
    std::uint64_t timestamp = 0;
    Node node_data;
    std::optional<std::uint64_t> prev_version;
    std::uint64_t valid_from = 0;
    std::optional<std::uint64_t> valid_to;

    bool visible_at(std::uint64_t t) const { return valid_from <= t && (!valid_to || t < *valid_to); }
    friend bool operator==(const VersionedNode&, const VersionedNode&) = default;

    // 0x97, id, version, timestamp, node array, prev_version, valid_from, valid_to (nil when
    // absent).
    base::Result<msgpack::Buffer, DbError> to_msgpack() const;
    // The bytes of the version with these fields, `node_data` encoded where it is (no copy).
    static base::Result<msgpack::Buffer, DbError> encode(const Uuid& id, std::uint64_t version, std::uint64_t timestamp,
                                                        const Node& node_data,
                                                        std::optional<std::uint64_t> prev_version,
                                                        std::uint64_t valid_from,
                                                        std::optional<std::uint64_t> valid_to);
    static base::Result<VersionedNode, DbError> from_msgpack(std::span<const std::uint8_t> bytes);
};

// Note the field order of the last three differs from VersionedNode.
struct VersionedEdge {
    Uuid id;
    std::uint64_t version = 0;
    std::uint64_t timestamp = 0;
    Edge edge_data;
    std::uint64_t valid_from = 0;
    std::optional<std::uint64_t> valid_to;
    std::optional<std::uint64_t> prev_version;

    bool visible_at(std::uint64_t t) const { return valid_from <= t && (!valid_to || t < *valid_to); }
    friend bool operator==(const VersionedEdge&, const VersionedEdge&) = default;

    // 0x97, id, version, timestamp, edge array, valid_from, valid_to, prev_version.
    base::Result<msgpack::Buffer, DbError> to_msgpack() const;
    // The bytes of the version with these fields, `edge_data` encoded where it is (no copy).
    static base::Result<msgpack::Buffer, DbError> encode(const Uuid& id, std::uint64_t version, std::uint64_t timestamp,
                                                        const Edge& edge_data, std::uint64_t valid_from,
                                                        std::optional<std::uint64_t> valid_to,
                                                        std::optional<std::uint64_t> prev_version);
    static base::Result<VersionedEdge, DbError> from_msgpack(std::span<const std::uint8_t> bytes);
};

}  // namespace vetchdb
