// Node and Edge MessagePack codecs (layout in FORMAT.md).
#include "storage/records/node_edge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "storage/records/msgpack_fields.hpp"
#include "storage/records/plain_cursor.hpp"
#include "types/value_codec.hpp"
#include "types/text_format.hpp"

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

namespace {

// A property map of scalar values decoded into `props` in place, as read_usual_properties_into
// does; false where the bytes leave the usual form (then nothing is decided).
bool read_plain_properties_into(PlainCursor& in, const PropertySelection& selection, PropertyMap& props) {
    std::size_t count = 0;
    if (!in.map_length(count)) return false;
    constexpr std::size_t kMaxNames = 32;
    std::string_view given[kMaxNames];
    std::size_t distinct = 0;
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view name;
        if (!in.text(name)) return false;
        if (!selection.wants(name)) {
            if (!in.skip_scalar()) return false;
            continue;
        }
        key.assign(name);
        auto it = props.find(key);
        if (it == props.end()) it = props.emplace(key, PropertyValue::null()).first;
        if (!in.scalar_into(it->second)) return false;  // a later duplicate wins
        if (std::find(given, given + distinct, name) == given + distinct) {
            if (distinct == kMaxNames) return false;
            given[distinct++] = name;
        }
    }
    if (props.size() != distinct) {
        std::erase_if(props, [&](const auto& entry) {
            return std::find(given, given + distinct, std::string_view(entry.first)) == given + distinct;
        });
    }
    return true;
}

// Steps over a property map of scalar values (any str as a name, as a skip takes it).
bool skip_plain_properties(PlainCursor& in) {
    std::size_t count = 0;
    if (!in.map_length(count)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!in.skip_scalar() || !in.skip_scalar()) return false;
    }
    return true;
}

// The kind at the cursor (a fixstr naming one).
bool plain_node_kind(PlainCursor& in, NodeKind& kind) {
    std::size_t length = 0;
    if (in.left() < 1 || (*in.p & 0xe0) != 0xa0 || !in.str_length(length)) return false;
    const auto named = node_kind_from_name(std::string_view(reinterpret_cast<const char*>(in.p), length));
    if (!named) return false;
    kind = *named;
    return true;
}

// The node record in the writer's usual form with scalar property values (array of 4: id as bin
// 8, label, map, kind as fixstr) decoded into `out` as read_usual_node_into does, straight from
// the bytes; false where the bytes leave that form.
bool read_plain_node_into(std::span<const std::uint8_t> bytes, const PropertySelection& selection,
                          const std::optional<std::string>& label, Node& out, bool& matched) {
    PlainCursor in(bytes);
    if (in.left() < 1 || *in.p != 0x94) return false;
    ++in.p;
    Uuid id;
    std::string_view name_of_label;
    if (!in.uuid(id) || !in.text(name_of_label)) return false;
    matched = !label || name_of_label == *label;
    if (!matched) {
        if (!skip_plain_properties(in)) return false;
    } else {
        if (out.label != name_of_label) out.label.assign(name_of_label);
        if (!read_plain_properties_into(in, selection, out.properties)) return false;
    }
    if (!plain_node_kind(in, out.kind)) return false;
    out.id = id;
    return true;
}

// The edge record in the writer's usual form with scalar property values (array of 5) decoded
// into `out` as read_usual_edge_into does, straight from the bytes; false where the bytes leave
// that form.
bool read_plain_edge_into(std::span<const std::uint8_t> bytes, const PropertySelection& selection, Edge& out) {
    PlainCursor in(bytes);
    if (in.left() < 1 || *in.p != 0x95) return false;
    ++in.p;
    std::string_view type;
    if (!in.uuid(out.id) || !in.uuid(out.source) || !in.uuid(out.target) || !in.text(type)) return false;
    out.edge_type.assign(type);
    return read_plain_properties_into(in, selection, out.properties);
}

enum class ScalarRead : std::uint8_t { Done, NotScalar, Broken };

// A nil, boolean, number or valid UTF-8 str value at the reader's position written into `slot`
// as value_from_msgpack would decode it (a String slot keeps its buffer); NotScalar (nothing
// consumed) for any other marker; Broken when the value cannot be read.
ScalarRead read_scalar_into(msgpack::Reader& in, std::span<const std::uint8_t> bytes, PropertyValue& slot) {
    if (in.position() >= bytes.size()) return ScalarRead::Broken;
    const std::uint8_t m = bytes[in.position()];
    const bool str = (m & 0xe0) == 0xa0 || m == 0xd9 || m == 0xda || m == 0xdb;
    const bool number = m <= 0x7f || m >= 0xe0 || (m >= 0xca && m <= 0xd3);
    if (!str && !number && m != 0xc0 && m != 0xc2 && m != 0xc3) return ScalarRead::NotScalar;
    auto h = in.read_header();
    if (!h) return ScalarRead::Broken;
    using msgpack::ItemKind;
    switch (h->kind) {
        case ItemKind::Nil: slot = PropertyValue::null(); return ScalarRead::Done;
        case ItemKind::Bool: slot = PropertyValue::boolean(h->b); return ScalarRead::Done;
        case ItemKind::SInt: slot = PropertyValue::integer(h->i); return ScalarRead::Done;
        case ItemKind::UInt:
            slot = h->u <= static_cast<std::uint64_t>(INT64_MAX) ? PropertyValue::integer(static_cast<std::int64_t>(h->u))
                                                                : PropertyValue::floating(static_cast<double>(h->u));
            return ScalarRead::Done;
        case ItemKind::F32:
        case ItemKind::F64: slot = PropertyValue::floating(h->f); return ScalarRead::Done;
        case ItemKind::Str: {
            auto payload = in.read_payload(h->length);
            if (!payload || !text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(payload->data()),
                                                                  payload->size()))) {
                return ScalarRead::Broken;  // a str that is no text: the general reader words it
            }
            const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
            if (slot.tag() == ValueTag::String) {
                slot.as_string().assign(text);
            } else {
                slot = PropertyValue::string(std::string(text));
            }
            return ScalarRead::Done;
        }
        default: return ScalarRead::Broken;
    }
}

// A property map at the reader's position decoded into `props` in place: each selected property
// assigned to the entry of its name (made when missing), entries of names the map lacks erased.
// False when anything is wrong or the map names more than 32 properties (the general reader
// then decides).
bool read_usual_properties_into(msgpack::Reader& in, std::span<const std::uint8_t> bytes,
                                const PropertySelection& selection, PropertyMap& props) {
    auto map = in.read_header();
    if (!map || map->kind != msgpack::ItemKind::Map || !in.enter()) return false;
    // The distinct names this record gave; a record with more falls back to the general reader.
    constexpr std::size_t kMaxNames = 32;
    std::string_view given[kMaxNames];
    std::size_t distinct = 0;
    std::string key;
    for (std::uint64_t i = 0; i < map->length; ++i) {
        auto name = read_text_view(in);
        if (!name) return false;
        if (!selection.wants(*name)) {
            if (!in.skip_value()) return false;
            continue;
        }
        key.assign(*name);
        auto it = props.find(key);
        if (it == props.end()) it = props.emplace(key, PropertyValue::null()).first;
        // A later duplicate wins, as in the general reader.
        const ScalarRead scalar = read_scalar_into(in, bytes, it->second);
        if (scalar == ScalarRead::Broken) return false;
        if (scalar == ScalarRead::NotScalar) {
            auto value = value_from_msgpack(in);
            if (!value) return false;
            it->second = std::move(*value);
        }
        if (std::find(given, given + distinct, *name) == given + distinct) {
            if (distinct == kMaxNames) return false;
            given[distinct++] = *name;
        }
    }
    in.leave();
    if (props.size() != distinct) {
        std::erase_if(props, [&](const auto& entry) {
            return std::find(given, given + distinct, std::string_view(entry.first)) == given + distinct;
        });
    }
    return true;
}

// The node record in the form the writer gives it (array of 4: id, label, property map, kind)
// decoded into `out` in place: the label assigned, each selected property assigned to the entry
// of its name (made when missing), entries of names the record lacks erased. Sets `matched` to
// false for another label (whose properties are still checked by skipping them). False for any
// other form and for anything wrong: the general reader then decides and words the error.
bool read_usual_node_into(std::span<const std::uint8_t> bytes, const PropertySelection& selection,
                          const std::optional<std::string>& label, Node& out, bool& matched) {
    msgpack::Reader in(bytes);
    auto top = in.read_header();
    if (!top || top->kind != msgpack::ItemKind::Array || top->length != 4 || !in.enter()) return false;
    auto id = read_uuid(in);
    auto name_of_label = id ? read_text_view(in) : MpResult<std::string_view>(base::fail(std::string()));
    if (!name_of_label) return false;
    out.id = *id;
    matched = !label || *name_of_label == *label;
    if (!matched) {
        if (!in.skip_value()) return false;
    } else {
        out.label.assign(*name_of_label);
        if (!read_usual_properties_into(in, bytes, selection, out.properties)) return false;
    }
    auto kind = read_node_kind(in);
    if (!kind) return false;
    out.kind = *kind;
    in.leave();
    return true;
}

// The edge record in the form the writer gives it (array of 5: id, source, target, type,
// property map) decoded into `out` in place, as read_usual_node_into does for nodes.
bool read_usual_edge_into(std::span<const std::uint8_t> bytes, const PropertySelection& selection, Edge& out) {
    if (read_plain_edge_into(bytes, selection, out)) return true;
    msgpack::Reader in(bytes);
    auto top = in.read_header();
    if (!top || top->kind != msgpack::ItemKind::Array || top->length != 5 || !in.enter()) return false;
    auto id = read_uuid(in);
    if (!id) return false;
    auto source = read_uuid(in);
    if (!source) return false;
    auto target = read_uuid(in);
    if (!target) return false;
    auto type = read_text_view(in);
    if (!type) return false;
    out.id = *id;
    out.source = *source;
    out.target = *target;
    out.edge_type.assign(*type);
    if (!read_usual_properties_into(in, bytes, selection, out.properties)) return false;
    in.leave();
    return true;
}

// The `count` pairs of a property map of scalar values at `in`: each value whose name `slot_for`
// gives a slot for (a pointer to an optional value, or null to pass it over) is read into it as
// read_node_selected decodes it, a later duplicate winning. False where the bytes leave that form.
template <class SlotFor>
bool read_plain_values(PlainCursor& in, std::size_t count, SlotFor&& slot_for) {
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view name;
        if (!in.text(name)) return false;
        std::optional<PropertyValue>* slot = slot_for(name);
        if (slot == nullptr) {
            if (!in.skip_scalar()) return false;
            continue;
        }
        if (!*slot) slot->emplace(PropertyValue::null());
        if (!in.scalar_into(**slot)) return false;
    }
    return true;
}

// A slot finder over `names` and `values` side by side.
auto slots_of(std::span<const std::string> names, std::span<std::optional<PropertyValue>> values) {
    return [names, values](std::string_view name) -> std::optional<PropertyValue>* {
        const auto wanted = std::find(names.begin(), names.end(), name);
        return wanted == names.end() ? nullptr : &values[static_cast<std::size_t>(wanted - names.begin())];
    };
}

// The head of an edge record in the writer's usual form (array of 5: id, source, target, type,
// property map) and its property count, straight from the bytes; false where they leave it.
bool read_plain_edge_head(PlainCursor& in, Uuid& id, Uuid& source, Uuid& target, std::string_view& type,
                          std::size_t& count) {
    if (in.left() < 1 || *in.p != 0x95) return false;
    ++in.p;
    return in.uuid(id) && in.uuid(source) && in.uuid(target) && in.text(type) && in.map_length(count);
}

}  // namespace

std::optional<bool> read_usual_node_values(std::span<const std::uint8_t> bytes, const std::optional<std::string>& label,
                                           std::span<const std::string> names, Uuid& id,
                                           std::span<std::optional<PropertyValue>> values) {
    PlainCursor in(bytes);
    if (in.left() < 1 || *in.p != 0x94) return std::nullopt;
    ++in.p;
    Uuid node_id;
    std::string_view name_of_label;
    if (!in.uuid(node_id) || !in.text(name_of_label)) return std::nullopt;
    NodeKind kind = NodeKind::Individual;
    if (label && name_of_label != *label) {
        if (!skip_plain_properties(in) || !plain_node_kind(in, kind)) return std::nullopt;
        return false;
    }
    std::size_t count = 0;
    if (!in.map_length(count)) return std::nullopt;
    for (std::optional<PropertyValue>& value : values) value.reset();
    if (!read_plain_values(in, count, slots_of(names, values))) return std::nullopt;
    if (!plain_node_kind(in, kind)) return std::nullopt;
    id = node_id;
    return true;
}

namespace {

// read_usual_edge_values for records whose property values are scalars, straight from the
// bytes; false where the bytes leave that form.
bool read_plain_edge_values(std::span<const std::uint8_t> bytes, std::span<const std::string> names, Uuid& id,
                            std::span<std::optional<PropertyValue>> values) {
    PlainCursor in(bytes);
    Uuid edge_id;
    Uuid end_id;
    std::string_view type;
    std::size_t count = 0;
    if (!read_plain_edge_head(in, edge_id, end_id, end_id, type, count)) return false;
    for (std::optional<PropertyValue>& value : values) value.reset();
    if (!read_plain_values(in, count, slots_of(names, values))) return false;
    id = edge_id;
    return true;
}

}  // namespace

bool read_usual_edge_ends(std::span<const std::uint8_t> bytes, std::string_view name, Uuid& source, Uuid& target,
                          std::string_view& type, std::optional<PropertyValue>& value) {
    PlainCursor in(bytes);
    Uuid edge_id;
    std::size_t count = 0;
    if (!read_plain_edge_head(in, edge_id, source, target, type, count)) return false;
    value.reset();
    return read_plain_values(in, count, [&](std::string_view given) { return given == name ? &value : nullptr; });
}

bool read_usual_edge_values(std::span<const std::uint8_t> bytes, std::span<const std::string> names, Uuid& id,
                            std::span<std::optional<PropertyValue>> values) {
    if (read_plain_edge_values(bytes, names, id, values)) return true;
    msgpack::Reader in(bytes);
    auto top = in.read_header();
    if (!top || top->kind != msgpack::ItemKind::Array || top->length != 5 || !in.enter()) return false;
    auto edge_id = read_uuid(in);
    if (!edge_id || !read_uuid(in) || !read_uuid(in) || !read_text_view(in)) return false;  // ends and type checked
    auto map = in.read_header();
    if (!map || map->kind != msgpack::ItemKind::Map || !in.enter()) return false;
    for (std::optional<PropertyValue>& value : values) value.reset();
    for (std::uint64_t i = 0; i < map->length; ++i) {
        auto name = read_text_view(in);
        if (!name) return false;
        const auto wanted = std::find(names.begin(), names.end(), *name);
        if (wanted == names.end()) {
            if (!in.skip_value()) return false;
            continue;
        }
        std::optional<PropertyValue>& slot = values[static_cast<std::size_t>(wanted - names.begin())];
        if (!slot) slot.emplace(PropertyValue::null());
        const ScalarRead scalar = read_scalar_into(in, bytes, *slot);
        if (scalar == ScalarRead::Broken) return false;
        if (scalar == ScalarRead::NotScalar) {
            auto value = value_from_msgpack(in);
            if (!value) return false;
            *slot = std::move(*value);
        }
    }
    in.leave();
    in.leave();
    id = *edge_id;
    return true;
}

namespace {

// The value of `name` among the `count` pairs of a property map of scalar values at `in`, as
// its bytes (a later duplicate wins; left empty when absent); false where the bytes leave that
// form. Names, and every value of `name`, are checked as read_plain_values checks them.
bool find_plain_value(PlainCursor& in, std::size_t count, std::string_view name, std::span<const std::uint8_t>& value) {
    value = {};
    for (std::size_t i = 0; i < count; ++i) {
        bool same = false;
        if (!in.text_is(name, same)) return false;
        const std::uint8_t* at = in.p;
        if (!in.skip_scalar()) return false;
        if (!same) continue;
        value = std::span<const std::uint8_t>(at, in.p);
        if (!PlainCursor::number_size(*at)) {  // a str: its bytes must be text
            PlainCursor str(value);
            std::string_view text;
            if (!str.text(text)) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<bool> find_usual_node_value(std::span<const std::uint8_t> bytes, const std::optional<std::string>& label,
                                          std::string_view name, Uuid& id, std::span<const std::uint8_t>& value) {
    const auto utf8 = [](std::string_view text) {
        return PlainCursor::utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    value = {};
    if (!utf8(name) || (label && !utf8(*label))) return std::nullopt;  // compared bytes stand for checked ones
    PlainCursor in(bytes);
    if (in.left() < 1 || *in.p != 0x94) return std::nullopt;
    ++in.p;
    Uuid node_id;
    if (!in.uuid(node_id)) return std::nullopt;
    bool matched = true;
    if (label) {
        if (!in.text_is(*label, matched)) return std::nullopt;
    } else {
        std::string_view ignored;
        if (!in.text(ignored)) return std::nullopt;
    }
    NodeKind kind = NodeKind::Individual;
    if (!matched) {
        if (!skip_plain_properties(in) || !plain_node_kind(in, kind)) return std::nullopt;
        return false;
    }
    std::size_t count = 0;
    if (!in.map_length(count) || !find_plain_value(in, count, name, value) || !plain_node_kind(in, kind)) {
        return std::nullopt;
    }
    id = node_id;
    return true;
}

bool find_usual_edge_value(std::span<const std::uint8_t> bytes, std::string_view name, Uuid& source, Uuid& target,
                           std::string_view& type, std::span<const std::uint8_t>& value) {
    value = {};
    if (!PlainCursor::utf8(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) return false;
    PlainCursor in(bytes);
    Uuid edge_id;
    std::size_t count = 0;
    return read_plain_edge_head(in, edge_id, source, target, type, count) && find_plain_value(in, count, name, value);
}

bool read_plain_int(std::span<const std::uint8_t> value, std::int64_t& out) {
    if (value.empty()) return false;
    const std::uint8_t m = value[0];
    if (m <= 0x7f || m >= 0xe0) {
        if (value.size() != 1) return false;
        out = m <= 0x7f ? std::int64_t{m} : std::int64_t{static_cast<std::int8_t>(m)};
        return true;
    }
    const bool is_unsigned = m >= 0xcc && m <= 0xcf;
    if (!is_unsigned && !(m >= 0xd0 && m <= 0xd3)) return false;
    const std::size_t size = std::size_t{1} << (m & 0x03);
    if (value.size() != 1 + size) return false;
    std::uint64_t raw = 0;  // the payload, big-endian
    for (std::size_t i = 1; i <= size; ++i) raw = raw << 8 | value[i];
    if (is_unsigned) {
        if (raw > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(raw);
        return true;
    }
    const unsigned shift = 64 - 8 * static_cast<unsigned>(size);  // sign-extended from its width
    out = static_cast<std::int64_t>(raw << shift) >> shift;
    return true;
}

base::Result<void, DbError> read_edge_selected_into(std::span<const std::uint8_t> bytes,
                                                    const PropertySelection& selection, Edge& out) {
    if (read_usual_edge_into(bytes, selection, out)) return {};
    out = TRY(read_edge_selected(bytes, selection));
    return {};
}

base::Result<bool, DbError> read_node_selected_into(std::span<const std::uint8_t> bytes,
                                                    const PropertySelection& selection,
                                                    const std::optional<std::string>& label, Node& out) {
    bool matched = true;
    if (read_plain_node_into(bytes, selection, label, out, matched)) return matched;
    if (read_usual_node_into(bytes, selection, label, out, matched)) return matched;
    std::optional<Node> node = TRY(read_node_selected(bytes, selection, label));
    if (!node) return false;
    out = std::move(*node);
    return true;
}

base::Result<Edge, DbError> read_edge_selected(std::span<const std::uint8_t> bytes, const PropertySelection& selection) {
    msgpack::Reader in(bytes);
    auto edge = read_edge_fields(in, selection);
    if (!edge) return base::fail(deserialize_error(edge.error()));
    return std::move(*edge);
}

namespace {

// The summary of a node record in the form the writer gives it: array of 4, the id as bin 8 of
// 16 bytes, the label and the property names as str, at most 16 properties whose values are
// scalars (nil, booleans, numbers, str), the kind's name as a fixstr. None for any other form
// and for anything wrong: the general reader then decides, and words the error. What this
// accepts, the general reader accepts too, with the same summary (the same UTF-8 check of the
// label and names, values only skipped, a repeated name counted once).
std::optional<NodeSummary> read_usual_node_summary(std::span<const std::uint8_t> bytes) {
    PlainCursor in(bytes);
    NodeSummary summary;
    if (in.left() < 1 || *in.p != 0x94) return std::nullopt;
    ++in.p;
    std::size_t count = 0;
    if (!in.uuid(summary.id) || !in.text(summary.label) || !in.map_length(count) || count > 16) return std::nullopt;
    std::string_view names[16];
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view name;
        if (!in.text(name) || !in.skip_scalar()) return std::nullopt;
        if (std::find(names, names + distinct, name) == names + distinct) names[distinct++] = name;
    }
    summary.property_count = distinct;
    std::size_t length = 0;
    if (in.left() < 1 || (*in.p & 0xe0) != 0xa0 || !in.str_length(length)) return std::nullopt;
    if (!node_kind_from_name(std::string_view(reinterpret_cast<const char*>(in.p), length))) return std::nullopt;
    return summary;
}

}  // namespace

base::Result<NodeSummary, DbError> read_node_summary(std::span<const std::uint8_t> bytes) {
    if (auto usual = read_usual_node_summary(bytes)) return *usual;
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
    return records::encode_record([&](msgpack::Buffer& out) { return records::write_node(out, *this, 0); });
}

base::Result<Node, DbError> Node::from_msgpack(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    auto node = records::read_node(in);
    if (!node) return base::fail(records::deserialize_error(node.error()));
    return std::move(*node);
}

base::Result<msgpack::Buffer, DbError> Edge::to_msgpack() const {
    return records::encode_record([&](msgpack::Buffer& out) { return records::write_edge(out, *this, 0); });
}

base::Result<Edge, DbError> Edge::from_msgpack(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    auto edge = records::read_edge(in);
    if (!edge) return base::fail(records::deserialize_error(edge.error()));
    return std::move(*edge);
}

}  // namespace vetchdb
