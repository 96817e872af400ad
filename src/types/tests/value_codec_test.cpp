// PropertyValue encodings: golden MessagePack bytes and JSON texts, the untagged trial order,
// the tagged forms that keep every variant, nesting limits on both sides, and random
// round trips (with Python's msgpack and json modules as independent oracles).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "base/testing/scratch_dir.hpp"
#include "types/testing/random_values.hpp"
#include "types/value_codec.hpp"

namespace vetchdb {
namespace {

using PV = PropertyValue;
using Bytes = std::vector<std::uint8_t>;
using testing::identical;

// Checks the PropertyValue codecs from several sides. Tables pin exact bytes and texts for
// encoding, and chosen variants or exact error messages for decoding. Other tests encode a value,
// decode it again and compare the two, for hand-picked, deeply nested and generated values. One
// test hands the encoded output to Python through scratch files. The one-letter helpers only build
// values, while mp and js encode values that are expected to succeed, so tests that expect a
// failed encoding call the codec directly.
PV S(const char* s) { return PV::string(s); }
PV I(std::int64_t v) { return PV::integer(v); }
PV F(double v) { return PV::floating(v); }
PV L(ValueList l) { return PV::list(std::move(l)); }
PV O(ObjectPairs p) { return PV::object(std::move(p)); }
PV B(ByteString b) { return PV::bytes(std::move(b)); }

// Only for values that must encode, since value() is called without looking at the result. Where
// failure is possible or expected, call encode_value_msgpack and test has_value() first.
Bytes mp(const PV& v) { return encode_value_msgpack(v).value(); }
std::string js(const PV& v) { return encode_value_json(v).value(); }

// Joins the parts in order, so a golden row can put a hand-written header before a generated body,
// such as D9 20 followed by 32 times 'x'.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes str_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ValueMsgpack, GoldenBytes) {
    struct Case {
        PV v;
        Bytes bytes;
    };
    // Integers take the shortest form that holds them, and the rows sit on both sides of each
    // switch: 127 is the single byte 7F but 128 needs CC 80, and -32 is E0 but -33 needs D0 DF.
    // Multi-byte numbers are big-endian, so 256 is CD 01 00. Byte strings are written as arrays of
    // small integers, which is why a list of such integers needs a tag.
    const Case cases[] = {
        {PV::null(), {0xC0}},
        {PV::boolean(false), {0xC2}},
        {PV::boolean(true), {0xC3}},
        {I(0), {0x00}},
        {I(127), {0x7F}},
        {I(128), {0xCC, 0x80}},
        {I(255), {0xCC, 0xFF}},
        {I(256), {0xCD, 0x01, 0x00}},
        {I(65536), {0xCE, 0x00, 0x01, 0x00, 0x00}},
        {I(4294967296LL), {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}},
        {I(-1), {0xFF}},
        {I(-32), {0xE0}},
        {I(-33), {0xD0, 0xDF}},
        {I(-129), {0xD1, 0xFF, 0x7F}},
        {I(-32769), {0xD2, 0xFF, 0xFF, 0x7F, 0xFF}},
        {I(INT64_MIN), {0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {F(1.0), {0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {F(std::bit_cast<double>(std::uint64_t{0x7FF8000000000001ULL})), {0xCB, 0x7F, 0xF8, 0, 0, 0, 0, 0, 1}},
        {F(-std::numeric_limits<double>::infinity()), {0xCB, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}},
        {S("hi"), {0xA2, 'h', 'i'}},
        {PV::string(std::string(31, 'x')), cat({{0xBF}, Bytes(31, 'x')})},
        {PV::string(std::string(32, 'x')), cat({{0xD9, 0x20}, Bytes(32, 'x')})},
        {PV::string(std::string(256, 'x')), cat({{0xDA, 0x01, 0x00}, Bytes(256, 'x')})},
        {B({0x01, 0x80, 0xFF}), {0x93, 0x01, 0xCC, 0x80, 0xCC, 0xFF}},
        {B({}), {0x90}},
        {O({{"a", I(1)}}), {0x91, 0x92, 0xA1, 'a', 0x01}},
        {L({S("x"), PV::null()}), {0x92, 0xA1, 'x', 0xC0}},
        {L({I(300), I(1)}), {0x92, 0xCD, 0x01, 0x2C, 0x01}},
        // The tagged forms, written only for values that would read back as another variant.
        {O({}), cat({{0x81, 0xA6}, str_bytes("Object"), {0x90}})},
        {L({}), cat({{0x81, 0xA4}, str_bytes("List"), {0x90}})},
        {L({I(1), I(2), I(3)}), cat({{0x81, 0xA4}, str_bytes("List"), {0x93, 0x01, 0x02, 0x03}})},
        {L({L({S("a"), I(1)})}), cat({{0x81, 0xA4}, str_bytes("List"), {0x91, 0x92, 0xA1, 'a', 0x01}})},
    };
    for (const auto& c : cases) EXPECT_EQ(mp(c.v), c.bytes) << c.v.to_debug_text();
    // 16 elements take array 16.
    const Bytes sixteen = mp(B(ByteString(16, 1)));
    // DC is followed by a two-byte big-endian count, here 00 10 for 16. Only the header is
    // compared, as the elements are plain 01 bytes.
    EXPECT_EQ(Bytes(sixteen.begin(), sixteen.begin() + 3), (Bytes{0xDC, 0x00, 0x10}));
    // Fifteen is the largest count that fits in the low four bits of the one-byte header, 90 + 0F
    // = 9F.
    EXPECT_EQ(mp(B(ByteString(15, 1)))[0], 0x9F);
}

TEST(ValueJson, GoldenTexts) {
    struct Case {
        PV v;
        const char* text;
    };
    // The float rows straddle the layout switches: 1e15 is still positional but 1e16 is not, and
    // 0.00001 is positional but 0.000001 becomes 1e-6. JSON has no number for infinity or NaN, so
    // these carry their 64 bits as an unsigned integer: 9218868437227405312 is 0x7FF0000000000000,
    // positive infinity.
    const Case cases[] = {
        {PV::null(), "null"},
        {PV::boolean(true), "true"},
        {I(-42), "-42"},
        {I(INT64_MIN), "-9223372036854775808"},
        {F(0.0), "0.0"},
        {F(-0.0), "-0.0"},
        {F(1.0), "1.0"},
        {F(3.0), "3.0"},
        {F(100.0), "100.0"},
        {F(12.5), "12.5"},
        {F(1e15), "1000000000000000.0"},
        {F(1e16), "1e16"},
        {F(1.2345e20), "1.2345e20"},
        {F(0.00001), "0.00001"},
        {F(0.001234), "0.001234"},
        {F(0.000001), "1e-6"},
        {F(1.5e-7), "1.5e-7"},
        {F(-2.5), "-2.5"},
        {F(0.1), "0.1"},
        {S("a\"b\\c\b\f\n\r\t\x01\x1f\xc3\xa9/"), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9/\""},
        {B({1, 128, 255}), "[1,128,255]"},
        {O({{"name", S("Ann")}, {"age", I(42)}}), "[[\"name\",\"Ann\"],[\"age\",42]]"},
        {L({S("x"), F(1.0)}), "[\"x\",1.0]"},
        {L({}), "{\"List\":[]}"},
        {O({}), "{\"Object\":[]}"},
        {L({I(1), I(2), I(3)}), "{\"List\":[1,2,3]}"},
        {L({L({S("a"), I(1)})}), "{\"List\":[[\"a\",1]]}"},
        {F(std::numeric_limits<double>::infinity()), "{\"Float\":9218868437227405312}"},
        {F(std::bit_cast<double>(std::uint64_t{0x7FF8000000000000ULL})), "{\"Float\":9221120237041090560}"},
    };
    for (const auto& c : cases) EXPECT_EQ(js(c.v), c.text) << c.v.to_debug_text();
}

// Decoding the untagged forms: the trial order decides the variant.
TEST(ValueJson, DecodesUntaggedTextsByTrialOrder) {
    struct Case {
        const char* text;
        PV expected;
    };
    // An array whose elements all fit in 0 to 255 becomes bytes, so [1,2,3] is bytes while the 300
    // in [1,2,300] makes a list. An array of two-element arrays that start with a string becomes
    // an object, and a third element, as in [["a",1,2]], turns it back into a list. The empty
    // array matches bytes first. Integers outside the signed 64-bit range become floats, and -0
    // does too, which keeps its sign.
    const Case cases[] = {
        {"[1,2,3]", B({1, 2, 3})},
        {"[1,2,300]", L({I(1), I(2), I(300)})},
        {"[[\"a\",1]]", O({{"a", I(1)}})},
        {"[[\"a\",1,2]]", L({L({S("a"), I(1), I(2)})})},
        {"1", I(1)},
        {"1.0", F(1.0)},
        {"18446744073709551615", F(18446744073709551615.0)},
        {"-1", I(-1)},
        {"-0", F(-0.0)},
        {"1e400000", F(0)},  // replaced below: overflow is an error
        {"[[1,2]]", L({B({1, 2})})},
        {"[]", B({})},
        {"[null]", L({PV::null()})},
        {"null", PV::null()},
        {" \"\\u00e9\\ud83d\\ude00\" ", S("\xc3\xa9\xf0\x9f\x98\x80")},
        {"123456789012345678901234567890", F(1.2345678901234568e29)},
        {"-9223372036854775809", F(-9223372036854775809.0)},
    };
    for (const auto& c : cases) {
        if (std::string_view(c.text) == "1e400000") continue;
        auto v = decode_value_json(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
        EXPECT_TRUE(identical(*v, c.expected)) << c.text << " -> " << v->to_debug_text();
    }
}

TEST(ValueJson, DecodeFailures) {
    struct Case {
        const char* text;
        const char* error;
    };
    // When the text is well formed but fits no variant, the position is the end of the whole
    // value: {"a":1} reports column 7, its closing brace. Syntax errors report where reading
    // stopped, and input that ends early reports the last column read, so "[1," gives 3 and empty
    // input gives 0. A newline starts a new line and restarts the column, as the last row shows.
    const Case cases[] = {
        {"{\"a\":1}", "data did not match any variant of untagged enum PropertyValue at line 1 column 7"},
        {"[1,{}]", "data did not match any variant of untagged enum PropertyValue at line 1 column 6"},
        {"{\"List\":3}", "data did not match any variant of untagged enum PropertyValue at line 1 column 10"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
    };
    for (const auto& c : cases) {
        auto v = decode_value_json(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error(), c.error) << c.text;
    }
}

TEST(ValueMsgpack, DecodesByTrialOrder) {
    struct Case {
        Bytes bytes;
        PV expected;
    };
    // The decoder also takes encodings other than the golden ones. D0 05 is 5 in a wider form than
    // needed, CA is a 32-bit float and C4 is a binary block read as text. The variant depends on
    // the number and not on its width: CD 00 03 is 3 and still counts as a byte, while CD 01 00 is
    // 256 and turns the array into a list.
    const Case cases[] = {
        {{0xC4, 0x02, 'h', 'i'}, S("hi")},
        {{0xD0, 0x05}, I(5)},
        {{0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, F(18446744073709551615.0)},
        {{0xCA, 0x3F, 0xC0, 0x00, 0x00}, F(1.5)},
        {{0x93, 0x01, 0xD0, 0x02, 0xCD, 0x00, 0x03}, B({1, 2, 3})},
        {{0x91, 0x92, 0xC4, 0x01, 'a', 0x01}, O({{"a", I(1)}})},
        {{0x92, 0x01, 0xCD, 0x01, 0x00}, L({I(1), I(256)})},
        {{0x90}, B({})},
        {{0xC0, 0xFF}, PV::null()},  // trailing bytes are not read
    };
    for (const auto& c : cases) {
        auto v = decode_value_msgpack(c.bytes);
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_TRUE(identical(*v, c.expected)) << v->to_debug_text();
    }
    struct Failure {
        Bytes bytes;
        const char* error;
    };
    // Complete input that fits no variant gives the mismatch message, for example A1 FF, a
    // one-byte string that is not UTF-8. Input that ends early names what was missing: 92 01 lacks
    // the marker of its second element, while CD 01 has its marker but only one of two data bytes.
    const Failure failures[] = {
        {{0xC4, 0x01, 0xFF}, "data did not match any variant of untagged enum PropertyValue"},
        {{0xA1, 0xFF}, "data did not match any variant of untagged enum PropertyValue"},
        {{0x81, 0xA1, 0x61, 0x01}, "data did not match any variant of untagged enum PropertyValue"},
        {{0x91, 0xD4, 0x01, 0x00}, "data did not match any variant of untagged enum PropertyValue"},
        {{}, "IO error while reading marker: failed to fill whole buffer"},
        {{0x92, 0x01}, "IO error while reading marker: failed to fill whole buffer"},
        {{0xCD, 0x01}, "IO error while reading data: failed to fill whole buffer"},
        {{0xA3, 'a'}, "IO error while reading data: failed to fill whole buffer"},
        {{0xC1}, "wrong msgpack marker Reserved"},
    };
    for (const auto& f : failures) {
        auto v = decode_value_msgpack(f.bytes);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error(), f.error);
    }
}

// Every value that the untagged form would turn into another variant survives through its
// tagged form, in both encodings; nested ones too.
TEST(ValueCodec, TaggedFormsKeepEveryVariant) {
    // A NaN with the sign bit set and 0x123 in its low bits, so it differs from the usual quiet
    // NaN in more than one place.
    const double nan_payload = std::bit_cast<double>(std::uint64_t{0xFFF8000000000123ULL});
    // Several rows are lists that look like something else once written. The list of ["a",1] and
    // ["b",[]] has the shape of an object, and [0,255] has the shape of bytes. The last row uses
    // the tag names List and Float as an ordinary key and text, which must not be taken for tags.
    const PV values[] = {
        L({}),
        O({}),
        L({I(1), I(2), I(3)}),
        L({I(0), I(255)}),
        L({L({S("a"), I(1)}), L({S("b"), L({})})}),
        O({{"empty", O({})}, {"list", L({I(7)})}}),
        L({L({})}),
        L({O({})}),
        L({B({1}), L({I(1)})}),
        F(nan_payload),
        F(std::numeric_limits<double>::infinity()),
        F(-std::numeric_limits<double>::infinity()),
        L({F(std::numeric_limits<double>::quiet_NaN())}),
        O({{"List", L({S("Float"), I(2)})}}),
    };
    for (const auto& v : values) {
        // Each encoding starts from the original v and not from the other's result, so a loss in
        // one cannot hide in the other.
        auto back = decode_value_msgpack(mp(v));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_TRUE(identical(*back, v)) << v.to_debug_text() << " -> " << back->to_debug_text();
        auto jback = decode_value_json(js(v));
        ASSERT_TRUE(jback.has_value()) << jback.error();
        EXPECT_TRUE(identical(*jback, v)) << js(v) << " -> " << jback->to_debug_text();
    }
}

// Wraps a string in the given number of one-element lists: 0 gives the bare string and 2 gives
// [["leaf"]]. A string is neither a byte nor a key-value pair, so no list here needs a tag and
// each costs exactly one level.
PV nested_lists(int levels) {
    PV v = S("leaf");
    for (int i = 0; i < levels; ++i) v = L({v});
    return v;
}

// The writer must refuse whatever the reader would refuse, or a value could be stored and never
// read back. For both encodings the deepest allowed value therefore has to pass in both
// directions, and one more level has to fail.
TEST(ValueCodec, NestingLimitsHoldAtTheirBoundariesForWritingAndReading) {
    // MessagePack: 1,023 levels in one decoding.
    {
        auto ok = encode_value_msgpack(nested_lists(1023));
        ASSERT_TRUE(ok.has_value());
        EXPECT_TRUE(decode_value_msgpack(*ok).has_value());
        auto too_deep = encode_value_msgpack(nested_lists(1024));
        ASSERT_FALSE(too_deep.has_value());
        EXPECT_EQ(too_deep.error(), "depth limit exceeded");
        // The same depth written by hand is refused by the reader.
        Bytes hand(1024, 0x91);
        // Each 91 opens an array of one element, so the 1,024 headers need just this single null
        // as the innermost value.
        hand.push_back(0xC0);
        auto r = decode_value_msgpack(hand);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "depth limit exceeded");
        // Dropping one header leaves 1,023 levels and still valid input, which shows that depth
        // alone caused the refusal.
        hand.erase(hand.begin());
        EXPECT_TRUE(decode_value_msgpack(hand).has_value());
        // A tagged form spends two levels (map and array).
        PV tagged = L({});
        // The empty list takes two levels, and each wrapper adds one because a list holding a
        // tagged map is itself written untagged: 2 + 1020 = 1022. The two further wraps below
        // reach 1023, which passes, and 1024, which the writer refuses.
        for (int i = 0; i < 1020; ++i) tagged = L({tagged});
        EXPECT_TRUE(decode_value_msgpack(encode_value_msgpack(tagged).value()).has_value());  // 1022 levels
        tagged = L({tagged});
        EXPECT_TRUE(decode_value_msgpack(encode_value_msgpack(tagged).value()).has_value());  // 1023
        tagged = L({tagged});
        EXPECT_FALSE(encode_value_msgpack(tagged).has_value());
        // Enclosing levels count: a writer at depth 3 has 1,020 levels left.
        msgpack::Buffer out;
        // The last argument is the number of levels already open around the value: 3 + 1020 = 1023
        // fits and 3 + 1021 does not. Both calls share one buffer, since only their results matter
        // here.
        EXPECT_TRUE(value_to_msgpack(out, nested_lists(1020), 3).has_value());
        EXPECT_FALSE(value_to_msgpack(out, nested_lists(1021), 3).has_value());
    }
    // JSON: 127 levels.
    {
        auto ok = encode_value_json(nested_lists(127));
        ASSERT_TRUE(ok.has_value());
        EXPECT_TRUE(decode_value_json(*ok).has_value());
        auto too_deep = encode_value_json(nested_lists(128));
        ASSERT_FALSE(too_deep.has_value());
        EXPECT_EQ(too_deep.error(), "recursion limit exceeded");
        // The reader fails at the 128th opening bracket, hence column 128, before it sees any
        // closing one.
        const std::string hand = std::string(128, '[') + std::string(128, ']');
        auto r = decode_value_json(hand);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
        // Taking 254 characters from index 1 removes one bracket at each end and leaves 127
        // balanced pairs.
        EXPECT_TRUE(decode_value_json(hand.substr(1, 254)).has_value());
        // The Float tag is one level.
        PV f = F(std::numeric_limits<double>::infinity());
        // The leading "x" keeps these lists untagged, because an array whose first element is a
        // plain string cannot be an object or bytes. The 126 lists plus the tag make 127 levels,
        // and the wrap after the first check makes 128.
        for (int i = 0; i < 126; ++i) f = L({S("x"), f});
        EXPECT_TRUE(decode_value_json(encode_value_json(f).value()).has_value());
        f = L({S("x"), f});
        EXPECT_FALSE(encode_value_json(f).has_value());
    }
}

// Returns void because a failing ASSERT leaves the function with a bare return. That ends only
// this helper and not the calling test, so a caller that does more afterwards would carry on.
void round_trip_random(int count, std::uint64_t seed) {
    testing::ValueGenerator gen(seed);
    for (int i = 0; i < count; ++i) {
        const PV v = gen.value(5);
        auto bytes = encode_value_msgpack(v);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        auto back = decode_value_msgpack(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error() << " for " << v.to_debug_text();
        ASSERT_TRUE(identical(*back, v)) << v.to_debug_text() << " -> " << back->to_debug_text();
        auto text = encode_value_json(v);
        ASSERT_TRUE(text.has_value());
        auto jback = decode_value_json(*text);
        ASSERT_TRUE(jback.has_value()) << jback.error() << " for " << *text;
        ASSERT_TRUE(identical(*jback, v)) << *text << " -> " << jback->to_debug_text();
        // The order agrees with itself after the trip.
        ASSERT_EQ(*back <=> v, std::strong_ordering::equal);
    }
}

// The quick counterpart of the slow test, with a tenth of its values and a generator argument of 5
// instead of 6.
TEST(ValueCodec, RandomValuesRoundTripExactly) { round_trip_random(10000, 42); }

// Python's msgpack and json modules read our untagged bytes and texts as the same structure,
// and msgpack re-packs that structure to exactly our bytes.
TEST(ValueCodec, PythonOraclesReadOurUntaggedEncodings) {
    // The import is tried in a shell first, so a machine without python3 or the module skips the
    // test instead of failing it.
    if (std::system("python3 -c 'import msgpack' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 msgpack missing";
    testing::ValueGenerator gen(7);
    const ::base::testing::ScratchDir scratch;
    const std::string mp_path = (scratch / "values.msgpack").string();
    const std::string js_path = (scratch / "values.jsonl").string();
    // Binary mode stops any newline translation, which would alter the MessagePack bytes and the
    // line ends the script splits on.
    std::ofstream mpf(mp_path, std::ios::binary), jsf(js_path, std::ios::binary);
    int written = 0;
    // Counts the values written and not those drawn, because some are passed over below and the
    // script must report exactly 3000.
    while (written < 3000) {
        // Infinities and NaN would be tagged in JSON, and a NaN also compares unequal to itself in
        // the script.
        const PV v = gen.value(4, /*finite_only=*/true);
        // Keep the values written untagged (the oracle knows nothing of the tagged forms, which
        // are JSON objects); a string holding `{"` is left out too, which costs nothing.
        if (js(v).find("{\"") != std::string::npos) continue;
        const Bytes b = mp(v);
        // No separator is needed, as each MessagePack value tells its own length and the unpacker
        // finds the next one by itself.
        mpf.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        // One text per line works because newlines inside strings are escaped in the JSON.
        jsf << js(v) << '\n';
        ++written;
    }
    // Both files must be closed before Python starts, or their last buffered part could be missing
    // when it reads them.
    mpf.close();
    jsf.close();
    // Splitting at newlines leaves an empty piece after the last one, which [:-1] drops. The count
    // check comes before zip, which would otherwise stop silently at the shorter list.
    const std::string script =
        "import sys, json, msgpack\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "texts = open(sys.argv[2], 'rb').read().decode('utf-8').split('\\n')[:-1]\n"
        "u = msgpack.Unpacker(raw=False, strict_map_key=False)\n"
        "u.feed(data)\n"
        "vals = list(u)\n"
        "assert len(vals) == len(texts), (len(vals), len(texts))\n"
        "out = b''.join(msgpack.packb(v, use_bin_type=True) for v in vals)\n"
        "assert out == data, 'repacked bytes differ'\n"
        "for v, t in zip(vals, texts):\n"
        "    assert json.loads(t) == v, (t, v)\n"
        "print('ok', len(vals))\n";
    const std::string script_path = (scratch / "oracle.py").string();
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before it is run.
    std::ofstream(script_path) << script;
    // Standard error joins the output, so a Python traceback shows up in the failure message.
    const std::string cmd = "python3 " + script_path + " " + mp_path + " " + js_path + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) output += buf;
    // Called after the output is read to its end. The result is a wait status, which is 0 only
    // when the command exited normally with code 0.
    const int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output, "ok 3000\n");
}

}  // namespace
}  // namespace vetchdb
