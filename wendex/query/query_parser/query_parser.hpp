// The query parser: turns the text a user types into a search into the description of the
// query objects to run (query_description.hpp).
//
// Stages: the grammar (wendex/query-grammar) gives a user query tree of texts; the parser
// resolves field names against the schema, builds terms per field kind with the fields'
// analyzers, applies default fields, the default occurrence and per-field boosts, and collects
// every error met into a list (logical query tree + errors); the parse fails with the first
// error, else the simplified logical tree becomes the query description.
//
// A QueryParser holds a shared read-only schema, a shared tokenizer manager and plain settings.
// Configure it on one thread; after that any number of threads may parse with it at once (each
// literal fetches its own copy of an analyzer under the manager's read lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wendex/query-grammar/user_input_ast.hpp"
#include "wendex/query/query_parser/logical_ast.hpp"
#include "wendex/query/query_parser/query_parser_error.hpp"
#include "wendex/query/query_parser/query_description.hpp"
#include "wendex/schema/schema.hpp"
#include "wendex/schema/term.hpp"
#include "wendex/tokenizer/text_analyzer.hpp"
#include "wendex/tokenizer/tokenizer_manager.hpp"

namespace wendex::query_parser {

// Fields whose single-term leaves become fuzzy term queries, and how.
struct FuzzySetting {
    std::uint8_t distance = 0;            // largest edit distance
    bool transposition_cost_one = false;  // a swap of two neighbouring characters is one edit
    bool prefix = false;                  // the term matches as a prefix
};

struct FieldHash {
    std::size_t operator()(Field f) const noexcept { return std::hash<std::uint32_t>()(f.field_id()); }
};
using FieldBoosts = std::unordered_map<Field, float, FieldHash>;
using FieldFuzzy = std::unordered_map<Field, FuzzySetting, FieldHash>;

class QueryParser {
public:
    // `default_fields` are searched, in this order, by leaves written without a field name.
    // Precondition: every default field, boosted field and fuzzy field belongs to `schema`
    // (looking up a foreign field is a program fault).
    QueryParser(Schema schema, std::vector<Field> default_fields,
                tokenizer::TokenizerManager tokenizer_manager);

    // Every leaf a literal produces on `field` is boosted by `boost` (1.0 when never set).
    void set_field_boost(Field field, float boost) { field_boosts_[field] = boost; }
    void set_field_fuzzy(Field field, FuzzySetting setting) { field_fuzzy_[field] = setting; }
    // Clause children without an occurrence become Must (default: Should).
    void set_conjunction_by_default() { and_by_default_ = true; }
    void set_regex_enabled(bool enabled) { regex_enabled_ = enabled; }

    // The whole conversion: text -> query description, or the first error.
    base::Result<QuerySpec, QueryParserError> parse(std::string_view text) const;
    // The first part of `parse`: the simplified logical tree, or the first error.
    base::Result<LogicalAst, QueryParserError> parse_logical(std::string_view text) const;

    // Converts a whole user query tree; never fails, the errors are listed in the order met.
    std::pair<LogicalAst, std::vector<QueryParserError>> user_ast_to_logical_ast(
        const query_grammar::UserInputAst& ast) const;
    std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> leaf_to_logical_ast(
        const query_grammar::UserInputLeaf& leaf) const;
    // Converts a simplified logical tree; cannot fail.
    static QuerySpec logical_ast_to_query(const FieldFuzzy& field_fuzzy, LogicalAst ast);

    // The logical leaves (terms and phrases) of one target of a literal leaf.
    base::Result<std::vector<LogicalLiteral>, QueryParserError> literals_for_target(
        Field field, std::string_view sub_path, std::string_view text, std::uint32_t slop,
        bool prefix) const;
    // The one term of a range bound or set element on a target.
    base::Result<Term, QueryParserError> bound_term(Field field, std::string_view sub_path,
                                                    std::string_view text) const;

private:
    std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> literal_to_logical_ast(
        const query_grammar::UserInputLiteral& literal) const;
    base::Result<tokenizer::TextAnalyzer, QueryParserError> analyzer_for(
        const TextFieldIndexing& indexing, const std::string& field_name) const;

    Schema schema_;
    std::vector<Field> default_fields_;
    tokenizer::TokenizerManager tokenizer_manager_;
    FieldBoosts field_boosts_;
    FieldFuzzy field_fuzzy_;
    bool and_by_default_ = false;
    bool regex_enabled_ = false;
};

// The text-field step of literal construction: the analyzer's tokens of `text` as one term, a
// phrase of two or more (positions must be indexed), or nothing for no token.
base::Result<std::optional<LogicalLiteral>, QueryParserError> literals_for_text(
    std::string_view field_name, Field field, std::string_view text, std::uint32_t slop,
    bool prefix, const TextFieldIndexing& indexing, tokenizer::TextAnalyzer& analyzer);

}  // namespace wendex::query_parser
