// The logical query tree: the query parser's intermediate form between the user query tree (all
// texts) and the query description handed to the search side. Leaves hold terms of the right
// field and type, phrases with token positions, range bounds, term sets, match-all and compiled
// patterns; inner nodes are clause lists with occurrences and boosts.
//
// Invariants kept by the parser: the terms of one phrase share one field and number at least
// two; a range has at least one bounded end; a boost factor differs from 1 by at least 2^-23.
// A tree owns its nodes (the compiled pattern of a regex leaf is shared by reference counting);
// trees are moved, not copied, and used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wendex/fst/regex/regex.hpp"
#include "wendex/query-grammar/user_input_ast.hpp"
#include "wendex/schema/term.hpp"

namespace wendex::query_parser {

using query_grammar::Occur;

struct TermLiteral {
    Term term;
};
struct PhraseLiteral {
    std::vector<std::pair<std::size_t, Term>> terms;  // (token position, term), in token order
    std::uint32_t slop = 0;
    bool prefix = false;
};
struct RangeLiteral {
    RangeBound<Term> lower;
    RangeBound<Term> upper;
};
struct SetLiteral {
    std::vector<Term> terms;  // possibly empty
};
struct AllLiteral {};
struct RegexLiteral {
    fst::Regex regex;  // a shared handle
    Field field;
};

using LogicalLiteral =
    std::variant<TermLiteral, PhraseLiteral, RangeLiteral, SetLiteral, AllLiteral, RegexLiteral>;

class LogicalAst;

struct LogicalClause {
    std::vector<std::pair<Occur, LogicalAst>> entries;  // may be empty
};
struct LogicalBoost {
    std::unique_ptr<LogicalAst> ast;  // never null
    float factor = 1.0f;
};

class LogicalAst {
public:
    using Node = std::variant<LogicalClause, std::unique_ptr<LogicalLiteral>, LogicalBoost>;

    LogicalAst() : node_(LogicalClause{}) {}  // the empty clause list
    static LogicalAst clause(std::vector<std::pair<Occur, LogicalAst>> entries);
    static LogicalAst leaf(LogicalLiteral literal);
    static LogicalAst boost(LogicalAst inner, float factor);

    LogicalAst(LogicalAst&&) noexcept = default;
    LogicalAst& operator=(LogicalAst&&) noexcept = default;
    LogicalAst(const LogicalAst&) = delete;
    LogicalAst& operator=(const LogicalAst&) = delete;

    const Node& node() const { return node_; }
    const LogicalClause* as_clause() const { return std::get_if<LogicalClause>(&node_); }
    LogicalClause* as_clause() { return std::get_if<LogicalClause>(&node_); }
    const LogicalLiteral* as_leaf() const {
        const auto* p = std::get_if<std::unique_ptr<LogicalLiteral>>(&node_);
        return p ? p->get() : nullptr;
    }
    const LogicalBoost* as_boost() const { return std::get_if<LogicalBoost>(&node_); }
    bool is_empty_clause() const {
        const auto* c = as_clause();
        return c && c->entries.empty();
    }

    // True when nothing in the tree can make a document match: every entry of every clause list
    // is excluded (MustNot) or is itself only excluding; a leaf is not, an empty list is.
    bool is_only_excluding() const;
    // Flattens, bottom-up, every Should or Must child list whose entries all carry the child's
    // own occurrence into its parent (an empty such list disappears). Boosts are left as they are.
    LogicalAst simplify() &&;
    // Drops empty clause lists, bottom-up; nothing is left when the whole tree was empty.
    // Boosts are left as they are.
    std::optional<LogicalAst> trim() &&;

    // One-line text for diagnostics and tests:
    //   clause  [(Must, a), (MustNot, b)]
    //   boost   (x)^2
    //   leaves  Term(field=0, type=Str, "a"), "Phrase(0: Term(...), 1: Term(...)) slop=2 prefix",
    //           Range([Term(...) TO *)  (brackets: [ ] inclusive, { } exclusive, (* *) unbounded),
    //           Set(Term(...), Term(...)), All, Regex(field=0, /pattern/)
    std::string debug() const;

private:
    explicit LogicalAst(Node node) : node_(std::move(node)) {}
    Node node_;
};

std::string literal_debug(const LogicalLiteral& literal);

}  // namespace wendex::query_parser
