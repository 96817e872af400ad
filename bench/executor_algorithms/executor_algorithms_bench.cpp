// executor-algorithms-bench: the cost of graph-algorithm values in FIND against the bare
// routines, on one graph.
//
// Reads the graph file bench.py writes (little-endian u64 node count, u64 edge count, then per
// edge u32 source and u32 target), bulk-loads it into an in-memory database (nodes "Person" with
// a name, edges "E"), then times, best of `repeat` runs:
//   - the bare routines on the node ids and edge ends held in memory (pagerank::compute,
//     community::compute with the query's parameters);
//   - FIND n.name, pagerank(n) FROM (n:Person) and FIND n.name, community(n) FROM (n:Person)
//     through execute_statement, cold (the graph's caches made stale first, so the routine
//     runs inside the query) and warm (the cached result reused, the graph being unchanged).
// Also times the parts of a cold query: the read of the whole graph into the routines' numbered
// form, and the executor's cached entries with a stale cache (read, routine and result map).
// Wall times are the best of `repeat` runs; "cpu_*" figures are the least CPU time of a run, all
// threads together (parts of a cold query run on several threads).
// Checks that every query row carries the bare routine's value for its node (PageRank up to
// rounding, community numbers exactly), and prints one JSON object.
//
// Usage: executor-algorithms-bench GRAPH_FILE [repeat]
// EA_PROFILE="FIND ..." runs only that query, cold, `repeat` times after the load (for a profiler).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/community.hpp"
#include "algorithms/pagerank.hpp"
#include "graph_file.hpp"
#include "graph/graph.hpp"
#include "query/vtql/executor/algorithm_cache.hpp"
#include "query/vtql/executor/executor.hpp"

namespace executor = vetchdb::query::vtql::executor;
using vetchdb::Uuid;
using vetchdb::algorithms::EdgeEnds;

namespace {

// Seconds of CPU used by every thread of the process so far.
double process_cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The best wall time of `repeat` runs; `cpu`, when given, receives the least CPU time of a run
// (all threads: the figure a loaded machine does not inflate by waiting).
template <class F>
double best_of(int repeat, F&& f, double* cpu = nullptr) {
    double best = 1e300, best_cpu = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const double cpu_start = process_cpu();
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        best_cpu = std::min(best_cpu, process_cpu() - cpu_start);
    }
    if (cpu != nullptr) *cpu = best_cpu;
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s GRAPH_FILE [repeat]\n", argv[0]);
        return 2;
    }
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const auto file = algorithms_bench::read_graph_file(argv[1], 7);
    if (!file) return 1;
    const auto& [ids, ends] = *file;
    const std::uint64_t n = ids.size(), m = ends.size();

    auto graph = vetchdb::Graph::in_memory(vetchdb::Graph::StorageEngine::Kiln, vetchdb::storage::StorageProfile::Default);
    if (!graph) {
        std::fprintf(stderr, "open: %s\n", graph.error().to_string().c_str());
        return 1;
    }
    const auto load_start = std::chrono::steady_clock::now();
    {
        std::vector<vetchdb::Node> nodes;
        for (std::uint64_t i = 0; i < n; ++i) {
            nodes.push_back(vetchdb::Node{ids[i], "Person",
                                          {{"name", vetchdb::PropertyValue::string(fmt::format("p{}", i))}},
                                          vetchdb::NodeKind::Individual});
            if (nodes.size() == 10000 || i + 1 == n) {
                if (auto done = graph->batch_insert_nodes(nodes); !done) {
                    std::fprintf(stderr, "load: %s\n", done.error().to_string().c_str());
                    return 1;
                }
                nodes.clear();
            }
        }
        std::vector<vetchdb::Edge> edges;
        std::uint64_t state_e = 11;
        for (std::uint64_t i = 0; i < m; ++i) {
            edges.push_back(vetchdb::Edge{algorithms_bench::seeded_uuid(state_e), ends[i].source, ends[i].target, "E", {}});
            if (edges.size() == 50000 || i + 1 == m) {
                if (auto done = graph->batch_insert_edges(edges); !done) {
                    std::fprintf(stderr, "load: %s\n", done.error().to_string().c_str());
                    return 1;
                }
                edges.clear();
            }
        }
    }
    // The load is flushed to the engine before anything is timed (otherwise the engine's
    // background flusher writes it out while the first queries run).
    if (auto flushed = (*graph)->storage->engine()->flush(); !flushed) {
        std::fprintf(stderr, "flush: %s\n", flushed.error().to_string().c_str());
        return 1;
    }
    const double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();

    using namespace vetchdb::algorithms;
    ScoreMap ranks;
    CommunityMap communities;
    double bare_pagerank_cpu = 0, bare_community_cpu = 0;
    const double bare_pagerank =
        best_of(repeat, [&] { ranks = *pagerank::compute(ids, ends, 0.85, 100, 0.000001); }, &bare_pagerank_cpu);
    const double bare_community =
        best_of(repeat, [&] { communities = community::compute(ids, ends, 1.0, 100, 0.0001); }, &bare_community_cpu);

    // The parts of a cold query: reading the whole graph from storage into the numbered form the
    // routines take, and the executor's cached entries with a stale cache (read, routine, map).
    bool failed = false;
    const double read_graph = best_of(repeat, [&] {
        if (!executor::read_whole_graph(*(*graph)->storage)) failed = true;
    });
    // EA_PROFILE=<query text>: runs only that query, cold, `repeat` times (for a profiler).
    if (const char* profiled = std::getenv("EA_PROFILE")) {
        std::fprintf(stderr, "loaded\n");
        const double best = best_of(repeat, [&] {
            (*graph)->graph_version.fetch_add(1);
            if (!executor::execute_statement(*graph, profiled)) failed = true;
        });
        std::printf("{\"profiled\": %.6f, \"read_graph\": %.6f}\n", best, read_graph);
        return failed ? 1 : 0;
    }
    const auto entry_cold = [&](auto entry) {
        return best_of(repeat, [&] {
            (*graph)->graph_version.fetch_add(1);
            if (!entry(*graph)) failed = true;
        });
    };
    const double entry_pagerank = entry_cold([](const vetchdb::Graph& g) { return executor::pagerank_scores(g); });
    const double entry_community = entry_cold([](const vetchdb::Graph& g) { return executor::community_partition(g); });

    // Runs one query `repeat` times and returns the best time of execute_statement alone; counts
    // the rows whose value differs from the bare routine's.
    std::size_t mismatches = 0;
    std::size_t rows = 0;
    const auto check = [&](const executor::VtqlResult& result, const std::string& column) {
        const auto* table = result.as<executor::QueryResult>();
        rows = table->rows.size();
        for (const auto& row : table->rows) {
            const Uuid id = *Uuid::parse(row.at("n.id").as_string());
            const double value = row.at(column).as_float();
            const double expected =
                column == "pagerank" ? ranks.at(id) : static_cast<double>(communities.at(id));
            // PageRank sums shares in the order the edges are read, which may differ from the
            // file's: equal up to rounding. Community numbers must be equal.
            const bool same = column == "pagerank" ? std::abs(value - expected) <= 1e-9 * std::abs(expected)
                                                   : value == expected;
            if (!same) ++mismatches;
        }
    };
    const auto query = [&](const std::string& text, const std::string& column, bool cold, double* cpu = nullptr) {
        double best = 1e300, best_cpu = 1e300;
        for (int r = 0; r < repeat && !failed; ++r) {
            if (cold) (*graph)->graph_version.fetch_add(1);
            const double cpu_start = process_cpu();
            const auto start = std::chrono::steady_clock::now();
            auto result = executor::execute_statement(*graph, text);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            best_cpu = std::min(best_cpu, process_cpu() - cpu_start);
            if (cpu != nullptr) *cpu = best_cpu;
            if (!result) {
                std::fprintf(stderr, "%s: %s\n", text.c_str(), result.error().to_string().c_str());
                failed = true;
                break;
            }
            check(*result, column);
        }
        return best;
    };
    const std::string pagerank_query = "FIND n.name, pagerank(n) FROM (n:Person)";
    const std::string community_query = "FIND n.name, community(n) FROM (n:Person)";
    double pagerank_cold_cpu = 0, community_cold_cpu = 0;
    const double pagerank_cold = query(pagerank_query, "pagerank", true, &pagerank_cold_cpu);
    const double pagerank_warm = query(pagerank_query, "pagerank", false);
    const std::size_t pagerank_rows = rows;
    const double community_cold = query(community_query, "community", true, &community_cold_cpu);
    const double community_warm = query(community_query, "community", false);
    const std::size_t community_rows = rows;
    // The scan and grouping alone: the same shape without an algorithm.
    const double scan_only = best_of(repeat, [&] {
        auto result = executor::execute_statement(*graph, "FIND n.name, count(n) FROM (n:Person)");
        if (!result) failed = true;
    });
    if (failed) return 1;
    std::printf(
        "{\"nodes\": %llu, \"edges\": %llu, \"load\": %.4f, \"bare_pagerank\": %.6f, \"bare_community\": %.6f, "
        "\"query_pagerank_cold\": %.6f, \"query_pagerank_warm\": %.6f, \"query_community_cold\": %.6f, "
        "\"query_community_warm\": %.6f, \"query_count_by_name\": %.6f, \"pagerank_rows\": %zu, "
        "\"community_rows\": %zu, \"mismatches\": %zu, \"read_graph\": %.6f, \"entry_pagerank_cold\": %.6f, "
        "\"entry_community_cold\": %.6f, \"cpu_bare_pagerank\": %.6f, \"cpu_bare_community\": %.6f, "
        "\"cpu_query_pagerank_cold\": %.6f, \"cpu_query_community_cold\": %.6f}\n",
        static_cast<unsigned long long>(n), static_cast<unsigned long long>(m), load_s, bare_pagerank, bare_community,
        pagerank_cold, pagerank_warm, community_cold, community_warm, scan_only, pagerank_rows, community_rows,
        mismatches, read_graph, entry_pagerank, entry_community, bare_pagerank_cpu, bare_community_cpu,
        pagerank_cold_cpu, community_cold_cpu);
    return 0;
}
