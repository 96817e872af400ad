// Key layouts byte for byte, the ordering they promise, and the older layout's node keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "storage/keys.hpp"
#include "storage/storage.hpp"

namespace vetchdb::storage {
namespace {

// Turns pairs of hex digits into bytes so expected keys can be spelled out. Spaces are layout only
// and belong between pairs: "72 00 6e6d" gives the four bytes 72 00 6e 6d. A pair that starts with
// a non-hex character makes std::stoi throw, which fails the test using it.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') { ++i; continue; }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The parse results are dereferenced unchecked, so these literals must stay valid UUIDs. kB is kA
// with its bytes reversed, so swapping the two in a key changes the expected bytes.
const Uuid kA = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
const Uuid kB = *Uuid::parse("ffeeddcc-bbaa-9988-7766-554433221100");
const Uuid kE = *Uuid::parse("0f0e0d0c-0b0a-0908-0706-050403020100");
// The same three ids without hyphens, for layouts that store the raw 16 bytes. Each must change
// together with its Uuid above.
constexpr std::string_view kAHex = "00112233445566778899aabbccddeeff";
constexpr std::string_view kBHex = "ffeeddccbbaa99887766554433221100";
constexpr std::string_view kEHex = "0f0e0d0c0b0a09080706050403020100";

TEST(KeyLayouts, ByteForByte) {
    struct Case { const char* what; Bytes actual; Bytes expected; };
    // Binary numbers are big-endian: version 0x0102 ends in 01 02 and timestamp 40 in 28. Textual
    // edge versions are padded to 20 digits, the width of UINT64_MAX, so text order matches
    // numeric order. Property keys hold a two-byte name length, the name, a type tag and the
    // value. Integers have the sign bit flipped, so 5 becomes 80..05 and -1 becomes 7f..ff.
    // Non-negative floats flip the sign bit too (1.0: 3ff0.. to bff0..), while negative ones
    // invert every bit (-1.0: bff0.. to 400f..).
    Case cases[] = {
        {"node", node_key(kA), hex(std::string("6e") + std::string(kAHex))},
        {"edge", edge_key(kA), to_bytes("00112233-4455-6677-8899-aabbccddeeff")},
        {"version", version_key(kA, 0x0102), hex("76" + std::string(kAHex) + "0000000000000102")},
        {"current", current_version_key(kA), hex("63" + std::string(kAHex))},
        {"version list", version_list_key(kA), hex("6c" + std::string(kAHex))},
        {"edge version 1", versioned_edge_key(kA, 1),
         to_bytes("00112233-4455-6677-8899-aabbccddeeff:v00000000000000000001")},
        {"edge version 1234", versioned_edge_key(kE, 1234),
         to_bytes("0f0e0d0c-0b0a-0908-0706-050403020100:v00000000000000001234")},
        {"last edge version", versioned_edge_key(kB, UINT64_MAX),
         to_bytes("ffeeddcc-bbaa-9988-7766-554433221100:v18446744073709551615")},
        {"adjacency out", adjacency_key(Direction::Outgoing, kA, 7, kB, kE),
         hex("4f" + std::string(kAHex) + "00000007" + std::string(kBHex) + std::string(kEHex))},
        {"adjacency in", adjacency_key(Direction::Incoming, kB, 7, kA, kE),
         hex("49" + std::string(kBHex) + "00000007" + std::string(kAHex) + std::string(kEHex))},
        {"timestamp", timestamp_key(40, kA, 3),
         hex("74" "0000000000000028" + std::string(kAHex) + "0000000000000003")},
        {"meta", meta_key("next_tx_id"), to_bytes("mnext_tx_id")},
        {"empty meta", meta_key(""), hex("6d")},
        {"node embedding", node_embedding_key(kA, "m:1"), to_bytes("00112233-4455-6677-8899-aabbccddeeff:m:1")},
        {"edge embedding", edge_embedding_key(kA, "m"), to_bytes("e:00112233-4455-6677-8899-aabbccddeeff:m")},
        {"path reference", path_reference_key("r", "nm", "em").value(), hex("72 00 6e6d 00 656d")},
        {"age Int 5", *prop_index_key("age", PropertyValue::integer(5)), hex("0003616765 02 8000000000000005")},
        {"age Int -1", *prop_index_key("age", PropertyValue::integer(-1)), hex("0003616765 02 7fffffffffffffff")},
        {"age Float 1.0", *prop_index_key("age", PropertyValue::floating(1.0)), hex("0003616765 03 bff0000000000000")},
        {"age Float -1.0", *prop_index_key("age", PropertyValue::floating(-1.0)), hex("0003616765 03 400fffffffffffff")},
        {"age Bool true", *prop_index_key("age", PropertyValue::boolean(true)), hex("0003616765 01 01")},
        {"age Null", *prop_index_key("age", PropertyValue::null()), hex("0003616765 00")},
        {"empty name and string", *prop_index_key("", PropertyValue::string("")), hex("0000 04")},
    };
    for (auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
    // By the layouts above these are 17, 25, 53 and 33 bytes; the adjacency key is 1 + 16 + 4 + 16
    // + 16.
    EXPECT_EQ(node_key(kA).size(), kNodeKeyLen);
    EXPECT_EQ(version_key(kA, 1).size(), kVersionKeyLen);
    EXPECT_EQ(adjacency_key(Direction::Outgoing, kA, 1, kB, kE).size(), kAdjacencyKeyLen);
    EXPECT_EQ(timestamp_key(1, kA, 1).size(), kTimestampKeyLen);
}

TEST(KeyLayouts, PropertyKeysSortInValueOrderAndCanonicaliseFloats) {
    // Dereferences the result, so it suits only indexable values; the refusals below call
    // prop_index_key directly.
    auto key = [](const PropertyValue& v) { return *prop_index_key("p", v); };
    std::vector<Bytes> ints = {key(PropertyValue::integer(INT64_MIN)), key(PropertyValue::integer(-1)),
                               key(PropertyValue::integer(0)), key(PropertyValue::integer(1)),
                               key(PropertyValue::integer(INT64_MAX))};
    EXPECT_TRUE(std::is_sorted(ints.begin(), ints.end()));
    // Inverting negatives puts larger magnitudes first: -2.5 encodes as 3ffb.., below 400f.. for
    // -1.0. NaN has to land after positive infinity.
    std::vector<Bytes> floats = {key(PropertyValue::floating(-INFINITY)), key(PropertyValue::floating(-2.5)),
                                 key(PropertyValue::floating(-1.0)), key(PropertyValue::floating(0.0)),
                                 key(PropertyValue::floating(3.0)), key(PropertyValue::floating(INFINITY)),
                                 key(PropertyValue::floating(NAN))};
    EXPECT_TRUE(std::is_sorted(floats.begin(), floats.end()));
    // Encoded from its raw bits, -0.0 would give 7fff.. and 0.0 would give 8000.., so equal values
    // would get different keys.
    EXPECT_EQ(key(PropertyValue::floating(-0.0)), key(PropertyValue::floating(0.0)));
    // NaNs differing in sign and payload must share one key; raw bits with the sign set would sort
    // below negative infinity.
    EXPECT_EQ(key(PropertyValue::floating(std::nan("1"))), key(PropertyValue::floating(-std::nan("2"))));
    // The type tag (02 against 03) keeps numerically equal values of different types apart.
    EXPECT_NE(key(PropertyValue::integer(5)), key(PropertyValue::floating(5.0)));
    EXPECT_LT(key(PropertyValue::boolean(false)), key(PropertyValue::boolean(true)));
    EXPECT_FALSE(prop_index_key("p", PropertyValue::list({})).has_value());
    EXPECT_FALSE(prop_index_key("p", PropertyValue::bytes({1})).has_value());
    EXPECT_FALSE(prop_index_key("p", PropertyValue::object({})).has_value());
    // The name length has two bytes, so 65535 is the longest name that fits; 65536 would wrap to
    // 0000.
    EXPECT_FALSE(prop_index_key(std::string(65536, 'x'), PropertyValue::integer(1)).has_value());
    EXPECT_TRUE(prop_index_key(std::string(65535, 'x'), PropertyValue::integer(1)).has_value());
}

TEST(KeyLayouts, PathReferenceNamesWithZeroBytesAreRefused) {
    using namespace std::string_view_literals;
    // "a\0b" + "c" and "a" + "b\0c" would otherwise share one key.
    EXPECT_FALSE(path_reference_key("a\0b"sv, "c", "d").has_value());
    EXPECT_FALSE(path_reference_key("a", "b\0c"sv, "d").has_value());
    // The sv suffix keeps the zero byte: as a plain C string this argument would be read as empty.
    auto err = path_reference_key("a", "b", "\0"sv).error();
    EXPECT_EQ(err.to_string(), "path reference names and model names cannot contain a zero byte");
}

TEST(KeyLayouts, MalformedKeyMessage) {
    // The message gives the byte count and each byte as two hex digits, so 0a keeps its leading
    // zero.
    EXPECT_EQ(malformed_key("indexes", hex("740a")).to_string(),
              "Storage error: clave malformada en el keyspace indexes (2 bytes: [74, 0a])");
}

TEST(LegacyNodeKeys, Classification) {
    using Kind = LegacyNodeKey::Kind;
    const std::string id = "00112233-4455-6677-8899-aabbccddeeff";
    struct Case { std::string key; Kind kind; std::uint64_t version; };
    // A version needs at least one digit and nothing after the digits. Leading zeros are accepted,
    // so a 22-digit spelling of UINT64_MAX still parses, but one more than that maximum is
    // Unrecognized instead of wrapping to 0.
    Case cases[] = {
        {"node:" + id, Kind::Record, 0},
        {"node:" + id + ":current", Kind::Current, 0},
        {"node:" + id + ":versions", Kind::Versions, 0},
        {"node:" + id + ":v12", Kind::Version, 12},
        {"node:" + id + ":v0018446744073709551615", Kind::Version, UINT64_MAX},
        {"node:" + id + ":v18446744073709551616", Kind::Unrecognized, 0},
        {"node:" + id + ":v", Kind::Unrecognized, 0},
        {"node:" + id + ":v1a", Kind::Unrecognized, 0},
        {"node:" + id + ":", Kind::Unrecognized, 0},
        {"nodes:" + id, Kind::Unrecognized, 0},
        {"node:not-a-uuid", Kind::Unrecognized, 0},
        {"node", Kind::Unrecognized, 0},
    };
    for (auto& c : cases) {
        auto parsed = parse_legacy_node_key(to_bytes(c.key));
        EXPECT_EQ(parsed.kind, c.kind) << c.key;
        // The id is compared only for recognised keys, since some rejected rows contain no valid
        // UUID.
        if (c.kind != Kind::Unrecognized) {
            EXPECT_EQ(parsed.id, kA) << c.key;
        }
        // Checked for every row: a rejected key must report version 0, even "v1a", whose first
        // digit alone would read as 1.
        EXPECT_EQ(parsed.version, c.version) << c.key;
    }
    // Built from raw bytes because 0xFF never occurs in valid UTF-8; such a key is classified as
    // Unrecognized like other bad input.
    EXPECT_EQ(parse_legacy_node_key(Bytes{'n', 'o', 'd', 'e', ':', 0xFF}).kind, Kind::Unrecognized);
}

}  // namespace
}  // namespace vetchdb::storage
