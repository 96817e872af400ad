// Batch kernels of the float distances: the running sums of one query against many vectors at
// once, one vector per SIMD lane.
//
// Each lane runs exactly the sequential sum of the distance's eval (same start value, same
// order, same precision, no fused multiply-add); lanes only interleave independent sums, so
// every result has the bits a single eval would give, NaN, infinities and denormals included
// (a NaN's payload is not part of the contract). Sums are never split across lanes: that would
// reorder them.
//
// One kernel table per instruction set: a scalar reference, SSE2, AVX2 and AVX-512F. The table
// of the best set the processor has is chosen once per process (`sum_kernels()`); the others
// stay reachable for the tests that compare them with the reference. On processors whose
// 256-bit shuffles are as fast as their 512-bit ones, the chosen table takes its float lane
// kernels from the AVX2 table: see `lanes` below.
//
// Contract of every kernel: `a` points to at least n floats, b[0..count) each to at least n
// floats; out[j] receives the sum for b[j]. Pure and reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace yardage {

enum class Isa { Scalar, Sse2, Avx2, Avx512 };

std::string_view isa_name(Isa isa);

using FloatSumKernel = void (*)(const float* a, const float* const* b, std::size_t n,
                                std::size_t count, float* out);
using DoubleSumKernel = void (*)(const float* a, const float* const* b, std::size_t n,
                                 std::size_t count, double* out);
using DotNormKernel = void (*)(const float* a, const float* const* b, std::size_t n,
                               std::size_t count, float* dots, float* squares);
using HalfDotKernel = void (*)(const float* a, const std::uint16_t* const* h, std::size_t n,
                               std::size_t count, float* out);
using OrderFreeDotKernel = bool (*)(const float* a, const float* b, std::size_t n, double* out);

struct SumKernels {
    Isa isa;
    // The set whose float lane kernels (l1, l2, dot, hellinger) the table holds: `isa`, except
    // in the table sum_kernels() chooses on a processor with AVX-512 whose 256-bit shuffles are
    // as fast (those four are then the AVX2 table's, the others the AVX-512 table's).
    Isa lanes;
    FloatSumKernel l1;         // -0.0 + |a_i - b_i|                 (DistL1)
    FloatSumKernel l2;         // -0.0 + (a_i - b_i)^2               (DistL2)
    FloatSumKernel dot;        //  0.0 + a_i b_i                     (DistDot)
    FloatSumKernel hellinger;  //  0.0 + sqrt(a_i b_i)               (DistHellinger)
    DoubleSumKernel cos_dot;   //  0.0 + f64(f32(a_i b_i))           (DistCosine's dot product)
    // cos_dot's sum for one pair (a, b of n floats each) when no order of summation can change
    // its bits, computed in the fastest order; false, `out` untouched, when some order could (the
    // caller then sums in index order). The scalar table always answers false.
    OrderFreeDotKernel cos_dot_order_free;
    // cos_dot's sums in the fastest order, for pairs whose caller has shown that no order of
    // summation changes a bit (DistCosine::order_free); the scalar table sums in index order.
    DoubleSumKernel cos_dot_free;
    // 0 + a_i b_i in f32 in the fastest order (a bound on the cosine's dot product, not a
    // distance: off the index-order sum by at most (n - 1) 2^-23 sum |a_i b_i|); the scalar
    // table sums in index order.
    FloatSumKernel dot_any;
    // 0 + (a_i - b_i)^2 in f32 in the fastest order, each difference and square rounded as
    // DistL2's eval rounds them (a bound on L2's sum of squares, not a distance: every term is at
    // least 0, so the value is within a relative (n - 1) 2^-24 of the index-order sum, each way;
    // DistL2::eval_batch_under); the scalar table sums in index order.
    FloatSumKernel l2_any;
    // dot_any's sum into dots[j] and 0 + b_i^2 in f32 in the fastest order into squares[j] (a
    // bound on the cosine's squared norm of b[j], not the norm: every term is at least 0, so the
    // value is within a relative (n - 1) 2^-24 of the index-order sum, each way); the scalar
    // table sums in index order.
    DotNormKernel dot_norm_any;
    // 0 + a_i h_i in f32 in the fastest order, h[j] pointing to n binary16 values (a bound on a
    // cosine from the unit copies of yardage/halves.hpp: off sum a_i h_i by at most
    // n 2^-24 sum |a_i h_i|). Null where the processor has no fast conversion of halves (no
    // F16C); the index then keeps no copies.
    HalfDotKernel unit_dot_any = nullptr;
};

// The table for the processor this process runs on; chosen at the first call.
const SumKernels& sum_kernels();
// The table of `isa` when the processor can run it.
std::optional<SumKernels> sum_kernels_for(Isa isa);

}  // namespace yardage
