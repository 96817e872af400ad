// Long mutation fuzz run of statements through the executor (minutes under the sanitizer
// builds). VETCH_FUZZ_ROUNDS sets the statements per seed.
#include <cstdlib>

#include "executor_fuzz_support.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

TEST(ExecutorFuzzSlow, ManySeedsOfMutatedStatements) {
    const char* env = std::getenv("VETCH_FUZZ_ROUNDS");
    const int rounds = env ? std::atoi(env) : 20000;
    for (std::uint64_t seed = 1; seed <= 8 && !HasFatalFailure(); ++seed) fuzz::run(seed * 3571, rounds);
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
