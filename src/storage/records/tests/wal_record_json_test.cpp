// The log record's JSON text: golden texts of the writer, the reader's tolerances, and its
// error texts with their positions.
#include <gtest/gtest.h>

#include "storage/records/wal_record.hpp"
#include "types/testing/random_values.hpp"

namespace vetchdb {
namespace {

// These tests pin the JSON form of WalRecord from both sides. Golden texts fix the exact bytes
// to_json writes, and hand-written texts show what from_json accepts and which message and
// position it gives when it refuses. Further tests find the nesting limit, send random records out
// and back, and check that broken UTF-8 is refused on writing. The cases share one fixed id and
// two small helpers, json_of for writing and read_error for reading, and otherwise keep no state
// between tests.
const Uuid kId = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
// Must spell the same id as kId in lower case with hyphens, because the expected texts are built
// by joining this string in.
const std::string kIdText = "00112233-4455-6677-8899-aabbccddeeff";

// Calls value() on the result, so it suits only records that can be written; refused records go
// through the refusal helper further down.
std::string json_of(WalRecord::Variant v) { return WalRecord{std::move(v)}.to_json().value(); }

// Gives a marker instead of an error when the text is accepted, so an unexpected success shows up
// as a plain string mismatch in the comparison.
std::string read_error(std::string_view text) {
    auto r = WalRecord::from_json(text);
    return r ? std::string("<read>") : r.error();
}

TEST(WalRecordJson, GoldenTexts) {
    EXPECT_EQ(json_of(wal::Commit{3, 9}), R"({"Commit":{"tx_id":3,"timestamp":9}})");
    EXPECT_EQ(json_of(wal::Abort{0}), R"({"Abort":{"tx_id":0}})");
    // The timestamp is 2^64 - 1, which must appear as exact digits; a detour through a double
    // would round it.
    EXPECT_EQ(json_of(wal::Begin{1, 18446744073709551615ULL}), R"({"Begin":{"tx_id":1,"timestamp":18446744073709551615}})");
    // An empty transaction list is still written as [], not left out.
    EXPECT_EQ(json_of(wal::Checkpoint{4, {}}), R"({"Checkpoint":{"timestamp":4,"active_transactions":[]}})");
    EXPECT_EQ(json_of(wal::Checkpoint{4, {1, 2}}), R"({"Checkpoint":{"timestamp":4,"active_transactions":[1,2]}})");
    // The raw literals around kIdText carry the quotes of the JSON string: the first one ends with
    // a quote and the next one begins with one.
    EXPECT_EQ(json_of(wal::InsertNode{3, Node{kId, "Person", {}, NodeKind::Individual}}),
              R"({"InsertNode":{"tx_id":3,"node":{"id":")" + kIdText +
                  R"(","label":"Person","properties":{},"kind":"Individual"}}})");
    // The property appears as a bare 0.5 with no type tag, and 0.5 is exact in binary, so its text
    // doesn't depend on rounding.
    EXPECT_EQ(json_of(wal::DeleteEdge{5, kId, Edge{kId, kId, kId, "knows", {{"w", PropertyValue::floating(0.5)}}}}),
              R"({"DeleteEdge":{"tx_id":5,"edge_id":")" + kIdText + R"(","edge":{"id":")" + kIdText + R"(","source":")" +
                  kIdText + R"(","target":")" + kIdText + R"(","edge_type":"knows","properties":{"w":0.5}}}})");
    // The two nodes differ in label and kind, so the expected text would catch a writer that
    // swapped old_node and new_node.
    EXPECT_EQ(json_of(wal::UpdateNode{1, kId, Node{kId, "a", {}, NodeKind::Class}, Node{kId, "b", {}, NodeKind::Restriction}}),
              R"({"UpdateNode":{"tx_id":1,"node_id":")" + kIdText + R"(","old_node":{"id":")" + kIdText +
                  R"(","label":"a","properties":{},"kind":"Class"},"new_node":{"id":")" + kIdText +
                  R"(","label":"b","properties":{},"kind":"Restriction"}}})");
    // Escapes of the label: quote, line feed and U+0001; an accented letter stays raw UTF-8.
    const std::string text = json_of(wal::InsertNode{3, Node{kId, "q\"\n\x01\xc3\xa9", {}, NodeKind::Individual}});
    EXPECT_NE(text.find(R"("label":"q\"\n\u0001)" "\xc3\xa9\""), std::string::npos) << text;
    // Member names that need escapes or are long, and the extreme integers and bytes.
    EXPECT_EQ(json_of(wal::InsertNode{3, Node{kId, "L", {{"a\"b\\c\x01", PropertyValue::integer(INT64_MIN)}},
                                               NodeKind::Individual}}),
              R"({"InsertNode":{"tx_id":3,"node":{"id":")" + kIdText +
                  R"(","label":"L","properties":{"a\"b\\c\u0001":-9223372036854775808},"kind":"Individual"}}})");
    const std::string long_name(70, 'n');
    EXPECT_EQ(json_of(wal::InsertNode{3, Node{kId, "L", {{long_name, PropertyValue::integer(-7)}}, NodeKind::Individual}}),
              R"({"InsertNode":{"tx_id":3,"node":{"id":")" + kIdText + R"(","label":"L","properties":{")" + long_name +
                  R"(":-7},"kind":"Individual"}}})");
    // Bytes are written as an array of decimal numbers, here from the smallest to the largest byte
    // value.
    EXPECT_EQ(json_of(wal::InsertEdge{18446744073709551615ULL,
                                      Edge{kId, kId, kId, "t", {{"b", PropertyValue::bytes({0, 9, 255})}}}}),
              R"({"InsertEdge":{"tx_id":18446744073709551615,"edge":{"id":")" + kIdText + R"(","source":")" + kIdText +
                  R"(","target":")" + kIdText + R"(","edge_type":"t","properties":{"b":[0,9,255]}}}})");
}

TEST(WalRecordJson, ReaderTolerances) {
    const WalRecord commit{wal::Commit{3, 9}};
    // Covers white space around every token and also members in the opposite order to the one the
    // writer uses.
    EXPECT_EQ(WalRecord::from_json("{\n  \"Commit\" : {\n    \"timestamp\" : 9 ,\n    \"tx_id\" : 3\n  }\n}\n").value(), commit);
    // In the array shape values are matched by position, so 3 becomes tx_id and 9 becomes
    // timestamp.
    EXPECT_EQ(WalRecord::from_json(R"({"Commit":[3,9]})").value(), commit);
    // An unknown member is dropped together with its whole nested value, and reading goes on with
    // timestamp after it.
    EXPECT_EQ(WalRecord::from_json(R"({"Commit":{"tx_id":3,"extra":{"a":[1,{"b":null}]},"timestamp":9}})").value(), commit);
    // White space may follow the closing brace; other trailing text is an error, as the x case in
    // ReaderErrorTexts shows.
    EXPECT_EQ(WalRecord::from_json("{\"Commit\":{\"tx_id\":3,\"timestamp\":9}} \t\r\n").value(), commit);
    // Member names are compared after their escapes are decoded.
    EXPECT_EQ(WalRecord::from_json(R"({"Commit":{"tx\u005fid":3,"timestamp":9}})").value(), commit);

    // The four UUID forms read as the same id and are written back hyphenated in lower case.
    for (const std::string form : {"00112233-4455-6677-8899-AABBCCDDEEFF", "{00112233-4455-6677-8899-aabbccddeeff}",
                                   "00112233445566778899aabbccddeeff", "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
        // The same form is used for node_id and for the id inside the node, so both places are
        // tested. The kind is given as {"Class":null}, the map spelling of a variant that the
        // writer puts out as a plain string.
        const std::string text = R"({"DeleteNode":{"tx_id":1,"node_id":")" + form + R"(","node":{"id":")" + form +
                                 R"(","label":"","properties":{},"kind":{"Class":null}}}})";
        auto rec = WalRecord::from_json(text);
        // ASSERT leaves the test on failure, so the dereferences below run only when there is a
        // record.
        ASSERT_TRUE(rec.has_value()) << rec.error();
        const auto& del = std::get<wal::DeleteNode>(rec->v);
        EXPECT_EQ(del.node_id, kId);
        EXPECT_EQ(del.node.kind, NodeKind::Class);
        EXPECT_NE(rec->to_json().value().find(kIdText), std::string::npos);
    }
    // Later duplicates of a property win; -0 reads as a float negative zero.
    auto rec = WalRecord::from_json(R"({"InsertNode":{"tx_id":1,"node":{"id":")" + kIdText +
                                    R"(","label":"","properties":{"a":1,"a":2,"z":-0},"kind":"Individual"}}})");
    ASSERT_TRUE(rec.has_value()) << rec.error();
    const auto& props = std::get<wal::InsertNode>(rec->v).node.properties;
    // Property maps differ here from record fields: a second "a" replaces 1 with 2, whereas a
    // repeated tx_id or label is refused as a duplicate field.
    EXPECT_EQ(props.at("a"), PropertyValue::integer(2));
    EXPECT_EQ(props.at("z").tag(), ValueTag::Float);
    // The sign bit has to be tested directly, because -0.0 and 0.0 compare equal.
    EXPECT_TRUE(std::signbit(props.at("z").as_float()));
    // The array shape for records inside too.
    auto arr = WalRecord::from_json(R"({"InsertEdge":[7,[")" + kIdText + R"(",")" + kIdText + R"(",")" + kIdText +
                                    R"(","t",{}]]})");
    ASSERT_TRUE(arr.has_value()) << arr.error();
    // The inner array fills id, source, target, edge_type and properties in that order, so "t" is
    // its fourth element.
    EXPECT_EQ(std::get<wal::InsertEdge>(arr->v).edge.edge_type, "t");
}

TEST(WalRecordJson, ReaderErrorTexts) {
    const std::string variants = "one of `Begin`, `InsertNode`, `UpdateNode`, `DeleteNode`, `InsertEdge`, "
                                 "`DeleteEdge`, `Commit`, `Abort`, `Checkpoint`";
    const std::string kinds = "one of `Individual`, `Class`, `ObjectProperty`, `DataProperty`, `Restriction`, "
                              "`AnnotationProperty`";
    // Ends just after the comma that follows the label, so each case adds only the rest of the
    // node. Expected columns are the length of this head plus an offset into the added text, for
    // example 30 for the closing quote of "class".
    const std::string node_head = R"({"InsertNode":{"tx_id":1,"node":{"id":")" + kIdText + R"(","label":"",)";
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1 within a line, and column 0 means nothing was read. A wrong scalar is
    // reported at its last character: -1 fills columns 20 and 21 and gives 21. A wrong array is
    // reported just before its bracket: [] opens at column 20 and gives 19. The two untagged enum
    // cases differ by one column because a closing brace after the bad value is counted and a
    // comma isn't.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"[]", "expected value at line 1 column 1"},
        {"\"Commit\"", "invalid type: unit variant, expected struct variant at line 1 column 8"},
        {"\"commit\"", "unknown variant `commit`, expected " + variants + " at line 1 column 8"},
        {R"({"commit":{}})", "unknown variant `commit`, expected " + variants + " at line 1 column 9"},
        {R"({"Commit":[3]})", "invalid length 1, expected struct variant WalRecord::Commit with 2 elements at line 1 column 13"},
        {R"({"Abort":[])", "invalid length 0, expected struct variant WalRecord::Abort with 1 element at line 1 column 11"},
        {R"({"Commit":[3,9,10]})", "trailing characters at line 1 column 16"},
        {R"({"Commit":[3,9,]})", "trailing comma at line 1 column 16"},
        {R"({"Abort":{"tx_id":1,"tx_id":2}})", "duplicate field `tx_id` at line 1 column 27"},
        {R"({"Commit":{"tx_id":3}})", "missing field `timestamp` at line 1 column 21"},
        {R"({"Commit":{"tx_id":-1,"timestamp":9}})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"Commit":{"tx_id":1.0,"timestamp":9}})", "invalid type: floating point `1.0`, expected u64 at line 1 column 22"},
        {R"({"Commit":{"tx_id":18446744073709551616,"timestamp":9}})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 39"},
        {R"({"Commit":{"tx_id":"3","timestamp":9}})", "invalid type: string \"3\", expected u64 at line 1 column 22"},
        {R"({"Commit":{"tx_id":null}})", "invalid type: null, expected u64 at line 1 column 23"},
        {R"({"Commit":{"tx_id":[]}})", "invalid type: sequence, expected u64 at line 1 column 19"},
        {R"({"Commit":5})", "invalid type: integer `5`, expected struct variant WalRecord::Commit at line 1 column 11"},
        {R"({"Commit":{"tx_id":3,"timestamp":9}}x)", "trailing characters at line 1 column 37"},
        {R"({"Commit":{"tx_id":3,"timestamp":9},)", "expected value at line 1 column 35"},
        {R"({"Commit":{"tx_id":3,"timestamp":9})", "EOF while parsing an object at line 1 column 35"},
        {R"({"Commit":{"tx_id":3,)", "EOF while parsing a value at line 1 column 21"},
        {R"({"Commit":{"tx_id" 3})", "expected `:` at line 1 column 20"},
        {R"({"Commit":{"tx_id":3 "timestamp":9}})", "expected `,` or `}` at line 1 column 22"},
        {R"({"Checkpoint":{"timestamp":1,"active_transactions":3}})",
         "invalid type: integer `3`, expected a sequence at line 1 column 52"},
        {R"({"Checkpoint":{"timestamp":1,"active_transactions":[1,-2]}})",
         "invalid value: integer `-2`, expected u64 at line 1 column 56"},
        {R"({"DeleteNode":{"tx_id":1,"node_id":"abc"}})",
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 40"},
        {R"({"DeleteNode":{"tx_id":1,"node_id":7}})", "invalid type: integer `7`, expected a UUID string at line 1 column 36"},
        {R"({"InsertNode":{"tx_id":1,"node":[]}})", "invalid length 0, expected struct Node with 4 elements at line 1 column 34"},
        {R"({"InsertNode":{"tx_id":1,"node":"n"}})", "invalid type: string \"n\", expected struct Node at line 1 column 35"},
        {R"({"InsertEdge":{"tx_id":1,"edge":true}})", "invalid type: boolean `true`, expected struct Edge at line 1 column 36"},
        {node_head + R"("properties":{},"kind":"class"}}})",
         "unknown variant `class`, expected " + kinds + " at line 1 column " + std::to_string(node_head.size() + 30)},
        {node_head + R"("properties":{},"kind":1}}})", "expected value at line 1 column " + std::to_string(node_head.size() + 24)},
        {node_head + R"("properties":[],"kind":"Class"}}})",
         "invalid type: sequence, expected a map at line 1 column " + std::to_string(node_head.size() + 13)},
        {node_head + R"("properties":{"a":{"b":1}},"kind":"Class"}}})",
         "data did not match any variant of untagged enum PropertyValue at line 1 column " + std::to_string(node_head.size() + 26)},
        {node_head + R"("properties":{"a":{"b":1},"c":2},"kind":"Class"}}})",
         "data did not match any variant of untagged enum PropertyValue at line 1 column " + std::to_string(node_head.size() + 25)},
        {node_head + R"("label":"","properties":{},"kind":"Class"}}})",
         "duplicate field `label` at line 1 column " + std::to_string(node_head.size() + 7)},
        {node_head + R"("properties":{}}}})", "missing field `kind` at line 1 column " + std::to_string(node_head.size() + 16)},
        {"{\n\"Commit\":\n[3]\n}", "invalid length 1, expected struct variant WalRecord::Commit with 2 elements at line 3 column 3"},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed text tells which case failed.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(WalRecordJson, NestingLimitHoldsForWritingAndReading) {
    // Envelope, variant, node and properties take four levels; a value may open 123 more.
    auto nested = [](int levels) {
        // The innermost string opens no level itself, so nested(2) is [["x"]] and adds exactly
        // two.
        PropertyValue v = PropertyValue::string("x");
        for (int i = 0; i < levels; ++i) v = PropertyValue::list({v});
        return v;
    };
    // Four levels plus 123 make 127, the deepest record that both directions must still accept.
    WalRecord rec{wal::InsertNode{1, Node{kId, "", {{"deep", nested(123)}}, NodeKind::Individual}}};
    auto text = rec.to_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(WalRecord::from_json(*text).value(), rec);
    // Changes only the depth of the same record, to 4 + 124 = 128, so the refusal can come from
    // nothing else.
    std::get<wal::InsertNode>(rec.v).node.properties["deep"] = nested(124);
    auto refused = rec.to_json();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Serialization error: JSON serialize error: recursion limit exceeded");
    // Written by hand, the reader refuses the 128th level.
    const std::string deep = R"({"InsertNode":{"tx_id":1,"node":{"id":")" + kIdText +
                             R"(","label":"","properties":{"d":)" + std::string(124, '[') + "1" + std::string(124, ']') +
                             R"(},"kind":"Class"}}})";
    // The writer refuses this depth, so the text is put together by hand to reach the reader's own
    // check.
    const std::string err = read_error(deep);
    // rfind with position 0 can match only at the start, which makes this a prefix test that
    // leaves the column open.
    EXPECT_EQ(err.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << err;
    // A dropped member is skipped without the limit.
    const std::string dropped = R"({"Commit":{"tx_id":3,"junk":)" + std::string(200, '[') + std::string(200, ']') +
                                R"(,"timestamp":9}})";
    // The 200 nested arrays under "junk" go well past the limit, yet the fields on either side of
    // them are still read.
    EXPECT_EQ(WalRecord::from_json(dropped).value(), (WalRecord{wal::Commit{3, 9}}));
}

TEST(WalRecordJson, RandomRecordsRoundTrip) {
    testing::ValueGenerator gen(5);
    for (int i = 0; i < 2000; ++i) {
        // The bound 6 equals the number of kinds listed in ReaderErrorTexts, so a new kind means
        // raising it here too. The ids come from Uuid::new_v4 and not from gen, so they aren't
        // tied to the fixed seed.
        Node node{Uuid::new_v4(), gen.text(), gen.map(), static_cast<NodeKind>(gen.below(6))};
        Edge edge{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4(), gen.text(), gen.map()};
        WalRecord::Variant v;
        switch (gen.below(9)) {
            case 0: v = wal::Begin{gen.rng()(), gen.rng()()}; break;
            case 1: v = wal::InsertNode{gen.rng()(), node}; break;
            case 2: v = wal::UpdateNode{gen.rng()(), node.id, node, Node{node.id, gen.text(), gen.map(), NodeKind::Class}}; break;
            case 3: v = wal::DeleteNode{gen.rng()(), node.id, node}; break;
            case 4: v = wal::InsertEdge{gen.rng()(), edge}; break;
            case 5: v = wal::DeleteEdge{gen.rng()(), edge.id, edge}; break;
            case 6: v = wal::Commit{gen.rng()(), gen.rng()()}; break;
            case 7: v = wal::Abort{gen.rng()()}; break;
            // Takes the one remaining value, 8, and places both ends of the u64 range in the list
            // beside a random number.
            default: v = wal::Checkpoint{gen.rng()(), {gen.rng()(), 0, 18446744073709551615ULL}}; break;
        }
        const WalRecord rec{v};
        const std::string text = rec.to_json().value();
        auto back = WalRecord::from_json(text);
        ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
        // Comparing lengths, not text, lets the members of a property map come back in another
        // order.
        ASSERT_EQ(back->to_json().value().size(), text.size());
        ASSERT_EQ(back->v.index(), rec.v.index());
        if (const auto* n = std::get_if<wal::InsertNode>(&back->v)) {
            // node is still intact here because the variant was built from a copy of it, so it
            // serves as the expected value.
            ASSERT_TRUE(testing::identical(n->node.properties, node.properties)) << text;
            ASSERT_EQ(n->node.label, node.label);
            ASSERT_EQ(n->node.kind, node.kind);
        } else if (const auto* e = std::get_if<wal::DeleteEdge>(&back->v)) {
            ASSERT_TRUE(testing::identical(e->edge.properties, edge.properties)) << text;
            ASSERT_EQ(e->edge.edge_type, edge.edge_type);
        } else if (std::holds_alternative<wal::Begin>(back->v) || std::holds_alternative<wal::Checkpoint>(back->v) ||
                   std::holds_alternative<wal::Commit>(back->v) || std::holds_alternative<wal::Abort>(back->v)) {
            ASSERT_EQ(*back, rec);
        }
    }
}

}  // namespace
}  // namespace vetchdb

namespace vetchdb {
namespace {

TEST(WalRecordJson, TextsThatCouldNotBeReadBackAreRefusedWhenWritten) {
    // C3 opens a two-byte UTF-8 sequence whose second byte is absent here.
    const std::string bad("\xc3", 1);
    const std::string expected =
        "Serialization error: JSON serialize error: text is not valid UTF-8: incomplete utf-8 byte sequence from index 0";
    // Calls error() without checking first, so it suits only records whose writing is refused.
    auto refusal = [](WalRecord::Variant v) { return WalRecord{std::move(v)}.to_json().error().to_string(); };
    EXPECT_EQ(refusal(wal::InsertNode{1, Node{kId, bad, {}, NodeKind::Individual}}), expected);
    EXPECT_EQ(refusal(wal::InsertEdge{1, Edge{kId, kId, kId, bad, {}}}), expected);
    // The name of a property is checked as well as its value.
    EXPECT_EQ(refusal(wal::InsertNode{1, Node{kId, "", {{bad, PropertyValue::null()}}, NodeKind::Individual}}), expected);
    // Puts the bad text inside a list to show that the check reaches nested values. The message
    // still says index 0, so the index counts within the string and not within the record.
    const PropertyValue nested = PropertyValue::list({PropertyValue::string(bad)});
    EXPECT_EQ(refusal(wal::InsertNode{1, Node{kId, "", {{"p", nested}}, NodeKind::Individual}}), expected);
}

}  // namespace
}  // namespace vetchdb
