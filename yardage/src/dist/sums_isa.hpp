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

IsaKernels sse2_kernels();
IsaKernels avx2_kernels();
IsaKernels avx512_kernels();

}  // namespace yardage::detail
