// VersionedNode and VersionedEdge MessagePack codecs (layout in FORMAT.md).
#include "storage/records/versioned.hpp"

#include "storage/records/msgpack_fields.hpp"

namespace vetchdb {
namespace {

using records::MpResult;

// Encodes and decodes versioned nodes and edges as MessagePack. Writing puts out an array of seven
// values in a fixed order; reading goes through records::read_struct, which hands each field's
// index to a switch that fills the matching member. The order of the names, the optional bits, the
// writes and the switch cases must therefore agree for each type. Nodes and edges order their last
// three fields differently, so code can't be copied between them unchanged.
constexpr std::string_view kVersionedNodeFields[] = {"id", "version", "timestamp", "node_data",
                                                     "prev_version", "valid_from", "valid_to"};
// Here prev_version comes last, at index 6, while in the node table it stands at index 4.
constexpr std::string_view kVersionedEdgeFields[] = {"id", "version", "timestamp", "edge_data",
                                                     "valid_from", "valid_to", "prev_version"};
// prev_version and valid_to may be missing in the map form.
const records::StructSpec kVersionedNodeSpec{"VersionedNode", kVersionedNodeFields, (1u << 4) | (1u << 6), "bytes"};
// Bit n marks the field at index n, so bits 5 and 6 stand for valid_to and prev_version. Moving a
// name in the table means moving its bit as well.
const records::StructSpec kVersionedEdgeSpec{"VersionedEdge", kVersionedEdgeFields, (1u << 5) | (1u << 6), "bytes"};

}  // namespace

base::Result<msgpack::Buffer, DbError> VersionedNode::to_msgpack() const {
    // prev_version and valid_to have the same type, so swapping them would compile and silently
    // store each in the other's place.
    return encode(id, version, timestamp, node_data, prev_version, valid_from, valid_to);
}

base::Result<msgpack::Buffer, DbError> VersionedNode::encode(const Uuid& id, std::uint64_t version,
                                                             std::uint64_t timestamp, const Node& node_data,
                                                             std::optional<std::uint64_t> prev_version,
                                                             std::uint64_t valid_from,
                                                             std::optional<std::uint64_t> valid_to) {
    // The lambda captures by reference, so it reads the caller's node_data without a copy.
    return records::encode_record([&](msgpack::Buffer& out) -> records::MpResult<void> {
        // The count must equal the number of values written below. An absent optional still takes
        // its slot, so it stays at seven.
        msgpack::write_array_header(out, 7);
        records::write_uuid(out, id);
        msgpack::write_uint(out, version);
        msgpack::write_uint(out, timestamp);
        // Writing the node can fail, and TRY then leaves the lambda before the remaining fields
        // are written.
        TRY(records::write_node(out, node_data, 1));
        records::write_opt_u64(out, prev_version);
        msgpack::write_uint(out, valid_from);
        records::write_opt_u64(out, valid_to);
        return {};
    });
}

base::Result<VersionedNode, DbError> VersionedNode::from_msgpack(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    VersionedNode v;
    // The index i is the field's position in kVersionedNodeFields, so the cases follow that table.
    auto r = records::read_struct(in, kVersionedNodeSpec, [&](std::size_t i, msgpack::Reader& rd) -> MpResult<void> {
        switch (i) {
            case 0: v.id = TRY(records::read_uuid(rd)); break;
            case 1: v.version = TRY(records::read_u64(rd)); break;
            case 2: v.timestamp = TRY(records::read_u64(rd)); break;
            case 3: v.node_data = TRY(records::read_node(rd)); break;
            case 4: v.prev_version = TRY(records::read_opt_u64(rd)); break;
            case 5: v.valid_from = TRY(records::read_u64(rd)); break;
            // Stands for index 6, the last entry of the table.
            default: v.valid_to = TRY(records::read_opt_u64(rd)); break;
        }
        return {};
    });
    // v may be partly filled at this point, so a failure returns only the converted error and
    // never the record.
    if (!r) return base::fail(records::deserialize_error(r.error()));
    return v;
}

base::Result<msgpack::Buffer, DbError> VersionedEdge::to_msgpack() const {
    // valid_to and prev_version are neighbours of the same type, so the compiler wouldn't notice
    // an exchange.
    return encode(id, version, timestamp, edge_data, valid_from, valid_to, prev_version);
}

base::Result<msgpack::Buffer, DbError> VersionedEdge::encode(const Uuid& id, std::uint64_t version,
                                                             std::uint64_t timestamp, const Edge& edge_data,
                                                             std::uint64_t valid_from,
                                                             std::optional<std::uint64_t> valid_to,
                                                             std::optional<std::uint64_t> prev_version) {
    return records::encode_record([&](msgpack::Buffer& out) -> records::MpResult<void> {
        msgpack::write_array_header(out, 7);
        records::write_uuid(out, id);
        msgpack::write_uint(out, version);
        msgpack::write_uint(out, timestamp);
        TRY(records::write_edge(out, edge_data, 1));
        // From here the order departs from the node's: both validity bounds come first, then
        // prev_version.
        msgpack::write_uint(out, valid_from);
        records::write_opt_u64(out, valid_to);
        records::write_opt_u64(out, prev_version);
        return {};
    });
}

base::Result<VersionedEdge, DbError> VersionedEdge::from_msgpack(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    VersionedEdge v;
    auto r = records::read_struct(in, kVersionedEdgeSpec, [&](std::size_t i, msgpack::Reader& rd) -> MpResult<void> {
        switch (i) {
            case 0: v.id = TRY(records::read_uuid(rd)); break;
            case 1: v.version = TRY(records::read_u64(rd)); break;
            case 2: v.timestamp = TRY(records::read_u64(rd)); break;
            case 3: v.edge_data = TRY(records::read_edge(rd)); break;
            // Index 4 is the required valid_from here, whereas in the node switch it is the
            // optional prev_version.
            case 4: v.valid_from = TRY(records::read_u64(rd)); break;
            case 5: v.valid_to = TRY(records::read_opt_u64(rd)); break;
            default: v.prev_version = TRY(records::read_opt_u64(rd)); break;
        }
        return {};
    });
    // As with nodes, a half-read edge is dropped and only the error goes back to the caller.
    if (!r) return base::fail(records::deserialize_error(r.error()));
    return v;
}

}  // namespace vetchdb
