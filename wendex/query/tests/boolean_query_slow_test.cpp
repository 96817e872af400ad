// The boolean-query differential test at a larger size: more segments and documents, more trees.
#include <gtest/gtest.h>

#include "wendex/query/tests/boolean_differential.hpp"

namespace wendex {
namespace {

TEST(BooleanQueryDifferentialSlow, RandomTreesMatchTheOracle) {
    for (std::uint64_t seed : {101, 202, 303}) {
        boolean_testing::run_differential(seed, {6000, 9000, 3000, 12000}, 1500);
    }
}

}  // namespace
}  // namespace wendex
