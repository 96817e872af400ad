// Turtle export: the whole graph (every node and edge, as the graph's export passes them) as one
// Turtle document with a fixed layout, and a report of what was written and what was left out.
//
// Vocabulary (the inverse of the Turtle import): class nodes become owl:Class declarations,
// "subClassOf" edges between classes rdfs:subClassOf, "instanceOf" edges rdf:type, other edges
// object triples named by their "iri" property or their edge type, node properties literal
// triples. What has no RDF form is left out with one Spanish line in `skipped`.
//
// Layout: the prefix lines (longest namespace first), then one statement per subject in the byte
// order of the subjects' text forms; predicates after " ;\n\t", repeated objects after " , ".
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "storage/records/node_edge.hpp"
#include "types/db_error.hpp"

namespace vetchdb::rdf_owl {

inline constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kRdfsNamespace = "http://www.w3.org/2000/01/rdf-schema#";
inline constexpr std::string_view kOwlNamespace = "http://www.w3.org/2002/07/owl#";
inline constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema#";

struct TurtleExportReport {
    std::uint64_t classes = 0;          // owl:Class declarations
    std::uint64_t subclass_edges = 0;   // "subClassOf" edges written, before duplicates merge
    std::uint64_t individuals = 0;      // non-class subjects with at least one triple
    std::uint64_t type_triples = 0;     // rdf:type triples of non-class subjects
    std::uint64_t edges = 0;            // other edges written, before duplicates merge
    std::uint64_t literals = 0;         // literal triples
    std::uint64_t triples_written = 0;  // every triple of the document
    std::vector<std::string> skipped;   // one line per thing left out or lossy, in the order met
};

struct TurtleExport {
    std::string document;
    TurtleExportReport report;
};

// The prefix map of an export: `catalogue` with rdf, rdfs, owl and xsd bound to their standard
// namespaces and the empty prefix bound to `base_iri` when the catalogue has no binding for it.
std::map<std::string, std::string> export_prefix_map(const std::map<std::string, std::string>& catalogue,
                                                     std::string_view base_iri);

// The properties into which a Turtle import put the literals of several predicates of one
// subject (they share a property name): resource key -> property name -> those predicates' IRIs,
// in the order the import met them. The export writes such a property under one predicate.
using MergedProperties = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Writes the document. `nodes` and `edges` in storage order (a node's position is its index).
// A property of a node whose "iri" and name `merged` holds is written as any other and reported
// in `skipped`, naming the predicates the import merged into it. Fails only with DbError Other
// "Turtle export: {}" when the output is not valid UTF-8.
base::Result<TurtleExport, DbError> export_turtle(std::span<const Node> nodes, std::span<const Edge> edges,
                                                  std::string_view base_iri,
                                                  const std::map<std::string, std::string>& prefixes,
                                                  const MergedProperties& merged = {});

}  // namespace vetchdb::rdf_owl

namespace vetchdb::exporter {

// `s` between double quotes with the Turtle / N-Triples string escapes (\b \t \n \f \r \" \\,
// other control characters and U+FFFE, U+FFFF as \uXXXX); `s` must be valid UTF-8.
void append_quoted(std::string& out, std::string_view s);

// `text` with every ASCII character other than letters, digits, '-', '.', '_' and '~' written as
// '%' and two upper-case hex digits; non-ASCII bytes copied unchanged.
std::string encode_local(std::string_view text);

// A subject: an IRI or a labelled blank node. Its text form is "<iri>" or "_:label".
struct SubjectTerm {
    bool blank = false;
    std::string value;  // IRI or blank-node label
    std::string text_form() const { return blank ? "_:" + value : "<" + value + ">"; }
    friend bool operator==(const SubjectTerm&, const SubjectTerm&) = default;
};

// An object: a subject term or a literal (`datatype` empty for a plain string).
struct ObjectTerm {
    enum class Kind : std::uint8_t { Iri, Blank, Literal } kind = Kind::Iri;
    std::string value;
    std::string datatype;
    std::string text_form() const;
    friend bool operator==(const ObjectTerm&, const ObjectTerm&) = default;
};

struct ExportTriple {
    SubjectTerm subject;
    std::string predicate;  // absolute IRI
    ObjectTerm object;
};

// Per-call working state of an export (node terms, lookups and the document being written).
struct ExportState;

// Appends the triples of one subject (node `node`, which has a subject term) to the document
// and updates the report. `outgoing` are the node's edges in storage order.
void subject_triples(ExportState& state, const Node& node, std::span<const Edge* const> outgoing);

// Writes `triples` in the fixed layout with the prefix table built from `prefixes`.
std::string write_turtle(std::span<const ExportTriple> triples, const std::map<std::string, std::string>& prefixes);

// The work of choosing prefixes in this thread's writes so far: one per namespace length tried
// and one per prefix tried on an IRI. It grows with the distinct namespace lengths, not with
// the number of prefixes (tests bound it).
std::uint64_t prefix_candidates_on_this_thread();

}  // namespace vetchdb::exporter
