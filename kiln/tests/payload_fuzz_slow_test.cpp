// Long mutation fuzz run of the page payload decoders (minutes under the sanitizer builds).
// VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include "payload_fuzz_support.hpp"

namespace kiln {
namespace {

TEST(PayloadFuzzSlow, ManySeedsOfMutatedPayloads) {
    ::base::testing::run_fuzz_seeds(
        104729, 1000000, [](std::uint64_t seed, int rounds) { payload_fuzz::run(seed, rounds); },
        [] { return !::testing::Test::HasFatalFailure(); });
}

}  // namespace
}  // namespace kiln
