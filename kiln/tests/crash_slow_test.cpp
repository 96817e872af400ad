// Long runs of the crash harness: killed-and-recovered cycles (100, or 40 at 256 bytes) at each of three segment
// sizes (256 B, 4 KiB, 512 KiB) without losing an acknowledged write or splitting a unit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "test_util.hpp"

namespace kiln {
namespace {

class CrashSlowTest : public ::testing::TestWithParam<int> {};

TEST_P(CrashSlowTest, CyclesLoseNothing) {
    testing::ScratchDir dir;
    // At 256-byte segments an operation costs several segments and blob files, and each cycle
    // still runs its hundreds of operations: fewer cycles keep the run within minutes.
    const int cycles = GetParam() == 256 ? 40 : 100;
    std::string cmd = fmt::format("{} crash {} --cycles {} --seed {} --segment-size {} 2>&1", KILN_STRESS_PATH,
                                  dir.path().string(), cycles, GetParam() + 17, GetParam());
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int st = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    EXPECT_EQ(out.rfind(fmt::format("{} cycles, 0 lost\n", cycles), 0), 0u) << out;
}

INSTANTIATE_TEST_SUITE_P(SegmentSizes, CrashSlowTest, ::testing::Values(256, 4096, 512 * 1024));

}  // namespace
}  // namespace kiln
