// The binary stored-document format: golden bytes, both store versions, every reader error text,
// damaged input and random round trips.
#include <gtest/gtest.h>

#include <random>

#include "wendex/schema/schema.hpp"
#include "wendex/schema/stored_document.hpp"

namespace wendex {
namespace {

using Bytes = std::vector<std::uint8_t>;
using document::StoredValueKind;

// Field ids follow the order of the flags, so schema_with({true, false}) gives a stored field 0
// named f0 and an unstored field 1 named f1. The tests depend on this when they write Field(0) or
// Field(1) directly.
Schema schema_with(std::vector<bool> stored) {
    SchemaBuilder builder;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        TextOptions o;
        o.stored = stored[i];
        builder.add_text_field("f" + std::to_string(i), o);
    }
    return std::move(builder).build();
}

// Uses EXPECT because ASSERT needs a function that returns void. A failed serialization is
// reported, but whatever is in out is still returned.
Bytes value_bytes(const OwnedValue& v) {
    Bytes out;
    EXPECT_TRUE(document::se::serialize_value(v.view(), out));
    return out;
}

// Reads the type code first, then the payload that this code selects. A failure in the first step
// is wrapped by corrupted_value, which gives an unknown code the same prefix as a damaged payload.
// Bytes left over after the value are not checked.
base::Result<OwnedValue, DeserializeError> read_one(const Bytes& bytes, std::uint32_t version = 2) {
    ByteReader reader(bytes);
    auto kind = document::de::read_value_type(reader);
    if (!kind) return base::fail(DeserializeError::corrupted_value(kind.error()));
    return document::de::deserialize_value(reader, *kind, version);
}

// Success becomes "<ok>", which equals none of the expected texts, so input accepted by mistake
// shows up as a plain mismatch instead of a call to error() on a result that has none.
std::string error_text(const Bytes& bytes, std::uint32_t version = 2) {
    auto r = read_one(bytes, version);
    return r ? std::string("<ok>") : r.error().to_string();
}

TEST(StoredDocument, GoldenDocuments) {
    const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
    const Schema schema = schema_with({true, false});
    Document doc;
    doc.add_entry(Field(0), ValueView::str(uuid));
    doc.add_entry(Field(1), ValueView::str("not stored"));
    Bytes out;
    ASSERT_TRUE(document::se::serialize_document(doc, schema, out));
    // The leading 0x81 is the entry count, with seven value bits per byte and 0x80 marking the
    // last byte. It says one, not two, because only stored fields are counted. Then come four
    // bytes of field id, code 0x00 for text and the length 0xA4, which is 0x80 plus 36: 1 + 4 + 1
    // + 1 + 36 = 43 bytes.
    Bytes expected{0x81, 0, 0, 0, 0, 0x00, 0xA4};
    expected.insert(expected.end(), uuid.begin(), uuid.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.size(), 43u);
    const auto back = document::de::deserialize_document(out, 2);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->num_entries(), 1u);
    EXPECT_EQ(back->entry(0).first, Field(0));
    EXPECT_EQ(back->entry(0).second.leaf_kind(), LeafKind::Str);
    EXPECT_EQ(back->entry(0).second.as_str(), uuid);

    // A document with nothing to store still writes its count, so the result is the single byte
    // 0x80 for zero and not an empty buffer.
    Document only_unstored;
    only_unstored.add_entry(Field(1), ValueView::str("x"));
    Bytes empty;
    ASSERT_TRUE(document::se::serialize_document(only_unstored, schema, empty));
    EXPECT_EQ(empty, Bytes{0x80});
}

TEST(StoredDocument, GoldenValues) {
    // Floats are written low byte first after a remapping of their bits: a clear sign bit is set,
    // while a number with the sign bit set has every bit inverted. So 1.0, bits 3FF0000000000000,
    // becomes BFF0000000000000, and -1.0, bits BFF0000000000000, becomes 400FFFFFFFFFFFFF.
    EXPECT_EQ(value_bytes(OwnedValue::f64(1.0)), (Bytes{0x06, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}));
    EXPECT_EQ(value_bytes(OwnedValue::f64(-1.0)), (Bytes{0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}));
    EXPECT_EQ(value_bytes(OwnedValue::f64(0.0)), (Bytes{0x06, 0, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_EQ(value_bytes(OwnedValue::f64(-0.0)), (Bytes{0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
    for (double d : {1.0, -1.0, 0.0, -0.0, 3.25e-300}) {
        const auto back = read_one(value_bytes(OwnedValue::f64(d)));
        ASSERT_TRUE(back);
        // Compared as bits because 0.0 == -0.0 holds for doubles and would hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back->f64_value()), std::bit_cast<std::uint64_t>(d));
    }
    // The count of an object covers keys and values separately, so one pair gives 0x82. The key is
    // a complete text value, 0x00 0x81 0x61, followed by the boolean 0x09 0x01.
    EXPECT_EQ(value_bytes(OwnedValue::object({{"a", OwnedValue::boolean(true)}})),
              (Bytes{0x0D, 0x82, 0x00, 0x81, 0x61, 0x09, 0x01}));
    EXPECT_EQ(value_bytes(OwnedValue::array({})), (Bytes{0x0C, 0x80}));
    EXPECT_EQ(value_bytes(OwnedValue::object({})), (Bytes{0x0D, 0x80}));
    EXPECT_EQ(value_bytes(OwnedValue()), (Bytes{0x0B}));
}

TEST(StoredDocument, PreTokenizedTextTopLevelAndNested) {
    const Schema schema = schema_with({true});
    const PreTokenizedString pts{"ab", {}};
    Document doc;
    doc.add_entry(Field(0), ValueView::pre_tok_str(pts));
    doc.add_entry(Field(0), OwnedValue::array({OwnedValue::pre_tok_str(pts)}).view());
    Bytes out;
    ASSERT_TRUE(document::se::serialize_document(doc, schema, out));
    const std::string json = R"({"text":"ab","tokens":[]})";
    // At the top level the pre-tokenized value is written as plain text, so it loses its tokens
    // and reads back as Str. Inside the array it keeps its kind: 0x07 0x00 announces an extended
    // type, then comes JSON text of 25 bytes, hence 0x99.
    Bytes expected{0x82, 0, 0, 0, 0, 0x00, 0x82, 'a', 'b', 0, 0, 0, 0, 0x0C, 0x81, 0x07, 0x00, 0x99};
    expected.insert(expected.end(), json.begin(), json.end());
    EXPECT_EQ(out, expected);
    const auto back = document::de::deserialize_document(out, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entry(0).second.leaf_kind(), LeafKind::Str);
    auto it = back->entry(1).second.array_iter();
    const auto element = it.next();
    ASSERT_TRUE(element);
    EXPECT_EQ(element->leaf_kind(), LeafKind::PreTokStr);
    EXPECT_EQ(element->as_pre_tok_str(), pts);
}

TEST(StoredDocument, DatesByStoreVersion) {
    // The payload is 1, low byte first. Version 2 takes it as nanoseconds and version 1 as
    // microseconds, so the same bytes must give 1000 nanoseconds there.
    const Bytes date{0x05, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(read_one(date, 2)->date_value().timestamp_nanos(), 1);
    EXPECT_EQ(read_one(date, 1)->date_value().timestamp_nanos(), 1000);
}

TEST(StoredDocument, ReaderErrorTexts) {
    struct Case { Bytes bytes; std::string text; };
    // An object key must be text, so a U64 key gives the type mismatch. 0x85 announces five bytes
    // where only two follow. 0x05 lacks the 0x80 end mark, so the length itself runs off the
    // buffer. C3 28 has the announced length but is not UTF-8. Empty input fails at the type code,
    // a lone 0x07 at the second code.
    const std::vector<Case> cases = {
        {{0x09, 0x02}, "The value could not be read: invalid bool value on deserialization, data corrupted"},
        {{0x0E}, "The value could not be read: No field type is associated with code 14"},
        {{0x07, 0x01}, "The value could not be read: No extended field type is associated with code 1"},
        {{0x0D, 0x82, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B}, "Type Mismatch: Expected String but found U64"},
        {{0x04, 0x85, 'a', 'b'}, "The value could not be read: failed to fill whole buffer"},
        {{0x01, 1, 2, 3}, "The value could not be read: failed to fill whole buffer"},
        {{0x0A, 1, 2, 3}, "The value could not be read: failed to fill whole buffer"},
        {{0x00, 0x05}, "The value could not be read: Reach end of buffer while reading VInt"},
        {{0x00, 0x82, 0xC3, 0x28}, "The value could not be read: stream did not contain valid UTF-8"},
        {{0x07, 0x00, 0x82, '{', '}'}, "The value could not be read: Failed to parse string data as PreTokenizedString."},
        {{}, "The value could not be read: failed to fill whole buffer"},
        {{0x07}, "The value could not be read: failed to fill whole buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.bytes), c.text) << testing::PrintToString(c.bytes);
    // A text whose length runs past the end is damage, never a shorter text.
    EXPECT_EQ(error_text({0x00, 0x85, 'a', 'b'}), "The value could not be read: failed to fill whole buffer");
    EXPECT_EQ(read_one({0x00, 0x82, 'a', 'b'})->text(), "ab");
    // A document whose field id is cut short.
    EXPECT_EQ(document::de::deserialize_document(Bytes{0x81, 0, 0}, 2).error().to_string(),
              "The value could not be read: failed to fill whole buffer");
}

TEST(StoredDocument, LegacyJsonObjects) {
    const std::string json = R"( {"b": [1, "x"], "a": {"c": null}})";
    // 0x08 is followed by JSON text without a length, so the reader has to find the end of the
    // object itself. The 0x0B behind it checks this: only if reading stops right after the last
    // brace is it taken as the null that forms the second array element.
    Bytes bytes{0x0C, 0x82, 0x08};
    bytes.insert(bytes.end(), json.begin(), json.end());
    bytes.push_back(0x0B);
    const auto v = read_one(bytes);
    ASSERT_TRUE(v) << v.error().to_string();
    const auto expected = OwnedValue::array(
        {OwnedValue::object({{"a", OwnedValue::object({{"c", OwnedValue()}})},
                             {"b", OwnedValue::array({OwnedValue::i64(1), OwnedValue::str("x")})}}),
         OwnedValue()});
    EXPECT_EQ(*v, expected);
    // Unterminated or non-object text is refused with the JSON reader's message.
    const auto cut = read_one(Bytes{0x08, '{', '"', 'a', '"'});
    ASSERT_FALSE(cut);
    // Only the kind is checked, which keeps this test independent of the wording of the JSON
    // message.
    EXPECT_EQ(cut.error().kind, DeserializeError::Kind::Custom);
    const auto array = read_one(Bytes{0x08, '[', '1', ']'});
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().kind, DeserializeError::Kind::Custom);
    Bytes deep{0x08};
    for (int i = 0; i < 200; ++i) deep.push_back('{');
    EXPECT_FALSE(read_one(deep));
}

TEST(StoredDocument, DamageTheFormatLeavesOpen) {
    // The count 0x83 is odd: key a, a null as its value, then key b with no value to go with it.
    EXPECT_FALSE(read_one(Bytes{0x0D, 0x83, 0x00, 0x81, 'a', 0x0B, 0x00, 0x81, 'b'}));
    Bytes deep;
    // Each array announces one element, the next array. A reader that recursed without a limit
    // could exhaust the call stack here. The exact text matters, since the input also ends without
    // an innermost value and would fail for that reason too.
    for (int i = 0; i < 100000; ++i) {
        deep.push_back(0x0C);
        deep.push_back(0x81);
    }
    EXPECT_EQ(error_text(deep), "The value could not be read: values nested deeper than 128 levels");
    // A huge announced count does not reserve memory ahead.
    EXPECT_FALSE(read_one(Bytes{0x0C, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 0x0B}));
    // The entry is otherwise complete, with a count of one and a null value, so the field id alone
    // must cause the refusal. Its bytes 00 00 01 00 give 65536 when read low byte first.
    const Bytes big_field{0x81, 0x00, 0x00, 0x01, 0x00, 0x0B};
    EXPECT_FALSE(document::de::deserialize_document(big_field, 2));
}

// Recursion ends because cases 10 and 11, the containers, can be drawn only up to depth 3; deeper
// calls take the remainder by 10 and get a leaf. A root at depth 0 thus has leaves at depth 4 at
// most.
OwnedValue random_value(std::mt19937_64& rng, int depth) {
    switch (rng() % (depth > 3 ? 10 : 12)) {
        case 0: return OwnedValue();
        // Lengths run from 0 to 199, which covers empty texts and both sides of 127, the largest
        // length that fits in one byte of seven value bits.
        case 1: return OwnedValue::str(std::string(rng() % 200, static_cast<char>('a' + rng() % 26)));
        case 2: return OwnedValue::u64(rng());
        case 3: return OwnedValue::i64(static_cast<std::int64_t>(rng()));
        case 4: {
            double d = std::bit_cast<double>(rng());
            // NaN patterns are replaced by 0.5, so this generator says nothing about how NaN is
            // stored. Infinities and negative zero can still occur.
            return OwnedValue::f64(std::isnan(d) ? 0.5 : d);
        }
        case 5: return OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<std::int64_t>(rng())));
        // The explicit length 3 keeps the zero byte; built from the literal alone, the string
        // would end after x.
        case 6: return OwnedValue::facet(std::string("x\0y", 3));
        case 7: {
            Bytes b(rng() % 100);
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
            OwnedValue::ArrayItems items;
            for (std::size_t i = rng() % 4; i > 0; --i) items.push_back(random_value(rng, depth + 1));
            return OwnedValue::array(std::move(items));
        }
        default: {
            OwnedValue::ObjectItems items;
            for (std::size_t i = rng() % 4; i > 0; --i) items.emplace_back("k" + std::to_string(rng() % 3), random_value(rng, depth + 1));
            return OwnedValue::object(std::move(items));
        }
    }
}

// Round trip of random documents, then every truncation and many single-byte corruptions of the
// bytes: reading must give a result or an error, never crash.
TEST(StoredDocument, RandomRoundTripsAndDamagedBytes) {
    const Schema schema = schema_with({true, false, true});
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        Document doc;
        std::vector<std::pair<std::uint32_t, OwnedValue>> stored;
        for (std::size_t i = rng() % 5; i > 0; --i) {
            const auto field = static_cast<std::uint32_t>(rng() % 3);
            OwnedValue v = random_value(rng, 0);
            doc.add_entry(Field(field), v.view());
            // Field 1 is the unstored one, so its values are left out of the expected list. The
            // view is handed to add_entry first because v must not be used once it has been moved
            // from.
            if (field != 1) stored.emplace_back(field, std::move(v));
        }
        Bytes out;
        ASSERT_TRUE(document::se::serialize_document(doc, schema, out));
        const auto back = document::de::deserialize_document(out, 2);
        ASSERT_TRUE(back) << back.error().to_string();
        ASSERT_EQ(back->num_entries(), stored.size());
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(back->entry(i).first.field_id(), stored[i].first);
            Bytes again;
            // Values are compared through their serialized form, which also tells 0.0 from -0.0.
            ASSERT_TRUE(document::se::serialize_value(back->entry(i).second, again));
            EXPECT_EQ(again, value_bytes(stored[i].second));
        }
        // Covers every proper prefix, from no bytes at all to all but the last one.
        for (std::size_t cut = 0; cut < out.size(); ++cut) {
            (void)document::de::deserialize_document(std::span(out).first(cut), 2);
        }
        // Each pass damages one byte of a new copy, so changes do not add up. Reading as version 1
        // also sends dates through the microsecond conversion, which the round trip above does not
        // use. The check for empty protects the remainder by damaged.size() from a zero divisor.
        for (int k = 0; k < 20 && !out.empty(); ++k) {
            Bytes damaged = out;
            damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
            (void)document::de::deserialize_document(damaged, 1);
        }
    }
}

}  // namespace
}  // namespace wendex
