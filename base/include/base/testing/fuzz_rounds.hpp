// The short and long mutation runs of the fuzz targets: `rounds` mutations of the seeds (a
// seeded choice of seed and edits), each given to `check`, until a fatal failure, which names
// the seed and the round so that the input is found again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/testing/mutate_bytes.hpp"

namespace base::testing {

template <class Check>
void fuzz_rounds(std::uint64_t seed, int rounds, const std::vector<FuzzBytes>& seeds, Check&& check) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < rounds; ++i) {
        check(mutate_bytes(rng, seeds[rng() % seeds.size()], seeds));
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "seed " << seed << " round " << i;
            return;
        }
    }
}

}  // namespace base::testing
