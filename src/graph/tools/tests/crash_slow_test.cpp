// The crash harness in its long form (label "slow"): 300 killed writers over one database.
#include <gtest/gtest.h>

#include "graph_stress_runner.hpp"

TEST(GraphCrashSlow, ThreeHundredKilledWritersLoseNothing) { expect_no_loss(300, 11); }
