// Node and Edge MessagePack codecs (layout in FORMAT.md).
#include "storage/records/node_edge.hpp"

#include <fmt/format.h>

#include "storage/records/msgpack_fields.hpp"

namespace vetchdb {

std::optional<NodeKind> node_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNodeKindNames.size(); ++i)
        if (kNodeKindNames[i] == name) return static_cast<NodeKind>(i);
    return std::nullopt;
}

namespace records {
namespace {

constexpr std::string_view kNodeFields[] = {"id", "label", "properties", "kind"};
constexpr std::string_view kEdgeFields[] = {"id", "source", "target", "edge_type", "properties"};
const StructSpec kNodeSpec{"Node", kNodeFields, 0, "bytes"};
const StructSpec kEdgeSpec{"Edge", kEdgeFields, 0, "bytes"};

}  // namespace

DbError serialize_error(const std::string& message) {
    return DbError::serialization(fmt::format("MessagePack serialize error: {}", message));
}

DbError deserialize_error(const std::string& message) {
    return DbError::serialization(fmt::format("MessagePack deserialize error: {}", message));
}

base::Result<void, std::string> write_node(msgpack::Buffer& out, const Node& node, int depth) {
    if (depth + 1 > msgpack::kMaxDepth) return base::fail(std::string("depth limit exceeded"));
    msgpack::write_array_header(out, 4);
    write_uuid(out, node.id);
    TRY(write_text(out, node.label));
    TRY(write_properties(out, node.properties, depth + 1));
    msgpack::write_str(out, node_kind_name(node.kind));
    return {};
}

base::Result<void, std::string> write_edge(msgpack::Buffer& out, const Edge& edge, int depth) {
    if (depth + 1 > msgpack::kMaxDepth) return base::fail(std::string("depth limit exceeded"));
    msgpack::write_array_header(out, 5);
    write_uuid(out, edge.id);
    write_uuid(out, edge.source);
    write_uuid(out, edge.target);
    TRY(write_text(out, edge.edge_type));
    TRY(write_properties(out, edge.properties, depth + 1));
    return {};
}

base::Result<Node, std::string> read_node(msgpack::Reader& in) {
    Node node;
    TRY(read_struct(in, kNodeSpec, [&](std::size_t i, msgpack::Reader& r) -> MpResult<void> {
        switch (i) {
            case 0: node.id = TRY(read_uuid(r)); break;
            case 1: node.label = TRY(read_text(r)); break;
            case 2: node.properties = TRY(read_properties(r)); break;
            default: node.kind = TRY(read_node_kind(r)); break;
        }
        return {};
    }));
    return node;
}

base::Result<NodeSummary, DbError> read_node_summary(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    NodeSummary summary;
    auto read = read_struct(in, kNodeSpec, [&](std::size_t i, msgpack::Reader& r) -> MpResult<void> {
        switch (i) {
            case 0: summary.id = TRY(read_uuid(r)); break;
            case 1: summary.label = TRY(read_text_view(r)); break;
            case 2: summary.property_count = TRY(count_properties(r)); break;
            default: TRY(read_node_kind(r)); break;
        }
        return {};
    });
    if (!read) return base::fail(deserialize_error(read.error()));
    return summary;
}

base::Result<Edge, std::string> read_edge(msgpack::Reader& in) {
    Edge edge;
    TRY(read_struct(in, kEdgeSpec, [&](std::size_t i, msgpack::Reader& r) -> MpResult<void> {
        switch (i) {
            case 0: edge.id = TRY(read_uuid(r)); break;
            case 1: edge.source = TRY(read_uuid(r)); break;
            case 2: edge.target = TRY(read_uuid(r)); break;
            case 3: edge.edge_type = TRY(read_text(r)); break;
            default: edge.properties = TRY(read_properties(r)); break;
        }
        return {};
    }));
    return edge;
}

}  // namespace records

base::Result<msgpack::Buffer, DbError> Node::to_msgpack() const {
    msgpack::Buffer out;
    if (auto r = records::write_node(out, *this, 0); !r) return base::fail(records::serialize_error(r.error()));
    return out;
}

base::Result<Node, DbError> Node::from_msgpack(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    auto node = records::read_node(in);
    if (!node) return base::fail(records::deserialize_error(node.error()));
    return std::move(*node);
}

base::Result<msgpack::Buffer, DbError> Edge::to_msgpack() const {
    msgpack::Buffer out;
    if (auto r = records::write_edge(out, *this, 0); !r) return base::fail(records::serialize_error(r.error()));
    return out;
}

base::Result<Edge, DbError> Edge::from_msgpack(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    auto edge = records::read_edge(in);
    if (!edge) return base::fail(records::deserialize_error(edge.error()));
    return std::move(*edge);
}

}  // namespace vetchdb
