// The VTQL grammar's rule set: the 104 rules, their names as error messages print them, and
// their kinds (normal, silent, atomic).
//
// The numeric order of `Rule` is significant: a parse error lists its expected rules in
// ascending id order, so the ids must never be renumbered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vetchdb::query::vtql::parser {

enum class Rule : std::uint8_t {
    EOI = 0,
    WHITESPACE,
    COMMENT,
    line_comment,
    block_comment,
    statement,  // 5
    profile_stmt,
    explain_stmt,
    create_index_stmt,
    index_type_keyword,
    index_type_spec,  // 10
    index_options,
    index_option,
    drop_index_stmt,
    sketch_stmt,
    commit_stmt,  // 15
    delete_stmt,
    update_stmt,
    assignment_list,
    assignment,
    add_stmt,  // 20
    query,
    query_body,
    find_clause,
    distinct_kw,
    projection_list,  // 25
    projection,
    from_clause,
    pattern_list,
    pattern,
    node,  // 30
    label_spec,
    property_map,
    property,
    relationship,
    arrow_with_spec,  // 35
    arrow_left,
    arrow_right,
    arrow_pattern,
    relationship_spec,
    quantifier,  // 40
    where_clause,
    init_clause,
    gather_clause,
    return_clause,
    group_clause,  // 45
    having_clause,
    expression_list,
    order_clause,
    order_item,
    order_direction,  // 50
    limit_clause,
    time_clause,
    export_clause,
    export_format,
    export_arrow,  // 55
    export_csv,
    export_json,
    export_parquet,
    export_options,
    export_option,  // 60
    expression,
    or_expression,
    and_expression,
    or_op,
    and_op,  // 65
    or_kw,
    and_kw,
    comparison_expression,
    comparison_op,
    additive_expression,  // 70
    add_op,
    sub_op,
    multiplicative_expression,
    unary_expression,
    neg_op,  // 75
    primary_expression,
    property_access,
    function_call,
    function_arg,
    vm_assignment,  // 80
    vm_expression,
    vm_or_expression,
    vm_and_expression,
    vm_comparison_expression,
    vm_additive_expression,  // 85
    vm_multiplicative_expression,
    mul_op,
    div_op,
    mod_op,
    vm_unary_expression,  // 90
    vm_not_kw,
    vm_primary_expression,
    value,
    string,
    double_quoted_string,  // 95
    double_string_inner,
    single_quoted_string,
    single_string_inner,
    number,
    boolean,  // 100
    null,
    identifier,
    identifier_char,  // 103
};

inline constexpr std::size_t kRuleCount = 104;

// How a rule behaves when it matches:
// - Normal: leaves one node holding the nodes produced inside it.
// - Silent: leaves no node of its own; nodes produced inside it go to the enclosing node.
// - Atomic: no implicit skipping inside it, and nothing reached from inside it leaves a node
//   or is recorded for error reporting; its own node is a leaf.
enum class RuleKind : std::uint8_t { Normal, Silent, Atomic };

// The rule's name as spelled in the grammar; this is also its text in parse errors.
std::string_view rule_name(Rule rule) noexcept;

constexpr RuleKind rule_kind(Rule rule) noexcept {
    switch (rule) {
        case Rule::WHITESPACE:
        case Rule::COMMENT:
        case Rule::line_comment:
        case Rule::block_comment:
        case Rule::or_op:
        case Rule::and_op:
        case Rule::identifier_char:
            return RuleKind::Silent;
        case Rule::identifier:
        case Rule::string:
        case Rule::double_quoted_string:
        case Rule::double_string_inner:
        case Rule::single_quoted_string:
        case Rule::single_string_inner:
        case Rule::number:
        case Rule::arrow_left:
        case Rule::arrow_right:
        case Rule::arrow_pattern:
        case Rule::or_kw:
        case Rule::and_kw:
        case Rule::vm_not_kw:
            return RuleKind::Atomic;
        default:
            return RuleKind::Normal;
    }
}

// The rule whose name is `name`, if there is one.
std::optional<Rule> rule_by_name(std::string_view name) noexcept;

}  // namespace vetchdb::query::vtql::parser
