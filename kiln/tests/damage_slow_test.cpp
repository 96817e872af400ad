// The damage corpus, long form: 300 damaged copies of one database.
#include "damage_harness.hpp"

namespace kiln {
namespace {

using namespace kiln::testing::damage;

TEST(DamageCorpusSlowTest, ThreeHundredCopiesFailCleanlyOrReadBackAConfirmedState) {
    Base base;
    ASSERT_FALSE(HasFailure());
    for (std::uint64_t seed = 1000; seed < 1300; ++seed) check_copy(base, seed);
}

}  // namespace
}  // namespace kiln
