// The path program: INIT assignments once per path, GATHER assignments once per hop, a RETURN
// expression per path, and path_eval reads of its variables. Texts are parsed once per query
// (PathProgram, PathEvalTexts); the arithmetic is the shared one of value_ops.
//
// Pure evaluation over values owned by the caller; nothing here is shared between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "query/vtql/executor/path_query.hpp"
#include "query/vtql/parser/ast.hpp"

namespace vetchdb::query::vtql::executor {

// The variables of one path, in the order they were first assigned (path.state keeps it).
using VmVariables = std::vector<std::pair<std::string, PropertyValue>>;

struct PathVmState {
    VmVariables variables;
    std::optional<PropertyValue> result;
};

// What an expression may read besides the variables.
struct VmContext {
    const Node* source = nullptr;
    const Node* target = nullptr;
    const Edge* edge = nullptr;
    std::int64_t depth = 0;
    const PathBinding* path = nullptr;
};

base::Result<PropertyValue, DbError> vm_eval(const parser::Expression& expr, const VmVariables& variables,
                                             const VmContext& context);
// Eq/NotEq by value equality; Lt, Gt, LtEq, GtEq on Bool pairs, numbers and Strings only; And/Or
// on Bools; the arithmetic of value_ops.
base::Result<PropertyValue, DbError> vm_eval_binary(parser::BinaryOperator op, const PropertyValue& left,
                                                    const PropertyValue& right);
base::Result<PropertyValue, DbError> vm_eval_unary(parser::UnaryOperator op, const PropertyValue& value);

// INIT, GATHER and RETURN of one query, parsed once.
class PathProgram {
public:
    static base::Result<PathProgram, DbError> parse(const parser::Query& query);
    // True when the query uses the program (also through a path_eval call anywhere).
    bool runs() const { return runs_; }
    // INIT, GATHER hop by hop, RETURN over one path.
    base::Result<PathVmState, DbError> run(const PathBinding& path) const;

private:
    bool runs_ = false;
    std::vector<std::pair<std::string, parser::Expression>> init_;
    std::vector<std::pair<std::string, parser::Expression>> gather_;
    std::optional<parser::Expression> return_;
};

// The path_eval texts of one query, each parsed on first use and reused for every path.
class PathEvalTexts {
public:
    base::Result<const parser::Expression*, DbError> get(const std::string& text);
    // path_eval(text) over the path's final variables (none without a program): only depth known.
    base::Result<PropertyValue, DbError> eval(const std::string& text, const PathVmState* state,
                                              const PathBinding& path);

private:
    std::map<std::string, parser::Expression> parsed_;
};

// True when INIT or GATHER are given, RETURN is present, or path_eval is called in a projection,
// WHERE, ORDER BY, GROUP BY or HAVING.
bool uses_path_vm(const parser::Query& query);

}  // namespace vetchdb::query::vtql::executor
