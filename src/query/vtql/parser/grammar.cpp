// The VTQL grammar: one matching function per rule, transcribed one to one from the rule
// definitions (lexical layer, statements, queries and patterns, expressions and path-program
// expressions), over the runtime of peg_state.hpp.
//
// The order of alternatives in every choice is part of the language; so is the absence of
// word-boundary checks after keywords other than or, and and not.
//
// Shortcuts, each leaving exactly the trees and failure records the plain matcher leaves (the
// reference path, VtqlParser::parse_reference, runs the plain matchers; the differential test
// compares the two): RULE_LED rules fail by a test of their first byte, RULE_SCAN rules (the
// atomic lexical ones) are matched by a scanner, and RULE_PREDICTED rules fail where a scan
// shows their matcher cannot match.
#include "query/vtql/parser/grammar.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "query/vtql/parser/peg_state.hpp"

namespace vetchdb::query::vtql::parser::grammar {
namespace {

using peg::Any;
using peg::choice;
using peg::Key;
using peg::Lit;
using peg::opt;
using peg::plus;
using peg::Range;
using peg::seq;
using peg::Soi;
using peg::star;
using peg::State;

// Runs a matcher with implicit skipping switched off (the skip rules' own bodies).
template <class M>
auto atomically(M m) {
    return [=](State& s) { return s.atomic_scope(m); };
}

#define VTQL_RULES(X)                                                                     \
    X(EOI) X(WHITESPACE) X(COMMENT) X(line_comment) X(block_comment) X(statement)         \
    X(profile_stmt) X(explain_stmt) X(create_index_stmt) X(index_type_keyword)             \
    X(index_type_spec) X(index_options) X(index_option) X(drop_index_stmt) X(sketch_stmt)  \
    X(commit_stmt) X(delete_stmt) X(update_stmt) X(assignment_list) X(assignment)          \
    X(add_stmt) X(query) X(query_body) X(find_clause) X(distinct_kw) X(projection_list)    \
    X(projection) X(from_clause) X(pattern_list) X(pattern) X(node) X(label_spec)          \
    X(property_map) X(property) X(relationship) X(arrow_with_spec) X(arrow_left)           \
    X(arrow_right) X(arrow_pattern) X(relationship_spec) X(quantifier) X(where_clause)     \
    X(init_clause) X(gather_clause) X(return_clause) X(group_clause) X(having_clause)      \
    X(expression_list) X(order_clause) X(order_item) X(order_direction) X(limit_clause)    \
    X(time_clause) X(export_clause) X(export_format) X(export_arrow) X(export_csv)         \
    X(export_json) X(export_parquet) X(export_options) X(export_option) X(expression)      \
    X(or_expression) X(and_expression) X(or_op) X(and_op) X(or_kw) X(and_kw)               \
    X(comparison_expression) X(comparison_op) X(additive_expression) X(add_op) X(sub_op)   \
    X(multiplicative_expression) X(unary_expression) X(neg_op) X(primary_expression)       \
    X(property_access) X(function_call) X(function_arg) X(vm_assignment) X(vm_expression)  \
    X(vm_or_expression) X(vm_and_expression) X(vm_comparison_expression)                   \
    X(vm_additive_expression) X(vm_multiplicative_expression) X(mul_op) X(div_op)          \
    X(mod_op) X(vm_unary_expression) X(vm_not_kw) X(vm_primary_expression) X(value)        \
    X(string) X(double_quoted_string) X(double_string_inner) X(single_quoted_string)       \
    X(single_string_inner) X(number) X(boolean) X(null) X(identifier) X(identifier_char)

#define VTQL_DECLARE(name) bool r_##name(State& s);
VTQL_RULES(VTQL_DECLARE)
#undef VTQL_DECLARE

// Defines rule `name` with the matcher `body`; the kind comes from the rule table.
#define RULE(name, ...)                                                                   \
    bool r_##name(State& s) {                                                            \
        return s.rule(Rule::name, rule_kind(Rule::name), __VA_ARGS__);                   \
    }

// Defines rule `name`, which can only start with a byte of `first`, with the matcher `body`
// (see State::rule_led for what such a rule must satisfy).
#define RULE_LED(name, first, ...)                                                        \
    bool r_##name(State& s) {                                                            \
        static constexpr peg::ByteSet kFirst{first};                                     \
        return s.rule_led(Rule::name, rule_kind(Rule::name), kFirst, __VA_ARGS__);       \
    }

// Defines atomic rule `name` with the matcher `body`, run by `scan` (see State::rule_scan).
#define RULE_SCAN(name, scan, ...)                                                        \
    bool r_##name(State& s) {                                                            \
        static_assert(rule_kind(Rule::name) == RuleKind::Atomic);                        \
        return s.rule_scan(Rule::name, scan, __VA_ARGS__);                               \
    }

// ---- scanners: each returns the end of the text its rule's matcher matches at `pos`, or
// npos where the matcher fails ----

constexpr std::size_t kNoMatch = std::string_view::npos;

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_identifier_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// identifier: a letter, then letters, digits and "_".
std::size_t scan_identifier(std::string_view in, std::size_t pos) {
    if (pos >= in.size() || !is_letter(in[pos])) return kNoMatch;
    ++pos;
    while (pos < in.size() && is_identifier_char(in[pos])) ++pos;
    return pos;
}

// number: an optional "-", digits, and "." with digits if a digit follows the ".".
std::size_t scan_number(std::string_view in, std::size_t pos) {
    if (pos < in.size() && in[pos] == '-') ++pos;
    if (pos >= in.size() || !is_digit(in[pos])) return kNoMatch;
    while (pos < in.size() && is_digit(in[pos])) ++pos;
    if (pos + 1 < in.size() && in[pos] == '.' && is_digit(in[pos + 1])) {
        pos += 2;
        while (pos < in.size() && is_digit(in[pos])) ++pos;
    }
    return pos;
}

// A string delimited by `quote`: characters other than the quote and "\" (one UTF-8
// sequence each, by its lead byte, as the any-character matcher takes them), and the escapes
// of the quote, "\", n, r and t.
std::size_t scan_quoted(std::string_view in, std::size_t pos, char quote) {
    if (pos >= in.size() || in[pos] != quote) return kNoMatch;
    ++pos;
    while (pos < in.size()) {
        const char c = in[pos];
        if (c == quote) return pos + 1;
        if (c == '\\') {
            if (pos + 1 >= in.size()) return kNoMatch;
            const char e = in[pos + 1];
            if (e != quote && e != '\\' && e != 'n' && e != 'r' && e != 't') return kNoMatch;
            pos += 2;
            continue;
        }
        pos += std::min(peg::utf8_sequence_length(static_cast<unsigned char>(c)), in.size() - pos);
    }
    return kNoMatch;
}

std::size_t scan_string(std::string_view in, std::size_t pos) {
    const std::size_t end = scan_quoted(in, pos, '"');
    return end != kNoMatch ? end : scan_quoted(in, pos, '\'');
}

// ---- predictions (see State::rule_predicted) ----

// value fails, recording itself (its four alternatives record four entries), exactly when none
// of the alternatives matches.
std::optional<Rule> predict_value(const State& s) {
    const std::size_t pos = s.pos();
    if (scan_string(s.input(), pos) != kNoMatch || scan_number(s.input(), pos) != kNoMatch ||
        s.matches_ci(pos, "true") || s.matches_ci(pos, "false") || s.matches_ci(pos, "null")) {
        return std::nullopt;
    }
    return Rule::value;
}

// function_call fails where no identifier starts (recording only the identifier's failure) and
// where no "(" follows the identifier and the skip after it (recording itself).
std::optional<Rule> predict_function_call(const State& s) {
    const std::size_t end = scan_identifier(s.input(), s.pos());
    if (end == kNoMatch) return Rule::identifier;
    const std::size_t next = s.after_skip(end);
    if (next < s.input().size() && s.input()[next] == '(') return std::nullopt;
    return Rule::function_call;
}

// The silent or_op and and_op fail where their keyword rule does (recording that rule): where
// the keyword is missing or an identifier character follows it.
bool keyword_fails(const State& s, std::string_view lower) {
    if (!s.matches_ci(s.pos(), lower)) return true;
    const std::size_t next = s.pos() + lower.size();
    return next < s.input().size() && is_identifier_char(s.input()[next]);
}

std::optional<Rule> predict_or_op(const State& s) {
    return keyword_fails(s, "or") ? std::optional<Rule>(Rule::or_kw) : std::nullopt;
}

std::optional<Rule> predict_and_op(const State& s) {
    return keyword_fails(s, "and") ? std::optional<Rule>(Rule::and_kw) : std::nullopt;
}

// Defines rule `name` with the matcher `body`, failed without running it where `predict` says
// (see State::rule_predicted).
#define RULE_PREDICTED(name, predict, ...)                                                \
    bool r_##name(State& s) {                                                            \
        return s.rule_predicted(Rule::name, rule_kind(Rule::name), predict, __VA_ARGS__); \
    }

// ---- lexical layer ----

RULE(EOI, [](State& st) { return st.at_end(); })
RULE(WHITESPACE, choice(Lit{" "}, Lit{"\t"}, Lit{"\n"}, Lit{"\r"}))
RULE(COMMENT, atomically(choice(r_line_comment, r_block_comment)))
RULE(line_comment, atomically(seq(Lit{"//"}, star(seq(peg::not_ahead(Lit{"\n"}), Any{})))))
RULE(block_comment,
     atomically(seq(Lit{"/*"}, star(seq(peg::not_ahead(Lit{"*/"}), Any{})), Lit{"*/"})))

RULE_PREDICTED(value, predict_value, choice(r_string, r_number, r_boolean, r_null))
RULE_SCAN(string, scan_string, choice(r_double_quoted_string, r_single_quoted_string))
RULE_LED(double_quoted_string, "\"", seq(Lit{"\""}, r_double_string_inner, Lit{"\""}))
RULE(double_string_inner,
     star(choice(seq(peg::not_ahead(choice(Lit{"\""}, Lit{"\\"})), Any{}),
                 seq(Lit{"\\"}, choice(Lit{"\""}, Lit{"\\"}, Lit{"n"}, Lit{"r"}, Lit{"t"})))))
RULE_LED(single_quoted_string, "'", seq(Lit{"'"}, r_single_string_inner, Lit{"'"}))
RULE(single_string_inner,
     star(choice(seq(peg::not_ahead(choice(Lit{"'"}, Lit{"\\"})), Any{}),
                 seq(Lit{"\\"}, choice(Lit{"'"}, Lit{"\\"}, Lit{"n"}, Lit{"r"}, Lit{"t"})))))
RULE_SCAN(number, scan_number,
          seq(opt(Lit{"-"}), plus(Range{'0', '9'}), opt(seq(Lit{"."}, plus(Range{'0', '9'})))))
RULE_LED(boolean, "tTfF", choice(Key{"true"}, Key{"false"}))
RULE_LED(null, "nN", Key{"null"})
RULE_SCAN(identifier, scan_identifier,
          seq(choice(Range{'a', 'z'}, Range{'A', 'Z'}), star(r_identifier_char)))
RULE(identifier_char, choice(Range{'a', 'z'}, Range{'A', 'Z'}, Range{'0', '9'}, Lit{"_"}))

// ---- statements ----

RULE(statement,
     seq(Soi{},
         choice(r_profile_stmt, r_explain_stmt, r_create_index_stmt, r_drop_index_stmt,
                r_sketch_stmt, r_commit_stmt, r_delete_stmt, r_update_stmt, r_add_stmt, r_query),
         r_EOI))
RULE_LED(profile_stmt, "pP", seq(Key{"profile"}, r_query))
RULE_LED(explain_stmt, "eE", seq(Key{"explain"}, r_query))
RULE_LED(create_index_stmt, "cC",
     seq(Key{"create"}, Key{"index"}, Key{"on"}, r_identifier, Lit{"("}, r_identifier, Lit{")"},
         opt(r_index_type_spec), opt(r_index_options)))
RULE_LED(index_type_keyword, "hHbBfFtT", choice(Key{"hash"}, Key{"btree"}, Key{"fulltext"}, Key{"taxonomy"}))
RULE_LED(index_type_spec, "tT", seq(Key{"type"}, r_index_type_keyword))
RULE_LED(index_options, "wW",
     seq(Key{"with"}, Lit{"("}, r_index_option, star(seq(Lit{","}, r_index_option)), Lit{")"}))
RULE(index_option, seq(r_identifier, Lit{"="}, choice(r_string, r_boolean)))
RULE_LED(drop_index_stmt, "dD", seq(Key{"drop"}, Key{"index"}, r_identifier))
RULE_LED(sketch_stmt, "sS",
     seq(Key{"sketch"}, r_identifier, Lit{"="},
         choice(r_delete_stmt, r_update_stmt, r_add_stmt, r_query)))
RULE_LED(commit_stmt, "cC", seq(Key{"commit"}, r_identifier))
RULE_LED(delete_stmt, "dD", seq(Key{"delete"}, r_pattern, opt(r_where_clause), opt(r_limit_clause)))
RULE_LED(update_stmt, "uU",
     seq(Key{"update"}, r_pattern, Key{"set"}, r_assignment_list, opt(r_where_clause),
         opt(r_limit_clause)))
RULE(assignment_list, seq(r_assignment, star(seq(Lit{","}, r_assignment))))
RULE(assignment, seq(r_identifier, Lit{"."}, r_identifier, Lit{"="}, r_expression))
RULE_LED(add_stmt, "aA", seq(Key{"add"}, r_pattern))

// ---- queries, clauses and patterns ----

RULE(query, r_query_body)
RULE(query_body,
     seq(r_find_clause, r_from_clause, opt(r_where_clause), star(r_init_clause),
         star(r_gather_clause), opt(r_return_clause), opt(r_group_clause), opt(r_having_clause),
         opt(r_order_clause), opt(r_limit_clause), opt(r_time_clause), opt(r_export_clause)))
RULE_LED(find_clause, "fF", seq(Key{"find"}, opt(r_distinct_kw), r_projection_list))
RULE_LED(distinct_kw, "dD", Key{"distinct"})
RULE(projection_list, choice(Lit{"*"}, seq(r_projection, star(seq(Lit{","}, r_projection)))))
RULE(projection, seq(r_expression, opt(seq(Key{"as"}, r_identifier))))
RULE_LED(from_clause, "fF", seq(Key{"from"}, r_pattern_list))
RULE(pattern_list, seq(r_pattern, star(seq(Lit{","}, r_pattern))))
RULE(pattern, seq(r_node, star(seq(r_relationship, r_node))))
RULE_LED(node, "(", seq(Lit{"("}, opt(r_identifier), opt(r_label_spec), opt(r_property_map), Lit{")"}))
RULE_LED(label_spec, ":", seq(Lit{":"}, r_identifier))
RULE_LED(property_map, "{",
     seq(Lit{"{"}, opt(seq(r_property, star(seq(Lit{","}, r_property)))), Lit{"}"}))
RULE(property, seq(r_identifier, Lit{":"}, r_value))
RULE_LED(relationship, "-<", choice(r_arrow_with_spec, r_arrow_pattern))
RULE(arrow_with_spec,
     seq(r_arrow_left, Lit{"["}, opt(r_relationship_spec), Lit{"]"}, r_arrow_right,
         opt(r_quantifier)))
RULE_LED(arrow_left, "-<", choice(Lit{"->"}, Lit{"<-"}, Lit{"-"}))
RULE_LED(arrow_right, "<-", choice(Lit{"<-"}, Lit{"->"}, Lit{"-"}))
RULE_LED(arrow_pattern, "<-", choice(Lit{"<->"}, Lit{"->"}, Lit{"<-"}, Lit{"--"}))
RULE(relationship_spec,
     choice(seq(r_identifier, opt(seq(Lit{":"}, r_identifier)), opt(r_property_map)),
            seq(Lit{":"}, r_identifier, opt(r_property_map))))
RULE_LED(quantifier, "{", seq(Lit{"{"}, r_number, opt(seq(Lit{","}, opt(r_number))), Lit{"}"}))
RULE_LED(where_clause, "wW", seq(Key{"where"}, r_expression))
RULE_LED(init_clause, "iI", seq(Key{"init"}, r_string))
RULE_LED(gather_clause, "gG", seq(Key{"gather"}, r_string))
RULE_LED(return_clause, "rR", seq(Key{"return"}, r_string))
RULE_LED(group_clause, "gG", seq(Key{"group"}, Key{"by"}, r_expression_list))
RULE_LED(having_clause, "hH", seq(Key{"having"}, r_expression))
RULE(expression_list, seq(r_expression, star(seq(Lit{","}, r_expression))))
RULE_LED(order_clause, "oO",
     seq(Key{"order"}, Key{"by"}, r_order_item, star(seq(Lit{","}, r_order_item))))
RULE(order_item, seq(r_expression, opt(r_order_direction)))
RULE_LED(order_direction, "aAdD", choice(Key{"asc"}, Key{"desc"}))
RULE_LED(limit_clause, "lL", seq(Key{"limit"}, r_number, opt(seq(Key{"offset"}, r_number))))
RULE_LED(time_clause, "aA", seq(Key{"at"}, Key{"timestamp"}, r_number))
RULE_LED(export_clause, "eE", seq(Key{"export"}, r_export_format, opt(r_export_options)))
RULE(export_format, choice(r_export_arrow, r_export_csv, r_export_json, r_export_parquet))
RULE_LED(export_arrow, "aA", Key{"arrow"})
RULE_LED(export_csv, "cC", Key{"csv"})
RULE_LED(export_json, "jJ", Key{"json"})
RULE_LED(export_parquet, "pP", seq(Key{"parquet"}, r_string))
RULE_LED(export_options, "wW", seq(Key{"with"}, r_export_option, star(seq(Lit{","}, r_export_option))))
RULE(export_option, seq(r_identifier, Lit{"="}, r_value))

// ---- query expressions ----

RULE(expression, r_or_expression)
RULE(or_expression, seq(r_and_expression, star(seq(r_or_op, r_and_expression))))
RULE(and_expression, seq(r_comparison_expression, star(seq(r_and_op, r_comparison_expression))))
RULE_PREDICTED(or_op, predict_or_op, r_or_kw)
RULE_PREDICTED(and_op, predict_and_op, r_and_kw)
RULE_LED(or_kw, "oO", seq(Key{"or"}, peg::not_ahead(r_identifier_char)))
RULE_LED(and_kw, "aA", seq(Key{"and"}, peg::not_ahead(r_identifier_char)))
RULE(comparison_expression,
     seq(r_additive_expression, opt(seq(r_comparison_op, r_additive_expression))))
RULE_LED(comparison_op, "=!<>",
     choice(Lit{"="}, Lit{"!="}, Lit{"<="}, Lit{">="}, Lit{"<"}, Lit{">"}))
RULE(additive_expression,
     seq(r_multiplicative_expression,
         star(seq(choice(r_add_op, r_sub_op), r_multiplicative_expression))))
RULE_LED(add_op, "+", Lit{"+"})
RULE_LED(sub_op, "-", Lit{"-"})
RULE(multiplicative_expression,
     seq(r_unary_expression,
         star(seq(choice(Lit{"*"}, Lit{"/"}, Lit{"%"}), r_unary_expression))))
RULE(unary_expression, seq(opt(choice(Lit{"!"}, r_neg_op)), r_primary_expression))
RULE_LED(neg_op, "-", Lit{"-"})
RULE(primary_expression,
     choice(r_function_call, r_value, r_property_access, seq(Lit{"("}, r_expression, Lit{")"})))
RULE(property_access, seq(r_identifier, star(seq(Lit{"."}, r_identifier))))
RULE_PREDICTED(function_call, predict_function_call,
     seq(r_identifier, Lit{"("}, opt(seq(r_function_arg, star(seq(Lit{","}, r_function_arg)))),
         Lit{")"}))
RULE(function_arg, choice(Lit{"*"}, r_expression))

// ---- path-program expressions ----

RULE(vm_assignment, seq(r_identifier, Lit{"="}, r_vm_expression))
RULE(vm_expression, r_vm_or_expression)
RULE(vm_or_expression, seq(r_vm_and_expression, star(seq(r_or_op, r_vm_and_expression))))
RULE(vm_and_expression,
     seq(r_vm_comparison_expression, star(seq(r_and_op, r_vm_comparison_expression))))
RULE(vm_comparison_expression,
     seq(r_vm_additive_expression, opt(seq(r_comparison_op, r_vm_additive_expression))))
RULE(vm_additive_expression,
     seq(r_vm_multiplicative_expression,
         star(seq(choice(r_add_op, r_sub_op), r_vm_multiplicative_expression))))
RULE(vm_multiplicative_expression,
     seq(r_vm_unary_expression,
         star(seq(choice(r_mul_op, r_div_op, r_mod_op), r_vm_unary_expression))))
RULE_LED(mul_op, "*", Lit{"*"})
RULE_LED(div_op, "/", Lit{"/"})
RULE_LED(mod_op, "%", Lit{"%"})
RULE(vm_unary_expression,
     choice(seq(r_vm_not_kw, r_vm_unary_expression), seq(Lit{"!"}, r_vm_unary_expression),
            seq(r_neg_op, r_vm_unary_expression), r_vm_primary_expression))
RULE_LED(vm_not_kw, "nN", seq(Key{"not"}, peg::not_ahead(r_identifier_char)))
RULE(vm_primary_expression,
     choice(r_value, r_property_access, seq(Lit{"("}, r_vm_expression, Lit{")"})))

#undef RULE
#undef RULE_LED
#undef RULE_SCAN
#undef RULE_PREDICTED

constexpr std::array<bool (*)(State&), kRuleCount> kRuleFunctions = {
#define VTQL_ENTRY(name) &r_##name,
    VTQL_RULES(VTQL_ENTRY)
#undef VTQL_ENTRY
};

#define VTQL_ID(name) Rule::name,
constexpr std::array<Rule, kRuleCount> kRuleOrder = {VTQL_RULES(VTQL_ID)};
#undef VTQL_ID
static_assert([] {
    for (std::size_t i = 0; i < kRuleCount; ++i) {
        if (static_cast<std::size_t>(kRuleOrder[i]) != i) return false;
    }
    return true;
}(), "the rule function table must follow the rule ids");

}  // namespace

bool run_rule(Rule rule, State& state) {
    return kRuleFunctions[static_cast<std::size_t>(rule)](state);
}

}  // namespace vetchdb::query::vtql::parser::grammar
