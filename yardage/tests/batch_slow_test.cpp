// Batch kernels, full range: every dimension from 1 to 1,536, every float distance with a batch
// form and every kernel table, bit for bit against eval. The dimensions up to 32 hold every
// shape of a kernel's tail (remainder of four, partial lane blocks) and get 100,000 random pairs
// each; beyond, a dimension only lengthens the same loops, and 4,000 pairs each (about 240
// special values met per pair kind and table) keep the whole range within a few minutes.
#include <atomic>
#include <thread>

#include "batch_support.hpp"

namespace yardage {
namespace {

TEST(BatchKernelsSlow, EveryDimensionUpTo1536GivesTheBitsOfEval) {
    const auto tables = testing_support::available_kernels();
    const testing_support::ValuePools pools(11);
    constexpr std::size_t kMaxDim = 1536;
    constexpr std::size_t kTailDims = 32;
    auto pairs_for = [](std::size_t dim) -> std::size_t {
        return dim <= kTailDims ? 100000 : 4000;
    };
    std::atomic<std::size_t> next{1}, mismatches{0};
    std::vector<std::thread> threads;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    // ADD_FAILURE is thread-safe in GoogleTest on POSIX.
    for (unsigned t = 0; t < workers; ++t)
        threads.emplace_back([&] {
            for (std::size_t dim; (dim = next.fetch_add(1)) <= kMaxDim;)
                mismatches +=
                    testing_support::check_dimension(dim, pairs_for(dim), 11, tables, pools);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0u);
}

}  // namespace
}  // namespace yardage
