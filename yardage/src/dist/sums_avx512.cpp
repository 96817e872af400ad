// Batch sum kernels for AVX-512F (compiled with -mavx512f, without FMA): sixteen vectors per
// register, eight for the last few of a call.
#include <immintrin.h>

#include "sums_isa.hpp"

namespace yardage::detail {
namespace {

#include "lanes_sse2.hpp"
#include "lanes_avx2.hpp"

// float_block and the other kernels in sums_body.hpp reach the registers through these members.
// Half sends a remainder of at most eight vectors to Avx2Lanes: for 40 vectors, drive runs one
// block of 32, then one of 8.
struct V {
    using Half = Avx2Lanes;
    static constexpr int W = 16;
    using F = __m512;
    using Dv = __m512d;
    static F set1(float x) { return _mm512_set1_ps(x); }
    static Dv set1_d(double x) { return _mm512_set1_pd(x); }
    // Rows of four elements of vectors m, 4 + m, 8 + m and 12 + m share one register (its four
    // 128-bit lanes); the in-lane 4x4 transpose then yields columns of all sixteen vectors.
    [[gnu::always_inline]] static F row(const float* const* b, unsigned long i, int m) {
        // The cast leaves the upper three 128-bit lanes undefined, so all three inserts must
        // follow before r is used.
        F r = _mm512_castps128_ps512(_mm_loadu_ps(b[m] + i));
        r = _mm512_insertf32x4(r, _mm_loadu_ps(b[4 + m] + i), 1);
        r = _mm512_insertf32x4(r, _mm_loadu_ps(b[8 + m] + i), 2);
        return _mm512_insertf32x4(r, _mm_loadu_ps(b[12 + m] + i), 3);
    }
    [[gnu::always_inline]] static void columns4(const float* const* b, unsigned long i, F c[4]) {
        const F r0 = row(b, i, 0), r1 = row(b, i, 1), r2 = row(b, i, 2), r3 = row(b, i, 3);
        // In the lowest 128-bit lane, t0 holds b0[i], b1[i], b0[i+1], b1[i+1], and t1 the same of
        // b2 and b3. Joining their low halves (0x44) gives column i, their high halves (0xEE)
        // column i+1; t2 and t3 give i+2 and i+3.
        const F t0 = _mm512_unpacklo_ps(r0, r1), t1 = _mm512_unpacklo_ps(r2, r3);
        const F t2 = _mm512_unpackhi_ps(r0, r1), t3 = _mm512_unpackhi_ps(r2, r3);
        c[0] = _mm512_shuffle_ps(t0, t1, 0x44);
        c[1] = _mm512_shuffle_ps(t0, t1, 0xEE);
        c[2] = _mm512_shuffle_ps(t2, t3, 0x44);
        c[3] = _mm512_shuffle_ps(t2, t3, 0xEE);
    }
    [[gnu::always_inline]] static F column1(const float* const* b, unsigned long i) {
        return _mm512_setr_ps(b[0][i], b[1][i], b[2][i], b[3][i], b[4][i], b[5][i], b[6][i],
                              b[7][i], b[8][i], b[9][i], b[10][i], b[11][i], b[12][i], b[13][i],
                              b[14][i], b[15][i]);
    }
    static F abs(F x) {
        // The mask clears the sign bit in the integer domain, because the float form of this AND
        // needs AVX-512DQ and the unit is built for AVX-512F alone.
        return _mm512_castsi512_ps(
            _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7FFFFFFF)));
    }
    static F sqrt(F x) { return _mm512_sqrt_ps(x); }
    static void store(float* p, F x) { _mm512_storeu_ps(p, x); }
    static Dv cvt_lo(F x) { return _mm512_cvtps_pd(_mm512_castps512_ps256(x)); }
    static Dv cvt_hi(F x) {
        return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
    }
    static void store_d(double* p, Dv x) { _mm512_storeu_pd(p, x); }
    // out[0] = the sum of x's lanes, out[1] = y's (for sums whose order is free).
    static void sum2(Dv x, Dv y, double* out) {
        // The first shuffle gathers the low halves of x and y, the second their high halves, so
        // the addition leaves four partial sums of x below four of y.
        const __m512d halves = _mm512_add_pd(_mm512_shuffle_f64x2(x, y, _MM_SHUFFLE(1, 0, 1, 0)),
                                             _mm512_shuffle_f64x2(x, y, _MM_SHUFFLE(3, 2, 3, 2)));
        Avx2Lanes::sum2(_mm512_castpd512_pd256(halves), _mm512_extractf64x4_pd(halves, 1), out);
    }
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static float sum(F x) {
        const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
        return Avx2Lanes::sum(_mm256_add_ps(_mm512_castps512_ps256(x), hi));
    }
    // If either lane is NaN the result is y's, so a NaN can vanish at a later step;
    // cos_dot_order_free relies on its magnitude sum to keep it.
    static F min(F x, F y) { return _mm512_min_ps(x, y); }
    static float least(F x) {
        const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
        return Avx2Lanes::least(_mm256_min_ps(_mm512_castps512_ps256(x), hi));
    }
    static F zero_to_inf(F x) {
        // The ordered compare matches both signed zeros and leaves NaN lanes as they are.
        return _mm512_mask_mov_ps(x, _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_EQ_OQ),
                                  _mm512_set1_ps(__builtin_inff()));
    }
};

#include "sums_body.hpp"

}  // namespace

IsaKernels avx512_kernels() {
    // The initializers are positional and several fields share a type, so a swapped pair would
    // still compile: keep IsaKernels' order.
    return {l1_kernel<V>, l2_kernel<V>, dot_kernel<V>, hellinger_kernel<V>, cos_dot_kernel<V>,
            cos_dot_order_free<V>, cos_dot_free<V>, dot_any<V>, l2_any<V>,
            dot_norm_any<V>};
}

}  // namespace yardage::detail
