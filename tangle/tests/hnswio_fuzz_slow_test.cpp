// Long mutation fuzz run of the dump reader (minutes under the sanitizer builds).
// VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include "hnswio_fuzz_support.hpp"

namespace tangle {
namespace {

TEST(HnswioFuzzSlow, ManySeedsOfMutatedDumps) {
    ::base::testing::run_fuzz_seeds(
        3571, 50000, [](std::uint64_t seed, int rounds) { hnswio_fuzz::run(seed, rounds); },
        [] { return !::testing::Test::HasFatalFailure(); });
}

}  // namespace
}  // namespace tangle
