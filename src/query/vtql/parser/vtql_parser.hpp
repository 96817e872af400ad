// The VTQL parser entry: parses a text with one start rule of the grammar into a parse tree of
// rule-tagged spans, or reports the furthest failure as a ParseError.
//
// Thread safety: parse keeps no state between calls; any number of parses may run at once.
// The returned tree refers to `text`, which must outlive it.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "query/vtql/parser/parse_tree.hpp"
#include "query/vtql/parser/rule.hpp"

namespace vetchdb::query::vtql::parser {

class VtqlParser {
public:
    // Runs `start` at byte offset 0 of `text`. Only a start rule ending in EOI (such as
    // `statement`) must consume the whole text; `vm_assignment` and `vm_expression` succeed on
    // a leading part and ignore the rest. Input nested deeper than the parser follows fails
    // with a ParseError whose `nesting_too_deep` is set.
    static base::Result<ParseTree, ParseError> parse(Rule start, std::string_view text);

    // `parse`, but the text after the start rule's match may hold only whitespace and comments:
    // anything else fails there, EOI among the expected rules, so that no part of a path
    // program is dropped unread. The tree is `parse`'s (no EOI node is added).
    static base::Result<ParseTree, ParseError> parse_whole(Rule start, std::string_view text);

    // The same parse in one pass with the matching shortcuts off (every rule runs its matcher,
    // none is failed by a test of its first bytes or matched by a scanner) and failures
    // recorded all along: slower, the straightforward path that tests hold `parse` to. Its
    // trees and errors are `parse`'s.
    static base::Result<ParseTree, ParseError> parse_reference(Rule start, std::string_view text);
};

}  // namespace vetchdb::query::vtql::parser
