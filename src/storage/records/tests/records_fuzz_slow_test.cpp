// Long mutation fuzz run of the stored records' decoders: many seeds, a minute or more under
// the sanitizer builds. VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include <cstdlib>

#include "records_fuzz_support.hpp"

namespace vetchdb {
namespace {

TEST(RecordsFuzzSlow, ManySeedsOfMutatedRecords) {
    const char* env = std::getenv("VETCH_FUZZ_ROUNDS");
    const int rounds = env ? std::atoi(env) : 40000;
    for (std::uint64_t seed = 1; seed <= 8 && !HasFatalFailure(); ++seed) records_fuzz::run(seed * 7919, rounds);
}

}  // namespace
}  // namespace vetchdb
