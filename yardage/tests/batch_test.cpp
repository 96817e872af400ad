// Batch kernels, fast slice: every kernel table against eval, bit for bit, on the dimensions
// where lane and tail handling change (the full range 1..1536 runs in batch_slow_test.cpp).
#include "batch_support.hpp"

namespace yardage {
namespace {

using testing_support::available_kernels;
using testing_support::check_dimension;

TEST(BatchKernels, EveryTableGivesTheBitsOfEvalOnTailAndBlockDimensions) {
    const auto tables = available_kernels();
    ASSERT_GE(tables.size(), 2u);  // the scalar reference and at least SSE2
    const testing_support::ValuePools pools(7);
    for (std::size_t dim : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 96u, 128u, 1536u}) {
        SCOPED_TRACE(dim);
        EXPECT_EQ(check_dimension(dim, dim >= 512 ? 300 : 3000, 7, tables, pools), 0u);
    }
}

// A shorter query (f32 distances other than cosine sum over the common prefix), an empty one,
// and the partial blocks of every lane count.
TEST(BatchKernels, PrefixEmptyAndPartialBlocks) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 2.0f);
    for (const SumKernels& k : available_kernels()) {
        SCOPED_TRACE(isa_name(k.isa));
        for (std::size_t count = 1; count <= 70; ++count) {
            std::vector<std::vector<float>> vs(count, std::vector<float>(10));
            std::vector<const float*> ptrs;
            for (auto& v : vs) {
                for (auto& x : v) x = std::fabs(g(rng));
                ptrs.push_back(v.data());
            }
            for (std::size_t qlen : {0u, 6u, 10u, 12u}) {
                std::vector<float> qv(qlen);
                for (auto& x : qv) x = std::fabs(g(rng));
                const std::span<const float> q(qv);
                std::vector<float> out(count);
                DistL2{}.eval_batch(q, ptrs.data(), 10, count, out.data(), k);
                for (std::size_t j = 0; j < count; ++j)
                    EXPECT_TRUE(testing_support::same_result(out[j], DistL2{}.eval(q, std::span<const float>(vs[j]))));
                DistHellinger{}.eval_batch(q, ptrs.data(), 10, count, out.data(), k);
                for (std::size_t j = 0; j < count; ++j)
                    EXPECT_TRUE(
                        testing_support::same_result(out[j], DistHellinger{}.eval(q, std::span<const float>(vs[j]))));
                // Cosine refuses unequal lengths in a batch as eval does.
                std::vector<double> norms;
                for (const auto& v : vs) norms.push_back(DistCosine::squared_norm(v));
                DistCosine{}.eval_batch(q, DistCosine::squared_norm(q), ptrs.data(),
                                        norms.data(), 10, count, out.data(), k);
                for (std::size_t j = 0; j < count; ++j)
                    EXPECT_EQ(std::isnan(out[j]), qlen != 10);
            }
        }
    }
}

TEST(BatchKernels, ChosenTableIsTheWidestThisProcessorRuns) {
    const auto tables = available_kernels();
    EXPECT_EQ(sum_kernels().isa, tables.back().isa);
}

}  // namespace
}  // namespace yardage
