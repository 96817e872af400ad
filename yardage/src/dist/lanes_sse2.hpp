// Four float lanes with the SSE2 set's operations: the kernels of the SSE2 file, and the last few
// vectors of a call in the AVX2 file.
// Each kernel file includes this inside its own unnamed namespace: the functions are compiled
// once per instruction set and must never be merged across files.
#pragma once

// The including file has <immintrin.h>.

struct Sse2Lanes {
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
    // out[0] = the sum of x's lanes, out[1] = y's (for sums whose order is free).
    static void sum2(Dv x, Dv y, double* out) {
        _mm_storeu_pd(out, _mm_add_pd(_mm_unpacklo_pd(x, y), _mm_unpackhi_pd(x, y)));
    }
    static F load(const float* p) { return _mm_loadu_ps(p); }
    // The sum of x's lanes in some order (for sums whose order is free or only bounded).
    static float sum(F x) {
        const F pairs = _mm_add_ps(x, _mm_movehl_ps(x, x));
        return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
    }
    static F min(F x, F y) { return _mm_min_ps(x, y); }
    // The least of x's lanes, when none is NaN.
    static float least(F x) {
        const F pairs = _mm_min_ps(x, _mm_movehl_ps(x, x));
        return _mm_cvtss_f32(_mm_min_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
    }
    static F zero_to_inf(F x) {
        return _mm_or_ps(x, _mm_and_ps(_mm_cmpeq_ps(x, _mm_setzero_ps()), _mm_set1_ps(__builtin_inff())));
    }
};
