// key_order: a strict weak order where the shared order is not (NaN, integers beyond 2^53
// against floats), equal to the shared order wherever that one is consistent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "index/key_order.hpp"
#include "types/testing/random_values.hpp"

namespace vetchdb {
namespace {

using PV = PropertyValue;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// From here on a double cannot hold every integer: 2^53 + 1 converts to 2^53, so comparing after
// conversion calls two different integers equal.
const std::int64_t kTwo53 = std::int64_t{1} << 53;

// Reduces an ordering to -1, 0 or 1, so that results can be tabulated, negated and compared as
// plain integers.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(KeyOrder, NumbersCompareExactly) {
    struct Case {
        PV a, b;
        int expected;
    };
    // Each expected sign is the exact mathematical one. INT64_MAX is 2^63 - 1 but rounds to 2^63
    // as a double, so converting first would give 0 where -1 is right; INT64_MIN is exactly -2^63
    // and really ties. NaN sorts above infinity and below strings, and ties with other NaNs
    // whatever their sign. The list and object rows show that the same rules reach nested values.
    const Case cases[] = {
        {PV::integer(kTwo53 + 1), PV::floating(static_cast<double>(kTwo53)), 1},
        {PV::integer(kTwo53), PV::floating(static_cast<double>(kTwo53)), 0},
        {PV::integer(-kTwo53 - 1), PV::floating(-static_cast<double>(kTwo53)), -1},
        {PV::integer(INT64_MAX), PV::floating(9223372036854775808.0), -1},
        {PV::integer(INT64_MIN), PV::floating(-9223372036854775808.0), 0},
        {PV::integer(INT64_MIN), PV::floating(-kInf), 1},
        {PV::integer(2), PV::floating(2.5), -1},
        {PV::integer(-2), PV::floating(-2.5), 1},
        {PV::integer(0), PV::floating(-0.0), 0},
        {PV::floating(0.0), PV::floating(-0.0), 0},
        {PV::integer(INT64_MAX), PV::floating(kNaN), -1},
        {PV::floating(kInf), PV::floating(kNaN), -1},
        {PV::floating(kNaN), PV::floating(-kNaN), 0},
        {PV::floating(kNaN), PV::string(""), -1},
        {PV::list({PV::integer(kTwo53 + 1)}), PV::list({PV::floating(static_cast<double>(kTwo53))}), 1},
        {PV::object({{"k", PV::floating(kNaN)}}), PV::object({{"k", PV::integer(3)}}), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(key_order(c.a, c.b)), c.expected) << c.a.to_debug_text() << " vs " << c.b.to_debug_text();
        // Swapping the arguments must flip the sign, which catches a rule applied to one side
        // only.
        EXPECT_EQ(sign(key_order(c.b, c.a)), -c.expected) << c.b.to_debug_text() << " vs " << c.a.to_debug_text();
    }
}

// Values where the shared order's rounding or NaN rule matters, plus random ones.
std::vector<PV> sample() {
    std::vector<PV> out;
    for (double f : {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1.0, 2.5, static_cast<double>(kTwo53),
                     static_cast<double>(kTwo53 + 2), -static_cast<double>(kTwo53), 9223372036854775808.0})
        out.push_back(PV::floating(f));
    for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, kTwo53 - 1, kTwo53, kTwo53 + 1, kTwo53 + 2,
                           -kTwo53 - 1, INT64_MAX, INT64_MIN})
        out.push_back(PV::integer(i));
    // Fixed before the loop, which appends to the same vector and would otherwise wrap its own
    // lists. With 22 scalars it takes indexes 0, 3, ... 21 and adds 8 lists; the 60 random values
    // bring the sample to 90.
    const std::size_t scalars = out.size();
    for (std::size_t i = 0; i < scalars; i += 3) out.push_back(PV::list({out[i], PV::integer(1)}));
    testing::ValueGenerator gen(7);
    for (int i = 0; i < 60; ++i) out.push_back(gen.value(2));
    return out;
}

TEST(KeyOrder, IsAStrictWeakOrder) {
    const auto values = sample();
    const std::size_t n = values.size();
    // All signs are computed once. The triple loop below then does only table lookups for its 90^3
    // = 729,000 triples instead of comparing deep values again.
    std::vector<std::vector<int>> s(n, std::vector<int>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) s[i][j] = sign(key_order(values[i], values[j]));
    for (std::size_t i = 0; i < n; ++i) {
        // A value that did not tie with itself could not be found again in an ordered container.
        ASSERT_EQ(s[i][i], 0) << values[i].to_debug_text();
        for (std::size_t j = 0; j < n; ++j) {
            ASSERT_EQ(s[i][j], -s[j][i]);
            for (std::size_t k = 0; k < n; ++k) {
                // Transitivity of "less" and of "equivalent".
                if (s[i][j] < 0 && s[j][k] < 0) {
                    ASSERT_LT(s[i][k], 0);
                }
                // This is where a rounding order fails: Int 2^53 ties with Float 2^53, which ties
                // with Int 2^53 + 1, yet the two integers differ. A sorted container relies on
                // ties being transitive to place and find its keys.
                if (s[i][j] == 0 && s[j][k] == 0) {
                    ASSERT_EQ(s[i][k], 0);
                }
            }
        }
    }
}

// The tag is tested first, so `as_float` is called on Float values only.
bool is_nan(const PV& v) { return v.tag() == ValueTag::Float && std::isnan(v.as_float()); }
// True when the trip through double changes the integer: 2^53 + 1 comes back as 2^53, while 2^53 +
// 2 survives.
bool beyond_double(const PV& v) { return v.tag() == ValueTag::Int && static_cast<std::int64_t>(static_cast<double>(v.as_int())) != v.as_int(); }
bool is_number(const PV& v) { return v.tag() == ValueTag::Int || v.tag() == ValueTag::Float; }

TEST(KeyOrder, AgreesWithTheSharedOrderWhereThatIsConsistent) {
    const auto values = sample();
    int compared = 0;
    for (const auto& a : values)
        for (const auto& b : values) {
            // Scalars: skip the pairs the shared order gets wrong (an Int against a NaN, an Int
            // that a double cannot hold against a Float).
            if (is_number(a) && is_number(b) && a.tag() != b.tag() &&
                (is_nan(a) || is_nan(b) || beyond_double(a) || beyond_double(b)))
                continue;
            // Containers on the left are skipped because they may hold such number pairs inside. A
            // scalar on the left is still compared with a container on the right.
            if (a.tag() == ValueTag::List || a.tag() == ValueTag::Object) continue;
            EXPECT_EQ(sign(key_order(a, b)), sign(PV::cmp(a, b))) << a.to_debug_text() << " vs " << b.to_debug_text();
            ++compared;
        }
    // Guards against skip rules that grow until little is left; 90 values give 8,100 pairs before
    // skipping.
    EXPECT_GT(compared, 1000);
}

TEST(HashKey, EqualKeysHashAlike) {
    // Equal keys with different hashes would land in different buckets and become two entries. The
    // two zeros differ in their sign bit, so hashing raw bits would fail here, also when the zero
    // sits in a list or an object.
    const PV pairs[][2] = {
        {PV::floating(0.0), PV::floating(-0.0)},
        {PV::list({PV::floating(-0.0), PV::string("x")}), PV::list({PV::floating(0.0), PV::string("x")})},
        {PV::object({{"a", PV::floating(-0.0)}}), PV::object({{"a", PV::floating(0.0)}})},
        {PV::floating(kNaN), PV::floating(kNaN)},
    };
    for (const auto& p : pairs) {
        EXPECT_TRUE(same_hash_key(p[0], p[1])) << p[0].to_debug_text();
        EXPECT_EQ(hash_key(p[0]), hash_key(p[1])) << p[0].to_debug_text();
    }
    // Hash identity is finer than `key_order`, which ties both of these pairs: Int and Float stay
    // apart, and so do NaNs that differ in their bits.
    EXPECT_FALSE(same_hash_key(PV::integer(1), PV::floating(1.0)));
    EXPECT_FALSE(same_hash_key(PV::floating(kNaN), PV::floating(-kNaN)));
}

}  // namespace
}  // namespace vetchdb
