// Turtle document reading and RDF term conversion: the front end shared by the Turtle import and
// the SHACL reader.
//
// `importer::read_document` parses a whole UTF-8 text (held in memory by the caller) with serd
// as the grammar engine and keeps the base IRI, the prefix map and IRI resolution itself, so
// relative references follow RFC 3986 exactly and undefined prefixes are syntax errors. All
// triples are collected before the call returns; a syntax error returns none.
//
// The conversions turn terms into what the graph stores: resource keys (IRIs, or blank-node keys
// scoped by the document hash), local names, compact IRIs and property values of literals.
//
// Everything here is a pure function of its arguments (warnings are appended to the list the
// caller passes); thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "types/db_error.hpp"
#include "types/property_value.hpp"

namespace vetchdb::importer {

// The namespace text shared by the two defaults assumed for documents that declare none.
inline constexpr std::string_view kDefaultNamespace = "http://vetchdb.local/ns";
// Base IRI of documents without "@base" (the namespace followed by '/').
inline constexpr std::string_view kDefaultBaseIri = "http://vetchdb.local/ns/";
// Namespace of the empty prefix when a document does not bind it (the namespace and '#').
inline constexpr std::string_view kDefaultPrefixIri = "http://vetchdb.local/ns#";

inline constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";

// One RDF term. `value` is the absolute IRI, the blank node's identifier (without "_:"), or the
// literal's lexical text; `datatype` (absolute IRI) and `language` only for literals, at most
// one of them non-empty.
struct Term {
    enum class Kind : std::uint8_t { Iri, Blank, Literal };
    Kind kind = Kind::Iri;
    std::string value;
    std::string datatype;
    std::string language;

    bool is_iri() const { return kind == Kind::Iri; }
    bool is_blank() const { return kind == Kind::Blank; }
    bool is_literal() const { return kind == Kind::Literal; }
    friend bool operator==(const Term&, const Term&) = default;
};

struct Triple {
    Term subject;    // Iri or Blank
    Term predicate;  // Iri
    Term object;     // any kind
};

struct TurtleDocument {
    std::vector<Triple> triples;                 // document order
    std::vector<std::string> warnings;           // default-prefix note first, then the base note
    std::map<std::string, std::string> prefixes; // prefix name ("" = default) -> namespace IRI
    std::uint64_t document_hash = 0;
};

// A term as the reader hands it to a TripleSink: views valid for the call only.
struct TermView {
    Term::Kind kind = Term::Kind::Iri;
    std::string_view value;
    std::string_view datatype;
    std::string_view language;

    bool is_blank() const { return kind == Term::Kind::Blank; }
    bool is_literal() const { return kind == Term::Kind::Literal; }
    Term to_term() const { return Term{kind, std::string(value), std::string(datatype), std::string(language)}; }
};

// Receives the triples of a document in document order, while it is read.
class TripleSink {
public:
    virtual ~TripleSink() = default;
    virtual void triple(const TermView& subject, const TermView& predicate, const TermView& object) = 0;
};

// FNV-1a, 64 bits, over the bytes of `text`.
std::uint64_t fnv1a64(std::string_view text);

// Reads a whole Turtle document. Errors (DbError RdfParse): "Turtle syntax error at line L
// column C: message" (1-based; the column counts characters; a NUL byte is a syntax error),
// "base IRI inválida: ..." and "prefijo por defecto inválido: ..." for unusable defaults.
base::Result<TurtleDocument, DbError> read_document(std::string_view text);

// read_document handing each triple to `sink` as it is read instead of collecting them (the
// result's `triples` stay empty). On a syntax error the sink has seen the triples before it.
base::Result<TurtleDocument, DbError> read_document(std::string_view text, TripleSink& sink);

// The key of a blank node of a document with hash `document_hash`: "_:", 16 lower-case hex
// digits, '-', the identifier.
std::string blank_key(std::uint64_t document_hash, std::string_view id);

// The resource key of a subject term (IRI text, or the blank-node key).
std::string subject_key(const Term& subject, std::uint64_t document_hash);

// The resource key of an object term; nullopt for a literal (convert it with literal_value).
std::optional<std::string> object_key(const Term& object, std::uint64_t document_hash);

// The local name of a resource key or IRI (blank identifier, text after the last '#' or '/').
std::string local_name(std::string_view key);

// The name the import gives predicate `iri` in the graph, as a node property for its literals
// and as the edge type of its links: "rdfs_label" for rdfs:label, "rdfs_comment" for
// rdfs:comment, else the local name. Readers of the graph that name a predicate by its IRI (a
// SHACL shape's path) look it up under this name. (The import passes other rdf:, rdfs:, owl: and
// xsd: predicates over.)
std::string property_name(std::string_view iri);

// The compact display form of `iri` under the longest matching namespace ("p:rest"), or the IRI.
std::string compact_iri(std::string_view iri, const std::map<std::string, std::string>& prefixes);

// A number text: optional sign, then digits with an optional fraction and exponent, or inf,
// infinity or nan in any case; the nearest double (overflow gives an infinity). None otherwise.
std::optional<double> parse_number(std::string_view s);

// The stored value of a literal term by its datatype; a text that does not fit its datatype is
// kept as String and a note is appended to `warnings`.
PropertyValue literal_value(const Term& literal, std::vector<std::string>& warnings);
// The same for a literal given by its lexical text and datatype IRI (empty: none).
PropertyValue literal_value(std::string_view text, std::string_view datatype, std::vector<std::string>& warnings);

}  // namespace vetchdb::importer
