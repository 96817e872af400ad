// The half-precision dot kernel (yardage/halves.hpp), for processors with AVX2 and F16C
// (compiled with -mavx2 -mf16c; chosen at run time, see batch.cpp).
#include <immintrin.h>

#include "sums_isa.hpp"

namespace yardage::detail {
namespace {

#include "lanes_sse2.hpp"
#include "lanes_avx2.hpp"

__m256 halves_at(const unsigned short* h, unsigned long i) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)));
}

// K vectors at a time: they share the loads of `a`, and their sums interleave.
template <int K>
void unit_sums(const float* a, const unsigned short* const* h, unsigned long n, float* out) {
    __m256 lo[K], hi[K];
    for (int k = 0; k < K; ++k) lo[k] = hi[k] = _mm256_setzero_ps();
    unsigned long i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a0 = _mm256_loadu_ps(a + i), a1 = _mm256_loadu_ps(a + i + 8);
        for (int k = 0; k < K; ++k) {
            lo[k] = _mm256_add_ps(lo[k], _mm256_mul_ps(a0, halves_at(h[k], i)));
            hi[k] = _mm256_add_ps(hi[k], _mm256_mul_ps(a1, halves_at(h[k], i + 8)));
        }
    }
    if (i + 8 <= n) {
        const __m256 a0 = _mm256_loadu_ps(a + i);
        for (int k = 0; k < K; ++k)
            lo[k] = _mm256_add_ps(lo[k], _mm256_mul_ps(a0, halves_at(h[k], i)));
        i += 8;
    }
    for (int k = 0; k < K; ++k) {
        float s = Avx2Lanes::sum(_mm256_add_ps(lo[k], hi[k]));
        for (unsigned long m = i; m < n; ++m) s = s + a[m] * _cvtsh_ss(h[k][m]);
        out[k] = s;
    }
}

}  // namespace

void unit_dot_any_f16c(const float* a, const unsigned short* const* h, unsigned long n,
                       unsigned long count, float* out) {
    unsigned long j = 0;
    for (; j + 2 <= count; j += 2) unit_sums<2>(a, h + j, n, out + j);
    if (j < count) unit_sums<1>(a, h + j, n, out + j);
}

}  // namespace yardage::detail
