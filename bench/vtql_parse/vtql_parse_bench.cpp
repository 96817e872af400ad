// Times VtqlParser::parse with the start rule `statement` on typical statements and prints, per
// statement, the median and 99th-percentile latency in microseconds and the throughput.
//
// Usage: vtql-parse-bench [ITERATIONS]   (default 20000 per statement)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "query/vtql/parser/vtql_parser.hpp"

namespace parser = vetchdb::query::vtql::parser;

int main(int argc, char** argv) {
    const std::size_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const std::vector<std::pair<const char*, std::string>> statements = {
        {"simple find", "FIND n FROM (n:Person) WHERE n.age > 30"},
        {"typical find",
         "FIND n.name AS name, count(m) AS friends FROM (n:Person)-[:KNOWS]->(m:Person) "
         "WHERE n.age >= 18 AND n.city = 'Berlin' ORDER BY friends DESC LIMIT 10"},
        {"path query",
         "FIND a, b FROM (a:Person {name: 'Ann'})-[r:KNOWS]->{1,3}(b) INIT 'hops = 0' "
         "GATHER 'hops = hops + 1' RETURN 'hops' LIMIT 100"},
        {"update", "UPDATE (n:Person) SET n.age = n.age + 1, n.seen = true WHERE n.name = 'Ann'"},
        {"create index",
         "CREATE INDEX ON Doc(body) TYPE fulltext WITH (language = 'english', stemming = true)"},
    };

    std::printf("%-14s %8s %10s %10s %10s %10s\n", "statement", "bytes", "nodes", "median_us",
                "p99_us", "MB/s");
    for (const auto& [name, text] : statements) {
        auto first = parser::VtqlParser::parse(parser::Rule::statement, text);
        if (!first) {
            std::printf("%s: parse error\n%s\n", name, first.error().to_string().c_str());
            return 1;
        }
        const std::size_t nodes = first->node_count();
        std::vector<double> micros;
        micros.reserve(iterations);
        std::size_t sink = 0;
        const auto all_began = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < iterations; ++i) {
            const auto began = std::chrono::steady_clock::now();
            auto parsed = parser::VtqlParser::parse(parser::Rule::statement, text);
            const auto ended = std::chrono::steady_clock::now();
            sink += parsed ? parsed->node_count() : 0;
            micros.push_back(std::chrono::duration<double, std::micro>(ended - began).count());
        }
        const double total_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - all_began).count();
        std::sort(micros.begin(), micros.end());
        const double median = micros[micros.size() / 2];
        const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        const double mbps = static_cast<double>(text.size() * iterations) / total_s / 1e6;
        std::printf("%-14s %8zu %10zu %10.2f %10.2f %10.1f\n", name, text.size(), nodes, median,
                    p99, mbps);
        if (sink != nodes * iterations) return 1;
    }
    return 0;
}
