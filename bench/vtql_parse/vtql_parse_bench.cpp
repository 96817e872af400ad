// Times the VTQL front end on typical statements: VtqlParser::parse with the start rule
// `statement` (parse tree only) and parse_statement (parse tree and syntax tree, what the
// executor runs per statement). Prints, per statement, the median over batches of the mean
// microseconds per statement, and the mean over all statements.
//
// Usage: vtql-parse-bench [ITERATIONS]   (default 20000 per statement and measure)
// Uses only the public parser API, so the same source builds against older trees for
// before/after figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "query/vtql/parser/builder.hpp"
#include "query/vtql/parser/vtql_parser.hpp"

namespace parser = vetchdb::query::vtql::parser;

namespace {

constexpr std::size_t kBatch = 200;

// Median over batches of kBatch calls of the mean microseconds per call.
template <class F>
double median_micros(std::size_t iterations, F&& call) {
    std::vector<double> batches;
    const std::size_t count = std::max<std::size_t>(1, iterations / kBatch);
    batches.reserve(count);
    for (std::size_t b = 0; b < count; ++b) {
        const auto began = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kBatch; ++i) call();
        const auto ended = std::chrono::steady_clock::now();
        batches.push_back(std::chrono::duration<double, std::micro>(ended - began).count() / kBatch);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const std::vector<std::pair<const char*, std::string>> statements = {
        {"point lookup", "FIND n.age FROM (n:Person) WHERE n.name = 'p777'"},
        {"age LIMIT", "FIND n.name FROM (n:Person) WHERE n.age > 50 LIMIT 10"},
        {"order by", "FIND n.name, n.age FROM (n:Person) ORDER BY n.age DESC LIMIT 10"},
        {"one hop", "FIND b.name FROM (a:Person {name: 'p777'})-[:KNOWS]->(b)"},
        {"hop count", "FIND count(r) FROM (a:Person)-[r:KNOWS]->(b) WHERE r.w > 50"},
        {"group count", "FIND n.city, count(n) FROM (n:Person) GROUP BY n.city"},
        {"typical find",
         "FIND n.name AS name, count(m) AS friends FROM (n:Person)-[:KNOWS]->(m:Person) "
         "WHERE n.age >= 18 AND n.city = 'Berlin' ORDER BY friends DESC LIMIT 10"},
        {"path query",
         "FIND a, b FROM (a:Person {name: 'Ann'})-[r:KNOWS]->{1,3}(b) INIT 'hops = 0' "
         "GATHER 'hops = hops + 1' RETURN 'hops' LIMIT 100"},
        {"add", "ADD (a:Person {name: 'Ann', age: 31})-[:KNOWS {w: 3}]->(b:Person {name: 'Bob'})"},
        {"update", "UPDATE (n:Person) SET n.age = n.age + 1, n.seen = true WHERE n.name = 'Ann'"},
        {"delete", "DELETE (a:Person)-[r:KNOWS]->(b:Person) WHERE a.name = 'Bob'"},
        {"create index",
         "CREATE INDEX ON Doc(body) TYPE fulltext WITH (language = 'english', stemming = true)"},
    };

    std::printf("%-14s %6s %6s %10s %12s\n", "statement", "bytes", "nodes", "parse_us",
                "parse+ast_us");
    double parse_sum = 0;
    double build_sum = 0;
    std::size_t sink = 0;
    for (const auto& [name, text] : statements) {
        auto first = parser::VtqlParser::parse(parser::Rule::statement, text);
        if (!first) {
            std::printf("%s: parse error\n%s\n", name, first.error().to_string().c_str());
            return 1;
        }
        if (!parser::parse_statement(text)) {
            std::printf("%s: build error\n", name);
            return 1;
        }
        const std::size_t nodes = first->node_count();
        const double parse_us = median_micros(iterations, [&] {
            auto parsed = parser::VtqlParser::parse(parser::Rule::statement, text);
            sink += parsed ? parsed->node_count() : 0;
        });
        const double build_us = median_micros(iterations, [&] {
            auto built = parser::parse_statement(text);
            sink += built ? 1 : 0;
        });
        parse_sum += parse_us;
        build_sum += build_us;
        std::printf("%-14s %6zu %6zu %10.3f %12.3f\n", name, text.size(), nodes, parse_us, build_us);
    }
    const auto n = static_cast<double>(statements.size());
    std::printf("%-14s %6s %6s %10.3f %12.3f\n", "mean", "", "", parse_sum / n, build_sum / n);
    return sink == 0 ? 1 : 0;
}
