// The parser entry: a fresh runtime state per pass, the start rule, and the conversion of the
// state's failure record into a ParseError.
#include "query/vtql/parser/vtql_parser.hpp"

#include <algorithm>

#include "query/vtql/parser/grammar.hpp"
#include "query/vtql/parser/peg_state.hpp"

namespace vetchdb::query::vtql::parser {

namespace {

base::Result<ParseTree, ParseError> run(Rule start, std::string_view text, bool shortcuts,
                                        bool record_failures) {
    peg::State state(text, shortcuts, record_failures);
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

}  // namespace

base::Result<ParseTree, ParseError> VtqlParser::parse(Rule start, std::string_view text) {
    // A successful parse never reads the failure record, so the first pass keeps none; only a
    // failed one (other than too deep, which does not depend on the record) runs again to name
    // what was expected where.
    auto result = run(start, text, true, false);
    if (result || result.error().nesting_too_deep) return result;
    return run(start, text, true, true);
}

base::Result<ParseTree, ParseError> VtqlParser::parse_reference(Rule start, std::string_view text) {
    return run(start, text, false, true);
}

}  // namespace vetchdb::query::vtql::parser
