// Terms (encodings, order, views, diagnostic text, range bounds) and the facet text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "wendex/schema/facet.hpp"
#include "wendex/schema/term.hpp"
#include "wendex/tests/fault_log.hpp"

namespace wendex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes behind the type code into a vector, whose < compares byte by byte as unsigned
// values. The order checks below rest on that.
Bytes value_of(const Term& t) { return {t.value_bytes().begin(), t.value_bytes().end()}; }

TEST(TermEncoding, GoldenBytes) {
    // A serialized term is the type code, 0x75 or 'u' here, followed by the value with its high
    // byte first. The field id is not part of these bytes.
    EXPECT_EQ(Term::from_field_u64(Field(0), 1).serialized(), (Bytes{0x75, 0, 0, 0, 0, 0, 0, 0, 1}));
    // The sign bit of an i64 is flipped so that negative numbers sort first as bytes: -1 starts
    // with 7F, while 0 and 1 start with 80. Without the flip, -1 would be all FF and sort last.
    EXPECT_EQ(value_of(Term::from_field_i64(Field(0), -1)),
              (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(value_of(Term::from_field_i64(Field(0), 0)), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(value_of(Term::from_field_i64(Field(0), 1)), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 1}));
    // Floats get the sign bit set when positive and all bits inverted when negative. The inversion
    // is needed because a larger magnitude must sort lower among negative numbers.
    EXPECT_EQ(value_of(Term::from_field_f64(Field(0), 1.0)), (Bytes{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(value_of(Term::from_field_f64(Field(0), -1.0)),
              (Bytes{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(value_of(Term::from_field_bool(Field(0), true)), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(value_of(Term::from_field_facet(Field(0), *Facet::from_text("/a/b"))),
              (Bytes{'a', 0x00, 'b'}));
    EXPECT_TRUE(value_of(Term::from_field_facet(Field(0), Facet())).empty());
    // The literal is split because a hex escape takes in all hex digits that follow, and "\x01b"
    // would be the single character 0x1B. In the term, 0x01 separates path segments, 0x00 ends the
    // path, and the type code 's' precedes the text.
    Term json = Term::json_base(Field(1), "a\x01" "b");
    json.append_json_text("x");
    EXPECT_EQ(json.serialized(), (Bytes{'j', 'a', 0x01, 'b', 0x00, 's', 'x'}));
    // Building from a finished text term must match building step by step. The inner term's own
    // field, 9, does not carry over.
    EXPECT_EQ(Term::from_json_leaf(Field(1), "a\x01" "b", Term::from_field_text(Field(9), "x")), json);
    Ipv6Addr addr{};
    addr[15] = 1;
    EXPECT_EQ(Term::from_field_ip_addr(Field(0), addr).serialized().size(), 17u);
    EXPECT_EQ(Term::from_field_ip_addr(Field(0), addr).type_code(), ValueType::IpAddr);
}

TEST(TermEncoding, ByteOrderIsValueOrder) {
    // Neighbours must be strictly ordered as bytes, even -0.0 and 0.0, which compare equal as
    // doubles.
    const std::vector<double> floats = {-INFINITY, -1e300, -1.0, -1e-300, -0.0, 0.0, 1e-300, 1.0, 1e300, INFINITY};
    for (std::size_t i = 1; i < floats.size(); ++i) {
        EXPECT_LT(value_of(Term::from_field_f64(Field(0), floats[i - 1])),
                  value_of(Term::from_field_f64(Field(0), floats[i])))
            << floats[i - 1] << " " << floats[i];
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const auto a = static_cast<std::int64_t>(rng()), b = static_cast<std::int64_t>(rng());
        EXPECT_EQ(a < b, value_of(Term::from_field_i64(Field(0), a)) < value_of(Term::from_field_i64(Field(0), b)));
        EXPECT_EQ(Term::from_field_i64(Field(0), a).as_i64(), a);
        const std::uint64_t ua = rng(), ub = rng();
        EXPECT_EQ(ua < ub, value_of(Term::from_field_u64(Field(0), ua)) < value_of(Term::from_field_u64(Field(0), ub)));
        const double fa = std::bit_cast<double>(rng()), fb = std::bit_cast<double>(rng());
        // NaN has no order, and equal doubles may differ in bytes, as the two zeros do. The
        // integer checks stand above this line because continue skips the rest of the pass.
        if (std::isnan(fa) || std::isnan(fb) || fa == fb) continue;
        EXPECT_EQ(fa < fb, value_of(Term::from_field_f64(Field(0), fa)) < value_of(Term::from_field_f64(Field(0), fb)));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*Term::from_field_f64(Field(0), fa).as_f64()),
                  std::bit_cast<std::uint64_t>(fa));
    }
    EXPECT_LT(value_of(Term::from_field_bool(Field(0), false)), value_of(Term::from_field_bool(Field(0), true)));
}

TEST(TermEncoding, DateTermsTruncateTowardZero) {
    const auto at = [](std::int64_t nanos) { return DateTime::from_timestamp_nanos(nanos); };
    // Both times lie within the same second, 1.9 s and 1.1 s, and so collapse into one term for
    // 1.0 s.
    EXPECT_EQ(Term::from_field_date(Field(0), at(1'900'000'000)),
              Term::from_field_date(Field(0), at(1'100'000'000)));
    EXPECT_EQ(Term::from_field_date(Field(0), at(1'900'000'000)).as_date(), at(1'000'000'000));
    // Rounding down would give -2 s here; dropping the fraction gives -1 s. The exact variant
    // below keeps the nanoseconds, so the two kinds of term differ for any time with a fraction.
    EXPECT_EQ(Term::from_field_date(Field(0), at(-1'900'000'000)).as_date(), at(-1'000'000'000));
    EXPECT_EQ(Term::from_field_date_exact(Field(0), at(-1'900'000'000)).as_date(), at(-1'900'000'000));
}

TEST(TermViews, WrongTypeOrLengthGivesNothing) {
    const Term u = Term::from_field_u64(Field(0), 5);
    EXPECT_EQ(u.as_u64(), 5u);
    EXPECT_FALSE(u.as_i64());
    EXPECT_FALSE(u.as_str());
    // from_raw takes the bytes as they are, so a 'u' term with four value bytes instead of eight
    // can exist. The typed view has to check the length itself and return nothing.
    const Term short_u = Term::from_raw(Field(0), {'u', 1, 2, 3, 4});
    EXPECT_FALSE(short_u.as_u64());
    EXPECT_FALSE(Term::from_raw(Field(0), {'s', 0xFF}).as_str());
    EXPECT_EQ(Term::from_field_text(Field(0), "abc").as_str(), "abc");
    EXPECT_EQ(Term::from_field_bool(Field(0), true).as_bool(), true);
    // Any nonzero value counts as true, not just the 1 that from_field_bool writes.
    EXPECT_EQ(Term::from_raw(Field(0), {'o', 0, 0, 0, 0, 0, 0, 0, 7}).as_bool(), true);
    // Without the 0x00 that ends the path, there is no telling where it stops, so no path is
    // returned.
    EXPECT_EQ(Term::from_raw(Field(0), {'j', 'a', 0x01, 'b'}).json_path(), std::nullopt);
}

TEST(TermDebug, Texts) {
    struct Case { Term term; std::string text; };
    Ipv6Addr mapped{};
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 10; mapped[15] = 1;
    Ipv6Addr loopback{};
    loopback[15] = 1;
    // This address has two runs of two zero groups. Only one may be shortened to a double colon,
    // and the expected text shortens the first.
    Ipv6Addr doc{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    Term json = Term::json_base(Field(3), "attrs\x01" "color");
    json.append_json_text("red");
    // A value that cannot be decoded leaves its place empty while field and type are still
    // printed, as with the four-byte U64, the cut UTF-8 text and the Json term without a path end.
    // In a valid path, 0x01 is shown as a dot.
    const std::vector<Case> cases = {
        {Term::from_field_u64(Field(2), 7), "Term(field=2, type=U64, 7)"},
        {json, "Term(field=3, type=Json, path=attrs.color, type=Str, \"red\")"},
        {Term::from_raw(Field(0), {'u', 1, 2, 3, 4}), "Term(field=0, type=U64, )"},
        {Term::from_field_i64(Field(1), -42), "Term(field=1, type=I64, -42)"},
        {Term::from_field_f64(Field(1), 2.5), "Term(field=1, type=F64, 2.5)"},
        {Term::from_field_bool(Field(1), false), "Term(field=1, type=Bool, false)"},
        {Term::from_field_text(Field(4), "a\"b"), "Term(field=4, type=Str, \"a\\\"b\")"},
        {Term::from_raw(Field(4), {'s', 0xC3}), "Term(field=4, type=Str, )"},
        {Term::from_field_bytes(Field(5), Bytes{1, 2, 255}), "Term(field=5, type=Bytes, [1, 2, 255])"},
        {Term::from_field_facet(Field(6), *Facet::from_text("/a/b")), "Term(field=6, type=Facet, Facet(/a/b))"},
        {Term::from_field_ip_addr(Field(7), mapped), "Term(field=7, type=IpAddr, ::ffff:10.0.0.1)"},
        {Term::from_field_ip_addr(Field(7), loopback), "Term(field=7, type=IpAddr, ::1)"},
        {Term::from_field_ip_addr(Field(7), doc), "Term(field=7, type=IpAddr, 2001:db8::1:0:0:1)"},
        {Term::from_raw(Field(8), {'j', 'a'}), "Term(field=8, type=Json, )"},
        {Term::from_field_date_exact(Field(9), DateTime::from_timestamp_nanos(1'500'000'000)),
         "Term(field=9, type=Date, " + DateTime::from_timestamp_nanos(1'500'000'000).debug_text() + ")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.term.debug(), c.text);
}

TEST(TermDeathTest, InvalidTypeCodeIsAProgramFault) {
    // In this style the child process starts the test program anew instead of continuing from a
    // fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH matches the pattern against the child's stderr. The fault log is therefore
    // redirected inside the statement, where it takes effect in the child and leaves the parent
    // process alone.
    EXPECT_DEATH(
        {
            testing::route_fault_log_to_stderr();
            (void)Term::from_raw(Field(0), {'z', 1}).type_code();
        },
        "The term has an invalid type code");
}

// The kind of bound is kept and only its content changes: the type code is dropped, so "abc"
// becomes three bytes and the u64 value 1 becomes eight.
TEST(TermBounds, MapToValueBytes) {
    EXPECT_EQ(map_bound_to_value_bytes(RangeBound<Term>::unbounded()).kind,
              RangeBound<Bytes>::Kind::Unbounded);
    const auto inc = map_bound_to_value_bytes(RangeBound<Term>::included(Term::from_field_text(Field(0), "abc")));
    EXPECT_EQ(inc, RangeBound<Bytes>::included(Bytes{'a', 'b', 'c'}));
    const auto exc = map_bound_to_value_bytes(RangeBound<Term>::excluded(Term::from_field_u64(Field(0), 1)));
    EXPECT_EQ(exc, RangeBound<Bytes>::excluded(Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(FacetText, ReadAndWrite) {
    struct Case { std::string text; std::string encoded; std::string written; };
    // The encoded form drops the leading slash and turns each unescaped slash into a zero byte,
    // while an escaped slash stays part of its segment. A trailing slash therefore leaves an empty
    // last segment. Written text can differ from the input: a lone backslash at the end is
    // dropped. Strings with a zero byte need their explicit length.
    const std::vector<Case> cases = {
        {"/", "", "/"},
        {"/a/b", std::string("a\0b", 3), "/a/b"},
        {"/a\\/b", "a/b", "/a\\/b"},
        {"/a/", std::string("a\0", 2), "/a/"},
        {"//", std::string("\0", 1), "//"},
        {"/a\\", "a", "/a"},
        {"/a\\/b/c", std::string("a/b\0c", 5), "/a\\/b/c"},
        {"/a\\\\b", "a\\b", "/a\\/b"},
        {"/\xC3\xA9t\xC3\xA9/x", std::string("\xC3\xA9t\xC3\xA9\0x", 7), "/\xC3\xA9t\xC3\xA9/x"},
    };
    for (const auto& c : cases) {
        const auto facet = Facet::from_text(c.text);
        ASSERT_TRUE(facet) << c.text;
        EXPECT_EQ(facet->encoded(), c.encoded) << c.text;
        EXPECT_EQ(facet->to_text(), c.written) << c.text;
    }
}

TEST(FacetText, Refusals) {
    // The root facet is "/", so empty text is not a short form of it; a facet has to begin with a
    // slash.
    EXPECT_EQ(Facet::from_text("").error().to_string(), "Failed to parse the facet string: ''");
    EXPECT_EQ(Facet::from_text("a/b").error().to_string(), "Failed to parse the facet string: 'a/b'");
}

}  // namespace
}  // namespace wendex
