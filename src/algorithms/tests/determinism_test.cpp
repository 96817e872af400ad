// The community numbering does not depend on hashing: two processes, each with its own random
// hash seed, number the same graph identically. The test re-runs its own executable twice as
// child processes that write their seed and their partitions to files.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "algorithms/community.hpp"
#include "algorithms/internal/id_index.hpp"

// Runs one graph through both community methods in two child processes and compares their output.
// The same test body plays both roles: when the child variable is set, it writes its hash seed and
// partitions to the named file and returns. Otherwise it starts its own executable twice, waits
// for each child in turn, and compares the two files with each other and with its own result. The
// process environment declared here is copied into each child's, with that variable added.
extern char** environ;

namespace vetchdb::algorithms {
namespace {

constexpr const char* kChildOutput = "VETCH_ALGORITHMS_CHILD_OUTPUT";

// A seeded random graph with a community structure: 400 nodes in 20 groups.
void graph(std::vector<Uuid>& nodes, std::vector<EdgeEnds>& edges) {
    // The fixed seed gives every process the same graph, leaving the hash seed as the difference
    // under test.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 400; ++i) {
        Uuid u;
        for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
        nodes.push_back(u);
    }
    for (int i = 0; i < 2000; ++i) {
        const std::size_t a = rng() % nodes.size();
        // Groups are runs of 20 list positions. For a = 47, seven draws in eight pick b from 40 to
        // 59, and the rest pick from all 400 nodes.
        const std::size_t b = rng() % 8 == 0 ? rng() % nodes.size() : (a / 20) * 20 + rng() % 20;
        edges.push_back({nodes[a], nodes[b]});
    }
}

std::string partitions_text() {
    std::vector<Uuid> nodes;
    std::vector<EdgeEnds> edges;
    graph(nodes, edges);
    const CommunityMap louvain = community::compute(nodes, edges, 1.0, 100, 0.0001);
    const auto leiden = community::LeidenCommunity{}.detect(nodes, edges);
    // One line per node with its id and both numbers. A failed Leiden run writes 999999, which
    // breaks the bound of 200 at the end of the test.
    std::vector<std::string> lines;
    for (const auto& id : nodes)
        lines.push_back(fmt::format("{} {} {}", id.to_string(), louvain.at(id), leiden ? leiden->at(id) : 999999));
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (auto& line : lines) text += line + "\n";
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

TEST(Determinism, NumberingIsIdenticalAcrossProcessesWithDifferentHashSeeds) {
    if (const char* out = std::getenv(kChildOutput)) {
        std::ofstream file(out);
        file << internal::hash_seed() << "\n" << partitions_text();
        return;
    }
    std::string outputs[2];
    for (int child = 0; child < 2; ++child) {
        // The process id keeps the files of test runs going on at the same time apart.
        outputs[child] = ::testing::TempDir() + "algorithms_child_" + std::to_string(::getpid()) + "_" +
                         std::to_string(child);
        std::string env_entry = std::string(kChildOutput) + "=" + outputs[child];
        // The array holds bare pointers, so the strings behind it must stay alive until
        // posix_spawn returns, and a null pointer has to end it.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(env_entry.data());
        env.push_back(nullptr);
        // On Linux this path names the running executable, so the test need not know where it was
        // built.
        std::string exe = "/proc/self/exe";
        // The filter must spell this test's full name, or the child would run no test and write no
        // file.
        std::string filter = "--gtest_filter=Determinism.NumberingIsIdenticalAcrossProcessesWithDifferentHashSeeds";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string first = read_file(outputs[0]), second = read_file(outputs[1]);
    std::remove(outputs[0].c_str());
    std::remove(outputs[1].c_str());
    const auto split = [](const std::string& s) {
        const auto newline = s.find('\n');
        return std::pair{s.substr(0, newline), s.substr(newline + 1)};
    };
    const auto [seed_a, body_a] = split(first);
    const auto [seed_b, body_b] = split(second);
    // A file that was not written reads as empty text and so has an empty seed.
    ASSERT_FALSE(seed_a.empty());
    // Equal seeds would make the comparison of the partitions prove nothing.
    EXPECT_NE(seed_a, seed_b);
    EXPECT_EQ(body_a, body_b);
    EXPECT_EQ(body_a, partitions_text());
    // The graph has structure: both methods find far fewer communities than nodes.
    std::istringstream lines(body_a);
    std::string id;
    std::uint64_t louvain = 0, leiden = 0, max_louvain = 0, max_leiden = 0, count = 0;
    // Numbers start at 0, so the largest one bounds how many communities were found.
    while (lines >> id >> louvain >> leiden) {
        max_louvain = std::max(max_louvain, louvain);
        max_leiden = std::max(max_leiden, leiden);
        ++count;
    }
    EXPECT_EQ(count, 400u);
    EXPECT_LT(max_louvain, 100u);
    EXPECT_LT(max_leiden, 200u);
}

}  // namespace
}  // namespace vetchdb::algorithms
