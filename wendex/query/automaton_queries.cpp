// Fuzzy, regex and term-set queries and their automaton weights.
#include "wendex/query/automaton_queries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "wendex/fst/raw/builder.hpp"
#include "wendex/query/automaton_weight.hpp"
#include "wendex/query/boolean_query/boolean_query.hpp"

namespace wendex {

// Turns fuzzy, regex and term-set queries into weights that stream a term dictionary through an
// automaton, and computes the key range for such a stream. Fuzzy and regex queries give one
// AutomatonWeight on their field, while a term set builds an FST per field and joins the weights
// in a BooleanWeight. The fuzzy constructor checks nothing, so a bad distance or term surfaces as
// an error from weight(). The path prefix cut from a JSON term there comes back later through
// prefix_bounds, when the weight opens its stream.
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix) {
    std::vector<std::uint8_t> end(prefix.begin(), prefix.end());
    while (!end.empty() && end.back() == 0xFF) end.pop_back();
    if (end.empty()) return std::nullopt;
    // The last byte is not 0xFF here, so the increment cannot wrap to 0: bytes 01 02 FF become 01
    // 03.
    ++end.back();
    return end;
}

// The prefix is itself the smallest key starting with it, so the lower bound includes it. The end
// no longer starts with the prefix, so it is excluded.
std::pair<fst::Bound, fst::Bound> prefix_bounds(std::span<const std::uint8_t> prefix) {
    const auto end = prefix_end(prefix);
    return {fst::Bound::included(prefix), end ? fst::Bound::excluded(*end) : fst::Bound::unbounded()};
}

namespace {

WendexError string_term_required() {
    return WendexError::invalid_argument("The fuzzy term query requires a string term.");
}

// Only a view: the bytes must outlive the returned text.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string FuzzyTermQuery::debug() const {
    return fmt::format("FuzzyTermQuery {{ term: {}, distance: {}, transposition_cost_one: {}, prefix: {} }}",
                       term_.debug(), distance_, transposition_, prefix_);
}

WendexResult<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const ScoringMode&) const {
    // Checked before a builder is requested for this distance. The limit itself is allowed, which
    // is why the message names the limit plus one.
    if (distance_ > fst::kLevenshteinMaxDistance) {
        return base::fail(WendexError::invalid_argument(fmt::format(
            "Levenshtein distance of {} is not allowed. Choose a value less than {}", distance_,
            fst::kLevenshteinMaxDistance + 1)));
    }
    const fst::LevenshteinBuilder& builder = fst::levenshtein_builder(distance_, transposition_);
    // The first serialized byte is the type code. An unknown code gives no value, matches neither
    // branch below and ends in the string-term error.
    const auto code = value_type_from_code(term_.serialized()[0]);
    std::span<const std::uint8_t> text = term_.value_bytes();
    std::optional<std::vector<std::uint8_t>> path_prefix;
    if (code == ValueType::Str) {
        if (!base::is_valid_utf8(text)) return base::fail(string_term_required());
    } else if (code == ValueType::Json) {
        const auto path = term_.json_path();
        // The value holds the path, an end-of-path byte, a type code and then the text. For a path
        // of 3 bytes the type code is at index 4, so at least 5 bytes are needed; an empty text
        // passes.
        if (!path || text.size() < path->size() + 2) return base::fail(string_term_required());
        const std::uint8_t nested = text[path->size() + 1];
        if (value_type_from_code(nested) != ValueType::Str) {
            const auto found = value_type_from_code(nested);
            // An unknown type code has no name to print, so it gets the general message.
            if (!found) return base::fail(string_term_required());
            return base::fail(WendexError::invalid_argument(fmt::format(
                "The fuzzy term query requires a string path type for a json term. Found {}",
                value_type_name(*found))));
        }
        if (!base::is_valid_utf8(text)) {
            return base::fail(WendexError::invalid_argument("Failed to convert json term value bytes to utf8 string."));
        }
        // Keeps the path and its end byte but not the type code, 4 bytes for a 3-byte path. The
        // end byte keeps out longer paths that merely begin with this one.
        path_prefix.emplace(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(path->size() + 1));
    } else {
        return base::fail(string_term_required());
    }
    // For a JSON term the automaton is built from the whole value, path and type code included,
    // because it reads dictionary keys from their first byte. The path prefix limits the stream,
    // so edits cannot reach another path.
    auto dfa = prefix_ ? builder.build_prefix_dfa(as_text(text)) : builder.build_dfa(as_text(text));
    if (!dfa) return base::fail(WendexError::invalid_argument(dfa.error().message));
    return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight<fst::LevenshteinDfa>>(
        term_.field(), std::make_shared<const fst::LevenshteinDfa>(std::move(*dfa)), std::move(path_prefix)));
}

std::string RegexQuery::debug() const {
    return fmt::format("RegexQuery {{ regex: {}, field: {} }}", regex_->debug(), field_debug(field_));
}

// Has no failing case of its own: the regex arrives already built, and the weight takes another
// reference to it.
WendexResult<std::unique_ptr<Weight>> RegexQuery::weight(const ScoringMode&) const {
    return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight<fst::Regex>>(field_, regex_));
}

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
    for (Term& t : terms) terms_map_[t.field()].push_back(std::move(t));
    for (auto& [field, list] : terms_map_) {
        // std::unique drops only neighbouring repeats, so sorting must come first. weight() also
        // depends on this order when it feeds the FST builder.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
}

std::string TermSetQuery::debug() const {
    std::string out = "TermSetQuery { terms_map: {";
    bool first_field = true;
    for (const auto& [field, terms] : terms_map_) {
        out += first_field ? "" : ", ";
        first_field = false;
        out += field_debug(field) + ": [";
        for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? ", " : "") + terms[i].debug();
        out += "]";
    }
    return out + "} }";
}

WendexResult<std::unique_ptr<Weight>> TermSetQuery::weight(const ScoringMode& mode) const {
    std::vector<std::pair<Occurrence, std::unique_ptr<Weight>>> clauses;
    clauses.reserve(terms_map_.size());
    for (const auto& [field, terms] : terms_map_) {
        const FieldEntry& entry = mode.schema.field_entry(field);
        // One field that is not indexed fails the whole query, even if the others could be
        // searched.
        if (!entry.field_type.is_indexed()) {
            return base::fail(WendexError::schema_error("Field " + debug_quote(entry.name) + " is not indexed."));
        }
        fst::raw::Builder builder;
        for (const Term& t : terms) {
            // The key is the value bytes alone, as each field has its own FST. The stored 0 is a
            // filler: the weight only asks the automaton which keys it accepts.
            if (auto r = builder.insert(t.value_bytes(), 0); !r) {
                return base::fail(WendexError(IoError::custom(IoErrorKind::Other, r.error().to_string())));
            }
        }
        auto bytes = std::move(builder).finish();
        if (!bytes) return base::fail(WendexError(IoError::custom(IoErrorKind::Other, bytes.error().to_string())));
        auto map = fst::FstMap::open(OwnedBytes(std::move(*bytes)));
        if (!map) return base::fail(WendexError(IoError::custom(IoErrorKind::Other, map.error().to_string())));
        clauses.emplace_back(Occurrence::Should, std::make_unique<AutomatonWeight<fst::FstAutomaton>>(
                                                     field, std::make_shared<const fst::FstAutomaton>(std::move(*map))));
    }
    // A set without terms adds no clauses and still gives a weight, not an error.
    return std::unique_ptr<Weight>(std::make_unique<BooleanWeight>(std::move(clauses), 1, false));
}

}  // namespace wendex
