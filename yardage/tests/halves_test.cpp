// The binary16 copies of vectors: rounding to nearest (ties to even) at every boundary between
// two halves, the subnormal halves and the overflow to infinity; the unit copy of a vector
// within its stated error; and the kernel that sums a query against copies within its bound.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "yardage/batch.hpp"
#include "yardage/distances.hpp"
#include "yardage/halves.hpp"

namespace yardage {
namespace {

// The value of a finite half from its fields.
double half_value(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    const double v = exp == 0 ? std::ldexp(man, -24) : std::ldexp(1024 + man, exp - 25);
    return (h & 0x8000) ? -v : v;
}

TEST(Halves, EveryHalfAndEveryBoundaryBetweenTwoRoundsToNearestEven) {
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const auto bits = static_cast<std::uint16_t>(h);
        const int exp = (h >> 10) & 0x1F;
        if (exp == 31) {
            const float f = from_half(bits);
            if ((h & 0x3FF) == 0) EXPECT_EQ(f, (h & 0x8000) ? -INFINITY : INFINITY);
            else EXPECT_TRUE(std::isnan(f));
            continue;
        }
        const double v = half_value(bits);
        ASSERT_EQ(static_cast<double>(from_half(bits)), v) << h;
        ASSERT_EQ(to_half(from_half(bits)), bits) << h;
        // The midpoint to the next half of larger magnitude (exact in f32), and the floats on
        // either side of it.
        const auto next = static_cast<std::uint16_t>(bits + 1);
        const double above = ((next >> 10) & 0x1F) == 31 ? std::copysign(65536.0, v)
                                                          : half_value(next);
        const auto mid = static_cast<float>((v + above) / 2);
        ASSERT_EQ(static_cast<double>(mid), (v + above) / 2) << h;
        const std::uint16_t even = (h & 1) ? next : bits;
        EXPECT_EQ(to_half(mid), even) << h;
        EXPECT_EQ(to_half(std::nextafter(mid, 0.0f)), bits) << h;
        EXPECT_EQ(to_half(std::nextafter(mid, 2 * mid)), next) << h;
    }
    EXPECT_EQ(to_half(65519.996f), 0x7BFFu);
    EXPECT_EQ(to_half(65520.0f), 0x7C00u);
    EXPECT_EQ(to_half(-1e30f), 0xFC00u);
    EXPECT_EQ(to_half(INFINITY), 0x7C00u);
    EXPECT_EQ(to_half(0x1p-25f), 0x0000u);   // halfway to the least subnormal: even, zero
    EXPECT_EQ(to_half(-0x1p-26f), 0x8000u);
    EXPECT_EQ(to_half(std::numeric_limits<float>::denorm_min()), 0x0000u);
    EXPECT_TRUE(std::isnan(from_half(to_half(std::numeric_limits<float>::quiet_NaN()))));
    EXPECT_TRUE(std::isnan(from_half(to_half(-std::numeric_limits<float>::quiet_NaN()))));
}

TEST(Halves, UnitCopyIsWithinItsErrorOfTheUnitVector) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (const float scale : {1.0f, 1e-15f, 1e15f}) {
        for (std::size_t dim : {1u, 3u, 64u, 700u}) {
            std::vector<float> v(dim);
            for (float& x : v) x = g(rng) * scale;
            v[0] *= 1e-6f;  // a component far below the others: a subnormal half
            double norm = 0.0;
            for (float x : v) norm += static_cast<double>(x * x);
            std::vector<std::uint16_t> copy(dim);
            unit_halves(v, norm, copy.data());
            for (std::size_t i = 0; i < dim; ++i) {
                const double exact = v[i] / std::sqrt(norm);
                const double error = std::fabs(from_half(copy[i]) - exact);
                ASSERT_LE(error, 1.001 * (0x1p-11 * std::fabs(exact) + 0x1p-25)) << dim << " " << i;
            }
        }
    }
}

// The kernel's sum is within n 2^-24 sum |a_i h_i| of the exact sum, in whatever order it adds;
// a NaN half makes it NaN.
TEST(Halves, UnitDotIsWithinItsBoundOfTheExactSum) {
    const SumKernels& k = sum_kernels();
    if (k.unit_dot_any == nullptr) GTEST_SKIP() << "no fast conversion of halves here";
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (std::size_t dim : {1u, 7u, 8u, 15u, 16u, 17u, 40u, 128u, 1536u}) {
        std::vector<float> a(dim);
        for (float& x : a) x = g(rng);
        std::vector<std::vector<std::uint16_t>> copies(5, std::vector<std::uint16_t>(dim));
        for (auto& c : copies)
            for (auto& h : c) h = to_half(g(rng) * 0.1f);
        copies[3].back() = 0x7E00;  // NaN
        std::vector<const std::uint16_t*> ptrs;
        for (const auto& c : copies) ptrs.push_back(c.data());
        std::vector<float> out(copies.size());
        k.unit_dot_any(a.data(), ptrs.data(), dim, copies.size(), out.data());
        for (std::size_t j = 0; j < copies.size(); ++j) {
            if (j == 3) {
                EXPECT_TRUE(std::isnan(out[j])) << dim;
                continue;
            }
            double exact = 0.0, magnitude = 0.0;
            for (std::size_t i = 0; i < dim; ++i) {
                exact += static_cast<double>(a[i]) * from_half(copies[j][i]);
                magnitude += std::fabs(static_cast<double>(a[i]) * from_half(copies[j][i]));
            }
            EXPECT_LE(std::fabs(out[j] - exact), static_cast<double>(dim) * 0x1p-24 * magnitude)
                << dim << " " << j;
        }
    }
}

// A copy that errs by nearly the most a copy may: b = (16, 16, 16, 1 x 255, t). Its unit
// components, about 2^-1 and 2^-5, sit at the bottom of their binades, and t (found by a
// search) puts them just below the midpoint to the next half: each rounds down by almost
// 2^-11 of itself, and the copy puts b at almost 2^-11 from itself. With the limit just above
// the pair's distance (about 0), a search must not drop it, which it would with a margin whose
// 2^-11 term were 16% short (its other terms add 8% of 2^-11 at 259 components).
TEST(Halves, CopyThatErrsMostStillLeavesItsPairOpen) {
    const DistCosine cos;
    const SumKernels& k = sum_kernels();
    if (k.unit_dot_any == nullptr) GTEST_SKIP() << "no fast conversion of halves here";
    const auto vector_with = [](float t) {
        std::vector<float> b(3, 16.0f);
        b.resize(258, 1.0f);
        b.push_back(t);
        return b;
    };
    // How far below b.b / |b| the copy puts b's sum, as a share of |b|, from the three values
    // of b (the squared norm as squared_norm sums it, 1023 exactly and then t^2).
    const auto under = [](float t) {
        const double nb = 1023.0 + static_cast<double>(t * t);
        const float values[3] = {16.0f, 1.0f, t};
        std::uint16_t h[3];
        unit_halves(values, nb, h);
        const double sum = 3 * 16.0 * from_half(h[0]) + 255.0 * from_half(h[1]) +
                           double{t} * from_half(h[2]);
        return 1.0 - sum / std::sqrt(nb);
    };
    float t = 0.01f;
    for (float c = 0.01f; c < 0.2f; c += 1e-5f)
        if (under(c) > under(t)) t = c;
    const std::vector<float> b = vector_with(t);
    const double nb = DistCosine::squared_norm(b);
    const int eb = DistCosine::least_exponent(b);
    std::vector<std::uint16_t> copy(b.size());
    unit_halves(b, nb, copy.data());
    double sum = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) sum += b[i] * double{from_half(copy[i])};
    ASSERT_GT(1.0 - sum / std::sqrt(nb), 0.999 * 0x1p-11);
    const float* vectors[] = {b.data()};
    const std::uint16_t* copies[] = {copy.data()};
    const float d = cos.eval(b, b);
    float out = 0.0f;
    cos.eval_batch_under_halves(
        b, nb, eb, vectors, copies, b.size(), 1, std::nextafter(d, 1.0f), &out,
        [&](std::size_t, double& n, std::int16_t& e) {
            n = nb;
            e = static_cast<std::int16_t>(eb);
        },
        k);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out), std::bit_cast<std::uint32_t>(d));
}

}  // namespace
}  // namespace yardage
