// Body of the batch sum kernels (yardage/batch.hpp), generic over one instruction set's vector
// operations `V`. Included once by each of sums_sse2.cpp, sums_avx2.cpp and sums_avx512.cpp,
// each compiled for its instruction set, inside an anonymous namespace, so that no inline
// function compiled for a wider set can be picked by the linker for another translation unit.
// For the same reason this file includes no standard header.
//
// V provides: F (float vector of V::W lanes), Dv (double vector of W/2 lanes), set1, columns4
// (c[k][j] = b[j][i + k] for k < 4, j < W), column1 (c[j] = b[j][i]), abs, sqrt, store,
// cvt_lo / cvt_hi (lanes [0, W/2) and [W/2, W) widened to f64), store_d, load (W consecutive
// floats), min, least (the least lane), sum / sum2 (lanes added in any order), zero_to_inf (lanes
// equal to zero become +inf, others stay). The arithmetic operators
// of GCC's vector types (+, -, *) are IEEE single operations, never fused (-ffp-contract=off).

// Loops over the registers of a block (its N lane groups, the four columns of a step) must be
// unrolled for the sums and columns to stay in registers: GCC at -O2 keeps such loops rolled and
// the arrays they index on the stack, which put a store and a reload in every sum's chain (about
// 1.5x the time of the unrolled kernel). For the same reason V's column functions are always
// inlined: called, as GCC chose for the AVX-512 set, each step stored its four columns and
// cleared the upper registers (an L2 index of 128 dimensions built 8% slower).
#define YARDAGE_UNROLLED _Pragma("GCC unroll 8")

// Per-lane terms, each written as the scalar eval writes it (a_i is the broadcast query value q,
// b_i the column c): the order of operands is the same, so the results are too.
struct TermL1 {
    template <class V>
    static typename V::F apply(typename V::F q, typename V::F c) { return V::abs(q - c); }
};
struct TermL2 {
    template <class V>
    static typename V::F apply(typename V::F q, typename V::F c) {
        const typename V::F d = q - c;
        return d * d;
    }
    static float one(float q, float c) {
        const float d = q - c;
        return d * d;
    }
};
struct TermDot {
    template <class V>
    static typename V::F apply(typename V::F q, typename V::F c) { return q * c; }
    static float one(float q, float c) { return q * c; }
};
struct TermHellinger {
    template <class V>
    static typename V::F apply(typename V::F q, typename V::F c) { return V::sqrt(q * c); }
};

// Asks for every cache line of the `count` vectors of a block at once: the lanes read as many
// scattered vectors side by side, and their lines missing one after the other would leave the
// sums waiting on memory.
inline void prefetch_vectors(const float* const* b, int count, unsigned long n) {
    for (int j = 0; j < count; ++j)
        for (unsigned long off = 16; off < n; off += 16) __builtin_prefetch(b[j] + off);
}

// Sums of N vectors of W lanes each for the W*N vectors b[0..W*N), into out[0..W*N).
template <class V, class Term, int N>
inline void float_block(const float* a, const float* const* b, unsigned long n, float init,
                        float* out) {
    using F = typename V::F;
    prefetch_vectors(b, N * V::W, n);
    F s[N];
    YARDAGE_UNROLLED for (int v = 0; v < N; ++v) s[v] = V::set1(init);
    unsigned long i = 0;
    for (; i + 4 <= n; i += 4) {
        YARDAGE_UNROLLED for (int v = 0; v < N; ++v) {
            F c[4];
            V::columns4(b + v * V::W, i, c);
            YARDAGE_UNROLLED for (int k = 0; k < 4; ++k)
                s[v] = s[v] + Term::template apply<V>(V::set1(a[i + k]), c[k]);
        }
    }
    for (; i < n; ++i) {
        const F q = V::set1(a[i]);
        YARDAGE_UNROLLED for (int v = 0; v < N; ++v) s[v] = s[v] + Term::template apply<V>(q, V::column1(b + v * V::W, i));
    }
    YARDAGE_UNROLLED for (int v = 0; v < N; ++v) V::store(out + v * V::W, s[v]);
}

template <class V, int N>
inline void double_dot_block(const float* a, const float* const* b, unsigned long n,
                             double* out) {
    using F = typename V::F;
    using Dv = typename V::Dv;
    Dv lo[N], hi[N];
    YARDAGE_UNROLLED for (int v = 0; v < N; ++v) lo[v] = hi[v] = V::set1_d(0.0);
    prefetch_vectors(b, N * V::W, n);
    unsigned long i = 0;
    for (; i + 4 <= n; i += 4) {
        YARDAGE_UNROLLED for (int v = 0; v < N; ++v) {
            F c[4];
            V::columns4(b + v * V::W, i, c);
            YARDAGE_UNROLLED for (int k = 0; k < 4; ++k) {
                const F p = V::set1(a[i + k]) * c[k];
                lo[v] = lo[v] + V::cvt_lo(p);
                hi[v] = hi[v] + V::cvt_hi(p);
            }
        }
    }
    for (; i < n; ++i) {
        const F q = V::set1(a[i]);
        YARDAGE_UNROLLED for (int v = 0; v < N; ++v) {
            const F p = q * V::column1(b + v * V::W, i);
            lo[v] = lo[v] + V::cvt_lo(p);
            hi[v] = hi[v] + V::cvt_hi(p);
        }
    }
    YARDAGE_UNROLLED for (int v = 0; v < N; ++v) {
        V::store_d(out + v * V::W, lo[v]);
        V::store_d(out + v * V::W + V::W / 2, hi[v]);
    }
}

// A V with a narrower V::Half (W/2 lanes) runs the last few vectors of a call in it.
template <class V>
inline constexpr bool has_half = requires { typename V::Half; };

// Runs `block2` (2W lanes) while more than W vectors remain, then `block1` (W lanes), or
// `half` (W/2 lanes, where V has them) for W/2 vectors or fewer; a partial block repeats its
// first vector in the unused lanes and drops their results. Most calls of the index carry a
// few vectors: with 16 lanes, half of the lanes computed were idle. A block's time is mostly
// its chains of n dependent additions, which its two groups run side by side, so W + 1 to
// 1.5 W vectors take one block of 2W lanes rather than a block of W followed by another of W
// or W/2: the second block's chains came after the first's.
template <class V, class Out, class Block1, class Block2, class Half>
inline void drive(const float* const* b, unsigned long count, Out* out, Block1 block1,
                  Block2 block2, Half half) {
    constexpr int W = V::W;
    const float* ptrs[2 * W];
    Out tmp[2 * W];
    unsigned long j = 0;
    while (j < count) {
        const unsigned long rem = count - j;
        const int width = rem > static_cast<unsigned long>(W) ? 2 * W
                          : has_half<V> && rem * 2 <= static_cast<unsigned long>(W) ? W / 2
                                                                                    : W;
        const unsigned long take = rem < static_cast<unsigned long>(width) ? rem : width;
        auto run = [&](const float* const* bb, Out* o) {
            if (width == 2 * W) block2(bb, o);
            else if (width == W) block1(bb, o);
            else half(bb, o);
        };
        if (take == static_cast<unsigned long>(width)) {
            run(b + j, out + j);
        } else {
            for (int l = 0; l < width; ++l) ptrs[l] = b[j + (static_cast<unsigned long>(l) < take ? l : 0)];
            run(ptrs, tmp);
            for (unsigned long l = 0; l < take; ++l) out[j + l] = tmp[l];
        }
        j += take;
    }
}

// V::Half where V has it, else V (then never run).
template <class V>
struct HalfOf {
    using type = V;
};
template <class V>
    requires has_half<V>
struct HalfOf<V> {
    using type = typename V::Half;
};

template <class V, class Term>
void float_kernel(const float* a, const float* const* b, unsigned long n, unsigned long count,
                  float* out, float init) {
    drive<V>(
        b, count, out,
        [&](const float* const* bb, float* o) { float_block<V, Term, 1>(a, bb, n, init, o); },
        [&](const float* const* bb, float* o) { float_block<V, Term, 2>(a, bb, n, init, o); },
        [&](const float* const* bb, float* o) {
            float_block<typename HalfOf<V>::type, Term, 1>(a, bb, n, init, o);
        });
}

template <class V>
void l1_kernel(const float* a, const float* const* b, unsigned long n, unsigned long count,
               float* out) {
    float_kernel<V, TermL1>(a, b, n, count, out, -0.0f);
}
template <class V>
void l2_kernel(const float* a, const float* const* b, unsigned long n, unsigned long count,
               float* out) {
    float_kernel<V, TermL2>(a, b, n, count, out, -0.0f);
}
template <class V>
void dot_kernel(const float* a, const float* const* b, unsigned long n, unsigned long count,
                float* out) {
    float_kernel<V, TermDot>(a, b, n, count, out, 0.0f);
}
template <class V>
void hellinger_kernel(const float* a, const float* const* b, unsigned long n,
                      unsigned long count, float* out) {
    float_kernel<V, TermHellinger>(a, b, n, count, out, 0.0f);
}
template <class V>
void cos_dot_kernel(const float* a, const float* const* b, unsigned long n, unsigned long count,
                    double* out) {
    drive<V>(
        b, count, out,
        [&](const float* const* bb, double* o) { double_dot_block<V, 1>(a, bb, n, o); },
        [&](const float* const* bb, double* o) { double_dot_block<V, 2>(a, bb, n, o); },
        [&](const float* const* bb, double* o) {
            double_dot_block<typename HalfOf<V>::type, 1>(a, bb, n, o);
        });
}

// cos_dot's sums for pairs whose order of summation the caller has shown to be free of
// rounding (SumKernels::cos_dot_free): each pair on its own, W consecutive products at a time,
// without the transposition and the idle lanes of a partial block. Vectors go two at a time:
// their sums interleave, and one shuffle tree adds the lanes of both (the lanes of one vector
// added as a chain, or as a tree through memory, took most of a short vector's time). The
// next two vectors' lines are requested while two are summed.
template <class V>
struct FreeSum {
    typename V::Dv lo0, hi0, lo1, hi1;
    FreeSum() : lo0(V::set1_d(0.0)), hi0(lo0), lo1(lo0), hi1(lo0) {}
    [[gnu::always_inline]] void add(const float* a, const float* v, unsigned long i) {
        const typename V::F p0 = V::load(a + i) * V::load(v + i);
        const typename V::F p1 = V::load(a + i + V::W) * V::load(v + i + V::W);
        lo0 = lo0 + V::cvt_lo(p0);
        hi0 = hi0 + V::cvt_hi(p0);
        lo1 = lo1 + V::cvt_lo(p1);
        hi1 = hi1 + V::cvt_hi(p1);
    }
    [[gnu::always_inline]] void add_one(const float* a, const float* v, unsigned long i) {
        const typename V::F p0 = V::load(a + i) * V::load(v + i);
        lo0 = lo0 + V::cvt_lo(p0);
        hi0 = hi0 + V::cvt_hi(p0);
    }
    typename V::Dv lanes() const { return (lo0 + lo1) + (hi0 + hi1); }
};

// The sums of K (1 or 2) vectors vs[k] into out[k].
template <class V, int K>
[[gnu::always_inline]] inline void free_sums(const float* a, const float* const* vs,
                                             unsigned long n, double* out) {
    constexpr int W = V::W;
    FreeSum<V> s[K];
    unsigned long i = 0;
    for (; i + 2 * W <= n; i += 2 * W) YARDAGE_UNROLLED for (int k = 0; k < K; ++k) s[k].add(a, vs[k], i);
    if (i + W <= n) {
        YARDAGE_UNROLLED for (int k = 0; k < K; ++k) s[k].add_one(a, vs[k], i);
        i += W;
    }
    double dots[2];
    V::sum2(s[0].lanes(), s[K - 1].lanes(), dots);
    for (; i < n; ++i)
        YARDAGE_UNROLLED for (int k = 0; k < K; ++k) dots[k] = dots[k] + static_cast<double>(a[i] * vs[k][i]);
    YARDAGE_UNROLLED for (int k = 0; k < K; ++k) out[k] = dots[k];
}

template <class V>
void cos_dot_free(const float* a, const float* const* b, unsigned long n, unsigned long count,
                  double* out) {
    auto prefetch = [&](unsigned long j) {
        if (j < count)
            for (unsigned long off = 0; off < n; off += 16) __builtin_prefetch(b[j] + off);
    };
    unsigned long j = 0;
    for (; j + 2 <= count; j += 2) {
        prefetch(j + 2);
        prefetch(j + 3);
        free_sums<V, 2>(a, b + j, n, out + j);
    }
    if (j < count) free_sums<V, 1>(a, b + j, n, out + j);
}

// Sums of 0 + Term(a_i, b_i) in f32 for K (1 or 2) vectors vs[k] into out[k], in an order of
// the kernel's choosing: A accumulators of W lanes per vector, added as a tree at the end. Each
// term rounds as the distance's eval rounds it (the same operations on the same operands, no
// fused multiply-add), so only the order of the additions differs.
template <class V, class Term, int K>
[[gnu::always_inline]] inline void any_sums(const float* a, const float* const* vs,
                                            unsigned long n, float* out) {
    using F = typename V::F;
    constexpr int W = V::W;
    constexpr int A = K == 1 ? 4 : 2;
    F s[K][A];
    YARDAGE_UNROLLED for (int k = 0; k < K; ++k)
        YARDAGE_UNROLLED for (int r = 0; r < A; ++r) s[k][r] = V::set1(0.0f);
    unsigned long i = 0;
    for (; i + A * W <= n; i += A * W) {
        YARDAGE_UNROLLED for (int r = 0; r < A; ++r) {
            const F q = V::load(a + i + r * W);
            YARDAGE_UNROLLED for (int k = 0; k < K; ++k)
                s[k][r] = s[k][r] + Term::template apply<V>(q, V::load(vs[k] + i + r * W));
        }
    }
    for (; i + W <= n; i += W) {
        const F q = V::load(a + i);
        YARDAGE_UNROLLED for (int k = 0; k < K; ++k)
            s[k][0] = s[k][0] + Term::template apply<V>(q, V::load(vs[k] + i));
    }
    YARDAGE_UNROLLED for (int k = 0; k < K; ++k) {
        F t;
        if constexpr (A == 4) t = (s[k][0] + s[k][1]) + (s[k][2] + s[k][3]);
        else t = s[k][0] + s[k][1];
        float x = V::sum(t);
        for (unsigned long m = i; m < n; ++m) x = x + Term::one(a[m], vs[k][m]);
        out[k] = x;
    }
}

// any_sums over `count` vectors, two at a time: they share the query's loads, and two vectors
// with two sums each took 0.77-0.87x the time of one vector with four sums (data in cache,
// 64-128 dimensions, AVX2). Asking for the next two vectors' lines while two are summed (as
// cos_dot_free does) changed nothing measurable in the index, which has asked for every line
// of the call's vectors already.
template <class V, class Term>
void any_kernel(const float* a, const float* const* b, unsigned long n, unsigned long count,
                float* out) {
    unsigned long j = 0;
    for (; j + 2 <= count; j += 2) any_sums<V, Term, 2>(a, b + j, n, out + j);
    if (j < count) any_sums<V, Term, 1>(a, b + j, n, out + j);
}

// Dot products 0 + a_i b_i in f32 in an order of the kernel's choosing. Not a distance: the
// value is off the index-order sum by at most (n - 1) 2^-23 sum |a_i b_i| (every order keeps
// that bound), which is what its caller relies on (DistCosine::eval_batch_under).
template <class V>
void dot_any(const float* a, const float* const* b, unsigned long n, unsigned long count,
             float* out) {
    any_kernel<V, TermDot>(a, b, n, count, out);
}

// The dot products 0 + a_i b_i and the squared norms 0 + b_i^2 in f32 for K (1 or 2) vectors
// vs[k], into dots[k] and squares[k], in an order of the kernel's choosing: two accumulators of
// W lanes per sum, added as a tree at the end. Each product and square rounds as DistCosine's
// eval rounds it (same operation, same operands, no fused multiply-add).
template <class V, int K>
[[gnu::always_inline]] inline void dot_norm_sums(const float* a, const float* const* vs,
                                                 unsigned long n, float* dots, float* squares) {
    using F = typename V::F;
    constexpr int W = V::W;
    F d[K][2], q[K][2];
    YARDAGE_UNROLLED for (int k = 0; k < K; ++k)
        YARDAGE_UNROLLED for (int r = 0; r < 2; ++r) d[k][r] = q[k][r] = V::set1(0.0f);
    unsigned long i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        YARDAGE_UNROLLED for (int r = 0; r < 2; ++r) {
            const F x = V::load(a + i + r * W);
            YARDAGE_UNROLLED for (int k = 0; k < K; ++k) {
                const F y = V::load(vs[k] + i + r * W);
                d[k][r] = d[k][r] + x * y;
                q[k][r] = q[k][r] + y * y;
            }
        }
    }
    if (i + W <= n) {
        const F x = V::load(a + i);
        YARDAGE_UNROLLED for (int k = 0; k < K; ++k) {
            const F y = V::load(vs[k] + i);
            d[k][0] = d[k][0] + x * y;
            q[k][0] = q[k][0] + y * y;
        }
        i += W;
    }
    YARDAGE_UNROLLED for (int k = 0; k < K; ++k) {
        float dot = V::sum(d[k][0] + d[k][1]), sq = V::sum(q[k][0] + q[k][1]);
        for (unsigned long m = i; m < n; ++m) {
            const float y = vs[k][m];
            dot = dot + a[m] * y;
            sq = sq + y * y;
        }
        dots[k] = dot;
        squares[k] = sq;
    }
}

// The cosine's dot products and the vectors' squared norms, each 0 + f32 terms in f32 in an
// order of the kernel's choosing (SumKernels::dot_norm_any): bounds on eval's f64 sums, not the
// sums (DistCosine::eval_batch_under). Vectors go two at a time: they share the query's loads,
// and their four sums and two reductions interleave.
template <class V>
void dot_norm_any(const float* a, const float* const* b, unsigned long n, unsigned long count,
                  float* dots, float* squares) {
    unsigned long j = 0;
    for (; j + 2 <= count; j += 2) dot_norm_sums<V, 2>(a, b + j, n, dots + j, squares + j);
    if (j < count) dot_norm_sums<V, 1>(a, b + j, n, dots + j, squares + j);
}

// L2's sums of squares 0 + (a_i - b_i)^2 in f32 in an order of the kernel's choosing, the terms
// rounded as DistL2's eval rounds them. Not the distance's sum but a bound on it (all terms are
// at least 0, so any order is within a relative (n - 1) 2^-24 of the exact sum, each way), which
// is what its caller relies on (DistL2::eval_batch_under).
template <class V>
void l2_any(const float* a, const float* const* b, unsigned long n, unsigned long count,
            float* out) {
    any_kernel<V, TermL2>(a, b, n, count, out);
}

// The cosine's dot product of one pair, 0.0 + f64(f32(a_i b_i)) for i = 0 .. n-1, computed in
// any order when that order cannot change a bit: returns false (out untouched) otherwise, and
// the caller then sums in index order.
//
// Why the order is free: every non-zero product is a float, so an integer multiple of 2^q, q
// the exponent of the last mantissa bit of the smallest non-zero |product| (products of zero
// add nothing). Every partial sum, in whatever order, is then a multiple of 2^q no larger in
// magnitude than S = sum of |products|; when S < 2^(q+53) each is exactly representable in f64,
// no addition rounds, and every order gives the exact sum, bit for bit (a sum that cancels to
// zero is +0.0 in every order, each starting from +0.0). S is summed in f32 with a relative
// error far below the factor 2 of margin the test keeps (S < 2^(q+52)). A NaN or infinite
// product makes S NaN or infinite and fails the test. For vectors of ordinary values the test
// passes almost always (the products of 128 N(0,1) components span about 20 binary orders of
// magnitude, not 50), and the lanes then sum side by side instead of one add after the other.
template <class V>
bool cos_dot_order_free(const float* a, const float* b, unsigned long n, double* out) {
    using F = typename V::F;
    using Dv = typename V::Dv;
    constexpr int W = V::W;
    if (n > (1ul << 20)) return false;  // keeps S's rounding error within the margin
    Dv lo = V::set1_d(0.0), hi = V::set1_d(0.0);
    F magnitude = V::set1(0.0f), least = V::set1(__builtin_inff());
    unsigned long i = 0;
    for (; i + W <= n; i += W) {
        const F p = V::load(a + i) * V::load(b + i);
        const F m = V::abs(p);
        magnitude = magnitude + m;
        least = V::min(least, V::zero_to_inf(m));
        lo = lo + V::cvt_lo(p);
        hi = hi + V::cvt_hi(p);
    }
    // The lanes are added as trees in registers, which the order's freedom allows (and S's
    // margin): a chain of W dependent additions per sum through memory took a third of a call
    // at 128 dimensions. A NaN lane of `least` only comes with a NaN magnitude, which fails the
    // test whatever the least lane is.
    double halves[2];
    V::sum2(lo, hi, halves);
    float s = V::sum(magnitude), smallest = V::least(least);
    double dot = halves[0] + halves[1];
    for (; i < n; ++i) {
        const float p = a[i] * b[i];
        const float m = p < 0.0f ? -p : p;
        s = s + m;
        if (m != 0.0f && m < smallest) smallest = m;
        dot = dot + static_cast<double>(p);
    }
    // q = (biased exponent of the smallest, at least 1) - 150; the bound 2^(q+52) as a float
    // (+inf past the float range; smallest = +inf when every product is zero).
    const int biased = static_cast<int>(__builtin_bit_cast(unsigned, smallest) >> 23);
    const int bound_exp = (biased < 1 ? 1 : biased) - 150 + 52;
    const float bound = bound_exp > 127
                            ? __builtin_inff()
                            : __builtin_bit_cast(float, static_cast<unsigned>(bound_exp + 127) << 23);
    if (!(s < bound)) return false;
    *out = dot;
    return true;
}
