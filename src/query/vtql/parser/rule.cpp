// Names of the grammar's rules (the table behind rule_name and rule_by_name).
#include "query/vtql/parser/rule.hpp"

#include <array>

namespace vetchdb::query::vtql::parser {
namespace {

// Maps each rule id to its text and back through one table indexed by the numeric value of `Rule`.
// Entry i must therefore spell the enumerator with value i: `Rule::statement` is 5 and finds
// "statement" at index 5. A swapped pair would still compile and mislabel both rules; a missing
// entry would shift those after it and leave the last one an empty view, while one too many is a
// compile error.
constexpr std::array<std::string_view, kRuleCount> kRuleNames = {
    "EOI", "WHITESPACE", "COMMENT", "line_comment", "block_comment",
    "statement", "profile_stmt", "explain_stmt", "create_index_stmt", "index_type_keyword",
    "index_type_spec", "index_options", "index_option", "drop_index_stmt", "sketch_stmt",
    "commit_stmt", "delete_stmt", "update_stmt", "assignment_list", "assignment", "add_stmt",
    "query", "query_body", "find_clause", "distinct_kw", "projection_list",
    "projection", "from_clause", "pattern_list", "pattern", "node",
    "label_spec", "property_map", "property", "relationship", "arrow_with_spec",
    "arrow_left", "arrow_right", "arrow_pattern", "relationship_spec", "quantifier",
    "where_clause", "init_clause", "gather_clause", "return_clause", "group_clause",
    "having_clause", "expression_list", "order_clause", "order_item", "order_direction",
    "limit_clause", "time_clause", "export_clause", "export_format", "export_arrow",
    "export_csv", "export_json", "export_parquet", "export_options", "export_option",
    "expression", "or_expression", "and_expression", "or_op", "and_op",
    "or_kw", "and_kw", "comparison_expression", "comparison_op", "additive_expression",
    "add_op", "sub_op", "multiplicative_expression", "unary_expression", "neg_op",
    "primary_expression", "property_access", "function_call", "function_arg", "vm_assignment",
    "vm_expression", "vm_or_expression", "vm_and_expression", "vm_comparison_expression",
    "vm_additive_expression", "vm_multiplicative_expression", "mul_op", "div_op",
    "mod_op", "vm_unary_expression", "vm_not_kw", "vm_primary_expression",
    "value", "string", "double_quoted_string", "double_string_inner", "single_quoted_string",
    "single_string_inner",
    "number", "boolean", "null", "identifier", "identifier_char",
};

}  // namespace

std::string_view rule_name(Rule rule) noexcept {
    // There is no bounds check, so `rule` must be a declared enumerator (0 to 103). The view
    // refers to a string literal and stays valid for the whole run.
    return kRuleNames[static_cast<std::size_t>(rule)];
}

std::optional<Rule> rule_by_name(std::string_view name) noexcept {
    // A linear scan with exact, case-sensitive comparison: "query" gives id 21, "Query" gives
    // nullopt.
    for (std::size_t id = 0; id < kRuleCount; ++id) {
        // The cast is valid because the ids run from 0 without gaps.
        if (kRuleNames[id] == name) return static_cast<Rule>(id);
    }
    return std::nullopt;
}

}  // namespace vetchdb::query::vtql::parser
