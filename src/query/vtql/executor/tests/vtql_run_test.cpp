// vtql-run: one JSON line per input line, results and errors, on a database directory that
// keeps its data between two runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs the tool with `args` on the input lines and returns its output lines.
std::vector<std::string> run_tool(const std::string& args, const std::vector<std::string>& lines) {
    // The process id keeps test processes that run at the same time apart. Calls within one
    // process reuse the same path, which works because each call is finished before the next
    // begins.
    const auto input = std::filesystem::temp_directory_path() / ("vtql_run_in_" + std::to_string(::getpid()));
    {
        // The inner block closes the stream, so every line is on disk before the shell opens the
        // file as the tool's input.
        std::ofstream out(input);
        for (const std::string& line : lines) out << line << "\n";
    }
    // The arguments go through the shell unquoted. That lets one string carry several options, but
    // a path in it must not contain spaces.
    const std::string command = std::string(VTQL_RUN_TOOL) + " " + args + " < " + input.string();
    std::vector<std::string> output;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // EXPECT does not leave the function, so this return keeps fgetc away from a null pipe.
    if (pipe == nullptr) return output;
    std::string line;
    // c is an int so that EOF stays distinct from any byte. Text after the last newline is
    // dropped, so an unfinished line shows up as a missing one.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            output.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    // pclose waits for the tool and gives its status. It must be 0 even when some input lines were
    // answered with an error.
    EXPECT_EQ(::pclose(pipe), 0);
    std::filesystem::remove(input);
    return output;
}

TEST(VtqlRunTool, AnswersEveryLineAndKeepsADirectory) {
    const auto dir = std::filesystem::temp_directory_path() / ("vtql_run_db_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto first = run_tool("--db " + dir.string(),
                                {"ADD (a:Person {name:'Ann', age:30})-[:KNOWS]->(b:Person {name:'Bob', age:25.5})",
                                 "", "commit s"});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_TRUE(first[0].starts_with("{\"kind\":\"write\",\"nodes_created\":2,\"edges_created\":1,")) << first[0];
    EXPECT_TRUE(first[1].starts_with("{\"error\":\"Query parse error: Parse error: ")) << first[1];
    EXPECT_EQ(first[2],
              "{\"kind\":\"message\",\"text\":\"COMMIT: not yet available via execute_statement. Use SketchManager "
              "directly.\"}");
    // A second process on the same directory, so the rows can come only from what the first one
    // stored. Int 30 sorts above Float 25.5, and n.missing is listed as a column but left out of
    // the rows. The time after "ms" varies, hence the prefix comparison.
    const auto second = run_tool("--db " + dir.string() + " --timing",
                                 {"FIND n.name, n.age, n.missing FROM (n:Person) ORDER BY n.age DESC"});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].starts_with(
        "{\"kind\":\"query\",\"columns\":[\"n.name\",\"n.age\",\"n.missing\"],\"rows\":[{\"n.name\":\"Ann\",\"n.age\":30},"
        "{\"n.name\":\"Bob\",\"n.age\":25.5}],\"ms\":"))
        << second[0];
    std::filesystem::remove_all(dir);
}

// An acknowledged UPDATE survives a SIGKILL right after its reply, with the property index
// mapping the new value (not the old one) to the node.
TEST(VtqlRunTool, UpdateSurvivesSigkillAfterTheReply) {
    const auto dir = std::filesystem::temp_directory_path() / ("vtql_run_kill_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    // The tool reads from a fifo that stays open, so it is still running when killed.
    const std::string script =
        "set -e; mkfifo " + d + "/in; " + std::string(VTQL_RUN_TOOL) + " --db " + d + "/db < " + d + "/in > " + d +
        "/out & pid=$!; exec 3>" + d + "/in; "
        "echo \"ADD (a:Person {name:'Ann', age:30})-[:KNOWS]->(b:Person {name:'Bob', age:25})\" >&3; "
        "echo \"UPDATE (n:Person) SET n.age = 26 WHERE n.name = 'Bob'\" >&3; "
        "for i in $(seq 1 200); do [ $(wc -l < " + d + "/out) -ge 2 ] && break; sleep 0.05; done; "
        "kill -9 $pid; wait $pid || true; cat " + d + "/out";
    // The script is passed inside double quotes, so quotes, backslashes and dollar signs are
    // escaped. Otherwise the outer shell would expand $pid and $! before bash sees them.
    const std::string command = "bash -c \"" + [&] {
        std::string escaped;
        for (char c : script) {
            if (c == '"' || c == '\\' || c == '$') escaped += '\\';
            escaped += c;
        }
        return escaped;
    }() + "\"";
    // The script waits up to 200 times 0.05 seconds, about ten seconds, for both replies before
    // the kill. Its "|| true" keeps the status of the killed tool from ending the script under set
    // -e.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(d + "/out");
    std::string add;
    std::string update;
    std::getline(out, add);
    std::getline(out, update);
    EXPECT_TRUE(add.starts_with("{\"kind\":\"write\",\"nodes_created\":2")) << add;
    EXPECT_NE(update.find("\"nodes_updated\":1"), std::string::npos) << update;
    EXPECT_NE(update.find("\"properties_changed\":1"), std::string::npos) << update;

    // Both queries are needed: 26 must find Bob, and 25 must find nobody, which an old index entry
    // left behind would break.
    const auto after = run_tool("--db " + d + "/db", {"FIND n.name FROM (n:Person) WHERE n.age = 26",
                                                      "FIND n.name FROM (n:Person) WHERE n.age = 25"});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0].find("\"rows\":[{\"n.name\":\"Bob\"}]"), std::string::npos) << after[0];
    EXPECT_NE(after[1].find("\"rows\":[]"), std::string::npos) << after[1];
    std::filesystem::remove_all(dir);
}

}  // namespace
