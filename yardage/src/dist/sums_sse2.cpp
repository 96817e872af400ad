// Batch sum kernels for SSE2 (every x86-64 processor): four vectors per register.
#include <immintrin.h>

#include "sums_isa.hpp"

namespace yardage::detail {
namespace {

struct V {
    static constexpr int W = 4;
    using F = __m128;
    using Dv = __m128d;
    static F set1(float x) { return _mm_set1_ps(x); }
    static Dv set1_d(double x) { return _mm_set1_pd(x); }
    [[gnu::always_inline]] static void columns4(const float* const* b, unsigned long i, F c[4]) {
        F r0 = _mm_loadu_ps(b[0] + i), r1 = _mm_loadu_ps(b[1] + i);
        F r2 = _mm_loadu_ps(b[2] + i), r3 = _mm_loadu_ps(b[3] + i);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        c[0] = r0;
        c[1] = r1;
        c[2] = r2;
        c[3] = r3;
    }
    [[gnu::always_inline]] static F column1(const float* const* b, unsigned long i) {
        return _mm_setr_ps(b[0][i], b[1][i], b[2][i], b[3][i]);
    }
    static F abs(F x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }
    static F sqrt(F x) { return _mm_sqrt_ps(x); }
    static void store(float* p, F x) { _mm_storeu_ps(p, x); }
    static Dv cvt_lo(F x) { return _mm_cvtps_pd(x); }
    static Dv cvt_hi(F x) { return _mm_cvtps_pd(_mm_movehl_ps(x, x)); }
    static void store_d(double* p, Dv x) { _mm_storeu_pd(p, x); }
    static F load(const float* p) { return _mm_loadu_ps(p); }
    static F min(F x, F y) { return _mm_min_ps(x, y); }
    static F zero_to_inf(F x) {
        return _mm_or_ps(x, _mm_and_ps(_mm_cmpeq_ps(x, _mm_setzero_ps()), _mm_set1_ps(__builtin_inff())));
    }
};

#include "sums_body.hpp"

}  // namespace

IsaKernels sse2_kernels() {
    return {l1_kernel<V>, l2_kernel<V>, dot_kernel<V>, hellinger_kernel<V>, cos_dot_kernel<V>,
            cos_dot_order_free<V>, cos_dot_free<V>};
}

}  // namespace yardage::detail
