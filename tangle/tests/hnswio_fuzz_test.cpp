// Short mutation fuzz run of the dump reader.
#include "hnswio_fuzz_support.hpp"

namespace tangle {
namespace {

TEST(HnswioFuzz, SeedDumpsOfEveryVersionReload) {
    for (const auto& seed : hnswio_fuzz::fuzz_seeds()) EXPECT_EQ(hnswio_fuzz::fuzz_input(seed), 2);
}

TEST(HnswioFuzz, MutatedDumpsFailCleanlyOrReloadUsable) { EXPECT_GT(hnswio_fuzz::run(23, 1500), 50); }

}  // namespace
}  // namespace tangle
