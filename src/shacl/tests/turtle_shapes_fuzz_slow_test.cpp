// Long mutation fuzz run of the Turtle and shapes readers (minutes under the sanitizer builds).
// VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include "turtle_shapes_fuzz_support.hpp"

namespace vetchdb {
namespace {

TEST(TurtleShapesFuzzSlow, ManySeedsOfMutatedDocuments) {
    ::base::testing::run_fuzz_seeds(
        6007, 200000, [](std::uint64_t seed, int rounds) { turtle_fuzz::run(seed, rounds); },
        [] { return !::testing::Test::HasFatalFailure(); });
}

}  // namespace
}  // namespace vetchdb
