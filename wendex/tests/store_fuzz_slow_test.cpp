// Long mutation fuzz run of the document store reader (minutes under the sanitizer builds).
// VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include "wendex/tests/store_fuzz_support.hpp"

namespace wendex::store {
namespace {

TEST(StoreFuzzSlow, ManySeedsOfMutatedStores) {
    ::base::testing::run_fuzz_seeds(
        4099, 200000, [](std::uint64_t seed, int rounds) { fuzz::run(seed, rounds); },
        [] { return !::testing::Test::HasFatalFailure(); });
}

}  // namespace
}  // namespace wendex::store
