// Reading the parse tree (child lookup, span dumps) and the parse error's text form.
#include "query/vtql/parser/parse_tree.hpp"

#include <fmt/format.h>

namespace vetchdb::query::vtql::parser {

std::size_t ParseNode::child_count() const {
    std::size_t count = 0;
    for (auto it = children().begin(), e = children().end(); it != e; ++it) ++count;
    return count;
}

std::optional<ParseNode> ParseNode::first_child(Rule rule) const {
    for (ParseNode child : children()) {
        if (child.rule() == rule) return child;
    }
    return std::nullopt;
}

std::optional<ParseNode> ParseNode::first_child() const {
    if (children().empty()) return std::nullopt;
    return *children().begin();
}

namespace {

// Appends "rule[start,end]{child, child}" for the subtree at `node`. The depth of the tree is
// bounded by the parser's nesting limit, so the recursion is bounded too.
void append_spans(std::string& out, const ParseNode& node) {
    out += rule_name(node.rule());
    fmt::format_to(std::back_inserter(out), "[{},{}]", node.start(), node.end());
    if (node.children().empty()) return;
    out += '{';
    bool first = true;
    for (ParseNode child : node.children()) {
        if (!first) out += ", ";
        first = false;
        append_spans(out, child);
    }
    out += '}';
}

}  // namespace

std::string ParseNode::to_span_string() const {
    std::string out;
    append_spans(out, *this);
    return out;
}

std::optional<ParseNode> ParseTree::root(Rule rule) const {
    for (ParseNode node : roots()) {
        if (node.rule() == rule) return node;
    }
    return std::nullopt;
}

std::string ParseTree::to_span_string() const {
    std::string out;
    bool first = true;
    for (ParseNode node : roots()) {
        if (!first) out += ", ";
        first = false;
        append_spans(out, node);
    }
    return out;
}

namespace {

bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

ParseError ParseError::at(std::string_view input, std::size_t position,
                          std::vector<Rule> expected) {
    ParseError error;
    if (position > input.size()) position = input.size();
    error.position = position;
    error.expected = std::move(expected);

    // Line and column: a line feed, or a carriage return directly followed by a line feed
    // (within the text before the position), ends a line; a lone carriage return is a
    // character. Columns count characters, so UTF-8 continuation bytes are not counted.
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < position; ++i) {
        const auto byte = static_cast<unsigned char>(input[i]);
        if (byte == '\r' && i + 1 < position && input[i + 1] == '\n') {
            ++i;
            ++line;
            column = 1;
        } else if (byte == '\n') {
            ++line;
            column = 1;
        } else if (!is_utf8_continuation(byte)) {
            ++column;
        }
    }
    error.line = line;
    error.column = column;

    // The line holding the position: from after the preceding line feed up to and including
    // the next one.
    std::size_t line_start = input.rfind('\n', position == 0 ? std::string_view::npos : position - 1);
    line_start = (position == 0 || line_start == std::string_view::npos) ? 0 : line_start + 1;
    std::size_t line_end = input.find('\n', position);
    line_end = line_end == std::string_view::npos ? input.size() : line_end + 1;
    const std::string_view raw = input.substr(line_start, line_end - line_start);

    const bool at_line_break =
        position < input.size() && (input[position] == '\n' || input[position] == '\r');
    error.line_text.reserve(raw.size());
    for (char c : raw) {
        if (c == '\r' || c == '\n') {
            if (at_line_break) error.line_text += (c == '\r') ? "\u240D" : "\u240A";
        } else {
            error.line_text += c;
        }
    }
    return error;
}

std::string ParseError::message() const {
    if (nesting_too_deep) return std::string(kNestingTooDeepMessage);
    std::string out = "expected ";
    const std::size_t n = expected.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (n == 2) {
                out += " or ";
            } else if (i == n - 1) {
                out += ", or ";
            } else {
                out += ", ";
            }
        }
        out += rule_name(expected[i]);
    }
    return out;
}

std::string ParseError::to_string() const {
    const std::string line_number = std::to_string(line);
    const std::string pad(line_number.size(), ' ');

    // The marker copies tabs from the first column - 1 characters of the line text so that it
    // lines up under the position whatever the tab width.
    std::string marker;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < line_text.size() && chars + 1 < column; ++i) {
        const auto byte = static_cast<unsigned char>(line_text[i]);
        if (is_utf8_continuation(byte)) continue;
        marker += byte == '\t' ? '\t' : ' ';
        ++chars;
    }
    marker += "^---";

    std::string out;
    out += fmt::format("{}--> {}:{}\n", pad, line, column);
    out += fmt::format("{} |\n", pad);
    out += fmt::format("{} | {}\n", line_number, line_text);
    out += fmt::format("{} | {}\n", pad, marker);
    out += fmt::format("{} |\n", pad);
    out += fmt::format("{} = {}", pad, message());
    return out;
}

}  // namespace vetchdb::query::vtql::parser
