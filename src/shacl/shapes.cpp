/*
 * Turns Turtle text into a ShapesGraph of node shapes, with their targets, property shapes and
 * compiled constraints, and gives the texts used to report on them. read_shapes parses the
 * document and hands it to a Reader, which groups the triples by subject, picks the subjects that
 * are node shapes and compiles each one predicate by predicate. Only a parse failure fails the
 * call: a term that cannot be used is described in `ignored`, a doubtful one in `warnings`, and
 * reading goes on. The name tables near the end are indexed by enum value or variant position, so
 * they must keep the order of those declarations.
 */
#include "shacl/shapes.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rdf_owl/turtle/turtle_export.hpp"

namespace vetchdb::shacl {
namespace {

using importer::Term;

constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const std::string kRdfType = std::string(kRdf) + "type";
const std::string kRdfFirst = std::string(kRdf) + "first";
const std::string kRdfRest = std::string(kRdf) + "rest";
const std::string kRdfNil = std::string(kRdf) + "nil";

// Gives the full IRI to compare a predicate with, since parsed triples hold expanded IRIs and not
// the prefix chosen by the document.
std::string sh(std::string_view local) { return std::string(kShNamespace) + std::string(local); }

// Borrowed pointers into one triple of Reader::doc_, valid only while that triple list is neither
// changed nor destroyed.
struct PredicateObject {
    const std::string* predicate;
    const Term* object;
};

// The shape key of an IRI or blank node; none for a literal.
std::optional<std::string> shape_key(const Term& t) {
    if (t.is_literal()) return std::nullopt;
    // The prefix keeps blank node `x` apart from an IRI spelled `x`, as both kinds share one key
    // space. display_iri recognises blank nodes by the same prefix.
    return t.is_blank() ? "_:" + t.value : t.value;
}

// "+"? digits, within 64 bits unsigned.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    // std::from_chars accepts no plus sign, so one is removed here. A lone `+` is then empty and
    // `++3` still starts with a non-digit; both give none.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number of 2^64 or more sets an error code and gives none; it is not clamped to the largest
    // value.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Why a SHACL term is not checked; none for the fourteen compiled terms.
std::optional<std::string_view> unsupported_reason(std::string_view t) {
    struct Row {
        std::initializer_list<std::string_view> terms;
        std::string_view reason;
    };
    // The reasons end up word for word in `ignored`. compile_constraint asks this table last, so a
    // term that gets compiled there never reaches its row here.
    static const std::array<Row, 9> kRows = {{
        {{"and", "or", "not", "xone", "node"}, "constraints lógicas y sh:node: issue #100"},
        {{"sparql", "select", "ask"}, "SHACL-SPARQL está fuera de alcance"},
        {{"targetSubjectsOf", "targetObjectsOf"}, "sh:targetSubjectsOf / sh:targetObjectsOf no están implementados"},
        {{"flags"}, "sh:flags no se aplica al patrón (la regex se compila tal cual)"},
        {{"languageIn", "uniqueLang"}, "los lang tags no se conservan en el import, así que no hay qué comprobar"},
        {{"equals", "disjoint", "lessThan", "lessThanOrEquals"},
         "comparaciones entre propiedades (sh:equals, sh:disjoint, sh:lessThan…) no están implementadas"},
        {{"qualifiedValueShape", "qualifiedMinCount", "qualifiedMaxCount", "qualifiedValueShapesDisjoint"},
         "sh:qualifiedValueShape no está implementado"},
        {{"closed", "ignoredProperties"}, "sh:closed no está implementado (toda propiedad extra se acepta)"},
        {{"severity", "message", "deactivated"}, "sh:severity / sh:message / sh:deactivated: issue #100"},
    }};
    for (const auto& row : kRows) {
        for (const auto term : row.terms) {
            if (term == t) return row.reason;
        }
    }
    // An unknown term also ends here; the caller then supplies a general reason.
    return std::nullopt;
}

// Good for one run: the constructor takes the document over and run moves the result out.
// Everything between works on the by-subject index, which points into the document.
class Reader {
public:
    explicit Reader(importer::TurtleDocument doc) : doc_(std::move(doc)) {
        // The parser's warnings go first and later ones are appended. Only this list is moved out
        // of doc_; the triples must stay where they are.
        out_.warnings = std::move(doc_.warnings);
        for (const auto& t : doc_.triples) {
            // An RDF subject is an IRI or a blank node, never a literal, so the key is present.
            // Each subject's entries keep document order, which the later reading relies on.
            by_subject_[*shape_key(t.subject)].push_back({&t.predicate.value, &t.object});
        }
    }

    // Works in three passes: collect the qualifying subjects, collect the nodes they use as
    // property shapes, then read the subjects that are left.
    ShapesGraph run() {
        // Subjects in the order of the triple by which each first qualifies.
        std::vector<std::string> qualifying;
        std::unordered_set<std::string> taken;
        for (const auto& t : doc_.triples) {
            const std::string& p = t.predicate.value;
            const bool node_shape = p == kRdfType && t.object.is_iri() && t.object.value == sh("NodeShape");
            // Either target predicate is enough without a type: `ex:C sh:targetNode ex:cat` makes
            // ex:C a node shape.
            if (!node_shape && p != sh("targetClass") && p != sh("targetNode")) continue;
            std::string key = *shape_key(t.subject);
            // A subject with a type and two targets meets the test three times; the set lets it
            // into the list once, at its first place.
            if (taken.insert(key).second) qualifying.push_back(std::move(key));
        }
        // Must be complete before any shape is read, because a subject may be named as a property
        // shape by one that comes later in the document.
        std::unordered_set<std::string> property_nodes;
        for (const std::string& key : qualifying) {
            for (const auto& po : by_subject_.at(key)) {
                if (*po.predicate == sh("property")) {
                    // A literal has no key and is passed over here; read_node_shape reports it.
                    if (auto k = shape_key(*po.object)) property_nodes.insert(std::move(*k));
                }
            }
        }
        for (const std::string& key : qualifying) {
            // Such a node is read as part of the shape that refers to it. Reading it here too
            // would list it a second time as a shape of its own.
            if (property_nodes.contains(key)) continue;
            out_.node_shapes.push_back(read_node_shape(key));
            ++out_.shapes;
        }
        return std::move(out_);
    }

private:
    std::string display(std::string_view iri) const { return display_iri(iri, doc_.prefixes); }

    // Null when the node is mentioned but is the subject of no triple, as with a dangling
    // sh:property. Qualifying keys come from subjects, so for them by_subject_.at is enough.
    const std::vector<PredicateObject>* triples_of(const std::string& key) const {
        auto it = by_subject_.find(key);
        return it == by_subject_.end() ? nullptr : &it->second;
    }

    void outside_vocabulary(const std::string& d, const std::string& predicate) {
        // A type is normal on a shape and not worth a note, so it is dropped silently.
        if (predicate == kRdfType) return;
        out_.ignored.push_back(fmt::format("{}: predicado {} fuera del vocabulario SHACL, ignorado", d, display(predicate)));
    }

    NodeShape read_node_shape(const std::string& key) {
        NodeShape shape;
        shape.key = key;
        // The default name; a literal sh:name replaces it wherever it stands among the triples,
        // and the last one wins.
        shape.name = importer::local_name(key);
        const std::string d = display(key);
        for (const auto& po : by_subject_.at(key)) {
            const std::string& p = *po.predicate;
            const Term& o = *po.object;
            if (!p.starts_with(kShNamespace)) {
                outside_vocabulary(d, p);
            } else if (p == sh("property")) {
                if (o.is_literal()) {
                    // The note is the whole effect: the shape keeps its other property shapes and
                    // constraints.
                    out_.ignored.push_back(fmt::format("{}: sh:property espera un nodo, no un literal", d));
                } else if (auto ps = read_property_shape(d, *shape_key(o))) {
                    // Counted only once the property shape is kept, so a discarded one adds
                    // nothing to either total, though its notes remain in `ignored`.
                    out_.constraints += ps->constraints.size();
                    ++out_.property_shapes;
                    shape.property_shapes.push_back(std::move(*ps));
                }
            } else if (p == sh("name")) {
                if (o.is_literal()) shape.name = o.value;
            } else if (p == sh("description")) {
                continue;
            } else if (p == sh("targetNode")) {
                if (o.is_iri()) {
                    shape.targets.push_back({ShapeTarget::Kind::Node, o.value});
                } else {
                    out_.ignored.push_back(fmt::format("{}: sh:targetNode espera un IRI, no `{}`", d, ntriples_term(o)));
                }
            } else if (p == sh("targetClass")) {
                if (o.is_iri()) {
                    shape.targets.push_back({ShapeTarget::Kind::Class, importer::local_name(o.value)});
                } else {
                    out_.ignored.push_back(fmt::format("{}: sh:targetClass espera un IRI, no `{}`", d, ntriples_term(o)));
                }
            } else if (auto c = compile_constraint(d, p.substr(kShNamespace.size()), o)) {
                // The term was passed as a view of a temporary string, so a compiled constraint
                // must not keep that view; those built today copy what they need from the object.
                shape.constraints.push_back(std::move(*c));
                ++out_.constraints;
            }
        }
        return shape;
    }

    std::optional<PropertyShape> read_property_shape(const std::string& shape_display, const std::string& key) {
        // Names the outer shape as well, since a blank node's label alone would not tell the
        // reader which property shape a note is about.
        const std::string d = fmt::format("{} sh:property {}", shape_display, display(key));
        PropertyShape ps;
        bool has_path = false;
        // A node without triples skips the loop and is discarded below for having no path.
        if (const auto* triples = triples_of(key)) {
            for (const auto& po : *triples) {
                const std::string& p = *po.predicate;
                const Term& o = *po.object;
                if (!p.starts_with(kShNamespace)) {
                    outside_vocabulary(d, p);
                } else if (p == sh("path")) {
                    if (o.is_iri()) {
                        // The graph holds the predicate under the name the import gives it.
                        ps.path = importer::property_name(o.value);
                        // With several IRI paths the last one read stays in force.
                        has_path = true;
                    } else if (o.is_blank()) {
                        // Turtle writes a compound path as a blank node. The whole property shape
                        // goes, because its constraints would otherwise be checked against the
                        // wrong values.
                        out_.ignored.push_back(fmt::format(
                            "{}: sh:path compuesto (secuencia, inverso, alternativa o cierre) no soportado: issue #101; "
                            "la property shape se descarta",
                            d));
                        return std::nullopt;
                    } else {
                        out_.ignored.push_back(fmt::format(
                            "{}: sh:path espera un IRI, no `{}`; la property shape se descarta", d, ntriples_term(o)));
                        return std::nullopt;
                    }
                } else if (p == sh("name") || p == sh("description")) {
                    // Accepted without a note, since neither changes what is checked.
                    continue;
                } else if (auto c = compile_constraint(d, p.substr(kShNamespace.size()), o)) {
                    ps.constraints.push_back(std::move(*c));
                }
            }
        }
        // Tested only after all triples, because sh:path may follow the constraints it applies to.
        if (!has_path) {
            out_.ignored.push_back(fmt::format("{}: sin sh:path; la property shape se descarta", d));
            return std::nullopt;
        }
        return ps;
    }

    // Compiles one term `t` with object `o`; `d` is the text that opens any message. Whenever the
    // result is none, a note has been added to `ignored`, so callers need not report anything.
    std::optional<ShapeConstraint> compile_constraint(const std::string& d, std::string_view t, const Term& o) {
        // Adds the note and returns nullopt, so that a branch can refuse its object in a single
        // return statement.
        auto unusable = [&](std::string_view expected) {
            out_.ignored.push_back(fmt::format("{}: sh:{} espera {}, no `{}`; se ignora", d, t, expected, ntriples_term(o)));
            return std::nullopt;
        };
        if (t == "minCount" || t == "maxCount" || t == "minLength" || t == "maxLength") {
            // The literal's text decides and its datatype is not looked at: \"3\" counts as 3 with
            // or without xsd:integer, while -1 and 2.5 are refused.
            const auto n = o.is_literal() ? parse_count(o.value) : std::nullopt;
            if (!n) return unusable("un entero");
            if (t == "minCount") return constraint::MinCount{*n};
            if (t == "maxCount") return constraint::MaxCount{*n};
            if (t == "minLength") return constraint::MinLength{*n};
            return constraint::MaxLength{*n};
        }
        if (t == "minInclusive" || t == "maxInclusive" || t == "minExclusive" || t == "maxExclusive") {
            const auto b = o.is_literal() ? importer::parse_number(o.value) : std::nullopt;
            if (!b) return unusable("un número");
            if (t == "minInclusive") return constraint::MinInclusive{*b};
            if (t == "maxInclusive") return constraint::MaxInclusive{*b};
            if (t == "minExclusive") return constraint::MinExclusive{*b};
            return constraint::MaxExclusive{*b};
        }
        if (t == "datatype") {
            if (!o.is_iri()) return unusable("un IRI xsd:*");
            const DatatypeKind kind = datatype_kind(o.value);
            // Str is also the answer for datatypes with no kind of their own. xsd:date therefore
            // gets a warning and is checked as text, while xsd:string is meant as text and gets
            // none.
            if (kind == DatatypeKind::Str && !o.value.ends_with("#string")) {
                out_.warnings.push_back(fmt::format(
                    "{}: sh:datatype {} se comprueba como texto (el importer guarda ese datatype como texto)", d,
                    display(o.value)));
            }
            return constraint::Datatype{kind};
        }
        if (t == "class") {
            if (!o.is_iri()) return unusable("un IRI de clase");
            // Keeps the full IRI, unlike sh:targetClass, which is reduced to a local name.
            return constraint::Class{o.value};
        }
        if (t == "hasValue") {
            // An IRI is compared as a plain string holding its full text, so a prefixed name in
            // the shapes must match the expanded form.
            if (o.is_iri()) return constraint::HasValue{PropertyValue::string(o.value)};
            if (o.is_literal()) return constraint::HasValue{importer::literal_value(o, out_.warnings)};
            return unusable("un literal o un IRI");
        }
        if (t == "in") {
            if (o.is_literal()) return unusable("una lista ( … )");
            // The empty list is the IRI rdf:nil, so it passes the literal test and compiles to a
            // constraint with no members.
            return constraint::In{list_members(d, *shape_key(o))};
        }
        if (t == "pattern") {
            if (!o.is_literal()) return unusable("una cadena");
            // The text is kept as written and not compiled here, so a malformed regex such as `(`
            // gets through the reading and shows up only during validation.
            return constraint::Pattern{o.value};
        }
        if (t == "nodeKind") {
            static const std::array<std::pair<std::string_view, NodeKindTest>, 6> kKinds = {{
                {"IRI", NodeKindTest::Iri},
                {"BlankNode", NodeKindTest::BlankNode},
                {"Literal", NodeKindTest::Literal},
                {"BlankNodeOrIRI", NodeKindTest::BlankNodeOrIri},
                {"IRIOrLiteral", NodeKindTest::IriOrLiteral},
                {"BlankNodeOrLiteral", NodeKindTest::BlankNodeOrLiteral},
            }};
            // The object must be an IRI in the SHACL namespace whose remainder equals a table name
            // exactly, case included; anything else falls through to the note below.
            if (o.is_iri() && o.value.starts_with(kShNamespace)) {
                const std::string_view local = std::string_view(o.value).substr(kShNamespace.size());
                for (const auto& [name, kind] : kKinds) {
                    if (name == local) return constraint::NodeKind{kind};
                }
            }
            return unusable("sh:IRI, sh:BlankNode, sh:Literal o sus combinaciones");
        }
        // Reached only by terms that no branch above handles, either known but not checked or
        // unknown altogether.
        const auto reason = unsupported_reason(t).value_or("término desconocido para este validador");
        out_.ignored.push_back(fmt::format("{}: sh:{} no se comprueba — {}", d, t, reason));
        return std::nullopt;
    }

    // The literal members of the RDF list headed by `head`; ends at rdf:nil, at a cell met
    // before, or at a cell without a usable rdf:first / rdf:rest.
    std::vector<PropertyValue> list_members(const std::string& d, std::string key) {
        std::vector<PropertyValue> members;
        std::unordered_set<std::string> visited;
        // For `(\"a\" \"b\")` the first cell gives a and leads to the second, which gives b and
        // leads to rdf:nil, ending the loop. In a circular list the second visit to a cell fails
        // the insert, and the members found so far are returned.
        while (key != kRdfNil && visited.insert(key).second) {
            const auto* cell = triples_of(key);
            if (cell == nullptr) break;
            const Term* first = nullptr;
            const Term* rest = nullptr;
            for (const auto& po : *cell) {
                // If a cell has several rdf:first or rdf:rest triples, the first of each in
                // document order is used.
                if (first == nullptr && *po.predicate == kRdfFirst) first = po.object;
                if (rest == nullptr && *po.predicate == kRdfRest) rest = po.object;
            }
            // Tested before the member is added, so an incomplete cell contributes nothing while
            // the cells before it still count.
            if (first == nullptr || rest == nullptr || rest->is_literal()) break;
            add_member(d, *first, members);
            key = *shape_key(*rest);
        }
        return members;
    }

    void add_member(const std::string& d, const Term& member, std::vector<PropertyValue>& members) {
        if (member.is_literal()) {
            members.push_back(importer::literal_value(member, out_.warnings));
        } else {
            // An IRI or blank node is left out with a note, and the other members still form the
            // list. If none is a literal, the constraint has an empty list.
            out_.ignored.push_back(fmt::format(
                "{}: sh:in con el IRI `{}`: solo se comparan literales, ese miembro se ignora", d, ntriples_term(member)));
        }
    }

    importer::TurtleDocument doc_;
    // Subject key to its triples. The entries point into doc_.triples, so that vector must not
    // grow, shrink or be reordered while a Reader is in use.
    std::unordered_map<std::string, std::vector<PredicateObject>> by_subject_;
    ShapesGraph out_;
};

}  // namespace

std::string_view datatype_kind_name(DatatypeKind kind) {
    static constexpr std::array<std::string_view, 5> kNames = {"Int", "Float", "Str", "Bool", "Bytes"};
    // The enum value is the index and is not range-checked, so a new kind needs its name added at
    // the same position.
    return kNames[static_cast<std::size_t>(kind)];
}

std::string_view node_kind_text(NodeKindTest kind) {
    static constexpr std::array<std::string_view, 6> kNames = {
        "sh:IRI", "sh:BlankNode", "sh:Literal", "sh:BlankNodeOrIRI", "sh:IRIOrLiteral", "sh:BlankNodeOrLiteral"};
    // Indexed like datatype_kind_name, so the entries follow the order of the enumerators.
    return kNames[static_cast<std::size_t>(kind)];
}

std::string_view component_name(const ShapeConstraint& c) {
    static constexpr std::array<std::string_view, 14> kNames = {
        "sh:MinCountConstraintComponent",     "sh:MaxCountConstraintComponent",
        "sh:DatatypeConstraintComponent",     "sh:MinInclusiveConstraintComponent",
        "sh:MaxInclusiveConstraintComponent", "sh:MinExclusiveConstraintComponent",
        "sh:MaxExclusiveConstraintComponent", "sh:MinLengthConstraintComponent",
        "sh:MaxLengthConstraintComponent",    "sh:PatternConstraintComponent",
        "sh:InConstraintComponent",           "sh:HasValueConstraintComponent",
        "sh:NodeKindConstraintComponent",     "sh:ClassConstraintComponent"};
    // index() is the position of the held alternative in the variant. Reordering the alternatives,
    // or inserting one, without the same change here would report constraints under the wrong
    // component.
    return kNames[c.index()];
}

base::Result<ShapesGraph, DbError> read_shapes(std::string_view text) {
    // A parse error returns from here. Past this point the call succeeds, even for a document
    // without a single shape.
    auto doc = TRY(importer::read_document(text));
    return Reader(std::move(doc)).run();
}

std::string display_iri(std::string_view iri, const std::map<std::string, std::string>& prefixes) {
    // SHACL terms read sh: whatever prefix the document declares for them, so messages look the
    // same for every input.
    if (iri.starts_with(kShNamespace)) return "sh:" + std::string(iri.substr(kShNamespace.size()));
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& entry : prefixes) {  // byte order of names: on equal lengths the last wins
        // An empty namespace is a prefix of every IRI and would turn any of them into a prefixed
        // name.
        if (entry.second.empty() || !iri.starts_with(entry.second)) continue;
        if (best == nullptr || entry.second.size() >= best->second.size()) best = &entry;
    }
    if (best != nullptr) return best->first + ":" + std::string(iri.substr(best->second.size()));
    // Blank node keys carry their own marker and are shown as they are, without angle brackets.
    if (iri.starts_with("_:")) return std::string(iri);
    return "<" + std::string(iri) + ">";
}

DatatypeKind datatype_kind(std::string_view iri) {
    // The longest name below has 18 characters, so a long text outside the XSD namespace cannot
    // match and is settled at once. A short one goes on whole, which lets a bare `int` count as
    // Int.
    if (iri.size() > 32 && !iri.starts_with(importer::kXsd)) return DatatypeKind::Str;
    std::string_view local = iri;
    if (local.starts_with(importer::kXsd)) local.remove_prefix(importer::kXsd.size());
    static constexpr std::array<std::string_view, 13> kInts = {
        "int", "long", "byte", "short", "integer", "unsignedInt", "unsignedLong", "unsignedByte", "unsignedShort",
        "negativeInteger", "positiveInteger", "nonNegativeInteger", "nonPositiveInteger"};
    for (const auto t : kInts) {
        if (t == local) return DatatypeKind::Int;
    }
    if (local == "float" || local == "double" || local == "decimal") return DatatypeKind::Float;
    if (local == "boolean") return DatatypeKind::Bool;
    if (local == "hexBinary" || local == "base64Binary") return DatatypeKind::Bytes;
    // Everything unmatched is treated as text, dates and foreign datatypes included;
    // compile_constraint depends on this when it decides to warn.
    return DatatypeKind::Str;
}

std::string ntriples_term(const importer::Term& term) {
    if (term.is_iri()) return "<" + term.value + ">";
    if (term.is_blank()) return "_:" + term.value;
    std::string out;
    exporter::append_quoted(out, term.value);
    // A language tag takes precedence and hides the datatype, as N-Triples allows only one of them
    // after the quoted text: \"hola\"@es, or \"5\"^^<...> with the datatype's full IRI.
    if (!term.language.empty()) {
        out += "@" + term.language;
    } else if (!term.datatype.empty()) {
        out += "^^<" + term.datatype + ">";
    }
    return out;
}

}  // namespace vetchdb::shacl
