// Runs `graph-stress crash` over a fresh directory and expects "N cycles, 0 lost".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

// Runs the stress binary in a shell against a database in a fresh temporary directory and checks
// its verdict. Stderr is folded into the captured output, so a failed expectation prints
// everything the child said.
inline void expect_no_loss(int cycles, int seed) {
    char tmpl[] = "/tmp/vetch-graph-stress-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    std::string command = std::string(GRAPH_STRESS_PATH) + " crash " + (dir / "db").string() + " --cycles " +
                          std::to_string(cycles) + " --seed " + std::to_string(seed) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    // Waits for the child to exit, so the directory is removed only after it has finished.
    int status = ::pclose(pipe);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(std::to_string(cycles) + " cycles, 0 lost"), std::string::npos) << output;
}
