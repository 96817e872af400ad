// The query parser: user query tree -> logical tree (+ errors) -> query description, and the
// per-field-kind construction of terms from leaf texts.
#include "wendex/query/query_parser/query_parser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/core/json_utils.hpp"
#include "wendex/query-grammar/query_grammar.hpp"
#include "wendex/query/query_parser/value_readers.hpp"
#include "wendex/schema/facet.hpp"

namespace wendex::query_parser {

namespace qg = query_grammar;

namespace {

// Turns query text into a logical tree and then into a query description. The text is first parsed
// into a user tree, whose leaves are resolved against the schema and converted to typed or
// tokenized terms; errors are gathered along the way and the first one is reported. A leaf that
// yields nothing becomes an empty clause list, which stays in place until the conversion to a
// description trims it. Schema, default fields, boosts and tokenizers are only read while parsing.
// The constant here is the smallest distance from 1 at which a boost counts.
constexpr float kFloatEpsilon = std::numeric_limits<float>::epsilon();  // 2^-23

using Error = QueryParserError;

using LeafResult = std::pair<std::optional<LogicalAst>, std::vector<Error>>;

// Success half of the leaf convention: a node and no errors. A leaf may also yield neither, or a
// node together with errors.
LeafResult leaf_result(LogicalAst ast) {
    LeafResult r;
    r.first = std::move(ast);
    return r;
}

// Failure half of the leaf convention: no node and one error. The caller puts an empty clause list
// in place of the node, so the walk goes on and can gather further errors.
LeafResult error_result(Error e) {
    LeafResult r;
    r.second.push_back(std::move(e));
    return r;
}

std::string exists_unsupported_message() { return "Exists queries are not supported."; }

// Every token of `text` through `analyzer`, as (position, token text).
std::vector<std::pair<std::size_t, std::string>> analyze(tokenizer::TextAnalyzer& analyzer,
                                                         std::string_view text) {
    std::vector<std::pair<std::size_t, std::string>> tokens;
    auto stream = analyzer.token_stream(text);
    // The position is the one the token carries, not its index in the vector, so gaps and shared
    // positions reach the phrase terms unchanged.
    stream.process([&](const tokenizer::Token& t) { tokens.emplace_back(t.position, t.text); });
    return tokens;
}

std::string terms_list_text(const std::vector<Term>& terms) {
    std::string out = "[";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) out += ", ";
        out += terms[i].debug();
    }
    return out + "]";
}

// The value of a non-text, non-JSON field kind read from `text`, as a term on `field`.
// `exact_dates` keeps every nanosecond (bounds); otherwise dates are cut to whole seconds.
base::Result<Term, Error> typed_term(const FieldType& type, Field field, std::string_view text,
                                     bool exact_dates) {
    // Each case reads the text by the rules of its kind and turns a failed read into that kind's
    // error, so a wrong value for a numeric field is reported and not searched as text.
    switch (type.kind()) {
        case FieldType::Kind::U64: {
            auto v = read_u64(text);
            if (!v) return base::fail(Error::expected_integer(v.error()));
            return Term::from_field_u64(field, *v);
        }
        case FieldType::Kind::I64: {
            auto v = read_i64(text);
            if (!v) return base::fail(Error::expected_integer(v.error()));
            return Term::from_field_i64(field, *v);
        }
        case FieldType::Kind::F64: {
            auto v = read_f64(text);
            if (!v) return base::fail(Error::expected_float(v.error()));
            return Term::from_field_f64(field, *v);
        }
        case FieldType::Kind::Bool: {
            auto v = read_bool(text);
            if (!v) return base::fail(Error::expected_bool());
            return Term::from_field_bool(field, *v);
        }
        case FieldType::Kind::Date: {
            auto v = read_date(text);
            if (!v) return base::fail(Error::date_format());
            // Plain search terms come here with exact_dates false, range ends and set elements
            // with true. A time ending in 05.5 seconds is thus cut to 05 in a term but keeps its
            // half second as a range end.
            return exact_dates ? Term::from_field_date_exact(field, *v)
                               : Term::from_field_date(field, *v);
        }
        case FieldType::Kind::Facet: {
            auto v = Facet::from_text(text);
            if (!v) return base::fail(Error::facet_format(v.error().to_string()));
            return Term::from_field_facet(field, *v);
        }
        case FieldType::Kind::Bytes: {
            auto v = read_base64(text);
            if (!v) return base::fail(Error::expected_base64(v.error()));
            return Term::from_field_bytes(field, *v);
        }
        case FieldType::Kind::IpAddr: {
            auto v = read_ip_addr(text);
            if (!v) return base::fail(Error::ip_format());
            return Term::from_field_ip_addr(field, *v);
        }
        case FieldType::Kind::Str:
        case FieldType::Kind::JsonObject:
            break;
    }
    // Both callers handle text and JSON fields before they get here, because those need an
    // analyzer or a path.
    fault("typed_term called for a text or JSON field");
}

// Null means that the type is not JSON or that it is not indexed. The pointer refers into the
// given type and must not outlive it.
const TextFieldIndexing* json_indexing(const FieldType& type) {
    const auto* options = type.json_object_options();
    return options && options->indexing ? &*options->indexing : nullptr;
}

}  // namespace

QueryParser::QueryParser(Schema schema, std::vector<Field> default_fields,
                         tokenizer::TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {}

base::Result<tokenizer::TextAnalyzer, Error> QueryParser::analyzer_for(
    const TextFieldIndexing& indexing, const std::string& field_name) const {
    // The tokenizer is looked up by name at parse time, so a name in the schema that was not
    // registered shows up only when a query touches the field. The field name serves the error
    // message alone.
    auto analyzer = tokenizer_manager_.get(indexing.tokenizer.name());
    if (!analyzer) return base::fail(Error::unknown_tokenizer(indexing.tokenizer.name(), field_name));
    return std::move(*analyzer);
}

// The number of tokens picks the outcome: none gives an empty optional, one a term, two or more a
// phrase. An empty optional is no error; the text simply left nothing to search for.
base::Result<std::optional<LogicalLiteral>, Error> literals_for_text(
    std::string_view field_name, Field field, std::string_view text, std::uint32_t slop,
    bool prefix, const TextFieldIndexing& indexing, tokenizer::TextAnalyzer& analyzer) {
    std::vector<std::pair<std::size_t, Term>> terms;
    for (auto& [position, token] : analyze(analyzer, text)) {
        terms.emplace_back(position, Term::from_field_text(field, token));
    }
    if (terms.size() >= 2) {
        // A phrase compares token positions, so the index must have recorded them. A single term
        // needs no positions, which is why this is tested only here.
        if (indexing.record != RecordOption::WithFreqsAndPositions) {
            return base::fail(Error::field_without_positions(std::string(field_name)));
        }
        return std::optional<LogicalLiteral>(PhraseLiteral{std::move(terms), slop, prefix});
    }
    // A prefix search needs at least one full term before the prefix. The test stands before the
    // one for no tokens, so a prefix text without tokens is an error too and not an empty result.
    if (prefix) {
        return base::fail(Error::phrase_prefix_too_short(std::string(text), indexing.tokenizer.name()));
    }
    if (terms.empty()) return std::optional<LogicalLiteral>();
    return std::optional<LogicalLiteral>(TermLiteral{std::move(terms.front().second)});
}

// Gives the literals for one text on one field. Text fields yield none or one, JSON fields up to
// two, other kinds exactly one; the caller joins them as alternatives.
base::Result<std::vector<LogicalLiteral>, Error> QueryParser::literals_for_target(
    Field field, std::string_view sub_path, std::string_view text, std::uint32_t slop,
    bool prefix) const {
    const FieldEntry& entry = schema_.field_entry(field);
    const FieldType& type = entry.field_type;
    // This must come first: the text and JSON branches below dereference the indexing options
    // without a test of their own.
    if (!type.is_indexed()) return base::fail(Error::field_not_indexed(entry.name));
    // Only JSON fields have paths inside them. For a text field title, the name title.x is
    // therefore reported as an unknown field under its full dotted name.
    if (!sub_path.empty() && type.kind() != FieldType::Kind::JsonObject) {
        return base::fail(Error::field_does_not_exist(fmt::format("{}.{}", entry.name, sub_path)));
    }
    std::vector<LogicalLiteral> literals;
    if (type.kind() == FieldType::Kind::Str) {
        const TextFieldIndexing& indexing = *type.text_options()->indexing;
        auto analyzer = analyzer_for(indexing, entry.name);
        if (!analyzer) return base::fail(std::move(analyzer.error()));
        auto literal = literals_for_text(entry.name, field, text, slop, prefix, indexing, *analyzer);
        if (!literal) return base::fail(std::move(literal.error()));
        if (*literal) literals.push_back(std::move(**literal));
        return literals;
    }
    if (type.kind() == FieldType::Kind::JsonObject) {
        const TextFieldIndexing& indexing = *json_indexing(type);
        auto analyzer = analyzer_for(indexing, entry.name);
        if (!analyzer) return base::fail(std::move(analyzer.error()));
        const Term base =
            json_path_term(field, sub_path, type.json_object_options()->expand_dots_enabled);
        // A JSON value has no declared type, so the text is tried both as a typed value and as
        // tokens. If a text such as 42 is read as a number, the list holds the number term and the
        // text term, and either may match. Dates are cut here just as for date fields.
        if (auto typed = json_typed_term(base, text, /*truncate_dates=*/true)) {
            literals.push_back(TermLiteral{std::move(*typed)});
        }
        std::vector<std::pair<std::size_t, Term>> terms;
        for (auto& [position, token] : analyze(*analyzer, text)) {
            // Each token extends its own copy of the path term; appending to one shared term would
            // run the tokens together.
            Term term = base;
            term.append_json_text(token);
            terms.emplace_back(position, std::move(term));
        }
        // Same position rule as for text fields. The typed literal gathered above is dropped with
        // the error when the field lacks positions.
        if (terms.size() >= 2) {
            if (indexing.record != RecordOption::WithFreqsAndPositions) {
                return base::fail(Error::field_without_positions(entry.name));
            }
            literals.push_back(PhraseLiteral{std::move(terms), 0, false});
        } else if (terms.size() == 1) {
            literals.push_back(TermLiteral{std::move(terms.front().second)});
        }
        return literals;
    }
    auto term = typed_term(type, field, text, /*exact_dates=*/false);
    if (!term) return base::fail(std::move(term.error()));
    literals.push_back(TermLiteral{std::move(*term)});
    return literals;
}

// Reads one range end or one set element as a single term. Unlike a search text it can never
// become a phrase, since a bound must be one point in the term order.
base::Result<Term, Error> QueryParser::bound_term(Field field, std::string_view sub_path,
                                                  std::string_view text) const {
    const FieldEntry& entry = schema_.field_entry(field);
    const FieldType& type = entry.field_type;
    // A field that is fast but not indexed is accepted here, while search terms demand an index.
    if (!type.is_fast() && !type.is_indexed()) return base::fail(Error::field_not_indexed(entry.name));
    if (!sub_path.empty() && type.kind() != FieldType::Kind::JsonObject) {
        return base::fail(
            Error::unsupported_query("Json path is not supported for field " + entry.name));
    }
    if (type.kind() == FieldType::Kind::Str) {
        const auto& indexing = type.text_options()->indexing;
        // A fast text field passes the test above without indexing options, yet its bound has to
        // go through the tokenizer that those options name.
        if (!indexing) return base::fail(Error::field_not_indexed(entry.name));
        auto analyzer = analyzer_for(*indexing, entry.name);
        if (!analyzer) return base::fail(std::move(analyzer.error()));
        std::vector<Term> terms;
        for (auto& [position, token] : analyze(*analyzer, text)) {
            terms.push_back(Term::from_field_text(field, token));
        }
        // Exactly one token is required. A text that yields no token fails as well, and the
        // message then shows an empty list.
        if (terms.size() == 1) return std::move(terms.front());
        return base::fail(Error::unsupported_query(
            fmt::format("Range query boundary cannot have multiple tokens: {} {}.", text,
                        terms_list_text(terms))));
    }
    if (type.kind() == FieldType::Kind::JsonObject) {
        Term base = json_path_term(field, sub_path, type.json_object_options()->expand_dots_enabled);
        // A typed reading wins over text here; only one term can be the bound, so the two are not
        // offered side by side as in a search. Dates keep their full precision.
        if (auto typed = json_typed_term(base, text, /*truncate_dates=*/false)) return std::move(*typed);
        // The text is appended as written, without the analyzer, so letter case and spaces stay
        // part of the bound.
        base.append_json_text(text);
        return base;
    }
    return typed_term(type, field, text, /*exact_dates=*/true);
}

std::pair<std::optional<LogicalAst>, std::vector<Error>> QueryParser::literal_to_logical_ast(
    const qg::UserInputLiteral& literal) const {
    // The sub path is a view. For a name tried inside the default fields it points into the
    // literal's field name, which outlives the list of targets.
    struct Target {
        Field field;
        std::string_view sub_path;
    };
    std::vector<Target> targets;
    std::vector<Error> errors;
    if (literal.field_name) {
        const std::string& name = *literal.field_name;
        // The schema decides first; the default fields are tried only when it knows no such field.
        // With a JSON default field attrs, the unknown name color.main is searched as the path
        // color.main inside attrs.
        if (auto resolved = schema_.field_by_path(name)) {
            targets.push_back({resolved->first, resolved->second});
        } else {
            // The whole name as a path inside each indexed JSON default field.
            for (const Field f : default_fields_) {
                if (json_indexing(schema_.field_entry(f).field_type)) targets.push_back({f, name});
            }
            if (targets.empty()) return error_result(Error::field_does_not_exist(name));
        }
    } else {
        if (default_fields_.empty()) return error_result(Error::no_default_field());
        // Targets keep the order of the default fields. That order fixes the order of the
        // alternatives and, when every target fails, which error comes first.
        for (const Field f : default_fields_) targets.push_back({f, {}});
    }
    std::vector<LogicalAst> nodes;
    for (const Target& target : targets) {
        auto literals = literals_for_target(target.field, target.sub_path, literal.phrase,
                                            literal.slop, literal.prefix);
        // A failing target does not end the loop, because another field may still accept the text.
        if (!literals) {
            errors.push_back(std::move(literals.error()));
            continue;
        }
        const auto boost_it = field_boosts_.find(target.field);
        const float boost = boost_it == field_boosts_.end() ? 1.0f : boost_it->second;
        for (auto& l : *literals) {
            LogicalAst node = LogicalAst::leaf(std::move(l));
            // The field boost wraps each literal separately, so alternatives on other fields keep
            // their own weight. A boost of 2 gives (term)^2; a boost of 1 leaves the leaf bare.
            if (std::fabs(boost - 1.0f) >= kFloatEpsilon) node = LogicalAst::boost(std::move(node), boost);
            nodes.push_back(std::move(node));
        }
    }
    // One usable target is enough. With a text field and a U64 field as defaults, the word abc
    // fails on the number field but yields a term on the text field, and the number error is
    // dropped. If the other targets merely yield no tokens, the errors stay.
    if (!nodes.empty()) errors.clear();
    if (nodes.size() == 1) return {std::move(nodes.front()), std::move(errors)};
    // Several nodes become alternatives, of which one match is enough. No nodes at all give an
    // empty list, which is trimmed later.
    std::vector<std::pair<Occur, LogicalAst>> entries;
    entries.reserve(nodes.size());
    for (auto& n : nodes) entries.emplace_back(Occur::Should, std::move(n));
    return {LogicalAst::clause(std::move(entries)), std::move(errors)};
}

// Converts one leaf of the user tree by kind. A missing node with no errors means that the leaf
// asks for nothing; it is not a failure.
std::pair<std::optional<LogicalAst>, std::vector<Error>> QueryParser::leaf_to_logical_ast(
    const qg::UserInputLeaf& leaf) const {
    const auto fail = error_result;
    if (const auto* literal = std::get_if<qg::UserInputLiteral>(&leaf)) {
        return literal_to_logical_ast(*literal);
    }
    if (std::holds_alternative<qg::LeafAll>(leaf)) return leaf_result(LogicalAst::leaf(AllLiteral{}));
    if (const auto* range = std::get_if<qg::LeafRange>(&leaf)) {
        if (!range->field) {
            return fail(Error::unsupported_query("Range query need to target a specific field."));
        }
        const auto resolved = schema_.field_by_path(*range->field);
        if (!resolved) return fail(Error::field_does_not_exist(*range->field));
        const auto [field, sub_path] = *resolved;
        std::vector<Error> errors;
        auto bound = [&](const qg::UserInputBound& b) -> RangeBound<Term> {
            // A star counts as an open end whatever bracket stands beside it.
            if (b.kind == qg::UserInputBound::Kind::Unbounded || b.text == "*") {
                return RangeBound<Term>::unbounded();
            }
            auto term = bound_term(field, sub_path, b.text);
            if (!term) {
                // The failed end is recorded and treated as open, so the other end is still read
                // and its error gathered too.
                errors.push_back(std::move(term.error()));
                return RangeBound<Term>::unbounded();
            }
            return b.kind == qg::UserInputBound::Kind::Inclusive
                       ? RangeBound<Term>::included(std::move(*term))
                       : RangeBound<Term>::excluded(std::move(*term));
        };
        // Braces fix the order of evaluation from left to right, so an error in the lower end
        // comes before one in the upper end. That matters because only the first error is
        // reported.
        RangeLiteral literal{bound(range->lower), bound(range->upper)};
        using K = RangeBound<Term>::Kind;
        // Keeps the rule that a range literal has at least one bounded end. Both ends are open
        // either because the user wrote stars or because the bounds failed, and in the latter case
        // the errors tell.
        if (literal.lower.kind == K::Unbounded && literal.upper.kind == K::Unbounded) {
            return {std::nullopt, std::move(errors)};
        }
        return {LogicalAst::leaf(std::move(literal)), std::move(errors)};
    }
    if (const auto* set = std::get_if<qg::LeafSet>(&leaf)) {
        if (!set->field) {
            return fail(Error::unsupported_query("Range query need to target a specific field."));
        }
        const auto resolved = schema_.field_by_path(*set->field);
        if (!resolved) return fail(Error::field_does_not_exist(*set->field));
        std::vector<Error> errors;
        SetLiteral literal;
        for (const std::string& element : set->elements) {
            // Elements follow the rules for range ends: on a text field each must give exactly one
            // token, and dates keep their full precision. Failed elements are recorded while the
            // rest are still read.
            auto term = bound_term(resolved->first, resolved->second, element);
            if (term) {
                literal.terms.push_back(std::move(*term));
            } else {
                errors.push_back(std::move(term.error()));
            }
        }
        // A set without elements is still a leaf, not an empty clause list, so trimming keeps it
        // and it becomes a term set query without terms.
        return {LogicalAst::leaf(std::move(literal)), std::move(errors)};
    }
    if (std::holds_alternative<qg::LeafExists>(leaf)) {
        return fail(Error::unsupported_query(exists_unsupported_message()));
    }
    // The other kinds have all returned by now, so the leaf holds a regex.
    const auto& regex = std::get<qg::LeafRegex>(leaf);
    // The switch is tested before the field and the pattern, so with regex queries off the message
    // is the same for any pattern and nothing is compiled.
    if (!regex_enabled_) return fail(Error::unsupported_query("Regex queries are not allowed."));
    if (!regex.field) {
        return fail(Error::unsupported_query("Regex query need to target a specific field."));
    }
    const auto resolved = schema_.field_by_path(*regex.field);
    if (!resolved) return fail(Error::field_does_not_exist(*regex.field));
    if (!resolved->second.empty()) {
        return fail(Error::unsupported_query("Regex query does not support json paths."));
    }
    // The pattern runs against text terms, so the field kind is tested before the pattern is
    // compiled.
    if (schema_.field_entry(resolved->first).field_type.kind() != FieldType::Kind::Str) {
        return fail(Error::unsupported_query("Regex query only supported on text fields"));
    }
    auto compiled = fst::Regex::compile(regex.pattern);
    if (!compiled) return fail(Error::unsupported_query("Invalid regex: " + compiled.error().message));
    return leaf_result(LogicalAst::leaf(RegexLiteral{std::move(*compiled), resolved->first}));
}

// Walks the user tree depth first and always yields a node, so that a clause keeps one entry for
// each user entry even where a leaf failed or asked for nothing.
std::pair<LogicalAst, std::vector<Error>> QueryParser::user_ast_to_logical_ast(
    const qg::UserInputAst& ast) const {
    if (const auto* clause = ast.as_clause()) {
        const Occur default_occur = and_by_default_ ? Occur::Must : Occur::Should;
        std::vector<std::pair<Occur, LogicalAst>> entries;
        std::vector<Error> errors;
        for (const auto& entry : clause->entries) {
            auto [child, child_errors] = user_ast_to_logical_ast(entry.ast);
            // An occurrence written by the user wins over the default. With and_by_default_ set,
            // two bare words are both required; without it either may match.
            entries.emplace_back(entry.occur.value_or(default_occur), std::move(child));
            // Errors of a child are appended as soon as it is done, which keeps them in the order
            // of the query.
            for (auto& e : child_errors) errors.push_back(std::move(e));
        }
        return {LogicalAst::clause(std::move(entries)), std::move(errors)};
    }
    if (const auto* boost = ast.as_boost()) {
        auto [inner, errors] = user_ast_to_logical_ast(*boost->ast);
        const auto factor = static_cast<float>(boost->boost);
        // The factor is narrowed to float before the test. A boost of 1.00000001 rounds to exactly
        // 1 and is dropped, while 1.0000001 rounds to 1 + 2^-23 and is kept.
        if (std::fabs(factor - 1.0f) < kFloatEpsilon) return {std::move(inner), std::move(errors)};
        return {LogicalAst::boost(std::move(inner), factor), std::move(errors)};
    }
    auto [node, errors] = leaf_to_logical_ast(*ast.as_leaf());
    return {node ? std::move(*node) : LogicalAst(), std::move(errors)};
}

base::Result<LogicalAst, Error> QueryParser::parse_logical(std::string_view text) const {
    auto user_ast = qg::parse_query(text);
    // Without a user tree there is nothing to walk, so a syntax error ends the parse at once.
    if (!user_ast) return base::fail(Error::syntax(std::string(text)));
    auto [tree, errors] = user_ast_to_logical_ast(*user_ast);
    // An empty tree also counts as only excluding, so it is let through first; an empty query is
    // no error. The list [(MustNot, a)] is rejected, because nothing in it selects documents.
    if (!tree.is_empty_clause() && tree.is_only_excluding()) {
        errors.push_back(Error::only_excluding_terms());
    }
    // This error was appended last, so an earlier one from a leaf takes its place in the report.
    if (!errors.empty()) return base::fail(std::move(errors.front()));
    return std::move(tree).simplify();
}

base::Result<QuerySpec, Error> QueryParser::parse(std::string_view text) const {
    auto tree = parse_logical(text);
    if (!tree) return base::fail(std::move(tree.error()));
    return logical_ast_to_query(field_fuzzy_, std::move(*tree));
}

namespace {

std::vector<std::pair<std::size_t, Term>> sorted_by_position(
    std::vector<std::pair<std::size_t, Term>> terms) {
    // The sort is stable, so terms that share a position keep their token order. The choice of the
    // prefix term relies on this, since it takes the last entry.
    std::stable_sort(terms.begin(), terms.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return terms;
}

QuerySpec literal_to_query(const FieldFuzzy& field_fuzzy, const LogicalLiteral& literal) {
    if (const auto* t = std::get_if<TermLiteral>(&literal)) {
        // Fuzzy settings apply to single terms only; phrases, ranges and sets on the same field
        // are built as usual.
        const auto fuzzy = field_fuzzy.find(t->term.field());
        if (fuzzy != field_fuzzy.end()) {
            const FuzzySetting& s = fuzzy->second;
            return {FuzzyTermQuerySpec{t->term, s.distance, s.transposition_cost_one, s.prefix}};
        }
        return {TermQuerySpec{t->term, RecordOption::WithFreqs}};
    }
    if (const auto* p = std::get_if<PhraseLiteral>(&literal)) {
        auto terms = sorted_by_position(p->terms);
        // Needs a term in the list; phrase literals hold at least two, and all of them lie on one
        // field.
        const Field field = terms.front().second.field();
        if (p->prefix) {
            // The term at the last position becomes the prefix and leaves the list. Positions 0,
            // 1, 2 give the phrase terms 0 and 1 and the prefix 2.
            auto prefix = std::move(terms.back());
            terms.pop_back();
            return {PhrasePrefixQuerySpec{std::move(terms), std::move(prefix), field, 50}};
        }
        return {PhraseQuerySpec{std::move(terms), field, p->slop}};
    }
    if (const auto* r = std::get_if<RangeLiteral>(&literal)) return {RangeQuerySpec{r->lower, r->upper}};
    if (const auto* s = std::get_if<SetLiteral>(&literal)) {
        TermSetQuerySpec spec;
        for (const Term& term : s->terms) spec.terms_map[term.field()].push_back(term);
        for (auto& [field, terms] : spec.terms_map) {
            // Sorting must come before the removal of duplicates, since unique drops only adjacent
            // equals: b, a, b becomes a, b, b and then a, b.
            std::sort(terms.begin(), terms.end());
            terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
        }
        return {std::move(spec)};
    }
    if (std::holds_alternative<AllLiteral>(literal)) return {AllQuerySpec{}};
    const auto& regex = std::get<RegexLiteral>(literal);
    return {RegexQuerySpec{regex.regex, regex.field}};
}

}  // namespace

// Consumes the tree and trims again at every level of the recursion. This reaches the subtrees
// under boosts, which trimming passes by: a boost of 2 around an empty list becomes a boost of 2
// around the empty query.
QuerySpec QueryParser::logical_ast_to_query(const FieldFuzzy& field_fuzzy, LogicalAst ast) {
    auto trimmed = std::move(ast).trim();
    if (!trimmed) return {EmptyQuerySpec{}};
    if (const auto* boost = trimmed->as_boost()) {
        auto inner = logical_ast_to_query(field_fuzzy, std::move(*boost->ast));
        return {BoostQuerySpec{std::make_unique<QuerySpec>(std::move(inner)), boost->factor}};
    }
    if (auto* clause = trimmed->as_clause()) {
        // Trimming never keeps a clause list without entries; the rule for the minimum below
        // depends on that.
        if (clause->entries.empty()) fault("Should not be empty after trimming");
        BooleanQuerySpec spec;
        bool all_should = true;
        for (auto& [occur, child] : clause->entries) {
            all_should = all_should && occur == Occur::Should;
            spec.clauses.emplace_back(occur, logical_ast_to_query(field_fuzzy, std::move(child)));
        }
        // With Should clauses alone, at least one of them has to match. Once a Must or MustNot is
        // present, as in [(Should, a), (Must, b)], the minimum is 0 and a becomes optional.
        spec.minimum_number_should_match = all_should ? 1 : 0;
        return {std::move(spec)};
    }
    return literal_to_query(field_fuzzy, *trimmed->as_leaf());
}

}  // namespace wendex::query_parser
