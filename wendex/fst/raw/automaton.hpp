// The automaton interface that filters FST streams, and the automata of this library:
// `AlwaysMatch` (the default of a stream) and `FstAutomaton` (an FstMap used as an automaton).
//
// An automaton is any type with a `State` type and the const operations
//   State start();                        the start state
//   bool  is_match(const State&);         the input read so far is accepted
//   bool  can_match(const State&);        some continuation may still be accepted
//   State accept(const State&, uint8_t);  the state after one more byte
// `can_match` must stay true for every state from which `is_match` can still be reached; a
// false answer lets a stream skip a whole subtree. Automata are held by value by the streams
// that use them, so heavy ones should be cheap handles (shared, immutable).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include "wendex/fst/raw/fst.hpp"

namespace wendex::fst {

template <class A>
concept Automaton = requires(const A& a, const typename A::State& s, std::uint8_t b) {
    { a.start() } -> std::convertible_to<typename A::State>;
    { a.is_match(s) } -> std::convertible_to<bool>;
    { a.can_match(s) } -> std::convertible_to<bool>;
    { a.accept(s, b) } -> std::convertible_to<typename A::State>;
};

struct AlwaysMatch {
    struct State {};
    State start() const { return {}; }
    bool is_match(const State&) const { return true; }
    bool can_match(const State&) const { return true; }
    State accept(const State&, std::uint8_t) const { return {}; }
};

// A term set's FST walked as an automaton: the state is the address of the set's node reached
// so far, nothing once the input left the set (or the set's bytes are damaged).
class FstAutomaton {
public:
    using State = std::optional<std::uint64_t>;

    explicit FstAutomaton(FstMap map) : map_(std::move(map)) {}

    State start() const {
        if (!map_.root()) return std::nullopt;
        return map_.root_addr();
    }
    bool is_match(const State& s) const {
        if (!s) return false;
        const auto node = map_.node(*s);
        return node && node->is_final();
    }
    bool can_match(const State& s) const { return s.has_value(); }
    State accept(const State& s, std::uint8_t b) const {
        if (!s || *s == 0) return std::nullopt;
        const auto node = map_.node(*s);
        if (!node) return std::nullopt;
        const auto i = node->find_input(b);
        if (!i) return std::nullopt;
        const auto tr = node->transition(*i);
        if (!tr) return std::nullopt;
        return tr->target;
    }

private:
    FstMap map_;
};

}  // namespace wendex::fst
