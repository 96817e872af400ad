// Short runs of the crash harness: a child killed at random moments never loses what a flush
// acknowledged, leaves a prefix of its stream with whole batches and transactions, and the
// database goes on working; plus the fill/verify round trip. The long runs are in
// crash_slow_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
        EXPECT_NE(r.output.find("6 cycles, 0 lost\n"), std::string::npos) << r.output;
        // Every cycle runs tens of operations at least, at the smallest segment size too.
        unsigned long long acknowledged = 0;
        auto at = r.output.find(" operations acknowledged");
        ASSERT_NE(at, std::string::npos) << r.output;
        auto start = r.output.rfind('\n', at);
        acknowledged = std::stoull(r.output.substr(start == std::string::npos ? 0 : start + 1, at));
        EXPECT_GE(acknowledged, 6u * 20) << r.output;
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

TEST(CrashTest, VerifyPrintsTheErrorThatStopsIt) {
    testing::ScratchDir dir;
    ASSERT_EQ(run(fmt::format("fill {} --keys 30000 --seed 9", dir.path().string())).status, 0);
    // Garbage over the middle of the log, below what later segment headers record as stable: the
    // open or a read fails, and says why.
    auto db = dir.path() / "db";
    const auto len = std::filesystem::file_size(db);
    {
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(len / 3));
        std::string junk(len / 3, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ToolRun verify = run(fmt::format("verify {} --keys 30000 --seed 9", dir.path().string()));
    EXPECT_EQ(verify.status, 2) << verify.output;
    // Where the garbage lands decides whether the open or a later read fails.
    EXPECT_NE(verify.output.find("failed: Read corrupted data"), std::string::npos) << verify.output;
}

}  // namespace
}  // namespace kiln
