// WalRecord JSON writer and reader (layout in FORMAT.md).
#include "storage/records/wal_record.hpp"

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "types/json.hpp"
#include "types/text_format.hpp"
#include "types/value_codec.hpp"

namespace vetchdb {
namespace {

// Turns write-ahead log records into compact JSON text and back. Writing visits the record's
// variant and appends its members straight to the caller's string; reading peeks at the next
// character, finds the variant by its name and fills a default-constructed record field by field.
// Both directions work from tables indexed by variant position, so the names, the field lists and
// the readers must all follow the order of WalRecord::Variant. Failures travel up as results, and
// the public functions at the end turn them into a DbError or a text with its position.
constexpr std::string_view kVariantNames[] = {"Begin",      "InsertNode", "UpdateNode", "DeleteNode", "InsertEdge",
                                              "DeleteEdge", "Commit",     "Abort",      "Checkpoint"};

// ---------------------------------------------------------------- writer

// Levels around a property value: envelope, variant object, node/edge object, properties.
constexpr int kPropertiesDepth = 4;

// `,"name":` (no comma before the first member). A name that needs no escaping, the usual
// case, goes in with one append.
void member_name(std::string& out, bool& first, std::string_view name) {
    // The caller keeps one flag per open object. It starts true and is cleared here, so each later
    // member gets its comma.
    const bool comma = !first;
    first = false;
    char plain[64];
    // The 4 spare bytes are the comma, two quotes and the colon, so a plain name of up to 60 bytes
    // fits the buffer. As a second member, tx_id becomes `,"tx_id":`, 9 bytes in one append.
    if (name.size() + 4 <= sizeof plain && text::json_string_is_plain(name)) {
        std::size_t at = 0;
        if (comma) plain[at++] = ',';
        plain[at++] = '"';
        std::memcpy(plain + at, name.data(), name.size());
        at += name.size();
        plain[at++] = '"';
        plain[at++] = ':';
        out.append(plain, at);
        return;
    }
    // Names that need escaping or are longer than 60 bytes give the same shape piece by piece.
    if (comma) out.push_back(',');
    text::append_json_string(out, name);
    out.push_back(':');
}

void write_u64(std::string& out, bool& first, std::string_view name, std::uint64_t v) {
    member_name(out, first, name);
    text::append_decimal(out, v);
}

// The id's text goes straight into `out`, with its quotes (a commit's records are encoded by the
// hundred thousand: no text of its own per id).
void write_uuid(std::string& out, bool& first, std::string_view name, const Uuid& id) {
    member_name(out, first, name);
    // 36 characters of UUID text plus two quotes; the closing quote therefore sits at index 37.
    char quoted[38];
    const auto text = id.to_chars();
    quoted[0] = '"';
    std::memcpy(quoted + 1, text.data(), text.size());
    quoted[37] = '"';
    out.append(quoted, sizeof quoted);
}

// The map gets a comma flag of its own, because `first` belongs to the enclosing node or edge
// object. Members come out in the map's iteration order.
base::Result<void, std::string> write_properties(std::string& out, bool& first, const PropertyMap& props) {
    member_name(out, first, "properties");
    out.push_back('{');
    bool inner_first = true;
    for (const auto& [name, value] : props) {
        // Property names are user text, so they are checked before they are written: a record that
        // could not be read back must fail now. What was appended before the failure stays in
        // `out`.
        TRY(check_text(name));
        member_name(out, inner_first, name);
        // The depth tells value_to_json how many levels already surround the value, so that its
        // nesting limit agrees with the one the reader meets.
        TRY(value_to_json(out, value, kPropertiesDepth));
    }
    out.push_back('}');
    return {};
}

// The member name is a parameter because an update holds two nodes, "old_node" and "new_node". The
// members inside follow kNodeFields, which the array shape relies on when reading.
base::Result<void, std::string> write_node(std::string& out, bool& first, std::string_view name, const Node& n) {
    member_name(out, first, name);
    out.push_back('{');
    bool f = true;
    write_uuid(out, f, "id", n.id);
    member_name(out, f, "label");
    TRY(check_text(n.label));
    text::append_json_string(out, n.label);
    TRY(write_properties(out, f, n.properties));
    member_name(out, f, "kind");
    text::append_json_string(out, node_kind_name(n.kind));
    out.push_back('}');
    return {};
}

// The member name is fixed, since both records that hold an edge call it "edge". The order inside
// follows kEdgeFields.
base::Result<void, std::string> write_edge(std::string& out, bool& first, const Edge& e) {
    member_name(out, first, "edge");
    out.push_back('{');
    bool f = true;
    write_uuid(out, f, "id", e.id);
    write_uuid(out, f, "source", e.source);
    write_uuid(out, f, "target", e.target);
    member_name(out, f, "edge_type");
    TRY(check_text(e.edge_type));
    text::append_json_string(out, e.edge_type);
    TRY(write_properties(out, f, e.properties));
    out.push_back('}');
    return {};
}

// Visitor for std::visit with one overload per alternative. It writes only the members;
// append_record_json supplies the braces and the variant name around them. `first` carries over
// between the calls of one overload, so each record needs a fresh Writer.
struct Writer {
    std::string& out;
    bool first = true;
    base::Result<void, std::string> operator()(const wal::Begin& r) {
        write_u64(out, first, "tx_id", r.tx_id);
        write_u64(out, first, "timestamp", r.timestamp);
        return {};
    }
    base::Result<void, std::string> operator()(const wal::InsertNode& r) {
        write_u64(out, first, "tx_id", r.tx_id);
        return write_node(out, first, "node", r.node);
    }
    base::Result<void, std::string> operator()(const wal::UpdateNode& r) {
        write_u64(out, first, "tx_id", r.tx_id);
        write_uuid(out, first, "node_id", r.node_id);
        // A failure in the old node returns at once, before anything of the new node is written.
        TRY(write_node(out, first, "old_node", r.old_node));
        return write_node(out, first, "new_node", r.new_node);
    }
    base::Result<void, std::string> operator()(const wal::DeleteNode& r) {
        write_u64(out, first, "tx_id", r.tx_id);
        write_uuid(out, first, "node_id", r.node_id);
        return write_node(out, first, "node", r.node);
    }
    base::Result<void, std::string> operator()(const wal::InsertEdge& r) {
        write_u64(out, first, "tx_id", r.tx_id);
        return write_edge(out, first, r.edge);
    }
    base::Result<void, std::string> operator()(const wal::DeleteEdge& r) {
        write_u64(out, first, "tx_id", r.tx_id);
        write_uuid(out, first, "edge_id", r.edge_id);
        return write_edge(out, first, r.edge);
    }
    base::Result<void, std::string> operator()(const wal::Commit& r) {
        write_u64(out, first, "tx_id", r.tx_id);
        write_u64(out, first, "timestamp", r.timestamp);
        return {};
    }
    base::Result<void, std::string> operator()(const wal::Abort& r) {
        write_u64(out, first, "tx_id", r.tx_id);
        return {};
    }
    // Unlike the other records, a checkpoint has no tx_id: it starts with its timestamp.
    base::Result<void, std::string> operator()(const wal::Checkpoint& r) {
        write_u64(out, first, "timestamp", r.timestamp);
        member_name(out, first, "active_transactions");
        out.push_back('[');
        // An empty list gives [], and the transactions 4 and 7 give [4,7].
        for (std::size_t i = 0; i < r.active_transactions.size(); ++i) {
            if (i) out.push_back(',');
            text::append_decimal(out, r.active_transactions[i]);
        }
        out.push_back(']');
        return {};
    }
};

// ---------------------------------------------------------------- reader

using json::Error;
using json::Reader;
template <class T>
using JResult = json::Result<T>;

// For faults found by the struct logic rather than at one character, such as a missing field. The
// position stays empty here; from_json passes each error through fix before rendering it.
Error unpositioned(std::string msg) { return Error{std::move(msg), std::nullopt}; }

// What read_struct needs to know of a type. The two strings appear only in error messages. The
// index of a name in `fields` is the number handed to the field callback. `fields` is only a view,
// so the names must outlive the read; the tables below are constants.
struct JsonStruct {
    std::string expected;      // "struct Node", "struct variant WalRecord::Commit"
    std::string expected_len;  // "... with N elements"
    std::span<const std::string_view> fields;
};

// Reads an object (members by name, any order, unknown ones dropped) or an array (fields in
// order).
JResult<void> read_struct(Reader& in, const JsonStruct& spec, const std::function<JResult<void>(std::size_t, Reader&)>& field) {
    const auto c = in.peek_ws();
    if (!c) return base::fail(in.peek_error("EOF while parsing a value"));
    const std::size_t count = spec.fields.size();
    // In the array shape the position alone selects the field. A short array reports how many
    // elements it had: [3] for a Commit fails at i = 1 with invalid length 1.
    if (*c == '[') {
        return in.enclosed(true, true, [&]() -> JResult<void> {
            bool first = true;
            for (std::size_t i = 0; i < count; ++i) {
                if (!TRY(in.has_next_element(first)))
                    return base::fail(unpositioned(msgpack::invalid_length(i, spec.expected_len)));
                TRY(field(i, in));
            }
            return {};
        });
    }
    if (*c == '{') {
        return in.enclosed(false, true, [&]() -> JResult<void> {
            // One bit per field, so a table may hold at most 32 names; the longest here has 5. For
            // a Commit, 1 means tx_id was read and 3 means both fields were.
            std::uint32_t seen = 0;
            bool first = true;
            while (TRY(in.has_next_key(first))) {
                const auto key = in.parse_string();
                if (!key) return base::fail(key.error());
                // Stays empty for a name that is not in the table, which marks the member as one
                // to skip.
                std::optional<std::size_t> idx;
                for (std::size_t i = 0; i < count; ++i)
                    if (spec.fields[i] == *key) idx = i;
                // Checked before the colon, so the second value is not read at all. This is
                // stricter than read_properties, where a repeated key replaces the earlier value.
                if (idx && (seen & (1u << *idx)))
                    return base::fail(unpositioned(fmt::format("duplicate field `{}`", spec.fields[*idx])));
                TRY(in.parse_colon());
                if (!idx) {
                    // The value must still be consumed, or the next key would be looked for in the
                    // middle of it.
                    TRY(in.skip_value());
                    continue;
                }
                TRY(field(*idx, in));
                seen |= 1u << *idx;
            }
            // Reports the first gap in table order, whatever order the text used. {"timestamp":9}
            // for a Commit leaves seen = 2, bit 0 is clear, and the error names tx_id.
            for (std::size_t i = 0; i < count; ++i)
                if (!(seen & (1u << i)))
                    return base::fail(unpositioned(fmt::format("missing field `{}`", spec.fields[i])));
            return {};
        });
    }
    // Neither shape fits, so the error describes what stands there and names the expected struct.
    const std::string desc = TRY(in.describe_peeked());
    return base::fail(in.error(msgpack::invalid_type(desc, spec.expected)));
}

JResult<std::uint64_t> read_u64(Reader& in) {
    const auto c = in.peek_ws();
    // A minus sign is let through so that a negative number is parsed and named in the error. A
    // signed number is then refused as a wrong value, and a floating-point one such as 1.5 as a
    // wrong type.
    if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
        const json::Number n = TRY(in.parse_number());
        switch (n.kind) {
            case json::Number::Kind::UInt: return n.u;
            case json::Number::Kind::SInt:
                return base::fail(in.error(msgpack::invalid_value(json::describe_number(n), "u64")));
            case json::Number::Kind::Float:
                return base::fail(in.error(msgpack::invalid_type(json::describe_number(n), "u64")));
        }
    }
    const std::string desc = TRY(in.describe_peeked());
    return base::fail(in.error(msgpack::invalid_type(desc, "u64")));
}

// `expected` is used only in the error text, so each caller can say what it was looking for.
JResult<std::string> read_string(Reader& in, std::string_view expected) {
    const auto c = in.peek_ws();
    if (c && *c == '"') return in.parse_string();
    const std::string desc = TRY(in.describe_peeked());
    return base::fail(in.error(msgpack::invalid_type(desc, expected)));
}

JResult<Uuid> read_uuid(Reader& in) {
    const std::string s = TRY(read_string(in, "a UUID string"));
    auto id = Uuid::parse(s);
    // The parser's own message is kept and gets the reader's current position, just after the
    // string.
    if (!id) return base::fail(in.error(fmt::format("UUID parsing failed: {}", id.error())));
    return *id;
}

// Takes the reader only to place the error. This signature also lets read_tagged use it as its
// `tag` step.
JResult<NodeKind> kind_from_name(Reader& in, const std::string& name) {
    if (auto k = node_kind_from_name(name)) return *k;
    return base::fail(in.error(msgpack::unknown_variant(name, kNodeKindNames)));
}

// Reads the rest of a variant written as {"<name>":<body>} whose '{' was peeked: `tag` maps the
// name (or refuses it), `body` reads what follows the colon.
template <class T, class Tag, class Body>
JResult<T> read_tagged(Reader& in, Tag&& tag, Body&& body) {
    // Paired with the leave below around the nested object. The error returns skip leave, which is
    // harmless because a failure ends the whole read.
    TRY(in.enter());
    in.eat();
    const std::string name = TRY(read_string(in, "variant identifier"));
    // The name is judged before the colon and the body, so an unknown variant is reported ahead of
    // any fault in its content.
    const auto which = TRY(tag(in, name));
    TRY(in.parse_colon());
    JResult<T> out = body(which);  // returned as it is, without a move of the value
    if (!out) return out;
    in.leave();
    const auto close = in.peek_ws();
    if (!close) return base::fail(in.error("EOF while parsing an object"));
    // Exactly one member is allowed: a comma and a second member after the body end up here.
    if (*close != '}') return base::fail(in.error("expected value"));
    in.eat();
    return out;
}

// Accepts the kind as a plain string, which is what write_node produces, or as an object holding
// the name with null as its value.
JResult<NodeKind> read_kind(Reader& in) {
    const auto c = in.peek_ws();
    if (!c) return base::fail(in.peek_error("EOF while parsing a value"));
    if (*c == '"') return kind_from_name(in, TRY(in.parse_string()));
    if (*c != '{') return base::fail(in.peek_error("expected value"));
    return read_tagged<NodeKind>(in, kind_from_name, [&](NodeKind kind) -> JResult<NodeKind> {
        const auto u = in.peek_ws();
        // Only the first letter is tested here to choose between a type error and reading on;
        // parse_ident then checks the whole word.
        if (!u || *u != 'n') {
            const std::string desc = TRY(in.describe_peeked());
            return base::fail(in.error(msgpack::invalid_type(desc, "unit")));
        }
        TRY(in.parse_ident("null"));
        return kind;
    });
}

JResult<PropertyMap> read_properties(Reader& in) {
    const auto c = in.peek_ws();
    // End of input and a value of another type are told apart, because each has its own message.
    if (!c || *c != '{') {
        if (!c) return base::fail(in.peek_error("EOF while parsing a value"));
        const std::string desc = TRY(in.describe_peeked());
        return base::fail(in.error(msgpack::invalid_type(desc, "a map")));
    }
    PropertyMap props;
    // The callback fills `props` by reference. If it fails, TRY returns the error and the partly
    // filled map is dropped.
    TRY(in.enclosed(false, true, [&]() -> JResult<void> {
        bool first = true;
        while (TRY(in.has_next_key(first))) {
            auto key = in.parse_string();
            if (!key) return base::fail(key.error());
            TRY(in.parse_colon());
            auto value = value_from_json(in);
            if (!value) return base::fail(value.error());
            props.insert_or_assign(std::move(*key), std::move(*value));  // a later duplicate wins
        }
        return {};
    }));
    return props;
}

// [] gives an empty vector. The first element that is not a u64 fails the whole list.
JResult<std::vector<std::uint64_t>> read_u64_seq(Reader& in) {
    const auto c = in.peek_ws();
    if (!c || *c != '[') {
        if (!c) return base::fail(in.peek_error("EOF while parsing a value"));
        const std::string desc = TRY(in.describe_peeked());
        return base::fail(in.error(msgpack::invalid_type(desc, "a sequence")));
    }
    std::vector<std::uint64_t> out;
    TRY(in.enclosed(true, true, [&]() -> JResult<void> {
        bool first = true;
        while (TRY(in.has_next_element(first))) out.push_back(TRY(read_u64(in)));
        return {};
    }));
    return out;
}

// Each field type has one reader; a record is read by naming its members in field order.
template <class T>
JResult<void> assign(T& field, JResult<T>&& read) {
    // On failure the field keeps the value it had; on success the read value is moved in, not
    // copied.
    if (!read) return base::fail(std::move(read).error());
    field = std::move(*read);
    return {};
}
// This overload set maps a field's type to its reader, and read_fields picks from it by the type
// of the member. A record field of a new type needs an overload here.
JResult<void> read_into(Reader& in, std::uint64_t& v) { return assign(v, read_u64(in)); }
JResult<void> read_into(Reader& in, Uuid& v) { return assign(v, read_uuid(in)); }
JResult<void> read_into(Reader& in, std::string& v) { return assign(v, read_string(in, "a string")); }
JResult<void> read_into(Reader& in, PropertyMap& v) { return assign(v, read_properties(in)); }
JResult<void> read_into(Reader& in, NodeKind& v) { return assign(v, read_kind(in)); }
JResult<void> read_into(Reader& in, std::vector<std::uint64_t>& v) { return assign(v, read_u64_seq(in)); }
// Declared ahead because read_fields must see these two overloads, while their definitions in turn
// use read_fields.
JResult<void> read_into(Reader& in, Node& v);
JResult<void> read_into(Reader& in, Edge& v);

// Reads into `out` the fields that are, in the order of `spec.fields`, its members `Fields`.
template <auto... Fields, class T>
JResult<void> read_fields(Reader& in, const JsonStruct& spec, T& out) {
    return read_struct(in, spec, [&](std::size_t i, Reader& rd) -> JResult<void> {
        JResult<void> r = {};
        // k counts along the member list, and the fold stops at the member whose place equals i.
        // With tx_id and timestamp and i = 1, the test 0 == 1 fails, 1 == 1 holds, and timestamp
        // is read. The `true` after the comma ends the fold even when the read failed; the outcome
        // is in r.
        std::size_t k = 0;
        (void)((k++ == i && (r = read_into(rd, out.*Fields), true)) || ...);
        return r;
    });
}

// The order must match both the member pointers in read_into below and the order write_node uses.
// Changing one alone would send values to the wrong members.
constexpr std::string_view kNodeFields[] = {"id", "label", "properties", "kind"};
constexpr std::string_view kEdgeFields[] = {"id", "source", "target", "edge_type", "properties"};

JResult<void> read_into(Reader& in, Node& v) {
    // The element count in the text is written by hand, so it has to change together with
    // kNodeFields.
    const JsonStruct spec{"struct Node", "struct Node with 4 elements", kNodeFields};
    return read_fields<&Node::id, &Node::label, &Node::properties, &Node::kind>(in, spec, v);
}

JResult<void> read_into(Reader& in, Edge& v) {
    const JsonStruct spec{"struct Edge", "struct Edge with 5 elements", kEdgeFields};
    return read_fields<&Edge::id, &Edge::source, &Edge::target, &Edge::edge_type, &Edge::properties>(in, spec, v);
}

// The fields of each variant, in written order.
constexpr std::string_view kBeginFields[] = {"tx_id", "timestamp"};
constexpr std::string_view kInsertNodeFields[] = {"tx_id", "node"};
constexpr std::string_view kUpdateNodeFields[] = {"tx_id", "node_id", "old_node", "new_node"};
constexpr std::string_view kDeleteNodeFields[] = {"tx_id", "node_id", "node"};
constexpr std::string_view kInsertEdgeFields[] = {"tx_id", "edge"};
constexpr std::string_view kDeleteEdgeFields[] = {"tx_id", "edge_id", "edge"};
constexpr std::string_view kCommitFields[] = {"tx_id", "timestamp"};
constexpr std::string_view kAbortFields[] = {"tx_id"};
constexpr std::string_view kCheckpointFields[] = {"timestamp", "active_transactions"};
// Indexed by the variant's position, like kVariantNames and kVariantReaders.
constexpr std::span<const std::string_view> kVariantFields[] = {
    kBeginFields,      kInsertNodeFields, kUpdateNodeFields, kDeleteNodeFields,  kInsertEdgeFields,
    kDeleteEdgeFields, kCommitFields,     kAbortFields,      kCheckpointFields};

template <class T, auto... Fields>
JResult<WalRecord> read_variant(Reader& in, const JsonStruct& spec) {
    // The record is built inside the result with an empty T, and the fields are read straight into
    // it, so nodes and edges need no further move. std::get cannot miss, as T was just put there.
    JResult<WalRecord> rec{std::in_place, WalRecord{WalRecord::Variant(std::in_place_type<T>)}};
    TRY(read_fields<Fields...>(in, spec, std::get<T>(rec->v)));
    return rec;
}

using VariantReader = JResult<WalRecord> (*)(Reader&, const JsonStruct&);

// In the order of WalRecord::Variant.
constexpr VariantReader kVariantReaders[] = {
    read_variant<wal::Begin, &wal::Begin::tx_id, &wal::Begin::timestamp>,
    read_variant<wal::InsertNode, &wal::InsertNode::tx_id, &wal::InsertNode::node>,
    read_variant<wal::UpdateNode, &wal::UpdateNode::tx_id, &wal::UpdateNode::node_id, &wal::UpdateNode::old_node,
                 &wal::UpdateNode::new_node>,
    read_variant<wal::DeleteNode, &wal::DeleteNode::tx_id, &wal::DeleteNode::node_id, &wal::DeleteNode::node>,
    read_variant<wal::InsertEdge, &wal::InsertEdge::tx_id, &wal::InsertEdge::edge>,
    read_variant<wal::DeleteEdge, &wal::DeleteEdge::tx_id, &wal::DeleteEdge::edge_id, &wal::DeleteEdge::edge>,
    read_variant<wal::Commit, &wal::Commit::tx_id, &wal::Commit::timestamp>,
    read_variant<wal::Abort, &wal::Abort::tx_id>,
    read_variant<wal::Checkpoint, &wal::Checkpoint::timestamp, &wal::Checkpoint::active_transactions>,
};
// This compares only the number of entries. All readers share one function type, so two swapped
// entries would still compile; the order has to be kept by hand.
static_assert(std::size(kVariantReaders) == std::variant_size_v<WalRecord::Variant>);

// `variant` must be an index from variant_from_name, as it goes into three tables without a check.
JResult<WalRecord> read_variant_body(Reader& in, std::size_t variant) {
    const auto fields = kVariantFields[variant];
    // The texts follow the table: Abort has "1 element", Commit "2 elements". `spec` lives until
    // the reader returns, so passing it by reference is fine.
    const JsonStruct spec{fmt::format("struct variant WalRecord::{}", kVariantNames[variant]),
                          fmt::format("struct variant WalRecord::{} with {} element{}", kVariantNames[variant],
                                      fields.size(), fields.size() == 1 ? "" : "s"),
                          fields};
    return kVariantReaders[variant](in, spec);
}

// Returns the position in kVariantNames, which is also the position in the variant: "Commit" gives
// 6.
JResult<std::size_t> variant_from_name(Reader& in, const std::string& name) {
    for (std::size_t i = 0; i < std::size(kVariantNames); ++i)
        if (kVariantNames[i] == name) return i;
    return base::fail(in.error(msgpack::unknown_variant(name, kVariantNames)));
}

JResult<WalRecord> read_record(Reader& in) {
    const auto c = in.peek_ws();
    if (!c) return base::fail(in.peek_error("EOF while parsing a value"));
    // A bare string can never be a record, because each variant has fields. An unknown name is
    // reported as such first; a known one fails for having the wrong shape.
    if (*c == '"') {
        const std::string name = TRY(in.parse_string());
        TRY(variant_from_name(in, name));
        return base::fail(in.error(msgpack::invalid_type("unit variant", "struct variant")));
    }
    if (*c != '{') return base::fail(in.peek_error("expected value"));
    WalRecord rec = TRY(read_tagged<WalRecord>(in, variant_from_name,
                                               [&](std::size_t variant) { return read_variant_body(in, variant); }));
    // The payload must hold one record and nothing more, so the end is checked only after the
    // closing brace was taken.
    TRY(in.end());
    return rec;
}

}  // namespace

std::string_view wal_variant_name(const WalRecord& r) { return kVariantNames[r.v.index()]; }

namespace {

// {"<variant>":{<members written by `body`>}} appended to `out`.
template <class Body>
base::Result<void, DbError> append_record_json(std::string& out, std::size_t variant, Body&& body) {
    // The names come from the table and are plain letters, so they go in without escaping.
    out += "{\"";
    out += kVariantNames[variant];
    out += "\":{";
    // The opening is already in `out` when the body runs, so a failure leaves a partial record
    // behind for the caller to discard.
    if (auto r = body(); !r) return base::fail(DbError::serialization(fmt::format("JSON serialize error: {}", r.error())));
    out += "}}";
    return {};
}

}  // namespace

base::Result<void, DbError> WalRecord::append_json(std::string& out) const {
    // The same index picks the name and, through std::visit, the Writer overload, so the two
    // cannot disagree.
    return append_record_json(out, v.index(), [&] { return std::visit(Writer{out}, v); });
}

base::Result<std::string, DbError> WalRecord::to_json() const {
    std::string out;
    out.reserve(64);
    // On failure only the error is returned and the partial text goes away with the local string.
    TRY(append_json(out));
    return out;
}

namespace wal {

base::Result<void, DbError> append_insert_node_json(std::string& out, std::uint64_t tx_id, const Node& node) {
    // Taken from the variant type instead of a literal, so it follows a change in the order of
    // alternatives. It is computed once, on the first call.
    static const std::size_t index = WalRecord::Variant(std::in_place_type<InsertNode>).index();
    return append_record_json(out, index, [&]() -> base::Result<void, std::string> {
        bool first = true;
        // These members must stay the same, in the same order, as in Writer's InsertNode overload,
        // since both must give the same text.
        write_u64(out, first, "tx_id", tx_id);
        return write_node(out, first, "node", node);
    });
}

base::Result<void, DbError> append_insert_edge_json(std::string& out, std::uint64_t tx_id, const Edge& edge) {
    // Found as in append_insert_node_json; the members below likewise mirror Writer's InsertEdge
    // overload.
    static const std::size_t index = WalRecord::Variant(std::in_place_type<InsertEdge>).index();
    return append_record_json(out, index, [&]() -> base::Result<void, std::string> {
        bool first = true;
        write_u64(out, first, "tx_id", tx_id);
        return write_edge(out, first, edge);
    });
}

}  // namespace wal

base::Result<WalRecord, std::string> WalRecord::from_json(std::string_view payload) {
    Reader in(payload);
    auto rec = read_record(in);
    // fix runs before render because errors made by `unpositioned` still lack their line and
    // column.
    if (!rec) return base::fail(in.render(in.fix(rec.error())));
    return std::move(*rec);
}

}  // namespace vetchdb
