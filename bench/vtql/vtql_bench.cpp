// vtql-bench: rows per second of FIND on the scan road. Builds an in-memory graph of N Person
// nodes (default 100,000; name, age 0..99, one of 10 cities, score as a float), then runs each
// query through executor::execute_statement `repeat` times and prints, per query, the median
// wall time, the nodes scanned per second and the rows returned per second.
//
// Usage: vtql-bench [nodes] [repeat]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "query/vtql/executor/executor.hpp"

namespace executor = vetchdb::query::vtql::executor;

// Errors go to stderr and end the run with status 1, so a table that stops early means the next
// query failed.
int main(int argc, char** argv) {
    const std::size_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 7;
    auto graph = vetchdb::Graph::in_memory(vetchdb::Graph::StorageEngine::Kiln,
                                           vetchdb::storage::StorageProfile::Default);
    if (!graph) {
        fmt::print(stderr, "open: {}\n", graph.error().to_string());
        return 1;
    }
    // The fixed seed repeats the same ages, cities and scores on each run, but not the ids. Braced
    // initialisers are evaluated left to right, so each node draws age, city, score in that order;
    // a new draw placed among them shifts every later value.
    std::mt19937_64 rng(42);
    const auto load_start = std::chrono::steady_clock::now();
    std::vector<vetchdb::Node> batch;
    for (std::size_t i = 0; i < nodes; ++i) {
        vetchdb::Node node;
        node.id = vetchdb::Uuid::new_v4();
        node.label = "Person";
        node.properties = {{"name", vetchdb::PropertyValue::string(fmt::format("p{}", i))},
                           {"age", vetchdb::PropertyValue::integer(static_cast<std::int64_t>(rng() % 100))},
                           {"city", vetchdb::PropertyValue::string(fmt::format("c{}", rng() % 10))},
                           {"score", vetchdb::PropertyValue::floating(static_cast<double>(rng() % 10000) / 100.0)}};
        batch.push_back(std::move(node));
        // The second condition flushes the short last batch: 25,000 nodes go in as 10,000, 10,000
        // and 5,000. With zero nodes the loop never runs and nothing is inserted.
        if (batch.size() == 10000 || i + 1 == nodes) {
            if (auto done = graph->batch_insert_nodes(batch); !done) {
                fmt::print(stderr, "load: {}\n", done.error().to_string());
                return 1;
            }
            batch.clear();
        }
    }
    // Covers building the nodes as well as inserting them.
    const double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
    fmt::print("vtql-bench: {} Person nodes loaded in {:.2f} s; median of {} runs per query\n", nodes, load_s, repeat);
    fmt::print("{:<92} {:>9} {:>8} {:>14} {:>14}\n", "query", "rows", "ms", "scanned/s", "rows/s");

    // The filters keep different shares of the uniform data: age > 49 about half, age >= 30 with
    // one city about 7%. Scores run from 0.00 to 99.99, so score * 2 + 1 > 150.5 means score >
    // 74.75, about a quarter of the nodes before the city alternative adds more.
    const std::vector<std::string> queries = {
        "FIND n.name FROM (n:Person) WHERE false",  // the scan alone: every node read, none kept
        "FIND n.name, n.age FROM (n:Person)",
        "FIND n.name, n.age FROM (n:Person) WHERE n.age > 49",
        "FIND n.name, n.city FROM (n:Person) WHERE n.age >= 30 AND n.city = 'c3'",
        "FIND n.name FROM (n:Person) WHERE n.score * 2 + 1 > 150.5 OR n.city = 'c7'",
        "FIND n.name AS who, n.score FROM (n:Person) WHERE !(n.age < 90) ORDER BY n.score DESC LIMIT 10",
        "FIND DISTINCT n.city FROM (n:Person) WHERE n.age = 7",
    };
    for (const std::string& text : queries) {
        std::vector<double> times;
        std::size_t rows = 0;
        for (int r = 0; r < repeat; ++r) {
            const auto start = std::chrono::steady_clock::now();
            auto result = executor::execute_statement(*graph, text);
            // The clock is read before the result is checked or destroyed, so freeing the rows is
            // not timed.
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (!result) {
                fmt::print(stderr, "{}: {}\n", text, result.error().to_string());
                return 1;
            }
            rows = result->as<executor::QueryResult>()->rows.size();
        }
        std::sort(times.begin(), times.end());
        // Needs the sorted order: 7 runs give index 3, the middle one; an even count gives the
        // upper of the two middle times.
        const double median = times[times.size() / 2];
        // The scan rate divides the loaded node count, not a figure from the executor: 100,000
        // nodes in 50 ms print as 2,000,000.
        fmt::print("{:<92} {:>9} {:>8.1f} {:>14.0f} {:>14.0f}\n", text, rows, median * 1000.0,
                   static_cast<double>(nodes) / median, static_cast<double>(rows) / median);
    }
    return graph->close() ? 0 : 1;
}
