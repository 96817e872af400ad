// The crash harness in its short form: a child process commits through the write applier and
// is killed at random moments; every reopen must find every acknowledged commit, the one in
// flight whole or absent, the adjacency equal to the edges, the clocks above the log, and a
// second open with nothing to replay.
#include <gtest/gtest.h>

#include "graph_stress_runner.hpp"

TEST(GraphCrash, TwentyKilledWritersLoseNothing) { expect_no_loss(20, 7); }
