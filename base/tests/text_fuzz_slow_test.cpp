// Long mutation fuzz run of the JSON scanner, the UUID parser and UTF-8 validation.
// VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include "text_fuzz_support.hpp"

namespace {

TEST(TextFuzzSlow, ManySeedsOfMutatedTexts) {
    ::base::testing::run_fuzz_seeds(
        7919, 5000000, [](std::uint64_t seed, int rounds) { base::text_fuzz::run(seed, rounds); },
        [] { return !::testing::Test::HasFatalFailure(); });
}

}  // namespace
