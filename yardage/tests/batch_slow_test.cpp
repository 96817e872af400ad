// Batch kernels, full range: 100,000 random pairs per dimension from 1 to 1,536, every float
// distance with a batch form and every kernel table, bit for bit against eval.
#include <atomic>
#include <thread>

#include "batch_support.hpp"

namespace yardage {
namespace {

TEST(BatchKernelsSlow, EveryDimensionUpTo1536GivesTheBitsOfEval) {
    const auto tables = testing_support::available_kernels();
    const testing_support::ValuePools pools(11);
    constexpr std::size_t kMaxDim = 1536;
    std::atomic<std::size_t> next{1}, mismatches{0};
    std::vector<std::thread> threads;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    // ADD_FAILURE is thread-safe in GoogleTest on POSIX.
    for (unsigned t = 0; t < workers; ++t)
        threads.emplace_back([&] {
            for (std::size_t dim; (dim = next.fetch_add(1)) <= kMaxDim;)
                mismatches += testing_support::check_dimension(dim, 100000, 11, tables, pools);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0u);
}

}  // namespace
}  // namespace yardage
