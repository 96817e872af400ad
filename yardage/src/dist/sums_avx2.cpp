// Batch sum kernels for AVX2 (compiled with -mavx2, without FMA): eight vectors per register,
// four for the last few of a call.
#include <immintrin.h>

#include "sums_isa.hpp"

namespace yardage::detail {
namespace {

#include "lanes_sse2.hpp"
#include "lanes_avx2.hpp"

struct V : Avx2Lanes {
    using Half = Sse2Lanes;
};

#include "sums_body.hpp"

}  // namespace

IsaKernels avx2_kernels() {
    return {l1_kernel<V>, l2_kernel<V>, dot_kernel<V>, hellinger_kernel<V>, cos_dot_kernel<V>,
            cos_dot_order_free<V>, cos_dot_free<V>, dot_any<V>, l2_any<V>,
            dot_norm_any<V>};
}

}  // namespace yardage::detail
