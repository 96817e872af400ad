// Crash loop through the graph's own create_index and drop_index: a child process opens the
// database and creates and drops a full-text and an ordered index in turn, and is killed with
// SIGKILL at a random moment, 200 times over one database directory. After each kill the
// database must reopen, its catalogue must hold the state of the last operation the child
// reported finished or of the one it had in flight, and a listed index must answer from the
// rebuilt entries.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "graph/open.hpp"
#include "index/graph_indexes.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
using PV = PropertyValue;

constexpr const char* kChildEnv = "VETCH_INDEX_CRASH_CHILD";
constexpr int kReportFd = 100;
constexpr long kReady = -1;
constexpr int kNodes = 20;

DbResult<Graph> open_graph(const fs::path& dir) {
    index::register_index_registry();
    return Graph::open(dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
}

IndexManager& registry(const Graph& g) { return dynamic_cast<IndexManager&>(*g->index_manager); }

// Operation `step`: even steps create, odd steps drop the index the step before created; the
// created index alternates between full text over "text" and ordered over "num".
std::string index_of(long step) { return (step / 2) % 2 == 0 ? "L_text" : "L_num"; }
// The catalogue's names after operation `step` finished.
std::vector<std::string> state(long step) {
    if (step < 0 || step % 2 == 1) return {};
    return {index_of(step)};
}

std::vector<std::string> names(const Graph& g) {
    std::vector<std::string> out;
    for (const IndexMetadata& entry : registry(g).list_metadata()) out.push_back(entry.name);
    return out;
}

// The child: drops what the last round left, reports ready, then creates and drops for ever,
// reporting each finished operation.
TEST(IndexCrashChild, CreatesAndDropsUntilKilled) {
    const char* dir = std::getenv(kChildEnv);
    if (!dir) GTEST_SKIP() << "runs only as the child of the crash loop";
    auto g = open_graph(dir);
    if (!g) std::_Exit(2);
    auto report = [](long step) {
        if (::write(kReportFd, &step, sizeof step) != sizeof step) std::_Exit(3);
    };
    for (const std::string& name : names(*g))
        if (!g->drop_index(name)) std::_Exit(4);
    report(kReady);
    for (long step = 0;; ++step) {
        const std::string name = index_of(step);
        if (step % 2 == 0) {
            const bool text = name == "L_text";
            auto made = g->create_index("L", text ? "text" : "num", text ? IndexType::FullText : IndexType::BTree,
                                        std::nullopt);
            if (!made) std::_Exit(5);
        } else if (!g->drop_index(name)) {
            std::_Exit(6);
        }
        report(step);
    }
}

TEST(IndexCrash, EveryKillReopensWithTheLastOrTheInFlightCatalogue) {
    const fs::path dir = fs::current_path() / "index_crash";
    fs::remove_all(dir);
    {
        auto g = open_graph(dir);
        ASSERT_TRUE(g) << g.error().to_string();
        for (int i = 0; i < kNodes; ++i) {
            Node n{Uuid::new_v4(), "L", {}, NodeKind::Individual};
            n.properties.emplace("text", PV::string("word " + std::to_string(i)));
            n.properties.emplace("num", PV::integer(i));
            ASSERT_TRUE(g->write_node(std::move(n), false));
        }
        ASSERT_TRUE(g->close());
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::mt19937 rng(28);
    int after_an_operation = 0;  // kills that came after at least one finished operation
    for (int round = 0; round < 200; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(fds[1], kReportFd);
            ::setenv(kChildEnv, dir.c_str(), 1);
            ::execl(self.c_str(), self.c_str(), "--gtest_filter=IndexCrashChild.CreatesAndDropsUntilKilled", nullptr);
            std::_Exit(7);
        }
        ::close(fds[1]);
        long first = 0;
        ASSERT_EQ(::read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first)) << "round " << round;
        ASSERT_EQ(first, kReady);
        ::usleep(std::uniform_int_distribution<int>(50000, 700000)(rng));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": child ended on its own with " << WEXITSTATUS(status);
        long last = kReady, step;
        while (::read(fds[0], &step, sizeof step) == sizeof step) last = step;
        ::close(fds[0]);
        if (last >= 0) ++after_an_operation;

        auto g = open_graph(dir);
        ASSERT_TRUE(g) << "round " << round << ": " << g.error().to_string();
        const auto found = names(*g);
        ASSERT_TRUE(found == state(last) || found == state(last + 1)) << "round " << round << " after operation " << last;
        for (const std::string& name : found) {
            auto hits = registry(*g).lookup(name, name == "L_text" ? IndexQuery::full_text("word")
                                                                   : IndexQuery::greater_than_or_equal(PV::integer(0)));
            ASSERT_TRUE(hits) << hits.error().to_string();
            EXPECT_EQ(hits->size(), static_cast<std::size_t>(kNodes)) << "round " << round << " " << name;
        }
        ASSERT_TRUE(g->close());
    }
    EXPECT_GT(after_an_operation, 100) << "most kills should land amid creates and drops";
    std::cout << after_an_operation << " of 200 kills came after a finished operation\n";
}

}  // namespace
}  // namespace vetchdb
