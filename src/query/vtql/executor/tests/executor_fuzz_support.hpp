// Mutation fuzzing of statements run through the executor (not only the parser) on a small
// graph: the parser's seed corpus and statements that match the graph, mutated, executed.
// Each gives rows or an error; nothing may crash, hang or overread. Statements that name a file
// (EXPORT) are left out, so the run writes nothing. Shared by the short run of the fast suite
// and the long run of the slow label.
#pragma once

#include <algorithm>
#include <cctype>

#include "fixtures.hpp"
#include "query/tests/parser_fuzz_support.hpp"

namespace vetchdb::query::vtql::executor::fuzz {

inline const std::vector<std::string>& graph_seeds() {
    static const std::vector<std::string> out = {
        "FIND a.name, b.name FROM (a:Person)-[r:KNOWS]->(b:Person) WHERE r.w >= 2 ORDER BY a.name DESC LIMIT 2",
        "FIND a.city, count(*), avg(a.age), min(a.name), max(a.age) FROM (a:Person) GROUP BY a.city HAVING count(*) > 0",
        "FIND DISTINCT b.name FROM (a:Person {name:'Ann'})-[:KNOWS]->{1,3}(b) ORDER BY b.name LIMIT 5 OFFSET 1",
        "FIND a FROM (a:Person)<-[:KNOWS]-(b), (b)-[:KNOWS]->(c) WHERE a.age * 2 % 7 != c.age / 0.5 or !a.city",
        "FIND n.name FROM (n) WHERE n.age >= 25 and n.name != 'x' and n.city = 'Oslo' LIMIT 3",
        "FIND a FROM (a)-[:KNOWS]->{1,2}(b) INIT 'total = 0' GATHER 'total = total + 1' RETURN 'total * 2'",
        "UPDATE (n:Person) SET n.age = n.age + 1, n.tag = 'a' WHERE n.name = 'Bob'",
        "DELETE (n:Person) WHERE n.age > 40 LIMIT 1",
        "ADD (x:Person {name:'Eve', age:-1})-[:KNOWS {w:1.5}]->(y:Robot)",
        "CREATE INDEX ON Person(age) TYPE btree",
        "CREATE INDEX ON Person(city) TYPE hash",
        "EXPLAIN FIND n.name FROM (n:Person) WHERE n.age >= 30 ORDER BY n.age",
        "PROFILE FIND a, b FROM (a)<->(b) WHERE a.name < b.name",
        "FIND n.name, n.city FROM (n:Person) AT TIMESTAMP 1",
    };
    return out;
}

// Statements that name a file to write are not run.
inline bool writes_a_file(const std::string& text) {
    std::string lower(text.size(), ' ');
    std::transform(text.begin(), text.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("export") != std::string::npos || lower.find("parquet") != std::string::npos ||
           lower.find("csv") != std::string::npos;
}

// Returns how many statements ran without an error.
inline int run(std::uint64_t seed, int rounds) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> corpus = graph_seeds();
    for (const auto& s : vtql_fuzz::seed_corpus()) corpus.push_back(s);
    std::optional<Graph> graph;
    int ran = 0;
    for (int i = 0; i < rounds; ++i) {
        if (i % 300 == 0) {  // a fresh graph now and then, so that writes do not pile up
            graph.reset();
            graph.emplace(testing::memory_graph());
            EXPECT_TRUE(execute_statement(*graph, testing::kF1));
            EXPECT_TRUE(execute_statement(*graph, testing::kF2));
        }
        std::string text = corpus[rng() % corpus.size()];
        if (rng() % 8 != 0) text = vtql_fuzz::mutate(rng, text);
        if (writes_a_file(text)) continue;
        auto result = execute_statement(*graph, text);
        if (!result) EXPECT_FALSE(result.error().to_string().empty());
        ran += result.has_value();
    }
    return ran;
}

}  // namespace vetchdb::query::vtql::executor::fuzz
