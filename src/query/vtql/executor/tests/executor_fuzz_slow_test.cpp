// Long mutation fuzz run of statements through the executor (minutes under the sanitizer
// builds). VETCH_FUZZ_ROUNDS sets the statements per seed.
#include "base/testing/mutate_bytes.hpp"
#include "executor_fuzz_support.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

TEST(ExecutorFuzzSlow, ManySeedsOfMutatedStatements) {
    ::base::testing::run_fuzz_seeds(
        3571, 20000, [](std::uint64_t seed, int rounds) { fuzz::run(seed, rounds); },
        [] { return !::testing::Test::HasFatalFailure(); });
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
