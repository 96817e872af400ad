// The syntax tree of one VTQL statement: Statement, Query and the clause, pattern and
// write-statement records (expressions are in expression.hpp), with their debugging texts.
//
// Ownership: plain owned values; every name and literal is an owned copy, nothing refers back
// to the parse tree or the input text. Copying copies the whole tree (the executor copies a
// Query before running it). Thread safety: concurrent reads are safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/vtql/parser/expression.hpp"
#include "query/vtql/parser/index_type.hpp"
#include "types/property_value.hpp"

namespace vetchdb::query::vtql::parser {

// An owned, separately allocated value that copies deeply (statements nest statements).
template <class T>
class Box {
public:
    explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
        return *this;
    }
    Box(Box&&) noexcept = default;
    Box& operator=(Box&&) noexcept = default;

    const T& operator*() const { return *ptr_; }
    T& operator*() { return *ptr_; }
    const T* operator->() const { return ptr_.get(); }
    T* operator->() { return ptr_.get(); }

private:
    std::unique_ptr<T> ptr_;  // never null except after a move
};

struct Statement;

// ---- FIND ----

struct ProjectionWildcard {};
struct ProjectionAll {
    std::string variable;  // never produced by the builders; readers accept it
};
struct ProjectionExpression {
    Expression expr;
    std::optional<std::string> alias;
};
using Projection = std::variant<ProjectionWildcard, ProjectionAll, ProjectionExpression>;

struct FindClause {
    std::vector<Projection> projections;  // never empty when built: FIND * is one Wildcard
    bool distinct = false;
};

enum class Direction : std::uint8_t { Outgoing, Incoming, Bidirectional };

struct Quantifier {
    std::uint64_t min = 1;
    std::optional<std::uint64_t> max;  // absent: no upper bound
};

struct NodePattern {
    std::optional<std::string> variable;
    std::optional<std::string> label;
    PropertyMap properties;
};

struct RelationshipPattern {
    std::optional<std::string> variable;
    std::optional<std::string> rel_type;
    Direction direction = Direction::Outgoing;
    std::optional<Quantifier> quantifier;
    PropertyMap properties;
};

using PatternElement = std::variant<NodePattern, RelationshipPattern>;

struct Pattern {
    std::vector<PatternElement> elements;  // node, then relationship and node alternately
};

struct FromClause {
    std::vector<Pattern> patterns;
};

struct WhereClause {
    Expression condition;
};

struct GroupByClause {
    std::vector<Expression> expressions;
};

struct HavingClause {
    Expression condition;
};

enum class SortOrder : std::uint8_t { Asc, Desc };

struct OrderByItem {
    Expression expression;
    SortOrder order = SortOrder::Asc;
    // The expression as written, for messages about the item; not part of the debugging text
    // or of equality. Empty in trees not made by the builder.
    std::string text{};

    // The item for messages: as written, or the expression's debugging text without that.
    std::string written() const { return text.empty() ? expression.debug_text() : text; }
};

struct OrderByClause {
    std::vector<OrderByItem> items;
};

struct LimitClause {
    std::uint64_t limit = 0;
    std::optional<std::uint64_t> offset;
};

struct TimeTravelClause {
    std::uint64_t timestamp = 0;
};

struct ExportArrow {};
struct ExportCsv {};
struct ExportJson {};
struct ExportParquet {
    std::string path;  // without its quotes
};
using ExportFormat = std::variant<ExportArrow, ExportCsv, ExportJson, ExportParquet>;

struct ExportClause {
    ExportFormat format = ExportArrow{};
    PropertyMap options;  // a name given twice keeps the later value
};

struct Query {
    std::optional<ExportClause> export_clause;  // "export" in the debugging text
    FindClause find;
    FromClause from;
    std::optional<WhereClause> filter;
    std::vector<std::string> init;    // INIT payloads, quotes removed, in clause order
    std::vector<std::string> gather;  // GATHER payloads, quotes removed, in clause order
    std::optional<std::string> return_expr;
    std::optional<GroupByClause> group_by;
    std::optional<HavingClause> having;
    std::optional<OrderByClause> order_by;
    std::optional<LimitClause> limit;
    std::optional<TimeTravelClause> time_travel;
};

// ---- write and index statements ----

struct Assignment {
    std::string variable;
    std::string property;
    Expression value;
};

struct UpdateStmt {
    Pattern pattern;
    std::vector<Assignment> assignments;
    std::optional<WhereClause> filter;
    std::optional<LimitClause> limit;
};

struct DeleteStmt {
    Pattern pattern;
    std::optional<WhereClause> filter;
    std::optional<LimitClause> limit;
};

struct AddStmt {
    Pattern pattern;
};

// Full-text analyzer settings of CREATE INDEX ... WITH (...); an absent member was not written.
struct IndexOptionsAst {
    std::optional<std::string> language;  // lower-cased
    std::optional<bool> stemming;
    std::optional<bool> stopwords;
    std::optional<bool> ascii_folding;
};

struct CreateIndexStmt {
    std::string label;
    std::string property;
    IndexType index_type = IndexType::Hash;
    std::optional<IndexOptionsAst> options;  // present exactly when WITH was written
};

struct DropIndexStmt {
    std::string index_name;
};

struct SketchStmt {
    std::string name;
    std::optional<std::string> description;  // the builder leaves it absent
    Box<Statement> operation;                // a Query, Delete, Update or Add
};

struct CommitStmt {
    std::string sketch_name;
};

// The statement forms. Explain and Profile hold a boxed statement (a Query when built).
struct ExplainStmt {
    Box<Statement> statement;
};
struct ProfileStmt {
    Box<Statement> statement;
};

struct Statement {
    using Variant = std::variant<Query, SketchStmt, CommitStmt, DeleteStmt, UpdateStmt, AddStmt,
                                 CreateIndexStmt, DropIndexStmt, ExplainStmt, ProfileStmt>;
    Variant value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    // "DropIndex(DropIndexStmt { index_name: \"person_name\" })".
    std::string debug_text() const;
};

// Debugging texts of the parts (record notation; see Statement::debug_text).
std::string debug_text(const Query& query);
std::string debug_text(const Pattern& pattern);
void append_debug_text(std::string& out, const Statement& statement);
void append_debug_text(std::string& out, const Query& query);
void append_debug_text(std::string& out, const Pattern& pattern);
void append_debug_text(std::string& out, const PropertyMap& map);

}  // namespace vetchdb::query::vtql::parser
