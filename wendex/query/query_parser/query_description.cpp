// Debug text of query descriptions.
#include "wendex/query/query_parser/query_description.hpp"

#include <fmt/format.h>

namespace wendex::query_parser {
namespace {

// Renders a query description as one line of text by visiting its variant and recursing through
// the clauses of boolean queries and the inner query of boosts. Small helpers write the position
// and term pairs of phrases and the ends of ranges. The output depends only on the values held,
// and term sets are walked in the order of their map, so equal descriptions give equal text.
std::string pairs_text(const std::vector<std::pair<std::size_t, Term>>& terms) {
    std::string out = "[";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", terms[i].first, terms[i].second.debug());
    }
    return out + "]";
}

// The kind is tested before the value is read, since an unbounded end has no value to print.
std::string bound_text(const RangeBound<Term>& b) {
    using K = RangeBound<Term>::Kind;
    if (b.kind == K::Included) return "Included(" + b.value->debug() + ")";
    if (b.kind == K::Excluded) return "Excluded(" + b.value->debug() + ")";
    return "Unbounded";
}

}  // namespace

std::string QuerySpec::debug() const {
    return std::visit(
        [](const auto& q) -> std::string {
            using Q = std::decay_t<decltype(q)>;
            if constexpr (std::is_same_v<Q, EmptyQuerySpec>) {
                return "EmptyQuery";
            } else if constexpr (std::is_same_v<Q, AllQuerySpec>) {
                return "AllQuery";
            } else if constexpr (std::is_same_v<Q, TermQuerySpec>) {
                // The record option of the term query is not part of the text, so two descriptions
                // that differ only there print alike.
                return fmt::format("TermQuery({})", q.term.debug());
            } else if constexpr (std::is_same_v<Q, FuzzyTermQuerySpec>) {
                // Doubled braces are how fmt writes one literal brace; a single one would open a
                // placeholder.
                return fmt::format(
                    "FuzzyTermQuery {{ term: {}, distance: {}, transposition_cost_one: {}, "
                    "prefix: {} }}",
                    q.term.debug(), q.distance, q.transposition_cost_one, q.prefix);
            } else if constexpr (std::is_same_v<Q, PhraseQuerySpec>) {
                return fmt::format("PhraseQuery {{ field: {}, phrase_terms: {}, slop: {} }}",
                                   q.field.field_id(), pairs_text(q.terms), q.slop);
            } else if constexpr (std::is_same_v<Q, PhrasePrefixQuerySpec>) {
                return fmt::format(
                    "PhrasePrefixQuery {{ field: {}, phrase_terms: {}, prefix: ({}, {}), "
                    "max_expansions: {} }}",
                    q.field.field_id(), pairs_text(q.phrase_terms), q.prefix.first,
                    q.prefix.second.debug(), q.max_expansions);
            } else if constexpr (std::is_same_v<Q, RangeQuerySpec>) {
                return fmt::format("RangeQuery {{ lower: {}, upper: {} }}", bound_text(q.lower),
                                   bound_text(q.upper));
            } else if constexpr (std::is_same_v<Q, TermSetQuerySpec>) {
                // This string is appended without fmt, so its brace is single. With no fields the
                // result is "TermSetQuery { }"; with two it reads like "TermSetQuery { 0: [...],
                // 1: [...] }".
                std::string out = "TermSetQuery {";
                bool first = true;
                for (const auto& [field, terms] : q.terms_map) {
                    // The map has no index to test, so a flag picks the space before the first
                    // field and the comma before later ones.
                    out += first ? " " : ", ";
                    first = false;
                    out += fmt::format("{}: [", field.field_id());
                    for (std::size_t i = 0; i < terms.size(); ++i) {
                        if (i) out += ", ";
                        out += terms[i].debug();
                    }
                    out += "]";
                }
                return out + " }";
            } else if constexpr (std::is_same_v<Q, RegexQuerySpec>) {
                return fmt::format("RegexQuery {{ field: {}, pattern: /{}/ }}", q.field.field_id(),
                                   q.regex.pattern());
            } else if constexpr (std::is_same_v<Q, BooleanQuerySpec>) {
                std::string out = "BooleanQuery { subqueries: [";
                for (std::size_t i = 0; i < q.clauses.size(); ++i) {
                    if (i) out += ", ";
                    out += fmt::format("({}, {})", query_grammar::occur_name(q.clauses[i].first),
                                       q.clauses[i].second.debug());
                }
                // Only the tail goes through fmt, hence the doubled brace here and the single one
                // in the opening text.
                return out + fmt::format("], minimum_number_should_match: {} }}",
                                         q.minimum_number_should_match);
            } else {
                // The last branch takes the one remaining kind, the boost, whose inner query must
                // not be null.
                return fmt::format("BoostQuery({}, {})", q.query->debug(), q.factor);
            }
        },
        query);
}

}  // namespace wendex::query_parser
