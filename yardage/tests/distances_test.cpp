// Golden values of every distance, bit for bit, and their refusals (NaN plus a refusal text).
#include "yardage/distances.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "batch_support.hpp"

namespace yardage {
namespace {

template <class D, class T>
float ev(const D& d, std::vector<T> a, std::vector<T> b) {
    return d.eval(std::span<const T>(a), std::span<const T>(b));
}

// Exact comparison including the sign of zero.
void expect_bits(float got, float want) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
        << "got " << got << " want " << want;
}

using F = std::vector<float>;

TEST(FloatDistances, GoldenTable) {
    struct Case {
        const char* what;
        float got;
        float want;
    };
    const float two25 = 33554432.0f;
    Case cases[] = {
        {"L1 prefix", ev(DistL1{}, F{1, 2, 3}, F{1, 2}), 0.0f},
        {"L1", ev(DistL1{}, F{1, -2}, F{4, 2}), 7.0f},
        {"L1 empty", ev(DistL1{}, F{}, F{}), -0.0f},
        {"L2 3-4-5", ev(DistL2{}, F{0, 0}, F{3, 4}), 5.0f},
        {"L2 order small first", ev(DistL2{}, F{1, 1, 1, 1, 4096}, F{0, 0, 0, 0, 0}),
         4096.00048828125f},
        {"L2 order big first", ev(DistL2{}, F{4096, 1, 1, 1, 1}, F{0, 0, 0, 0, 0}), 4096.0f},
        {"L2 prefix", ev(DistL2{}, F{3}, F{0, 4}), 3.0f},
        {"L2 underflow", ev(DistL2{}, F{1e-30f}, F{0}), 0.0f},
        {"L2 overflow", ev(DistL2{}, F{3e38f}, F{-3e38f}), INFINITY},
        {"L2 empty", ev(DistL2{}, F{}, F{}), -0.0f},
        {"L2 equal", ev(DistL2{}, F{1, 2}, F{1, 2}), 0.0f},
        {"Dot orthogonal", ev(DistDot{}, F{1, 0}, F{0, 1}), 1.0f},
        {"Dot empty", ev(DistDot{}, F{}, F{}), 1.0f},
        {"Dot half", ev(DistDot{}, F{0.5f}, F{0.5f}), 0.75f},
        {"Dot opposite", ev(DistDot{}, F{-10}, F{10}), 101.0f},
        {"Dot order 1", ev(DistDot{}, F{-two25, 1, 1, 1, 1}, F{1, 1, 1, 1, 1}), two25},
        {"Dot order 2", ev(DistDot{}, F{1, 1, 1, 1, -two25}, F{1, 1, 1, 1, 1}), two25 - 4},
        {"Dot prefix", ev(DistDot{}, F{0.5f, 0.5f}, F{0.5f, 0.5f, 0.7f}), 0.5f},
        {"Cosine orthogonal", ev(DistCosine{}, F{1, 0}, F{0, 1}), 1.0f},
        {"Cosine opposite", ev(DistCosine{}, F{1, 2}, F{-1, -2}), 2.0f},
        {"Cosine self", ev(DistCosine{}, F{0.3f, -1.7f, 2.2f}, F{0.3f, -1.7f, 2.2f}), 0.0f},
        {"Cosine 45 degrees", ev(DistCosine{}, F{1, 0}, F{1, 1}), 0.29289323f},
        {"Cosine zero vector", ev(DistCosine{}, F{0, 0}, F{3, 1}), 0.0f},
        {"Cosine zero other", ev(DistCosine{}, F{3, 1}, F{0, 0}), 0.0f},
        {"Cosine empty", ev(DistCosine{}, F{}, F{}), 0.0f},
        {"Hellinger self", ev(DistHellinger{}, F{0.5f, 0.5f}, F{0.5f, 0.5f}), 0.0f},
        {"Hellinger disjoint", ev(DistHellinger{}, F{1, 0}, F{0, 1}), 1.0f},
        {"Hellinger empty", ev(DistHellinger{}, F{}, F{}), 1.0f},
        {"Hellinger negatives", ev(DistHellinger{}, F{-0.5f, -0.5f}, F{-0.5f, -0.5f}), 0.0f},
        {"Hellinger prefix", ev(DistHellinger{}, F{0.5f, 0.5f}, F{0.5f, 0.5f, 0.7f}), 0.0f},
        {"Jeffreys one zero", ev(DistJeffreys{}, F{1}, F{0}), 69.07755f},
        {"Jeffreys disjoint", ev(DistJeffreys{}, F{1, 0}, F{0, 1}), 138.15511f},
        {"Jeffreys zeros", ev(DistJeffreys{}, F{0, 0}, F{0, 0}), 0.0f},
        {"Jeffreys ln2", ev(DistJeffreys{}, F{2}, F{1}), 0.6931472f},
        {"Jeffreys prefix", ev(DistJeffreys{}, F{1, 2, 3}, F{1, 2}), 0.0f},
        {"Jeffreys overflow", ev(DistJeffreys{}, F{4e8f}, F{0}), INFINITY},
        {"JS disjoint", ev(DistJensenShannon{}, F{1, 0}, F{0, 1}), 0.83255464f},
        {"JS self", ev(DistJensenShannon{}, F{0.2f, 0.3f, 0.5f}, F{0.2f, 0.3f, 0.5f}), 0.0f},
        {"JS empty", ev(DistJensenShannon{}, F{}, F{}), 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_bits(c.got, c.want);
    }
    // Given to seven digits only; the last bit follows the C library's logf.
    EXPECT_NEAR(ev(DistJeffreys{}, F{0.5f, 0.5f}, F{0.25f, 0.75f}), 0.2746531f, 1e-6f);
    EXPECT_NEAR(ev(DistJensenShannon{}, F{1, 0}, F{0.5f, 0.5f}), 0.4645014f, 1e-7f);
}

TEST(FloatDistances, RefusalsGiveNaNAndATextNotAValue) {
    const float nan = NAN;
    EXPECT_TRUE(std::isnan(ev(DistL2{}, F{nan}, F{0})));
    EXPECT_TRUE(std::isnan(ev(DistL2{}, F{INFINITY}, F{INFINITY})));
    EXPECT_EQ(DistL2{}.refusal<float>({}, {}, nan), "assertion failed: norm >= 0.");
    EXPECT_TRUE(std::isnan(ev(DistDot{}, F{nan}, F{1})));
    // Not unit vectors: a dot product of 4 is no rounding excess.
    EXPECT_TRUE(std::isnan(ev(DistDot{}, F{2, 0}, F{2, 0})));
    EXPECT_TRUE(std::isnan(ev(DistDot{}, F{1.00001f}, F{1})));
    EXPECT_EQ(DistDot{}.refusal({}, {}, nan), "assertion failed: dot >= 0.");
    EXPECT_TRUE(std::isnan(ev(DistCosine{}, F{1, 0}, F{1, 0, 0})));
    EXPECT_EQ(DistCosine{}.refusal(F{1, 0}, F{1, 0, 0}, nan),
              "DistCosine: vectors of lengths 2 and 3 have no distance (lengths must be equal)");
    EXPECT_TRUE(std::isnan(ev(DistHellinger{}, F{1, 1}, F{1, 1})));
    EXPECT_TRUE(std::isnan(ev(DistHellinger{}, F{-0.5f, 0.5f}, F{0.5f, 0.5f})));
    EXPECT_EQ(DistHellinger{}.refusal({}, {}, nan), "assertion failed: 1. - dist >= -0.000001");
    EXPECT_TRUE(std::isnan(ev(DistJensenShannon{}, F{0.5f, 0.5f}, F{0.5f, 0.5f, 0})));
    EXPECT_TRUE(std::isnan(ev(DistJeffreys{}, F{nan}, F{1})));
    for (float v : {0.0f, 1.0f, 0.5f, 3.25f, 1e-30f, 7.0f}) {
        EXPECT_TRUE(is_distance_value(v));
    }
    EXPECT_FALSE(is_distance_value(nan));
    EXPECT_FALSE(is_distance_value(-1e-7f));
}

// Two unit vectors whose f32 dot product rounds above 1 used to have a negative distance.
TEST(FloatDistances, DotOfUnitVectorsRoundingAboveOneIsZero) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    int found = 0;
    for (int trial = 0; trial < 20000 && found < 5; ++trial) {
        F v(16);
        double n = 0;
        for (auto& x : v) {
            x = g(rng);
            n += double(x) * x;
        }
        for (auto& x : v) x = static_cast<float>(x / std::sqrt(n));
        float p = 0.0f;
        for (float x : v) p = p + x * x;
        if (!(p > 1.0f)) continue;
        ++found;
        expect_bits(ev(DistDot{}, v, v), 0.0f);
    }
    EXPECT_GT(found, 0) << "no unit vector with a dot product above 1 found";
}

// Nearly equal distributions can make the f32 Jensen-Shannon sum negative; the result must be 0,
// never NaN.
TEST(FloatDistances, JensenShannonOfNearlyEqualDistributionsIsNotNaN) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.01f, 1.0f);
    int negative_sums = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        F a(8), b(8);
        float sa = 0;
        for (auto& x : a) sa += (x = u(rng));
        for (auto& x : a) x /= sa;
        for (std::size_t i = 0; i < 8; ++i)
            b[i] = std::nextafter(a[i], (trial + i) % 2 ? 1.0f : 0.0f);
        // The raw sum as the kernel forms it before its clamp.
        float s = 0.0f;
        for (std::size_t i = 0; i < 8; ++i) {
            float m = (a[i] + b[i]) * 0.5f;
            s = s + a[i] * std::log(a[i] / m);
            s = s + b[i] * std::log(b[i] / m);
        }
        float d = ev(DistJensenShannon{}, a, b);
        ASSERT_FALSE(std::isnan(d));
        ASSERT_GE(d, 0.0f);
        if (s < 0.0f) {
            ++negative_sums;
            expect_bits(d, 0.0f);
        }
    }
    EXPECT_GT(negative_sums, 0) << "no pair with a negative raw sum found";
}

// Cosine pairs of vectors that pass `always_valued` have a distance; the index relies on it to
// skip the pairs a refusal could hide among. The pairs are built near the test's edges:
// components from 2^-62 to 2^60 with zeros, and partners equal but for one ulp per component
// (1 - cos nearest to its rounding). Products below the normal range are refused, and the test
// rejects such vectors.
TEST(FloatDistances, CosineAlwaysValuedPairsAreNeverRefused) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> exponent(-90, 60), pick(0, 9);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    auto valued = [](const F& v) {
        return DistCosine::always_valued(DistCosine::squared_norm(v),
                                         DistCosine::least_exponent(v), v.size());
    };
    int checked = 0;
    for (std::size_t len : {1, 2, 5, 17, 128}) {
        for (int t = 0; t < 8000; ++t) {
            // Exponents drawn within a window, so that the squares of some vectors overflow
            // (rejected) and those of others do not.
            const int top = exponent(rng);
            F a(len), b(len);
            for (std::size_t i = 0; i < len; ++i) {
                const int e = std::max(-90, top - pick(rng) * 12);
                a[i] = pick(rng) == 0 ? 0.0f
                                      : std::ldexp(mantissa(rng), e) * (pick(rng) < 5 ? 1 : -1);
                b[i] = t % 2 ? std::nextafter(a[i], (i + t) % 3 ? INFINITY : -INFINITY)
                             : std::ldexp(mantissa(rng), std::max(-90, top - pick(rng) * 12));
            }
            if (!valued(a) || !valued(b)) continue;
            ++checked;
            const float d = ev(DistCosine{}, a, b);
            ASSERT_TRUE(is_distance_value(d)) << "len " << len << " trial " << t << ": " << d;
        }
    }
    EXPECT_GT(checked, 3000);
    const F tiny_a{std::ldexp(146.0f, -82)}, tiny_b{std::ldexp(337.0f, -82)};
    EXPECT_FALSE(is_distance_value(ev(DistCosine{}, tiny_a, tiny_b)));
    EXPECT_FALSE(valued(tiny_a));
    EXPECT_FALSE(valued(F{std::ldexp(1.0f, 64), 1.0f}));  // its square overflows
    EXPECT_FALSE(valued(F{NAN, 1.0f}));
}

// Every distance marked `symmetric` gives eval(b, a) the bits of eval(a, b) (NaN for NaN),
// with NaN, infinities, denormals and signed zeros among the values; the index computes pairs
// of such distances from either end.
template <class D>
void expect_symmetric(bool non_negative) {
    static_assert(is_symmetric<D>());
    testing_support::ValueSource src(11);
    for (std::size_t len : {1, 3, 8, 17, 64, 131}) {
        for (int t = 0; t < 300; ++t) {
            F a(len), b(len);
            for (auto& x : a) x = src.next(non_negative, 0.05);
            for (auto& x : b) x = src.next(non_negative, 0.05);
            const float ab = ev(D{}, a, b), ba = ev(D{}, b, a);
            EXPECT_TRUE(testing_support::same_result(ab, ba))
                << D::type_path() << " len " << len << ": " << ab << " vs " << ba;
        }
    }
}

TEST(FloatDistances, SymmetricBitForBit) {
    expect_symmetric<DistL1>(false);
    expect_symmetric<DistL2>(false);
    expect_symmetric<DistDot>(false);
    expect_symmetric<DistCosine>(false);
    expect_symmetric<DistHellinger>(true);
    static_assert(!is_symmetric<DistJeffreys>() && !is_symmetric<DistLevenshtein>());
}

// triangle_floor: whenever eval(c, e) reaches the floor from dqc = eval(q, c) and a limit, the
// search that passes e over must be right that eval(q, e) >= limit. The triples are built where
// the inequality is nearly an equality (q on the way from c to e: on the segment under L2, on
// the arc between the directions under cosine, then nudged off it) at scales from tiny to huge,
// and each is checked against the strictest limit that would admit e: the float just above
// eval(q, e). The floor must also be of use: with a limit `below` times eval(q, e), most of the
// triples left on the way must be passed over (a bit below for L2; a tenth below for cosine,
// whose chords fall short of the arcs they span).
template <class D>
void check_triangle_floor(int scale_lo, int scale_hi, float below) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> scale(scale_lo, scale_hi);
    const D d;
    auto ev3 = [&](const F& a, const F& b) { return ev(d, a, b); };
    int checked = 0, tight = 0, spared = 0;
    for (std::size_t len : {1, 2, 3, 16, 128, 1536}) {
        const int trials = len >= 1536 ? 300 : 3000;
        for (int t = 0; t < trials; ++t) {
            F u(len), w(len), q(len), c(len), e(len);
            for (std::size_t i = 0; i < len; ++i) u[i] = normal(rng), w[i] = normal(rng);
            const float nudge = t % 3 == 0 ? 0.0f : std::ldexp(1.0f, -(t % 30));
            if constexpr (std::is_same_v<D, DistCosine>) {
                // Directions at angles a_c < a_q < a_e in the plane of u and w (w made
                // orthogonal to u), each vector of its own scale.
                double uu = 0, uw = 0;
                for (std::size_t i = 0; i < len; ++i) uu += u[i] * u[i], uw += u[i] * w[i];
                for (std::size_t i = 0; i < len; ++i) w[i] -= static_cast<float>(uw / uu) * u[i];
                const float ac = unit(rng), aq = ac + unit(rng) * 0.1f,
                            ae = aq + unit(rng) * 0.5f;
                for (auto [v, a] : {std::pair{&c, ac}, {&q, aq}, {&e, ae}}) {
                    const float s = std::ldexp(1.0f, scale(rng));
                    for (std::size_t i = 0; i < len; ++i)
                        (*v)[i] = s * (std::cos(a) * u[i] + std::sin(a) * w[i] +
                                       nudge * normal(rng));
                }
            } else {
                // q on the segment from c to e, all at one scale, then nudged.
                const float s = std::ldexp(1.0f, scale(rng)), at = unit(rng);
                for (std::size_t i = 0; i < len; ++i) {
                    c[i] = s * u[i];
                    e[i] = s * (u[i] + w[i] * (t % 7 == 0 ? 1e-3f : 1.0f));
                    q[i] = c[i] + at * (e[i] - c[i]) + s * nudge * normal(rng);
                }
            }
            const float dqc = ev3(q, c), dce = ev3(c, e), dqe = ev3(q, e);
            if (!is_distance_value(dqc) || !is_distance_value(dce) || !is_distance_value(dqe) ||
                !std::isfinite(dce))
                continue;
            ++checked;
            const float admitting = std::nextafter(dqe, INFINITY);
            ASSERT_LT(static_cast<double>(dce), D::triangle_floor(dqc, admitting, len))
                << "len " << len << " trial " << t << ": q-c " << dqc << " c-e " << dce
                << " q-e " << dqe;
            if (nudge == 0.0f && dqe > 0.0f) {
                ++tight;
                if (static_cast<double>(dce) >= D::triangle_floor(dqc, dqe * below, len))
                    ++spared;
            }
        }
    }
    EXPECT_GT(checked, 12000);
    EXPECT_GT(spared, tight * 3 / 4) << "of " << tight << " " << D::type_path();
}

TEST(FloatDistances, TriangleFloorNeverPassesOverAPointUnderTheLimit) {
    check_triangle_floor<DistL2>(-80, 60, 1.0f - 1e-3f);
    // Squared norms within [2^-60, 2^60] (triangle_scaled).
    check_triangle_floor<DistCosine>(-25, 25, 0.9f);
    EXPECT_TRUE(DistCosine::triangle_scaled(1.0) && DistCosine::triangle_scaled(0x1p-60));
    EXPECT_FALSE(DistCosine::triangle_scaled(0x1p-61) || DistCosine::triangle_scaled(0.0) ||
                 DistCosine::triangle_scaled(NAN) || DistCosine::triangle_scaled(0x1p61));
    // Nothing follows from values outside the distances' ranges.
    EXPECT_EQ(DistL2::triangle_floor(1.0f, 1.0f, 0), INFINITY);
    EXPECT_EQ(DistL2::triangle_floor(NAN, 1.0f, 8), INFINITY);
    EXPECT_EQ(DistL2::triangle_floor(1.0f, INFINITY, 8), INFINITY);
    EXPECT_EQ(DistCosine::triangle_floor(0.5f, 2.5f, 8), INFINITY);
    EXPECT_EQ(DistCosine::triangle_floor(0.5f, -1.0f, 8), INFINITY);
}

// next_up is std::nextafter toward +infinity on every float class: zeros, subnormals, the
// largest finite values, infinities, NaN, and random bit patterns.
TEST(FloatDistances, NextUpIsNextafterTowardInfinity) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> xs = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(),
                             -std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::min(), -std::numeric_limits<float>::min(),
                             std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                             inf, -inf, 1.0f, -1.0f, 2.0f, 0.3f};
    std::mt19937 rng(31);
    for (int i = 0; i < 100000; ++i) xs.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
    for (const float x : xs) {
        const float want = std::nextafter(x, inf);
        if (std::isnan(x)) {
            EXPECT_TRUE(std::isnan(yardage::next_up(x)));
            continue;
        }
        ASSERT_EQ(std::bit_cast<std::uint32_t>(yardage::next_up(x)), std::bit_cast<std::uint32_t>(want))
            << x;
    }
}

TEST(IntegerDistances, GoldenTable) {
    using I = std::vector<std::int32_t>;
    using U8 = std::vector<std::uint8_t>;
    using U16 = std::vector<std::uint16_t>;
    using U32 = std::vector<std::uint32_t>;
    auto utf16 = [](const char* s) {
        U16 v;
        for (; *s; ++s) v.push_back(static_cast<std::uint16_t>(*s));
        return v;
    };
    struct Case {
        const char* what;
        float got;
        float want;
    };
    Case cases[] = {
        {"L1 i32", ev(DistL1{}, I{1, -2}, I{4, 2}), 7.0f},
        {"L1 i32 difference rounds", ev(DistL1{}, I{16777216}, I{-1}), 16777216.0f},
        {"L1 u8 extremes", ev(DistL1{}, U8{0, 255}, U8{255, 0}), 510.0f},
        {"L2 i32 extremes", ev(DistL2{}, I{2147483647}, I{-2147483647 - 1}), 4294967296.0f},
        {"L2 i32 elements round alike", ev(DistL2{}, I{16777217}, I{16777216}), 0.0f},
        {"Hamming i32", ev(DistHamming{}, I{-1, 5, 7}, I{-1, 5, 8}), 0.33333334f},
        {"Jaccard u8 permuted", ev(DistJaccard{}, U8{1, 2, 3}, U8{3, 2, 1}), 0.5f},
        {"Jaccard u8 prefix", ev(DistJaccard{}, U8{1, 2}, U8{1, 2, 200}), 0.0f},
        {"L1 i32 rounding", ev(DistL1{}, I{(1 << 24) + 1}, I{1 << 24}), 0.0f},
        {"L1 empty", ev(DistL1{}, U8{}, U8{}), -0.0f},
        {"L1 u32", ev(DistL1{}, U32{10, 0}, U32{0, 10}), 20.0f},
        {"L2 u8", ev(DistL2{}, U8{0, 0}, U8{3, 4}), 5.0f},
        {"L2 empty", ev(DistL2{}, U16{}, U16{}), -0.0f},
        {"L2 equal", ev(DistL2{}, U16{4, 5}, U16{4, 5}), 0.0f},
        {"Hamming u8", ev(DistHamming{}, U8{1, 2, 3, 4}, U8{1, 0, 3, 0}), 0.5f},
        {"Hamming whole elements", ev(DistHamming{}, U8{255}, U8{254}), 1.0f},
        {"Hamming empty", ev(DistHamming{}, I{}, I{}), 0.0f},
        {"Jaccard prefix", ev(DistJaccard{}, U16{1, 2, 3}, U16{2, 2}), 0.25f},
        {"Jaccard zeros", ev(DistJaccard{}, U8{0, 0}, U8{0, 0}), 0.0f},
        {"Jaccard empty", ev(DistJaccard{}, U32{}, U32{1, 2}), 0.0f},
        {"Jaccard disjoint", ev(DistJaccard{}, U8{5}, U8{0}), 1.0f},
        {"Levenshtein words", ev(DistLevenshtein{}, utf16("saturday"), utf16("sunday")), 3.0f},
        {"Levenshtein words swapped", ev(DistLevenshtein{}, utf16("sunday"), utf16("saturday")),
         3.0f},
        {"Levenshtein empty one", ev(DistLevenshtein{}, U16{}, U16{7, 8, 9}), 3.0f},
        {"Levenshtein empty both", ev(DistLevenshtein{}, U16{}, U16{}), 0.0f},
        {"Levenshtein no transposition", ev(DistLevenshtein{}, U16{1, 2}, U16{2, 1}), 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_bits(c.got, c.want);
    }
    // A long sequence takes the heap row.
    U16 a(600, 1), b(590, 1);
    b[3] = 2;
    expect_bits(ev(DistLevenshtein{}, a, b), 11.0f);
}

// The word form of the edit distance (pair by pair, and with the first sequence prepared)
// against the table's rows, on random pairs: mutated copies (small distances) and unrelated
// sequences, over alphabets of two symbols, of twenty, of symbols sharing their low byte (the
// symbol table's collisions) and of all 16-bit values, with the shorter side on both ends of
// the 64-symbol word.
TEST(IntegerDistances, LevenshteinWordFormGivesTheRowsDistance) {
    struct Alphabet {
        const char* what;
        std::uint32_t size, stride;
    };
    const Alphabet alphabets[] = {
        {"two symbols", 2, 1}, {"twenty symbols", 20, 1}, {"one low byte", 4, 256},
        {"low bytes shared by pairs", 40, 128}, {"every value", 65536, 1}};
    std::mt19937_64 rng(11);
    using U16 = std::vector<std::uint16_t>;
    for (const Alphabet& alpha : alphabets) {
        SCOPED_TRACE(alpha.what);
        auto symbol = [&] {
            return static_cast<std::uint16_t>((rng() % alpha.size) * alpha.stride);
        };
        int mismatches = 0;
        for (int t = 0; t < 20000 && mismatches < 5; ++t) {
            const std::size_t la = rng() % 80, lb = t % 7 == 0 ? 60 + rng() % 10 : rng() % 80;
            U16 a(la), b(lb);
            for (auto& x : a) x = symbol();
            if (t % 2 == 0 && la > 0) {
                b = a;
                for (std::size_t e = rng() % 6; e > 0 && !b.empty(); --e) {
                    const std::size_t at = rng() % b.size();
                    switch (rng() % 3) {
                        case 0: b[at] = symbol(); break;
                        case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
                        default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), symbol());
                    }
                }
            } else {
                for (auto& x : b) x = symbol();
            }
            const float want = DistLevenshtein::eval_by_rows(a, b);
            DistLevenshtein::Prepared prepared;
            DistLevenshtein::prepare(a, prepared);
            const float got[] = {DistLevenshtein{}.eval(a, b),
                                 DistLevenshtein{}.eval_prepared(prepared, b)};
            for (float g : got)
                if (std::bit_cast<std::uint32_t>(g) != std::bit_cast<std::uint32_t>(want)) {
                    ++mismatches;
                    ADD_FAILURE() << "lengths " << a.size() << " and " << b.size() << ": got "
                                  << g << " want " << want;
                }
        }
    }
}

TEST(IntegerDistances, UnequalLengthsHaveNoDistance) {
    std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 3, 4};
    std::span<const std::uint8_t> sa(a), sb(b);
    EXPECT_TRUE(std::isnan(DistL1{}.eval(sa, sb)));
    EXPECT_TRUE(std::isnan(DistL2{}.eval(sa, sb)));
    EXPECT_TRUE(std::isnan(DistHamming{}.eval(sa, sb)));
    EXPECT_EQ(DistHamming{}.refusal(sa, sb, NAN),
              "DistHamming: vectors of lengths 3 and 4 have no distance (lengths must be equal)");
    EXPECT_FALSE(std::isnan(DistJaccard{}.eval(sa, sb)));
}

struct CallRecord {
    const std::uint8_t* a = nullptr;
    const std::uint8_t* b = nullptr;
    std::uint64_t len = 0;
    int calls = 0;
};
CallRecord g_record;

extern "C" float record_u8(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t len) {
    g_record = {a, b, len, g_record.calls + 1};
    return 2.5f;
}

TEST(CallerSuppliedDistance, PassesFirstLengthAndPointersAndTraces) {
    base::log::CaptureSink capture(base::log::Level::Trace);
    DistCFFI<std::uint8_t> d{&record_u8};
    std::vector<std::uint8_t> q{1, 2, 3}, s{4, 5, 6, 7};
    g_record = {};
    EXPECT_EQ(d.eval(std::span<const std::uint8_t>(q), std::span<const std::uint8_t>(s)), 2.5f);
    EXPECT_EQ(g_record.a, q.data());
    EXPECT_EQ(g_record.b, s.data());
    EXPECT_EQ(g_record.len, 3u);
    EXPECT_EQ(g_record.calls, 1);
    auto line = fmt::format("DistCFFI dist_function_ptr {:#x} returning 2.5 ",
                            reinterpret_cast<std::uintptr_t>(&record_u8));
    EXPECT_TRUE(capture.contains(base::log::Level::Trace, line));
    EXPECT_EQ(DistCFFI<std::uint8_t>::type_path(), "yardage::dist::distances::DistCFFI<u8>");
    static_assert(fixes_dimension<DistCFFI<float>>());
    static_assert(!fixes_dimension<DistL2>());
}

TEST(NoDistance, RefusesEveryEvaluationWithAnErrorLine) {
    base::log::CaptureSink capture(base::log::Level::Error);
    F a{1}, b{2};
    float d = NoDist{}.eval(std::span<const float>(a), std::span<const float>(b));
    EXPECT_TRUE(std::isnan(d));
    EXPECT_TRUE(capture.contains(base::log::Level::Error, "panic error : cannot call eval on NoDist"));
    EXPECT_EQ(NoDist{}.refusal<float>({}, {}, d), "cannot call distance with NoDist");
}

TEST(TypePaths, NamesAndElementTypes) {
    EXPECT_EQ(DistJensenShannon::type_path(), "yardage::dist::distances::DistJensenShannon");
    EXPECT_EQ(type_path_name(DistCFFI<float>::type_path()), "DistCFFI<f32>");
    EXPECT_EQ(type_path_name(NoDist::type_path()), "NoDist");
    EXPECT_EQ(element_type_name<std::uint16_t>(), "u16");
    EXPECT_EQ(element_type_name<float>(), "f32");
    static_assert(Metric<DistL2, std::uint8_t>);
    static_assert(Metric<DistLevenshtein, std::uint16_t>);
    static_assert(!Metric<DistLevenshtein, std::uint8_t>);
    static_assert(!Metric<DistJaccard, std::int32_t>);
    static_assert(!Metric<DistCosine, std::int32_t>);
    static_assert(Metric<DistCFFI<std::int32_t>, std::int32_t>);
}

TEST(DebugFloat, RustStyleForms) {
    struct {
        float v;
        const char* want;
    } cases[] = {{1.0f, "1.0"},   {0.5f, "0.5"},       {123.25f, "123.25"}, {1e16f, "1e16"},
                 {1.5e-5f, "1.5e-5"}, {0.0001f, "0.0001"}, {0.0f, "0.0"},    {-2.0f, "-2.0"},
                 {100.0f, "100.0"}};
    for (auto& c : cases) EXPECT_EQ(detail::debug_float(c.v), c.want);
}

}  // namespace
}  // namespace yardage
