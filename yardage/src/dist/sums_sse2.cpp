// Batch sum kernels for SSE2 (every x86-64 processor): four vectors per register.
#include <immintrin.h>

#include "sums_isa.hpp"

namespace yardage::detail {
namespace {

#include "lanes_sse2.hpp"

using V = Sse2Lanes;

#include "sums_body.hpp"

}  // namespace

IsaKernels sse2_kernels() {
    return {l1_kernel<V>, l2_kernel<V>, dot_kernel<V>, hellinger_kernel<V>, cos_dot_kernel<V>,
            cos_dot_order_free<V>, cos_dot_free<V>, dot_any<V>, l2_any<V>,
            dot_norm_any<V>};
}

}  // namespace yardage::detail
