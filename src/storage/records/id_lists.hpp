// Stored identifier and version lists: a node's version numbers (newest first) and the node
// ids of one property-index entry. Both are one MessagePack array (layout in FORMAT.md). The
// decoders return elements in stored order; they neither sort nor remove duplicates.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage/records/node_edge.hpp"

namespace vetchdb::storage {

// Array header in its smallest form, then each number in its smallest unsigned form.
msgpack::Buffer encode_u64_list(std::span<const std::uint64_t> values);
// Array header, then each id as bin 8 of 16 bytes.
msgpack::Buffer encode_uuid_list(std::span<const Uuid> ids);

// Failures are Serialization "MessagePack deserialize error: {}".
base::Result<std::vector<std::uint64_t>, DbError> decode_u64_list(std::span<const std::uint8_t> bytes);
base::Result<std::vector<Uuid>, DbError> decode_uuid_list(std::span<const std::uint8_t> bytes);

}  // namespace vetchdb::storage
