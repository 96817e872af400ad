// QuerySpec: the description of the query objects that a parse yields, one node per query the
// search side builds (term, fuzzy term, phrase, phrase prefix, range, term set, regex, all,
// empty, boolean and boost queries), with exactly the members those queries are constructed
// with. The query parser stops here; the search side turns a QuerySpec into runnable queries.
//
// Plain owned values, moved rather than copied; a regex node shares its compiled pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wendex/fst/regex/regex.hpp"
#include "wendex/query-grammar/user_input_ast.hpp"
#include "wendex/schema/schema.hpp"
#include "wendex/schema/term.hpp"

namespace wendex::query_parser {

struct QuerySpec;

struct EmptyQuerySpec {};
struct AllQuerySpec {};
struct TermQuerySpec {
    Term term;
    RecordOption record = RecordOption::WithFreqs;
};
struct FuzzyTermQuerySpec {
    Term term;
    std::uint8_t distance = 0;
    bool transposition_cost_one = false;
    bool prefix = false;
};
struct PhraseQuerySpec {
    std::vector<std::pair<std::size_t, Term>> terms;  // sorted by position (stable), >= 2
    Field field{0};
    std::uint32_t slop = 0;
};
struct PhrasePrefixQuerySpec {
    std::vector<std::pair<std::size_t, Term>> phrase_terms;  // sorted by position (stable)
    std::pair<std::size_t, Term> prefix;                     // the term of the last position
    Field field{0};
    std::uint32_t max_expansions = 50;
};
struct RangeQuerySpec {
    RangeBound<Term> lower;
    RangeBound<Term> upper;
};
struct TermSetQuerySpec {
    std::map<Field, std::vector<Term>> terms_map;  // each list sorted, without duplicates
};
struct RegexQuerySpec {
    fst::Regex regex;
    Field field{0};
};
struct BooleanQuerySpec {
    std::vector<std::pair<query_grammar::Occur, QuerySpec>> clauses;
    // 1 when the list is not empty and every clause is Should, else 0.
    std::uint32_t minimum_number_should_match = 0;
};
struct BoostQuerySpec {
    std::unique_ptr<QuerySpec> query;  // never null
    float factor = 1.0f;
};

struct QuerySpec {
    std::variant<EmptyQuerySpec, AllQuerySpec, TermQuerySpec, FuzzyTermQuerySpec, PhraseQuerySpec,
                 PhrasePrefixQuerySpec, RangeQuerySpec, TermSetQuerySpec, RegexQuerySpec,
                 BooleanQuerySpec, BoostQuerySpec>
        query;

    // Record-notation text, e.g.
    //   BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, "a"))), ...],
    //                  minimum_number_should_match: 1 }
    std::string debug() const;
};

}  // namespace wendex::query_parser
