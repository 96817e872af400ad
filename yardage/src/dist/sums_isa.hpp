// The kernel tables each instruction-set translation unit exports (sums_sse2.cpp,
// sums_avx2.cpp, sums_avx512.cpp). Includes nothing, so those units pull in no inline code of
// the standard library that the linker could share with units compiled for the baseline set.
#pragma once

namespace yardage::detail {

using FloatSumFn = void (*)(const float*, const float* const*, unsigned long, unsigned long,
                            float*);
using DoubleSumFn = void (*)(const float*, const float* const*, unsigned long, unsigned long,
                             double*);
using DotNormFn = void (*)(const float*, const float* const*, unsigned long, unsigned long,
                           float*, float*);
using OrderFreeFn = bool (*)(const float*, const float*, unsigned long, double*);

struct IsaKernels {
    FloatSumFn l1, l2, dot, hellinger;
    DoubleSumFn cos_dot;
    OrderFreeFn cos_dot_order_free;
    DoubleSumFn cos_dot_free;
    FloatSumFn dot_any;
    FloatSumFn l2_any;
    DotNormFn dot_norm_any;
};

// 0 + a_i h_i in f32 in any order, h_i binary16 (SumKernels::unit_dot_any): halves_f16c.cpp,
// for processors with AVX2 and F16C.
void unit_dot_any_f16c(const float* a, const unsigned short* const* h, unsigned long n,
                       unsigned long count, float* out);

IsaKernels sse2_kernels();
IsaKernels avx2_kernels();
IsaKernels avx512_kernels();

}  // namespace yardage::detail
