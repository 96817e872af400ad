// Shared by the batch kernel tests (fast slice and slow full range): random queries and vectors
// with NaN, infinities, denormals and signed zeros among ordinary values, and the check that
// every kernel table gives, through each float distance's eval_batch, the bits of eval.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yardage/batch.hpp"
#include "yardage/distances.hpp"

namespace yardage::testing_support {

// Every kernel table this processor can run, the scalar reference first, and last the table
// sum_kernels() chose when it mixes two sets' kernels.
inline std::vector<SumKernels> available_kernels() {
    std::vector<SumKernels> out;
    for (Isa isa : {Isa::Scalar, Isa::Sse2, Isa::Avx2, Isa::Avx512})
        if (auto k = sum_kernels_for(isa)) out.push_back(*k);
    if (sum_kernels().lanes != sum_kernels().isa) out.push_back(sum_kernels());
    return out;
}

// Ordinary values (about N(0, 1), or their magnitudes for distances of non-negative inputs),
// and with probability `special` one of the values that break careless kernels.
class ValueSource {
public:
    explicit ValueSource(std::uint64_t seed) : rng_(seed) {}
    float next(bool non_negative, double special) {
        if (std::bernoulli_distribution(special)(rng_)) {
            static const float kSpecial[] = {
                std::numeric_limits<float>::quiet_NaN(),
                -std::numeric_limits<float>::quiet_NaN(),
                std::bit_cast<float>(0x7FA00001u),  // NaN with a payload
                std::numeric_limits<float>::infinity(),
                -std::numeric_limits<float>::infinity(),
                std::numeric_limits<float>::denorm_min(),
                -std::numeric_limits<float>::denorm_min(),
                1.5e-39f,  // denormal
                -3e-40f,   // denormal
                std::numeric_limits<float>::min(),
                0.0f,
                -0.0f,
                3e38f,
                -3e38f,
                1e-20f,  // its square is denormal
            };
            return kSpecial[std::uniform_int_distribution<std::size_t>(
                0, std::size(kSpecial) - 1)(rng_)];
        }
        float x = normal_(rng_);
        return non_negative ? std::fabs(x) : x;
    }
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
    std::normal_distribution<float> normal_{0.0f, 1.0f};
};

// Bits equal, or both NaN (a NaN's payload depends on operand order and carries no meaning: a
// NaN distance is a refusal whatever its bits).
inline bool same_result(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Long runs of values of the three kinds the checks draw from: any sign with about one special
// value in 64, non-negative (Hellinger's domain) with the same, and any sign without specials.
// Vectors are windows into them, so that the checks spend their time in the distances.
struct ValuePools {
    std::vector<float> kinds[3];
    explicit ValuePools(std::uint64_t seed) {
        ValueSource src(seed);
        for (auto& k : kinds) k.resize(std::size_t{1} << 18);
        for (auto& x : kinds[0]) x = src.next(false, 1.0 / 64);
        for (auto& x : kinds[1]) x = src.next(true, 1.0 / 64);
        for (auto& x : kinds[2]) x = src.next(false, 0.0);
    }
};

// DistL2::eval_batch_under against eval for one query and its vectors, as they are or scaled by
// a power of two (exact for ordinary values) so that the sums of squares lie near the top of the
// float range (some past it) or in the subnormal range; limits 0, +infinity, NaN, one of the
// distances (a tie) and the floats beside it. A pair gives eval's bits, or +infinity where eval's
// distance is at least the limit and not refused.
template <class Report>
void check_l2_under(std::span<const float> query, const std::vector<const float*>& ptrs,
                    std::size_t dim, std::mt19937_64& rng, const std::vector<SumKernels>& tables,
                    Report& report) {
    const std::size_t count = ptrs.size();
    // The largest finite sum of squares of the pairs, to aim the scales at.
    double largest = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        const float d = DistL2{}.eval(query, std::span<const float>(ptrs[j], dim));
        if (std::isfinite(d) && d > 0.0f) largest = std::max(largest, double(d) * d);
    }
    const int at = largest > 0.0 ? std::ilogb(largest) : 0;
    const std::array<int, 3> scales{0, (127 - at) / 2, (-140 - at) / 2};
    const int scale = scales[std::uniform_int_distribution<std::size_t>(0, 2)(rng)] +
                      std::uniform_int_distribution<int>(-1, 1)(rng);
    // std::ldexp(x, scale) without the library call (a call per value, and its error handling
    // on every overflow and underflow, took a sixth of the checks' time): the double product is
    // exact, and its one rounding to float is the rounding ldexp makes.
    const double factor = std::ldexp(1.0, scale);
    const auto scaled_value = [factor](float x) {
        return static_cast<float>(static_cast<double>(x) * factor);
    };
    std::vector<float> values((count + 1) * dim);
    for (std::size_t i = 0; i < dim; ++i) values[i] = scaled_value(query[i]);
    std::vector<const float*> scaled(count);
    for (std::size_t j = 0; j < count; ++j) {
        float* v = values.data() + (j + 1) * dim;
        for (std::size_t i = 0; i < dim; ++i) v[i] = scaled_value(ptrs[j][i]);
        scaled[j] = v;
    }
    const std::span<const float> q(values.data(), dim);
    std::vector<float> want(count), got(count);
    for (std::size_t j = 0; j < count; ++j)
        want[j] = DistL2{}.eval(q, std::span<const float>(scaled[j], dim));
    const float tie = want[std::uniform_int_distribution<std::size_t>(0, count - 1)(rng)];
    const float inf = std::numeric_limits<float>::infinity();
    for (const float limit : {0.0f, inf, std::numeric_limits<float>::quiet_NaN(), tie,
                              std::nextafter(tie, inf), std::nextafter(tie, 0.0f)}) {
        for (const SumKernels& k : tables) {
            DistL2{}.eval_batch_under(q, scaled.data(), dim, count, limit, got.data(), k);
            for (std::size_t j = 0; j < count; ++j) {
                const bool bounded = got[j] == inf && want[j] >= limit;
                if (!bounded && !same_result(got[j], want[j]))
                    report("DistL2::eval_batch_under", k, got[j], want[j]);
            }
        }
    }
}

// Checks `pairs` (query, vector) pairs of dimension `dim` for every float distance with a batch
// form and every kernel table; returns the number of mismatches (the first few are reported).
// Queries meet 1 to 40 vectors at a time, the counts a layer search hands over.
inline std::size_t check_dimension(std::size_t dim, std::size_t pairs, std::uint64_t seed,
                                   const std::vector<SumKernels>& tables,
                                   const ValuePools& pools) {
    std::mt19937_64 rng(seed * 1000003 + dim);
    std::size_t mismatches = 0;
    auto report = [&](const char* dist, const SumKernels& k, float got, float want) {
        if (++mismatches <= 5)
            ADD_FAILURE() << dist << " " << isa_name(k.isa) << " dim " << dim << ": got "
                          << std::bit_cast<std::uint32_t>(got) << " want "
                          << std::bit_cast<std::uint32_t>(want);
    };
    std::vector<const float*> ptrs;
    std::vector<double> norms;
    std::vector<std::int16_t> exponents;
    std::vector<float> want, got;
    for (std::size_t done = 0; done < pairs;) {
        const std::size_t count = std::min<std::size_t>(
            pairs - done, std::uniform_int_distribution<std::size_t>(1, 40)(rng));
        // A quarter of the rounds draw non-negative values, one in eight rounds is free of
        // special values.
        const int round = std::uniform_int_distribution<int>(0, 7)(rng);
        const auto& pool = pools.kinds[round < 2 ? 1 : round == 7 ? 2 : 0];
        std::uniform_int_distribution<std::size_t> at(0, pool.size() - dim);
        const std::span<const float> qs(pool.data() + at(rng), dim);
        ptrs.resize(count);
        norms.resize(count);
        exponents.resize(count);
        for (std::size_t j = 0; j < count; ++j) {
            ptrs[j] = pool.data() + at(rng);
            norms[j] = DistCosine::squared_norm(std::span<const float>(ptrs[j], dim));
            exponents[j] = static_cast<std::int16_t>(
                DistCosine::least_exponent(std::span<const float>(ptrs[j], dim)));
        }
        want.resize(count);
        got.resize(count);
        auto check = [&](const char* name, auto&& eval_one, auto&& eval_batch) {
            for (std::size_t j = 0; j < count; ++j)
                want[j] = eval_one(std::span<const float>(ptrs[j], dim));
            for (const SumKernels& k : tables) {
                eval_batch(k);
                for (std::size_t j = 0; j < count; ++j)
                    if (!same_result(got[j], want[j])) report(name, k, got[j], want[j]);
            }
        };
        auto simple = [&](const char* name, const auto& d) {
            check(
                name, [&](std::span<const float> v) { return d.eval(qs, v); },
                [&](const SumKernels& k) {
                    d.eval_batch(qs, ptrs.data(), dim, count, got.data(), k);
                });
        };
        simple("DistL1", DistL1{});
        simple("DistL2", DistL2{});
        check_l2_under(qs, ptrs, dim, rng, tables, report);
        simple("DistDot", DistDot{});
        simple("DistHellinger", DistHellinger{});
        const double qn = DistCosine::squared_norm(qs);
        const int qe = DistCosine::least_exponent(qs);
        check(
            "DistCosine", [&](std::span<const float> v) { return DistCosine{}.eval(qs, v); },
            [&](const SumKernels& k) {
                DistCosine{}.eval_batch(qs, qn, qe, ptrs.data(), norms.data(), exponents.data(),
                                        dim, count, got.data(), k);
            });
        check(
            "DistCosine::eval_normed",
            [&](std::span<const float> v) { return DistCosine{}.eval(qs, v); },
            [&](const SumKernels&) {
                for (std::size_t j = 0; j < count; ++j)
                    got[j] = DistCosine{}.eval_normed(qs, qn, qe,
                                                      std::span<const float>(ptrs[j], dim),
                                                      norms[j], exponents[j]);
            });
        done += count;
    }
    return mismatches;
}

}  // namespace yardage::testing_support
