// Short mutation fuzz run of the document store reader.
#include "wendex/tests/store_fuzz_support.hpp"

namespace wendex::store {
namespace {

TEST(StoreFuzz, SeedStoresReadWhole) {
    const auto seeds = fuzz::fuzz_seeds();
    EXPECT_EQ(fuzz::fuzz_input(seeds[0]), 0);
    EXPECT_GT(fuzz::fuzz_input(seeds[4]), 50);
}

TEST(StoreFuzz, MutatedStoresReadOrFailCleanly) { fuzz::run(31, 20000); }

}  // namespace
}  // namespace wendex::store
