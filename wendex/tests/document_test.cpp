// Documents: node-area layout, reading values back, owned trees and their JSON conversion.
#include <gtest/gtest.h>

#include <random>

#include "wendex/common/json.hpp"
#include "wendex/schema/document.hpp"
#include "wendex/tests/fault_log.hpp"

namespace wendex {
namespace {

using Bytes = std::vector<std::uint8_t>;

OwnedValue to_owned(const ValueView& v);

// Rebuilds an owned tree from a view by recursing into arrays and objects, so that values read
// from a document can be compared with those that were added. Items are appended as the iterators
// yield them, which keeps order and repeated keys; collecting them in a map would hide a lost
// duplicate.
OwnedValue to_owned(const ValueView& v) {
    switch (v.form()) {
        case ValueView::Form::Array: {
            OwnedValue::ArrayItems items;
            auto it = v.array_iter();
            while (auto e = it.next()) items.push_back(to_owned(*e));
            return OwnedValue::array(std::move(items));
        }
        case ValueView::Form::Object: {
            OwnedValue::ObjectItems items;
            auto it = v.object_iter();
            while (auto p = it.next()) items.emplace_back(std::string(p->first), to_owned(p->second));
            return OwnedValue::object(std::move(items));
        }
        case ValueView::Form::Leaf: break;
    }
    // Arrays and objects have already returned above, so only leaves get here.
    switch (v.leaf_kind()) {
        case LeafKind::Null: return OwnedValue();
        case LeafKind::Str: return OwnedValue::str(std::string(v.as_str()));
        case LeafKind::U64: return OwnedValue::u64(v.as_u64());
        case LeafKind::I64: return OwnedValue::i64(v.as_i64());
        case LeafKind::F64: return OwnedValue::f64(v.as_f64());
        case LeafKind::Date: return OwnedValue::date(v.as_date());
        case LeafKind::Facet: return OwnedValue::facet(std::string(v.as_str()));
        case LeafKind::Bytes: return OwnedValue::bytes({v.as_bytes().begin(), v.as_bytes().end()});
        case LeafKind::IpAddr: return OwnedValue::ip_addr(v.as_ip_addr());
        case LeafKind::Bool: return OwnedValue::boolean(v.as_bool());
        case LeafKind::PreTokStr: return OwnedValue::pre_tok_str(v.as_pre_tok_str());
    }
    return OwnedValue();
}

// Pins the bytes of two string entries. Each string is a VInt length followed by its text: 0xA4 is
// 0x80 + 36 for the uuid and 0x8B is 0x80 + 11 for "hello world", giving 1 + 36 + 1 + 11 = 49
// bytes.
TEST(DocumentLayout, NodeShapeOfAnIndexedGraphNode) {
    const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
    const std::string text = "hello world";
    Document doc;
    doc.add_entry(Field(0), ValueView::str(uuid));
    doc.add_entry(Field(1), ValueView::str(text));
    Bytes expected{0xA4};
    expected.insert(expected.end(), uuid.begin(), uuid.end());
    expected.push_back(0x8B);
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(doc.node_area(), expected);
    EXPECT_EQ(doc.node_area().size(), 49u);
    ASSERT_EQ(doc.raw_entries().size(), 2u);
    // The braces copy each member out first, because EXPECT_EQ takes its arguments by reference
    // and a reference cannot be bound to a member of a packed struct.
    EXPECT_EQ(std::uint16_t{doc.raw_entries()[0].field}, 0);
    EXPECT_EQ(DocValueKind{doc.raw_entries()[0].kind}, DocValueKind::Str);
    EXPECT_EQ(std::uint32_t{doc.raw_entries()[0].number}, 0u);
    EXPECT_EQ(std::uint16_t{doc.raw_entries()[1].field}, 1);
    // For a string, the number is its offset in the node area; the first one takes 1 + 36 bytes,
    // so the second starts at 37.
    EXPECT_EQ(std::uint32_t{doc.raw_entries()[1].number}, 37u);
    // Entries are packed: 7 bytes each, no pointers.
    EXPECT_EQ(sizeof(FieldValueEntry), 7u);
    EXPECT_EQ(doc.entry(1).second.as_str(), text);
}

// Null and booleans live entirely in the address, with true as 1, and leave the node area empty.
// Other values here are appended to the area, children before their parent, so an array's address
// points behind its elements.
TEST(DocumentLayout, LeavesArraysObjects) {
    Document doc;
    EXPECT_EQ(doc.add_value(ValueView::null()), (ValueAddress{DocValueKind::Null, 0}));
    EXPECT_EQ(doc.add_value(ValueView::boolean(true)), (ValueAddress{DocValueKind::Bool, 1}));
    EXPECT_TRUE(doc.node_area().empty());
    const auto arr = OwnedValue::array({OwnedValue::u64(1), OwnedValue::u64(2)});
    EXPECT_EQ(doc.add_value_tree(arr.view()), (ValueAddress{DocValueKind::Array, 16}));
    // The two u64 values take bytes 0 to 15 in little-endian order. The array node starts at 16:
    // 0x84 says that four bytes follow, then comes a kind byte and a VInt offset for each element,
    // 0x80 for offset 0 and 0x88 for offset 8.
    Bytes expected{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x84, 0x02, 0x80, 0x02, 0x88};
    EXPECT_EQ(doc.node_area(), expected);
    const std::size_t before = doc.node_area().size();
    // An empty container still writes one byte, a zero length, so the array takes offset 21 and
    // the object 22. Their order here matters for the expected addresses.
    EXPECT_EQ(doc.add_value_tree(OwnedValue::array({}).view()),
              (ValueAddress{DocValueKind::Array, static_cast<std::uint32_t>(before)}));
    EXPECT_EQ(doc.add_value_tree(OwnedValue::object({}).view()),
              (ValueAddress{DocValueKind::Object, static_cast<std::uint32_t>(before + 1)}));
    EXPECT_EQ(doc.node_area().back(), 0x80);
    EXPECT_EQ(doc.node_area()[before], 0x80);
}

// Addresses are stored as 16 bytes in reverse order: the final 1 of the loopback address comes
// first. The IPv4-mapped address has non-zero bytes in several places, so a partial reversal would
// show, and reading it back must restore the original order.
TEST(DocumentLayout, IpAddressesAndPreTokenizedText) {
    Document doc;
    Ipv6Addr loopback{};
    loopback[15] = 1;
    doc.add_value(ValueView::ip_addr(loopback));
    Bytes expected(16, 0);
    expected[0] = 1;
    EXPECT_EQ(doc.node_area(), expected);
    Document doc2;
    Ipv6Addr mapped{};
    mapped[10] = mapped[11] = 0xFF;
    mapped[12] = 10;
    mapped[15] = 1;
    const auto address = doc2.add_value(ValueView::ip_addr(mapped));
    EXPECT_EQ(doc2.node_area(), (Bytes{1, 0, 0, 10, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(doc2.read_value(address).as_ip_addr(), mapped);

    Document doc3;
    const auto pt = doc3.add_value(ValueView::pre_tok_str(PreTokenizedString{"ab", {}}));
    ASSERT_EQ(doc3.node_area().size(), 26u);
    // Pre-tokenized text is stored as JSON behind a VInt length: the 25 characters below give 0x80
    // + 25 = 0x99, and 26 bytes in all.
    EXPECT_EQ(doc3.node_area()[0], 0x99);
    EXPECT_EQ(std::string(doc3.node_area().begin() + 1, doc3.node_area().end()),
              R"({"text":"ab","tokens":[]})");
    EXPECT_EQ(doc3.read_value(pt).as_pre_tok_str(), (PreTokenizedString{"ab", {}}));
}

// Entries come back in the order they were added, neither grouped nor sorted by field, and one
// field may hold values of different types. The object with "k" twice must keep both members.
TEST(DocumentValues, RepeatedKeysAndFieldsKeepTheirOrder) {
    const auto obj = OwnedValue::object({{"k", OwnedValue::i64(1)}, {"k", OwnedValue::i64(2)}});
    Document doc;
    doc.add_entry(Field(3), ValueView::str("a"));
    doc.add_entry(Field(1), obj.view());
    doc.add_entry(Field(3), ValueView::u64(9));
    const auto entries = doc.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, Field(3));
    EXPECT_EQ(entries[1].first, Field(1));
    EXPECT_EQ(entries[2].first, Field(3));
    EXPECT_EQ(to_owned(entries[1].second), obj);
    EXPECT_EQ(entries[2].second.as_u64(), 9u);
}

// Builds a random value of any kind. Below depth 4 all 13 picks are open; from depth 4 on only the
// 11 leaf kinds remain, which ends the recursion.
OwnedValue random_value(std::mt19937_64& rng, int depth) {
    const int pick = static_cast<int>(rng() % (depth > 3 ? 11 : 13));
    switch (pick) {
        case 0: return OwnedValue();
        case 1: {
            std::string s(rng() % 40, 'x');
            for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
            return OwnedValue::str(s);
        }
        case 2: return OwnedValue::u64(rng());
        case 3: return OwnedValue::i64(static_cast<std::int64_t>(rng()));
        // Results lie between -5000 and about 9286 and are never NaN, which would not compare
        // equal to itself after reading back.
        case 4: return OwnedValue::f64(static_cast<double>(rng() % 100000) / 7.0 - 5000.0);
        case 5: return OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<std::int64_t>(rng())));
        // The explicit length keeps the NUL inside the facet; without it the string would end
        // after "a".
        case 6: return OwnedValue::facet(std::string("a\0bc", 4));
        case 7: {
            // Sizes reach 299, so some lengths are 128 or more and need a second VInt byte, which
            // the strings above, at most 39 long, never do.
            Bytes b(rng() % 300);
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
            return OwnedValue::bytes(b);
        }
        case 8: {
            Ipv6Addr a{};
            for (auto& x : a) x = static_cast<std::uint8_t>(rng());
            return OwnedValue::ip_addr(a);
        }
        case 9: return OwnedValue::boolean(rng() % 2 == 0);
        case 10: {
            tokenizer::Token t;
            t.offset_from = 0;
            t.offset_to = 2;
            t.position = rng() % 10;
            t.text = "hi";
            return OwnedValue::pre_tok_str(PreTokenizedString{"hi there", {t}});
        }
        case 11: {
            OwnedValue::ArrayItems items;
            for (std::size_t i = rng() % 5; i > 0; --i) items.push_back(random_value(rng, depth + 1));
            return OwnedValue::array(std::move(items));
        }
        default: {
            OwnedValue::ObjectItems items;
            for (std::size_t i = rng() % 5; i > 0; --i) {
                // With only three possible keys and up to four members, repeated keys come up
                // often, and four members always contain one.
                items.emplace_back(std::string(1, static_cast<char>('a' + rng() % 3)), random_value(rng, depth + 1));
            }
            return OwnedValue::object(std::move(items));
        }
    }
}

// Adds random entries to a document and compares each one, by position, with the owned value it
// came from. The seed is fixed, so a failure recurs when the same build runs again.
TEST(DocumentValues, RandomTreesReadBackAsAdded) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::pair<Field, OwnedValue>> added;
        Document doc;
        for (std::size_t i = rng() % 6; i > 0; --i) {
            added.emplace_back(Field(static_cast<std::uint32_t>(rng() % 5)), random_value(rng, 0));
            doc.add_entry(added.back().first, added.back().second.view());
        }
        const auto entries = doc.entries();
        // Must stop the test on a mismatch, as the loop indexes both lists with the same counter.
        ASSERT_EQ(entries.size(), added.size());
        for (std::size_t i = 0; i < added.size(); ++i) {
            EXPECT_EQ(entries[i].first, added[i].first);
            EXPECT_EQ(to_owned(entries[i].second), added[i].second);
        }
    }
}

TEST(DocumentDeathTest, FieldIdAboveU16IsAProgramFault) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An entry stores its field id in 16 bits, so 65536 is the first id that does not fit. The log
    // is routed inside the statement because that part runs in the child, and the child's stderr
    // is what gets matched against the message.
    EXPECT_DEATH(
        {
            testing::route_fault_log_to_stderr();
            Document doc;
            doc.add_entry(Field(65536), ValueView::null());
        },
        "support only up to u16::MAX field ids");
}

// Strings that form a full RFC 3339 timestamp become dates, with the zone offset applied, so 01:00
// at +01:00 is instant 0; "2024" stays a string. Integers become i64 where they fit and u64 above
// that, while "1.0" stays a float although its value is whole.
TEST(OwnedValueFromJson, Conversions) {
    const auto conv = [](std::string_view text) { return OwnedValue::from_json(*json::parse(text)).value(); };
    EXPECT_EQ(conv(R"("2024-01-01T00:00:00Z")"),
              OwnedValue::date(DateTime::from_timestamp_nanos(1704067200000000000)));
    EXPECT_EQ(conv(R"("1970-01-01T01:00:00+01:00")"), OwnedValue::date(DateTime::from_timestamp_nanos(0)));
    EXPECT_EQ(conv(R"("1970-01-01T00:00:00.5Z")"), OwnedValue::date(DateTime::from_timestamp_nanos(500000000)));
    EXPECT_EQ(conv(R"("2024")"), OwnedValue::str("2024"));
    EXPECT_EQ(conv(R"("12 apples")"), OwnedValue::str("12 apples"));
    EXPECT_EQ(conv("9223372036854775807"), OwnedValue::i64(INT64_MAX));
    EXPECT_EQ(conv("-1"), OwnedValue::i64(-1));
    EXPECT_EQ(conv("9223372036854775808"), OwnedValue::u64(9223372036854775808ull));
    EXPECT_EQ(conv("1.0"), OwnedValue::f64(1.0));
    EXPECT_EQ(conv("null"), OwnedValue());
    // Outside the nanosecond range: refused, not wrapped onto another instant (also inside
    // arrays and objects).
    for (std::string_view text : {R"("3000-01-01T00:00:00Z")", R"("1600-01-01T00:00:00Z")",
                                  R"(["2262-04-12T00:00:00Z"])", R"({"a": "9999-12-31T23:59:59Z"})"}) {
        // Calls from_json directly, since the helper above unwraps the result and the error is
        // what is wanted here.
        auto refused = OwnedValue::from_json(*json::parse(text));
        ASSERT_FALSE(refused.has_value()) << text;
        EXPECT_EQ(refused.error().to_string(), "The date field has an invalid format");
    }
    // The largest signed 64-bit nanosecond count is still accepted; the refused array above holds
    // a time only minutes later.
    EXPECT_EQ(conv(R"("2262-04-11T23:47:16.854775807Z")"), OwnedValue::date(DateTime::from_timestamp_nanos(INT64_MAX)));
    // A day that does not exist is no timestamp at all, so the text is kept as a string. A real
    // date out of range is an error instead.
    EXPECT_EQ(conv(R"("2024-02-30T00:00:00Z")"), OwnedValue::str("2024-02-30T00:00:00Z"));
    EXPECT_EQ(conv("[true, 1]"), OwnedValue::array({OwnedValue::boolean(true), OwnedValue::i64(1)}));
    // Unlike objects built directly, those from JSON end up with sorted, unique keys, and the last
    // value of a repeated key wins: "b" is 3, not 1.
    EXPECT_EQ(conv(R"({"b": 1, "a": 2, "b": 3})"),
              OwnedValue::object({{"a", OwnedValue::i64(2)}, {"b", OwnedValue::i64(3)}}));
}

}  // namespace
}  // namespace wendex
