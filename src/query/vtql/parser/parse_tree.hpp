// The parser's results: the parse tree of rule-tagged byte spans (`ParseTree`, read through
// `ParseNode` handles) and the parse error (`ParseError`) with its six-line text form.
//
// Ownership: a ParseTree refers to the input text without copying it, so the text must outlive
// the tree and every ParseNode taken from it. ParseNode handles stay valid while their tree
// lives, also after the tree is moved. Trees are immutable; reading one from several threads
// at once is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/vtql/parser/rule.hpp"

namespace vetchdb::query::vtql::parser {

// One node of the tree as stored: the nodes are kept in pre-order, and `subtree_size` counts
// the node itself and all its descendants, so the first child of node i is i + 1 and the
// next sibling of node i is i + subtree_size. A plain record without member defaults: the
// parser sets every field of the nodes it keeps and leaves its spare slots uninitialised.
struct ParseNodeRecord {
    std::size_t start;  // byte offset, included
    std::size_t end;    // byte offset, excluded
    std::uint32_t subtree_size;
    Rule rule;
};

// The node records of one parse, as the parser hands them to its tree.
struct ParseNodeBuffer {
    std::unique_ptr<ParseNodeRecord[]> records;
    std::size_t count = 0;
};

class ParseNode;

// Forward range over the children of a node, in input order.
class ParseNodeChildren {
public:
    class iterator {
    public:
        using value_type = ParseNode;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;
        iterator(const ParseNodeRecord* nodes, std::string_view input, std::size_t index)
            : nodes_(nodes), input_(input), index_(index) {}
        ParseNode operator*() const;
        iterator& operator++() {
            index_ += nodes_[index_].subtree_size;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        const ParseNodeRecord* nodes_ = nullptr;
        std::string_view input_;
        std::size_t index_ = 0;
    };

    ParseNodeChildren(const ParseNodeRecord* nodes, std::string_view input, std::size_t first,
                      std::size_t last)
        : nodes_(nodes), input_(input), first_(first), last_(last) {}
    iterator begin() const { return {nodes_, input_, first_}; }
    iterator end() const { return {nodes_, input_, last_}; }
    bool empty() const { return first_ == last_; }

private:
    const ParseNodeRecord* nodes_;
    std::string_view input_;
    std::size_t first_;
    std::size_t last_;
};

// A handle on one node of a ParseTree: the rule that matched, its byte span, the text of the
// span (a view into the input) and its children.
class ParseNode {
public:
    ParseNode(const ParseNodeRecord* nodes, std::string_view input, std::size_t index)
        : nodes_(nodes), input_(input), index_(index) {}

    Rule rule() const { return rec().rule; }
    std::size_t start() const { return rec().start; }
    std::size_t end() const { return rec().end; }
    std::string_view text() const { return input_.substr(rec().start, rec().end - rec().start); }

    ParseNodeChildren children() const {
        return {nodes_, input_, index_ + 1, index_ + rec().subtree_size};
    }
    std::size_t child_count() const;
    // The first child whose rule is `rule`, if any.
    std::optional<ParseNode> first_child(Rule rule) const;
    // The first child, if any.
    std::optional<ParseNode> first_child() const;
    // The child, if there is exactly one.
    std::optional<ParseNode> only_child() const {
        const std::uint32_t size = rec().subtree_size;
        if (size < 2 || nodes_[index_ + 1].subtree_size != size - 1) return std::nullopt;
        return ParseNode(nodes_, input_, index_ + 1);
    }

    // The text of the whole input this node was parsed from.
    std::string_view input() const { return input_; }

    // The node and its descendants as rule-tagged spans, e.g.
    // "drop_index_stmt[0,14]{identifier[11,14]}".
    std::string to_span_string() const;

private:
    const ParseNodeRecord& rec() const { return nodes_[index_]; }

    const ParseNodeRecord* nodes_;
    std::string_view input_;
    std::size_t index_;
};

inline ParseNode ParseNodeChildren::iterator::operator*() const { return {nodes_, input_, index_}; }

// The nodes produced by one parse. Movable, not copyable (handles point into its storage).
class ParseTree {
public:
    ParseTree(std::string_view input, ParseNodeBuffer nodes) : input_(input), nodes_(std::move(nodes)) {}
    ParseTree(ParseTree&&) noexcept = default;
    ParseTree& operator=(ParseTree&&) noexcept = default;
    ParseTree(const ParseTree&) = delete;
    ParseTree& operator=(const ParseTree&) = delete;

    // The top-level nodes, in input order. For a normal start rule there is exactly one.
    ParseNodeChildren roots() const { return {nodes_.records.get(), input_, 0, nodes_.count}; }
    // The first top-level node whose rule is `rule`, if any.
    std::optional<ParseNode> root(Rule rule) const;

    std::string_view input() const { return input_; }
    std::size_t node_count() const { return nodes_.count; }

    // All top-level nodes as rule-tagged spans, separated by ", ".
    std::string to_span_string() const;

private:
    std::string_view input_;
    ParseNodeBuffer nodes_;
};

// Why a parse failed: the furthest position at which a rule failed and the rules expected
// there, or (a guard of this implementation) input nested beyond what the parser follows.
struct ParseError {
    std::size_t position = 0;     // byte offset into the input
    std::size_t line = 1;         // counted from 1
    std::size_t column = 1;       // in characters, counted from 1
    std::string line_text;        // the line holding the position, as the text form shows it
    std::vector<Rule> expected;   // ascending rule ids, each once; empty only for a depth error
    bool nesting_too_deep = false;

    // Builds the error at `position` of `input`: computes line, column and line text.
    static ParseError at(std::string_view input, std::size_t position, std::vector<Rule> expected);

    // The last line's message: "expected a, b, or c", or the nesting message.
    std::string message() const;

    // The six-line text form (lines joined by line feeds, no trailing line feed).
    std::string to_string() const;
};

// The message printed for input nested deeper than the parser follows.
inline constexpr std::string_view kNestingTooDeepMessage = "nesting too deep";

}  // namespace vetchdb::query::vtql::parser
