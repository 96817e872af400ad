// Long mutation fuzz run of the page payload decoders (minutes under the sanitizer builds).
// VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include <cstdlib>

#include "payload_fuzz_support.hpp"

namespace kiln {
namespace {

TEST(PayloadFuzzSlow, ManySeedsOfMutatedPayloads) {
    const char* env = std::getenv("VETCH_FUZZ_ROUNDS");
    const int rounds = env ? std::atoi(env) : 1000000;
    for (std::uint64_t seed = 1; seed <= 8 && !HasFatalFailure(); ++seed) payload_fuzz::run(seed * 104729, rounds);
}

}  // namespace
}  // namespace kiln
