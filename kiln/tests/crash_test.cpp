// Short runs of the crash harness: a child killed at random moments never loses what a flush
// acknowledged, leaves a prefix of its stream with whole batches and transactions, and the
// database goes on working; plus the fill/verify round trip. The long runs are in
// crash_slow_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>
#include <string>

#include <fmt/format.h>
#include <sys/wait.h>
#include <zlib.h>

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

// The used segments whose first message lies at or below the highest stable lsn an intact
// segment header records: garbage from there on is damage, never a torn tail. (Which file
// offsets hold them depends on the order in which segments were freed and reused, so they are
// looked up.) A header built before anything was stable records -1. A clean close records the
// stable lsn it reached, so the newest segment holding messages is among them.
std::vector<std::uint64_t> stable_segment_offsets(const std::filesystem::path& db, std::uint64_t segment_size) {
    std::ifstream f(db, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    constexpr std::uint64_t kFlip = 0x7FFF'FFFF'FFFF'FFFF;
    auto u64_at = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
        return v ^ kFlip;
    };
    struct Header {
        std::uint64_t offset;
        std::int64_t lsn, stable;
    };
    std::vector<Header> used;
    // The file may end inside its last segment.
    for (std::uint64_t off = 0; off + 20 <= bytes.size(); off += segment_size) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + off);
        const std::uint32_t stored = h[0] | h[1] << 8 | h[2] << 16 | std::uint32_t{h[3]} << 24;
        if (~static_cast<std::uint32_t>(::crc32(0, h + 4, 16)) != stored) continue;  // free, zeroed
        used.push_back({off, static_cast<std::int64_t>(u64_at(off + 4)), static_cast<std::int64_t>(u64_at(off + 12))});
    }
    std::int64_t stable = -1;
    for (const auto& h : used) stable = std::max(stable, h.stable);
    std::vector<std::uint64_t> out;
    for (const auto& h : used)
        if (h.lsn + 20 <= stable) out.push_back(h.offset);
    return out;
}

TEST(CrashTest, VerifyPrintsTheErrorThatStopsIt) {
    testing::ScratchDir dir;
    ASSERT_EQ(run(fmt::format("fill {} --keys 30000 --seed 9", dir.path().string())).status, 0);
    // Garbage over any segment with messages below what segment headers record as stable: the
    // open or a read fails, and says why. Each such segment is tried on its own copy.
    constexpr std::uint64_t kSegment = 512 * 1024;  // the default the tool runs with
    const auto targets = stable_segment_offsets(dir.path() / "db", kSegment);
    ASSERT_GE(targets.size(), 3u) << "too few segments lie below a recorded stable lsn";
    for (std::uint64_t target : targets) {
        SCOPED_TRACE(fmt::format("garbage over the segment at offset {}", target));
        testing::ScratchDir copy;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            const auto to = copy.path() / std::filesystem::relative(entry.path(), dir.path());
            if (entry.is_directory()) std::filesystem::create_directories(to);
            else std::filesystem::copy_file(entry.path(), to);
        }
        {
            std::fstream f(copy.path() / "db", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(target + 20));
            std::string junk(kSegment - 20, '\x5a');
            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
        ToolRun verify = run(fmt::format("verify {} --keys 30000 --seed 9", copy.path().string()));
        EXPECT_EQ(verify.status, 2) << verify.output;
        // Where the garbage lands decides whether the open or a later read fails.
        EXPECT_NE(verify.output.find("failed: Read corrupted data"), std::string::npos) << verify.output;
    }
}

}  // namespace
}  // namespace kiln
