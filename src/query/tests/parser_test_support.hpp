// Helpers shared by the parser tests: parse shortcuts and tree queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/vtql/parser/vtql_parser.hpp"

namespace vtql_test {

namespace parser = vetchdb::query::vtql::parser;
using parser::Rule;
using parser::VtqlParser;

inline bool accepts(std::string_view text) {
    return VtqlParser::parse(Rule::statement, text).has_value();
}

// The span dump of a successful parse, or "ERROR\n" + the error text.
inline std::string spans(std::string_view text, Rule start = Rule::statement) {
    auto parsed = VtqlParser::parse(start, text);
    if (!parsed) return "ERROR\n" + parsed.error().to_string();
    return parsed->to_span_string();
}

// The error text of a failing parse, or "OK" when it parses.
inline std::string error_text(std::string_view text, Rule start = Rule::statement) {
    auto parsed = VtqlParser::parse(start, text);
    if (parsed) return "OK";
    return parsed.error().to_string();
}

// How many bytes the start rule consumed, or nullopt when it failed.
inline std::optional<std::size_t> consumed(Rule start, std::string_view text) {
    auto parsed = VtqlParser::parse(start, text);
    if (!parsed || parsed->roots().empty()) return std::nullopt;
    return (*parsed->roots().begin()).end();
}

inline void collect(const parser::ParseNode& node, Rule rule, std::vector<std::string>& out) {
    if (node.rule() == rule) out.emplace_back(node.text());
    for (parser::ParseNode child : node.children()) collect(child, rule, out);
}

// Texts of every node of `rule` in the tree, in pre-order; {"ERROR"} when the parse fails.
inline std::vector<std::string> texts_of(Rule rule, std::string_view text,
                                         Rule start = Rule::statement) {
    auto parsed = VtqlParser::parse(start, text);
    if (!parsed) return {"ERROR"};
    std::vector<std::string> out;
    for (parser::ParseNode root : parsed->roots()) collect(root, rule, out);
    return out;
}

// The tree as nested rule names without spans, e.g. "statement{commit_stmt{identifier}, EOI}".
inline void shape_of(const parser::ParseNode& node, std::string& out) {
    out += parser::rule_name(node.rule());
    if (node.children().empty()) return;
    out += '{';
    bool first = true;
    for (parser::ParseNode child : node.children()) {
        if (!first) out += ", ";
        first = false;
        shape_of(child, out);
    }
    out += '}';
}

inline std::string shape(std::string_view text, Rule start = Rule::statement) {
    auto parsed = VtqlParser::parse(start, text);
    if (!parsed) return "ERROR";
    std::string out;
    for (parser::ParseNode root : parsed->roots()) shape_of(root, out);
    return out;
}

}  // namespace vtql_test
