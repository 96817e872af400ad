// Batch kernels, full range: every dimension from 1 to 1,536, 100,000 random pairs each, every
// float distance with a batch form and every kernel table, bit for bit against eval. The range
// is cut into slices of about equal work (a dimension's pairs cost in proportion to it), each a
// test of its own: the whole takes about 20 minutes on 8 cores, and on 2 a slice stays well
// within the slow label's hour.
#include <atomic>
#include <string>
#include <thread>

#include "batch_support.hpp"

namespace yardage {
namespace {

struct Dims {
    std::size_t first, last;
};

class BatchKernelsSlow : public ::testing::TestWithParam<Dims> {};

TEST_P(BatchKernelsSlow, EveryDimensionGivesTheBitsOfEval) {
    const auto tables = testing_support::available_kernels();
    const testing_support::ValuePools pools(11);
    constexpr std::size_t kPairs = 100000;
    const Dims dims = GetParam();
    std::atomic<std::size_t> next{dims.first}, mismatches{0};
    std::vector<std::thread> threads;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    // ADD_FAILURE is thread-safe in GoogleTest on POSIX.
    for (unsigned t = 0; t < workers; ++t)
        threads.emplace_back([&] {
            for (std::size_t dim; (dim = next.fetch_add(1)) <= dims.last;)
                mismatches += testing_support::check_dimension(dim, kPairs, 11, tables, pools);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0u);
}

// Slice k ends near 1536 sqrt(k / 8), so that each holds about an eighth of the sum of the
// dimensions.
INSTANTIATE_TEST_SUITE_P(Slices, BatchKernelsSlow,
                         ::testing::Values(Dims{1, 543}, Dims{544, 768}, Dims{769, 941},
                                           Dims{942, 1086}, Dims{1087, 1214}, Dims{1215, 1330},
                                           Dims{1331, 1437}, Dims{1438, 1536}),
                         [](const ::testing::TestParamInfo<Dims>& info) {
                             return "Dims" + std::to_string(info.param.first) + "To" +
                                    std::to_string(info.param.last);
                         });

}  // namespace
}  // namespace yardage
