// The parser entry: a fresh runtime state per pass, the start rule, and the conversion of the
// state's failure record into a ParseError.
#include "query/vtql/parser/vtql_parser.hpp"

#include <algorithm>

#include "query/vtql/parser/grammar.hpp"
#include "query/vtql/parser/peg_state.hpp"

namespace vetchdb::query::vtql::parser {

namespace {

// With `whole`, a match followed by more than whitespace and comments fails where that text
// starts, recorded as a failed EOI like a start rule that ends in EOI.
base::Result<ParseTree, ParseError> run(Rule start, std::string_view text, bool shortcuts,
                                        bool record_failures, bool whole = false) {
    peg::State state(text, shortcuts, record_failures);
    bool matched = grammar::run_rule(start, state);
    if (matched && whole) {
        state.skip();
        if (!state.at_end()) {
            grammar::run_rule(Rule::EOI, state);
            matched = false;
        }
    }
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

// A successful parse never reads the failure record, so the first pass keeps none; only a failed
// one (other than too deep, which does not depend on the record) runs again to name what was
// expected where.
base::Result<ParseTree, ParseError> parse_twice(Rule start, std::string_view text, bool whole) {
    auto result = run(start, text, true, false, whole);
    if (result || result.error().nesting_too_deep) return result;
    return run(start, text, true, true, whole);
}

}  // namespace

base::Result<ParseTree, ParseError> VtqlParser::parse(Rule start, std::string_view text) {
    return parse_twice(start, text, false);
}

base::Result<ParseTree, ParseError> VtqlParser::parse_whole(Rule start, std::string_view text) {
    return parse_twice(start, text, true);
}

base::Result<ParseTree, ParseError> VtqlParser::parse_reference(Rule start, std::string_view text) {
    return run(start, text, false, true);
}

}  // namespace vetchdb::query::vtql::parser
