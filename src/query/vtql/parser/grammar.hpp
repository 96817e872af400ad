// Entry into the grammar's rule functions (internal to the parser library).
#pragma once

#include "query/vtql/parser/rule.hpp"

namespace vetchdb::query::vtql::parser {
namespace peg {
class State;
}

namespace grammar {

// Runs rule `rule` at the state's current position, as the rule's own function does when the
// grammar reaches it.
bool run_rule(Rule rule, peg::State& state);

}  // namespace grammar
}  // namespace vetchdb::query::vtql::parser
