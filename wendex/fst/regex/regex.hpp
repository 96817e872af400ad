// Regex: a regular expression over whole terms compiled to a deterministic byte automaton,
// usable as the automaton of FST streams and term streamers (syntax: regex/SYNTAX.md).
//
// Building parses the pattern, compiles it to a program of byte instructions (at most 10 MiB
// counted as 24 bytes per instruction) and builds every state of the automaton by subset
// construction (at most 1000 states), so matching costs one table lookup per byte. The
// construction groups bytes that no instruction tells apart (byte classes) and distributes each
// state's instructions over the classes once, so its work is bounded by states x instructions
// rather than states x 256 x instructions.
//
// A Regex is an immutable, cheaply copied handle to shared state: build once per query and use
// it from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wendex::fst {

enum class RegexErrorKind : std::uint8_t {
    InvalidPattern,
    ProgramTooLarge,
    TooManyDfaStates,
    LazyRepetition,
    EmptyMatchOperator,
    ByteClass,
};

struct RegexError {
    RegexErrorKind kind;
    std::string message;  // display text
    const std::string& to_string() const { return message; }
};

struct RegexInstruction {
    enum class Op : std::uint8_t { Match, Jump, Split, Range };
    Op op = Op::Match;
    std::uint32_t a = 0;  // Jump target, Split first, Range low byte
    std::uint32_t b = 0;  // Split second, Range high byte
    friend bool operator==(const RegexInstruction&, const RegexInstruction&) = default;
    // "Match", "JUMP {}", "SPLIT {}, {}", "RANGE {:X}-{:X}"
    std::string to_string() const;
};

inline constexpr std::size_t kRegexSizeLimit = 10 * (1 << 20);
inline constexpr std::size_t kRegexInstructionSize = 24;
inline constexpr std::size_t kRegexStateLimit = 1000;

class Regex {
public:
    static base::Result<Regex, RegexError> compile(std::string_view pattern);
    // The work of every compile over the process's life, refused ones included: nodes of the
    // pattern compiled, and the automaton construction's instructions, targets, byte classes
    // and bytes visited and closure entries made. Its growth is checked, not its time.
    static std::uint64_t compile_steps();

    const std::string& pattern() const;
    const std::vector<RegexInstruction>& program() const;
    std::size_t num_states() const;
    // Whole-term match (for tests and diagnostics; streams use the automaton interface).
    bool matches(std::string_view term) const;
    // Diagnostic dump: "Regex(" quoted pattern ")", then one line per instruction ("003: SPLIT 1,
    // 4"), a line of twelve dashes, and per state "003" (" *" for a match state) followed by one
    // line per byte with a next state ("  61 => 004").
    std::string debug() const;

    // Automaton interface (wendex/fst/raw/automaton.hpp); nothing is the dead state.
    using State = std::optional<std::uint32_t>;
    State start() const { return 0u; }
    bool is_match(const State& s) const;
    bool can_match(const State& s) const { return s.has_value(); }
    State accept(const State& s, std::uint8_t b) const;

    struct Impl;

private:
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace wendex::fst
