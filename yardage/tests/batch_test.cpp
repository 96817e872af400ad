// Batch kernels, fast slice: every kernel table against eval, bit for bit, on the dimensions
// where lane and tail handling change (the full range 1..1536 runs in batch_slow_test.cpp).
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "batch_support.hpp"
#include "yardage/halves.hpp"

namespace yardage {
namespace {

using testing_support::available_kernels;
using testing_support::check_dimension;

TEST(BatchKernels, EveryTableGivesTheBitsOfEvalOnTailAndBlockDimensions) {
    const auto tables = available_kernels();
    ASSERT_GE(tables.size(), 2u);  // the scalar reference and at least SSE2
    const testing_support::ValuePools pools(7);
    for (std::size_t dim : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 96u, 128u, 1536u}) {
        SCOPED_TRACE(dim);
        EXPECT_EQ(check_dimension(dim, dim >= 512 ? 300 : 3000, 7, tables, pools), 0u);
    }
}

// A shorter query (f32 distances other than cosine sum over the common prefix), an empty one,
// and the partial blocks of every lane count.
TEST(BatchKernels, PrefixEmptyAndPartialBlocks) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 2.0f);
    for (const SumKernels& k : available_kernels()) {
        SCOPED_TRACE(isa_name(k.isa));
        for (std::size_t count = 1; count <= 70; ++count) {
            std::vector<std::vector<float>> vs(count, std::vector<float>(10));
            std::vector<const float*> ptrs;
            for (auto& v : vs) {
                for (auto& x : v) x = std::fabs(g(rng));
                ptrs.push_back(v.data());
            }
            for (std::size_t qlen : {0u, 6u, 10u, 12u}) {
                std::vector<float> qv(qlen);
                for (auto& x : qv) x = std::fabs(g(rng));
                const std::span<const float> q(qv);
                std::vector<float> out(count);
                DistL2{}.eval_batch(q, ptrs.data(), 10, count, out.data(), k);
                for (std::size_t j = 0; j < count; ++j)
                    EXPECT_TRUE(testing_support::same_result(out[j], DistL2{}.eval(q, std::span<const float>(vs[j]))));
                DistHellinger{}.eval_batch(q, ptrs.data(), 10, count, out.data(), k);
                for (std::size_t j = 0; j < count; ++j)
                    EXPECT_TRUE(
                        testing_support::same_result(out[j], DistHellinger{}.eval(q, std::span<const float>(vs[j]))));
                // Cosine refuses unequal lengths in a batch as eval does.
                std::vector<double> norms;
                std::vector<std::int16_t> exponents;
                for (const auto& v : vs) {
                    norms.push_back(DistCosine::squared_norm(v));
                    exponents.push_back(static_cast<std::int16_t>(DistCosine::least_exponent(v)));
                }
                DistCosine{}.eval_batch(q, DistCosine::squared_norm(q),
                                        DistCosine::least_exponent(q), ptrs.data(), norms.data(),
                                        exponents.data(), 10, count, out.data(), k);
                for (std::size_t j = 0; j < count; ++j)
                    EXPECT_EQ(std::isnan(out[j]), qlen != 10);
            }
        }
    }
}

// The cosine dot product of one pair summed in a free order: wherever a table takes that path,
// the bits are those of the index-order sum; vectors of ordinary values take it (the path is
// worth having), and products spread so wide that the order changes the rounding never do.
TEST(BatchKernels, OrderFreeCosineDotHasTheBitsOfTheIndexOrderSum) {
    auto in_order = [](const float* a, const float* b, std::size_t n) {
        double dot = 0.0;
        for (std::size_t i = 0; i < n; ++i) dot = dot + static_cast<double>(a[i] * b[i]);
        return dot;
    };
    const testing_support::ValuePools pools(11);
    std::mt19937_64 rng(13);
    // Components 2^e * m with e spread over `spread` binary orders: the wider the spread, the
    // more the order of summation would change the rounding.
    auto spread_vector = [&](std::size_t n, int spread) {
        std::vector<float> v(n);
        std::uniform_int_distribution<int> e(-spread / 2, spread / 2);
        std::uniform_real_distribution<float> m(-2.0f, 2.0f);
        for (auto& x : v) x = std::ldexp(m(rng), e(rng));
        return v;
    };
    for (const SumKernels& k : available_kernels()) {
        SCOPED_TRACE(isa_name(k.isa));
        std::size_t taken = 0, ordinary_taken = 0, ordinary = 0;
        std::size_t ordinary_free_by_norms = 0, wide_free_by_norms = 0;
        for (std::size_t dim : {1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 64u, 128u, 1536u}) {
            for (int round = 0; round < 300; ++round) {
                std::vector<float> a, b;
                const int kind = round % 5;
                if (kind < 3) {  // the pools: specials, non-negative, ordinary values
                    const auto& pool = pools.kinds[kind];
                    std::uniform_int_distribution<std::size_t> at(0, pool.size() - dim);
                    const std::size_t x = at(rng), y = at(rng);
                    a.assign(pool.begin() + x, pool.begin() + x + dim);
                    b.assign(pool.begin() + y, pool.begin() + y + dim);
                } else {
                    const int spread = kind == 3 ? 20 : 70;
                    a = spread_vector(dim, spread);
                    b = spread_vector(dim, spread);
                }
                const double want = in_order(a.data(), b.data(), dim);
                // DistCosine's own test from the norms and least exponents: where it holds, the
                // pairwise kernel and the index order shuffled give the bits of the index order.
                const double na = DistCosine::squared_norm(a), nb = DistCosine::squared_norm(b);
                if (DistCosine::order_free(na, DistCosine::least_exponent(a), nb,
                                           DistCosine::least_exponent(b), dim)) {
                    const float* bp = b.data();
                    double pairwise = -1.0;
                    k.cos_dot_free(a.data(), &bp, dim, 1, &pairwise);
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(pairwise),
                              std::bit_cast<std::uint64_t>(want))
                        << "dim " << dim << " kind " << kind;
                    std::vector<std::size_t> order(dim);
                    std::iota(order.begin(), order.end(), std::size_t{0});
                    std::shuffle(order.begin(), order.end(), rng);
                    double shuffled = 0.0;
                    for (std::size_t i : order) shuffled = shuffled + static_cast<double>(a[i] * b[i]);
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(shuffled),
                              std::bit_cast<std::uint64_t>(want))
                        << "dim " << dim << " kind " << kind;
                    if (kind == 2 && dim >= 16 && dim <= 128) ++ordinary_free_by_norms;
                    if (kind == 4 && dim >= 16) ++wide_free_by_norms;
                }
                double got = -1.0;
                const bool free = k.cos_dot_order_free(a.data(), b.data(), dim, &got);
                if (free) {
                    ++taken;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
                        << "dim " << dim << " kind " << kind;
                } else {
                    EXPECT_EQ(got, -1.0);
                }
                if (kind == 2 && dim >= 16 && dim <= 128) {
                    ++ordinary;
                    ordinary_taken += free;
                }
            }
        }
        EXPECT_GE(ordinary_free_by_norms * 10, ordinary * 9);
        EXPECT_EQ(wide_free_by_norms, 0u);  // products spread over 140 binary orders decline
        if (k.isa == Isa::Scalar) {
            EXPECT_EQ(taken, 0u);
        } else {
            EXPECT_GE(ordinary_taken * 10, ordinary * 9);
        }
        // Products 2^60, 1 and -2^60: the index order loses the 1, any order free of rounding
        // keeps it. The table must decline.
        const float a[3] = {0x1p30f, 1.0f, -0x1p30f}, b[3] = {0x1p30f, 1.0f, 0x1p30f};
        double got = -1.0;
        EXPECT_FALSE(k.cos_dot_order_free(a, b, 3, &got));
        EXPECT_FALSE(DistCosine::order_free(
            DistCosine::squared_norm(a), DistCosine::least_exponent(a),
            DistCosine::squared_norm(b), DistCosine::least_exponent(b), 3));
        EXPECT_EQ(in_order(a, b, 3), 0.0);
    }
}

TEST(BatchKernels, ChosenTableIsTheWidestThisProcessorRuns) {
    const auto tables = available_kernels();
    EXPECT_EQ(sum_kernels().isa, tables.back().isa);
    // A mixed table takes its float lane kernels from the AVX2 table and the rest from its own.
    const SumKernels& k = sum_kernels();
    const SumKernels lanes = *sum_kernels_for(k.lanes), own = *sum_kernels_for(k.isa);
    EXPECT_TRUE(k.l1 == lanes.l1 && k.l2 == lanes.l2 && k.dot == lanes.dot &&
                k.hellinger == lanes.hellinger);
    EXPECT_TRUE(k.cos_dot == own.cos_dot && k.cos_dot_order_free == own.cos_dot_order_free &&
                k.cos_dot_free == own.cos_dot_free && k.dot_any == own.dot_any &&
                k.l2_any == own.l2_any && k.dot_norm_any == own.dot_norm_any);
    if (k.lanes != k.isa) {
        EXPECT_EQ(k.lanes, Isa::Avx2);
    }
}

// The cosine's last step over a batch (two pairs at a time) gives, pair by pair, the bits of
// the same step on one pair: around zero, the refusal bound and the clamp, with norms that are
// zero, negative, tiny, huge, infinite or NaN, and dot products beyond the norms.
TEST(BatchKernels, CosineFinishOverABatchHasTheBitsOfOnePair) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double denormal = std::numeric_limits<double>::denorm_min();
    std::vector<double> norms = {1.0, 4.0, 0.0, -0.0, -1.0, inf, nan, denormal, 1e-300, 1e300,
                                 2.0, 0.25, 3.0, 1e-20};
    std::vector<double> dots = {0.0, -0.0, 1.0, -1.0, 1.00002, 1.000019999, 1.0000200001,
                                0.9999999999, 1.0 + 1e-16, 2.0, -2.0, inf, -inf, nan, denormal,
                                0.5, 1e-310};
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.5, 1.5), e(-40.0, 40.0);
    for (int i = 0; i < 2000; ++i) {
        norms.push_back(std::exp2(e(rng)));
        dots.push_back(u(rng) * std::exp2(e(rng) / 4));
    }
    std::size_t checked = 0, refusals = 0, zeros = 0;
    for (const double na : {1.0, 2.0, 0.0, -1.0, nan, inf, 1e-300, 7.5}) {
        for (std::size_t shift = 0; shift < 3; ++shift) {
            // Each dot product with the norm that makes 1 - cos land near the bound or the
            // clamp, and with the listed norms in turn.
            std::vector<double> d, nb;
            for (std::size_t i = 0; i < dots.size(); ++i) {
                d.push_back(dots[i]);
                nb.push_back(norms[(i + shift) % norms.size()]);
                d.push_back(dots[i] * std::sqrt(std::fabs(na)));
                nb.push_back(1.0);
            }
            std::vector<float> batch(d.size()), one(d.size());
            DistCosine::finish_batch(d.data(), na, nb.data(), d.size(), batch.data());
            for (std::size_t k = 0; k < d.size(); ++k)
                DistCosine::finish_batch(d.data() + k, na, nb.data() + k, 1, one.data() + k);
            for (std::size_t k = 0; k < d.size(); ++k) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(batch[k]), std::bit_cast<std::uint32_t>(one[k]))
                    << "na " << na << " dot " << d[k] << " nb " << nb[k];
                ++checked;
                refusals += std::isnan(one[k]);
                zeros += one[k] == 0.0f;
            }
        }
    }
    EXPECT_GT(refusals, 100u);
    EXPECT_GT(zeros, 100u);
    EXPECT_GT(checked, 50000u);
}

// A batch under a limit gives each pair its distance, bit for bit, or +infinity where the
// distance is at least the limit and never refused: limits at, just above and just below each
// distance, with ordinary vectors, vectors whose f32 dot product overflows (opposite ones too),
// tiny components, squared norms about 2^-40 (where the bound from the vectors' own norms
// starts), a zero vector and a NaN component, on every table; both with the norms given and
// with the norms asked for (then only for the pairs computed), and from unit copies (a vector
// without one has a NaN copy or none). With the limit as a bound whose
// sides only are asked (eval_batch_sided, and eval_sided pair by pair): each pair's distance, or
// a stand-in on its side.
TEST(BatchKernels, CosineUnderALimitIsTheDistanceOrAtLeastTheLimit) {
    const DistCosine cos;
    std::mt19937 rng(23);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (const SumKernels& k : available_kernels()) {
        SCOPED_TRACE(isa_name(k.isa));
        std::size_t skipped = 0, computed = 0, sided_beyond = 0, sided_within = 0;
        std::size_t copy_skipped = 0;
        for (std::size_t dim : {1u, 5u, 16u, 27u, 33u, 128u}) {
            SCOPED_TRACE(dim);
            std::vector<float> a(dim);
            for (float& x : a) x = g(rng);
            std::vector<std::vector<float>> vs;
            for (int i = 0; i < 40; ++i) {  // near and far from a
                std::vector<float> v(dim);
                const float near = static_cast<float>(i % 4) * 0.5f;
                for (std::size_t j = 0; j < dim; ++j) v[j] = near * a[j] + g(rng);
                vs.push_back(v);
            }
            for (const float sign : {1.0f, -1.0f}) {  // products near the f32 limit
                std::vector<float> v(dim);
                for (std::size_t j = 0; j < dim; ++j)
                    v[j] = sign * 2e18f * (j % 2 == 0 ? 1.3f : 0.7f);
                vs.push_back(v);
            }
            vs.push_back(std::vector<float>(dim, 2e18f));
            for (const float f : {0.999f, 1.001f}) {
                std::vector<float> v = vs[3];
                double s = 0.0;
                for (float x : v) s += static_cast<double>(x) * x;
                for (float& x : v) x = static_cast<float>(x / std::sqrt(s) * 0x1p-20) * f;
                vs.push_back(v);
            }
            vs.push_back(std::vector<float>(dim, std::ldexp(1.0f, -70)));
            vs.push_back(std::vector<float>(dim, 0.0f));
            vs.push_back(vs[0]);
            vs.back()[0] = std::numeric_limits<float>::quiet_NaN();
            for (const auto& query : {a, vs[vs.size() - 8], vs[vs.size() - 6], vs[vs.size() - 4]}) {
                const double na = DistCosine::squared_norm(query);
                const int ea = DistCosine::least_exponent(query);
                std::vector<const float*> ptrs;
                std::vector<double> nb;
                std::vector<std::int16_t> eb;
                std::vector<float> exact;
                std::vector<std::vector<std::uint16_t>> copies;
                std::vector<const std::uint16_t*> copy_ptrs;
                for (const auto& v : vs) {
                    ptrs.push_back(v.data());
                    nb.push_back(DistCosine::squared_norm(v));
                    eb.push_back(static_cast<std::int16_t>(DistCosine::least_exponent(v)));
                    exact.push_back(cos.eval(query, v));
                    copies.emplace_back(dim, std::uint16_t{0x7E00});
                    if (DistCosine::has_unit_copy(nb.back(), eb.back(), dim))
                        unit_halves(v, nb.back(), copies.back().data());
                    copy_ptrs.push_back(copies.back().data());
                }
                copy_ptrs.back() = nullptr;
                for (std::size_t j = 0; j < vs.size(); ++j) {
                    const float d = exact[j];
                    for (float limit : {d, std::nextafter(d, 3.0f), std::nextafter(d, -1.0f),
                                        d + 2e-5f, d - 2e-5f, 0.0f, 2.0f, 0.3f}) {
                        std::vector<float> given(vs.size()), fetched(vs.size());
                        std::vector<char> asked(vs.size(), 0);
                        cos.eval_batch_under(query, na, ea, ptrs.data(), nb.data(), eb.data(), dim,
                                             vs.size(), limit, given.data(), k);
                        cos.eval_batch_under_norms(
                            query, na, ea, ptrs.data(), dim, vs.size(), limit, fetched.data(),
                            [&](std::size_t i, double& n, std::int16_t& e) {
                                asked[i] = 1;
                                n = nb[i];
                                e = eb[i];
                            },
                            k);
                        // From unit copies (NaN for the vectors without one, and the last
                        // without any), asking for the norms of the pairs computed only.
                        std::vector<float> from_copies(vs.size());
                        std::vector<char> asked_by_copies(vs.size(), 0);
                        cos.eval_batch_under_halves(
                            query, na, ea, ptrs.data(), copy_ptrs.data(), dim, vs.size(), limit,
                            from_copies.data(),
                            [&](std::size_t i, double& n, std::int16_t& e) {
                                asked_by_copies[i] = 1;
                                n = nb[i];
                                e = eb[i];
                            },
                            k);
                        for (std::size_t i = 0; i < vs.size(); ++i) {
                            ASSERT_EQ(asked_by_copies[i] != 0,
                                      from_copies[i] != std::numeric_limits<float>::infinity())
                                << i << " limit " << limit;
                            copy_skipped += from_copies[i] == std::numeric_limits<float>::infinity();
                            for (const float out : {given[i], fetched[i], from_copies[i]}) {
                                if (out == std::numeric_limits<float>::infinity()) {
                                    ASSERT_TRUE(exact[i] >= limit) << i << " limit " << limit << " distance " << exact[i];
                                    ++skipped;
                                } else {
                                    ASSERT_EQ(std::bit_cast<std::uint32_t>(out),
                                              std::bit_cast<std::uint32_t>(exact[i]))
                                        << i << " limit " << limit;
                                    ++computed;
                                }
                            }
                            ASSERT_EQ(asked[i] != 0,
                                      fetched[i] != std::numeric_limits<float>::infinity())
                                << i << " limit " << limit;
                        }
                        // The limit as a bound that only sides are asked of.
                        std::vector<float> sided(vs.size());
                        cos.eval_batch_sided(query, na, ea, ptrs.data(), nb.data(), eb.data(),
                                             dim, vs.size(), limit, sided.data(), k);
                        for (std::size_t i = 0; i < vs.size(); ++i) {
                            const std::uint32_t bits = std::bit_cast<std::uint32_t>(exact[i]);
                            // One pair on its own gives what the batch gives it.
                            const float one = cos.eval_sided(query, na, ea, ptrs[i], nb[i], eb[i],
                                                             dim, limit, k);
                            ASSERT_EQ(std::bit_cast<std::uint32_t>(one),
                                      std::bit_cast<std::uint32_t>(sided[i]))
                                << i << " bound " << limit;
                            if (sided[i] == std::numeric_limits<float>::infinity()) {
                                ASSERT_TRUE(exact[i] > limit) << i << " bound " << limit << " distance " << exact[i];
                                ++sided_beyond;
                            } else if (sided[i] == 0.0f && bits != 0u) {
                                ASSERT_TRUE(exact[i] <= limit) << i << " bound " << limit << " distance " << exact[i];
                                ++sided_within;
                            } else {
                                ASSERT_EQ(std::bit_cast<std::uint32_t>(sided[i]), bits)
                                    << i << " bound " << limit;
                            }
                        }
                    }
                }
            }
        }
        EXPECT_GT(skipped, 10000u);
        EXPECT_GT(computed, 10000u);
        EXPECT_GT(sided_beyond, 5000u);
        EXPECT_GT(sided_within, 2000u);
        if (k.unit_dot_any != nullptr) EXPECT_GT(copy_skipped, 3000u);
        else EXPECT_EQ(copy_skipped, 0u);
    }
}

// L2 under a limit: each pair's distance, bit for bit, or +infinity where the distance is at
// least the limit and not refused; and +infinity wherever the distance is beyond the limit by
// more than the any-order sum's error (the road is taken). Limits at, just above and just below
// each distance, 0 and +infinity, with ordinary vectors near and far, components whose squares
// sum to just below or past the float range, subnormal squares, infinite and NaN components.
TEST(BatchKernels, L2UnderALimitIsTheDistanceOrAtLeastTheLimit) {
    const DistL2 l2;
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(29);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (const SumKernels& k : available_kernels()) {
        SCOPED_TRACE(isa_name(k.isa));
        std::size_t skipped = 0, computed = 0;
        for (std::size_t dim : {1u, 5u, 16u, 27u, 33u, 128u, 1000u}) {
            SCOPED_TRACE(dim);
            std::vector<float> a(dim);
            for (float& x : a) x = g(rng);
            std::vector<std::vector<float>> vs;
            for (int i = 0; i < 40; ++i) {  // near and far from a
                std::vector<float> v(dim);
                const float spread = static_cast<float>(i % 4) * 0.5f;
                for (std::size_t j = 0; j < dim; ++j) v[j] = a[j] + spread * g(rng);
                vs.push_back(v);
            }
            // Squares summing against a to about 2^126.2, 2^127.2 (finite, beyond what the
            // any-order sums take) and 2^128.2 (past the float range: +inf).
            for (const float root : {0x1p63f, 0x1p63f * std::sqrt(2.0f), 0x1p64f}) {
                std::vector<float> v(dim);
                for (std::size_t j = 0; j < dim; ++j)
                    v[j] = a[j] + root / std::sqrt(static_cast<float>(dim)) *
                                      (j % 2 == 0 ? 1.3f : 0.8f);
                vs.push_back(v);
            }
            vs.push_back(std::vector<float>(dim, std::ldexp(1.0f, -72)));  // subnormal squares
            vs.push_back(vs[1]);
            vs.back()[dim / 2] = std::numeric_limits<float>::quiet_NaN();
            vs.push_back(vs[2]);
            vs.back()[dim - 1] = -inf;
            std::vector<float> tiny(dim, std::ldexp(1.0f, -74));
            for (const auto& query : {a, tiny}) {
                std::vector<const float*> ptrs;
                std::vector<float> exact;
                for (const auto& v : vs) {
                    ptrs.push_back(v.data());
                    exact.push_back(
                        l2.eval(std::span<const float>(query), std::span<const float>(v)));
                }
                for (std::size_t j = 0; j < vs.size(); ++j) {
                    const float d = exact[j];
                    for (float limit :
                         {d, std::nextafter(d, inf), std::nextafter(d, 0.0f), 0.0f, inf}) {
                        std::vector<float> out(vs.size());
                        l2.eval_batch_under(query, ptrs.data(), dim, vs.size(), limit, out.data(),
                                            k);
                        for (std::size_t i = 0; i < vs.size(); ++i) {
                            if (out[i] == inf && exact[i] != inf) {
                                ASSERT_TRUE(exact[i] >= limit)
                                    << i << " limit " << limit << " distance " << exact[i];
                                ++skipped;
                                continue;
                            }
                            ASSERT_TRUE(testing_support::same_result(out[i], exact[i]))
                                << i << " limit " << limit;
                            computed += std::isfinite(exact[i]);
                            const double margin = 1.0 + static_cast<double>(dim + 4) * 0x1p-22;
                            ASSERT_FALSE(exact[i] < std::ldexp(1.0f, 63) &&
                                         static_cast<double>(exact[i]) > margin * limit)
                                << i << " limit " << limit << " distance " << exact[i]
                                << ": computed, though well beyond the limit";
                        }
                    }
                }
            }
        }
        EXPECT_GT(skipped, 10000u);
        EXPECT_GT(computed, 10000u);
    }
}

}  // namespace
}  // namespace yardage
