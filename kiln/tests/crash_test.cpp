// Short runs of the crash harness: a child killed at random moments never loses what a flush
// acknowledged, leaves a prefix of its stream with whole batches and transactions, and the
// database goes on working; plus the fill/verify round trip. The long runs are in
// crash_slow_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <sys/wait.h>

#include "test_util.hpp"

namespace kiln {
namespace {

struct ToolRun {
    int status;
    std::string output;
};

ToolRun run(const std::string& args) {
    std::string cmd = std::string(KILN_STRESS_PATH) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ToolRun r{-1, {}};
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.output += buf;
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(CrashTest, ShortCrashLoopLosesNothing) {
    for (const char* size : {"256", "4096"}) {
        testing::ScratchDir dir;
        ToolRun r = run(fmt::format("crash {} --cycles 6 --seed 3 --segment-size {}", dir.path().string(), size));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "6 cycles, 0 lost\n");
    }
}

TEST(CrashTest, FillThenVerifyAfterReopen) {
    testing::ScratchDir dir;
    ToolRun fill = run(fmt::format("fill {} --keys 2000 --seed 9", dir.path().string()));
    ASSERT_EQ(fill.status, 0) << fill.output;
    ToolRun verify = run(fmt::format("verify {} --keys 2000 --seed 9", dir.path().string()));
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "2000 keys, 0 missing or wrong\n");
    // Another seed's keys are not there: verify can fail.
    ToolRun other = run(fmt::format("verify {} --keys 10 --seed 10", dir.path().string()));
    EXPECT_EQ(other.status, 1) << other.output;
}

}  // namespace
}  // namespace kiln
