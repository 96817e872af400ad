// Debugging texts of the statement records, in record notation: "Type { field: value, ... }",
// variants by name with their payload in parentheses, options as None / Some(..), lists in
// brackets, texts quoted and escaped.
#include "query/vtql/parser/ast.hpp"

#include <fmt/format.h>

#include "types/text_format.hpp"

namespace vetchdb::query::vtql::parser {
namespace {

// Writes a record as "Name { a: .., b: .. }" field by field.
class RecordWriter {
public:
    // The constructor opens the record and the destructor closes it, so a writer is used as an
    // unnamed temporary: the closing brace is written at the end of the full statement. Kept in a
    // named variable, it would close only at the end of its scope, after any text appended in
    // between.
    RecordWriter(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " {";
    }
    // Runs write_value at once, right after the label, so the callback must append to the same
    // string. Nested records land in the right place this way, and the order of the chained calls
    // is the order of the fields in the text.
    template <class F>
    RecordWriter& field(std::string_view name, F&& write_value) {
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        write_value();
        return *this;
    }
    // Without fields the result is "Name {}"; with one it is "Name { a: 1 }", where the space
    // before the brace matches the one written before the first field.
    ~RecordWriter() { out_ += first_ ? "}" : " }"; }

private:
    std::string& out_;
    bool first_ = true;
};

// The put overloads choose the notation by static type, so the record writers below can treat
// every field alike. This one quotes and escapes, so it is for query texts, not for fixed words
// such as None.
void put(std::string& out, const std::string& s) { text::append_debug_quoted(out, s); }
// A string literal passed to put would land here, since a pointer converts to bool before it
// converts to std::string. That is why fixed words are added with out += instead.
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, const Expression& e) { e.append_debug_text(out); }
void put(std::string& out, const PropertyMap& map) { append_debug_text(out, map); }
void put(std::string& out, IndexType t) { out += index_type_name(t); }
void put(std::string& out, Direction d) {
    out += d == Direction::Outgoing ? "Outgoing" : d == Direction::Incoming ? "Incoming" : "Bidirectional";
}
void put(std::string& out, SortOrder o) { out += o == SortOrder::Asc ? "Asc" : "Desc"; }
// These declarations must stay above the two templates below. A template finds by ordinary lookup
// only the overloads declared before it, and argument-dependent lookup does not search an unnamed
// namespace, so a clause type declared later would not be found when wrapped in an optional or a
// vector.
void put(std::string& out, const Quantifier& q);
void put(std::string& out, const Pattern& p) { append_debug_text(out, p); }
void put(std::string& out, const WhereClause& w);
void put(std::string& out, const LimitClause& l);
// Follows the box to the statement it owns and writes that statement with its variant name; the
// box itself leaves no trace in the text.
void put(std::string& out, const Box<Statement>& s) { append_debug_text(out, *s); }
void put(std::string& out, const Projection& p);
void put(std::string& out, const OrderByItem& i);
void put(std::string& out, const Assignment& a);
void put(std::string& out, const ExportClause& e);
void put(std::string& out, const ExportFormat& f);
void put(std::string& out, const GroupByClause& g);
void put(std::string& out, const HavingClause& h);
void put(std::string& out, const OrderByClause& o);
void put(std::string& out, const TimeTravelClause& t);
void put(std::string& out, const IndexOptionsAst& o);

// Keeps an absent value apart from an empty one: a missing text is None, an empty one is Some("").
template <class T>
void put(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *v);
    out += ')';
}

// Items are separated by a comma and a space, and an empty vector gives "[]". Each item goes
// through the put overload of its own type, so lists of clauses and of plain texts share this
// code.
template <class T>
void put(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        put(out, items[i]);
    }
    out += ']';
}

void put(std::string& out, const Quantifier& q) {
    RecordWriter(out, "Quantifier").field("min", [&] { put(out, q.min); }).field("max", [&] { put(out, q.max); });
}

void put(std::string& out, const WhereClause& w) {
    RecordWriter(out, "WhereClause").field("condition", [&] { put(out, w.condition); });
}

void put(std::string& out, const LimitClause& l) {
    RecordWriter(out, "LimitClause")
        .field("limit", [&] { put(out, l.limit); })
        .field("offset", [&] { put(out, l.offset); });
}

// The wildcard has no payload and is written as a bare word. The variable form wraps its name in
// parentheses, and the expression form is written as a record with its optional alias.
void put(std::string& out, const Projection& p) {
    if (std::holds_alternative<ProjectionWildcard>(p)) {
        out += "Wildcard";
    } else if (const auto* all = std::get_if<ProjectionAll>(&p)) {
        out += "All(";
        put(out, all->variable);
        out += ')';
    } else {
        // Reached only for the last alternative. If Projection gained another one without a branch
        // here, std::get would throw std::bad_variant_access.
        const auto& e = std::get<ProjectionExpression>(p);
        RecordWriter(out, "Expression")
            .field("expr", [&] { put(out, e.expr); })
            .field("alias", [&] { put(out, e.alias); });
    }
}

void put(std::string& out, const OrderByItem& i) {
    RecordWriter(out, "OrderByItem")
        .field("expression", [&] { put(out, i.expression); })
        .field("order", [&] { put(out, i.order); });
}

void put(std::string& out, const Assignment& a) {
    RecordWriter(out, "Assignment")
        .field("variable", [&] { put(out, a.variable); })
        .field("property", [&] { put(out, a.property); })
        .field("value", [&] { put(out, a.value); });
}

// Parquet is the one format written with a payload, its path. As the final branch it also expects
// no further alternative, because std::get throws on a mismatch.
void put(std::string& out, const ExportFormat& f) {
    if (std::holds_alternative<ExportArrow>(f)) {
        out += "Arrow";
    } else if (std::holds_alternative<ExportCsv>(f)) {
        out += "Csv";
    } else if (std::holds_alternative<ExportJson>(f)) {
        out += "Json";
    } else {
        out += "Parquet(";
        put(out, std::get<ExportParquet>(f).path);
        out += ')';
    }
}

void put(std::string& out, const ExportClause& e) {
    RecordWriter(out, "ExportClause")
        .field("format", [&] { put(out, e.format); })
        .field("options", [&] { put(out, e.options); });
}

void put(std::string& out, const GroupByClause& g) {
    RecordWriter(out, "GroupByClause").field("expressions", [&] { put(out, g.expressions); });
}

void put(std::string& out, const HavingClause& h) {
    RecordWriter(out, "HavingClause").field("condition", [&] { put(out, h.condition); });
}

void put(std::string& out, const OrderByClause& o) {
    RecordWriter(out, "OrderByClause").field("items", [&] { put(out, o.items); });
}

void put(std::string& out, const TimeTravelClause& t) {
    RecordWriter(out, "TimeTravelClause").field("timestamp", [&] { put(out, t.timestamp); });
}

void put(std::string& out, const IndexOptionsAst& o) {
    RecordWriter(out, "IndexOptionsAst")
        .field("language", [&] { put(out, o.language); })
        .field("stemming", [&] { put(out, o.stemming); })
        .field("stopwords", [&] { put(out, o.stopwords); })
        .field("ascii_folding", [&] { put(out, o.ascii_folding); });
}

// The pattern parts have names of their own instead of being put overloads, so the vector template
// cannot write a list of them; the Pattern text below builds its list by hand.
void put_node(std::string& out, const NodePattern& n) {
    RecordWriter(out, "NodePattern")
        .field("variable", [&] { put(out, n.variable); })
        .field("label", [&] { put(out, n.label); })
        .field("properties", [&] { put(out, n.properties); });
}

void put_relationship(std::string& out, const RelationshipPattern& r) {
    RecordWriter(out, "RelationshipPattern")
        .field("variable", [&] { put(out, r.variable); })
        .field("rel_type", [&] { put(out, r.rel_type); })
        .field("direction", [&] { put(out, r.direction); })
        .field("quantifier", [&] { put(out, r.quantifier); })
        .field("properties", [&] { put(out, r.properties); });
}

// Writes the variant name around the record. A node with only the variable n gives
// Node(NodePattern { variable: Some("n"), label: None, properties: {} }).
void put_pattern_element(std::string& out, const PatternElement& e) {
    if (const auto* n = std::get_if<NodePattern>(&e)) {
        out += "Node(";
        put_node(out, *n);
    } else {
        out += "Relationship(";
        put_relationship(out, std::get<RelationshipPattern>(e));
    }
    out += ')';
}

}  // namespace

// Pairs come in the iteration order of the map; nothing is sorted here. Keys are quoted like other
// texts, and each value writes its own notation.
void append_debug_text(std::string& out, const PropertyMap& map) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ", ";
        first = false;
        text::append_debug_quoted(out, key);
        out += ": ";
        value.append_debug_text(out);
    }
    out += '}';
}

void append_debug_text(std::string& out, const Pattern& pattern) {
    // The list is written with the same brackets and separators as the vector template, so a
    // change to the notation there has to be repeated here.
    RecordWriter(out, "Pattern").field("elements", [&] {
        out += '[';
        for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
            if (i > 0) out += ", ";
            put_pattern_element(out, pattern.elements[i]);
        }
        out += ']';
    });
}

// Writes every clause, present or not, so an absent one shows as None rather than being left out.
// The labels are part of the text and may differ from the member names, as with "export" for
// export_clause.
void append_debug_text(std::string& out, const Query& q) {
    RecordWriter(out, "Query")
        .field("export", [&] { put(out, q.export_clause); })
        .field("find",
               [&] {
                   // The find and from parts have no put overload, so their records are written in
                   // place. The inner writer is a temporary of the callback and closes its brace
                   // before the outer record goes on.
                   RecordWriter(out, "FindClause")
                       .field("projections", [&] { put(out, q.find.projections); })
                       .field("distinct", [&] { put(out, q.find.distinct); });
               })
        .field("from",
               [&] { RecordWriter(out, "FromClause").field("patterns", [&] { put(out, q.from.patterns); }); })
        .field("filter", [&] { put(out, q.filter); })
        .field("init", [&] { put(out, q.init); })
        .field("gather", [&] { put(out, q.gather); })
        .field("return_expr", [&] { put(out, q.return_expr); })
        .field("group_by", [&] { put(out, q.group_by); })
        .field("having", [&] { put(out, q.having); })
        .field("order_by", [&] { put(out, q.order_by); })
        .field("limit", [&] { put(out, q.limit); })
        .field("time_travel", [&] { put(out, q.time_travel); });
}

// Each branch opens with the variant name and a parenthesis, writes the payload, and shares the
// closing parenthesis after the chain. A query therefore appears as Query(Query { ... }), the
// outer name being the variant and the inner one the record.
void append_debug_text(std::string& out, const Statement& statement) {
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, Query>) {
                out += "Query(";
                append_debug_text(out, s);
            } else if constexpr (std::is_same_v<T, SketchStmt>) {
                out += "Sketch(";
                RecordWriter(out, "SketchStmt")
                    .field("name", [&] { put(out, s.name); })
                    .field("description", [&] { put(out, s.description); })
                    .field("operation", [&] { put(out, s.operation); });
            } else if constexpr (std::is_same_v<T, CommitStmt>) {
                out += "Commit(";
                RecordWriter(out, "CommitStmt").field("sketch_name", [&] { put(out, s.sketch_name); });
            } else if constexpr (std::is_same_v<T, DeleteStmt>) {
                out += "Delete(";
                RecordWriter(out, "DeleteStmt")
                    .field("pattern", [&] { put(out, s.pattern); })
                    .field("filter", [&] { put(out, s.filter); })
                    .field("limit", [&] { put(out, s.limit); });
            } else if constexpr (std::is_same_v<T, UpdateStmt>) {
                out += "Update(";
                RecordWriter(out, "UpdateStmt")
                    .field("pattern", [&] { put(out, s.pattern); })
                    .field("assignments", [&] { put(out, s.assignments); })
                    .field("filter", [&] { put(out, s.filter); })
                    .field("limit", [&] { put(out, s.limit); });
            } else if constexpr (std::is_same_v<T, AddStmt>) {
                out += "Add(";
                RecordWriter(out, "AddStmt").field("pattern", [&] { put(out, s.pattern); });
            } else if constexpr (std::is_same_v<T, CreateIndexStmt>) {
                out += "CreateIndex(";
                RecordWriter(out, "CreateIndexStmt")
                    .field("label", [&] { put(out, s.label); })
                    .field("property", [&] { put(out, s.property); })
                    .field("index_type", [&] { put(out, s.index_type); })
                    .field("options", [&] { put(out, s.options); });
            } else if constexpr (std::is_same_v<T, DropIndexStmt>) {
                out += "DropIndex(";
                RecordWriter(out, "DropIndexStmt").field("index_name", [&] { put(out, s.index_name); });
            } else if constexpr (std::is_same_v<T, ExplainStmt>) {
                out += "Explain(";
                // The payload is a whole statement, so this calls back into append_debug_text and
                // the names nest, as in Explain(Query(Query { ... })). The depth of the recursion
                // is the depth of the wrapped statements.
                put(out, s.statement);
            } else {
                // Takes whatever alternative the branches above leave over. A new statement type
                // needs its own branch: otherwise it fails to compile here or, if it also has a
                // statement member that put accepts, is written as Profile.
                out += "Profile(";
                put(out, s.statement);
            }
            out += ')';
        },
        statement.value);
}

std::string Statement::debug_text() const {
    std::string out;
    append_debug_text(out, *this);
    return out;
}

// Gives the bare record, "Query { ... }", without the variant name that Statement::debug_text puts
// around the same query.
std::string debug_text(const Query& query) {
    std::string out;
    append_debug_text(out, query);
    return out;
}

std::string debug_text(const Pattern& pattern) {
    std::string out;
    append_debug_text(out, pattern);
    return out;
}

}  // namespace vetchdb::query::vtql::parser
