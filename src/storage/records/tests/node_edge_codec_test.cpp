// Node and Edge stored form: golden bytes, the map form, and every decoder failure text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <tuple>

#include "base/testing/time_budget.hpp"
#include "storage/records/node_edge.hpp"
#include "types/testing/random_values.hpp"

namespace vetchdb {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Uuid kId = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
const Uuid kSrc = Uuid::parse("10000000-0000-4000-8000-000000000001").value();
const Uuid kDst = Uuid::parse("20000000-0000-4000-8000-000000000002").value();

Bytes str(std::string_view s) {
    Bytes b;
    if (s.size() < 32) {
        b.push_back(static_cast<std::uint8_t>(0xA0 | s.size()));
    } else {
        b.push_back(0xD9);
        b.push_back(static_cast<std::uint8_t>(s.size()));
    }
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
Bytes bin16(const Uuid& id) {
    Bytes b{0xC4, 0x10};
    b.insert(b.end(), id.bytes.begin(), id.bytes.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string decode_error(const Bytes& b) {
    auto n = Node::from_msgpack(b);
    return n ? std::string("<decoded>") : n.error().to_string();
}

const std::string kPrefix = "Serialization error: MessagePack deserialize error: ";

TEST(NodeCodec, GoldenBytes) {
    Node node{kId, "", {}, NodeKind::Individual};
    const Bytes expected = cat({{0x94}, bin16(kId), {0xA0, 0x80}, str("Individual")});
    EXPECT_EQ(node.to_msgpack().value(), expected);
    EXPECT_EQ(expected.size(), 32u);
    node.kind = NodeKind::Class;
    const Bytes klass = node.to_msgpack().value();
    EXPECT_EQ(klass.size(), 27u);
    EXPECT_EQ(Bytes(klass.end() - 6, klass.end()), str("Class"));

    node.label = std::string(31, 'L');
    EXPECT_EQ(node.to_msgpack().value()[19], 0xBF);
    node.label = std::string(32, 'L');
    const Bytes long_label = node.to_msgpack().value();
    EXPECT_EQ(Bytes(long_label.begin() + 19, long_label.begin() + 21), (Bytes{0xD9, 0x20}));

    node.label = "P";
    for (int i = 0; i < 15; ++i) node.properties["p" + std::to_string(i)] = PropertyValue::integer(i);
    const Bytes fifteen = node.to_msgpack().value();
    EXPECT_EQ(fifteen[21], 0x8F);
    node.properties["p15"] = PropertyValue::null();
    const Bytes sixteen = node.to_msgpack().value();
    EXPECT_EQ(Bytes(sixteen.begin() + 21, sixteen.begin() + 24), (Bytes{0xDE, 0x00, 0x10}));
    EXPECT_EQ(Node::from_msgpack(sixteen).value(), node);

    Node one{kId, "Person", {{"age", PropertyValue::integer(42)}}, NodeKind::DataProperty};
    EXPECT_EQ(one.to_msgpack().value(),
              cat({{0x94}, bin16(kId), str("Person"), {0x81}, str("age"), {0x2A}, str("DataProperty")}));
}

TEST(EdgeCodec, GoldenBytesAndRoundTrip) {
    Edge edge{kId, kSrc, kDst, "", {}};
    const Bytes bytes = edge.to_msgpack().value();
    EXPECT_EQ(bytes.size(), 57u);
    EXPECT_EQ(bytes, cat({{0x95}, bin16(kId), bin16(kSrc), bin16(kDst), {0xA0, 0x80}}));
    edge.edge_type = "knows";
    edge.properties["since"] = PropertyValue::integer(2020);
    edge.properties["tags"] = PropertyValue::list({PropertyValue::integer(1), PropertyValue::integer(2)});
    EXPECT_EQ(Edge::from_msgpack(edge.to_msgpack().value()).value(), edge);
}

TEST(NodeCodec, MapFormAndTolerances) {
    const Node expected{kId, "A", {{"x", PropertyValue::boolean(true)}}, NodeKind::Class};
    const Bytes props = {0x81, 0xA1, 'x', 0xC3};
    const Bytes by_name = cat({{0x84}, str("kind"), str("Class"), str("properties"), props, str("label"), str("A"),
                               str("id"), bin16(kId)});
    EXPECT_EQ(Node::from_msgpack(by_name).value(), expected);
    const Bytes by_index = cat({{0x84, 0x03}, str("Class"), {0x00}, bin16(kId), {0x02}, props, {0x01}, str("A")});
    EXPECT_EQ(Node::from_msgpack(by_index).value(), expected);
    // Keys naming no field are skipped with their values, nested ones included; bin keys work.
    const Bytes extra = cat({{0x87}, str("zzz"), {0x92, 0x81, 0xC0, 0x90, 0x01}, {0x09, 0xC0}, {0xC4, 0x02, 'i', 'd'},
                             bin16(kId), str("label"), str("A"), str("properties"), props, str("kind"), str("Class"),
                             str("ID"), {0xC3}});
    EXPECT_EQ(Node::from_msgpack(extra).value(), expected);
    // Trailing bytes are ignored.
    Bytes trailing = expected.to_msgpack().value();
    trailing.insert(trailing.end(), {0xFF, 0x00, 0xC1});
    EXPECT_EQ(Node::from_msgpack(trailing).value(), expected);
    // A property present twice: the later value wins.
    const Bytes dup = cat({{0x94}, bin16(kId), str("A"), {0x82, 0xA1, 'x', 0x01, 0xA1, 'x', 0xC3}, str("Class")});
    EXPECT_EQ(Node::from_msgpack(dup).value(), expected);
    // The kind in its other shapes.
    for (const Bytes& kind : {Bytes{0x01}, str("Class"), Bytes{0xC4, 0x05, 'C', 'l', 'a', 's', 's'},
                              cat({{0x81}, str("Class"), {0xC0}}), Bytes{0x81, 0x01, 0xC0}}) {
        const Bytes b = cat({{0x94}, bin16(kId), str("A"), props, kind});
        auto n = Node::from_msgpack(b);
        ASSERT_TRUE(n.has_value()) << n.error().to_string();
        EXPECT_EQ(*n, expected);
    }
}

TEST(NodeCodec, DecodeFailureTexts) {
    const Bytes head = cat({{0x94}, bin16(kId), str("A"), {0x80}});
    const std::string kinds = "one of `Individual`, `Class`, `ObjectProperty`, `DataProperty`, `Restriction`, "
                              "`AnnotationProperty`";
    struct Case {
        Bytes bytes;
        std::string message;
    };
    const Case cases[] = {
        {cat({{0x93}, bin16(kId), str("A"), {0x80}}), "invalid length 3, expected struct Node with 4 elements"},
        // The fifth element is never read: a reserved marker there changes nothing.
        {cat({{0x95}, bin16(kId), str("A"), {0x80}, str("Class"), {0xC1}}), "array had incorrect length, expected 4"},
        {cat({{0x83}, str("id"), bin16(kId), str("label"), str("A"), str("properties"), {0x80}}), "missing field `kind`"},
        {cat({{0x82}, str("label"), str("A"), str("label"), str("B")}), "duplicate field `label`"},
        {{0x80}, "missing field `id`"},
        {cat({{0x81, 0xD0, 0x01}, str("A")}), "invalid type: integer `1`, expected field identifier"},
        {cat({{0x81, 0xC0}, str("A")}), "invalid type: unit value, expected field identifier"},
        {{0x2A}, "invalid type: integer `42`, expected struct Node"},
        {str("hello"), "invalid type: string \"hello\", expected struct Node"},
        {{0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, "invalid type: floating point `1.5`, expected struct Node"},
        {{0xC2}, "invalid type: boolean `false`, expected struct Node"},
        {{0xC0}, "invalid type: unit value, expected struct Node"},
        {{0xC4, 0x00}, "invalid length 0, expected struct Node with 4 elements"},
        {{0xC4, 0x02, 0x07, 0x08}, "invalid type: integer `7`, expected bytes"},
        {cat({head, str("class")}), "unknown variant `class`, expected " + kinds},
        {cat({head, {0x06}}), "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {cat({head, {0x81}, str("Class"), {0x00}}), "wrong msgpack marker FixPos(0)"},
        {cat({head, {0x82}, str("Class"), {0xC0}, str("Class"), {0xC0}}), "array had incorrect length, expected 2"},
        {cat({head, {0xC3}}), "invalid type: boolean `true`, expected variant identifier"},
        {cat({head, {0xFF}}), "invalid type: integer `-1`, expected variant identifier"},
        {cat({{0x94, 0xC4, 0x0F}, Bytes(15, 1), str("A"), {0x80}, str("Class")}),
         "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
        {cat({{0x94}, str("00112233-4455-6677-8899-aabbccddeeff"), str("A"), {0x80}, str("Class")}),
         "invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected bytes"},
        {{0x94, 0x01}, "invalid type: integer `1`, expected bytes"},
        {cat({{0x94}, bin16(kId), {0xA2, 0xC3, 0x28}}),
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {cat({{0x94}, bin16(kId), {0xA2, 'a', 0xE2}}),
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {cat({{0x94}, bin16(kId), {0xC4, 0x01, 0xFF}}), "invalid value: byte array, expected a string"},
        {cat({{0x94}, bin16(kId), {0x05}}), "invalid type: integer `5`, expected a string"},
        {cat({{0x94}, bin16(kId), str("A"), {0x90}}), "invalid type: sequence, expected a map"},
        {cat({{0x94}, bin16(kId), str("A"), {0x81, 0xA1, 'x', 0x81, 0xA1, 'a', 0x01}}),
         "data did not match any variant of untagged enum PropertyValue"},
        {{}, "IO error while reading marker: failed to fill whole buffer"},
        {cat({{0x94}, bin16(kId)}), "IO error while reading marker: failed to fill whole buffer"},
        {{0x94, 0xC4, 0x10, 0x00}, "IO error while reading data: failed to fill whole buffer"},
        {{0x94, 0xC4}, "IO error while reading data: failed to fill whole buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), kPrefix + c.message);
}

TEST(EdgeCodec, DecodeFailureTexts) {
    auto err = [](const Bytes& b) { return Edge::from_msgpack(b).error().to_string(); };
    EXPECT_EQ(err(cat({{0x94}, bin16(kId), bin16(kSrc), bin16(kDst), str("t")})),
              kPrefix + "invalid length 4, expected struct Edge with 5 elements");
    EXPECT_EQ(err({0x96}), kPrefix + "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(err({0x07}), kPrefix + "invalid type: integer `7`, expected struct Edge");
    EXPECT_EQ(err(cat({{0x81}, str("edge_type"), str("t")})), kPrefix + "missing field `id`");
    // Position 5 names no field and is skipped.
    EXPECT_EQ(err(cat({{0x85, 0x00}, bin16(kId), {0x01}, bin16(kSrc), {0x02}, bin16(kDst), {0x05}, str("ignored"),
                       {0x03}, str("t")})),
              kPrefix + "missing field `properties`");
}

TEST(RecordCodec, NestingBudgetIsSharedWithTheRecordAndHoldsForWriting) {
    // Node array (1) + properties map (2): a value may open 1,021 more levels.
    auto nested = [](int levels) {
        PropertyValue v = PropertyValue::string("x");
        for (int i = 0; i < levels; ++i) v = PropertyValue::list({v});
        return v;
    };
    Node node{kId, "", {{"deep", nested(1021)}}, NodeKind::Individual};
    auto ok = node.to_msgpack();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(Node::from_msgpack(*ok).value(), node);
    node.properties["deep"] = nested(1022);
    auto refused = node.to_msgpack();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Serialization error: MessagePack serialize error: depth limit exceeded");
    // The same record written by hand is refused by the reader at the 1,024th level.
    Bytes hand = cat({{0x94}, bin16(kId), {0xA0, 0x81}, str("deep")});
    hand.insert(hand.end(), 1022, 0x91);
    hand.insert(hand.end(), {0xA1, 'x'});
    const Bytes tail = str("Individual");
    hand.insert(hand.end(), tail.begin(), tail.end());
    EXPECT_EQ(decode_error(hand), kPrefix + "depth limit exceeded");
}

TEST(RecordCodec, RandomNodesAndEdgesRoundTrip) {
    testing::ValueGenerator gen(99);
    for (int i = 0; i < 2000; ++i) {
        Node node{Uuid::new_v4(), gen.text(), gen.map(), static_cast<NodeKind>(gen.below(6))};
        auto back = Node::from_msgpack(node.to_msgpack().value());
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        ASSERT_EQ(back->id, node.id);
        ASSERT_EQ(back->label, node.label);
        ASSERT_EQ(back->kind, node.kind);
        ASSERT_TRUE(testing::identical(back->properties, node.properties));
        Edge edge{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4(), gen.text(), gen.map()};
        auto eback = Edge::from_msgpack(edge.to_msgpack().value());
        ASSERT_TRUE(eback.has_value()) << eback.error().to_string();
        ASSERT_TRUE(testing::identical(eback->properties, edge.properties));
        ASSERT_EQ(eback->edge_type, edge.edge_type);
        ASSERT_EQ(eback->target, edge.target);
    }
}

// The summary read (id, label, property count without building the Node) agrees with the full
// decoding on every form the decoder takes, and fails wherever the structure is damaged.
TEST(NodeCodec, SummaryAgreesWithTheFullDecoding) {
    const auto agrees = [](const Bytes& b) {
        const Node node = Node::from_msgpack(b).value();
        auto summary = records::read_node_summary(b);
        ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
        EXPECT_EQ(summary->id, node.id);
        EXPECT_EQ(summary->label, node.label);
        EXPECT_EQ(summary->property_count, node.properties.size());
    };
    const Bytes props = {0x81, 0xA1, 'x', 0xC3};
    agrees(cat({{0x84}, str("kind"), str("Class"), str("properties"), props, str("label"), str("A"), str("id"), bin16(kId)}));
    agrees(cat({{0x84, 0x03}, str("Class"), {0x00}, bin16(kId), {0x02}, props, {0x01}, str("A")}));
    // Repeated names count once, in a short map and in a long one (sorted, not pairwise).
    agrees(cat({{0x94}, bin16(kId), str("A"), {0x83, 0xA1, 'x', 0x01, 0xA1, 'y', 0xA2, 'h', 'i', 0xA1, 'x', 0xC3}, str("Class")}));
    Bytes long_map{0xDE, 0x00, 20};
    for (int i = 0; i < 20; ++i) {
        const Bytes entry = cat({str(fmt::format("p{}", i % 17)), {0xCD, 0x01, 0x2C}});
        long_map.insert(long_map.end(), entry.begin(), entry.end());
    }
    agrees(cat({{0x94}, bin16(kId), str("label"), long_map, str("Individual")}));
    testing::ValueGenerator gen(7);
    for (int i = 0; i < 300; ++i) {
        agrees(Node{Uuid::new_v4(), gen.text(), gen.map(), static_cast<NodeKind>(gen.below(6))}.to_msgpack().value());
    }

    // Every cut of a record with nested values, a label that is not UTF-8, a wrong kind, a
    // property name that is not a text, a reserved marker inside a skipped value.
    const Bytes whole = cat({{0x94}, bin16(kId), str("Person"),
                             {0x82, 0xA1, 'a', 0x92, 0xA2, 'h', 'i', 0xCB, 1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 'b', 0x81, 0x01, 0x02},
                             str("Class")});
    std::vector<Bytes> damaged;
    for (std::size_t cut = 0; cut < whole.size(); ++cut) damaged.emplace_back(whole.begin(), whole.begin() + cut);
    damaged.push_back(cat({{0x94}, bin16(kId), {0xA2, 0xC3, 0x28}, {0x80}, str("Class")}));
    damaged.push_back(cat({{0x94}, bin16(kId), str("A"), {0x80}, str("Klass")}));
    damaged.push_back(cat({{0x94}, bin16(kId), str("A"), {0x81, 0x01, 0x02}, str("Class")}));
    damaged.push_back(cat({{0x94}, bin16(kId), str("A"), {0x81, 0xA1, 'a', 0x91, 0xC1}, str("Class")}));
    for (const Bytes& b : damaged) {
        auto summary = records::read_node_summary(b);
        ASSERT_FALSE(summary.has_value()) << b.size();
        EXPECT_EQ(summary.error().to_string().rfind(kPrefix, 0), 0u) << summary.error().to_string();
        EXPECT_NE(decode_error(b), "<decoded>");
    }
}


// Records in the writer's usual form (scalar values, the summary's direct road) and every one-byte
// change of them: wherever the full decoding takes the bytes, the summary gives its id, label and
// distinct property count; a change that breaks the structure fails the summary too.
TEST(NodeCodec, SummaryOfTheUsualFormAgreesUnderEveryOneByteChange) {
    // Pieces of the record; the odd ones after the map header are property values.
    const std::vector<Bytes> pieces = {cat({{0x94}, bin16(kId), str("Persona \xC3\xB1"), {0x84}}),
                                       str("a"), {0x05}, str("b\xC3\xB1"), {0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0},
                                       str("a"), {0xA2, 'h', 'i'}, str("c"), {0xD0, 0x80}, str("Class")};
    Bytes usual;
    std::vector<bool> in_value;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        usual.insert(usual.end(), pieces[i].begin(), pieces[i].end());
        in_value.insert(in_value.end(), pieces[i].size(), i % 2 == 0 && i > 0 && i < 9);
    }
    const std::uint8_t replacements[] = {0x00, 0x05, 0x7F, 0x80, 0x84, 0x8F, 0x90, 0x94, 0xA0, 0xA1, 0xA5, 0xBF, 0xC0,
                                         0xC1, 0xC3, 0xC4, 0xCB, 0xD0, 0xD9, 0xDA, 0xDE, 0xFF};
    std::size_t decoded = 0;
    for (std::size_t at = 0; at <= usual.size(); ++at) {
        for (std::uint8_t r : replacements) {
            Bytes b = usual;
            if (at == usual.size()) b.resize(b.size() - 1);  // and the record cut by one byte
            else b[at] = r;
            auto summary = records::read_node_summary(b);
            auto node = Node::from_msgpack(b);
            if (node) {
                ++decoded;
                ASSERT_TRUE(summary.has_value()) << at << " " << int(r) << " " << summary.error().to_string();
                EXPECT_EQ(summary->id, node->id);
                EXPECT_EQ(summary->label, node->label);
                EXPECT_EQ(summary->property_count, node->properties.size()) << at << " " << int(r);
            } else if (!summary) {
                EXPECT_EQ(summary.error().to_string().rfind(kPrefix, 0), 0u) << summary.error().to_string();
            } else {
                // Only a value that is well-formed but not a property value passes the summary.
                EXPECT_TRUE(at < usual.size() && in_value[at]) << at << " " << int(r);
            }
        }
    }
    EXPECT_GT(decoded, usual.size()) << "most changes of a value byte still decode";
    EXPECT_EQ(records::read_node_summary(usual).value().property_count, 3u);
}

// The partial reads keep exactly the selected properties of the full decoding (a repeated name
// its last value), give none for another label without decoding its properties, and still fail
// on a damaged structure.
TEST(RecordCodec, SelectedReadsKeepTheSelectedPropertiesOfTheFullDecoding) {
    const auto restricted = [](const PropertyMap& all, const PropertySelection& selection) {
        PropertyMap kept;
        for (const auto& [name, value] : all) {
            if (selection.wants(name)) kept.emplace(name, value);
        }
        return kept;
    };
    testing::ValueGenerator gen(17);
    for (int i = 0; i < 300; ++i) {
        const Node node{Uuid::new_v4(), gen.text(), gen.map(), static_cast<NodeKind>(gen.below(6))};
        std::vector<std::string> names{"absent"};
        for (const auto& [name, value] : node.properties) {
            if (gen.below(2) == 0) names.push_back(name);
        }
        for (const PropertySelection& selection : {PropertySelection::only(names), PropertySelection::all(),
                                                   PropertySelection::only({})}) {
            const Bytes bytes = node.to_msgpack().value();
            auto read = records::read_node_selected(bytes, selection);
            ASSERT_TRUE(read.has_value() && read->has_value()) << read.error().to_string();
            EXPECT_EQ((*read)->id, node.id);
            EXPECT_EQ((*read)->label, node.label);
            EXPECT_EQ((*read)->kind, node.kind);
            EXPECT_TRUE(testing::identical((*read)->properties, restricted(node.properties, selection)));
            const Edge edge{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4(), gen.text(), node.properties};
            auto edge_read = records::read_edge_selected(edge.to_msgpack().value(), selection);
            ASSERT_TRUE(edge_read.has_value()) << edge_read.error().to_string();
            EXPECT_EQ(edge_read->edge_type, edge.edge_type);
            EXPECT_EQ(edge_read->target, edge.target);
            EXPECT_TRUE(testing::identical(edge_read->properties, restricted(edge.properties, selection)));
        }
    }
    const PropertySelection x = PropertySelection::only({"x"});
    const Bytes repeated = cat({{0x94}, bin16(kId), str("A"), {0x83, 0xA1, 'x', 0x01, 0xA1, 'y', 0x02, 0xA1, 'x', 0x03}, str("Class")});
    EXPECT_EQ(records::read_node_selected(repeated, x).value()->properties,
              (PropertyMap{{"x", PropertyValue::integer(3)}}));
    // Another label: none, its properties (here an extension value) only skipped.
    const Bytes other_label = cat({{0x94}, bin16(kId), str("B"), {0x81, 0xA1, 'x', 0xC7, 0x01, 0x05, 0x00}, str("Class")});
    EXPECT_FALSE(records::read_node_selected(other_label, x, std::string("A")).value().has_value());
    EXPECT_TRUE(records::read_node_selected(repeated, x, std::string("A")).value().has_value());
    // The map form gives the label after the properties: still filtered.
    const Bytes map_form =
        cat({{0x84}, str("properties"), {0x81, 0xA1, 'x', 0x01}, str("label"), str("B"), str("id"), bin16(kId), str("kind"), str("Class")});
    EXPECT_FALSE(records::read_node_selected(map_form, x, std::string("A")).value().has_value());
    EXPECT_EQ(records::read_node_selected(map_form, x, std::string("B")).value()->properties,
              (PropertyMap{{"x", PropertyValue::integer(1)}}));
    for (std::size_t cut = 0; cut < repeated.size(); ++cut) {
        const Bytes part(repeated.begin(), repeated.begin() + cut);
        auto read = records::read_node_selected(part, x);
        ASSERT_FALSE(read.has_value()) << cut;
        EXPECT_EQ(read.error().to_string().rfind(kPrefix, 0), 0u) << read.error().to_string();
    }
}

// Decoding record after record into one reused Node gives what the fresh partial read gives:
// the same node, none for another label, or the same error, whatever the Node held before
// (other names, other value kinds, a longer text), for records as written, with repeated
// names, and with damaged bytes.
TEST(RecordCodec, ReadsIntoAReusedNodeEqualTheFreshSelectedRead) {
    testing::ValueGenerator gen(23);
    std::vector<Bytes> records;
    for (int i = 0; i < 200; ++i) {
        const Node node{Uuid::new_v4(), gen.below(2) == 0 ? "A" : "B", gen.map(), static_cast<NodeKind>(gen.below(6))};
        records.push_back(node.to_msgpack().value());
    }
    records.push_back(cat({{0x94}, bin16(kId), str("A"), {0x83, 0xA1, 'x', 0x01, 0xA1, 'y', 0x02, 0xA1, 'x', 0x03}, str("Class")}));
    records.push_back(cat({{0x94}, bin16(kId), str("A"), {0x82, 0xA1, 'x', 0xA3, 'a', 'b', 'c', 0xA1, 'x', 0xC0}, str("Class")}));
    records.push_back(cat({{0x84}, str("properties"), {0x81, 0xA1, 'x', 0x01}, str("label"), str("A"), str("id"), bin16(kId), str("kind"), str("Class")}));
    const std::size_t whole = records.size();
    // Every third byte damaged; under a sanitizer, which runs this several times slower, every
    // third times its slowdown, from a different first byte in each record.
    constexpr std::size_t slowdown = ::base::testing::kSanitizerSlowdown;
    const std::size_t stride = 3 * slowdown;
    for (std::size_t i = 0; i < whole; i += 7) {
        for (std::size_t at = slowdown == 1 ? 0 : i % stride; at < records[i].size(); at += stride) {
            Bytes damaged = records[i];
            damaged[at] = static_cast<std::uint8_t>(gen.below(256));
            records.push_back(std::move(damaged));
        }
        records.emplace_back(records[i].begin(), records[i].begin() + records[i].size() / 2);
    }
    const std::vector<std::optional<std::string>> labels{std::nullopt, std::string("A")};
    Node into;
    int compared = 0;
    for (const PropertySelection& selection : {PropertySelection::all(), PropertySelection::only({"x", "y"})}) {
        for (const auto& label : labels) {
            for (const Bytes& bytes : records) {
                auto fresh = records::read_node_selected(bytes, selection, label);
                auto reused = records::read_node_selected_into(bytes, selection, label, into);
                ASSERT_EQ(fresh.has_value(), reused.has_value()) << compared;
                ++compared;
                if (!fresh) {
                    EXPECT_EQ(fresh.error().to_string(), reused.error().to_string());
                    continue;
                }
                ASSERT_EQ(fresh->has_value(), *reused);
                if (!*reused) continue;
                EXPECT_EQ((*fresh)->id, into.id);
                EXPECT_EQ((*fresh)->label, into.label);
                EXPECT_EQ((*fresh)->kind, into.kind);
                EXPECT_TRUE(testing::identical((*fresh)->properties, into.properties)) << compared;
            }
        }
    }
    EXPECT_GT(compared, 1000);

    // Edges likewise (the node records are no edges: each fails with the fresh read's text).
    std::vector<Bytes> edges;
    for (int i = 0; i < 200; ++i) {
        const Edge edge{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4(), gen.text(), gen.map()};
        edges.push_back(edge.to_msgpack().value());
        Bytes damaged = edges.back();
        damaged[gen.below(damaged.size())] = static_cast<std::uint8_t>(gen.below(256));
        edges.push_back(std::move(damaged));
    }
    edges.insert(edges.end(), records.begin(), records.begin() + 20);
    Edge edge_into;
    for (const PropertySelection& selection : {PropertySelection::all(), PropertySelection::only({"x", "y"})}) {
        for (const Bytes& bytes : edges) {
            auto fresh = records::read_edge_selected(bytes, selection);
            auto reused = records::read_edge_selected_into(bytes, selection, edge_into);
            ASSERT_EQ(fresh.has_value(), reused.has_value());
            if (!fresh) {
                EXPECT_EQ(fresh.error().to_string(), reused.error().to_string());
                continue;
            }
            EXPECT_EQ(fresh->id, edge_into.id);
            EXPECT_EQ(fresh->source, edge_into.source);
            EXPECT_EQ(fresh->target, edge_into.target);
            EXPECT_EQ(fresh->edge_type, edge_into.edge_type);
            EXPECT_TRUE(testing::identical(fresh->properties, edge_into.properties));
        }
    }
    // The values of named properties read straight from the record: those of the selected read
    // whenever it accepts the record (a record of another form reads as none), never for one it refuses.
    const std::vector<std::string> names{"x", "y", "nothing"};
    std::size_t read_straight = 0;
    for (const Bytes& bytes : edges) {
        std::vector<std::optional<PropertyValue>> values(names.size(), PropertyValue::string("stale"));
        Uuid id;
        const bool read = records::read_usual_edge_values(bytes, names, id, values);
        auto fresh = records::read_edge_selected(bytes, PropertySelection::only(names));
        if (!fresh) {
            EXPECT_FALSE(read);
            continue;
        }
        if (!read) continue;
        ++read_straight;
        EXPECT_EQ(id, fresh->id);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto it = fresh->properties.find(names[i]);
            ASSERT_EQ(values[i].has_value(), it != fresh->properties.end()) << names[i];
            if (values[i]) {
                EXPECT_TRUE(testing::identical(PropertyMap{{names[i], *values[i]}}, PropertyMap{{names[i], it->second}}));
            }
        }
    }
    EXPECT_GT(read_straight, edges.size() / 2);
}

// Texts compared in place, as the readers compare names, labels and types in a record: the same
// for every length up to 20 (each width of the word-wise compare and its overlapping last word),
// different when any one byte differs, and when only the lengths differ.
TEST(RecordCodec, SameTextTellsEveryChangedByteAtEveryLength) {
    for (std::size_t length = 0; length <= 20; ++length) {
        std::string text(length, ' ');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i);
        const std::string copy = text;
        EXPECT_TRUE(records::same_text(text, copy)) << length;
        for (std::size_t at = 0; at < length; ++at) {
            std::string changed = text;
            changed[at] = static_cast<char>(changed[at] ^ 0x80);
            EXPECT_FALSE(records::same_text(text, changed)) << length << " at " << at;
            EXPECT_FALSE(records::same_text(changed, text)) << length << " at " << at;
        }
        if (length > 0) {
            EXPECT_FALSE(records::same_text(std::string_view(text).substr(1), text)) << length;
        }
    }
}

// The text search a scan makes of each record finds a text exactly where the library's search
// does, at every record length around the width of its blocks and every text length, with
// matches at each position, near misses that share the first or last byte, and texts longer than
// the record; a record that ends at a page with no access, or starts right after one, is read
// without touching it.
TEST(RecordCodec, HoldsTextFindsATextWhereTheLibrarySearchDoesAndReadsNothingOutside) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* area = static_cast<std::uint8_t*>(
        mmap(nullptr, static_cast<std::size_t>(3 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area, static_cast<std::size_t>(page), PROT_NONE), 0);
    ASSERT_EQ(mprotect(area + 2 * page, static_cast<std::size_t>(page), PROT_NONE), 0);
    std::mt19937 random(11);
    std::size_t found = 0;
    for (std::size_t length = 0; length <= 70; ++length) {
        for (int round = 0; round < 40; ++round) {
            std::string record(length, ' ');
            for (char& c : record) c = static_cast<char>('a' + random() % 3);  // few letters: many near misses
            std::string text;
            const std::size_t text_length = 1 + random() % 20;
            if (round % 2 == 0 && text_length <= length) {
                text = record.substr(random() % (length - text_length + 1), text_length);
            } else {
                for (std::size_t i = 0; i < text_length; ++i) text += static_cast<char>('a' + random() % 3);
            }
            const bool expected = std::string_view(record).find(text) != std::string_view::npos;
            found += expected;
            // At the end of the readable page, then at its start.
            for (std::uint8_t* at : {area + 2 * page - static_cast<long>(length), area + page}) {
                std::memcpy(at, record.data(), length);
                EXPECT_EQ(records::holds_text(std::span<const std::uint8_t>(at, length), text), expected)
                    << record << " / " << text;
            }
        }
    }
    EXPECT_GT(found, 1000u);
    EXPECT_TRUE(records::holds_text({}, ""));
    munmap(area, static_cast<std::size_t>(3 * page));
}

// Records of the writer's usual form whose values are scalars of every encoding (the direct
// road of the reads into a reused Node or Edge), and every one-byte change and cut of them: the
// reused reads give what the fresh selected reads give (the same record, none, or the same error).
TEST(RecordCodec, UsualScalarRecordsReadIntoReusedBuffersAsTheFreshReadUnderEveryOneByteChange) {
    // Property entries: every scalar marker, a repeated name, a str 8 value and a non-ASCII name.
    const Bytes entries = cat({str("x"), {0x05}, str("y"), {0xE0}, str("z"), {0xCC, 0xF0}, str("x"), {0xCD, 0x12, 0x34},
                               str("n\xC3\xB1"), {0xCE, 0x80, 0, 0, 1}, str("y"), {0xCF, 0xFF, 0, 0, 0, 0, 0, 0, 1},
                               str("z"), {0xD0, 0x80}, str("x"), {0xD1, 0x80, 0x01}, str("y"), {0xD2, 0xFF, 0xFF, 0xFF, 0xFE},
                               str("z"), {0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}, str("f"), {0xCA, 0x3F, 0xC0, 0, 0},
                               str("g"), {0xCB, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, str("b"), {0xC3},
                               str("c"), {0xC2}, str("u"), {0xC0}, str("s"), str("h\xC3\xA9llo"),
                               str("t"), str(std::string(40, 'q'))});
    const Bytes node = cat({{0x94}, bin16(kId), str("A"), {0xDE, 0x00, 17}, entries, str("Class")});
    const Bytes edge = cat({{0x95}, bin16(kId), bin16(kSrc), bin16(kDst), str("KNOWS"), {0xDE, 0x00, 17}, entries});
    const std::uint8_t replacements[] = {0x00, 0x05, 0x7F, 0x80, 0x8F, 0x94, 0x95, 0xA0, 0xA1, 0xA5, 0xBF, 0xC0, 0xC1,
                                         0xC3, 0xC4, 0xCA, 0xCB, 0xCC, 0xCF, 0xD0, 0xD3, 0xD9, 0xDA, 0xDE, 0xE0, 0xFF};
    const auto variants = [&](const Bytes& whole) {
        std::vector<Bytes> out{whole};
        for (std::size_t at = 0; at < whole.size(); ++at) {
            out.emplace_back(whole.begin(), whole.begin() + at);
            for (std::uint8_t r : replacements) {
                Bytes b = whole;
                b[at] = r;
                out.push_back(std::move(b));
            }
        }
        return out;
    };
    const std::vector<PropertySelection> selections{PropertySelection::all(),
                                                    PropertySelection::only({"x", "z", "s", "n\xC3\xB1", "gone"})};
    const std::vector<std::optional<std::string>> labels{std::nullopt, std::string("A")};
    Node into{kSrc, "stale", {{"x", PropertyValue::string("old")}, {"gone", PropertyValue::integer(1)}}, NodeKind::Class};
    std::size_t decoded = 0;
    for (const Bytes& bytes : variants(node)) {
        for (const PropertySelection& selection : selections) {
            for (const auto& label : labels) {
                auto fresh = records::read_node_selected(bytes, selection, label);
                auto reused = records::read_node_selected_into(bytes, selection, label, into);
                ASSERT_EQ(fresh.has_value(), reused.has_value());
                if (!fresh) {
                    EXPECT_EQ(fresh.error().to_string(), reused.error().to_string());
                    continue;
                }
                ASSERT_EQ(fresh->has_value(), *reused);
                if (!*reused) continue;
                ++decoded;
                EXPECT_EQ((*fresh)->id, into.id);
                EXPECT_EQ((*fresh)->label, into.label);
                EXPECT_EQ((*fresh)->kind, into.kind);
                EXPECT_TRUE(testing::identical((*fresh)->properties, into.properties));
            }
        }
    }
    EXPECT_GT(decoded, node.size() * 10);
    const std::vector<std::string> names{"x", "z", "s", "gone"};
    // The named values read straight from a node record: those of the selected read whenever
    // they are read (none for another label), never for a record it refuses.
    std::size_t read_straight = 0;
    for (const Bytes& bytes : variants(node)) {
        for (const auto& label : {std::optional<std::string>(), std::optional<std::string>("A"),
                                  std::optional<std::string>("B")}) {
            std::vector<std::optional<PropertyValue>> values(names.size(), PropertyValue::string("stale"));
            Uuid id;
            const std::optional<bool> read = records::read_usual_node_values(bytes, label, names, id, values);
            if (bytes == node) {
                EXPECT_TRUE(read.has_value());
            }
            if (!read) continue;
            ++read_straight;
            auto fresh = records::read_node_selected(bytes, PropertySelection::only(names), label);
            ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
            ASSERT_EQ(fresh->has_value(), *read);
            if (!*read) continue;
            EXPECT_EQ(id, (*fresh)->id);
            for (std::size_t i = 0; i < names.size(); ++i) {
                const auto it = (*fresh)->properties.find(names[i]);
                ASSERT_EQ(values[i].has_value(), it != (*fresh)->properties.end()) << names[i];
                if (values[i]) {
                    EXPECT_TRUE(testing::identical(PropertyMap{{names[i], *values[i]}}, PropertyMap{{names[i], it->second}}));
                }
            }
        }
    }
    EXPECT_GT(read_straight, node.size() * 10);
    // One value found in a node record's bytes: the record reads as read_usual_node_values
    // reads it, and the value is an Int exactly where its bytes read as one.
    const std::vector<std::string> found_names{"x", "y", "z", "s", "f", "u", "gone", "n\xC3\xB1"};
    std::size_t found_read = 0;
    for (const Bytes& bytes : variants(node)) {
        for (const auto& label : {std::optional<std::string>(), std::optional<std::string>("A"),
                                  std::optional<std::string>("B")}) {
            for (const std::string& name : found_names) {
                Uuid id;
                std::span<const std::uint8_t> raw;
                const std::optional<bool> found = records::find_usual_node_value(bytes, label, name, id, raw);
                if (bytes == node) {
                    EXPECT_EQ(found, std::optional<bool>(label != "B")) << name;
                }
                std::int64_t held = 0;
                const bool is_int = records::read_plain_int(raw, held);
                std::vector<std::optional<PropertyValue>> values(1);
                Uuid usual_id;
                const std::optional<bool> usual = records::read_usual_node_values(bytes, label, {&name, 1}, usual_id, values);
                ASSERT_EQ(usual, found) << name;
                if (!found || !*found) continue;
                ++found_read;
                EXPECT_EQ(id, usual_id);
                ASSERT_EQ(raw.empty(), !values[0].has_value()) << name;
                if (is_int) {
                    EXPECT_TRUE(testing::identical(PropertyMap{{name, *values[0]}}, PropertyMap{{name, PropertyValue::integer(held)}}));
                } else if (values[0]) {
                    EXPECT_NE(values[0]->tag(), ValueTag::Int) << name;
                }
            }
        }
    }
    EXPECT_GT(found_read, node.size() * 20);
    Edge edge_into{kDst, kDst, kSrc, "stale", {{"x", PropertyValue::string("old")}, {"gone", PropertyValue::null()}}};
    for (const Bytes& bytes : variants(edge)) {
        for (const PropertySelection& selection : selections) {
            auto fresh = records::read_edge_selected(bytes, selection);
            auto reused = records::read_edge_selected_into(bytes, selection, edge_into);
            ASSERT_EQ(fresh.has_value(), reused.has_value());
            if (!fresh) {
                EXPECT_EQ(fresh.error().to_string(), reused.error().to_string());
                continue;
            }
            EXPECT_EQ(std::tie(fresh->id, fresh->source, fresh->target, fresh->edge_type),
                      std::tie(edge_into.id, edge_into.source, edge_into.target, edge_into.edge_type));
            EXPECT_TRUE(testing::identical(fresh->properties, edge_into.properties));
        }
        // The ends, the type and one property read straight from the record: those of the
        // selected read whenever they are read, never for a record it refuses.
        for (const std::string& name : {"x", "s", "gone"}) {
            Uuid source, target;
            std::string_view type;
            std::optional<PropertyValue> value = PropertyValue::string("stale");
            const bool straight = records::read_usual_edge_ends(bytes, name, source, target, type, value);
            if (bytes == edge) {
                EXPECT_TRUE(straight);
            }
            if (!straight) continue;
            auto selected = records::read_edge_selected(bytes, PropertySelection::only({name}));
            ASSERT_TRUE(selected.has_value()) << selected.error().to_string();
            EXPECT_EQ(std::tie(source, target, type), std::tie(selected->source, selected->target, selected->edge_type));
            const auto it = selected->properties.find(name);
            ASSERT_EQ(value.has_value(), it != selected->properties.end()) << name;
            if (value) {
                EXPECT_TRUE(testing::identical(PropertyMap{{name, *value}}, PropertyMap{{name, it->second}}));
            }
        }
        // The same with the value left as its bytes: read as read_usual_edge_ends reads it.
        for (const std::string& name : found_names) {
            Uuid source, target, usual_source, usual_target;
            std::string_view type, usual_type;
            std::span<const std::uint8_t> raw;
            const bool found = records::find_usual_edge_value(bytes, name, source, target, type, raw);
            if (bytes == edge) {
                EXPECT_TRUE(found);
            }
            std::int64_t held = 0;
            const bool is_int = records::read_plain_int(raw, held);
            std::optional<PropertyValue> value;
            const bool usual = records::read_usual_edge_ends(bytes, name, usual_source, usual_target, usual_type, value);
            ASSERT_EQ(usual, found) << name;
            if (!found) continue;
            EXPECT_EQ(std::tie(source, target, type), std::tie(usual_source, usual_target, usual_type));
            ASSERT_EQ(raw.empty(), !value.has_value()) << name;
            if (is_int) {
                EXPECT_TRUE(testing::identical(PropertyMap{{name, *value}}, PropertyMap{{name, PropertyValue::integer(held)}}));
            } else if (value) {
                EXPECT_NE(value->tag(), ValueTag::Int) << name;
            }
        }
        std::vector<std::optional<PropertyValue>> values(names.size(), PropertyValue::string("stale"));
        Uuid id;
        const bool read = records::read_usual_edge_values(bytes, names, id, values);
        auto fresh = records::read_edge_selected(bytes, PropertySelection::only(names));
        ASSERT_TRUE(!read || fresh.has_value());
        if (!read) continue;
        EXPECT_EQ(id, fresh->id);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto it = fresh->properties.find(names[i]);
            ASSERT_EQ(values[i].has_value(), it != fresh->properties.end()) << names[i];
            if (values[i]) {
                EXPECT_TRUE(testing::identical(PropertyMap{{names[i], *values[i]}}, PropertyMap{{names[i], it->second}}));
            }
        }
    }
}

// An edge of one Int property read from fixed offsets: read exactly where the general reader
// finds the property and its bytes read as an Int, with the same ends and Int, under every
// one-byte change and cut of the records; declined for another type, name or form.
TEST(RecordCodec, UsualEdgeIntReaderReadsWhatTheGeneralReaderFindsUnderEveryOneByteChange) {
    const std::string long_type(40, 'K');  // a str 8
    struct Case {
        std::string type;
        Bytes value;
        std::optional<std::int64_t> held;  // the Int read from the unchanged record
    };
    const std::vector<Case> cases{
        {"KNOWS", {0x05}, 5},
        {"KNOWS", {0xE0}, -32},
        {"KNOWS", {0xCC, 0xF0}, 0xF0},
        {"KNOWS", {0xCD, 0x12, 0x34}, 0x1234},
        {"KNOWS", {0xCF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
        {"KNOWS", {0xCF, 0x80, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},  // a Float when read
        {"KNOWS", {0xD0, 0x80}, -128},
        {"KNOWS", {0xD2, 0xFF, 0xFF, 0xFF, 0xFE}, -2},
        {"KNOWS", {0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}, INT64_MIN},
        {"KNOWS", {0xCB, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, std::nullopt},
        {"KNOWS", str("7"), std::nullopt},
        {"KNOWS", {0xC0}, std::nullopt},
        {long_type, {0x2A}, 42},
    };
    const std::uint8_t replacements[] = {0x00, 0x01, 0x05, 0x7F, 0x80, 0x81, 0x82, 0x95, 0xA1, 0xA5, 0xC4, 0xCC,
                                         0xCF, 0xD0, 0xD3, 0xD9, 0xE0, 0xFF, 'K', 'w'};
    std::size_t read = 0;
    for (const Case& c : cases) {
        const Bytes whole = cat({{0x95}, bin16(kId), bin16(kSrc), bin16(kDst), str(c.type), {0x81}, str("w"), c.value});
        std::vector<Bytes> variants{whole, cat({whole, {0xC0}})};
        for (std::size_t at = 0; at < whole.size(); ++at) {
            variants.emplace_back(whole.begin(), whole.begin() + at);
            for (const std::uint8_t r : replacements) {
                Bytes b = whole;
                b[at] = r;
                variants.push_back(std::move(b));
            }
        }
        for (const auto& [type, name] : {std::pair<std::string, std::string>{c.type, "w"}, {c.type, "x"}, {"KNOWN", "w"}}) {
            const auto reader = records::UsualEdgeIntReader::make(type, name);
            ASSERT_TRUE(reader.has_value());
            for (const Bytes& bytes : variants) {
                Uuid source, target, found_source, found_target;
                std::int64_t held = 0, found_held = 0;
                const bool straight = reader->read(bytes, source, target, held);
                if (&bytes == &variants[0]) {
                    EXPECT_EQ(straight, c.held.has_value() && type == c.type && name == "w") << c.type;
                    if (straight) EXPECT_EQ(held, *c.held);
                }
                if (!straight) continue;
                ++read;
                std::string_view found_type;
                std::span<const std::uint8_t> raw;
                ASSERT_TRUE(records::find_usual_edge_value(bytes, name, found_source, found_target, found_type, raw));
                ASSERT_TRUE(records::read_plain_int(raw, found_held));
                EXPECT_EQ(std::tie(source, target, held), std::tie(found_source, found_target, found_held));
                EXPECT_EQ(found_type, type);
            }
        }
    }
    EXPECT_GT(read, 500u);
    EXPECT_FALSE(records::UsualEdgeIntReader::make("KNOWS", std::string("\xFF", 1)).has_value());
    EXPECT_FALSE(records::UsualEdgeIntReader::make(std::string("\xC3", 1), "w").has_value());
}
}  // namespace
}  // namespace vetchdb

namespace vetchdb {
namespace {

// A text that is not UTF-8 would be written and then refused by every reader: the writers
// refuse it instead, so nothing unreadable is ever stored or logged.
TEST(RecordCodec, TextsThatCouldNotBeReadBackAreRefusedWhenWritten) {
    const std::string bad("a\xff", 2);
    const std::string expected =
        "Serialization error: MessagePack serialize error: text is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
        "from index 1";
    EXPECT_EQ(Node({kId, bad, {}, NodeKind::Individual}).to_msgpack().error().to_string(), expected);
    EXPECT_EQ(Node({kId, "", {{bad, PropertyValue::null()}}, NodeKind::Individual}).to_msgpack().error().to_string(),
              expected);
    EXPECT_EQ(Node({kId, "", {{"p", PropertyValue::string(bad)}}, NodeKind::Individual}).to_msgpack().error().to_string(),
              expected);
    EXPECT_EQ(Edge({kId, kId, kId, "", {{"p", PropertyValue::object({{bad, PropertyValue::null()}})}}})
                  .to_msgpack()
                  .error()
                  .to_string(),
              expected);
    EXPECT_EQ(Edge({kId, kId, kId, bad, {}}).to_msgpack().error().to_string(), expected);
}

}  // namespace
}  // namespace vetchdb
