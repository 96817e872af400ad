// Versioned records, embedding records and stored id lists: golden bytes, map forms, and
// decoder failure texts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "storage/records/embedding.hpp"
#include "storage/records/id_lists.hpp"
#include "storage/records/msgpack_fields.hpp"
#include "storage/records/versioned.hpp"

namespace vetchdb {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Uuid kId = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
const std::string kPrefix = "Serialization error: MessagePack deserialize error: ";

// A short string packs its length into the marker, which holds for up to 31 bytes. "valid_from"
// has 10, so it starts with AA.
Bytes str(std::string_view s) {
    Bytes b{static_cast<std::uint8_t>(0xA0 | s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
// 18 bytes in all: marker C4, length 10 and the id. Behind a one-byte array header the next field
// therefore starts at offset 19, which several tests below index directly.
Bytes bin16(const Uuid& id) {
    Bytes b{0xC4, 0x10};
    b.insert(b.end(), id.bytes.begin(), id.bytes.end());
    return b;
}
// Joins the pieces in order. A braced piece such as {0x97} is a list of one byte, not a size,
// since a vector prefers its initializer-list constructor.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Must stay below kId: objects in one source file are initialised in the order they are defined,
// and both records copy the id.
const Node kNode{kId, "", {}, NodeKind::Individual};
const Edge kEdge{kId, kId, kId, "", {}};
Bytes node_bytes() { return kNode.to_msgpack().value(); }
Bytes edge_bytes() { return kEdge.to_msgpack().value(); }

// Records are encoded into a buffer each thread keeps, then copied out: each comes in a buffer
// of exactly its own bytes (the bytes a buffer grown from empty gets), also right after a
// record far larger than the kept buffer and after one refused part way through.
TEST(RecordBuffers, EveryRecordComesInABufferOfItsOwnSize) {
    // Wraps a string in the given number of lists: nested(2) is [["x"]].
    auto nested = [](int levels) {
        PropertyValue v = PropertyValue::string("x");
        for (int i = 0; i < levels; ++i) v = PropertyValue::list({v});
        return v;
    };
    const Node small{kId, "Item", {{"key", PropertyValue::integer(7)}, {"grp", PropertyValue::string("g7")}},
                     NodeKind::Individual};
    // A 200,000-byte text forces a record far larger than its neighbours, so spare capacity
    // carried over from it would show in the next case.
    const Node large{kId, "Item", {{"text", PropertyValue::string(std::string(200'000, 'a'))}}, NodeKind::Individual};
    // 1022 nested lists inside a property are more than the encoder takes, so this record must be
    // refused.
    const Node refused{kId, "", {{"deep", nested(1022)}}, NodeKind::Individual};
    const Edge edge{kId, kId, kId, "LINK", {{"w", PropertyValue::floating(0.5)}}};
    const std::uint64_t versions[] = {1, 2, 300, 70'000};
    // Builds the expected bytes in a new buffer, apart from the one the encoders keep per thread,
    // and checks that the writer reported success.
    auto grown = [](auto&& write) {
        msgpack::Buffer out;
        EXPECT_TRUE(write(out).has_value());
        return out;
    };
    // A version record: id, version, timestamp, the record, then three numbers written as
    // optional ones (each version kind has one that is never absent, written the same way).
    auto version_bytes = [&](std::uint64_t version, std::uint64_t timestamp, auto&& write_record,
                             std::array<std::optional<std::uint64_t>, 3> tail) {
        // The record's result is kept while the tail is written and returned last, so grown()
        // still sees a refusal by the nested writer.
        return grown([&](msgpack::Buffer& o) {
            msgpack::write_array_header(o, 7);
            records::write_uuid(o, kId);
            msgpack::write_uint(o, version);
            msgpack::write_uint(o, timestamp);
            auto written = write_record(o);
            for (const auto& v : tail) records::write_opt_u64(o, v);
            return written;
        });
    };
    struct Case {
        const char* name;
        std::function<base::Result<msgpack::Buffer, DbError>()> encode;
        std::function<msgpack::Buffer()> expected;  // empty: refused
    };
    // The order matters. The cases run one after another on one thread, so "node after a large
    // one" and "node after a refused one" meet the kept buffer as the case before left it. Sorting
    // or splitting the list would take away what they test.
    const std::vector<Case> cases = {
        {"node", [&] { return small.to_msgpack(); },
         [&] { return grown([&](msgpack::Buffer& o) { return records::write_node(o, small, 0); }); }},
        {"large node", [&] { return large.to_msgpack(); },
         [&] { return grown([&](msgpack::Buffer& o) { return records::write_node(o, large, 0); }); }},
        {"node after a large one", [&] { return small.to_msgpack(); },
         [&] { return grown([&](msgpack::Buffer& o) { return records::write_node(o, small, 0); }); }},
        {"refused node", [&] { return refused.to_msgpack(); }, nullptr},
        {"node after a refused one", [&] { return small.to_msgpack(); },
         [&] { return grown([&](msgpack::Buffer& o) { return records::write_node(o, small, 0); }); }},
        {"edge", [&] { return edge.to_msgpack(); },
         [&] { return grown([&](msgpack::Buffer& o) { return records::write_edge(o, edge, 0); }); }},
        {"node version", [&] { return VersionedNode::encode(kId, 3, 9, small, 2, 9, std::nullopt); },
         [&] {
             // Inside a version the record is written with 1 as its last argument, where a record
             // on its own gets 0. The tail is prev_version 2, valid_from 9 and no valid_to.
             return version_bytes(3, 9, [&](msgpack::Buffer& o) { return records::write_node(o, small, 1); },
                                  {2, 9, std::nullopt});
         }},
        {"edge version", [&] { return VersionedEdge::encode(kId, 1, 4, edge, 4, 8, std::nullopt); },
         [&] {
             // The edge's tail runs valid_from 4, valid_to 8 and no prev_version, the order its
             // encode() takes them in.
             return version_bytes(1, 4, [&](msgpack::Buffer& o) { return records::write_edge(o, edge, 1); },
                                  {4, 8, std::nullopt});
         }},
        {"version list", [&] { return base::Result<msgpack::Buffer, DbError>(storage::encode_u64_list(versions)); },
         [&] {
             // Four numbers of growing width: 1 header byte, then 1, 1, 3 and 5 bytes, 11 in all.
             msgpack::Buffer o;
             msgpack::write_array_header(o, 4);
             for (auto v : versions) msgpack::write_uint(o, v);
             return o;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = c.encode();
        // An empty std::function tests as false and marks the case that has to be refused, so
        // there are no bytes to compare.
        if (!c.expected) {
            EXPECT_FALSE(bytes.has_value());
            continue;
        }
        ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
        EXPECT_EQ(*bytes, c.expected());
        // Equal bytes are not enough: a copy that took over the kept buffer's capacity would hold
        // on to memory far beyond a small record's size.
        EXPECT_EQ(bytes->capacity(), bytes->size());
    }
}

TEST(VersionedCodec, GoldenBytesAndTails) {
    VersionedNode v{kId, 1, 5, kNode, std::nullopt, 5, std::nullopt};
    const Bytes bytes = v.to_msgpack().value();
    // 97 is a list of seven. Absent optionals are written as nil (C0) rather than left out, so the
    // tail always has three entries, here prev_version, valid_from and valid_to.
    EXPECT_EQ(bytes, cat({{0x97}, bin16(kId), {0x01, 0x05}, node_bytes(), {0xC0, 0x05, 0xC0}}));
    EXPECT_EQ(VersionedNode::from_msgpack(bytes).value(), v);

    VersionedEdge e{kId, 1, 5, kEdge, 5, std::nullopt, std::nullopt};
    // An edge version ends in valid_from, valid_to, prev_version. With the same values as the node
    // version above, the tail is 05 C0 C0 and not C0 05 C0.
    EXPECT_EQ(e.to_msgpack().value(), cat({{0x97}, bin16(kId), {0x01, 0x05}, edge_bytes(), {0x05, 0xC0, 0xC0}}));
    e.valid_to = 9;
    const Bytes deleted = e.to_msgpack().value();
    // Setting valid_to changes the middle byte of the three, which pins the edge's field order.
    EXPECT_EQ(Bytes(deleted.end() - 3, deleted.end()), (Bytes{0x05, 0x09, 0xC0}));
    EXPECT_EQ(VersionedEdge::from_msgpack(deleted).value(), e);
    // The same values in a node version: nil (prev_version), valid_from, valid_to.
    v.valid_to = 9;
    const Bytes closed = v.to_msgpack().value();
    EXPECT_EQ(Bytes(closed.end() - 3, closed.end()), (Bytes{0xC0, 0x05, 0x09}));

    struct Width {
        std::uint64_t n;
        Bytes bytes;
    };
    // Each number must take its shortest form: 127 is the last to fit in one byte, 128 needs CC,
    // 65536 is the first to need CE and 2^32 the first to need CF.
    for (const auto& w : {Width{127, {0x7F}}, Width{128, {0xCC, 0x80}}, Width{65536, {0xCE, 0, 1, 0, 0}},
                          Width{4294967296ULL, {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}}}) {
        VersionedNode x{kId, w.n, 1, kNode, std::nullopt, 1, std::nullopt};
        const Bytes b = x.to_msgpack().value();
        // Offset 19 is the version: 1 byte of list header, 2 of binary header and 16 of id come
        // before it.
        EXPECT_EQ(Bytes(b.begin() + 19, b.begin() + 19 + static_cast<long>(w.bytes.size())), w.bytes) << w.n;
        EXPECT_EQ(VersionedNode::from_msgpack(b).value(), x);
    }
    // v now has valid_from 5 and valid_to 9, set above. The start is included and the end is not,
    // so 5 and 8 are visible and 4 and 9 are not.
    EXPECT_TRUE(v.visible_at(5));
    EXPECT_TRUE(v.visible_at(8));
    EXPECT_FALSE(v.visible_at(9));
    EXPECT_FALSE(v.visible_at(4));
}

TEST(VersionedCodec, MapFormAndFailures) {
    const VersionedNode expected{kId, 2, 7, kNode, std::nullopt, 7, std::nullopt};
    // Five named pairs (85). prev_version and valid_to are left out and must decode as absent.
    const Bytes required = cat({{0x85}, str("id"), bin16(kId), str("version"), {0x02}, str("timestamp"), {0x07},
                                str("node_data"), node_bytes(), str("valid_from"), {0x07}});
    EXPECT_EQ(VersionedNode::from_msgpack(required).value(), expected);
    // An unknown key comes first, with the nested value [nil, true, {1: 2}]. The decoder has to
    // skip all of it; stopping inside would make it take a leftover byte for the next key.
    const Bytes with_extra = cat({{0x86}, str("zz"), {0x93, 0xC0, 0xC3, 0x81, 0x01, 0x02}, str("id"), bin16(kId),
                                  str("version"), {0x02}, str("timestamp"), {0x07}, str("node_data"), node_bytes(),
                                  str("valid_from"), {0x07}});
    EXPECT_EQ(VersionedNode::from_msgpack(with_extra).value(), expected);
    // A map whose keys are field positions, from 6 down to 0: valid_to nil, valid_from 7,
    // prev_version nil, the node, timestamp 7, version 2 and the id. The version is written as a
    // signed byte (D0 02), which is fine for a u64 as long as it is not negative.
    const Bytes positional = cat({{0x87, 0x06, 0xC0, 0x05, 0x07, 0x04, 0xC0, 0x03}, node_bytes(),
                                  {0x02, 0x07, 0x01, 0xD0, 0x02, 0x00}, bin16(kId)});
    EXPECT_EQ(VersionedNode::from_msgpack(positional).value(), expected);

    auto err = [](const Bytes& b) { return VersionedNode::from_msgpack(b).error().to_string(); };
    // Six elements, all present, so the decoder reports the length when it looks for the seventh.
    const Bytes six = cat({{0x96}, bin16(kId), {0x01, 0x05}, node_bytes(), {0xC0, 0x05}});
    EXPECT_EQ(err(six), kPrefix + "invalid length 6, expected struct VersionedNode with 7 elements");
    // All seven fields read well and one element is left over, which gives a different message
    // from a list that is too short.
    const Bytes eight = cat({{0x98}, bin16(kId), {0x01, 0x05}, node_bytes(), {0xC0, 0x05, 0xC0, 0xC0}});
    EXPECT_EQ(err(eight), kPrefix + "array had incorrect length, expected 7");
    // FF is the one-byte form of -1. It stands where the version goes, and the message names the
    // value rather than the type.
    const Bytes negative = cat({{0x97}, bin16(kId), {0xFF, 0x05}, node_bytes(), {0xC0, 0x05, 0xC0}});
    EXPECT_EQ(err(negative), kPrefix + "invalid value: integer `-1`, expected u64");
    // CB and 3FF0... is the double 1.0. A whole number in floating form is still refused, and the
    // bytes may stop here because the version is judged before anything after it is read.
    const Bytes as_float = cat({{0x97}, bin16(kId), {0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(err(as_float), kPrefix + "invalid type: floating point `1.0`, expected u64");
    const Bytes as_nil = cat({{0x97}, bin16(kId), {0xC0}});
    EXPECT_EQ(err(as_nil), kPrefix + "invalid type: unit value, expected u64");
    // valid_from is required, unlike prev_version and valid_to, which the map form above left out.
    const Bytes no_valid_from = cat({{0x84}, str("id"), bin16(kId), str("version"), {0x02}, str("timestamp"), {0x07},
                                     str("node_data"), node_bytes()});
    EXPECT_EQ(err(no_valid_from), kPrefix + "missing field `valid_from`");
    EXPECT_EQ(err({}), kPrefix + "IO error while reading marker: failed to fill whole buffer");
    // An empty binary value is read as a list with no elements, so the complaint is about length
    // and not about type.
    EXPECT_EQ(err({0xC4, 0x00}), kPrefix + "invalid length 0, expected struct VersionedNode with 7 elements");
    EXPECT_EQ(err({0xA1, 'x'}), kPrefix + "invalid type: string \"x\", expected struct VersionedNode");
    // The header promises six elements but nothing follows. Reading the first one fails before the
    // wrong count is noticed, so the end-of-input text wins.
    EXPECT_EQ(VersionedEdge::from_msgpack(Bytes{0x96}).error().to_string(),
              kPrefix + "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(VersionedEdge::from_msgpack(Bytes{0x03}).error().to_string(),
              kPrefix + "invalid type: integer `3`, expected struct VersionedEdge");
    // Trailing bytes are ignored; the nested node keeps its own messages.
    Bytes trailing = expected.to_msgpack().value();
    // C1 is a byte MessagePack leaves unused, so a decoder that read on after the seventh field
    // would fail on it.
    trailing.push_back(0xC1);
    EXPECT_EQ(VersionedNode::from_msgpack(trailing).value(), expected);
    // The nested node's header says three elements and the input ends there, so the error comes
    // from inside the node.
    const Bytes bad_node = cat({{0x97}, bin16(kId), {0x01, 0x05, 0x93}});
    EXPECT_EQ(err(bad_node), kPrefix + "IO error while reading marker: failed to fill whole buffer");
}

TEST(EmbeddingCodec, GoldenBytesAndSharedLayout) {
    const Embedding e = Embedding::make(kId, {1.0f, -2.5f}, "m");
    // Two floats in a list (92), each CA and four bytes with the high byte first: 1.0 is 3F800000
    // and -2.5 is C0200000. The last byte is the version, which make() sets to 1.
    const Bytes expected = cat({{0x94}, bin16(kId), {0x92, 0xCA, 0x3F, 0x80, 0x00, 0x00, 0xCA, 0xC0, 0x20, 0x00, 0x00},
                                str("m"), {0x01}});
    EXPECT_EQ(e.to_msgpack().value(), expected);
    EXPECT_EQ(Embedding::from_msgpack(expected).value(), e);
    // An edge embedding with the same values has the same bytes, so the stored form does not tell
    // which of the two kinds it holds. The caller must know.
    const EdgeEmbedding ee{kId, {1.0f, -2.5f}, "m", 1};
    EXPECT_EQ(ee.to_msgpack().value(), expected);
    EXPECT_EQ(EdgeEmbedding::from_msgpack(expected).value(), ee);

    // 15 elements are the most a one-byte list header can count (9F). The sixteenth turns it into
    // DC with a two-byte count.
    Embedding sized = Embedding::make(kId, std::vector<float>(15, 0.5f), "m");
    EXPECT_EQ(sized.to_msgpack().value()[19], 0x9F);
    sized.vector.push_back(1.0f);
    const Bytes sixteen = sized.to_msgpack().value();
    EXPECT_EQ(Bytes(sixteen.begin() + 19, sixteen.begin() + 22), (Bytes{0xDC, 0x00, 0x10}));
    const Embedding empty = Embedding::make(kId, {}, "");
    EXPECT_EQ(empty.to_msgpack().value()[19], 0x90);
    EXPECT_EQ(Embedding::from_msgpack(empty.to_msgpack().value()).value(), empty);
    // The whole-record comparison below passes because the type's == treats NaN as equal to
    // itself, which plain float comparison would not.
    const Embedding with_nan = Embedding::make(kId, {1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f}, "m");
    const Embedding nan_back = Embedding::from_msgpack(with_nan.to_msgpack().value()).value();
    EXPECT_TRUE(std::isnan(nan_back.vector[1]));
    EXPECT_EQ(nan_back, with_nan);

    PathReferenceEmbedding ref{"r", "nm", "em", {0.25f}, 1700000000};
    const Bytes rb = ref.to_msgpack().value();
    // 0.25 is 3E800000, and 1700000000 is 65 53 F1 00, which needs the four-byte form CE.
    EXPECT_EQ(rb, cat({{0x95}, str("r"), str("nm"), str("em"), {0x91, 0xCA, 0x3E, 0x80, 0, 0},
                       {0xCE, 0x65, 0x53, 0xF1, 0x00}}));
    EXPECT_EQ(PathReferenceEmbedding::from_msgpack(rb).value(), ref);
}

TEST(EmbeddingCodec, LenientVectorsAndFailures) {
    // The vector holds doubles: the first is the double nearest 0.1, the second is -0.0.
    const Bytes f64s = cat({{0x94}, bin16(kId), {0x92, 0xCB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A,
                                                 0xCB, 0x80, 0, 0, 0, 0, 0, 0, 0},
                            str("m"), {0x01}});
    const Embedding narrowed = Embedding::from_msgpack(f64s).value();
    EXPECT_EQ(narrowed.vector[0], 0.1f);
    // Tested by its sign bit because -0.0 == 0.0 is true, so an ordinary comparison would miss a
    // lost sign.
    EXPECT_TRUE(std::signbit(narrowed.vector[1]));
    // The same small integers in three encodings: one byte, signed byte (D0) and two-byte unsigned
    // (CD). Each is turned into a float.
    const Bytes ints = cat({{0x94}, bin16(kId), {0x93, 0x01, 0xD0, 0x02, 0xCD, 0x00, 0x03}, str("m"), {0x01}});
    EXPECT_EQ(Embedding::from_msgpack(ints).value().vector, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    // A binary value serves as a list of unsigned bytes, so FF becomes 255 and not -1.
    const Bytes bin = cat({{0x94}, bin16(kId), {0xC4, 0x02, 0x00, 0xFF}, str("m"), {0x01}});
    EXPECT_EQ(Embedding::from_msgpack(bin).value().vector, (std::vector<float>{0.0f, 255.0f}));

    auto err = [](const Bytes& b) { return Embedding::from_msgpack(b).error().to_string(); };
    EXPECT_EQ(err(cat({{0x83}, str("node_id"), bin16(kId), str("vector"), {0x90}, str("model"), str("m")})),
              kPrefix + "missing field `version`");
    // 2^32 is one more than the version can hold and must be refused, not cut down to 0. The next
    // check takes 4294967295, the largest that fits.
    EXPECT_EQ(err(cat({{0x94}, bin16(kId), {0x90}, str("m"), {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}})),
              kPrefix + "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(Embedding::from_msgpack(cat({{0x94}, bin16(kId), {0x90}, str("m"), {0xCE, 0xFF, 0xFF, 0xFF, 0xFF}}))
                  .value()
                  .version,
              4294967295u);
    // Integers and doubles are converted to float, but nil and booleans are not.
    EXPECT_EQ(err(cat({{0x94}, bin16(kId), {0x91, 0xC0}})), kPrefix + "invalid type: unit value, expected f32");
    EXPECT_EQ(err(cat({{0x94}, bin16(kId), {0x91, 0xC3}})), kPrefix + "invalid type: boolean `true`, expected f32");
    EXPECT_EQ(err(cat({{0x93}, bin16(kId), {0x90}, str("m")})),
              kPrefix + "invalid length 3, expected struct Embedding with 4 elements");
    EXPECT_EQ(EdgeEmbedding::from_msgpack(Bytes{0xC0}).error().to_string(),
              kPrefix + "invalid type: unit value, expected struct EdgeEmbedding");
    EXPECT_EQ(PathReferenceEmbedding::from_msgpack(Bytes{0x94}).error().to_string(),
              kPrefix + "IO error while reading marker: failed to fill whole buffer");
    // All four promised fields are there, so the missing fifth is reported as a length. With the
    // header alone, as above, the input simply ends.
    EXPECT_EQ(PathReferenceEmbedding::from_msgpack(cat({{0x94}, str("r"), str("a"), str("b"), {0x90}})).error().to_string(),
              kPrefix + "invalid length 4, expected struct PathReferenceEmbedding with 5 elements");
    // The binary value is read as a list of bytes, so its one byte becomes the first field: the
    // integer 5 where a string belongs.
    EXPECT_EQ(PathReferenceEmbedding::from_msgpack(Bytes{0xC4, 0x01, 0x05}).error().to_string(),
              kPrefix + "invalid type: integer `5`, expected a string");
}

TEST(IdLists, GoldenBytesAndDecoding) {
    const std::uint64_t versions[] = {1, 2, 300};
    // 300 is 01 2C, high byte first, behind the marker CD.
    EXPECT_EQ(storage::encode_u64_list(versions), (Bytes{0x93, 0x01, 0x02, 0xCD, 0x01, 0x2C}));
    // The numbers come back in stored order; the decoder does not sort them.
    EXPECT_EQ(storage::decode_u64_list(Bytes{0x93, 0xCD, 0x01, 0x2C, 0x02, 0x01}).value(),
              (std::vector<std::uint64_t>{300, 2, 1}));
    EXPECT_TRUE(storage::decode_u64_list(Bytes{0x90}).value().empty());
    EXPECT_TRUE(storage::decode_uuid_list(Bytes{0x90}).value().empty());
    // The binary form works for numbers: two bytes give two elements.
    EXPECT_EQ(storage::decode_u64_list(Bytes{0xC4, 0x02, 0x05, 0x07}).value(), (std::vector<std::uint64_t>{5, 7}));
    EXPECT_TRUE(storage::decode_uuid_list(Bytes{0xC4, 0x00}).value().empty());
    // One element in the signed form D0 03; the FF after it lies outside the list and is ignored.
    EXPECT_EQ(storage::decode_u64_list(Bytes{0x91, 0xD0, 0x03, 0xFF}).value(), (std::vector<std::uint64_t>{3}));

    // 65536 is the first count too large for a two-byte header, so the list opens with DD and 00
    // 01 00 00.
    std::vector<std::uint64_t> many(65536, 7);
    const Bytes big = storage::encode_u64_list(many);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 5), (Bytes{0xDD, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(storage::decode_u64_list(big).value(), many);
    EXPECT_EQ(storage::encode_u64_list(std::vector<std::uint64_t>(15, 1))[0], 0x9F);
    const Bytes sixteen = storage::encode_u64_list(std::vector<std::uint64_t>(16, 1));
    EXPECT_EQ(Bytes(sixteen.begin(), sixteen.begin() + 3), (Bytes{0xDC, 0x00, 0x10}));

    const Uuid ids[] = {kId, Uuid::new_v4()};
    const Bytes idb = storage::encode_uuid_list(ids);
    // The second id is random, so the fixed bytes cover the header and the first id: 1 + 18 = 19.
    EXPECT_EQ(Bytes(idb.begin(), idb.begin() + 19), cat({{0x92}, bin16(kId)}));
    EXPECT_EQ(storage::decode_uuid_list(idb).value(), std::vector<Uuid>(std::begin(ids), std::end(ids)));
    Bytes trailing = idb;
    trailing.push_back(0x00);
    EXPECT_EQ(storage::decode_uuid_list(trailing).value().size(), 2u);

    auto u64_err = [](const Bytes& b) { return storage::decode_u64_list(b).error().to_string(); };
    auto id_err = [](const Bytes& b) { return storage::decode_uuid_list(b).error().to_string(); };
    EXPECT_EQ(u64_err({0x81, 0x01, 0x02}), kPrefix + "invalid type: map, expected a sequence");
    // FF is -1, and a negative number is refused rather than wrapped into a large u64.
    EXPECT_EQ(u64_err({0x91, 0xFF}), kPrefix + "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(u64_err({0x91, 0xC0}), kPrefix + "invalid type: unit value, expected u64");
    EXPECT_EQ(u64_err({0x92, 0x01}), kPrefix + "IO error while reading marker: failed to fill whole buffer");
    // The length byte 0F announces 15 bytes and 15 follow, so the binary value itself is sound and
    // it is the id that is too short.
    EXPECT_EQ(id_err(cat({{0x91, 0xC4, 0x0F}, Bytes(15, 0)})),
              kPrefix + "UUID parsing failed: invalid length: expected 16 bytes, found 15");
    // The outer binary value passes as a list, but its element is the integer 5 and not an id,
    // hence the same text as for a real list holding 5. An empty binary value has no element to
    // refuse and gives an empty list above.
    EXPECT_EQ(id_err({0xC4, 0x01, 0x05}), kPrefix + "invalid type: integer `5`, expected bytes");
    EXPECT_EQ(id_err({0x91, 0x05}), kPrefix + "invalid type: integer `5`, expected bytes");
    EXPECT_EQ(id_err({0xA1, 'x'}), kPrefix + "invalid type: string \"x\", expected a sequence");
}

}  // namespace
}  // namespace vetchdb
