// The syntax tree of a regular expression, as the parser hands it to the compiler
// (syntax accepted: SYNTAX.md beside this file).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wendex::fst::regex {

struct ScalarRange {
    char32_t lo;
    char32_t hi;
    friend bool operator==(const ScalarRange&, const ScalarRange&) = default;
};

struct Hir {
    enum class Kind : std::uint8_t {
        Empty,        // matches the empty string
        Literal,      // `literal`: UTF-8 bytes
        Class,        // `ranges`: sorted, disjoint, non-adjacent scalar ranges (maybe none)
        ClassBytes,   // a class produced with Unicode off
        Look,         // an assertion (^, $, \A, \z, \b, \B)
        Repetition,   // `min`, `max` (when `bounded`), `greedy`; one child
        Capture,      // one child
        Concat,       // children in order
        Alternation,  // children, first preferred
    };
    Kind kind = Kind::Empty;
    std::string literal;
    std::vector<ScalarRange> ranges;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    bool bounded = false;
    bool greedy = true;
    std::vector<std::unique_ptr<Hir>> children;
};

using HirPtr = std::unique_ptr<Hir>;

// Parses `pattern`; the error is the parser's message.
base::Result<HirPtr, std::string> parse(std::string_view pattern);

}  // namespace wendex::fst::regex
