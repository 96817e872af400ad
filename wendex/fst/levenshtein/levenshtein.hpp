// LevenshteinDfa: a deterministic byte automaton accepting the UTF-8 terms within an edit
// distance (0 to 2) of a query text, counted over characters; usable as the automaton of FST
// streams and term streamers. LevenshteinBuilder makes them for one (distance, transposition)
// pair; levenshtein_builder() hands out the six process-wide builders.
//
// Edits are insertions, deletions and substitutions of one character; with
// `transposition_cost_one` the swap of two adjacent characters is one edit as well (the optimal
// string alignment distance: a transposed pair is not edited again). A prefix automaton accepts
// every term that begins with a string within the distance of the text.
//
// Construction. A character-level state is the last row of the edit-distance table of the input
// read so far against every prefix of the text, each entry capped at distance + 1, plus (with
// transpositions) per text position the cost a transposition completed by the next character
// would give. Characters outside the text all act alike, so a state has one transition per
// distinct text character and one for "any other". The byte automaton follows these transitions
// through UTF-8: multi-byte sequences pass through intermediate states that accept nothing;
// bytes that cannot start or continue a UTF-8 sequence lead to the sink. The work is bounded:
// texts above kLevenshteinMaxTextChars characters and automata above kLevenshteinStateLimit
// byte states (each a row of 256 u32) are refused.
//
// Table: one row of 256 u32 per state, state 0 is the sink (never left, accepts nothing); per
// state its distance, exact (an accepting state: the term read so far is at that distance) or a
// lower bound (no term ending here is accepted).
//
// A LevenshteinDfa is an immutable, cheaply copied handle to shared tables: use it from any
// number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wendex::fst {

inline constexpr std::uint8_t kLevenshteinMaxDistance = 2;
inline constexpr std::size_t kLevenshteinStateLimit = 20'000;
inline constexpr std::size_t kLevenshteinMaxTextChars = 256;

struct LevenshteinDistance {
    enum class Kind : std::uint8_t { Exact, AtLeast };
    Kind kind = Kind::AtLeast;
    std::uint8_t value = 0;
    friend bool operator==(const LevenshteinDistance&, const LevenshteinDistance&) = default;
};

class LevenshteinDfa {
public:
    static constexpr std::uint32_t kSink = 0;

    std::uint32_t initial_state() const;
    std::size_t num_states() const;
    // The state after `byte` (kSink stays kSink).
    std::uint32_t transition(std::uint32_t state, std::uint8_t byte) const;
    LevenshteinDistance distance(std::uint32_t state) const;
    // The distance of a whole term: Exact when accepted, else a lower bound.
    LevenshteinDistance eval(std::string_view term) const;

    // Automaton interface (wendex/fst/raw/automaton.hpp).
    using State = std::uint32_t;
    State start() const { return initial_state(); }
    bool is_match(State s) const { return distance(s).kind == LevenshteinDistance::Kind::Exact; }
    bool can_match(State s) const { return s != kSink; }
    State accept(State s, std::uint8_t b) const { return transition(s, b); }

    struct Impl;

private:
    friend class LevenshteinBuilder;
    explicit LevenshteinDfa(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

struct LevenshteinError {
    std::string message;
    const std::string& to_string() const { return message; }
};

class LevenshteinBuilder {
public:
    // Precondition: distance <= kLevenshteinMaxDistance.
    LevenshteinBuilder(std::uint8_t distance, bool transposition_cost_one);

    std::uint8_t distance() const { return distance_; }
    bool transposition_cost_one() const { return transposition_; }
    // `text` must be valid UTF-8 (invalid bytes count as U+FFFD). Fails only for a text above
    // kLevenshteinMaxTextChars characters or an automaton above kLevenshteinStateLimit states.
    base::Result<LevenshteinDfa, LevenshteinError> build_dfa(std::string_view text) const;
    base::Result<LevenshteinDfa, LevenshteinError> build_prefix_dfa(std::string_view text) const;

private:
    base::Result<LevenshteinDfa, LevenshteinError> build(std::string_view text, bool prefix) const;
    std::uint8_t distance_;
    bool transposition_;
};

// The process-wide builder of (distance, transposition), made on first use and kept for the
// life of the process; every call with the same pair returns the same object. Thread-safe.
// Precondition: distance <= kLevenshteinMaxDistance.
const LevenshteinBuilder& levenshtein_builder(std::uint8_t distance, bool transposition_cost_one);

}  // namespace wendex::fst
