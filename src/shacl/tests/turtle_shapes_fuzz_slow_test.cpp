// Long mutation fuzz run of the Turtle and shapes readers (minutes under the sanitizer builds).
// VETCH_FUZZ_ROUNDS sets the mutations per seed.
#include <cstdlib>

#include "turtle_shapes_fuzz_support.hpp"

namespace vetchdb {
namespace {

TEST(TurtleShapesFuzzSlow, ManySeedsOfMutatedDocuments) {
    const char* env = std::getenv("VETCH_FUZZ_ROUNDS");
    const int rounds = env ? std::atoi(env) : 200000;
    for (std::uint64_t seed = 1; seed <= 8 && !HasFatalFailure(); ++seed) turtle_fuzz::run(seed * 6007, rounds);
}

}  // namespace
}  // namespace vetchdb
