// The vtql-parse tool as tests drive it: statement text on standard input, spans or the error
// text on standard output, the exit status, and --rule / --ast.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/testing/scratch_dir.hpp"

namespace {

struct ToolRun {
    std::string output;
    // Stays -1 when the pipe cannot be opened or the shell does not exit normally, which no exit
    // code of the tool (0, 1 or 2) can equal.
    int status = -1;
};

ToolRun run_tool(const std::string& args, const std::string& input) {
    const base::testing::ScratchDir scratch;
    const std::string input_path = (scratch / "input.txt").string();
    {
        // The inner scope closes the file, flushing the text before the shell opens it.
        std::ofstream file(input_path, std::ios::binary);
        file << input;
    }
    // The shell splits `args` into words, so "--rule vm_assignment" arrives as two arguments; only
    // standard output reaches the pipe.
    const std::string command = std::string(VTQL_PARSE_TOOL) + " " + args + " < " + input_path;
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    // The output is drained first, since pclose waits for the child and returns a wait status that
    // still needs decoding.
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(VtqlParseTool, SpansErrorsAndAst) {
    auto spans = run_tool("", "DROP INDEX idx");
    EXPECT_EQ(spans.status, 0);
    // Spans are half-open byte offsets: "idx" covers 11 to 14, and EOI is empty at the end.
    EXPECT_EQ(spans.output, "statement[0,14]{drop_index_stmt[0,14]{identifier[11,14]}, EOI[14,14]}\n");

    auto error = run_tool("", "");
    EXPECT_EQ(error.status, 1);
    EXPECT_EQ(error.output, " --> 1:1\n  |\n1 | \n  | ^---\n  |\n  = expected statement\n");

    auto rule = run_tool("--rule vm_assignment", "x = 1 y");
    // The rule may stop before the input ends: it takes the six bytes "x = 1 " and leaves "y".
    EXPECT_EQ(rule.status, 0);
    EXPECT_EQ(rule.output.substr(0, 36), "vm_assignment[0,6]{identifier[0,1], ");

    auto ast = run_tool("--ast", "DROP INDEX person_name");
    EXPECT_EQ(ast.status, 0);
    EXPECT_EQ(ast.output, "DropIndex(DropIndexStmt { index_name: \"person_name\" })\n");

    auto ast_error = run_tool("--ast", "find n.a.b from (n)");
    EXPECT_EQ(ast_error.status, 1);
    EXPECT_EQ(ast_error.output, "Query parse error: Invalid property access\n");

    // The message for an unknown rule goes to standard error, so only the status is checked.
    EXPECT_EQ(run_tool("--rule no_such_rule", "x").status, 2);
}

}  // namespace
