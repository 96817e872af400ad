#include "rdf_owl/turtle/turtle_export.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "rdf_owl/turtle/iri.hpp"
#include "types/text_format.hpp"

namespace vetchdb::exporter {
namespace {

const std::string kRdfType = std::string(rdf_owl::kRdfNamespace) + "type";
const std::string kOwlClass = std::string(rdf_owl::kOwlNamespace) + "Class";
const std::string kRdfsSubClassOf = std::string(rdf_owl::kRdfsNamespace) + "subClassOf";
const std::string kRdfsComment = std::string(rdf_owl::kRdfsNamespace) + "comment";
const std::string kRdfsLabel = std::string(rdf_owl::kRdfsNamespace) + "label";
const std::string kXsdBoolean = std::string(rdf_owl::kXsdNamespace) + "boolean";
const std::string kXsdInteger = std::string(rdf_owl::kXsdNamespace) + "integer";
const std::string kXsdDouble = std::string(rdf_owl::kXsdNamespace) + "double";

// The character at s[i], or the byte itself where the text is not well-formed UTF-8; advances i.
char32_t next_char(std::string_view s, std::size_t& i) {
    if (const auto cp = rdf_iri::next_code_point(s, i)) return *cp;
    return static_cast<unsigned char>(s[i++]);
}

bool is_pn_chars_base(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
           (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
           (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}
bool is_pn_chars_u(char32_t c) { return is_pn_chars_base(c) || c == '_'; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_pn_chars(char32_t c) {
    return is_pn_chars_u(c) || c == '-' || is_digit(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x203F && c <= 0x2040);
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// BLANK_NODE_LABEL without "_:": (PN_CHARS_U | digit) ((PN_CHARS | '.')* PN_CHARS)?
bool is_blank_label(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    const char32_t first = next_char(s, i);
    if (!is_pn_chars_u(first) && !is_digit(first)) return false;
    char32_t last = first;
    while (i < s.size()) {
        last = next_char(s, i);
        if (!is_pn_chars(last) && last != '.') return false;
    }
    return last != '.';
}

// The local part of a prefixed name for `rest` (characters Turtle reserves escaped with a
// backslash), or nullopt when `rest` cannot be written as PN_LOCAL.
std::optional<std::string> pn_local(std::string_view rest) {
    static constexpr std::string_view kEscapable = "_~.-!$&'()*+,;=/?#@%";
    std::string out;
    std::size_t i = 0;
    while (i < rest.size()) {
        const bool first = i == 0;
        const std::size_t start = i;
        if (rest[i] == '%' && i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2])) {
            out.append(rest.substr(i, 3));
            i += 3;
            continue;
        }
        const char32_t c = next_char(rest, i);
        const bool last = i == rest.size();
        bool plain = is_pn_chars_u(c) || c == ':' || is_digit(c);
        if (!first) plain = plain || is_pn_chars(c) || (c == '.' && !last);
        if (plain) {
            out.append(rest.substr(start, i - start));
        } else if (c < 0x80 && kEscapable.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t c = next_char(s, i);
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7F || c == 0xFFFE || c == 0xFFFF) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                } else {
                    out.append(s.substr(start, i - start));
                }
        }
    }
    out.push_back('"');
}

namespace {

bool is_bare_integer(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Turtle's DOUBLE: [+-]? (digits '.' digits* exp | '.' digits exp | digits exp).
bool is_bare_double(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    std::size_t i = 0, mantissa = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
    }
    if (mantissa == 0 || i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > digits && i == s.size();
}

struct PrefixEntry {
    std::string name;
    std::string ns;
};

class TermWriter {
public:
    explicit TermWriter(std::vector<PrefixEntry> table) : table_(std::move(table)) {}

    void iri(std::string& out, std::string_view iri) const {
        for (const auto& e : table_) {
            if (!iri.starts_with(e.ns)) continue;
            if (auto local = pn_local(iri.substr(e.ns.size()))) {
                out += e.name;
                out += ':';
                out += *local;
                return;
            }
        }
        out += '<';
        out += iri;
        out += '>';
    }

    void object(std::string& out, const ObjectTerm& o) const {
        switch (o.kind) {
            case ObjectTerm::Kind::Iri:
                iri(out, o.value);
                return;
            case ObjectTerm::Kind::Blank:
                out += "_:";
                out += o.value;
                return;
            case ObjectTerm::Kind::Literal:
                break;
        }
        if ((o.datatype == kXsdBoolean && (o.value == "true" || o.value == "false")) ||
            (o.datatype == kXsdInteger && is_bare_integer(o.value)) ||
            (o.datatype == kXsdDouble && is_bare_double(o.value))) {
            out += o.value;
            return;
        }
        append_quoted(out, o.value);
        if (!o.datatype.empty()) {
            out += "^^";
            iri(out, o.datatype);
        }
    }

private:
    std::vector<PrefixEntry> table_;
};

std::optional<SubjectTerm> iri_term(std::string iri) {
    if (!rdf_iri::is_absolute_iri(iri)) return std::nullopt;
    return SubjectTerm{false, std::move(iri)};
}

// Step 1 for one node: its term from "iri", or from the label for a class.
std::optional<SubjectTerm> node_term(const Node& node, const std::string& base) {
    const auto it = node.properties.find("iri");
    if (it != node.properties.end() && it->second.tag() == ValueTag::String) {
        const std::string& v = it->second.as_string();
        if (v.starts_with("_:")) {
            const auto label = v.substr(2);
            if (!is_blank_label(label)) return std::nullopt;
            return SubjectTerm{true, label};
        }
        if (v.starts_with(":")) return iri_term(base + encode_local(std::string_view(v).substr(1)));
        return iri_term(v);
    }
    if (node.kind == NodeKind::Class) return iri_term(base + encode_local(node.label));
    return std::nullopt;
}

ObjectTerm object_of(const SubjectTerm& t) {
    return ObjectTerm{t.blank ? ObjectTerm::Kind::Blank : ObjectTerm::Kind::Iri, t.value, {}};
}

struct Literal {
    std::string text;
    std::string datatype;
};

// A value as a literal, or the reason it has none.
std::variant<Literal, std::string_view> to_literal(const PropertyValue& v) {
    switch (v.tag()) {
        case ValueTag::Null:
            return std::string_view("Null no tiene forma en RDF (se omite el triple)");
        case ValueTag::Bool:
            return Literal{v.as_bool() ? "true" : "false", kXsdBoolean};
        case ValueTag::Int:
            return Literal{std::to_string(v.as_int()), kXsdInteger};
        case ValueTag::Float: {
            if (!std::isfinite(v.as_float())) return std::string_view("NaN/∞ no tienen forma en xsd:double");
            Literal l{{}, kXsdDouble};
            text::append_float_plain(l.text, v.as_float());
            return l;
        }
        case ValueTag::String:
            return Literal{v.as_string(), {}};
        case ValueTag::Bytes:
            return std::string_view("Bytes no tiene representación en este puente");
        case ValueTag::Object:
            return std::string_view("Object no tiene representación en este puente");
        case ValueTag::List:
            break;
    }
    // Only elements of a list reach here as lists: a property's own list is expanded before.
    return std::string_view("lista anidada: solo listas planas se escriben (un triple por elemento)");
}

}  // namespace

std::string ObjectTerm::text_form() const {
    switch (kind) {
        case Kind::Iri:
            return "<" + value + ">";
        case Kind::Blank:
            return "_:" + value;
        case Kind::Literal:
            break;
    }
    std::string out;
    append_quoted(out, value);
    if (!datatype.empty()) out += "^^<" + datatype + ">";
    return out;
}

std::string encode_local(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned>(c));
        }
    }
    return out;
}

void subject_triples(ExportState& state, const Node& node, std::span<const Edge* const> outgoing) {
    auto& report = state.report;
    const SubjectTerm& s = state.subject_terms.at(node.id);
    const std::string s_form = s.text_form();
    const bool is_class = node.kind == NodeKind::Class;
    const std::uint64_t written_before = report.triples_written;
    auto emit = [&](const std::string& predicate, ObjectTerm object) {
        state.triples.push_back(ExportTriple{s, predicate, std::move(object)});
        ++report.triples_written;
    };

    if (is_class) {
        emit(kRdfType, ObjectTerm{ObjectTerm::Kind::Iri, kOwlClass, {}});
        ++report.classes;
    } else {
        std::vector<SubjectTerm> types;
        for (const Edge* e : outgoing) {
            if (e->edge_type != "instanceOf") continue;
            if (const auto t = state.subject_terms.find(e->target); t != state.subject_terms.end()) {
                types.push_back(t->second);
            }
        }
        const auto label_class = state.label_classes.find(node.label);
        if (types.empty()) {
            const auto placeholder = node.properties.find("rdf_placeholder");
            const bool is_placeholder = placeholder != node.properties.end() &&
                                        placeholder->second.tag() == ValueTag::Bool && placeholder->second.as_bool();
            if (!is_placeholder) {
                if (label_class != state.label_classes.end()) {
                    types.push_back(label_class->second);
                } else if (auto t = iri_term(state.base_iri + encode_local(node.label))) {
                    types.push_back(std::move(*t));
                }
            }
        }
        std::vector<std::pair<std::string, SubjectTerm>> sorted;
        for (auto& t : types) sorted.emplace_back(t.text_form(), std::move(t));
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                     sorted.end());
        if (label_class != state.label_classes.end()) {
            const auto at = std::find_if(sorted.begin(), sorted.end(),
                                         [&](const auto& p) { return p.second == label_class->second; });
            if (at != sorted.end()) std::rotate(sorted.begin(), at, at + 1);
        }
        for (const auto& [form, t] : sorted) {
            emit(kRdfType, object_of(t));
            ++report.type_triples;
        }
    }

    std::vector<std::pair<std::string, ObjectTerm>> pairs;
    for (const Edge* e : outgoing) {
        if (e->edge_type == "instanceOf") continue;
        const auto target = state.subject_terms.find(e->target);
        if (target == state.subject_terms.end()) {
            report.skipped.push_back(fmt::format("arista `{}` de {} → nodo sin `iri` ({}): fuera del export", e->edge_type,
                                                 s_form, e->target.to_string()));
            continue;
        }
        if (e->edge_type == "subClassOf" && is_class && state.node_is_class.at(e->target)) {
            pairs.emplace_back(kRdfsSubClassOf, object_of(target->second));
            ++report.subclass_edges;
            continue;
        }
        const auto iri_prop = e->properties.find("iri");
        const std::string predicate = iri_prop != e->properties.end() && iri_prop->second.tag() == ValueTag::String
                                          ? iri_prop->second.as_string()
                                          : state.base_iri + encode_local(e->edge_type);
        if (!rdf_iri::is_absolute_iri(predicate)) {
            report.skipped.push_back(
                fmt::format("arista `{}` de {}: su `iri` no es un IRI válido, no se exportó", e->edge_type, s_form));
            continue;
        }
        pairs.emplace_back(predicate, object_of(target->second));
        ++report.edges;
        std::vector<std::string> lost;
        for (const auto& [name, value] : e->properties) {
            if (name != "iri") lost.push_back(name);
        }
        if (!lost.empty()) {
            std::sort(lost.begin(), lost.end());
            std::string names;
            for (const auto& n : lost) {
                if (!names.empty()) names += ", ";
                names += "`" + n + "`";
            }
            report.skipped.push_back(fmt::format("arista `{}` de {} → {}: RDF no tiene propiedades de arista, se perdieron {}",
                                                 e->edge_type, s_form, target->second.text_form(), names));
        }
    }
    std::vector<std::pair<std::string, std::string>> keys;  // (predicate, object text form) per pair
    std::vector<std::size_t> order(pairs.size());
    std::iota(order.begin(), order.end(), 0);
    for (const auto& [p, o] : pairs) keys.emplace_back(p, o.text_form());
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && keys[order[k]] == keys[order[k - 1]]) continue;
        emit(pairs[order[k]].first, pairs[order[k]].second);
    }

    std::vector<const std::pair<const std::string, PropertyValue>*> props;
    for (const auto& entry : node.properties) {
        if (entry.first != "iri" && entry.first != "rdf_placeholder") props.push_back(&entry);
    }
    std::sort(props.begin(), props.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : props) {
        const std::string& name = entry->first;
        const std::string predicate = name == "rdfs_comment" ? kRdfsComment
                                      : name == "rdfs_label" ? kRdfsLabel
                                                             : state.base_iri + encode_local(name);
        if (!rdf_iri::is_absolute_iri(predicate)) {
            report.skipped.push_back(fmt::format("{} `{}`: la clave no forma un IRI válido, no se exportó", s_form, name));
            continue;
        }
        auto write_value = [&](const PropertyValue& v) {
            auto lit = to_literal(v);
            if (const auto* reason = std::get_if<std::string_view>(&lit)) {
                report.skipped.push_back(fmt::format("{} `{}`: {}", s_form, name, *reason));
                return;
            }
            auto& l = std::get<Literal>(lit);
            emit(predicate, ObjectTerm{ObjectTerm::Kind::Literal, std::move(l.text), std::move(l.datatype)});
            ++report.literals;
        };
        const PropertyValue& value = entry->second;
        if (value.tag() == ValueTag::List) {
            if (value.as_list().empty()) {
                report.skipped.push_back(
                    fmt::format("{} `{}`: lista vacía, no hay triple que escribir", s_form, name));
            }
            for (const auto& element : value.as_list()) write_value(element);
        } else {
            write_value(value);
        }
    }

    if (!is_class && report.triples_written > written_before) ++report.individuals;
}

std::string write_turtle(std::span<const ExportTriple> triples, const std::map<std::string, std::string>& prefixes) {
    if (triples.empty()) return {};
    std::vector<PrefixEntry> table;
    for (const auto& [name, ns] : prefixes) {
        if (rdf_iri::is_absolute_iri(ns)) table.push_back({name, ns});
    }
    std::stable_sort(table.begin(), table.end(),
                     [](const PrefixEntry& a, const PrefixEntry& b) { return a.ns.size() > b.ns.size(); });
    std::string out;
    for (const auto& e : table) out += fmt::format("@prefix {}: <{}> .\n", e.name, e.ns);
    const TermWriter w(std::move(table));
    auto subject = [&](const SubjectTerm& s) {
        if (s.blank) {
            out += "_:";
            out += s.value;
        } else {
            w.iri(out, s.value);
        }
    };
    auto predicate = [&](const std::string& p) {
        if (p == kRdfType) {
            out += 'a';
        } else {
            w.iri(out, p);
        }
    };
    for (std::size_t i = 0; i < triples.size(); ++i) {
        const auto& t = triples[i];
        if (i > 0 && t.subject == triples[i - 1].subject) {
            if (t.predicate == triples[i - 1].predicate) {
                out += " , ";
            } else {
                out += " ;\n\t";
                predicate(t.predicate);
                out += ' ';
            }
        } else {
            if (i > 0) out += " .\n";
            subject(t.subject);
            out += ' ';
            predicate(t.predicate);
            out += ' ';
        }
        w.object(out, t.object);
    }
    out += " .\n";
    return out;
}

}  // namespace vetchdb::exporter

namespace vetchdb::rdf_owl {

std::map<std::string, std::string> export_prefix_map(const std::map<std::string, std::string>& catalogue,
                                                     std::string_view base_iri) {
    auto map = catalogue;
    map["rdf"] = kRdfNamespace;
    map["rdfs"] = kRdfsNamespace;
    map["owl"] = kOwlNamespace;
    map["xsd"] = kXsdNamespace;
    map.try_emplace("", base_iri);
    return map;
}

base::Result<TurtleExport, DbError> export_turtle(std::span<const Node> nodes, std::span<const Edge> edges,
                                                  std::string_view base_iri,
                                                  const std::map<std::string, std::string>& prefixes) {
    exporter::ExportState state;
    state.base_iri = base_iri;
    std::vector<std::size_t> subjects;
    std::vector<std::string> forms(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes[i];
        const bool is_class = node.kind == NodeKind::Class;
        auto term = exporter::node_term(node, state.base_iri);
        if (!term) {
            if (is_class || node.properties.contains("iri")) {
                state.report.skipped.push_back(
                    fmt::format("nodo `{}` ({}): su `iri` no es un IRI ni un blank node válido, no se exportó", node.label,
                                node.id.to_string()));
            }
            continue;
        }
        forms[i] = term->text_form();
        if (is_class) state.label_classes.try_emplace(node.label, *term);
        state.subject_terms.insert_or_assign(node.id, std::move(*term));
        state.node_is_class.insert_or_assign(node.id, is_class);
        subjects.push_back(i);
    }
    std::stable_sort(subjects.begin(), subjects.end(), [&](std::size_t a, std::size_t b) { return forms[a] < forms[b]; });

    std::unordered_map<Uuid, std::vector<const Edge*>> by_source;
    for (const Edge& e : edges) {
        if (state.subject_terms.contains(e.source)) by_source[e.source].push_back(&e);
    }
    for (const std::size_t i : subjects) {
        const auto it = by_source.find(nodes[i].id);
        static const std::vector<const Edge*> kNone;
        exporter::subject_triples(state, nodes[i], it == by_source.end() ? kNone : it->second);
    }

    TurtleExport result;
    result.document = exporter::write_turtle(state.triples, prefixes);
    if (auto fault = text::find_utf8_fault(reinterpret_cast<const std::uint8_t*>(result.document.data()),
                                           result.document.size())) {
        return base::fail(DbError::other(fmt::format("Turtle export: {}", fault->to_string())));
    }
    result.report = std::move(state.report);
    return result;
}

}  // namespace vetchdb::rdf_owl
