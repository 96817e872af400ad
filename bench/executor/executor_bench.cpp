// executor-bench: loads people.csv (id,name,age,city) and knows.csv (source,target,w) into an
// in-memory graph (batch inserts), then times each query of queries.txt (one VTQL text per
// line, "#"-lines skipped) `repeat` times through execute_statement and prints one line per
// query: "<median ms>\t<rows>\t<text>". A line "CREATE INDEX ..." is run once and not timed.
// The load and each index build are flushed to the engine before the queries after them. With
// EXECUTOR_BENCH_EACH set in the environment, each run's time is printed to stderr as well.
// With EXECUTOR_BENCH_DB=<dir>, the graph lives in that directory: a directory that does not
// exist yet is loaded from the CSV files, one that does is opened as it is and not loaded again
// (a 1M-node graph takes minutes to load; runs that measure a change can share one); the indexes
// its CREATE INDEX lines made are dropped again at the end.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "graph/graph.hpp"
#include "query/vtql/executor/executor.hpp"

namespace executor = vetchdb::query::vtql::executor;
using vetchdb::PropertyValue;
using vetchdb::Uuid;

namespace {

// The fields of one CSV line (a "\r" before its end, as Python's csv module writes, dropped).
std::vector<std::string> fields(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) out.push_back(field);
    return out;
}

// The CPU time the calling thread (or, with `process`, every thread of the process) has used, in ms.
double cpu_ms(bool process) {
    timespec now{};
    clock_gettime(process ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PEOPLE_CSV KNOWS_CSV QUERIES [repeat]\n", argv[0]);
        return 2;
    }
    const int repeat = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    // EXECUTOR_BENCH_EACH set: every run's time also goes to stderr (how a figure moves over runs).
    const bool each = std::getenv("EXECUTOR_BENCH_EACH") != nullptr;
    // EXECUTOR_BENCH_ROWS set: each query's result (of its first run) goes to stderr as a JSON line.
    const bool show = std::getenv("EXECUTOR_BENCH_ROWS") != nullptr;
    // EXECUTOR_BENCH_CPU set: each query's median and least CPU time of the calling thread go to
    // stderr too ("cpu <median ms> <least ms>\t<text>"), steadier than the wall time on a busy
    // machine; EXECUTOR_BENCH_CPU=process counts every thread of the process (the parted roads'
    // helper threads, and the engine's background work while the query runs).
    const char* cpu_mode = std::getenv("EXECUTOR_BENCH_CPU");
    const bool cpu = cpu_mode != nullptr;
    const bool process_cpu = cpu && std::string_view(cpu_mode) == "process";
    const char* kept = std::getenv("EXECUTOR_BENCH_DB");
    const bool reuse = kept != nullptr && std::filesystem::exists(kept);
    auto graph = kept != nullptr
                     ? vetchdb::Graph::open(kept, vetchdb::Graph::StorageEngine::Kiln, vetchdb::storage::StorageProfile::Default)
                     : vetchdb::Graph::in_memory(vetchdb::Graph::StorageEngine::Kiln, vetchdb::storage::StorageProfile::Default);
    if (!graph) {
        std::fprintf(stderr, "open: %s\n", graph.error().to_string().c_str());
        return 1;
    }
    std::vector<Uuid> ids;
    if (!reuse) {
        std::ifstream in(argv[1]);
        std::vector<vetchdb::Node> nodes;
        std::string line;
        while (std::getline(in, line)) {
            const auto f = fields(line);
            if (f.size() != 4) continue;
            ids.push_back(Uuid::new_v4());
            nodes.push_back(vetchdb::Node{ids.back(), "Person",
                                          {{"name", PropertyValue::string(f[1])},
                                           {"age", PropertyValue::integer(std::atoll(f[2].c_str()))},
                                           {"city", PropertyValue::string(f[3])}},
                                          vetchdb::NodeKind::Individual});
            if (nodes.size() == 10000) {
                if (!graph->batch_insert_nodes(nodes)) return 1;
                nodes.clear();
            }
        }
        if (!nodes.empty() && !graph->batch_insert_nodes(nodes)) return 1;
    }
    if (!reuse) {
        std::ifstream in(argv[2]);
        std::vector<vetchdb::Edge> edges;
        std::string line;
        while (std::getline(in, line)) {
            const auto f = fields(line);
            if (f.size() != 3) continue;
            edges.push_back(vetchdb::Edge{Uuid::new_v4(), ids.at(std::stoull(f[0])), ids.at(std::stoull(f[1])), "KNOWS",
                                          {{"w", PropertyValue::integer(std::atoll(f[2].c_str()))}}});
            if (edges.size() == 50000) {
                if (!graph->batch_insert_edges(edges)) return 1;
                edges.clear();
            }
        }
        if (!edges.empty() && !graph->batch_insert_edges(edges)) return 1;
    }
    // Everything loaded is made durable before timing (as Kùzu's COPY finishes its writes before
    // returning): otherwise the engine's background flusher writes the load out while the first
    // queries run, and they measure that instead.
    if (auto flushed = (*graph)->storage->engine()->flush(); !flushed) {
        std::fprintf(stderr, "flush: %s\n", flushed.error().to_string().c_str());
        return 1;
    }
    // EXECUTOR_BENCH_SETTLE=<ms>: a pause after the load, before timing (how much of a figure is
    // the engine's own background work after the load, such as its log cleaning).
    if (const char* settle = std::getenv("EXECUTOR_BENCH_SETTLE")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(settle)));
    }
    // The load time on stderr: a profiler attaches once this line is out (bench/executor/profile.sh).
    std::fprintf(stderr, "loaded %zu nodes\n", ids.size());
    std::ifstream queries(argv[3]);
    std::string text;
    // The indexes the queries' CREATE INDEX lines made: a kept graph drops them at the end, so
    // that the next run's queries before its CREATE INDEX find none, as on a fresh load.
    constexpr std::string_view kCreated = "Index created: ";
    std::vector<std::string> created;
    while (std::getline(queries, text)) {
        if (text.empty() || text.front() == '#') continue;
        if (text.starts_with("CREATE INDEX")) {
            auto done = executor::execute_statement(*graph, text);
            if (!done) {
                std::fprintf(stderr, "%s: %s\n", text.c_str(), done.error().to_string().c_str());
                return 1;
            }
            if (const auto* message = done->as<executor::IndexMessage>();
                message != nullptr && message->text.starts_with(kCreated)) {
                created.push_back(message->text.substr(kCreated.size()));
            }
            if (auto flushed = (*graph)->storage->engine()->flush(); !flushed) {  // as after the load
                std::fprintf(stderr, "flush: %s\n", flushed.error().to_string().c_str());
                return 1;
            }
            continue;
        }
        std::vector<double> times;
        std::vector<double> cpu_times;
        std::size_t rows = 0;
        for (int i = 0; i < repeat; ++i) {
            const double cpu_start = cpu_ms(process_cpu);
            const auto start = std::chrono::steady_clock::now();
            auto result = executor::execute_statement(*graph, text);
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            cpu_times.push_back(cpu_ms(process_cpu) - cpu_start);
            if (!result) {
                std::fprintf(stderr, "%s: %s\n", text.c_str(), result.error().to_string().c_str());
                return 1;
            }
            rows = result->as<executor::QueryResult>()->rows.size();
            if (show && i == 0) std::fprintf(stderr, "%s\n", executor::to_json_line(*result).c_str());
        }
        if (each) {
            for (const double ms : times) std::fprintf(stderr, "%.3f\t%s\n", ms, text.c_str());
        }
        if (cpu) {
            std::sort(cpu_times.begin(), cpu_times.end());
            std::fprintf(stderr, "cpu %.3f %.3f\t%s\n", cpu_times[cpu_times.size() / 2], cpu_times.front(), text.c_str());
        }
        std::sort(times.begin(), times.end());
        std::printf("%.3f\t%zu\t%s\n", times[times.size() / 2], rows, text.c_str());
    }
    if (kept != nullptr) {
        for (const std::string& name : created) {
            if (auto dropped = executor::execute_statement(*graph, "DROP INDEX " + name); !dropped) {
                std::fprintf(stderr, "DROP INDEX %s: %s\n", name.c_str(), dropped.error().to_string().c_str());
                return 1;
            }
        }
        if (auto flushed = (*graph)->storage->engine()->flush(); !flushed) {
            std::fprintf(stderr, "flush: %s\n", flushed.error().to_string().c_str());
            return 1;
        }
    }
    return 0;
}
