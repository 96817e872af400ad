// Long mutation fuzz run of the stored records' decoders: many seeds, a minute or more under
// the sanitizer builds. VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include "records_fuzz_support.hpp"

namespace vetchdb {
namespace {

TEST(RecordsFuzzSlow, ManySeedsOfMutatedRecords) {
    ::base::testing::run_fuzz_seeds(
        7919, 40000, [](std::uint64_t seed, int rounds) { records_fuzz::run(seed, rounds); },
        [] { return !::testing::Test::HasFatalFailure(); });
}

}  // namespace
}  // namespace vetchdb
