// Logical query tree: construction, the three whole-tree operations and the debug text.
#include "wendex/query/query_parser/logical_ast.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace wendex::query_parser {

// Builds logical query trees and rewrites them. The factories wrap each kind of node; the
// simplifying and trimming passes consume the tree they are called on, recurse into clause
// children and build new clause lists from the moved pieces. Neither pass looks inside a boost, so
// a caller that needs the subtree under one treated must run the pass there itself. The text
// output tells the same three node kinds apart and hands leaves to a visitor over the literal
// kinds.
LogicalAst LogicalAst::clause(std::vector<std::pair<Occur, LogicalAst>> entries) {
    return LogicalAst(Node(LogicalClause{std::move(entries)}));
}

LogicalAst LogicalAst::leaf(LogicalLiteral literal) {
    return LogicalAst(Node(std::make_unique<LogicalLiteral>(std::move(literal))));
}

LogicalAst LogicalAst::boost(LogicalAst inner, float factor) {
    return LogicalAst(Node(LogicalBoost{std::make_unique<LogicalAst>(std::move(inner)), factor}));
}

bool LogicalAst::is_only_excluding() const {
    // A boost has no say in what is excluded, so boosts are peeled off, however deeply nested,
    // before the node kind is tested.
    const LogicalAst* node = this;
    while (const auto* b = node->as_boost()) node = b->ast.get();
    const auto* c = node->as_clause();
    if (!c) return false;
    // An empty list yields true, so a caller that accepts empty trees must test for them first.
    // [(MustNot, a), (Should, [(MustNot, b)])] yields true; [(MustNot, a), (Should, b)] yields
    // false at b.
    for (const auto& [occur, child] : c->entries) {
        if (occur != Occur::MustNot && !child.is_only_excluding()) return false;
    }
    return true;
}

LogicalAst LogicalAst::simplify() && {
    auto* c = as_clause();
    if (!c) return std::move(*this);
    std::vector<std::pair<Occur, LogicalAst>> flat;
    flat.reserve(c->entries.size());
    for (auto& [occur, child] : c->entries) {
        LogicalAst s = std::move(child).simplify();
        auto* sc = s.as_clause();
        // MustNot lists stay nested because excluding the list [(MustNot, a)] is not the same as
        // excluding a. [(Should, [(Should, a), (Should, b)]), (Must, c)] becomes [(Should, a),
        // (Should, b), (Must, c)].
        const bool same_occurrence =
            sc && (occur == Occur::Should || occur == Occur::Must) &&
            std::all_of(sc->entries.begin(), sc->entries.end(),
                        [o = occur](const auto& e) { return e.first == o; });
        if (same_occurrence) {
            for (auto& e : sc->entries) flat.push_back(std::move(e));
        } else {
            flat.emplace_back(occur, std::move(s));
        }
    }
    return clause(std::move(flat));
}

std::optional<LogicalAst> LogicalAst::trim() && {
    auto* c = as_clause();
    if (!c) return std::move(*this);
    std::vector<std::pair<Occur, LogicalAst>> kept;
    kept.reserve(c->entries.size());
    for (auto& [occur, child] : c->entries) {
        // Children are trimmed before their list is judged, so [(Must, [(Should, [])])] loses the
        // inner lists first and then yields nothing itself.
        if (auto t = std::move(child).trim()) kept.emplace_back(occur, std::move(*t));
    }
    if (kept.empty()) return std::nullopt;
    return clause(std::move(kept));
}

namespace {

// The value is read only for the two bounded kinds; an unbounded end prints a star instead.
std::string lower_text(const RangeBound<Term>& b) {
    using K = RangeBound<Term>::Kind;
    if (b.kind == K::Included) return "[" + b.value->debug();
    if (b.kind == K::Excluded) return "{" + b.value->debug();
    return "(*";
}

std::string upper_text(const RangeBound<Term>& b) {
    using K = RangeBound<Term>::Kind;
    if (b.kind == K::Included) return b.value->debug() + "]";
    if (b.kind == K::Excluded) return b.value->debug() + "}";
    return "*)";
}

}  // namespace

std::string literal_debug(const LogicalLiteral& literal) {
    return std::visit(
        [](const auto& l) -> std::string {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, TermLiteral>) {
                return l.term.debug();
            } else if constexpr (std::is_same_v<L, PhraseLiteral>) {
                std::string out = "\"Phrase(";
                for (std::size_t i = 0; i < l.terms.size(); ++i) {
                    if (i) out += ", ";
                    out += fmt::format("{}: {}", l.terms[i].first, l.terms[i].second.debug());
                }
                out += ")";
                if (l.slop) out += fmt::format(" slop={}", l.slop);
                if (l.prefix) out += " prefix";
                return out + "\"";
            } else if constexpr (std::is_same_v<L, RangeLiteral>) {
                return "Range(" + lower_text(l.lower) + " TO " + upper_text(l.upper) + ")";
            } else if constexpr (std::is_same_v<L, SetLiteral>) {
                std::string out = "Set(";
                for (std::size_t i = 0; i < l.terms.size(); ++i) {
                    if (i) out += ", ";
                    out += l.terms[i].debug();
                }
                return out + ")";
            } else if constexpr (std::is_same_v<L, AllLiteral>) {
                return "All";
            } else {
                // The last branch takes the one remaining kind, the regex. A literal kind added to
                // the variant needs its own branch above.
                return fmt::format("Regex(field={}, /{}/)", l.field.field_id(), l.regex.pattern());
            }
        },
        literal);
}

std::string LogicalAst::debug() const {
    if (const auto* c = as_clause()) {
        std::string out = "[";
        for (std::size_t i = 0; i < c->entries.size(); ++i) {
            if (i) out += ", ";
            out += fmt::format("({}, {})", query_grammar::occur_name(c->entries[i].first),
                               c->entries[i].second.debug());
        }
        return out + "]";
    }
    if (const auto* b = as_boost()) return fmt::format("({})^{}", b->ast->debug(), b->factor);
    // Clauses and boosts are ruled out above, so as_leaf() finds the leaf alternative. A leaf that
    // was moved from holds a null pointer and must not be printed.
    return literal_debug(*as_leaf());
}

}  // namespace wendex::query_parser
