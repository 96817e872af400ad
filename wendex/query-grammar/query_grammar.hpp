// The search-text grammar: `parse_query` turns one search text into a user query tree
// (user_input_ast.hpp) or fails. A failure carries no position and no message; the query parser
// reports it as a syntax error holding the whole text.
//
// The language in brief (keywords are case-sensitive; "blank" is space, tab, LF or CR):
//   clauses separated by blanks, optionally joined by "AND " / "OR " (AND binds tighter);
//   a clause is an optional sign ("+" must, "-" must not) then a leaf then an optional boost "^N";
//   leaves: "(" group ")", "*" (everything), "NOT " leaf, field:value literals, field:(group);
//   values: words, 'quoted' / "quoted" phrases with ~slop or * prefix, negative numbers,
//   >=x <=x >x <x comparisons, [a TO b} ranges, IN [a b] sets, field:* existence tests and
//   /regex/ patterns.
//
// Nesting of groups, negations and term groups is bounded by kMaxNestingDepth; deeper input
// fails the parse instead of exhausting the stack. The text is taken as UTF-8; a byte that does
// not start a valid UTF-8 sequence is read as a character of its own that belongs to no special
// class. `parse_query` is a pure function: any number of threads may call it at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "wendex/query-grammar/user_input_ast.hpp"

namespace wendex::query_grammar {

inline constexpr std::size_t kMaxNestingDepth = 100;

// The tree of the whole text, already rewritten, or nothing when the text does not parse. A text
// that is empty or holds blanks only gives the empty query (a clause list without entries).
std::optional<UserInputAst> parse_query(std::string_view text);

}  // namespace wendex::query_grammar
