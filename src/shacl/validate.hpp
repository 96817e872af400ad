// SHACL validation: the evaluator that judges one focus node's value nodes against one ordered
// list of compiled constraints, with its Spanish messages, and the report of a whole run.
//
// The evaluator reads the graph only through the context the caller fills (the nodes it
// loaded, an owned taxonomy snapshot) and never fails: an uncompilable sh:pattern is a Warning
// result. Kept as defined: one result per constraint (the first failing value), datatypes are
// checked by stored variant, severity and deactivation of shapes are not applied.
//
// A context belongs to one call on one thread (the taxonomy's walks fill its caches).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rdf_owl/taxonomy.hpp"
#include "shacl/shapes.hpp"
#include "storage/records/node_edge.hpp"

namespace re2 {
class RE2;
}

namespace vetchdb::shacl {

// A value to check: a property value, or a reference to a node (an edge target or the focus).
using ValueNode = std::variant<PropertyValue, Uuid>;

struct ValidationContext {
    ValidationContext();
    ~ValidationContext();
    ValidationContext(ValidationContext&&) noexcept;
    ValidationContext& operator=(ValidationContext&&) noexcept;

    std::unordered_map<Uuid, Node> nodes;  // every focus node and edge target loaded
    std::optional<TaxonomyIndex> taxonomy;
    // sh:pattern texts compiled in this call (a pattern that does not compile is kept too).
    std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns;
};

enum class ShaclSeverity : std::uint8_t { Violation, Warning, Info };
std::string_view severity_name(ShaclSeverity s);

struct ShaclViolation {
    Uuid focus_node;
    std::string shape;  // the node shape's name; filled by the caller
    std::string constraint;
    std::optional<std::string> path;
    std::optional<PropertyValue> value;
    std::string message;
    ShaclSeverity severity = ShaclSeverity::Violation;
    friend bool operator==(const ShaclViolation&, const ShaclViolation&) = default;
};

struct ShaclReport {
    bool conforms = true;
    std::vector<ShaclViolation> violations;
    std::vector<std::string> notes;
    std::uint64_t shapes = 0;
    std::uint64_t property_shapes = 0;
    std::uint64_t constraints = 0;
    std::vector<std::string> ignored;
    std::vector<std::string> warnings;
};

// At most one result per constraint, in constraint order.
std::vector<ShaclViolation> validate(const std::vector<ShapeConstraint>& constraints,
                                     const std::vector<ValueNode>& values, const Uuid& focus,
                                     const std::optional<std::string>& path, ValidationContext& context);

// The value standing for a node reference: a copy of its "iri" property when the node is in
// the context and has one, else the String of its hyphenated id.
PropertyValue node_display_value(const ValidationContext& context, const Uuid& node);

// A node in the context whose "iri" is a String of at least 2 bytes beginning with "_:".
bool is_blank_node(const ValidationContext& context, const Uuid& node);

}  // namespace vetchdb::shacl
