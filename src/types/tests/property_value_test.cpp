// PropertyValue equality, total order, hash input, plain text and debug forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "types/property_value.hpp"

namespace vetchdb {
namespace {

using PV = PropertyValue;
// NaN differs from itself under ==, so the tests check it through the order and the text forms.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Takes a C string and so stops at the first zero byte. Text with an embedded zero has to go
// through PV::string with an explicit length, as in the debug table.
PV S(const char* s) { return PV::string(s); }
PV I(std::int64_t v) { return PV::integer(v); }
PV F(double v) { return PV::floating(v); }
PV L(ValueList l) { return PV::list(std::move(l)); }
PV O(ObjectPairs p) { return PV::object(std::move(p)); }
PV B(ByteString b) { return PV::bytes(std::move(b)); }

// Reduces an ordering to -1, 0 or 1, so that the table can hold plain integers and the reversed
// comparison can be checked by negation.
int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(PropertyValueOrder, TableOfComparisons) {
    struct Case {
        PV a, b;
        int cmp;
        bool eq;
    };
    // Beyond 2^53 a double can't hold every integer. 2^53 + 1 lies halfway between two doubles and
    // rounds to the even one, 2^53, so that Int orders as equal to Float 2^53. 2^53 + 2 is exact
    // and stays greater.
    const std::int64_t two53 = std::int64_t{1} << 53;
    const Case cases[] = {
        {PV::null(), PV::null(), 0, true},
        {PV::null(), PV::boolean(false), -1, false},
        {PV::boolean(false), PV::boolean(true), -1, false},
        {PV::boolean(true), I(INT64_MIN), -1, false},
        {I(-2), I(3), -1, false},
        {I(3), F(3.0), 0, false},
        {I(2), F(2.0), 0, false},
        {I(two53 + 1), F(static_cast<double>(two53)), 0, false},
        {I(two53), F(static_cast<double>(two53) + 2), -1, false},
        {F(kNaN), F(kInf), 1, false},
        {F(kNaN), F(kNaN), 0, false},
        {F(kNaN), I(5), 0, false},
        {I(INT64_MAX), F(kNaN), 0, false},
        {F(-kInf), I(INT64_MIN), -1, false},
        {F(kInf), F(1e308), 1, false},
        {F(0.0), F(-0.0), 0, true},
        {F(1.5), S(""), -1, false},
        {S("ab"), S("abc"), -1, false},
        {S("b"), S("abc"), 1, false},
        {S("\xc3\xa9"), S("z"), 1, false},
        {S("zzz"), B({}), -1, false},
        {B({1, 2}), B({1, 2}), 0, true},
        {B({2}), B({1, 9}), 1, false},
        {B({255}), L({}), -1, false},
        {L({}), O({}), -1, false},
        {L({I(1), I(2)}), L({I(1), I(2), I(0)}), -1, false},
        {L({I(1), F(1.0)}), L({I(1), F(1.0)}), 0, true},
        {L({I(1)}), L({F(1.0)}), 0, false},
        {O({{"a", I(1)}}), O({{"a", I(1)}, {"b", I(0)}}), -1, false},
        {O({{"b", I(0)}}), O({{"a", I(9)}, {"c", I(1)}}), 1, false},
        {O({{"a", I(1)}, {"b", I(2)}}), O({{"b", I(2)}, {"a", I(1)}}), -1, false},
        {O({{"a", I(1)}}), O({{"a", I(1)}}), 0, true},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        EXPECT_EQ(sign(c.a <=> c.b), c.cmp) << "case " << k << ": " << c.a.to_debug_text() << " vs " << c.b.to_debug_text();
        // Checks the swapped operands too, which runs the Float against Int branch for rows
        // written as Int against Float.
        EXPECT_EQ(sign(c.b <=> c.a), -c.cmp) << "case " << k << " reversed";
        // Equality has its own column because it can disagree with an order of 0: Int 3 and Float
        // 3.0 order as equal but are not equal, and the same goes for two NaNs.
        EXPECT_EQ(c.a == c.b, c.eq) << "case " << k;
    }
}

TEST(PropertyValueOrder, SortsAcrossVariantsByRank) {
    // Starts in exactly reversed order, so each element has to move except the middle one. One
    // number is enough, since Int and Float share a rank and would not have a fixed order by
    // variant.
    std::vector<PV> values = {O({}), L({}), B({}), S(""), F(-1.0), PV::boolean(true), PV::null()};
    std::sort(values.begin(), values.end(), [](const PV& a, const PV& b) { return (a <=> b) < 0; });
    std::vector<ValueTag> tags;
    for (auto& v : values) tags.push_back(v.tag());
    EXPECT_EQ(tags, (std::vector<ValueTag>{ValueTag::Null, ValueTag::Bool, ValueTag::Float, ValueTag::String,
                                           ValueTag::Bytes, ValueTag::List, ValueTag::Object}));
}

// Keeps the raw hash input for inspection. Chunks are joined end to end, so tests see the byte
// stream and not how it was split into writes.
struct RecordingSink final : HashSink {
    std::vector<std::uint8_t> bytes;
    void write(const void* d, std::size_t n) override {
        auto p = static_cast<const std::uint8_t*>(d);
        bytes.insert(bytes.end(), p, p + n);
    }
};

std::vector<std::uint8_t> hash_input(const PV& v) {
    RecordingSink s;
    v.hash(s);
    return s.bytes;
}

TEST(PropertyValueHash, InputBytes) {
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(hash_input(PV::null()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hash_input(PV::boolean(true)), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1}));
    // -2 is written in two's complement, low byte first, hence 0xFE followed by seven 0xFF.
    EXPECT_EQ(hash_input(I(-2)), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The bit pattern of 1.0 is 0x3FF0000000000000, so its two nonzero bytes come last.
    EXPECT_EQ(hash_input(F(1.0)), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(hash_input(S("ab")), (Bytes{4, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0xFF}));
    EXPECT_EQ(hash_input(B({7})), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}));
    // 26 bytes: 8 for the tag, 8 for the pair count, the name with its 0xFF, then the 8-byte tag
    // of the Null value.
    EXPECT_EQ(hash_input(O({{"k", PV::null()}})),
              (Bytes{6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'k', 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hash_input(L({PV::boolean(false)})),
              (Bytes{7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Equal but hashed apart: the float hash input is the bit pattern.
    EXPECT_TRUE(F(0.0) == F(-0.0));
    EXPECT_NE(hash_input(F(0.0)), hash_input(F(-0.0)));
    // The two lists are built separately, so the hash must depend on the content and not on where
    // it is stored.
    EXPECT_EQ(std::hash<PV>{}(L({S("x"), I(1)})), std::hash<PV>{}(L({S("x"), I(1)})));

    RecordingSink key;
    const PV group[] = {I(1), PV::null()};
    hash_group_key(group, key);
    // 8 bytes for the key length, 16 for the Int (tag and payload) and 8 for the Null, which is a
    // tag alone.
    EXPECT_EQ(key.bytes.size(), 8u + 16u + 8u);
    EXPECT_EQ(key.bytes[0], 2);
}

TEST(PropertyValueText, PlainForms) {
    struct Case {
        PV v;
        const char* text;
    };
    // Floats print without an exponent and without a trailing ".0", so Float 1.0 reads like Int 1.
    // Negative zero keeps its sign.
    const Case cases[] = {
        {PV::null(), "null"},
        {PV::boolean(false), "false"},
        {I(-42), "-42"},
        {F(1.0), "1"},
        {F(2.5), "2.5"},
        {F(100.0), "100"},
        {F(-0.0), "-0"},
        {F(1e20), "100000000000000000000"},
        {F(1e-7), "0.0000001"},
        {F(0.1), "0.1"},
        {F(kNaN), "null"},
        {F(-kInf), "null"},
        {S("a \"b\""), "a \"b\""},
        {B({1, 2, 3}), "<3 bytes>"},
        {B({}), "<0 bytes>"},
        {O({}), "{}"},
        {L({}), "[]"},
        {O({{"name", S("Ann")}, {"tags", L({S("a"), I(1)})}}), "{name: Ann, tags: [a, 1]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.to_text(), c.text);
}

TEST(PropertyValueText, DebugForms) {
    struct Case {
        PV v;
        const char* text;
    };
    // The rows on either side of a limit fix where exponents begin: 1e15 and 0.0001 are written
    // out, 1e16 and 0.00001 are not. Whole floats keep ".0", which sets them apart from integers.
    const Case cases[] = {
        {PV::null(), "Null"},
        {PV::boolean(true), "Bool(true)"},
        {I(-5), "Int(-5)"},
        {F(2.5), "Float(2.5)"},
        {F(1.0), "Float(1.0)"},
        {F(0.5), "Float(0.5)"},
        {F(-0.0), "Float(-0.0)"},
        {F(1e16), "Float(1e16)"},
        {F(1e15), "Float(1000000000000000.0)"},
        {F(0.0001), "Float(0.0001)"},
        {F(0.00001), "Float(1e-5)"},
        {F(1.5e-7), "Float(1.5e-7)"},
        {F(-1.25e300), "Float(-1.25e300)"},
        {F(kNaN), "Float(NaN)"},
        {F(kInf), "Float(inf)"},
        {F(-kInf), "Float(-inf)"},
        {S("ab"), "String(\"ab\")"},
        {S("q\"\\\t\r\n"), "String(\"q\\\"\\\\\\t\\r\\n\")"},
        {PV::string(std::string("a\0b", 3)), "String(\"a\\0b\")"},
        {S("\x01\x7f\xc3\xa9"), "String(\"\\u{1}\\u{7f}\xc3\xa9\")"},
        {B({1, 2, 255}), "Bytes([1, 2, 255])"},
        {L({I(1), PV::null()}), "List([Int(1), Null])"},
        {O({{"k\"", S("v")}}), "Object([(\"k\\\"\", String(\"v\"))])"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.to_debug_text(), c.text);
}

TEST(PropertyValue, CloneIsDeepAndEqual) {
    PV original = O({{"l", L({S("x"), B({1})})}});
    PV copy = original.clone();
    EXPECT_TRUE(copy == original);
    // Changes a string two levels down in the copy; had the levels shared storage, the original
    // would change as well.
    copy.as_object()[0].second.as_list()[0].as_string() = "changed";
    EXPECT_EQ(original.as_object()[0].second.as_list()[0].as_string(), "x");
    EXPECT_FALSE(copy == original);
}

}  // namespace
}  // namespace vetchdb
