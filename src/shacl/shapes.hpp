// SHACL shapes reader: a shapes graph written in Turtle compiled into the node shapes that the
// validator applies to the property graph.
//
// Supported: node shapes with sh:targetClass and sh:targetNode, property shapes whose sh:path
// is one IRI, and fourteen constraint components. Whatever the reader does not apply leaves one
// line with its reason in `ignored`; whatever it applies in a weaker form (a datatype compared
// as text) and the document's own notes leave one line in `warnings`. Both lists are exact
// Spanish texts shown to the user.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"
#include "types/db_error.hpp"
#include "types/property_value.hpp"

namespace vetchdb::shacl {

inline constexpr std::string_view kShNamespace = "http://www.w3.org/ns/shacl#";

// The stored value variant a datatype demands (names appear in messages).
enum class DatatypeKind : std::uint8_t { Int, Float, Str, Bool, Bytes };
std::string_view datatype_kind_name(DatatypeKind kind);

// The six SHACL node kinds, printed as "sh:IRI" ... "sh:BlankNodeOrLiteral".
enum class NodeKindTest : std::uint8_t { Iri, BlankNode, Literal, BlankNodeOrIri, IriOrLiteral, BlankNodeOrLiteral };
std::string_view node_kind_text(NodeKindTest kind);

namespace constraint {
struct MinCount { std::uint64_t n; };
struct MaxCount { std::uint64_t n; };
struct Datatype { DatatypeKind kind; };
struct MinInclusive { double bound; };
struct MaxInclusive { double bound; };
struct MinExclusive { double bound; };
struct MaxExclusive { double bound; };
struct MinLength { std::uint64_t n; };
struct MaxLength { std::uint64_t n; };
struct Pattern { std::string regex; };
struct In { std::vector<PropertyValue> members; };
struct HasValue { PropertyValue value; };
struct NodeKind { NodeKindTest kind; };
struct Class { std::string iri; };
}  // namespace constraint

using ShapeConstraint =
    std::variant<constraint::MinCount, constraint::MaxCount, constraint::Datatype, constraint::MinInclusive,
                 constraint::MaxInclusive, constraint::MinExclusive, constraint::MaxExclusive, constraint::MinLength,
                 constraint::MaxLength, constraint::Pattern, constraint::In, constraint::HasValue,
                 constraint::NodeKind, constraint::Class>;

// "sh:MinCountConstraintComponent" ... "sh:ClassConstraintComponent".
std::string_view component_name(const ShapeConstraint& c);

struct ShapeTarget {
    enum class Kind : std::uint8_t { Node, Class };
    Kind kind = Kind::Node;
    std::string value;  // Node: the full IRI; Class: the local name of the class IRI
    friend bool operator==(const ShapeTarget&, const ShapeTarget&) = default;
};

struct PropertyShape {
    std::string path;  // importer::property_name of the sh:path IRI: a property name and an edge type
    std::vector<ShapeConstraint> constraints;
};

struct NodeShape {
    std::string name;  // the last sh:name literal, else the local name of the key
    std::vector<ShapeTarget> targets;
    std::vector<ShapeConstraint> constraints;
    std::vector<PropertyShape> property_shapes;
    std::string key;  // IRI, or "_:" and the parser's blank-node label
};

struct ShapesGraph {
    std::vector<NodeShape> node_shapes;
    std::vector<std::string> ignored;
    std::vector<std::string> warnings;
    std::uint64_t shapes = 0;
    std::uint64_t property_shapes = 0;
    std::uint64_t constraints = 0;
};

// Compiles a shapes document. The only error is the document reader's (DbError RdfParse).
base::Result<ShapesGraph, DbError> read_shapes(std::string_view text);

// The display form of an IRI or shape key: "sh:rest" in the SHACL namespace, else the longest
// matching document prefix ("p:rest"; on equal lengths the prefix name sorting last), else a
// "_:" key unchanged, else "<iri>".
std::string display_iri(std::string_view iri, const std::map<std::string, std::string>& prefixes);

// The kind a datatype IRI demands.
DatatypeKind datatype_kind(std::string_view iri);

// A term in N-Triples form: <iri>, _:label, "escaped"@lang or "escaped"^^<datatype>.
std::string ntriples_term(const importer::Term& term);

}  // namespace vetchdb::shacl
