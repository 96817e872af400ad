// Choice of the batch sum kernels (yardage/batch.hpp) and the scalar reference table.
#include "yardage/batch.hpp"

#include <cmath>

#include <cpuid.h>

#include "sums_isa.hpp"

namespace yardage {

namespace {

// One sequential sum per vector: what every SIMD lane must reproduce.
template <class Term>
void scalar_float(const float* a, const float* const* b, std::size_t n, std::size_t count,
                  float* out, float init, Term term) {
    for (std::size_t j = 0; j < count; ++j) {
        float s = init;
        for (std::size_t i = 0; i < n; ++i) s = s + term(a[i], b[j][i]);
        out[j] = s;
    }
}

void scalar_l1(const float* a, const float* const* b, std::size_t n, std::size_t count,
               float* out) {
    scalar_float(a, b, n, count, out, -0.0f, [](float x, float y) { return std::fabs(x - y); });
}
void scalar_l2(const float* a, const float* const* b, std::size_t n, std::size_t count,
               float* out) {
    scalar_float(a, b, n, count, out, -0.0f, [](float x, float y) {
        const float d = x - y;
        return d * d;
    });
}
void scalar_dot(const float* a, const float* const* b, std::size_t n, std::size_t count,
                float* out) {
    scalar_float(a, b, n, count, out, 0.0f, [](float x, float y) { return x * y; });
}
void scalar_hellinger(const float* a, const float* const* b, std::size_t n, std::size_t count,
                      float* out) {
    scalar_float(a, b, n, count, out, 0.0f, [](float x, float y) { return std::sqrt(x * y); });
}
void scalar_cos_dot(const float* a, const float* const* b, std::size_t n, std::size_t count,
                    double* out) {
    for (std::size_t j = 0; j < count; ++j) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const float p = a[i] * b[j][i];
            s = s + static_cast<double>(p);
        }
        out[j] = s;
    }
}

void scalar_dot_norm(const float* a, const float* const* b, std::size_t n, std::size_t count,
                     float* dots, float* squares) {
    scalar_dot(a, b, n, count, dots);
    for (std::size_t j = 0; j < count; ++j) {
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i) s = s + b[j][i] * b[j][i];
        squares[j] = s;
    }
}

bool scalar_cos_dot_order_free(const float*, const float*, std::size_t, double*) { return false; }

// F16C from CPUID leaf 1 itself: Clang's __builtin_cpu_supports does not know "f16c".
bool has_f16c() {
    __builtin_cpu_init();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 &&
           (ecx & bit_F16C) != 0;
}

SumKernels from_isa(Isa isa, const detail::IsaKernels& k) {
    SumKernels t{isa,          isa,       k.l1, k.l2, k.dot, k.hellinger, k.cos_dot,
                 k.cos_dot_order_free, k.cos_dot_free, k.dot_any, k.l2_any,
                 k.dot_norm_any};
    if (isa != Isa::Sse2 && has_f16c()) t.unit_dot_any = detail::unit_dot_any_f16c;
    return t;
}

// Whether the float lane kernels (l1, l2, dot, hellinger) gain nothing from 16 lanes here. Their
// time goes to transposing the vectors into lanes: 512-bit shuffles run on one port, and from
// Ice Lake on (the processors with AVX512_VBMI2, AMD's among them, which split 512-bit
// operations in two) the 256-bit ones run on two, so sixteen lanes cost what two groups of
// eight do, and a call's vectors are rounded up to 16 or 32 lanes instead of 4 or 8. On an
// Emerald Rapids Xeon, L2 at 64-128 dimensions took 1.0-1.9x the AVX2 time per vector with
// AVX-512 (3 to 32 vectors a call, data in cache), never less beyond noise. The cosine's lane
// kernel adds in doubles, twice the arithmetic per shuffle, and was as often faster as slower
// with AVX-512; its pair kernels, which read each vector in order, took 0.80-0.85x with
// AVX-512 at 96 and 128 dimensions. Those keep the AVX-512 table's.
bool lanes_prefer_256_bits() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vbmi2");
}

bool has(Isa isa) {
    __builtin_cpu_init();
    switch (isa) {
        case Isa::Scalar: return true;
        case Isa::Sse2: return __builtin_cpu_supports("sse2");
        case Isa::Avx2: return __builtin_cpu_supports("avx2");
        case Isa::Avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

}  // namespace

std::string_view isa_name(Isa isa) {
    switch (isa) {
        case Isa::Scalar: return "scalar";
        case Isa::Sse2: return "sse2";
        case Isa::Avx2: return "avx2";
        case Isa::Avx512: return "avx512f";
    }
    return "?";
}

std::optional<SumKernels> sum_kernels_for(Isa isa) {
    if (!has(isa)) return std::nullopt;
    switch (isa) {
        case Isa::Scalar:
            return SumKernels{Isa::Scalar,      Isa::Scalar,    scalar_l1,      scalar_l2,
                              scalar_dot,       scalar_hellinger, scalar_cos_dot,
                              scalar_cos_dot_order_free, scalar_cos_dot, scalar_dot,
                              scalar_l2,        scalar_dot_norm};
        case Isa::Sse2: return from_isa(isa, detail::sse2_kernels());
        case Isa::Avx2: return from_isa(isa, detail::avx2_kernels());
        case Isa::Avx512: return from_isa(isa, detail::avx512_kernels());
    }
    return std::nullopt;
}

const SumKernels& sum_kernels() {
    static const SumKernels chosen = [] {
        for (Isa isa : {Isa::Avx512, Isa::Avx2, Isa::Sse2})
            if (auto k = sum_kernels_for(isa)) {
                if (isa == Isa::Avx512 && lanes_prefer_256_bits()) {
                    const SumKernels lanes = *sum_kernels_for(Isa::Avx2);
                    k->lanes = lanes.isa;
                    k->l1 = lanes.l1;
                    k->l2 = lanes.l2;
                    k->dot = lanes.dot;
                    k->hellinger = lanes.hellinger;
                }
                return *k;
            }
        return *sum_kernels_for(Isa::Scalar);
    }();
    return chosen;
}

}  // namespace yardage
