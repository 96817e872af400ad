// The distances of the vector index: the `Metric` interface and every distance kind, over
// vectors of f32, i32, u16, u32 and u8 (and the placeholder `NoDist` of graph-only indexes).
//
// Every kernel is part of the index's contract: candidates are ordered by these values, so each
// sum runs once over the positions in ascending order, in the precision stated beside it (f32
// unless said otherwise), without fused multiply-adds. The header is compiled with
// -ffp-contract=off (see yardage/CMakeLists.txt). The float distances whose terms need no
// logarithm also have `eval_batch`, which runs the same sums for many vectors at once on the
// processor's SIMD lanes (yardage/batch.hpp) and gives the bits of eval for each of them.
//
// Contract of `eval(a, b)`: a pure, reentrant function of two borrowed slices; it allocates
// nothing (Levenshtein excepted), takes no lock and keeps no state. It returns a distance that
// is a number of at least 0, or NaN when the pair lies outside the distance's domain (vectors of
// lengths the distance refuses, NaN elements, a domain check that fails). A caller that gets
// NaN stops its operation and asks `refusal(a, b, value)` for the text of its error (cold path).
//
// `symmetric` (when present and true): eval(b, a) has the bits of eval(a, b), NaN payloads
// aside (each term is a commutative operation of the two elements, or a function of their
// difference's magnitude, and rounding to nearest is symmetric under negation). A caller may
// then compute a pair from either end (and still asks `refusal` with the pair in its own order).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/log.hpp"
#include "base/prefetch.hpp"
#include "yardage/batch.hpp"
#include "yardage/halves.hpp"

namespace yardage {

// Element type of a graph-only index, whose points carry no vector.
struct NoData {};

// Text that dumps record for an element type.
template <class T>
constexpr std::string_view element_type_name() {
    if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, NoData>) return "NoData";
    else static_assert(sizeof(T) == 0, "no element type name");
}

// True for a value the index accepts as a distance: a number of at least 0 (NaN is refused).
inline bool is_distance_value(float d) noexcept { return d >= 0.0f; }

// std::nextafter(x, +infinity), inline: the library's is a call, and the neighbour selection
// asks for one per candidate it judges.
inline float next_up(float x) noexcept {
    if (!(x < std::numeric_limits<float>::infinity())) return x;  // NaN, +infinity
    if (x == 0.0f) return std::numeric_limits<float>::denorm_min();
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    return std::bit_cast<float>(x > 0.0f ? bits + 1 : bits - 1);
}

// The component of a type path after its last "::" (what a reload compares).
constexpr std::string_view type_path_name(std::string_view path) {
    auto pos = path.rfind("::");
    return pos == std::string_view::npos ? path : path.substr(pos + 2);
}

namespace detail {
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <class T>
inline constexpr bool is_int_element = std::is_same_v<T, std::int32_t> ||
                                       std::is_same_v<T, std::uint16_t> ||
                                       std::is_same_v<T, std::uint32_t> ||
                                       std::is_same_v<T, std::uint8_t>;
template <class T>
inline constexpr bool is_unsigned_element = std::is_same_v<T, std::uint16_t> ||
                                            std::is_same_v<T, std::uint32_t> ||
                                            std::is_same_v<T, std::uint8_t>;

std::string lengths_differ(std::string_view name, std::size_t a, std::size_t b);
// Rust-style debug form of a float: shortest round-trip digits, always with a fractional part
// ("1.0"), exponent notation from 1e16 upward and below 1e-4 ("1e16", "1.5e-5").
std::string debug_float(float v);
}  // namespace detail

// Sum of abs(a_i - b_i). f32: over the common prefix, no check. Integers: lengths must be equal,
// each element converted to f32 on its own and the rounded values subtracted.
struct DistL1 {
    static constexpr std::string_view type_path() { return "yardage::dist::distances::DistL1"; }
    static constexpr bool symmetric = true;
    template <class T>
    static constexpr bool supports = std::is_same_v<T, float> || detail::is_int_element<T>;

    template <class T>
    float eval(std::span<const T> a, std::span<const T> b) const noexcept {
        static_assert(supports<T>);
        std::size_t n;
        if constexpr (std::is_same_v<T, float>) {
            n = std::min(a.size(), b.size());
        } else {
            if (a.size() != b.size()) return detail::kNaN;
            n = a.size();
        }
        float s = -0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            float d = static_cast<float>(a[i]) - static_cast<float>(b[i]);
            s = s + std::fabs(d);
        }
        return s;
    }
    // eval(a, b[j]) for `count` f32 vectors b[j] of length `len` each, into out[j]; `kernels`
    // only chooses the instruction set (every table gives the same bits).
    void eval_batch(std::span<const float> a, const float* const* b, std::size_t len,
                    std::size_t count, float* out,
                    const SumKernels& kernels = sum_kernels()) const noexcept {
        kernels.l1(a.data(), b, std::min(a.size(), len), count, out);
    }
    template <class T>
    std::string refusal(std::span<const T> a, std::span<const T> b, float) const {
        if (a.size() != b.size() && detail::is_int_element<T>)
            return detail::lengths_differ("DistL1", a.size(), b.size());
        return "DistL1: distance is not a number";
    }
};

// sqrt of the sum of (a_i - b_i)^2, the square rounded to f32 before it is added. f32: over the
// common prefix; integers: equal lengths. Two empty vectors give -0.0.
struct DistL2 {
    static constexpr std::string_view type_path() { return "yardage::dist::distances::DistL2"; }
    static constexpr bool symmetric = true;
    template <class T>
    static constexpr bool supports = std::is_same_v<T, float> || detail::is_int_element<T>;

    template <class T>
    float eval(std::span<const T> a, std::span<const T> b) const noexcept {
        static_assert(supports<T>);
        std::size_t n;
        if constexpr (std::is_same_v<T, float>) {
            n = std::min(a.size(), b.size());
        } else {
            if (a.size() != b.size()) return detail::kNaN;
            n = a.size();
        }
        if (n == 0) return -0.0f;
        float s = -0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            float d = static_cast<float>(a[i]) - static_cast<float>(b[i]);
            float q = d * d;
            s = s + q;
        }
        return finish(s);
    }
    // eval(a, b[j]) for `count` f32 vectors b[j] of length `len` each, into out[j]; `kernels`
    // only chooses the instruction set (every table gives the same bits).
    void eval_batch(std::span<const float> a, const float* const* b, std::size_t len,
                    std::size_t count, float* out,
                    const SumKernels& kernels = sum_kernels()) const noexcept {
        kernels.l2(a.data(), b, std::min(a.size(), len), count, out);
        for (std::size_t j = 0; j < count; ++j) out[j] = finish(out[j]);
    }
    // eval_batch, except that where a pair's distance is shown to be at least `limit` and never
    // refused, out[j] is +infinity instead: for a search that drops every point at `limit` or
    // beyond, whatever its distance. The sums of squares are first added in any order
    // (SumKernels::l2_any: W squares side by side instead of one chain of n dependent additions
    // per vector, and most points a search computes are dropped); only the pairs this leaves
    // under or near `limit`, and those it cannot bound, get eval's sum, through the lane kernel
    // (survivors batched together, so that its lanes stay full).
    //
    // Why the bound holds: eval's sum s and the any-order sum s' add the same terms q_i =
    // f32(f32(a_i - b_i)^2) >= 0 (both compute them with the same roundings). Let S be their
    // exact sum. Each addition of two non-negative floats rounds to (x + y)(1 + e), |e| <= u =
    // 2^-24, the subnormal range included (an addition whose result is subnormal is exact), as
    // long as nothing overflows. A sum of n non-negative terms in any order therefore lies
    // between S (1 - u)^(n-1) and S (1 + u)^(n-1) (every rounding factor of the partial sums
    // multiplies non-negative terms only), so s >= s' ((1 - u) / (1 + u))^(n-1) >=
    // s' (1 - 2u)^(n-1) >= s' (1 - (n - 1) 2^-23). The test f64(s') (1 - (n + 3) 2^-23) >=
    // f64(limit)^2 keeps a margin of 4 2^-23 for the rounding of its f64 product (the factor and
    // limit's square are exact in f64 for n <= 2^20); when it holds, s >= limit^2, so
    // sqrt(s) >= limit, and so is its rounding to f32, limit being a float. s' must be below
    // 2^127: then no partial sum of s' overflowed (each is at most s'), S < 2^127 (1 + 2^-3), and
    // neither did eval's, so s is finite and the pair not refused. limit must be >= 0; a NaN s'
    // (a NaN or infinite component) fails the test, and such pairs get eval's sum, their
    // refusal included.
    [[gnu::noinline]] void eval_batch_under(std::span<const float> a, const float* const* b,
                                            std::size_t len, std::size_t count, float limit,
                                            float* out,
                                            const SumKernels& kernels = sum_kernels()) const
        noexcept {
        const std::size_t n = std::min(a.size(), len);
        if (n == 0 || n > (std::size_t{1} << 20) || !(limit >= 0.0f)) {
            eval_batch(a, b, len, count, out, kernels);
            return;
        }
        const double factor = 1.0 - (static_cast<double>(n) + 3.0) * 0x1p-23;
        const double bound = static_cast<double>(limit) * static_cast<double>(limit);
        constexpr std::size_t kChunk = 64;
        float sums[kChunk], rest_out[kChunk];
        const float* rest_b[kChunk];
        std::uint8_t rest_at[kChunk];
        for (std::size_t j = 0; j < count; j += kChunk) {
            const std::size_t c = std::min(kChunk, count - j);
            kernels.l2_any(a.data(), b + j, n, c, sums);
            // Every pair is set to +infinity, and one that fails the test goes on to `rest`,
            // which overwrites it (no branch per pair).
            std::size_t nr = 0;
            for (std::size_t k = 0; k < c; ++k) {
                const float s = sums[k];
                const bool far = s < 0x1p127f && static_cast<double>(s) * factor >= bound;
                out[j + k] = std::numeric_limits<float>::infinity();
                rest_at[nr] = static_cast<std::uint8_t>(k);
                nr += static_cast<std::size_t>(!far);
            }
            if (nr == 0) continue;
            if (nr == c) {
                eval_batch(a, b + j, len, c, out + j, kernels);
                continue;
            }
            for (std::size_t i = 0; i < nr; ++i) rest_b[i] = b[j + rest_at[i]];
            eval_batch(a, rest_b, len, nr, rest_out, kernels);
            for (std::size_t i = 0; i < nr; ++i) out[j + rest_at[i]] = rest_out[i];
        }
    }
    // For a search that drops every point at `limit` or beyond and expands a point c at
    // dqc = eval(q, c): the least value of eval(c, e) (a neighbour list holds it) that shows
    // eval(q, e) >= limit without reading e's vector, by the triangle inequality. Holds for f32
    // vectors q, c, e of `len` components each (1 <= len <= 2^16), dqc and limit finite and
    // >= 0, and a finite eval(c, e); +infinity where it cannot hold.
    //
    // Why: let D be the exact Euclidean distance and u = 2^-24. eval's terms are
    // f32(f32(a_i - b_i)^2): the difference is within a factor 1 + u (exact when subnormal),
    // the square too, or within 2^-150 when it underflows; the sequential f32 sum of the n
    // non-negative terms is within a factor (1 + u)^(n-1) of their exact sum (the subnormal
    // range included, as in eval_batch_under). So the sum lies within a factor 1 + g,
    // g = (n + 3) u (n + 2 roundings, n <= 2^16), of D^2, give or take n 2^-149; its square
    // root, rounded, is within D (1 +- (g + u)) +- 2^-65. With h = (n + 4) u and a = 2^-65:
    // D (1 - h) - a <= eval <= D (1 + h) + a. Then D(c, e) >= (dce - a) / (1 + h),
    // D(q, c) <= (dqc + a) / (1 - h), D(q, e) >= D(c, e) - D(q, c), and
    // eval(q, e) >= D(q, e) (1 - h) - a >= (dce - a) (1 - h) / (1 + h) - dqc - 2a, which is at
    // least limit when dce >= (limit + dqc + 2a) (1 + h) / (1 - h) + a. The f64 roundings of
    // that expression are covered by a factor 1 + 2^-40.
    static double triangle_floor(float dqc, float limit, std::size_t len) noexcept {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        constexpr float kMax = std::numeric_limits<float>::max();
        if (len == 0 || len > (std::size_t{1} << 16) ||
            !(dqc >= 0.0f && dqc <= kMax && limit >= 0.0f && limit <= kMax))
            return kInf;
        constexpr double a = 0x1p-65;
        const double h = (static_cast<double>(len) + 4.0) * 0x1p-24;
        return ((static_cast<double>(limit) + static_cast<double>(dqc) + 2.0 * a) * (1.0 + h) /
                    (1.0 - h) +
                a) *
               (1.0 + 0x1p-40);
    }
    template <class T>
    std::string refusal(std::span<const T> a, std::span<const T> b, float) const {
        if (a.size() != b.size() && detail::is_int_element<T>)
            return detail::lengths_differ("DistL2", a.size(), b.size());
        return "assertion failed: norm >= 0.";
    }

private:
    // The square root of a sum of squares; -0.0 (no terms) stays -0.0.
    static float finish(float s) noexcept {
        if (!(s >= 0.0f)) return detail::kNaN;
        return std::sqrt(s);
    }
};

// 1 - sum of a_i b_i over the common prefix, for unit vectors. A dot product that rounds just
// above 1 (two ordinary unit vectors can do that) gives a small negative distance, which the
// index cannot order: an excess of at most 1e-6 is clamped to 0. Beyond that the vectors are not
// unit vectors, and the pair is refused, as a NaN dot product is.
struct DistDot {
    static constexpr std::string_view type_path() { return "yardage::dist::distances::DistDot"; }
    static constexpr bool symmetric = true;
    template <class T>
    static constexpr bool supports = std::is_same_v<T, float>;

    float eval(std::span<const float> a, std::span<const float> b) const noexcept {
        std::size_t n = std::min(a.size(), b.size());
        float p = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            float q = a[i] * b[i];
            p = p + q;
        }
        return finish(p);
    }
    // eval(a, b[j]) for `count` vectors b[j] of length `len` each, into out[j]; `kernels`
    // only chooses the instruction set (every table gives the same bits).
    void eval_batch(std::span<const float> a, const float* const* b, std::size_t len,
                    std::size_t count, float* out,
                    const SumKernels& kernels = sum_kernels()) const noexcept {
        kernels.dot(a.data(), b, std::min(a.size(), len), count, out);
        for (std::size_t j = 0; j < count; ++j) out[j] = finish(out[j]);
    }
    std::string refusal(std::span<const float>, std::span<const float>, float) const {
        return "assertion failed: dot >= 0.";
    }

private:
    static float finish(float p) noexcept {
        float d = 1.0f - p;
        if (d >= 0.0f) return d;
        if (d >= -0.000001f) return 0.0f;
        return detail::kNaN;  // also when d is NaN
    }
};

// 1 - dot / sqrt(na nb): products in f32, the three sums and the rest in f64, result rounded to
// f32. Equal lengths required. A zero (or NaN) norm gives 0; values down to -0.00002 clamp to 0.
struct DistCosine {
    static constexpr std::string_view type_path() {
        return "yardage::dist::distances::DistCosine";
    }
    static constexpr bool symmetric = true;
    template <class T>
    static constexpr bool supports = std::is_same_v<T, float>;

    float eval(std::span<const float> a, std::span<const float> b) const noexcept {
        if (a.size() != b.size()) return detail::kNaN;
        double dot = 0.0, na = 0.0, nb = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            float ab = a[i] * b[i];
            float aa = a[i] * a[i];
            float bb = b[i] * b[i];
            dot = dot + static_cast<double>(ab);
            na = na + static_cast<double>(aa);
            nb = nb + static_cast<double>(bb);
        }
        return finish(dot, na, nb);
    }
    // eval(a, b) for vectors whose squared norms (squared_norm) and least exponents
    // (least_exponent) are known: the three sums of eval are independent, so only the dot
    // product is left to compute, in the fastest order when no order can change its bits
    // (order_free), else in index order: the same bits either way.
    float eval_normed(std::span<const float> a, double na, int ea, std::span<const float> b,
                      double nb, int eb) const noexcept {
        if (a.size() != b.size()) return detail::kNaN;
        double dot;
        if (order_free(na, ea, nb, eb, a.size())) {
            const float* bp = b.data();
            sum_kernels().cos_dot_free(a.data(), &bp, a.size(), 1, &dot);
        } else {
            dot = dot_product(a, b);
        }
        return finish(dot, na, nb);
    }
    // eval_normed(a, na, ea, b[j], nb[j], eb[j]) for `count` vectors b[j] of length `len` each.
    void eval_batch(std::span<const float> a, double na, int ea, const float* const* b,
                    const double* nb, const std::int16_t* eb, std::size_t len, std::size_t count,
                    float* out, const SumKernels& kernels = sum_kernels()) const noexcept {
        if (len != a.size()) {
            for (std::size_t j = 0; j < count; ++j) out[j] = detail::kNaN;
            return;
        }
        // Pairs free of rounding by their norms and least exponents go to the pairwise kernel.
        // The others are tested pair by pair from their products (a vector with one tiny
        // component fails the first test against every other, but its products with ordinary
        // components are seldom tiny), and only pairs failing that too go to the lanes of the
        // index-order kernel: a sum in index order is one chain of dependent additions, so a
        // call for one or two pairs takes as long as a full set of lanes, several times the
        // pairwise sum at 128 dimensions.
        constexpr std::size_t kChunk = 64;
        const float* free_b[kChunk];
        const float* ordered_b[kChunk];
        std::uint8_t free_at[kChunk], ordered_at[kChunk];
        double free_dots[kChunk], ordered_dots[kChunk], dots[kChunk];
        for (std::size_t j = 0; j < count; j += kChunk) {
            const std::size_t c = std::min(kChunk, count - j);
            std::size_t nf = 0, no = 0, nx = 0;
            for (std::size_t k = 0; k < c; ++k) {
                if (order_free(na, ea, nb[j + k], eb[j + k], len)) {
                    free_b[nf] = b[j + k];
                    free_at[nf++] = static_cast<std::uint8_t>(k);
                } else if (kernels.cos_dot_order_free(a.data(), b[j + k], len, &dots[k])) {
                    ++nx;
                } else {
                    ordered_b[no] = b[j + k];
                    ordered_at[no++] = static_cast<std::uint8_t>(k);
                }
            }
            if (nf > 0) kernels.cos_dot_free(a.data(), free_b, len, nf, free_dots);
            if (no > 0) kernels.cos_dot(a.data(), ordered_b, len, no, ordered_dots);
            if (no == 0 && nx == 0) {
                finish_batch(free_dots, na, nb + j, c, out + j);
                continue;
            }
            for (std::size_t k = 0; k < nf; ++k) dots[free_at[k]] = free_dots[k];
            for (std::size_t k = 0; k < no; ++k) dots[ordered_at[k]] = ordered_dots[k];
            finish_batch(dots, na, nb + j, c, out + j);
        }
    }
    // eval_batch, except that where a pair's distance is shown to be at least `limit` and never
    // refused, out[j] is +infinity instead: for a search that drops every point at `limit` or
    // beyond, whatever its distance. The dot products of pairs of always valued vectors are
    // first summed in f32 in any order (a fraction of the f64 sum's work, and most points a
    // search computes are dropped); only the pairs that this leaves near or under `limit`, and
    // the others, get the distance's sums.
    //
    // Why the bound holds (sums_bound and sum_margin below): with both vectors always valued (all
    // products and squares normal or zero, finite) and n <= 2^20, the f32 sum s is off sum p_i (p_i
    // = f32(a_i b_i)) by at most (n - 1) 2^-23 sum |p_i|, in any order; eval's f64 dot by at most n
    // 2^-52 sum |p_i|; and sum |p_i| <= (1 + 2^-24) sqrt(sum a_i^2 sum b_i^2) (Cauchy-Schwarz),
    // within a relative 2^-22 of sqrt(na nb). So |s - dot| <= (n + 2) 2^-23 g, g = sqrt(na nb) as
    // eval computes it, and 1 - dot / g >= 1 - s / g - (n + 2) 2^-23. When s <= (1 - margin -
    // limit) g, eval's 1 - cos is at least limit (the margin covers the f64 roundings as well), and
    // so is its rounding to f32, limit being a float. An infinite or NaN s (a sum past the f32
    // range) fails the test.
    // Kept out of line: inlined into the index's batch evaluation, it made the evaluations
    // that pass no limit about 5% slower (50k x 96).
    [[gnu::noinline]] void eval_batch_under(std::span<const float> a, double na, int ea,
                                            const float* const* b, const double* nb,
                                            const std::int16_t* eb, std::size_t len,
                                            std::size_t count, float limit, float* out,
                                            const SumKernels& kernels = sum_kernels()) const
        noexcept {
        if (!sums_bound(a, na, ea, len) || !(limit >= 0.0f && limit <= 2.0f)) {
            eval_batch(a, na, ea, b, nb, eb, len, count, out, kernels);
            return;
        }
        const double t = 1.0 - sum_margin(len) - static_cast<double>(limit);
        place_sure(a, na, ea, b, nb, eb, len, count, out, kernels,
                   [&](std::size_t j, const std::uint8_t* sure_at, std::size_t ns,
                       const float* sums, std::uint8_t* rest_at, std::size_t& nr) {
            // The test of each pair, two at a time where SSE2 is there (the square root and the
            // products round as the scalar ones do, so the same pairs pass) and without a
            // branch: every pair is set to +infinity and a pair that fails the test goes on to
            // `rest`, which overwrites it. The scalar loop's square root and the branch on its
            // outcome, one after the other per pair, were most of this function's own time.
            std::size_t p = 0;
#if defined(__SSE2__)
            const __m128d va = _mm_set1_pd(na), vt = _mm_set1_pd(t), low = _mm_set1_pd(-2.0);
            for (; p + 2 <= ns; p += 2) {
                const std::size_t k0 = sure_at[p], k1 = sure_at[p + 1];
                const __m128d g = _mm_sqrt_pd(_mm_mul_pd(va, _mm_set_pd(nb[j + k1], nb[j + k0])));
                const __m128d sd = _mm_set_pd(sums[p + 1], sums[p]);
                const int skip = _mm_movemask_pd(_mm_and_pd(_mm_cmple_pd(sd, _mm_mul_pd(vt, g)),
                                                            _mm_cmpge_pd(sd, _mm_mul_pd(low, g))));
                out[j + k0] = std::numeric_limits<float>::infinity();
                out[j + k1] = std::numeric_limits<float>::infinity();
                rest_at[nr] = static_cast<std::uint8_t>(k0);
                nr += static_cast<std::size_t>((skip & 1) ^ 1);
                rest_at[nr] = static_cast<std::uint8_t>(k1);
                nr += static_cast<std::size_t>(((skip >> 1) & 1) ^ 1);
            }
#endif
            for (; p < ns; ++p) {
                const std::size_t k = sure_at[p];
                const double g = std::sqrt(na * nb[j + k]);
                const double sd = sums[p];
                if (sd <= t * g && sd >= -2.0 * g) out[j + k] = std::numeric_limits<float>::infinity();
                else rest_at[nr++] = static_cast<std::uint8_t>(k);
            }
        });
    }
    // Whether the any-order f32 sums of a pair bound eval's value (eval_batch_under,
    // eval_batch_sided): equal lengths up to 2^20, a query of positive norm, and every pair with
    // it always valued.
    static bool sums_bound(std::span<const float> a, double na, int ea, std::size_t len) noexcept {
        return len == a.size() && len <= (std::size_t{1} << 20) && na > 0.0 &&
               always_valued(na, ea, len);
    }
    // How far 1 - s / g may be from eval's 1 - dot / g there: (n + 2) 2^-23, and 1e-9 for the
    // f64 roundings.
    static double sum_margin(std::size_t len) noexcept {
        return (static_cast<double>(len) + 2.0) * 0x1p-23 + 1e-9;
    }
    // eval_batch for a caller that only asks whether each value is at most `bound`: out[j] is
    // eval's value, or a stand-in on the same side of `bound` where the side is shown without
    // it, +infinity beyond and 0 at or below (neither for a refused pair). A neighbour
    // selection asks no more of most of its pairs.
    //
    // Why: with both vectors always valued, s (dot_any) and eval's dot are within
    // (n + 2) 2^-23 g of each other, g = sqrt(na nb) as eval computes it (see eval_batch_under,
    // whose far side this is, with the limit just above `bound`), and no pair is refused. When
    // s >= (1 + margin - bound) g, margin = (n + 2) 2^-23 + 1e-9, then 1 - dot / g <= bound -
    // 1e-9: eval's f64 roundings move it by far less, max(c, 0) <= bound (bound >= 0), and the
    // rounding to f32 keeps it there, bound being a float. s <= 2 g excludes an s of
    // +infinity (a finite s is at most about g).
    [[gnu::noinline]] void eval_batch_sided(std::span<const float> a, double na, int ea,
                                            const float* const* b, const double* nb,
                                            const std::int16_t* eb, std::size_t len,
                                            std::size_t count, float bound, float* out,
                                            const SumKernels& kernels = sum_kernels()) const
        noexcept {
        if (!sums_bound(a, na, ea, len) || !Sides::tell(bound)) {
            eval_batch(a, na, ea, b, nb, eb, len, count, out, kernels);
            return;
        }
        const Sides sides(len, bound);
        place_sure(a, na, ea, b, nb, eb, len, count, out, kernels,
                   [&](std::size_t j, const std::uint8_t* sure_at, std::size_t ns,
                       const float* sums, std::uint8_t* rest_at, std::size_t& nr) {
            for (std::size_t p = 0; p < ns; ++p) {
                const std::size_t k = sure_at[p];
                const float side = sides.of(sums[p], std::sqrt(na * nb[j + k]));
                if (side == side) out[j + k] = side;
                else rest_at[nr++] = static_cast<std::uint8_t>(k);
            }
        });
    }
    // eval_batch_sided of one vector b, with its bound, inline: a neighbour selection judges
    // most of its candidates by their first pair alone, one call each.
    float eval_sided(std::span<const float> a, double na, int ea, const float* b, double nb,
                     int eb, std::size_t len, float bound,
                     const SumKernels& kernels = sum_kernels()) const noexcept {
        if (sums_bound(a, na, ea, len) && sure(nb, eb, len) && Sides::tell(bound)) {
            float s;
            kernels.dot_any(a.data(), &b, len, 1, &s);
            const float side = Sides(len, bound).of(s, std::sqrt(na * nb));
            if (side == side) return side;
        }
        return eval_normed(a, na, ea, {b, len}, nb, eb);
    }
    // The sides eval_batch_sided tells from a pair's f32 dot sum s and g = sqrt(na nb), for a
    // bound in [0, 2) (see there, and `tell`): +infinity beyond the bound, 0 at or below it,
    // NaN where s does not tell.
    struct Sides {
        double far, near;
        static bool tell(float bound) noexcept { return bound >= 0.0f && bound < 2.0f; }
        Sides(std::size_t len, float bound) noexcept : Sides(sum_margin(len), bound) {}
        Sides(double margin, float bound) noexcept
            : far(1.0 - margin - static_cast<double>(next_up(bound))),
              near(1.0 + margin - static_cast<double>(bound)) {}
        float of(double s, double g) const noexcept {
            if (s <= far * g && s >= -2.0 * g) return std::numeric_limits<float>::infinity();
            if (s >= near * g && s <= 2.0 * g) return 0.0f;
            return detail::kNaN;
        }
    };
    // eval_batch_under for vectors whose squared norms and least exponents are not at hand:
    // norms(k, nb, eb) sets those of b[k] (squared_norm, least_exponent) and is called only for
    // the pairs whose distance is computed. The bound takes each vector's squared norm from its
    // own components, summed in f32 in any order beside the dot product (dot_norm_any), so a
    // search reads no norm for the points it drops (a cache line of its own per point: the
    // norms lie in an array by serial, the vector's lines hold the vector alone).
    //
    // Why the bound holds, for n = len <= 2^16, na finite and at least 2^-40 (the query's norm
    // as eval computes it), and a pair whose f32 sums s (dot) and u (squared norm of b) are
    // finite, with u >= 2^-40. Let p_i = f32(a_i b_i), q_i = f32(b_i^2), r_i = f32(a_i^2): the
    // kernel's terms have eval's bits (same operations). na finite means every r_i is finite
    // (a NaN or infinite one would make it so), u finite every q_i (no partial sum overflowed:
    // an overflow stays infinite or NaN), so every component is finite and every
    // |p_i| <= max(r_i, q_i) is too (rounding is monotone). Each product or square is within
    // 2^-24 of its exact value relatively plus 2^-150 absolutely (the subnormal range
    // included), so P = sum |p_i| <= (1 + 2^-24) sqrt(A B) + n 2^-150 (Cauchy-Schwarz over the
    // exact squares A, B), and A, B exceed na, nb by a relative 2^-23 at most; the norms being
    // at least 2^-41, P <= (1 + 2^-21) g, g = sqrt(na nb). The any-order f32 sum s and eval's
    // f64 dot are each within (n - 1) 2^-24 (1 + 2^-7) P and n 2^-52 P of sum p_i (additions
    // whose result is subnormal are exact), so |s - dot| <= 1.01 n 2^-24 g. Likewise u and nb
    // sum the same terms q_i >= 0: nb / u lies within 1 +- 1.01 n 2^-24, so gu = sqrt(na u) is
    // within a relative 0.52 n 2^-24 of g, and s <= t gu (t = 1 - limit - margin, |t| <= 1.02)
    // gives s / g <= t + 0.53 n 2^-24. Then dot / g <= 1 - limit - margin + 1.6 n 2^-24: the
    // margin (2 n + 2) 2^-23 + 1e-9 keeps eval's 1 - dot / g above limit by more than its f64
    // roundings, so its value is at least limit, never refused, and so is its rounding to f32,
    // limit being a float. s >= -2 gu excludes an s of -infinity.
    template <class Norms>
    void eval_batch_under_norms(std::span<const float> a, double na, int ea,
                                const float* const* b, std::size_t len, std::size_t count,
                                float limit, float* out, Norms&& norms,
                                const SumKernels& kernels = sum_kernels()) const noexcept {
        float dots[kUnderChunk + 1], squares[kUnderChunk + 1];
        const bool bounded = len == a.size() && len <= (std::size_t{1} << 16) &&
                             na >= 0x1p-40 && na < std::numeric_limits<double>::infinity() &&
                             limit >= 0.0f && limit <= 2.0f;
        const double t = 1.0 - (2.0 * static_cast<double>(len) + 2.0) * 0x1p-23 - 1e-9 -
                         static_cast<double>(limit);
        under_in_chunks(a, na, ea, b, len, count, out, norms, kernels,
                        [&](std::size_t j, std::size_t c, std::uint8_t* rest_at, std::size_t& nr) {
            if (!bounded) {
                for (std::size_t k = 0; k < c; ++k) rest_at[nr++] = static_cast<std::uint8_t>(k);
            } else {
                kernels.dot_norm_any(a.data(), b + j, len, c, dots, squares);
                // Every pair is set to +infinity and one that fails the test goes on to `rest`,
                // which overwrites it (no branch per pair). The test runs on squares, two pairs
                // at a time where SSE2 is there (an odd last pair beside a zero one), without a
                // square root: see far_by_squares.
                for (std::size_t k = 0; k < c; ++k)
                    out[j + k] = std::numeric_limits<float>::infinity();
                std::size_t k = 0;
#if defined(__SSE2__)
                dots[c] = squares[c] = 0.0f;
                const __m128d va = _mm_set1_pd(na), vtt = _mm_set1_pd(t * t),
                              four = _mm_set1_pd(4.0), zero = _mm_setzero_pd();
                const __m128d least = _mm_set1_pd(0x1p-40),
                              most = _mm_set1_pd(std::numeric_limits<float>::max());
                const __m128d positive = t >= 0.0 ? _mm_castsi128_pd(_mm_set1_epi32(-1)) : zero;
                for (; k < c; k += 2) {
                    const __m128d u = _mm_cvtps_pd(_mm_castsi128_ps(
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(squares + k))));
                    const __m128d sd = _mm_cvtps_pd(_mm_castsi128_ps(
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dots + k))));
                    const __m128d g2 = _mm_mul_pd(va, u), s2 = _mm_mul_pd(sd, sd);
                    const __m128d tg2 = _mm_mul_pd(vtt, g2);
                    const __m128d ok =
                        _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(u, least), _mm_cmple_pd(u, most)),
                                   _mm_cmple_pd(s2, _mm_mul_pd(four, g2)));
                    const __m128d when_positive =
                        _mm_or_pd(_mm_cmple_pd(sd, zero), _mm_cmple_pd(s2, tg2));
                    const __m128d when_negative =
                        _mm_and_pd(_mm_cmplt_pd(sd, zero), _mm_cmpge_pd(s2, tg2));
                    const int skip = _mm_movemask_pd(
                        _mm_and_pd(ok, _mm_or_pd(_mm_and_pd(positive, when_positive),
                                                 _mm_andnot_pd(positive, when_negative))));
                    rest_at[nr] = static_cast<std::uint8_t>(k);
                    nr += static_cast<std::size_t>((skip & 1) ^ 1);
                    rest_at[nr] = static_cast<std::uint8_t>(k + 1);
                    nr += static_cast<std::size_t>(((skip >> 1) & 1) ^ 1) &
                          static_cast<std::size_t>(k + 1 < c);
                }
#endif
                for (; k < c; ++k)
                    if (!far_by_squares(dots[k], squares[k], na, t))
                        rest_at[nr++] = static_cast<std::uint8_t>(k);
            }
        });
    }
    // eval_batch_under for vectors with unit copies (yardage/halves.hpp): h[k] is the copy of
    // b[k] / |b[k]|, as unit_halves makes it from b[k] and its squared norm, all NaN for a
    // vector without one (has_unit_copy), or null where the caller has none (then computed).
    // Only the copies are read to show a pair at `limit` or beyond (half the bytes of the
    // vectors, and no norm); norms(k, nb, eb) sets b[k]'s squared norm and least exponent for
    // the pairs whose distance is computed, whose vectors' lines are asked for first.
    //
    // Why the bound holds, for a query always valued with na in [2^-40, 2^200] and n = len <=
    // 2^16. Let A, B be the exact norms of a and b (b always valued, nb > 0), alpha = sqrt(na),
    // beta = sqrt(nb): each within a relative 2^-24 of A, B (squares normal, rounded by 2^-24,
    // f64 sums by n 2^-53). h_i = b_i / beta + e_i with |e_i| <= 1.001 (2^-11 |b_i| / beta +
    // 2^-25), so sum a_i h_i = a.b / beta + E, |E| <= 1.001 A (2^-11 B / beta + sqrt(n) 2^-25)
    // (Cauchy-Schwarz, and sum |a_i| <= sqrt(n) A). The products f32(a_i h_i) are normal (at
    // least 2^-62 2^-24) or zero, finite (|h_i| <= 1.001, alpha <= 2^100), and the f32 sum s in
    // any order is within 1.004 n 2^-24 sum |a_i h_i| <= 1.006 n 2^-24 A of sum a_i h_i; eval's
    // dot is within 1.01 2^-24 A B of a.b, and its g = sqrt(na nb) within 2^-51 of alpha beta.
    // Together dot / g <= s / alpha + M - 1e-9 (s / alpha at most about 1), M as in
    // halves_margin, so s <= alpha (1 - limit - M) makes eval's 1 - dot / g at least limit +
    // 1e-9 less its f64 roundings: at least limit, never refused, and so is its f32 rounding.
    // A NaN copy makes s NaN, which fails the test; s is never -infinity (the sum of at most
    // 2^16 terms of at most 1.001 2^100).
    template <class Norms>
    void eval_batch_under_halves(std::span<const float> a, double na, int ea,
                                 const float* const* b, const std::uint16_t* const* h,
                                 std::size_t len, std::size_t count, float limit, float* out,
                                 Norms&& norms, const SumKernels& kernels = sum_kernels()) const
        noexcept {
        std::uint8_t copy_at[kUnderChunk];
        const std::uint16_t* copies[kUnderChunk];
        float sums[kUnderChunk];
        const bool bounded = kernels.unit_dot_any != nullptr && halves_bound(a, na, ea, len) &&
                             limit >= 0.0f && limit <= 2.0f;
        const float below = bounded ? halves_threshold(na, len, limit) : 0.0f;
        under_in_chunks(a, na, ea, b, len, count, out, norms, kernels,
                        [&](std::size_t j, std::size_t c, std::uint8_t* rest_at, std::size_t& nr) {
            std::size_t nh = 0;
            for (std::size_t k = 0; k < c; ++k) {
                if (bounded && h[j + k] != nullptr) {
                    copies[nh] = h[j + k];
                    copy_at[nh++] = static_cast<std::uint8_t>(k);
                } else {
                    rest_at[nr++] = static_cast<std::uint8_t>(k);
                }
            }
            if (nh > 0) kernels.unit_dot_any(a.data(), copies, len, nh, sums);
            // Every pair is set to +infinity and one that fails the test goes on to `rest`,
            // which overwrites it (no branch per pair).
            for (std::size_t i = 0; i < nh; ++i) {
                out[j + copy_at[i]] = std::numeric_limits<float>::infinity();
                rest_at[nr] = copy_at[i];
                nr += static_cast<std::size_t>(!(sums[i] <= below));
            }
            for (std::size_t i = 0; i < nr; ++i) base::prefetch_lines(b[j + rest_at[i]], len * sizeof(float));
        });
    }
    // The chunks of eval_batch_under_norms and eval_batch_under_halves: place(j, c, rest_at, nr)
    // sets out[j + k] to +infinity for the pairs of the chunk [j, j + c) that it shows to be at
    // the limit or beyond and lists the others in rest_at (nr of them, from 0); those get eval's
    // value, with the norms that norms(k, nb, eb) gives for them.
    static constexpr std::size_t kUnderChunk = 64;
    template <class Norms, class Place>
    void under_in_chunks(std::span<const float> a, double na, int ea, const float* const* b,
                         std::size_t len, std::size_t count, float* out, Norms& norms,
                         const SumKernels& kernels, Place&& place) const noexcept {
        const float* rest_b[kUnderChunk];
        double rest_nb[kUnderChunk];
        std::int16_t rest_eb[kUnderChunk];
        std::uint8_t rest_at[kUnderChunk];
        float rest_out[kUnderChunk];
        for (std::size_t j = 0; j < count; j += kUnderChunk) {
            const std::size_t c = std::min(kUnderChunk, count - j);
            std::size_t nr = 0;
            place(j, c, rest_at, nr);
            if (nr == 0) continue;
            for (std::size_t i = 0; i < nr; ++i) {
                rest_b[i] = b[j + rest_at[i]];
                norms(j + rest_at[i], rest_nb[i], rest_eb[i]);
            }
            eval_batch(a, na, ea, rest_b, rest_nb, rest_eb, len, nr, rest_out, kernels);
            for (std::size_t i = 0; i < nr; ++i) out[j + rest_at[i]] = rest_out[i];
        }
    }
    // Whether a query's pairs may be bounded from unit copies (eval_batch_under_halves).
    static bool halves_bound(std::span<const float> a, double na, int ea,
                             std::size_t len) noexcept {
        return len == a.size() && len <= (std::size_t{1} << 16) && na >= 0x1p-40 &&
               na <= 0x1p200 && always_valued(na, ea, len);
    }
    // How far s / alpha may be from eval's dot / g there, and 1e-9 for eval's f64 roundings:
    // 1.0012 2^-11 for the halves' roundings, 1.002 sqrt(n) 2^-25 for their subnormals, and
    // 1.005 (n + 1.01) 2^-24 for the f32 sums and eval's own, each taken generously.
    static double halves_margin(std::size_t len) noexcept {
        const double n = static_cast<double>(len);
        return 0x1.01p-11 + n * 0x1p-25 + (n + 2.0) * 0x1p-23 + 1e-9;
    }
    // The float at or below alpha (1 - limit - halves_margin) closest to it: a pair whose sum
    // is at most this lies at `limit` or beyond.
    static float halves_threshold(double na, std::size_t len, float limit) noexcept {
        const double t =
            std::sqrt(na) * (1.0 - halves_margin(len) - static_cast<double>(limit));
        const float f = static_cast<float>(t);
        return static_cast<double>(f) > t ? -next_up(-f) : f;
    }
    // Whether a stored vector of squared norm nb and least exponent eb gets a unit copy that
    // bounds (else its copy is NaN).
    static bool has_unit_copy(double nb, int eb, std::size_t len) noexcept {
        return nb > 0.0 && always_valued(nb, eb, len);
    }
    // eval_batch_under_norms's test of one pair (f32 sums s and u, t as there): s <= t gu and
    // s >= -2 gu, gu = sqrt(na u), with u in [2^-40, the largest float]. Made on squares: for
    // t >= 0 the first holds when s <= 0 or s^2 <= t^2 na u, for t < 0 when s < 0 and
    // s^2 >= t^2 na u; the second when s^2 <= 4 na u (false for an infinite or NaN s). s^2 is
    // exact in f64 (s is a float) and t^2 na u is off by a relative 2^-51 at most, which moves
    // s / gu by less than 2^-50: within the margin's 1e-9.
    static bool far_by_squares(float s, float u, double na, double t) noexcept {
        const double sd = s, g2 = na * static_cast<double>(u), s2 = sd * sd, tg2 = (t * t) * g2;
        if (!(u >= 0x1p-40f && u <= std::numeric_limits<float>::max() && s2 <= 4.0 * g2))
            return false;
        return t >= 0.0 ? sd <= 0.0 || s2 <= tg2 : sd < 0.0 && s2 >= tg2;
    }
    // out[k] = finish(dots[k], na, nb[k]) for k < n, two at a time where SSE2 is there: a square
    // root or a division of two lanes costs what one of one lane costs, and both round as the
    // scalar ones do (as does the conversion to f32), so the bits are the same.
    static void finish_batch(const double* dots, double na, const double* nb, std::size_t n,
                             float* out) noexcept {
        std::size_t k = 0;
#if defined(__SSE2__)
        if (na > 0.0) {
            const __m128d a = _mm_set1_pd(na), one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
            const __m128d least = _mm_set1_pd(-0.00002);
            for (; k + 2 <= n; k += 2) {
                const __m128d b = _mm_loadu_pd(nb + k);
                const __m128d c =
                    _mm_sub_pd(one, _mm_div_pd(_mm_loadu_pd(dots + k), _mm_sqrt_pd(_mm_mul_pd(a, b))));
                // std::max(c, 0.0): 0.0 where c < 0, else c (a -0.0 stays).
                const __m128d kept = _mm_andnot_pd(_mm_cmplt_pd(c, zero), c);
                alignas(16) float two[4];
                _mm_store_ps(two, _mm_cvtpd_ps(kept));
                out[k] = two[0];
                out[k + 1] = two[1];
                // A norm not > 0 gives 0, a value not >= -0.00002 (NaN too) the refusal.
                const int no_norm = _mm_movemask_pd(_mm_cmpngt_pd(b, zero));
                const int refused = _mm_movemask_pd(_mm_cmpnge_pd(c, least));
                if ((no_norm | refused) != 0) {
                    for (int i = 0; i < 2; ++i) {
                        if ((no_norm >> i) & 1) out[k + i] = 0.0f;
                        else if ((refused >> i) & 1) out[k + i] = detail::kNaN;
                    }
                }
            }
        }
#endif
        for (; k < n; ++k) out[k] = finish(dots[k], na, nb[k]);
    }
    // A lower bound e of the binary exponents of v's non-zero components: |v_i| >= 2^e for
    // each of them (-149 when one is denormal or none is non-zero).
    static int least_exponent(std::span<const float> v) noexcept {
        // |v_i| - 1 as unsigned bits: zero wraps to the largest value and drops out of the
        // minimum.
        std::uint32_t least = ~std::uint32_t{0};
        for (float x : v)
            least = std::min(least, (std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu) - 1u);
        const int biased = static_cast<int>((least + 1u) >> 23);
        return biased == 0 ? -149 : biased - 127;
    }
    // Whether the dot product of two vectors of length n, of squared norms na and nb and least
    // exponents ea and eb, has the same bits in every order of summation.
    //
    // Why: with |components| >= 2^-60 every non-zero product p_i = f32(a_i b_i) is a normal
    // float of magnitude at least 2^(ea+eb), hence an integer multiple of 2^q, q = ea + eb - 23.
    // Every partial sum, in whatever order, is then a multiple of 2^q no larger in magnitude
    // than S = sum |p_i|; when S < 2^(q+53) each is exactly representable in f64, no addition
    // rounds, and every order gives the exact sum (a sum that cancels to zero is +0.0 in every
    // order, each starting from +0.0). By Cauchy-Schwarz S <= sqrt(na nb) up to the roundings
    // of the products and of the norms' sums (relative 2^-21 at most for n <= 2^20, the squares
    // being normal floats too), so na nb < 2^(2q+104) keeps S below 2^(q+53) with room to
    // spare. A NaN or infinite component makes its norm NaN or infinite and fails the test, as
    // does a product too large for f32 (its square would be). For ordinary data the test
    // passes for nearly every pair: 128 N(0, 1) components have least exponents near -7,
    // so q is near -37 and the bound 2^30 against na nb near 2^14.
    static bool order_free(double na, int ea, double nb, int eb, std::size_t n) noexcept {
        if (ea < -60 || eb < -60 || n > (std::size_t{1} << 20)) return false;
        const int q = ea + eb - 23;
        const double bound =
            std::bit_cast<double>(static_cast<std::uint64_t>(2 * q + 104 + 1023) << 52);
        return na * nb < bound;
    }
    // Whether a vector of length n, squared norm na and least exponent ea has a distance (is
    // never refused) with every other vector of its length that passes this test too.
    //
    // Why: with non-zero components of magnitude at least 2^-62 and finite squared norms, every
    // product f32(a_i b_i) and square is zero or a normal float (|a_i b_i| >= 2^-124), finite
    // (|a_i b_i| <= max(a_i^2, b_i^2), whose rounding is finite), and so within a relative 2^-24
    // of the exact value; the f64 sums add a relative n 2^-53 at most. Hence |dot| exceeds
    // sqrt(na nb) by a relative 2^-21 at most (Cauchy-Schwarz) for n <= 2^30, and 1 - cos stays
    // far above the refusal bound -0.00002, never NaN; a zero norm gives 0.
    static bool always_valued(double na, int ea, std::size_t n) noexcept {
        return ea >= -62 && na < std::numeric_limits<double>::infinity() &&
               n <= (std::size_t{1} << 30);
    }
    // Squared norm exactly as eval computes it; a vector whose value is not > 0 is at distance 0
    // from everything, so the index leaves such vectors out.
    static double squared_norm(std::span<const float> v) noexcept { return dot_product(v, v); }
    // Whether a vector of squared norm na (squared_norm) may take part in triangle_floor: a
    // query when na is in [2^-60, 2^60], a stored vector when na is that or 0.
    static bool triangle_scaled(double na) noexcept { return na >= 0x1p-60 && na <= 0x1p60; }
    // For a search that drops every point at `limit` or beyond and expands a point c at
    // dqc = eval(q, c): the least value of eval(c, e) (a neighbour list holds it) that shows
    // eval(q, e) >= limit without reading e's vector, by the triangle inequality. Holds for
    // vectors q, c, e of `len` components each (len <= 2^20), q's squared norm and c's and
    // e's passing triangle_scaled (theirs may also be 0), dqc finite and limit in [0, 2];
    // +infinity where it cannot hold. Such vectors are never refused (always_valued's
    // argument), so a pair it spares would not have failed the search.
    //
    // Why: for non-zero x, y let dT = 1 - x.y / (|x| |y|) and delta = sqrt(2 dT), the distance
    // between x / |x| and y / |y|, a metric. With u = 2^-24 and n <= 2^20: every product
    // f32(x_i y_i) is within u |x_i y_i| + 2^-150 of x_i y_i (|x_i y_i| <= 2^60, no overflow),
    // the f64 sum adds n 2^-53 of sum |x_i y_i| <= |x| |y| (Cauchy-Schwarz), and |x| |y| >=
    // 2^-61 makes the underflow part at most n 2^-89 of it: eval's dot is within
    // 1.01 u |x| |y| of x.y, and likewise each squared norm within a relative 1.01 u, so
    // sqrt(na nb) within a relative 1.02 u of |x| |y|. The cosine is then within 2^-22 of
    // x.y / (|x| |y|), 1 - cos within that plus 2^-52, the clamp at 0 only moves it towards
    // dT >= 0, and the f32 rounding of a value at most 2 adds 2^-23 at most: eval is within
    // k = 2^-21 of dT. A zero-norm vector has eval 0 with every vector, so as c or e it gives
    // dce = 0, below the floor. Otherwise delta(c, e) >= sqrt(2 (dce - k)),
    // delta(q, c) <= B = sqrt(2 (dqc + k)), and eval(q, e) >= limit follows from
    // delta(q, e) >= L = sqrt(2 (limit + k)), which delta(q, e) >= delta(c, e) - delta(q, c)
    // gives when dce >= (B + L)^2 / 2 + k. The f64 roundings of that expression are covered by
    // a factor 1 + 2^-40.
    static double triangle_floor(float dqc, float limit, std::size_t len) noexcept {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        if (len > (std::size_t{1} << 20) || !(dqc >= 0.0f && dqc <= 4.0f) ||
            !(limit >= 0.0f && limit <= 2.0f))
            return kInf;
        constexpr double k = 0x1p-21;
        const double b = std::sqrt(2.0 * (static_cast<double>(dqc) + k));
        const double l = std::sqrt(2.0 * (static_cast<double>(limit) + k));
        return ((b + l) * (b + l) * 0.5 + k) * (1.0 + 0x1p-40);
    }
    // The other side of the same inequality, for a point c beyond the limit (which a filtered
    // search expands): the greatest value of eval(c, e) that shows eval(q, e) >= limit, under
    // the conditions of triangle_floor; -1 where nothing follows (dqc not beyond the limit).
    // A neighbour at eval 0 from c must not be passed over by it (a zero-norm vector is at 0
    // from everything): callers ask dce > 0 as well.
    //
    // Why: with k, delta and L as above, delta(q, c) >= A = sqrt(2 max(dqc - k, 0)) and
    // delta(c, e) <= sqrt(2 (dce + k)), so delta(q, e) >= delta(q, c) - delta(c, e) >= L
    // holds when A > L and dce <= (A - L)^2 / 2 - k. A and L are below 3 and each within
    // 2^-50 of its f64 value, so (A - L)^2 / 2 is within 2^-47 of the computed one; the
    // margin 2^-40 covers that and the last roundings.
    static double triangle_ceiling(float dqc, float limit, std::size_t len) noexcept {
        if (len > (std::size_t{1} << 20) || !(dqc >= 0.0f && dqc <= 4.0f) ||
            !(limit >= 0.0f && limit <= 2.0f))
            return -1.0;
        constexpr double k = 0x1p-21;
        const double a = std::sqrt(2.0 * std::max(static_cast<double>(dqc) - k, 0.0));
        const double l = std::sqrt(2.0 * (static_cast<double>(limit) + k));
        if (!(a > l)) return -1.0;
        const double c = (a - l) * (a - l) * 0.5 - k - 0x1p-40;
        return c > 0.0 ? c : -1.0;
    }
    bool admits(std::span<const float> v) const noexcept { return squared_norm(v) > 0.0; }
    std::string refusal(std::span<const float> a, std::span<const float> b, float) const {
        if (a.size() != b.size()) return detail::lengths_differ("DistCosine", a.size(), b.size());
        return "DistCosine: 1 - cos is below -0.00002 or not a number";
    }

private:
    // Whether a stored vector of squared norm nb and least exponent eb is always valued with the
    // query (see always_valued), so its pair's f32 dot sum bounds eval's.
    static bool sure(double nb, int eb, std::size_t len) noexcept {
        return nb > 0.0 && always_valued(nb, eb, len);
    }
    // The bounded batches' walk over chunks of 64 pairs: the pairs of always valued vectors get
    // their dot products summed in f32 in any order, and place(j, sure_at, ns, sums, rest_at,
    // nr) writes out[j + k] for those of the chunk at j it can place from sums[p] (pair k =
    // sure_at[p]) and appends the others to rest_at[0, nr), which holds the rest already; those
    // then get eval's value.
    template <class Place>
    [[gnu::always_inline]] void place_sure(std::span<const float> a, double na, int ea,
                                           const float* const* b, const double* nb,
                                           const std::int16_t* eb, std::size_t len,
                                           std::size_t count, float* out,
                                           const SumKernels& kernels, Place&& place) const
        noexcept {
        constexpr std::size_t kChunk = 64;
        const float* sure_b[kChunk];
        std::uint8_t sure_at[kChunk], rest_at[kChunk];
        float sums[kChunk];
        for (std::size_t j = 0; j < count; j += kChunk) {
            const std::size_t c = std::min(kChunk, count - j);
            std::size_t ns = 0, nr = 0;
            for (std::size_t k = 0; k < c; ++k) {
                if (sure(nb[j + k], eb[j + k], len)) {
                    sure_b[ns] = b[j + k];
                    sure_at[ns++] = static_cast<std::uint8_t>(k);
                } else {
                    rest_at[nr++] = static_cast<std::uint8_t>(k);
                }
            }
            if (ns > 0) kernels.dot_any(a.data(), sure_b, len, ns, sums);
            place(j, sure_at, ns, sums, rest_at, nr);
            if (nr > 0)
                eval_picked(a, na, ea, b + j, nb + j, eb + j, len, rest_at, nr, out + j, kernels);
        }
    }
    // eval_batch of the pairs at[0, n) of a chunk (n <= 64) into out[at[i]]: those its bound
    // leaves to the exact sums.
    void eval_picked(std::span<const float> a, double na, int ea, const float* const* b,
                     const double* nb, const std::int16_t* eb, std::size_t len,
                     const std::uint8_t* at, std::size_t n, float* out,
                     const SumKernels& kernels) const noexcept {
        constexpr std::size_t kMax = 64;
        const float* picked_b[kMax];
        double picked_nb[kMax];
        std::int16_t picked_eb[kMax];
        float picked_out[kMax];
        for (std::size_t i = 0; i < n; ++i) {
            picked_b[i] = b[at[i]];
            picked_nb[i] = nb[at[i]];
            picked_eb[i] = eb[at[i]];
        }
        eval_batch(a, na, ea, picked_b, picked_nb, picked_eb, len, n, picked_out, kernels);
        for (std::size_t i = 0; i < n; ++i) out[at[i]] = picked_out[i];
    }
    // 0.0 + f64(f32(a_i b_i)) in index order (a and b of one length).
    static double dot_product(std::span<const float> a, std::span<const float> b) noexcept {
        double dot = 0.0;
        if (sum_kernels().cos_dot_order_free(a.data(), b.data(), a.size(), &dot)) return dot;
        for (std::size_t i = 0; i < a.size(); ++i) {
            float ab = a[i] * b[i];
            dot = dot + static_cast<double>(ab);
        }
        return dot;
    }
    static float finish(double dot, double na, double nb) noexcept {
        if (!(na > 0.0)) return 0.0f;
        if (!(nb > 0.0)) return 0.0f;
        double c = 1.0 - dot / std::sqrt(na * nb);
        if (!(c >= -0.00002)) return detail::kNaN;
        return static_cast<float>(std::max(c, 0.0));
    }
};

// sqrt(max(0, 1 - sum of sqrt(a_i b_i))) over the common prefix, for probability vectors.
struct DistHellinger {
    static constexpr std::string_view type_path() {
        return "yardage::dist::distances::DistHellinger";
    }
    static constexpr bool symmetric = true;
    template <class T>
    static constexpr bool supports = std::is_same_v<T, float>;

    float eval(std::span<const float> a, std::span<const float> b) const noexcept {
        std::size_t n = std::min(a.size(), b.size());
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            float p = a[i] * b[i];
            float r = std::sqrt(p);
            s = s + r;
        }
        return finish(s);
    }
    // eval(a, b[j]) for `count` vectors b[j] of length `len` each, into out[j]; `kernels`
    // only chooses the instruction set (every table gives the same bits).
    void eval_batch(std::span<const float> a, const float* const* b, std::size_t len,
                    std::size_t count, float* out,
                    const SumKernels& kernels = sum_kernels()) const noexcept {
        kernels.hellinger(a.data(), b, std::min(a.size(), len), count, out);
        for (std::size_t j = 0; j < count; ++j) out[j] = finish(out[j]);
    }
    std::string refusal(std::span<const float>, std::span<const float>, float) const {
        return "assertion failed: 1. - dist >= -0.000001";
    }

private:
    static float finish(float s) noexcept {
        float d = 1.0f - s;
        if (!(d >= -0.000001f)) return detail::kNaN;
        return std::sqrt(std::max(d, 0.0f));
    }
};

// Symmetrised Kullback-Leibler divergence over the common prefix: sum of
// (a_i - b_i) ln(max(a_i, e) / max(b_i, e)), e = 1e-30 (NaN elements count as e in the quotient).
struct DistJeffreys {
    static constexpr std::string_view type_path() {
        return "yardage::dist::distances::DistJeffreys";
    }
    template <class T>
    static constexpr bool supports = std::is_same_v<T, float>;

    float eval(std::span<const float> a, std::span<const float> b) const noexcept {
        constexpr float eps = 1e-30f;
        std::size_t n = std::min(a.size(), b.size());
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            float d = a[i] - b[i];
            float x = a[i] > eps ? a[i] : eps;
            float y = b[i] > eps ? b[i] : eps;
            float r = x / y;
            float t = d * std::log(r);
            s = s + t;
        }
        return s;
    }
    std::string refusal(std::span<const float>, std::span<const float>, float) const {
        return "DistJeffreys: distance is not a number";
    }
};

// Square root of the Jensen-Shannon divergence (natural logarithm); equal lengths required.
// For nearly equal distributions the f32 sum can round below 0: it is clamped to 0 before the
// square root, which would otherwise give NaN.
struct DistJensenShannon {
    static constexpr std::string_view type_path() {
        return "yardage::dist::distances::DistJensenShannon";
    }
    template <class T>
    static constexpr bool supports = std::is_same_v<T, float>;

    float eval(std::span<const float> a, std::span<const float> b) const noexcept {
        if (a.size() != b.size()) return detail::kNaN;
        float s = 0.0f;
        for (std::size_t i = 0; i < a.size(); ++i) {
            float m = (a[i] + b[i]) * 0.5f;
            if (a[i] > 0.0f) {
                float t = a[i] * std::log(a[i] / m);
                s = s + t;
            }
            if (b[i] > 0.0f) {
                float t = b[i] * std::log(b[i] / m);
                s = s + t;
            }
        }
        if (s < 0.0f) s = 0.0f;
        return std::sqrt(s * 0.5f);
    }
    std::string refusal(std::span<const float> a, std::span<const float> b, float) const {
        if (a.size() != b.size())
            return detail::lengths_differ("DistJensenShannon", a.size(), b.size());
        return "DistJensenShannon: distance is not a number";
    }
};

// Share of positions whose elements differ (whole elements, not bits); equal lengths required.
// Two empty vectors are equal: distance 0 (0/0 would be NaN).
struct DistHamming {
    static constexpr std::string_view type_path() {
        return "yardage::dist::distances::DistHamming";
    }
    template <class T>
    static constexpr bool supports = detail::is_int_element<T>;

    template <class T>
    float eval(std::span<const T> a, std::span<const T> b) const noexcept {
        static_assert(supports<T>);
        if (a.size() != b.size()) return detail::kNaN;
        if (a.empty()) return 0.0f;
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i] ? 1 : 0;
        return static_cast<float>(count) / static_cast<float>(a.size());
    }
    template <class T>
    std::string refusal(std::span<const T> a, std::span<const T> b, float) const {
        return detail::lengths_differ("DistHamming", a.size(), b.size());
    }
};

// 1 - sum min / sum max over the common prefix (u64 sums, f64 ratio, result rounded to f32).
struct DistJaccard {
    static constexpr std::string_view type_path() {
        return "yardage::dist::distances::DistJaccard";
    }
    template <class T>
    static constexpr bool supports = detail::is_unsigned_element<T>;

    template <class T>
    float eval(std::span<const T> a, std::span<const T> b) const noexcept {
        static_assert(supports<T>);
        std::size_t n = std::min(a.size(), b.size());
        std::uint64_t smin = 0, smax = 0;
        for (std::size_t i = 0; i < n; ++i) {
            smin += std::min(a[i], b[i]);
            smax += std::max(a[i], b[i]);
        }
        if (n == 0 || smax == 0) return 0.0f;
        double q = static_cast<double>(smin) / static_cast<double>(smax);
        return static_cast<float>(1.0 - q);
    }
    template <class T>
    std::string refusal(std::span<const T>, std::span<const T>, float) const {
        return "DistJaccard: distance is not a number";
    }
};

namespace detail {
// The empty symbol table of DistLevenshtein's word form: slot s holds a key whose low byte is
// not s, so no symbol matches an unused slot.
struct LevenshteinEmptySlots {
    std::uint16_t key[256];
    constexpr LevenshteinEmptySlots() : key{} {
        for (unsigned s = 0; s < 256; ++s) key[s] = static_cast<std::uint16_t>(s ^ 1u);
    }
};
inline constexpr LevenshteinEmptySlots kLevenshteinEmptySlots{};
}  // namespace detail

// Edit distance of two sequences of 16-bit symbols (insertion, deletion, substitution cost 1).
// When the shorter sequence has at most 64 symbols, a column of the edit table is held in two
// words as its vertical steps (+1 and -1 bits) and advanced by a few word operations per symbol
// of the longer one (the bit-vector algorithm of Myers, in Hyyro's form for the whole-sequence
// distance); about three times faster than a row of the table on sequences of 20 symbols.
// Longer sequences take the row of the table (`eval_by_rows`, which the tests hold the word
// form to). Both compute the exact distance, so the value does not depend on the path.
struct DistLevenshtein {
    static constexpr std::string_view type_path() {
        return "yardage::dist::distances::DistLevenshtein";
    }
    template <class T>
    static constexpr bool supports = std::is_same_v<T, std::uint16_t>;

    float eval(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) const noexcept {
        return measure(a, b, true);
    }
    // The distance from one row of the edit table at a time, whatever the lengths.
    static float eval_by_rows(std::span<const std::uint16_t> a,
                              std::span<const std::uint16_t> b) noexcept {
        return measure(a, b, false);
    }
    std::string refusal(std::span<const std::uint16_t>, std::span<const std::uint16_t>,
                        float) const {
        return "DistLevenshtein: distance is not a number";
    }

    // A sequence made ready to be compared with many others (a query): its symbol table is
    // built once instead of once a pair. The sequence must outlive the value.
    struct Prepared {
        std::span<const std::uint16_t> seq;
        bool by_words = false;  // 1 to 64 symbols, no two of one low byte: the table is filled
        std::uint16_t key[256];
        std::uint64_t bits[256];
    };
    static void prepare(std::span<const std::uint16_t> a, Prepared& out) noexcept {
        out.seq = a;
        out.by_words = !a.empty() && a.size() <= 64 && fill_table(a, out.key, out.bits);
    }
    // eval(p.seq, b). The edit distance is symmetric, so the prepared sequence is the word's
    // pattern whichever side is shorter; the value is the exact distance either way.
    float eval_prepared(const Prepared& p, std::span<const std::uint16_t> b) const noexcept {
        if (!p.by_words) return eval(p.seq, b);
        if (b.empty()) return static_cast<float>(p.seq.size());
        return advance_with(b, p.seq.size(), p.key, p.bits);
    }

private:
    static float measure(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b,
                         bool by_words) noexcept {
        std::span<const std::uint16_t> longer = a, shorter = b;
        if (b.size() > a.size()) std::swap(longer, shorter);
        if (longer.empty()) return 0.0f;
        if (shorter.empty()) return static_cast<float>(longer.size());
        if (by_words && shorter.size() <= 64) return by_word(longer, shorter);
        return by_rows(longer, shorter);
    }
    // 0 < shorter.size() <= longer.size().
    static float by_rows(std::span<const std::uint16_t> longer,
                         std::span<const std::uint16_t> shorter) noexcept {
        constexpr std::size_t kStackRow = 256;
        std::uint64_t stack_row[kStackRow];
        std::vector<std::uint64_t> heap_row;
        std::uint64_t* row = stack_row;
        if (shorter.size() + 1 > kStackRow) {
            heap_row.resize(shorter.size() + 1);
            row = heap_row.data();
        }
        for (std::size_t j = 0; j <= shorter.size(); ++j) row[j] = j;
        std::uint64_t i = 0;
        for (std::uint16_t x : longer) {
            ++i;
            std::uint64_t diag = i - 1, left = i;
            for (std::size_t j = 1; j <= shorter.size(); ++j) {
                std::uint64_t up = row[j];
                std::uint64_t cost = x == shorter[j - 1] ? 0 : 1;
                std::uint64_t v = std::min(std::min(diag + cost, left + 1), up + 1);
                row[j] = v;
                left = v;
                diag = up;
            }
        }
        return static_cast<float>(row[shorter.size()]);
    }
    // The column of `pattern` (0 < size <= 64) advanced over `text`; eq(x) gives the positions
    // of symbol x in the pattern as bits.
    template <class Eq>
    static float advance(std::span<const std::uint16_t> text, std::size_t m, Eq&& eq) noexcept {
        std::uint64_t pv = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;
        std::uint64_t mv = 0;
        const std::uint64_t last = std::uint64_t{1} << (m - 1);
        std::uint64_t score = m;
        for (std::uint16_t x : text) {
            const std::uint64_t e = eq(x);
            const std::uint64_t xv = e | mv;
            const std::uint64_t xh = (((e & pv) + pv) ^ pv) | e;
            std::uint64_t ph = mv | ~(xh | pv);
            std::uint64_t mh = pv & xh;
            score += (ph & last) != 0;
            score -= (mh & last) != 0;
            // The top row of the table grows by 1 per symbol of the text.
            ph = (ph << 1) | 1;
            mh <<= 1;
            pv = mh | ~(xv | ph);
            mv = ph & xv;
        }
        return static_cast<float>(score);
    }
    // Fills the symbol table of `pattern` (0 < size <= 64): key[s] and bits[s] for each symbol
    // whose low byte is s. False when two of its symbols share a low byte (the table cannot
    // hold them).
    static bool fill_table(std::span<const std::uint16_t> pattern, std::uint16_t* key,
                           std::uint64_t* bits) noexcept {
        std::copy(std::begin(detail::kLevenshteinEmptySlots.key),
                  std::end(detail::kLevenshteinEmptySlots.key), key);
        for (std::size_t j = 0; j < pattern.size(); ++j) {
            const std::uint16_t x = pattern[j];
            const unsigned s = x & 255u;
            if (key[s] != x) {
                if ((key[s] & 255u) == s) return false;
                key[s] = x;
                bits[s] = 0;
            }
            bits[s] |= std::uint64_t{1} << j;
        }
        return true;
    }
    // The column of `pattern` advanced over `text` with the pattern's table.
    static float advance_with(std::span<const std::uint16_t> text, std::size_t m,
                              const std::uint16_t* key, const std::uint64_t* bits) noexcept {
        return advance(text, m, [&](std::uint16_t y) {
            const unsigned s = y & 255u;
            return key[s] == y ? bits[s] : std::uint64_t{0};
        });
    }
    // 0 < shorter.size() <= min(64, longer.size()).
    static float by_word(std::span<const std::uint16_t> longer,
                         std::span<const std::uint16_t> shorter) noexcept {
        const std::size_t m = shorter.size();
        std::uint16_t key[256];
        std::uint64_t bits[256];
        if (fill_table(shorter, key, bits)) return advance_with(longer, m, key, bits);
        return advance(longer, m, [&](std::uint16_t y) {
            std::uint64_t e = 0;
            for (std::size_t k = 0; k < m; ++k)
                e |= static_cast<std::uint64_t>(shorter[k] == y) << k;
            return e;
        });
    }
};

template <class T>
using CDistanceFn = float (*)(const T*, const T*, std::uint64_t);

namespace detail {
void trace_cffi_call(const void* fn, float result);
template <class T>
constexpr std::string_view cffi_type_path() {
    if constexpr (std::is_same_v<T, float>) return "yardage::dist::distances::DistCFFI<f32>";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "yardage::dist::distances::DistCFFI<i32>";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "yardage::dist::distances::DistCFFI<u16>";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "yardage::dist::distances::DistCFFI<u32>";
    else return "yardage::dist::distances::DistCFFI<u8>";
}
}  // namespace detail

// A distance supplied by a C caller. The function receives only the first vector's length, so an
// index with this distance fixes its dimension at the first insertion and refuses vectors and
// queries of any other length (`fixes_dimension`). The function must be safe to call from many
// threads at once and must return a number of at least 0; anything else is refused.
template <class T>
struct DistCFFI {
    static_assert(std::is_same_v<T, float> || detail::is_int_element<T>);
    static constexpr std::string_view type_path() { return detail::cffi_type_path<T>(); }
    template <class U>
    static constexpr bool supports = std::is_same_v<U, T>;
    static constexpr bool fixes_dimension = true;

    CDistanceFn<T> dist_function_ptr = nullptr;

    float eval(std::span<const T> a, std::span<const T> b) const noexcept {
        float r = dist_function_ptr(a.data(), b.data(), a.size());
        if (base::log::enabled(base::log::Level::Trace))
            detail::trace_cffi_call(reinterpret_cast<const void*>(dist_function_ptr), r);
        return r;
    }
    std::string refusal(std::span<const T>, std::span<const T>, float value) const {
        return fmt::format(
            "caller-supplied distance returned {} (a distance must be a number of at least 0)",
            detail::debug_float(value));
    }
};

namespace detail {
void log_nodist_eval();
}

// The distance of a graph-only index: it can compute nothing. Every evaluation logs an error and
// is refused with "cannot call distance with NoDist".
struct NoDist {
    static constexpr std::string_view type_path() { return "yardage::dist::distances::NoDist"; }
    template <class T>
    static constexpr bool supports = true;

    template <class T>
    float eval(std::span<const T>, std::span<const T>) const noexcept {
        detail::log_nodist_eval();
        return detail::kNaN;
    }
    template <class T>
    std::string refusal(std::span<const T>, std::span<const T>, float) const {
        return "cannot call distance with NoDist";
    }
};

// The interface every distance kind implements for element type T.
template <class D, class T>
concept Metric = requires(const D& d, std::span<const T> a, float v) {
    { d.eval(a, a) } noexcept -> std::same_as<float>;
    { d.refusal(a, a, v) } -> std::same_as<std::string>;
    { D::type_path() } -> std::convertible_to<std::string_view>;
} && D::template supports<T>;

// Whether D is `symmetric` (see the top of this file).
template <class D>
constexpr bool is_symmetric() {
    if constexpr (requires { D::symmetric; }) return D::symmetric;
    else return false;
}

// Whether an index with distance D fixes one vector length at its first insertion.
template <class D>
constexpr bool fixes_dimension() {
    if constexpr (requires { D::fixes_dimension; }) return D::fixes_dimension;
    else return false;
}

// Whether an index with distance D stores vector v at all (the cosine distance leaves zero-norm
// vectors out: they would be at distance 0 from every vector).
template <class D, class T>
bool admits_vector(const D& d, std::span<const T> v) noexcept {
    if constexpr (requires { d.admits(v); }) return d.admits(v);
    else return true;
}

}  // namespace yardage
