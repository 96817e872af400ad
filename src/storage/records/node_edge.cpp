// Node and Edge MessagePack codecs (layout in FORMAT.md).
#include "storage/records/node_edge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "storage/records/msgpack_fields.hpp"

namespace vetchdb {

std::optional<NodeKind> node_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNodeKindNames.size(); ++i)
        if (kNodeKindNames[i] == name) return static_cast<NodeKind>(i);
    return std::nullopt;
}

PropertySelection PropertySelection::only(std::vector<std::string> names) {
    PropertySelection selection;
    selection.all_ = false;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    selection.names_ = std::move(names);
    return selection;
}

bool PropertySelection::wants(std::string_view name) const {
    if (all_) return true;
    // A handful of names at most: a linear pass beats a search.
    for (const std::string& wanted : names_) {
        if (wanted == name) return true;
    }
    return false;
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

namespace {

// The node fields with only the selected properties decoded; with `label`, the properties of a
// record of another label are skipped when the label comes first (the array form).
MpResult<Node> read_node_fields(msgpack::Reader& in, const PropertySelection& selection,
                                const std::optional<std::string>& label) {
    Node node;
    bool label_read = false;
    TRY(read_struct(in, kNodeSpec, [&](std::size_t i, msgpack::Reader& r) -> MpResult<void> {
        switch (i) {
            case 0: node.id = TRY(read_uuid(r)); break;
            case 1:
                node.label = TRY(read_text(r));
                label_read = true;
                break;
            case 2:
                if (label_read && label && node.label != *label) {
                    TRY(r.skip_value());
                } else {
                    node.properties = TRY(read_selected_properties(r, selection));
                }
                break;
            default: node.kind = TRY(read_node_kind(r)); break;
        }
        return {};
    }));
    return node;
}

MpResult<Edge> read_edge_fields(msgpack::Reader& in, const PropertySelection& selection) {
    Edge edge;
    TRY(read_struct(in, kEdgeSpec, [&](std::size_t i, msgpack::Reader& r) -> MpResult<void> {
        switch (i) {
            case 0: edge.id = TRY(read_uuid(r)); break;
            case 1: edge.source = TRY(read_uuid(r)); break;
            case 2: edge.target = TRY(read_uuid(r)); break;
            case 3: edge.edge_type = TRY(read_text(r)); break;
            default: edge.properties = TRY(read_selected_properties(r, selection)); break;
        }
        return {};
    }));
    return edge;
}

}  // namespace

base::Result<Node, std::string> read_node(msgpack::Reader& in) {
    return read_node_fields(in, PropertySelection::all(), std::nullopt);
}

base::Result<Edge, std::string> read_edge(msgpack::Reader& in) { return read_edge_fields(in, PropertySelection::all()); }

base::Result<std::optional<Node>, DbError> read_node_selected(std::span<const std::uint8_t> bytes,
                                                              const PropertySelection& selection,
                                                              const std::optional<std::string>& label) {
    msgpack::Reader in(bytes);
    auto node = read_node_fields(in, selection, label);
    if (!node) return base::fail(deserialize_error(node.error()));
    if (label && node->label != *label) return std::optional<Node>();
    return std::optional<Node>(std::move(*node));
}

base::Result<Edge, DbError> read_edge_selected(std::span<const std::uint8_t> bytes, const PropertySelection& selection) {
    msgpack::Reader in(bytes);
    auto edge = read_edge_fields(in, selection);
    if (!edge) return base::fail(deserialize_error(edge.error()));
    return std::move(*edge);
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
