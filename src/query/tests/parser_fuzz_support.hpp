// Mutation fuzzing of the parser: a seed corpus of accepted statements and path programs, a
// mutator, and the invariants every parse result must satisfy (well-formed trees, sound
// errors, the same result on the parser's reference path). Used by the short fuzz run of the
// fast suite and the minute-long slow run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "parser_test_support.hpp"
#include "query/vtql/parser/builder.hpp"

namespace vtql_fuzz {

namespace parser = vetchdb::query::vtql::parser;
using parser::Rule;

inline const std::vector<std::string>& seed_corpus() {
    static const std::vector<std::string> corpus = {
        "find n from (n)",
        "FIND DISTINCT n.name AS name, count(*) FROM (n:Person {age: 30, name: 'Ann'}) WHERE "
        "n.age >= 18 and n.name != \"Bob\" or !n.active ORDER BY n.age DESC, n.name LIMIT 10 "
        "OFFSET 5",
        "find a, b from (a:Person)-[r:KNOWS {since: 2020}]->{1,3}(b)<-[:LIKES]-(c), (d)<->(e)",
        "find n from (n) where n.a = 1 init 'total = 0' gather 'total = total + n.x' return "
        "'total * 2' group by n.a, n.b having count(n) > 1 at timestamp 120 export csv with "
        "header = false, separator = ';'",
        "find n from (n) export parquet 'out.parquet'",
        "CREATE INDEX ON Doc(body) TYPE fulltext WITH (language = 'english', stemming = true)",
        "DROP INDEX person_name",
        "SKETCH s1 = ADD (n:Person {name: 'Ann'})",
        "COMMIT s1",
        "DELETE (n:Temp) WHERE n.age > 3 LIMIT 10",
        "UPDATE (n:Person) SET n.age = n.age + 1, n.seen = true WHERE n.name = 'Ann'",
        "ADD (a:Person)-[:KNOWS]->(b:Person)",
        "EXPLAIN FIND n FROM (n)",
        "PROFILE FIND n FROM (n) /* c */ // d",
        "find f(a, *, -b + 1 * (c - d) % 2 / e) from (n) where a // b\n and c /* x */ + d",
        "acc = acc + 1",
        "(x + 1) * 2 >= limit and not done or !!x",
        "x = -(-y) % 3 <= 'a\\'b' and \"q\\\"\" != null",
    };
    return corpus;
}

inline const std::vector<std::string>& token_dictionary() {
    static const std::vector<std::string> tokens = {
        "(", ")", "{", "}", "[", "]", "-", ">", "<", "->", "<-", "<->", "--", "=", "!", "!=",
        "<=", ">=", ",", ".", ":", "*", "/", "%", "+", "'", "\"", "\\", "/*", "*/", "//", "\n",
        "\r", "\r\n", "\t", " ", "find", "from", "where", "and", "or", "not", "limit", "offset",
        "with", "type", "hash", "export", "init", "gather", "return", "true", "null", "0",
        "-1", "1.5", "n", "é", "\xC3", "\xFF", std::string(1, '\0'), "((((", "f(", "!!!!",
    };
    return tokens;
}

inline std::string mutate(std::mt19937_64& rng, const std::string& input) {
    std::string s = input;
    const auto& corpus = seed_corpus();
    const auto& tokens = token_dictionary();
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 7) {
            case 0:  // insert a token
                s.insert(at, tokens[rng() % tokens.size()]);
                break;
            case 1:  // insert a random byte
                s.insert(at, 1, static_cast<char>(rng() % 256));
                break;
            case 2:  // delete a short range
                if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + rng() % 8);
                break;
            case 3:  // overwrite a byte with a token's first byte
                if (!s.empty()) s[std::min(at, s.size() - 1)] = tokens[rng() % tokens.size()][0];
                break;
            case 4: {  // duplicate a range
                if (s.empty()) break;
                const std::size_t from = rng() % s.size();
                const std::size_t len = 1 + rng() % 16;
                s.insert(at, s.substr(from, len));
                break;
            }
            case 5: {  // splice with another corpus entry
                const std::string& other = corpus[rng() % corpus.size()];
                const std::size_t cut = rng() % (other.size() + 1);
                s = s.substr(0, at) + other.substr(cut);
                break;
            }
            default:  // repeat a nesting token many times
                s.insert(at, std::string(1 + rng() % 3000, "(!-f"[rng() % 4]));
                break;
        }
    }
    return s;
}

// Checks the subtree at `node`: spans nested inside the parent and in input order, leaves of
// atomic rules, no nodes of silent rules.
inline void check_node(const parser::ParseNode& node, std::size_t lo, std::size_t hi,
                       const std::string& input) {
    ASSERT_LE(lo, node.start());
    ASSERT_LE(node.start(), node.end());
    ASSERT_LE(node.end(), hi);
    ASSERT_NE(parser::rule_kind(node.rule()), parser::RuleKind::Silent);
    if (parser::rule_kind(node.rule()) == parser::RuleKind::Atomic) {
        ASSERT_TRUE(node.children().empty());
    }
    std::size_t cursor = node.start();
    for (parser::ParseNode child : node.children()) {
        check_node(child, cursor, node.end(), input);
        cursor = child.end();
    }
}

inline void check_result(Rule start, const std::string& input) {
    auto parsed = parser::VtqlParser::parse(start, input);
    // The shortcuts of parse give the reference path's tree or error.
    auto reference = parser::VtqlParser::parse_reference(start, input);
    ASSERT_EQ(parsed.has_value(), reference.has_value());
    ASSERT_EQ(parsed ? parsed->to_span_string() : parsed.error().to_string(),
              reference ? reference->to_span_string() : reference.error().to_string());
    if (parsed) {
        std::size_t count = 0;
        for (parser::ParseNode root : parsed->roots()) {
            ++count;
            ASSERT_EQ(root.rule(), start);
            ASSERT_EQ(root.start(), 0u);
            check_node(root, 0, input.size(), input);
            if (start == Rule::statement) {
                ASSERT_EQ(root.end(), input.size());
                // The builder accepts or refuses with a message; a built tree copies, compares
                // equal to its copy and prints.
                auto built = parser::build_statement(root);
                if (built) {
                    const parser::Statement copy = *built;
                    ASSERT_EQ(copy.debug_text(), built->debug_text());
                } else {
                    ASSERT_FALSE(built.error().message().empty());
                }
            } else if (start == Rule::vm_expression) {
                auto built = parser::build_vm_expression(root);
                if (built) {
                    ASSERT_TRUE(built->clone() == *built || built->debug_text().find("NaN") != std::string::npos);
                }
            }
        }
        ASSERT_EQ(count, 1u);
        return;
    }
    const parser::ParseError& e = parsed.error();
    ASSERT_LE(e.position, input.size());
    if (!e.nesting_too_deep) {
        ASSERT_FALSE(e.expected.empty());
        ASSERT_TRUE(std::is_sorted(e.expected.begin(), e.expected.end()));
        ASSERT_EQ(std::adjacent_find(e.expected.begin(), e.expected.end()), e.expected.end());
    }
    const std::string text = e.to_string();
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

// Mutates the corpus until `iterations` inputs or `budget` have been spent, checking every
// result. Returns the number of inputs tried.
inline std::size_t run_fuzz(std::uint64_t seed, std::size_t iterations,
                            std::chrono::milliseconds budget) {
    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::vector<std::string> pool = seed_corpus();
    std::size_t tried = 0;
    for (; tried < iterations; ++tried) {
        if ((tried & 63) == 0 && std::chrono::steady_clock::now() > deadline) break;
        std::string input = mutate(rng, pool[rng() % pool.size()]);
        for (Rule start : {Rule::statement, Rule::vm_assignment, Rule::vm_expression}) {
            const auto began = std::chrono::steady_clock::now();
            check_result(start, input);
            if (::testing::Test::HasFatalFailure()) {
                ADD_FAILURE() << "input (" << input.size() << " bytes): " << input.substr(0, 300);
                return tried;
            }
            // Without memoisation a badly ordered grammar could backtrack exponentially.
            const auto spent = std::chrono::steady_clock::now() - began;
            if (spent > std::chrono::seconds(2)) {
                ADD_FAILURE() << "slow parse: " << input.substr(0, 300);
                return tried;
            }
        }
        // Keep accepted mutants as seeds so that the fuzzing walks away from the corpus.
        if (pool.size() < 4096 && input.size() < 4096 &&
            parser::VtqlParser::parse(Rule::statement, input)) {
            pool.push_back(std::move(input));
        }
    }
    return tried;
}

}  // namespace vtql_fuzz
