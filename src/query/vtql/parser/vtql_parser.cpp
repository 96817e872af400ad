// The parser entry: one fresh runtime state per call, the start rule, and the conversion of
// the state's failure record into a ParseError.
#include "query/vtql/parser/vtql_parser.hpp"

#include <algorithm>

#include "query/vtql/parser/grammar.hpp"
#include "query/vtql/parser/peg_state.hpp"

namespace vetchdb::query::vtql::parser {

base::Result<ParseTree, ParseError> VtqlParser::parse(Rule start, std::string_view text) {
    peg::State state(text);
    const bool matched = grammar::run_rule(start, state);
    if (state.depth_exceeded()) {
        ParseError error = ParseError::at(text, state.depth_error_pos(), {});
        error.nesting_too_deep = true;
        return base::fail(std::move(error));
    }
    if (!matched) {
        std::vector<Rule> expected = state.take_attempts();
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        return base::fail(ParseError::at(text, state.attempt_pos(), std::move(expected)));
    }
    return ParseTree(text, state.take_nodes());
}

}  // namespace vetchdb::query::vtql::parser
