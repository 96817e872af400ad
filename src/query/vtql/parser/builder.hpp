// The syntax-tree builder: turns parse nodes (parse_tree.hpp) into the syntax tree (ast.hpp,
// expression.hpp), and parses path-program texts.
//
// Every failure is DbError::query_parse with a fixed English message; the first error ends the
// build and nothing partial survives. The builders read only rules, texts and children of the
// nodes they are given, keep no state and may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "query/vtql/parser/ast.hpp"
#include "query/vtql/parser/expression.hpp"
#include "query/vtql/parser/parse_tree.hpp"
#include "types/db_error.hpp"
#include "types/property_value.hpp"

namespace vetchdb::query::vtql::parser {

template <class T>
using BuildResult = base::Result<T, DbError>;

// ---- statements and queries ----

// A `statement` node to its Statement.
BuildResult<Statement> build_statement(const ParseNode& statement);
// A `query` node to its Query.
BuildResult<Query> build_query(const ParseNode& query);
// The value node of a boolean CREATE INDEX option; `option_name` is lower-cased.
BuildResult<bool> parse_bool_option(const ParseNode& value, std::string_view option_name);

// Parses `text` with the start rule `statement` and builds it: a parse failure is
// "Parse error: {}" with the error's text form, a tree without a statement node
// "Invalid statement structure", else the builder's result.
BuildResult<Statement> parse_statement(std::string_view text);

// ---- patterns and write-statement bodies ----

BuildResult<Pattern> build_pattern(const ParseNode& pattern);
BuildResult<WhereClause> build_where(const ParseNode& where_clause);
BuildResult<LimitClause> build_limit(const ParseNode& limit_clause);
BuildResult<AddStmt> build_add(const ParseNode& add_stmt);
BuildResult<DeleteStmt> build_delete(const ParseNode& delete_stmt);
BuildResult<UpdateStmt> build_update(const ParseNode& update_stmt);

// ---- expressions ----

// An `expression` or `or_expression` node.
BuildResult<Expression> build_expression(const ParseNode& node);
BuildResult<Expression> build_and_expression(const ParseNode& node);
BuildResult<Expression> build_comparison(const ParseNode& node);
BuildResult<BinaryOperator> parse_comparison_op(std::string_view text);
// An `additive_expression` node: its terms and factors with their operators, folded to the
// left ("+" and "-" over "*", "/" and "%"), and a leading "!" or "-" of a factor as Not / Neg.
BuildResult<Expression> build_additive(const ParseNode& node);
BuildResult<Expression> build_property_access(const ParseNode& node);
// A `value` node as a Literal expression, or as the bare PropertyValue.
BuildResult<Expression> build_literal(const ParseNode& value);
BuildResult<PropertyValue> build_property_value(const ParseNode& value);

// ---- path programs ----

// A node of a rule from `vm_expression` to `vm_primary_expression`.
BuildResult<Expression> build_vm_expression(const ParseNode& node);
// "total = total + 1" to ("total", Add(total, 1)). Only whitespace and comments may follow the
// assignment: other text fails as a parse error at its start ("total = 1 junk").
BuildResult<std::pair<std::string, Expression>> parse_vm_assignment(std::string_view text);
// A path-program expression, which likewise must end the text.
BuildResult<Expression> parse_vm_expression(std::string_view text);

// ---- shared helpers ----

// The payload of an INIT, GATHER or RETURN clause: its string without delimiters. `rule` is the
// rule the node must have and `clause_name` ("INIT", "GATHER", "RETURN") names it in messages.
BuildResult<std::string> build_clause_payload(const ParseNode& clause, Rule rule,
                                              std::string_view clause_name);
// Removes the enclosing quotes or apostrophes of a string literal's text; escapes stay as
// written. Any other text is returned unchanged.
std::string strip_quotes(std::string_view text);

}  // namespace vetchdb::query::vtql::parser
