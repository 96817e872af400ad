// vtql-parse: test tool. Reads one VTQL text from standard input, parses it with the start rule
// `statement` (or the rule named by --rule) and prints the parse tree as rule-tagged spans
// (exit 0) or the parse error's text form (exit 1). With --ast it builds the statement and
// prints its debugging text (exit 0) or the error's text, "Query parse error: ..." (exit 1).
// Usage errors exit 2.
//
// The output format is relied on by tests: one line of spans or debugging text, or the error.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "query/vtql/parser/builder.hpp"
#include "query/vtql/parser/vtql_parser.hpp"

namespace parser = vetchdb::query::vtql::parser;

int main(int argc, char** argv) {
    parser::Rule start = parser::Rule::statement;
    bool ast = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--ast") {
            ast = true;
        } else if (arg == "--rule" && i + 1 < argc) {
            const auto rule = parser::rule_by_name(argv[++i]);
            if (!rule) {
                std::cerr << "vtql-parse: unknown rule " << argv[i] << "\n";
                return 2;
            }
            start = *rule;
        } else {
            std::cerr << "usage: vtql-parse [--rule NAME | --ast] < statement\n";
            return 2;
        }
    }

    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (ast) {
        auto built = parser::parse_statement(text);
        if (!built) {
            std::cout << built.error().to_string() << "\n";
            return 1;
        }
        std::cout << built->debug_text() << "\n";
        return 0;
    }
    auto parsed = parser::VtqlParser::parse(start, text);
    if (!parsed) {
        std::cout << parsed.error().to_string() << "\n";
        return 1;
    }
    std::cout << parsed->to_span_string() << "\n";
    return 0;
}
