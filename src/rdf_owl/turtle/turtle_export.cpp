/*
 * Turns graph nodes and edges, or a list of ready triples, into one Turtle text. export_turtle
 * first gives the nodes their RDF terms, groups the edges by source and then has subject_triples
 * write one subject after another, ordered by text form. ExportState carries what these steps
 * share: terms, cached predicates, the report and a TripleWriter. The writer picks prefixed names
 * and leaves out a subject or predicate that repeats, so the text is compact when triples of one
 * subject arrive together. Values with no RDF form are noted in the report and the export goes on,
 * but ill-formed UTF-8 in the finished text makes it fail.
 */
#include "rdf_owl/turtle/turtle_export.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include <fmt/format.h>

#include "base/table_growth.hpp"
#include "rdf_owl/turtle/iri.hpp"
#include "rdf_owl/turtle/turtle_chars.hpp"
#include "types/text_format.hpp"

namespace vetchdb::exporter {
namespace {

// Counts the namespace lengths and the prefix entries that TripleWriter::iri looks at on this
// thread. It is not reset here, so the cost of one export is the difference between two readings.
thread_local std::uint64_t t_prefix_candidates = 0;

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
    // The caller must ensure i < s.size(). ASCII takes this short path without the decoder.
    if (static_cast<unsigned char>(s[i]) < 0x80) return static_cast<unsigned char>(s[i++]);
    if (const auto cp = rdf_iri::next_code_point(s, i)) return *cp;
    // Consuming one byte guarantees progress, so the loops that call this end on malformed text
    // too. The fallback reads s[i] again and so counts on a failed decode not having moved i.
    return static_cast<unsigned char>(s[i++]);
}

using turtle_chars::is_digit;
using turtle_chars::is_pn_chars;
using turtle_chars::is_pn_chars_u;
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// BLANK_NODE_LABEL without "_:": (PN_CHARS_U | digit) ((PN_CHARS | '.')* PN_CHARS)?
bool is_blank_label(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    const char32_t first = next_char(s, i);
    if (!is_pn_chars_u(first) && !is_digit(first)) return false;
    // `last` starts as the first character so that a label of one character passes the final test.
    // "a.b" is accepted, while "a." is refused because a dot may not end a label.
    char32_t last = first;
    while (i < s.size()) {
        last = next_char(s, i);
        if (!is_pn_chars(last) && last != '.') return false;
    }
    return last != '.';
}

// Appends the local part of a prefixed name for `rest` (characters Turtle reserves escaped with
// a backslash); false, with `out` as it was, when `rest` cannot be written as PN_LOCAL.
bool append_pn_local(std::string& out, std::string_view rest) {
    static constexpr std::string_view kEscapable = "_~.-!$&'()*+,;=/?#@%";
    // Remembers the length on entry, so that a refusal halfway through can cut off what was
    // already appended.
    const std::size_t mark = out.size();
    std::size_t i = 0;
    while (i < rest.size()) {
        const bool first = i == 0;
        const std::size_t start = i;
        // A percent triplet is legal in PN_LOCAL as it stands, and escaping its '%' would change
        // the IRI. For "a%20b" the three characters "%20" are copied whole; a '%' without two hex
        // digits after it falls through and becomes "\%".
        if (rest[i] == '%' && i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2])) {
            out.append(rest.substr(i, 3));
            i += 3;
            continue;
        }
        const char32_t c = next_char(rest, i);
        const bool last = i == rest.size();
        // The first character has the stricter rule: '-' or '.' there needs a backslash, but not
        // further in. A final dot is escaped as well, since a bare one would be read as the end of
        // the statement: "v1." becomes "v1\.", while "v1.2" stays as it is. An empty rest is valid
        // and leaves just the prefix and its colon.
        bool plain = is_pn_chars_u(c) || c == ':' || is_digit(c);
        if (!first) plain = plain || is_pn_chars(c) || (c == '.' && !last);
        if (plain) {
            out.append(rest.substr(start, i - start));
        } else if (c < 0x80 && kEscapable.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            out.resize(mark);
            return false;
        }
    }
    return true;
}

}  // namespace

// Writes a Turtle string in double quotes, escaping what the short form cannot hold and copying
// the rest in runs. For a"b the run "a" is flushed at the quote, the escape follows, and "b" goes
// out with the final append. An empty text gives two quotes.
void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    std::size_t copied = 0;  // s[copied, i) is written as it is, in one piece, before the next escape
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Printable ASCII needs neither decoding nor escaping, so it just extends the pending run.
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = next_char(s, i);
        std::string_view escape;
        switch (c) {
            case '\b': escape = "\\b"; break;
            case '\t': escape = "\\t"; break;
            case '\n': escape = "\\n"; break;
            case '\f': escape = "\\f"; break;
            case '\r': escape = "\\r"; break;
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            default:
                if (!(c < 0x20 || c == 0x7F || c == 0xFFFE || c == 0xFFFF)) continue;
        }
        out.append(s.substr(copied, start - copied));
        if (!escape.empty()) {
            out += escape;
        } else {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        }
        copied = i;
    }
    out.append(s.substr(copied));
    out.push_back('"');
}

namespace {

// Accepts an optional sign and at least one ASCII digit, so "-5" and "+007" pass while "" and "-"
// do not. No range is checked, because the text is written as it stands.
bool is_bare_integer(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Turtle's DOUBLE: [+-]? (digits '.' digits* exp | '.' digits exp | digits exp).
bool is_bare_double(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    // `mantissa` counts digits on both sides of the dot, which lets "1.e5" and ".5e1" pass and
    // stops ".e5".
    std::size_t i = 0, mantissa = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
    }
    // The exponent is required: without one Turtle reads "1.5" as xsd:decimal, so such a double
    // has to be quoted and given its datatype.
    if (mantissa == 0 || i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > digits && i == s.size();
}

// Looks texts up by view in maps keyed by std::string.
struct TextHash {
    using is_transparent = void;
    // Hashing through a view gives a std::string key and a string_view with the same bytes the
    // same hash, which lookup by view depends on.
    std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};

struct PrefixEntry {
    std::string name;
    std::string ns;
};

// Writes triples one after another in the fixed layout: the prefix lines before the first one,
// then statements whose subject and predicate are written only where they change.
class TripleWriter {
public:
    explicit TripleWriter(const std::map<std::string, std::string>& prefixes) {
        for (const auto& [name, ns] : prefixes) {
            // A namespace that is not an absolute IRI is left out entirely: it gets no @prefix
            // line and shortens no IRI.
            if (rdf_iri::is_absolute_iri(ns)) table_.push_back({name, ns});
        }
        // The map yields names in order and the sort is stable, so among namespaces of equal
        // length the names stay ordered. Of two prefixes bound to the same namespace, the first by
        // name is therefore tried first.
        std::stable_sort(table_.begin(), table_.end(),
                         [](const PrefixEntry& a, const PrefixEntry& b) { return a.ns.size() > b.ns.size(); });
        for (std::size_t i = 0; i < table_.size(); ++i) {
            // The table is sorted by length, so comparing with the last stored length is enough to
            // keep the lengths distinct.
            if (lengths_.empty() || lengths_.back() != table_[i].ns.size()) lengths_.push_back(table_[i].ns.size());
            by_namespace_.find_or_emplace(std::string_view(table_[i].ns)).first->second.push_back(i);
        }
    }

    std::string& out() { return out_; }
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    // Appends an IRI as a prefixed name under the first table entry that can write it, else in full.
    // The entries that can are those whose namespace begins the IRI; they are found by the IRI's
    // beginnings of each namespace length, longest first, so that the cost of an IRI does not
    // grow with the number of prefixes.
    void iri(std::string& out, std::string_view iri) const {
        for (const std::size_t length : lengths_) {
            ++t_prefix_candidates;
            if (length > iri.size()) continue;
            const auto entries = by_namespace_.find(iri.substr(0, length));
            if (entries == by_namespace_.end()) continue;
            for (const std::size_t i : entries->second) {
                ++t_prefix_candidates;
                const std::size_t mark = out.size();
                out += table_[i].name;
                out += ':';
                if (append_pn_local(out, iri.substr(length))) return;
                // append_pn_local has undone its own output, but the prefix name and colon were
                // added here and must be removed before the next try.
                out.resize(mark);
            }
        }
        // The IRI is written without escapes, so the caller must pass text that can stand between
        // angle brackets.
        out += '<';
        out += iri;
        out += '>';
    }

    // `iri` as iri() writes it, remembered: for predicates and datatypes, which repeat.
    void repeated_iri(std::string_view iri) {
        // The remembered form stays right because the prefix table does not change after
        // construction.
        auto it = written_.find(iri);
        if (it == written_.end()) {
            std::string w;
            this->iri(w, iri);
            it = written_.emplace(std::string(iri), std::move(w)).first;
        }
        out_ += it->second;
    }

    // Starts a triple: ends or continues the statement before it, then writes the subject
    // (as `subject_written`) and the predicate where they change. The object is written next.
    void begin(const SubjectTerm& subject, std::string_view subject_written, std::string_view predicate) {
        // Subjects are compared by value, so equal terms held in different objects still share a
        // statement. Two labels of one subject come out as `x rdfs:label "A" , "B"`, a new
        // predicate starts after " ;" on an indented line, and a new subject first closes the old
        // statement with " .".
        if (subject_ != nullptr && *subject_ == subject) {
            if (predicate == predicate_) {
                out_ += " , ";
                return;
            }
            out_ += " ;\n\t";
        } else {
            // Prefix lines wait for the first triple, which is why a document without triples is
            // empty. The whole table is written, used or not, since the text is produced in one
            // pass.
            if (subject_ == nullptr) {
                for (const auto& e : table_) {
                    out_ += "@prefix ";
                    out_ += e.name;
                    out_ += ": <";
                    out_ += e.ns;
                    out_ += "> .\n";
                }
            } else {
                out_ += " .\n";
            }
            // Keeps the address, not a copy: the caller's term must stay in place until a begin()
            // with a different subject or finish().
            subject_ = &subject;
            out_ += subject_written;
            out_ += ' ';
        }
        if (predicate == kRdfType) {
            out_ += 'a';
        } else {
            repeated_iri(predicate);
        }
        out_ += ' ';
        // Copied, because the caller's view need not last until the next triple.
        predicate_.assign(predicate);
    }

    // A literal object (`datatype` empty for a plain string).
    void literal(std::string_view text, std::string_view datatype) {
        // The bare forms are used only where Turtle reads the same text and datatype back. A
        // boolean written "1" or a double without an exponent is quoted and typed instead.
        if ((datatype == kXsdBoolean && (text == "true" || text == "false")) ||
            (datatype == kXsdInteger && is_bare_integer(text)) || (datatype == kXsdDouble && is_bare_double(text))) {
            out_ += text;
            return;
        }
        append_quoted(out_, text);
        if (!datatype.empty()) {
            out_ += "^^";
            repeated_iri(datatype);
        }
    }

    void object(const ObjectTerm& o) {
        switch (o.kind) {
            case ObjectTerm::Kind::Iri:
                iri(out_, o.value);
                return;
            case ObjectTerm::Kind::Blank:
                out_ += "_:";
                out_ += o.value;
                return;
            case ObjectTerm::Kind::Literal:
                literal(o.value, o.datatype);
                return;
        }
    }

    // The document: empty when no triple was written.
    std::string finish() {
        // Closes the last statement, which begin() leaves open. The text is moved out, so the
        // writer is finished after this call.
        if (subject_ != nullptr) out_ += " .\n";
        return std::move(out_);
    }

private:
    std::vector<PrefixEntry> table_;  // longest namespace first, then by name
    std::vector<std::size_t> lengths_;  // the namespaces' lengths, longest first, each once
    // Each namespace's entries, as positions in table_, in table order.
    base::GrowthSafe<absl::flat_hash_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>>> by_namespace_;
    base::GrowthSafe<absl::flat_hash_map<std::string, std::string, TextHash, std::equal_to<>>> written_;
    std::string out_;
    const SubjectTerm* subject_ = nullptr;  // of the statement being written; outlives it
    std::string predicate_;                 // of the triple written last
};

std::optional<SubjectTerm> iri_term(std::string iri) {
    if (!rdf_iri::is_absolute_iri(iri)) return std::nullopt;
    return SubjectTerm{false, std::move(iri)};
}

// Step 1 for one node: its term from "iri", or from the label for a class.
std::optional<SubjectTerm> node_term(const Node& node, const std::string& base) {
    const auto it = node.properties.find("iri");
    // A String "iri" decides alone: if it is invalid, the node has no term, even when a class
    // label could have formed one. An "iri" of another kind counts as absent, and a class then
    // falls back to its label.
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

// Why a value has no literal (nullptr: it has one).
const char* no_literal_reason(const PropertyValue& v) {
    // Bool, Int and String have a literal whatever their value; a Float must be finite. Callers
    // have to ask this before starting a triple, because a predicate already written cannot be
    // taken back.
    switch (v.tag()) {
        case ValueTag::Null:
            return "Null no tiene forma en RDF (se omite el triple)";
        case ValueTag::Float:
            return std::isfinite(v.as_float()) ? nullptr : "NaN/∞ no tienen forma en xsd:double";
        case ValueTag::Bytes:
            return "Bytes no tiene representación en este puente";
        case ValueTag::Object:
            return "Object no tiene representación en este puente";
        case ValueTag::List:
            // Only elements of a list reach here as lists: a property's own list is expanded before.
            return "lista anidada: solo listas planas se escriben (un triple por elemento)";
        case ValueTag::Bool:
        case ValueTag::Int:
        case ValueTag::String:
            break;
    }
    return nullptr;
}

constexpr std::uint32_t kNoNode = UINT32_MAX;

// A type of a subject: a node's term (`node` its index) or the IRI formed from its label.
struct TypeCandidate {
    // `term` and `form` point into ExportState, whose terms and cached label types stay put while
    // subjects are written.
    const SubjectTerm* term;
    std::string_view form;
    std::uint32_t node = kNoNode;
};

// A (predicate, object node) pair of a subject's edges.
struct EdgePair {
    // A view into the edge's own properties, a cached predicate of ExportState or a constant,
    // which outlive the subject's pairs.
    std::string_view predicate;
    std::uint32_t target;
};

}  // namespace

// Node terms by index, lookups by id and label, the predicates formed so far, and the writer.
struct ExportState {
    ExportState(std::span<const Node> all, std::string_view base, const std::map<std::string, std::string>& prefixes)
        : nodes(all), base_iri(base), terms(all.size()), forms(all.size()), written(all.size()), writer(prefixes) {}

    // Several tables below are keyed by views into the nodes and edges, so both must outlive this
    // state.
    std::span<const Node> nodes;
    std::string base_iri;
    const rdf_owl::MergedProperties* merged = nullptr;
    // This vector and the two below get their full size in the constructor and are not resized, so
    // references to their elements remain valid throughout the export.
    std::vector<std::optional<SubjectTerm>> terms;  // by node index
    std::vector<std::string> forms;                 // text form of each term ("" without one)
    std::vector<std::string> written;               // the writer's form of each term, once needed
    // id -> index of the last node with that id that has a term (later nodes replace earlier).
    base::GrowthSafe<absl::flat_hash_map<Uuid, std::uint32_t, base::MixedUuidHash>> index_of;
    // label -> index of the first class node with that label that has a term.
    base::GrowthSafe<absl::flat_hash_map<std::string_view, std::uint32_t>> label_classes;
    // A table that hands out references to its values: they live apart and stay put.
    template <class Key, class Value>
    using StableValues = base::GrowthSafe<absl::flat_hash_map<Key, std::unique_ptr<const Value>, TextHash, std::equal_to<>>>;
    // The type formed from a label (base IRI and the encoded label), with its text form.
    StableValues<std::string_view, std::optional<std::pair<SubjectTerm, std::string>>> label_types;
    // Predicates: by property name, by edge type (none: not an IRI), and whether an edge's
    // "iri" text is one.
    StableValues<std::string, std::optional<std::string>> property_predicates;
    // The values sit behind pointers because edge_predicate hands out views into them, and a
    // subject's pairs keep those views while further edge types are inserted.
    StableValues<std::string_view, std::optional<std::string>> edge_type_predicates;
    base::GrowthSafe<absl::flat_hash_map<std::string_view, bool>> edge_iris;
    TripleWriter writer;
    rdf_owl::TurtleExportReport report;
    // Reused by every subject.
    std::vector<TypeCandidate> types;
    // Cleared at the start of each use; keeping the capacity saves an allocation per subject.
    std::vector<EdgePair> pairs;
    std::vector<const std::pair<const std::string, PropertyValue>*> props;
    std::string scratch;

    // The node must have a term. An empty string can mean "not formed yet", because a finished
    // form has at least "_:", a prefix colon or angle brackets.
    const std::string& written_form(std::uint32_t i) {
        std::string& w = written[i];
        if (w.empty()) {
            const SubjectTerm& t = *terms[i];
            if (t.blank) {
                w = "_:" + t.value;
            } else {
                writer.iri(w, t.value);
            }
        }
        return w;
    }

    const std::optional<std::pair<SubjectTerm, std::string>>& label_type(std::string_view label) {
        auto it = label_types.find(label);
        if (it == label_types.end()) {
            auto t = iri_term(base_iri + encode_local(label));
            std::optional<std::pair<SubjectTerm, std::string>> entry;
            // A label that forms no absolute IRI is stored as an empty entry, so it is tested
            // once. The text form must be taken before the term is moved away.
            if (t) {
                std::string form = t->text_form();
                entry.emplace(std::move(*t), std::move(form));
            }
            it = label_types.emplace(label, std::make_unique<const decltype(entry)>(std::move(entry))).first;
        }
        return *it->second;
    }

    const std::optional<std::string>& property_predicate(const std::string& name) {
        auto it = property_predicates.find(name);
        if (it == property_predicates.end()) {
            std::optional<std::string> p = name == "rdfs_comment" ? kRdfsComment
                                           : name == "rdfs_label" ? kRdfsLabel
                                                                  : base_iri + encode_local(name);
            if (!rdf_iri::is_absolute_iri(*p)) p.reset();
            it = property_predicates.emplace(std::string(name), std::make_unique<const decltype(p)>(std::move(p))).first;
        }
        return *it->second;
    }

    // The predicate of an ordinary edge: its "iri" text when that is a String, else the base IRI
    // and the encoded edge type; none when that is not an absolute IRI. The view lives as long
    // as the edge and this state.
    std::optional<std::string_view> edge_predicate(const Edge& e) {
        const auto iri_prop = e.properties.find("iri");
        if (iri_prop != e.properties.end() && iri_prop->second.tag() == ValueTag::String) {
            // An edge with a String "iri" that is not absolute yields no predicate; it does not
            // fall back to the edge type.
            const std::string_view iri = iri_prop->second.as_string();
            auto it = edge_iris.find(iri);
            if (it == edge_iris.end()) it = edge_iris.emplace(iri, rdf_iri::is_absolute_iri(iri)).first;
            return it->second ? std::optional<std::string_view>(iri) : std::nullopt;
        }
        auto it = edge_type_predicates.find(e.edge_type);
        if (it == edge_type_predicates.end()) {
            std::optional<std::string> p = base_iri + encode_local(e.edge_type);
            if (!rdf_iri::is_absolute_iri(*p)) p.reset();
            it = edge_type_predicates.emplace(std::string_view(e.edge_type), std::make_unique<const decltype(p)>(std::move(p))).first;
        }
        const std::optional<std::string>& predicate = *it->second;
        return predicate ? std::optional<std::string_view>(*predicate) : std::nullopt;
    }
};

// The full form, independent of the prefix map. It serves as sort key and in report messages, so
// the order of the document does not change with the prefixes. IRIs sort before blank nodes,
// because '<' precedes '_'.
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

// Percent-encodes ASCII bytes other than letters, digits and "-._~", and lets bytes from 0x80 up
// through, so non-ASCII letters stay readable. '%' is encoded too: "50%" becomes "50%25", and text
// that is already encoded gets encoded again.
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

// Writes the triples of one node: types, then edges, then literals. The node's id must be in
// index_of, and `outgoing` must hold the edges that start at that id. Nodes that share an id are
// written under the term of the last one that has a term.
void subject_triples(ExportState& state, const Node& node, std::span<const Edge* const> outgoing) {
    auto& report = state.report;
    auto& writer = state.writer;
    const std::uint32_t self = state.index_of.at(node.id);
    const SubjectTerm& s = *state.terms[self];
    const std::string& s_form = state.forms[self];
    const std::string& s_written = state.written_form(self);
    const bool is_class = node.kind == NodeKind::Class;
    const std::uint64_t written_before = report.triples_written;
    auto begin = [&](std::string_view predicate) {
        writer.begin(s, s_written, predicate);
        ++report.triples_written;
    };
    auto object_node = [&](std::uint32_t i) { writer.out() += state.written_form(i); };

    if (is_class) {
        begin(kRdfType);
        writer.repeated_iri(kOwlClass);
        ++report.classes;
    } else {
        auto& types = state.types;
        types.clear();
        for (const Edge* e : outgoing) {
            if (e->edge_type != "instanceOf") continue;
            // A target without a term adds no candidate; if no candidate is left, the label
            // decides the type below.
            if (const auto t = state.index_of.find(e->target); t != state.index_of.end()) {
                types.push_back({&*state.terms[t->second], state.forms[t->second], t->second});
            }
        }
        const auto label_class = state.label_classes.find(node.label);
        // Without a usable instanceOf edge, the type is the class node bearing the node's label,
        // or else an IRI formed from the label. A node marked rdf_placeholder gets no type this
        // way.
        if (types.empty()) {
            const auto placeholder = node.properties.find("rdf_placeholder");
            const bool is_placeholder = placeholder != node.properties.end() &&
                                        placeholder->second.tag() == ValueTag::Bool && placeholder->second.as_bool();
            if (!is_placeholder) {
                if (label_class != state.label_classes.end()) {
                    const std::uint32_t c = label_class->second;
                    types.push_back({&*state.terms[c], state.forms[c], c});
                } else if (const auto& t = state.label_type(node.label)) {
                    types.push_back({&t->first, t->second, kNoNode});
                }
            }
        }
        // Sorting by form makes equal types adjacent for unique() and fixes their order.
        if (types.size() > 1) {
            std::sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.form < b.form; });
            types.erase(std::unique(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.form == b.form; }),
                        types.end());
            if (label_class != state.label_classes.end()) {
                const SubjectTerm& first_class = *state.terms[label_class->second];
                const auto at = std::find_if(types.begin(), types.end(), [&](const auto& c) { return *c.term == first_class; });
                // Brings the class named by the label to the front and leaves the others sorted:
                // A, B, C with label class C becomes C, A, B.
                if (at != types.end()) std::rotate(types.begin(), at, at + 1);
            }
        }
        for (const TypeCandidate& t : types) {
            begin(kRdfType);
            if (t.node != kNoNode) {
                object_node(t.node);
            } else {
                writer.iri(writer.out(), t.term->value);
            }
            ++report.type_triples;
        }
    }

    auto& pairs = state.pairs;
    pairs.clear();
    for (const Edge* e : outgoing) {
        // For an individual these edges were used for its types above; a class node writes no
        // triple for them.
        if (e->edge_type == "instanceOf") continue;
        const auto target = state.index_of.find(e->target);
        if (target == state.index_of.end()) {
            report.skipped.push_back(fmt::format("arista `{}` de {} → nodo sin `iri` ({}): fuera del export", e->edge_type,
                                                 s_form, e->target.to_string()));
            continue;
        }
        const std::uint32_t t = target->second;
        // Only between two class nodes does this edge become rdfs:subClassOf, and its own "iri" is
        // then not consulted. With any other end it is treated as an ordinary edge.
        if (e->edge_type == "subClassOf" && is_class && state.nodes[t].kind == NodeKind::Class) {
            pairs.push_back({kRdfsSubClassOf, t});
            ++report.subclass_edges;
            continue;
        }
        const auto predicate = state.edge_predicate(*e);
        if (!predicate) {
            report.skipped.push_back(
                fmt::format("arista `{}` de {}: su `iri` no es un IRI válido, no se exportó", e->edge_type, s_form));
            continue;
        }
        pairs.push_back({*predicate, t});
        // Counts edges, not triples: two edges that give the same pair both count here although
        // one triple is written.
        ++report.edges;
        if (e->properties.size() > 1 || (e->properties.size() == 1 && !e->properties.contains("iri"))) {
            std::vector<std::string> lost;
            for (const auto& [name, value] : e->properties) {
                if (name != "iri") lost.push_back(name);
            }
            // Sorted so that the message does not depend on the iteration order of the properties.
            std::sort(lost.begin(), lost.end());
            std::string names;
            for (const auto& n : lost) {
                if (!names.empty()) names += ", ";
                names += "`" + n + "`";
            }
            report.skipped.push_back(fmt::format("arista `{}` de {} → {}: RDF no tiene propiedades de arista, se perdieron {}",
                                                 e->edge_type, s_form, state.forms[t], names));
        }
    }
    // By predicate, then by the object's text form; equal pairs are written once.
    auto key_less = [&](const EdgePair& a, const EdgePair& b) {
        if (const int c = a.predicate.compare(b.predicate); c != 0) return c < 0;
        return state.forms[a.target] < state.forms[b.target];
    };
    if (pairs.size() > 1) std::sort(pairs.begin(), pairs.end(), key_less);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // After sorting, a pair that is not greater than its predecessor equals it. Targets are
        // compared by text form, so two nodes with the same IRI count as the same object.
        if (k > 0 && !key_less(pairs[k - 1], pairs[k])) continue;
        begin(pairs[k].predicate);
        object_node(pairs[k].target);
    }

    auto& props = state.props;
    props.clear();
    for (const auto& entry : node.properties) {
        // "iri" already gave the subject its term and "rdf_placeholder" is a marker for the type
        // choice, so neither becomes a literal.
        if (entry.first != "iri" && entry.first != "rdf_placeholder") props.push_back(&entry);
    }
    std::sort(props.begin(), props.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    // The properties the import merged for this resource, by name.
    const std::map<std::string, std::vector<std::string>>* merged = nullptr;
    // The merged table is looked up by the "iri" text exactly as stored; a node without a String
    // there gets no note.
    if (state.merged != nullptr && !state.merged->empty()) {
        const auto iri = node.properties.find("iri");
        if (iri != node.properties.end() && iri->second.tag() == ValueTag::String) {
            const auto found = state.merged->find(iri->second.as_string());
            if (found != state.merged->end()) merged = &found->second;
        }
    }
    for (const auto* entry : props) {
        const std::string& name = entry->first;
        const auto& predicate = state.property_predicate(name);
        if (!predicate) {
            report.skipped.push_back(fmt::format("{} `{}`: la clave no forma un IRI válido, no se exportó", s_form, name));
            continue;
        }
        if (merged != nullptr) {
            if (const auto joined = merged->find(name); joined != merged->end()) {
                std::string iris;
                for (const std::string& iri : joined->second) iris += (iris.empty() ? "<" : ", <") + iri + ">";
                // This is just a note: the values are still written below, under the one
                // predicate.
                report.skipped.push_back(fmt::format(
                    "{} `{}`: el import juntó en esta propiedad los predicados {}; se escribe como el único predicado "
                    "<{}>",
                    s_form, name, iris, *predicate));
            }
        }
        auto write_value = [&](const PropertyValue& v) {
            if (const char* reason = no_literal_reason(v)) {
                report.skipped.push_back(fmt::format("{} `{}`: {}", s_form, name, reason));
                return;
            }
            begin(*predicate);
            switch (v.tag()) {
                case ValueTag::Bool:
                    writer.literal(v.as_bool() ? "true" : "false", kXsdBoolean);
                    break;
                case ValueTag::Int: {
                    // A 64-bit integer takes at most 20 characters with its sign, so to_chars has
                    // enough room.
                    char digits[24];
                    const auto end = std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr;
                    writer.literal(std::string_view(digits, static_cast<std::size_t>(end - digits)), kXsdInteger);
                    break;
                }
                case ValueTag::Float:
                    state.scratch.clear();
                    text::append_float_plain(state.scratch, v.as_float());
                    writer.literal(state.scratch, kXsdDouble);
                    break;
                default:  // String: the other kinds have no literal
                    writer.literal(v.as_string(), {});
                    break;
            }
            ++report.literals;
        };
        const PropertyValue& value = entry->second;
        // Each element becomes its own triple, and since they share the predicate the writer joins
        // them with commas. An element without a literal form is reported and the others are still
        // written. Repeated values are kept.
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

    // A node that wrote nothing, such as a placeholder without properties or edges, does not count
    // as an individual.
    if (!is_class && report.triples_written > written_before) ++report.individuals;
}

std::uint64_t prefix_candidates_on_this_thread() { return t_prefix_candidates; }

// Writes the triples in the order given, without sorting them or removing duplicates. The span
// must stay alive during the call because the writer points at its subjects.
std::string write_turtle(std::span<const ExportTriple> triples, const std::map<std::string, std::string>& prefixes) {
    TripleWriter w(prefixes);
    std::string subject;
    for (std::size_t i = 0; i < triples.size(); ++i) {
        const auto& t = triples[i];
        // The written subject is formed again only when the subject changes. It is cleared first
        // because iri() appends.
        if (i == 0 || !(t.subject == triples[i - 1].subject)) {
            subject.clear();
            if (t.subject.blank) {
                subject = "_:" + t.subject.value;
            } else {
                w.iri(subject, t.subject.value);
            }
        }
        w.begin(t.subject, subject, t.predicate);
        w.object(t.object);
    }
    return w.finish();
}

}  // namespace vetchdb::exporter

namespace vetchdb::rdf_owl {

std::map<std::string, std::string> export_prefix_map(const std::map<std::string, std::string>& catalogue,
                                                     std::string_view base_iri) {
    auto map = catalogue;
    // The four standard names are assigned over whatever the catalogue binds them to, while the
    // empty prefix takes the base IRI only if the catalogue leaves it free.
    map["rdf"] = kRdfNamespace;
    map["rdfs"] = kRdfsNamespace;
    map["owl"] = kOwlNamespace;
    map["xsd"] = kXsdNamespace;
    map.try_emplace("", base_iri);
    return map;
}

base::Result<TurtleExport, DbError> export_turtle(std::span<const Node> nodes, std::span<const Edge> edges,
                                                  std::string_view base_iri,
                                                  const std::map<std::string, std::string>& prefixes,
                                                  const MergedProperties& merged) {
    exporter::ExportState state(nodes, base_iri, prefixes);
    state.merged = &merged;
    std::vector<std::uint32_t> subjects;
    subjects.reserve(nodes.size());
    state.index_of.reserve(nodes.size());
    // Terms for the whole graph must exist before the first subject is written, since edges may
    // point to later nodes and a label may name a later class.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes[i];
        const bool is_class = node.kind == NodeKind::Class;
        auto term = exporter::node_term(node, state.base_iri);
        if (!term) {
            // A node that is no class and has no "iri" is left out without a note; a class, or a
            // node whose "iri" gave no term, is reported.
            if (is_class || node.properties.contains("iri")) {
                state.report.skipped.push_back(
                    fmt::format("nodo `{}` ({}): su `iri` no es un IRI ni un blank node válido, no se exportó", node.label,
                                node.id.to_string()));
            }
            continue;
        }
        const auto index = static_cast<std::uint32_t>(i);
        // The text form must be read before the term is moved into the state below.
        state.forms[i] = term->text_form();
        if (is_class) state.label_classes.try_emplace(std::string_view(node.label), index);
        state.terms[i] = std::move(*term);
        // For a repeated id the later node wins, whereas label_classes above keeps the first class
        // with a label.
        state.index_of.insert_or_assign(node.id, index);
        subjects.push_back(index);
    }
    std::stable_sort(subjects.begin(), subjects.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return state.forms[a] < state.forms[b]; });

    // The edges grouped by the index that their source's id leads to, in edge order.
    std::vector<std::uint32_t> source(edges.size(), exporter::kNoNode);
    std::vector<std::uint32_t> group_start(nodes.size() + 1, 0);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        if (const auto it = state.index_of.find(edges[k].source); it != state.index_of.end()) {
            source[k] = it->second;
            // Counts are stored one place to the right so that the running sum turns them into
            // start positions. For three nodes and edges with sources 2, 0, 2 the array goes from
            // {0,1,0,2} to {0,1,1,3}: node 0 owns slot 0 and node 2 owns slots 1 and 2. Edges
            // whose source has no term are not counted.
            ++group_start[it->second + 1];
        }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) group_start[i + 1] += group_start[i];
    std::vector<const Edge*> grouped(group_start[nodes.size()]);
    {
        // A copy of the starts serves as write cursors, because group_start itself is still needed
        // to cut out the groups. Going through the edges in order keeps that order inside a group.
        std::vector<std::uint32_t> fill(group_start.begin(), group_start.end() - 1);
        for (std::size_t k = 0; k < edges.size(); ++k) {
            if (source[k] != exporter::kNoNode) grouped[fill[source[k]]++] = &edges[k];
        }
    }

    // Room for a usual document: about 100 bytes per node (subject, type, literals), 32 per edge.
    state.writer.reserve(100 * nodes.size() + 32 * edges.size());
    for (const std::uint32_t i : subjects) {
        // Goes through the id instead of using i, because edges were grouped under the last node
        // with that id.
        const std::uint32_t group = state.index_of.at(nodes[i].id);
        exporter::subject_triples(
            state, nodes[i],
            std::span<const Edge* const>(grouped.data() + group_start[group], group_start[group + 1] - group_start[group]));
    }

    TurtleExport result;
    result.document = state.writer.finish();
    // Malformed bytes from labels or values pass through the writer unchanged, so the whole text
    // is checked once here and an error is returned instead of the document.
    if (auto fault = text::find_utf8_fault(reinterpret_cast<const std::uint8_t*>(result.document.data()),
                                           result.document.size())) {
        return base::fail(DbError::other(fmt::format("Turtle export: {}", fault->to_string())));
    }
    result.report = std::move(state.report);
    return result;
}

}  // namespace vetchdb::rdf_owl
