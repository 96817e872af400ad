// Long mutation fuzz run of the snapshot file reader (minutes under the sanitizer builds).
// VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include "snapshot_fuzz_support.hpp"

namespace kiln {
namespace {

TEST(SnapshotFuzzSlow, ManySeedsOfMutatedSnapshots) {
    ::base::testing::run_fuzz_seeds(
        1297, 20000, [](std::uint64_t seed, int rounds) { snapshot_fuzz::run(seed, rounds); },
        [] { return !::testing::Test::HasFatalFailure(); });
}

}  // namespace
}  // namespace kiln
