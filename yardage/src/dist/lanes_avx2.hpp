// Eight float lanes with the AVX2 set's operations: the kernels of the AVX2 file, and the last
// few vectors of a call in the AVX-512 file.
// Each kernel file includes this inside its own unnamed namespace: the functions are compiled
// once per instruction set and must never be merged across files.
#pragma once

// The including file has <immintrin.h>.

struct Avx2Lanes {
    static constexpr int W = 8;
    using F = __m256;
    using Dv = __m256d;
    static F set1(float x) { return _mm256_set1_ps(x); }
    static Dv set1_d(double x) { return _mm256_set1_pd(x); }
    // Rows of four elements of vectors m and 4 + m share one register (low and high lane);
    // the in-lane 4x4 transpose then yields columns of all eight vectors.
    [[gnu::always_inline]] static F row(const float* const* b, unsigned long i, int m) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(b[m] + i)),
                                    _mm_loadu_ps(b[4 + m] + i), 1);
    }
    [[gnu::always_inline]] static void columns4(const float* const* b, unsigned long i, F c[4]) {
        const F r0 = row(b, i, 0), r1 = row(b, i, 1), r2 = row(b, i, 2), r3 = row(b, i, 3);
        const F t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpacklo_ps(r2, r3);
        const F t2 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
        c[0] = _mm256_shuffle_ps(t0, t1, 0x44);
        c[1] = _mm256_shuffle_ps(t0, t1, 0xEE);
        c[2] = _mm256_shuffle_ps(t2, t3, 0x44);
        c[3] = _mm256_shuffle_ps(t2, t3, 0xEE);
    }
    [[gnu::always_inline]] static F column1(const float* const* b, unsigned long i) {
        return _mm256_setr_ps(b[0][i], b[1][i], b[2][i], b[3][i], b[4][i], b[5][i], b[6][i],
                              b[7][i]);
    }
    static F abs(F x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
    static F sqrt(F x) { return _mm256_sqrt_ps(x); }
    static void store(float* p, F x) { _mm256_storeu_ps(p, x); }
    static Dv cvt_lo(F x) { return _mm256_cvtps_pd(_mm256_castps256_ps128(x)); }
    static Dv cvt_hi(F x) { return _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)); }
    static void store_d(double* p, Dv x) { _mm256_storeu_pd(p, x); }
    // out[0] = the sum of x's lanes, out[1] = y's (for sums whose order is free).
    static void sum2(Dv x, Dv y, double* out) {
        const Dv halves = _mm256_add_pd(_mm256_permute2f128_pd(x, y, 0x20),
                                        _mm256_permute2f128_pd(x, y, 0x31));
        const __m128d lo = _mm256_castpd256_pd128(halves), hi = _mm256_extractf128_pd(halves, 1);
        _mm_storeu_pd(out, _mm_add_pd(_mm_unpacklo_pd(lo, hi), _mm_unpackhi_pd(lo, hi)));
    }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    // The sum of x's lanes in some order (the including file has Sse2Lanes).
    static float sum(F x) {
        return Sse2Lanes::sum(_mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1)));
    }
    static F min(F x, F y) { return _mm256_min_ps(x, y); }
    // The least of x's lanes, when none is NaN.
    static float least(F x) {
        return Sse2Lanes::least(_mm_min_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1)));
    }
    static F zero_to_inf(F x) {
        return _mm256_blendv_ps(x, _mm256_set1_ps(__builtin_inff()),
                                _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ));
    }
};
