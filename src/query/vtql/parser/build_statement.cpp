// The statement and query builders: statement forms, CREATE INDEX with its options, SKETCH,
// COMMIT, EXPLAIN, PROFILE, and the clauses of a FIND query; and the parse-and-build entry.
#include <fmt/format.h>

#include "query/vtql/parser/build_support.hpp"
#include "query/vtql/parser/builder.hpp"
#include "query/vtql/parser/vtql_parser.hpp"

namespace vetchdb::query::vtql::parser {

using detail::parse_failure;

namespace {

// These must be the rules build_body handles. Its default branch builds an ADD, so a rule added
// here without a case there would be read as an ADD node.
bool is_body_rule(Rule rule) {
    return rule == Rule::delete_stmt || rule == Rule::update_stmt || rule == Rule::add_stmt ||
           rule == Rule::query;
}

// Declared ahead because build_body fills a Query through it, while its definition has to follow
// the clause readers.
BuildResult<bool> read_query(const ParseNode& node, Query& query);

// A query, DELETE, UPDATE or ADD node to its statement.
BuildResult<Statement> build_body(const ParseNode& node) {
    switch (node.rule()) {
        case Rule::query: {
            // Built in place: a Query is large, and every move walks all its members.
            Statement statement{Query{}};
            // The std::get cannot fail, because the statement was just constructed holding a
            // Query. If reading fails, the partly filled statement is dropped with the return.
            TRY(read_query(node, std::get<Query>(statement.value)));
            return statement;
        }
        case Rule::delete_stmt: return Statement{TRY(build_delete(node))};
        case Rule::update_stmt: return Statement{TRY(build_update(node))};
        // Reached for ADD. Callers pass a rule accepted by is_body_rule, so nothing else should
        // arrive here.
        default: return Statement{TRY(build_add(node))};
    }
}

// An option's children are read by position, first the name and then the value. An option written
// twice takes the later value, and one not written keeps the default of IndexOptionsAst.
BuildResult<IndexOptionsAst> build_index_options(const ParseNode& node) {
    IndexOptionsAst options;
    for (ParseNode option : node.children()) {
        if (option.rule() != Rule::index_option) continue;
        auto it = option.children().begin();
        const auto end = option.children().end();
        if (it == end) return parse_failure("CREATE INDEX: empty option");
        // Lower-cased before the comparisons, so `Stemming` and `STEMMING` both match; the error
        // messages show this lower-case form as well.
        const std::string name = detail::ascii_lower((*it).text());
        ++it;
        if (it == end) return parse_failure(fmt::format("CREATE INDEX: option `{}` has no value", name));
        const ParseNode value = *it;
        if (name == "language") {
            if (value.rule() != Rule::string) {
                return parse_failure(fmt::format(
                    "CREATE INDEX: option `language` expects a quoted string, got {}", value.text()));
            }
            // The quotes are removed before lower-casing, so "English" is stored as english.
            // Whether such a language is supported is not checked at this point.
            options.language = detail::unicode_lower(strip_quotes(value.text()));
        } else if (name == "stemming") {
            options.stemming = TRY(parse_bool_option(value, name));
        } else if (name == "stopwords") {
            options.stopwords = TRY(parse_bool_option(value, name));
        } else if (name == "ascii_folding") {
            options.ascii_folding = TRY(parse_bool_option(value, name));
        } else {
            // An unknown name is an error instead of being skipped, so a misspelt option cannot
            // leave an index built with settings the user did not ask for.
            return parse_failure(fmt::format(
                "CREATE INDEX: unknown option `{}`; valid options are language, stemming, stopwords, "
                "ascii_folding",
                name));
        }
    }
    return options;
}

BuildResult<CreateIndexStmt> build_create_index(const ParseNode& node) {
    std::optional<std::string> label;
    std::optional<std::string> property;
    // Hash applies when no type is written. The keyword chain below ends in Hash too, so a new
    // index type needs its own comparison there or it is built as Hash.
    IndexType type = IndexType::Hash;
    std::optional<IndexOptionsAst> options;
    for (ParseNode child : node.children()) {
        switch (child.rule()) {
            case Rule::identifier:
                // Identifiers are told apart by order: the first is the label, the second the
                // property, and further ones are ignored.
                if (!label) {
                    label = std::string(child.text());
                } else if (!property) {
                    property = std::string(child.text());
                }
                break;
            case Rule::index_type_spec:
                for (ParseNode keyword : child.children()) {
                    if (keyword.rule() != Rule::index_type_keyword) continue;
                    const std::string lower = detail::ascii_lower(keyword.text());
                    type = lower == "btree"      ? IndexType::BTree
                           : lower == "fulltext" ? IndexType::FullText
                           : lower == "taxonomy" ? IndexType::Taxonomy
                                                 : IndexType::Hash;
                }
                break;
            case Rule::index_options: options = TRY(build_index_options(child)); break;
            default: break;
        }
    }
    // Tested after the loop because it needs both the options and the final type, in whichever
    // order they were read. Options with nothing set still count as present and are refused for
    // the other types.
    if (options && type != IndexType::FullText) {
        return parse_failure(
            "CREATE INDEX: `with (...)` configures the full-text analyzer and only applies to `type "
            "fulltext`");
    }
    if (!label) return parse_failure("Missing label in CREATE INDEX");
    if (!property) return parse_failure("Missing property in CREATE INDEX");
    return CreateIndexStmt{std::move(*label), std::move(*property), type, std::move(options)};
}

// Takes the first identifier as the name and builds the operation through build_body, so a sketch
// can hold a query, DELETE, UPDATE or ADD but not another sketch.
BuildResult<Statement> build_sketch(const ParseNode& node) {
    std::optional<std::string> name;
    std::optional<Statement> operation;
    for (ParseNode child : node.children()) {
        if (child.rule() == Rule::identifier) {
            if (!name) name = std::string(child.text());
        } else if (is_body_rule(child.rule())) {
            operation = TRY(build_body(child));
        }
    }
    if (!name) return parse_failure("Missing sketch name");
    if (!operation) return parse_failure("Missing sketch operation");
    // The operation is boxed because a Statement can hold a SketchStmt, which holds a Statement
    // again; the type could not contain itself directly. The second member starts empty, as
    // nothing in the node supplies it.
    return Statement{SketchStmt{std::move(*name), std::nullopt, Box<Statement>(std::move(*operation))}};
}

// A projection node appended to `projections`, built in its place there.
BuildResult<bool> add_projection(const ParseNode& node, std::vector<Projection>& projections) {
    const auto expression = node.first_child(Rule::expression);
    if (!expression) return parse_failure("Invalid projection");
    // Built before anything is appended, so a failure leaves `projections` as it was. Keeping the
    // result in a variable lets the expression be moved straight into its element.
    auto built = build_expression(*expression);
    if (!built) return base::fail(std::move(built.error()));
    // `added` refers into the vector and is valid until the next append, so the alias has to be
    // set before another projection is added.
    auto& added = std::get<ProjectionExpression>(projections.emplace_back(
        std::in_place_type<ProjectionExpression>, std::move(*built), std::nullopt));
    if (const auto alias = node.first_child(Rule::identifier)) added.alias = std::string(alias->text());
    return true;
}

BuildResult<ExportClause> build_export(const ParseNode& node) {
    ExportClause clause;
    for (ParseNode child : node.children()) {
        if (child.rule() == Rule::export_format) {
            for (ParseNode format : child.children()) {
                switch (format.rule()) {
                    case Rule::export_arrow: clause.format = ExportArrow{}; break;
                    case Rule::export_csv: clause.format = ExportCsv{}; break;
                    case Rule::export_json: clause.format = ExportJson{}; break;
                    case Rule::export_parquet: {
                        const auto path = format.first_child(Rule::string);
                        // A missing path is not an error here: the clause then carries an empty
                        // path.
                        clause.format = ExportParquet{path ? strip_quotes(path->text()) : std::string()};
                        break;
                    }
                    default: break;
                }
            }
        } else if (child.rule() == Rule::export_options) {
            for (ParseNode option : child.children()) {
                if (option.rule() != Rule::export_option) continue;
                const auto name = option.first_child(Rule::identifier);
                const auto value = option.first_child(Rule::value);
                // An option lacking its name or value is skipped. Names are kept in their written
                // case, unlike those of CREATE INDEX, and a repeated name takes the later value.
                if (!name || !value) continue;
                clause.options.insert_or_assign(std::string(name->text()), TRY(build_property_value(*value)));
            }
        }
    }
    return clause;
}

// Children of a query_body, by rule, into `query`.
BuildResult<bool> read_clause(const ParseNode& clause, Query& query, bool& seen_find, bool& seen_from) {
    // Repeated clauses are not refused. FIND projections, FROM patterns, INIT and GATHER
    // accumulate in written order, while the other clauses replace what an earlier one of the same
    // kind stored.
    switch (clause.rule()) {
        case Rule::find_clause:
            // Recorded in a flag so that read_query can report a missing clause; an empty member
            // of `query` would not show whether the clause was written.
            seen_find = true;
            for (ParseNode child : clause.children()) {
                if (child.rule() == Rule::distinct_kw) {
                    query.find.distinct = true;
                } else if (child.rule() == Rule::projection_list) {
                    for (ParseNode projection : child.children()) {
                        if (projection.rule() != Rule::projection) continue;
                        TRY(add_projection(projection, query.find.projections));
                    }
                }
            }
            // A FIND clause without listed projections selects everything. This runs after the
            // children are read, so the list is never empty once a FIND clause has succeeded.
            if (query.find.projections.empty()) query.find.projections.emplace_back(ProjectionWildcard{});
            break;
        case Rule::from_clause:
            seen_from = true;
            for (ParseNode list : clause.children()) {
                if (list.rule() != Rule::pattern_list) continue;
                for (ParseNode pattern : list.children()) {
                    if (pattern.rule() == Rule::pattern) query.from.patterns.push_back(TRY(build_pattern(pattern)));
                }
            }
            break;
        case Rule::where_clause: {
            // Held as a result and then moved into the optional, which spares an extra move of the
            // clause.
            auto where = build_where(clause);
            if (!where) return base::fail(std::move(where.error()));
            query.filter.emplace(std::move(*where));
            break;
        }
        case Rule::init_clause:
            query.init.push_back(TRY(build_clause_payload(clause, Rule::init_clause, "INIT")));
            break;
        case Rule::gather_clause:
            query.gather.push_back(TRY(build_clause_payload(clause, Rule::gather_clause, "GATHER")));
            break;
        case Rule::return_clause:
            query.return_expr = TRY(build_clause_payload(clause, Rule::return_clause, "RETURN"));
            break;
        case Rule::group_clause: {
            GroupByClause group;
            for (ParseNode list : clause.children()) {
                if (list.rule() != Rule::expression_list) continue;
                for (ParseNode expression : list.children()) {
                    if (expression.rule() == Rule::expression) {
                        group.expressions.push_back(TRY(build_expression(expression)));
                    }
                }
            }
            query.group_by = std::move(group);
            break;
        }
        case Rule::having_clause: {
            const auto expression = clause.first_child(Rule::expression);
            if (!expression) return parse_failure("Invalid HAVING clause");
            query.having = HavingClause{TRY(build_expression(*expression))};
            break;
        }
        case Rule::order_clause: {
            OrderByClause order;
            for (ParseNode item : clause.children()) {
                if (item.rule() != Rule::order_item) continue;
                const auto expression = item.first_child(Rule::expression);
                if (!expression) return parse_failure("Missing expression in ORDER BY");
                // The expression's span takes the whitespace up to the direction or the next item.
                std::string_view written = expression->text();
                // For "n.age  desc" the span is "n.age  " and the stored text becomes "n.age". The
                // emptiness test comes first because back() on an empty view is undefined.
                while (!written.empty() && std::string_view(" \t\r\n").find(written.back()) != std::string_view::npos)
                    written.remove_suffix(1);
                // Ascending is the default, and it stays for any direction text other than "desc"
                // in any letter case.
                OrderByItem built{TRY(build_expression(*expression)), SortOrder::Asc, std::string(written)};
                if (const auto direction = item.first_child(Rule::order_direction)) {
                    if (detail::ascii_lower(direction->text()) == "desc") built.order = SortOrder::Desc;
                }
                order.items.push_back(std::move(built));
            }
            query.order_by = std::move(order);
            break;
        }
        case Rule::limit_clause: query.limit = TRY(build_limit(clause)); break;
        case Rule::time_clause: {
            const auto number = clause.first_child(Rule::number);
            if (!number) return parse_failure("Invalid TIME clause");
            // Reads bare digits, so a timestamp written "+5" is refused although LIMIT accepts
            // that form.
            const auto timestamp = detail::read_u64_digits(number->text());
            if (!timestamp) return parse_failure("Invalid timestamp");
            query.time_travel = TimeTravelClause{*timestamp};
            break;
        }
        case Rule::export_clause: query.export_clause = TRY(build_export(clause)); break;
        default: break;
    }
    return true;
}

// The clauses of a query node into `query`, which is default-constructed.
BuildResult<bool> read_query(const ParseNode& node, Query& query) {
    bool seen_find = false;
    bool seen_from = false;
    for (ParseNode body : node.children()) {
        if (body.rule() != Rule::query_body) continue;
        for (ParseNode clause : body.children()) TRY(read_clause(clause, query, seen_find, seen_from));
    }
    // Checked after all bodies are read, so these checks do not depend on clause order. When both
    // clauses are missing, FIND is the one reported.
    if (!seen_find) return parse_failure("Missing FIND clause");
    if (!seen_from) return parse_failure("Missing FROM clause");
    return true;
}

}  // namespace

// The node's rule is tested before its text, so a quoted "true" is refused while TRUE without
// quotes is accepted. Both kinds of mismatch end in the same message.
BuildResult<bool> parse_bool_option(const ParseNode& value, std::string_view option_name) {
    if (value.rule() == Rule::boolean) {
        const std::string lower = detail::ascii_lower(value.text());
        if (lower == "true") return true;
        if (lower == "false") return false;
    }
    return parse_failure(
        fmt::format("CREATE INDEX: option `{}` expects true or false, got {}", option_name, value.text()));
}

BuildResult<Query> build_query(const ParseNode& node) {
    Query query;
    TRY(read_query(node, query));
    return query;
}

// Returns at the first child whose rule is a statement form and passes over the others, so the
// error at the end means that no form was found.
BuildResult<Statement> build_statement(const ParseNode& statement) {
    for (ParseNode child : statement.children()) {
        switch (child.rule()) {
            case Rule::query:
            case Rule::delete_stmt:
            case Rule::update_stmt:
            case Rule::add_stmt:
                return build_body(child);
            case Rule::profile_stmt: {
                const auto query = child.first_child(Rule::query);
                if (!query) return parse_failure("PROFILE requires a query");
                // PROFILE takes a query and nothing else, whereas EXPLAIN below also takes DELETE,
                // UPDATE and ADD. The inner Statement gives both the same boxed member type.
                return Statement{ProfileStmt{Box<Statement>(Statement{TRY(build_query(*query))})}};
            }
            case Rule::explain_stmt:
                for (ParseNode inner : child.children()) {
                    if (is_body_rule(inner.rule())) {
                        return Statement{ExplainStmt{Box<Statement>(TRY(build_body(inner)))}};
                    }
                }
                return parse_failure("EXPLAIN requires a statement");
            case Rule::drop_index_stmt: {
                const auto name = child.first_child(Rule::identifier);
                if (!name) return parse_failure("Missing index name in DROP INDEX");
                return Statement{DropIndexStmt{std::string(name->text())}};
            }
            case Rule::commit_stmt: {
                const auto name = child.first_child(Rule::identifier);
                if (!name) return parse_failure("Missing sketch name in COMMIT");
                return Statement{CommitStmt{std::string(name->text())}};
            }
            case Rule::sketch_stmt: return build_sketch(child);
            case Rule::create_index_stmt: return Statement{TRY(build_create_index(child))};
            default: break;
        }
    }
    return parse_failure("Invalid statement");
}

BuildResult<Statement> parse_statement(std::string_view text) {
    auto parsed = VtqlParser::parse(Rule::statement, text);
    if (!parsed) return parse_failure(fmt::format("Parse error: {}", parsed.error().to_string()));
    const auto statement = parsed->root(Rule::statement);
    if (!statement) return parse_failure("Invalid statement structure");
    // Errors from the builder pass through unchanged; the "Parse error" prefix marks failures of
    // the grammar.
    return build_statement(*statement);
}

}  // namespace vetchdb::query::vtql::parser
