// QuerySpec → SearchQuery.
#include "wendex/query/boolean_query/parsed_query.hpp"

#include "wendex/query/automaton_queries.hpp"
#include "wendex/query/boolean_query/boolean_query.hpp"
#include "wendex/query/phrase_prefix_query.hpp"
#include "wendex/query/phrase_query.hpp"
#include "wendex/query/range_query.hpp"
#include "wendex/query/term_query.hpp"

namespace wendex {

namespace {

using Built = WendexResult<std::unique_ptr<SearchQuery>>;

// Copies the pairs one by one through the iterators because the two vector types differ: each
// size_t offset widens to the 64-bit type the phrase queries take. Order and gaps survive, so
// offsets 0 and 2 stay 0 and 2.
std::vector<std::pair<std::uint64_t, Term>> with_offsets(const std::vector<std::pair<std::size_t, Term>>& terms) {
    return {terms.begin(), terms.end()};
}

// The kind opens the message: "Unbounded range" gives "Unbounded range queries are not supported".
Built unsupported(const char* kind) {
    return base::fail(WendexError::invalid_argument(std::string(kind) + " queries are not supported"));
}

}  // namespace

// Recurses through boolean and boost specs, so stack depth follows the nesting of the spec, and an
// error in a nested spec becomes the result of the whole call.
Built query_from_spec(const query_parser::QuerySpec& spec) {
    using namespace query_parser;
    return std::visit(
        [](const auto& q) -> Built {
            using T = std::decay_t<decltype(q)>;
            if constexpr (std::is_same_v<T, EmptyQuerySpec>) {
                return std::unique_ptr<SearchQuery>(std::make_unique<EmptyQuery>());
            } else if constexpr (std::is_same_v<T, AllQuerySpec>) {
                return std::unique_ptr<SearchQuery>(std::make_unique<AllQuery>());
            } else if constexpr (std::is_same_v<T, TermQuerySpec>) {
                return std::unique_ptr<SearchQuery>(std::make_unique<TermQuery>(q.term, q.record));
            } else if constexpr (std::is_same_v<T, RangeQuerySpec>) {
                // One bound is enough; only a range open at both ends is refused.
                if (!q.lower.value && !q.upper.value) return unsupported("Unbounded range");
                return std::unique_ptr<SearchQuery>(std::make_unique<RangeQuery>(q.lower, q.upper));
            } else if constexpr (std::is_same_v<T, BooleanQuerySpec>) {
                std::vector<BooleanQuery::Clause> clauses;
                for (const auto& [occur, sub] : q.clauses) {
                    // The cast goes by number, so the spec's values must keep to Should 0, Must 1,
                    // MustNot 2. A renumbering on either side would still compile and silently
                    // change what clauses mean.
                    clauses.emplace_back(static_cast<Occurrence>(occur), TRY(query_from_spec(sub)));
                }
                // Passes the minimum explicitly, so the constructor that derives it from the
                // clauses is bypassed: two Should clauses with minimum 0 keep 0, not 1.
                return std::unique_ptr<SearchQuery>(
                    std::make_unique<BooleanQuery>(std::move(clauses), q.minimum_number_should_match));
            } else if constexpr (std::is_same_v<T, BoostQuerySpec>) {
                auto inner = TRY(query_from_spec(*q.query));
                return std::unique_ptr<SearchQuery>(std::make_unique<BoostQuery>(std::move(inner), q.factor));
            } else if constexpr (std::is_same_v<T, FuzzyTermQuerySpec>) {
                return std::unique_ptr<SearchQuery>(
                    std::make_unique<FuzzyTermQuery>(q.term, q.distance, q.transposition_cost_one, q.prefix));
            } else if constexpr (std::is_same_v<T, PhraseQuerySpec>) {
                return std::unique_ptr<SearchQuery>(std::make_unique<PhraseQuery>(with_offsets(q.terms), q.slop));
            } else if constexpr (std::is_same_v<T, PhrasePrefixQuerySpec>) {
                // The prefix carries its own offset beside those of the phrase terms, and its pair
                // needs the same widening.
                return std::unique_ptr<SearchQuery>(std::make_unique<PhrasePrefixQuery>(
                    q.field, with_offsets(q.phrase_terms), std::pair<std::uint64_t, Term>(q.prefix.first, q.prefix.second),
                    q.max_expansions));
            } else if constexpr (std::is_same_v<T, TermSetQuerySpec>) {
                return std::unique_ptr<SearchQuery>(std::make_unique<TermSetQuery>(q.terms_map));
            } else {
                // Takes whatever type no branch above names. A new spec type needs its own branch
                // before this one; without it, it compiles only if it too has fitting regex and
                // field members.
                return std::unique_ptr<SearchQuery>(std::make_unique<RegexQuery>(q.regex, q.field));
            }
        },
        spec.query);
}

}  // namespace wendex
