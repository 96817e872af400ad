// Terms built from query text per field kind: value readers, literal construction (term leaves)
// and bound construction (range bounds, set elements), JSON base and typed terms.
#include <gtest/gtest.h>

#include <cmath>

#include "wendex/core/json_utils.hpp"
#include "wendex/query/query_parser/query_parser.hpp"
#include "wendex/query/query_parser/value_readers.hpp"

namespace wendex::query_parser {
namespace {

using tokenizer::TokenizerManager;

// A case with a value expects success and its error field is then ignored; a case without one
// expects exactly the given error kind.
TEST(QueryValueReaders, Integers) {
    struct U64Case {
        const char* text;
        std::optional<std::uint64_t> value;
        IntErrorKind error;
    };
    // The largest accepted value is 2^64 - 1, and one more is PosOverflow. A minus sign is an
    // invalid digit for the unsigned reader, not an overflow, and a lone plus sign is an invalid
    // digit too, as opposed to the empty text, which has its own kind.
    for (const auto& c : std::vector<U64Case>{
             {"42", 42, {}},
             {"+42", 42, {}},
             {"0", 0, {}},
             {"18446744073709551615", 18446744073709551615ULL, {}},
             {"-1", {}, IntErrorKind::InvalidDigit},
             {"+", {}, IntErrorKind::InvalidDigit},
             {"1 ", {}, IntErrorKind::InvalidDigit},
             {"18446744073709551616", {}, IntErrorKind::PosOverflow},
             {"", {}, IntErrorKind::Empty},
         }) {
        auto r = read_u64(c.text);
        // The ASSERT forms leave the test before a missing value or error would be read.
        if (c.value) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    // The smallest i64 has a magnitude of 2^63, one more than the largest, so it cannot be read as
    // a positive i64 and negated afterwards.
    EXPECT_EQ(*read_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(*read_i64("+9223372036854775807"), INT64_MAX);
    // One step past either end must report the direction of the overflow.
    EXPECT_EQ(read_i64("9223372036854775808").error(), IntErrorKind::PosOverflow);
    EXPECT_EQ(read_i64("-9223372036854775809").error(), IntErrorKind::NegOverflow);
    EXPECT_EQ(read_i64("-").error(), IntErrorKind::InvalidDigit);
    EXPECT_EQ(read_i64("").error(), IntErrorKind::Empty);
}

TEST(QueryValueReaders, FloatsBoolsDatesIpsAndBase64) {
    EXPECT_EQ(*read_f64("1.5"), 1.5);
    EXPECT_EQ(*read_f64("+2e3"), 2000.0);
    EXPECT_EQ(*read_f64(".5"), 0.5);
    // The names of infinity and NaN are accepted in different letter cases.
    EXPECT_TRUE(std::isinf(*read_f64("-INF")));
    EXPECT_TRUE(std::isinf(*read_f64("Infinity")));
    EXPECT_TRUE(std::isnan(*read_f64("nan")));
    // A number too large for a double becomes infinity and is not an error.
    EXPECT_TRUE(std::isinf(*read_f64("1e400")));
    // The C library's strtod accepts this NaN form with a payload, but this reader refuses it.
    EXPECT_FALSE(read_f64("nan(1)"));
    // The whole text has to be consumed; a valid start such as 1.5 is not enough.
    EXPECT_FALSE(read_f64("1.5x"));
    EXPECT_FALSE(read_f64("+-1"));
    EXPECT_EQ(read_f64("").error(), FloatErrorKind::Empty);

    // The lower-case words are accepted, while other casing and the digit 1 are refused.
    EXPECT_EQ(read_bool("true"), true);
    EXPECT_EQ(read_bool("false"), false);
    EXPECT_FALSE(read_bool("True"));
    EXPECT_FALSE(read_bool("1"));

    const std::int64_t may1 = 1714521600;  // 2024-05-01T00:00:00Z in seconds
    EXPECT_EQ(read_date("2024-05-01T00:00:00Z")->timestamp_nanos(), may1 * 1'000'000'000);
    // Ten hours are 36000 seconds, and the fraction .75 adds 750,000,000 nanoseconds.
    EXPECT_EQ(read_date("2024-05-01T10:00:00.75Z")->timestamp_nanos(),
              (may1 + 36000) * 1'000'000'000 + 750'000'000);
    // Two in the morning at offset +02:00 is midnight UTC, so the offset is subtracted.
    EXPECT_EQ(read_date("2024-05-01T02:00:00+02:00")->timestamp_nanos(), may1 * 1'000'000'000);
    // The fraction counts forward even before 1970: the second is -1, or -1,000,000,000 ns, and
    // adding 1 ns gives -999,999,999.
    EXPECT_EQ(read_date("1969-12-31T23:59:59.000000001Z")->timestamp_nanos(), -999'999'999);
    // The refused forms include a missing time, a missing offset, days the month does not have,
    // hour 24, a dot without digits and a trailing space.
    for (const char* bad : {"2024-05-01", "2024-05-01T10:00:00", "2024-02-30T00:00:00Z",
                            "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z",
                            "2024-05-01T10:00:00Z ", "2023-02-29T00:00:00Z",
                            // Outside what 64-bit nanoseconds hold: refused, not wrapped.
                            "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z"}) {
        EXPECT_FALSE(read_date(bad)) << bad;
    }
    // The counterpart of the refused 2023 date: 2024 is a leap year.
    EXPECT_TRUE(read_date("2024-02-29T00:00:00Z"));

    // An IPv4 address is held in its IPv6-mapped form, ten zero bytes, two 0xFF bytes and then the
    // four octets, so both families share one 16-byte layout.
    const Ipv6Addr mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
    EXPECT_EQ(read_ip_addr("10.0.0.1"), mapped);
    Ipv6Addr loopback{};
    loopback[15] = 1;
    EXPECT_EQ(read_ip_addr("::1"), loopback);
    // Surrounding spaces, too few octets, an octet above 255, a leading zero, a zone suffix and a
    // ninth group are all refused.
    for (const char* bad : {"10.0.0.1 ", " ::1", "10.0.0", "256.0.0.1", "010.0.0.1", "::1%eth0",
                            "", "1:2:3:4:5:6:7:8:9"}) {
        EXPECT_FALSE(read_ip_addr(bad)) << bad;
    }
    // The explicit length of 5 takes in the NUL and the x after it. A reader that handed the text
    // on as a C string would stop at the NUL and accept ::1.
    EXPECT_FALSE(read_ip_addr(std::string_view("::1\0x", 5)));

    const auto hello = read_base64("aGVsbG8=");
    ASSERT_TRUE(hello);
    EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello");
    EXPECT_TRUE(read_base64("")->empty());
    // Seven symbols would be enough to recover the bytes, but the closing padding is required.
    EXPECT_EQ(read_base64("aGVsbG8").error().to_string(), "InvalidPadding");
    // The error gives the zero-based offset and the byte value: `!` is 33 and stands at offset 3.
    EXPECT_EQ(read_base64("aGV!bG8=").error().to_string(), "InvalidByte(3, 33)");
    // Five symbols leave one over after a group of four, and its six bits cannot make a byte.
    EXPECT_EQ(read_base64("aGVsb").error().to_string(), "InvalidLength(5)");
    // The symbol 9 stands for 61, binary 111101. Its last two bits lie beyond the final byte and
    // must be zero, as they are for 8, which stands for 60.
    EXPECT_EQ(read_base64("aGVsbG9=").error().to_string(), "InvalidLastSymbol(6, 57)");
    EXPECT_EQ(read_base64("QQ==").value(), std::vector<std::uint8_t>{'A'});
    // With two padding signs the second symbol has four unused bits. R stands for 17, binary
    // 010001, so one of them is set, whereas Q stands for 16 and leaves them clear.
    EXPECT_EQ(read_base64("QR==").error().to_string(), "InvalidLastSymbol(1, 82)");
}

TEST(JsonTerms, TypedReadings) {
    const Field f(3);
    // The serialized form is the type code j, the path segments joined by the byte 1, and a 0 that
    // ends the path. A typed value is appended after that.
    const Term base = json_path_term(f, "a.b", false);
    EXPECT_EQ(base.serialized(), (std::vector<std::uint8_t>{'j', 'a', 1, 'b', 0}));
    // With the flag off an escaped dot is part of the key, so the path has one segment holding a
    // dot.
    EXPECT_EQ(json_path_term(f, "a\\.b", false).serialized(),
              (std::vector<std::uint8_t>{'j', 'a', '.', 'b', 0}));
    // With the flag on the escaped dot splits the path as well, giving the same bytes as a.b.
    EXPECT_EQ(json_path_term(f, "a\\.b", true).serialized(),
              (std::vector<std::uint8_t>{'j', 'a', 1, 'b', 0}));

    auto typed = [&](std::string_view text, bool truncate = false) {
        auto t = json_typed_term(base, text, truncate);
        return t ? t->debug() : std::string("none");
    };
    // Builds the expected float term from a copy of the base, so the test need not spell out how
    // such large floats are printed.
    auto typed_f64 = [&](double v) {
        Term t = base;
        t.append_json_value(ValueType::F64, encode_f64_term(v));
        return t.debug();
    };
    // An integral value that fits i64 becomes I64 even when written as 1.0, a larger one that fits
    // u64 becomes U64, and other numbers stay F64.
    EXPECT_EQ(typed("42"), "Term(field=3, type=Json, path=a.b, type=I64, 42)");
    EXPECT_EQ(typed("1.0"), "Term(field=3, type=Json, path=a.b, type=I64, 1)");
    EXPECT_EQ(typed("1.5"), "Term(field=3, type=Json, path=a.b, type=F64, 1.5)");
    EXPECT_EQ(typed("9223372036854775808"),
              "Term(field=3, type=Json, path=a.b, type=U64, 9223372036854775808)");
    // 2^63 and 2^64 as floats are no integer of their own: they stay floats instead of landing
    // on 2^63 - 1 and 2^64 - 1.
    EXPECT_EQ(typed("9223372036854775808.0"), typed_f64(9223372036854775808.0));
    EXPECT_EQ(typed("18446744073709551616.0"), typed_f64(18446744073709551616.0));
    // Unlike 2^63, the value -2^63 lies within i64 and is exact as a double, so it does become an
    // integer.
    EXPECT_EQ(typed("-9223372036854775808.0"),
              "Term(field=3, type=Json, path=a.b, type=I64, -9223372036854775808)");
    // 10^19 lies between 2^63 and 2^64, about 1.8 * 10^19, so it fits u64; 10^20 does not.
    EXPECT_EQ(typed("1e19"), "Term(field=3, type=Json, path=a.b, type=U64, 10000000000000000000)");
    EXPECT_EQ(typed("1e20"), "Term(field=3, type=Json, path=a.b, type=F64, 1e+20)");
    EXPECT_EQ(typed("true"), "Term(field=3, type=Json, path=a.b, type=Bool, true)");
    // A plain word has no typed reading, which the caller sees as an empty optional.
    EXPECT_EQ(typed("red"), "none");
    const auto date = json_typed_term(base, "2024-05-01T00:00:00.5Z", false);
    ASSERT_TRUE(date);
    // The base takes up five bytes, offsets 0 to 4, so offset 5 holds the type code of the value.
    EXPECT_EQ(date->serialized()[5], 'd');
    // With truncation on, the half second is cut off, so the bytes differ from those of the
    // full-precision term.
    const auto truncated = json_typed_term(base, "2024-05-01T00:00:00.5Z", true);
    EXPECT_NE(date->serialized(), truncated->serialized());
    // The path literal is split in two because a b directly after `\x01` would be read as another
    // hex digit of the escape.
    EXPECT_EQ(*truncated, Term::from_json_leaf(f, "a\x01" "b",
                                               Term::from_field_date(Field(0), *read_date("2024-05-01T00:00:00Z"))
                                                   ));
}

// The field ids are written out by hand and the ids returned by the builder are not used, so the
// members must follow the order of the add calls in the constructor. A field added in the middle
// shifts all later ids, also in the expected texts.
struct KindsFixture {
    Schema schema;
    TokenizerManager manager = TokenizerManager::make_default();
    Field text{0}, nopos{1}, u64f{2}, i64f{3}, f64f{4}, boolf{5}, datef{6}, facetf{7}, bytesf{8},
        ipf{9}, json{10}, json_nopos{11}, unknown_tok{12}, not_indexed{13};

    KindsFixture() {
        SchemaBuilder b;
        auto text_opts = [](RecordOption r, const char* tok = "default") {
            TextOptions o;
            o.indexing = TextFieldIndexing{r, true, TokenizerName(tok)};
            return o;
        };
        NumericOptions num;
        num.indexed = true;
        DateOptions date;
        date.indexed = true;
        BytesOptions bytes;
        bytes.indexed = true;
        IpAddrOptions ip;
        ip.indexed = true;
        JsonObjectOptions json_opts;
        json_opts.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, {}};
        JsonObjectOptions json_nopos_opts;
        json_nopos_opts.indexing = TextFieldIndexing{RecordOption::Basic, true, {}};
        b.add_text_field("text", text_opts(RecordOption::WithFreqsAndPositions));
        // Frequencies without positions are enough for single words but not for phrases, which
        // need to know where each word stands.
        b.add_text_field("nopos", text_opts(RecordOption::WithFreqs));
        b.add_field({"u", FieldType::u64(num)});
        b.add_field({"i", FieldType::i64(num)});
        b.add_field({"f", FieldType::f64(num)});
        b.add_field({"b", FieldType::boolean(num)});
        b.add_field({"d", FieldType::date(date)});
        b.add_field({"facet", FieldType::facet({})});
        b.add_field({"bytes", FieldType::bytes(bytes)});
        b.add_field({"ip", FieldType::ip_addr(ip)});
        b.add_field({"json", FieldType::json_object(json_opts)});
        b.add_field({"json_nopos", FieldType::json_object(json_nopos_opts)});
        // No analyzer has this name. The schema still builds, and the error appears when text for
        // the field is read.
        b.add_text_field("odd", text_opts(RecordOption::WithFreqs, "no_such"));
        // Default numeric options leave the field unindexed, so even a well-formed number must be
        // refused.
        b.add_field({"hidden", FieldType::u64(NumericOptions{})});
        schema = std::move(b).build();
    }
    // There are no default fields, because these tests hand the target field to the parser's term
    // methods directly.
    QueryParser parser() const { return QueryParser(schema, {}, manager); }
};

// Makes the result comparable as one string: an error with its text, several literals joined by a
// bar, or the word nothing when the text gave no literals, which is a success and not an error.
std::string literals_text(const QueryParser& p, Field field, std::string_view text,
                          std::string_view sub = {}, std::uint32_t slop = 0, bool prefix = false) {
    auto r = p.literals_for_target(field, sub, text, slop, prefix);
    if (!r) return "error: " + r.error().to_string();
    std::string out;
    for (const auto& l : *r) out += (out.empty() ? "" : " | ") + literal_debug(l);
    return out.empty() ? "nothing" : out;
}

// A bound is one term or an error, so unlike the literals above there is no list to join.
std::string bound_text(const QueryParser& p, Field field, std::string_view text,
                       std::string_view sub = {}) {
    auto r = p.bound_term(field, sub, text);
    return r ? r->debug() : "error: " + r.error().to_string();
}

TEST(QueryTerms, LiteralsPerFieldKind) {
    KindsFixture k;
    const auto p = k.parser();
    struct Case {
        Field field;
        std::string text;
        std::string expected;
    };
    // The date literal loses its .75 second, since leaves are matched at whole seconds. The JSON
    // text 42 gives two literals, the typed number and the string, because a document may hold
    // either. Text made of punctuation gives no tokens and thus no literal.
    const std::vector<Case> cases = {
        {k.u64f, "42", "Term(field=2, type=U64, 42)"},
        {k.u64f, "+42", "Term(field=2, type=U64, 42)"},
        {k.u64f, "-1", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
        {k.u64f, "18446744073709551616",
         "error: Expected a valid integer: 'ParseIntError { kind: PosOverflow }'"},
        {k.u64f, "", "error: Expected a valid integer: 'ParseIntError { kind: Empty }'"},
        {k.u64f, "12a", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
        {k.i64f, "-7", "Term(field=3, type=I64, -7)"},
        {k.i64f, "-9223372036854775809",
         "error: Expected a valid integer: 'ParseIntError { kind: NegOverflow }'"},
        {k.f64f, "2.5", "Term(field=4, type=F64, 2.5)"},
        {k.f64f, "x",
         "error: Expected a valid floating-point number: 'ParseFloatError { kind: Invalid }'"},
        {k.boolf, "true", "Term(field=5, type=Bool, true)"},
        {k.boolf, "false", "Term(field=5, type=Bool, false)"},
        {k.boolf, "True", "error: Expected a bool value: 'ParseBoolError'"},
        {k.boolf, "1", "error: Expected a bool value: 'ParseBoolError'"},
        {k.datef, "2024-05-01T10:00:00.75Z", "Term(field=6, type=Date, 2024-05-01T10:00:00Z)"},
        {k.datef, "2024-05-01", "error: The date field has an invalid format"},
        {k.facetf, "/a/b", "Term(field=7, type=Facet, Facet(/a/b))"},
        {k.facetf, "a/b",
         "error: The facet field is malformed: Failed to parse the facet string: 'a/b'"},
        {k.bytesf, "aGVsbG8=", "Term(field=8, type=Bytes, [104, 101, 108, 108, 111])"},
        {k.bytesf, "aGVsbG8", "error: Expected base64: 'InvalidPadding'"},
        {k.ipf, "10.0.0.1", "Term(field=9, type=IpAddr, ::ffff:10.0.0.1)"},
        {k.ipf, "::1", "Term(field=9, type=IpAddr, ::1)"},
        {k.ipf, "10.0.0.1 ", "error: The ip field is malformed: invalid IP address syntax"},
        {k.text, "hello", "Term(field=0, type=Str, \"hello\")"},
        {k.text, "Hello World",
         "\"Phrase(0: Term(field=0, type=Str, \"hello\"), 1: Term(field=0, type=Str, "
         "\"world\"))\""},
        {k.text, "...", "nothing"},
        {k.nopos, "hello world", "error: The field 'nopos' does not have positions indexed"},
        {k.nopos, "hello", "Term(field=1, type=Str, \"hello\")"},
        {k.unknown_tok, "x", "error: The tokenizer '\"no_such\"' for the field '\"odd\"' is unknown"},
        {k.not_indexed, "1", "error: The field 'hidden' is not declared as indexed"},
        {k.json, "42",
         "Term(field=10, type=Json, path=k, type=I64, 42) | "
         "Term(field=10, type=Json, path=k, type=Str, \"42\")"},
        {k.json, "Red", "Term(field=10, type=Json, path=k, type=Str, \"red\")"},
        {k.json, "red fox",
         "\"Phrase(0: Term(field=10, type=Json, path=k, type=Str, \"red\"), 1: Term(field=10, "
         "type=Json, path=k, type=Str, \"fox\"))\""},
        {k.json_nopos, "1 fox", "error: The field 'json_nopos' does not have positions indexed"},
    };
    for (const auto& c : cases) {
        // The JSON fields are read under the path k; the other kinds take no path.
        const bool json = c.field == k.json || c.field == k.json_nopos;
        EXPECT_EQ(literals_text(p, c.field, c.text, json ? "k" : ""), c.expected)
            << "field " << c.field.field_id() << " text `" << c.text << "`";
    }
    // Slop and the prefix flag travel with the phrase literal unchanged.
    EXPECT_EQ(literals_text(p, k.text, "quick fox", {}, 3, true),
              "\"Phrase(0: Term(field=0, type=Str, \"quick\"), 1: Term(field=0, type=Str, "
              "\"fox\")) slop=3 prefix\"");
    // A prefix phrase needs at least one whole term before the prefix, so a single token is an
    // error here, though it is fine without the flag.
    EXPECT_EQ(literals_text(p, k.text, "quick", {}, 0, true),
              "error: The phrase '\"quick\"' does not produce at least two terms using the "
              "tokenizer '\"default\"'");
    // A text field has no inner paths, so the full dotted name is reported as an unknown field.
    EXPECT_EQ(literals_text(p, k.text, "foo", "x"), "error: Field does not exist: 'text.x'");
    // Slop and prefix are not used for JSON fields.
    EXPECT_EQ(literals_text(p, k.json, "red fox", "k", 4, true),
              literals_text(p, k.json, "red fox", "k"));
}

TEST(QueryTerms, BoundsPerFieldKind) {
    KindsFixture k;
    const auto p = k.parser();
    // A bound keeps the fraction that the date literal drops; otherwise the edges of a range would
    // shift by up to a second.
    EXPECT_EQ(bound_text(p, k.datef, "2024-05-01T10:00:00.75Z"),
              "Term(field=6, type=Date, 2024-05-01T10:00:00.75Z)");
    EXPECT_EQ(bound_text(p, k.u64f, "abc"),
              "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'");
    // A bound must be a single term, so the typed reading is taken and no string alternative is
    // added.
    EXPECT_EQ(bound_text(p, k.json, "42", "k"), "Term(field=10, type=Json, path=k, type=I64, 42)");
    // A JSON string bound skips the tokenizer and keeps its capital letter, whereas the literal
    // for the same text is lower-cased.
    EXPECT_EQ(bound_text(p, k.json, "Red", "k"), "Term(field=10, type=Json, path=k, type=Str, \"Red\")");
    // A text bound does pass through the tokenizer, hence the lower case, and has to come out as
    // exactly one token.
    EXPECT_EQ(bound_text(p, k.text, "Hello"), "Term(field=0, type=Str, \"hello\")");
    EXPECT_EQ(bound_text(p, k.text, "two words"),
              "error: Unsupported query: Range query boundary cannot have multiple tokens: two "
              "words [Term(field=0, type=Str, \"two\"), Term(field=0, type=Str, \"words\")].");
    // The same misuse as in the literal test, but bounds report it as an unsupported query and not
    // as a missing field.
    EXPECT_EQ(bound_text(p, k.text, "x", "sub"),
              "error: Unsupported query: Json path is not supported for field text");
    EXPECT_EQ(bound_text(p, k.not_indexed, "1"), "error: The field 'hidden' is not declared as indexed");
    EXPECT_EQ(bound_text(p, k.facetf, "/x"), "Term(field=7, type=Facet, Facet(/x))");
}

}  // namespace
}  // namespace wendex::query_parser

namespace wendex::query_parser {
namespace {

// A key read from the query text may hold the byte 0x00; building the typed JSON term of such a
// path must not mistake that byte for the path's end (which used to stop the process).
TEST(JsonTerms, PathHoldingANulByte) {
    // The length is passed explicitly, because a view made from the bare literal would end at the
    // NUL.
    const Term base = json_path_term(Field(0), std::string_view("a\0b", 3), false);
    const auto typed = json_typed_term(base, "7", false);
    ASSERT_TRUE(typed);
    // The first 0 belongs to the key and the second ends the path. Then comes the type code i and
    // the number in eight bytes, high byte first, with the sign bit flipped: 7 starts with 0x80,
    // so negative numbers sort before positive ones.
    EXPECT_EQ(typed->serialized(),
              (std::vector<std::uint8_t>{'j', 'a', 0, 'b', 0, 'i', 0x80, 0, 0, 0, 0, 0, 0, 7}));

    // The same kind of key through the whole parser: it names no field, so it becomes a path
    // inside the default JSON field. The view's 8 bytes cover the key, the colon and the value.
    SchemaBuilder b;
    JsonObjectOptions json;
    json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, {}};
    const Field attrs = b.add_field({"attrs", FieldType::json_object(json)});
    QueryParser parser(std::move(b).build(), {attrs}, tokenizer::TokenizerManager::make_default());
    const auto q = parser.parse(std::string_view("k\0ey:1.5", 8));
    ASSERT_TRUE(q) << q.error().to_string();
}

}  // namespace
}  // namespace wendex::query_parser
