// The queries whose weight is an AutomatonWeight: FuzzyTermQuery (terms within a Levenshtein
// distance of a term's text, optionally as a prefix), RegexQuery (terms a regular expression
// matches as a whole) and TermSetQuery (any of a list of terms, over one or several fields).
//
// Every match scores the boost, never BM25. A term set over several fields is a boolean weight
// without scoring over one automaton weight per field: one hit per document, score 1.0.
// Query objects are immutable and may be shared by threads; the compiled regex is shared by
// reference count with every weight built from it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wendex/fst/levenshtein/levenshtein.hpp"
#include "wendex/fst/regex/regex.hpp"
#include "wendex/query/search_query.hpp"
#include "wendex/schema/term.hpp"

namespace wendex {

class FuzzyTermQuery final : public SearchQuery {
public:
    FuzzyTermQuery(Term term, std::uint8_t distance, bool transposition_cost_one, bool prefix = false)
        : term_(std::move(term)), distance_(distance), transposition_(transposition_cost_one), prefix_(prefix) {}

    std::unique_ptr<SearchQuery> clone_query() const override { return std::make_unique<FuzzyTermQuery>(*this); }
    // "FuzzyTermQuery { term: Term(...), distance: 1, transposition_cost_one: true, prefix: false }".
    std::string debug() const override;
    // InvalidArgument errors: "Levenshtein distance of {} is not allowed. Choose a value less than
    // 3"; "The fuzzy term query requires a string term."; for a JSON term "The fuzzy term query
    // requires a string path type for a json term. Found {type}" and "Failed to convert json term
    // value bytes to utf8 string."; a text too long for the automaton's state limit.
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
    void visit_terms(const std::function<void(const Term&, bool)>&) const override {}

private:
    Term term_;
    std::uint8_t distance_;
    bool transposition_;
    bool prefix_;
};

class RegexQuery final : public SearchQuery {
public:
    RegexQuery(fst::Regex regex, Field field) : regex_(std::make_shared<const fst::Regex>(std::move(regex))), field_(field) {}

    std::unique_ptr<SearchQuery> clone_query() const override { return std::make_unique<RegexQuery>(*this); }
    // "RegexQuery { regex: <the regex's debug text>, field: Field(0) }".
    std::string debug() const override;
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
    void visit_terms(const std::function<void(const Term&, bool)>&) const override {}

private:
    std::shared_ptr<const fst::Regex> regex_;
    Field field_;
};

class TermSetQuery final : public SearchQuery {
public:
    // Groups the terms by field, each list sorted by term bytes without duplicates.
    explicit TermSetQuery(std::vector<Term> terms);
    // Precondition: each list is sorted and free of duplicates.
    explicit TermSetQuery(std::map<Field, std::vector<Term>> terms_map) : terms_map_(std::move(terms_map)) {}

    std::unique_ptr<SearchQuery> clone_query() const override { return std::make_unique<TermSetQuery>(terms_map_); }
    // "TermSetQuery { terms_map: {Field(0): [Term(...), ...]} }".
    std::string debug() const override;
    // SchemaError "Field \"name\" is not indexed." for a field without an inverted index; the
    // FST builder's refusal of an unordered list (terms of mixed types) is an IoError.
    WendexResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
    void visit_terms(const std::function<void(const Term&, bool)>& visitor) const override {
        for (const auto& [field, terms] : terms_map_) {
            for (const Term& t : terms) visitor(t, false);
        }
    }

private:
    std::map<Field, std::vector<Term>> terms_map_;
};

}  // namespace wendex
