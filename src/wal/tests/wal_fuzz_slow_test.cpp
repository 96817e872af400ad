// Long mutation fuzz run of the log's reader (minutes under the sanitizer builds).
// VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include "wal_fuzz_support.hpp"

namespace vetchdb {
namespace {

TEST(WalFuzzSlow, ManySeedsOfMutatedLogs) {
    ::base::testing::run_fuzz_seeds(
        2749, 200000, [](std::uint64_t seed, int rounds) { wal_fuzz::run(seed, rounds); },
        [] { return !::testing::Test::HasFatalFailure(); });
}

}  // namespace
}  // namespace vetchdb
