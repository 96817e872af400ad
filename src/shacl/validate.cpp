/*
 * Judges a list of values against a list of constraints and returns a violation for each
 * constraint that is not met. For each constraint, validate picks a test by the variant's type,
 * mostly hands it to a search that stops at the first rejected value, and builds the message from
 * that value. Node references are resolved through the context's node map, so the caller must load
 * the nodes beforehand; one that is absent is shown by its id, counts as an IRI and fails class
 * tests. Compiled patterns are stored in the context and reused by later calls with it.
 */
#include "shacl/validate.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>

#include "types/text_format.hpp"

namespace vetchdb::shacl {
namespace {

// A bound as messages show it: the shortest text that reads back as the same double, without
// exponent and without a fraction when integral.
std::string bound_text(double v) {
    // A bound of 18.0 is written as 18 and 2.5 stays 2.5, which the exact messages in the tests
    // rely on.
    std::string out;
    text::append_float_text(out, v);
    return out;
}

// Int and Float share one numeric scale here, so an Int can be compared with a fractional bound.
// Everything else, including a String of digits or a node reference, yields nothing, and the range
// checks treat that as a failure.
std::optional<double> number(const ValueNode& v) {
    const auto* pv = std::get_if<PropertyValue>(&v);
    if (pv == nullptr) return std::nullopt;
    if (pv->tag() == ValueTag::Int) return static_cast<double>(pv->as_int());
    if (pv->tag() == ValueTag::Float) return pv->as_float();
    return std::nullopt;
}

// Unicode scalar values of valid UTF-8 text: the bytes that do not continue a sequence.
std::uint64_t char_count(const std::string& s) {
    std::uint64_t n = 0;
    for (const char c : s) {
        // Continuation bytes have the form 10xxxxxx, so masking the top two bits gives 0x80 for
        // them alone. In "añ" the bytes are 61, C3 and B1: the first two are counted and B1 is
        // skipped, giving 2.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The pointer refers into the given value and is valid only as long as that value lives. Null
// covers both node references and properties of another type, and callers differ on it: the length
// checks let it pass, the pattern check rejects it.
const std::string* string_of(const ValueNode& v) {
    const auto* pv = std::get_if<PropertyValue>(&v);
    return pv != nullptr && pv->tag() == ValueTag::String ? &pv->as_string() : nullptr;
}

// Compares the stored tag exactly, with no numeric conversion: Int 1 fails Float, although the
// range checks accept it as a number. A node reference matches no datatype.
bool datatype_matches(DatatypeKind kind, const ValueNode& v) {
    const auto* pv = std::get_if<PropertyValue>(&v);
    if (pv == nullptr) return false;
    switch (kind) {
        case DatatypeKind::Int: return pv->tag() == ValueTag::Int;
        case DatatypeKind::Float: return pv->tag() == ValueTag::Float;
        case DatatypeKind::Str: return pv->tag() == ValueTag::String;
        case DatatypeKind::Bool: return pv->tag() == ValueTag::Bool;
        case DatatypeKind::Bytes: return pv->tag() == ValueTag::Bytes;
    }
    return false;
}

// Exactly one of the three flags is true for any value. The combined kinds are therefore written
// as the negation of the one flag they exclude, for example IriOrLiteral as not blank. A reference
// counts as an IRI whenever it is not known to be blank, even if its node is not in the context.
bool node_kind_matches(NodeKindTest kind, const ValueNode& v, const ValidationContext& ctx) {
    const auto* ref = std::get_if<Uuid>(&v);
    const bool literal = ref == nullptr;
    const bool blank = ref != nullptr && is_blank_node(ctx, *ref);
    const bool iri = ref != nullptr && !blank;
    switch (kind) {
        case NodeKindTest::Iri: return iri;
        case NodeKindTest::BlankNode: return blank;
        case NodeKindTest::Literal: return literal;
        case NodeKindTest::BlankNodeOrIri: return !literal;
        case NodeKindTest::IriOrLiteral: return !blank;
        case NodeKindTest::BlankNodeOrLiteral: return !iri;
    }
    return false;
}

// Property values and nodes absent from the context are never instances, since there is no label
// to go by.
bool is_instance(const std::string& class_iri, const ValueNode& v, ValidationContext& ctx) {
    const auto* ref = std::get_if<Uuid>(&v);
    if (ref == nullptr) return false;
    const auto node = ctx.nodes.find(*ref);
    if (node == ctx.nodes.end()) return false;
    if (ctx.taxonomy) {
        if (auto cls = ctx.taxonomy->resolve_class(class_iri)) return ctx.taxonomy->is_instance_of(*ref, node->second.label, *cls);
    }
    return node->second.label == importer::local_name(class_iri);
}

// The map lookup creates an empty slot on first use, and only then is the pattern compiled. The
// returned reference stays valid while the context keeps that entry.
const re2::RE2& compiled(ValidationContext& ctx, const std::string& pattern) {
    auto& slot = ctx.patterns[pattern];
    if (!slot) {
        RE2::Options options;
        // A bad pattern is reported to the user as a Warning result, so RE2's own log output would
        // only repeat it.
        options.set_log_errors(false);
        slot = std::make_shared<const re2::RE2>(pattern, options);
    }
    return *slot;
}

}  // namespace

// Declaring the move operations removes the implicit copies, so a context with its node cache and
// taxonomy can be handed over but not duplicated.
ValidationContext::ValidationContext() = default;
ValidationContext::~ValidationContext() = default;
ValidationContext::ValidationContext(ValidationContext&&) noexcept = default;
ValidationContext& ValidationContext::operator=(ValidationContext&&) noexcept = default;

std::string_view severity_name(ShaclSeverity s) {
    switch (s) {
        case ShaclSeverity::Violation: return "Violation";
        case ShaclSeverity::Warning: return "Warning";
        case ShaclSeverity::Info: return "Info";
    }
    // Reached only for a value outside the enumerators.
    return "Violation";
}

// The "iri" property is returned whatever its type, while is_blank_node insists on a String. The
// sh:hasValue check compares against this result, so a reference satisfies a required String equal
// to its IRI.
PropertyValue node_display_value(const ValidationContext& context, const Uuid& node) {
    if (auto n = context.nodes.find(node); n != context.nodes.end()) {
        if (auto iri = n->second.properties.find("iri"); iri != n->second.properties.end()) return iri->second;
    }
    return PropertyValue::string(node.to_string());
}

// False also covers an absent node and one without a String "iri"; node_kind_matches then takes
// the reference for an IRI.
bool is_blank_node(const ValidationContext& context, const Uuid& node) {
    const auto n = context.nodes.find(node);
    if (n == context.nodes.end()) return false;
    const auto iri = n->second.properties.find("iri");
    return iri != n->second.properties.end() && iri->second.tag() == ValueTag::String &&
           iri->second.as_string().starts_with("_:");
}

// With no values, the checks that look for a failing value all pass. Only a minCount above zero, a
// sh:hasValue or a pattern that does not compile can still report something.
std::vector<ShaclViolation> validate(const std::vector<ShapeConstraint>& constraints,
                                     const std::vector<ValueNode>& values, const Uuid& focus,
                                     const std::optional<std::string>& path, ValidationContext& ctx) {
    std::vector<ShaclViolation> out;
    for (const ShapeConstraint& c : constraints) {
        // Leaves the shape name empty, because this function does not know which shape the
        // constraints belong to.
        auto result = [&](std::string message, std::optional<PropertyValue> value,
                          ShaclSeverity severity = ShaclSeverity::Violation) {
            out.push_back(ShaclViolation{focus, "", std::string(component_name(c)), path, std::move(value),
                                         std::move(message), severity});
        };
        // Returns a copy, so a violation stays usable after the values and the context are gone.
        auto shown = [&](const ValueNode& v) -> PropertyValue {
            if (const auto* pv = std::get_if<PropertyValue>(&v)) return *pv;
            return node_display_value(ctx, std::get<Uuid>(v));
        };
        // The first value failing `ok`, if any.
        auto first_failing = [&](auto ok) -> const ValueNode* {
            // The predicate returns true for an acceptable value. The result points into the
            // caller's list, and null means that every value passed or that there were none.
            for (const ValueNode& v : values) {
                if (!ok(v)) return &v;
            }
            return nullptr;
        };
        // A non-number fails because the optional is empty, and NaN fails because each comparison
        // with it is false. For maxExclusive 2.5 and the value 2.5, the test 2.5 < 2.5 is false,
        // so 2.5 is reported.
        auto range = [&](std::string_view term, double bound, auto within) {
            const ValueNode* bad = first_failing([&](const ValueNode& v) {
                const auto x = number(v);
                return x && within(*x, bound);
            });
            if (bad) result(fmt::format("sh:{} {}: valor fuera de rango", term, bound_text(bound)), shown(*bad));
        };
        // The lambda is instantiated once per constraint type, and the constexpr chain drops the
        // branches that do not apply, so each may use fields that only its own type has. There is
        // no final else: a new constraint type compiles without a branch here but reports nothing.
        std::visit(
            [&](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, constraint::MinCount>) {
                    // Counting concerns the list as a whole, so the violation names no single
                    // value. With a minimum of 1, an empty list gives "0 valor(es)".
                    if (values.size() < k.n) {
                        result(fmt::format("sh:minCount {}: se encontraron {} valor(es), se requieren al menos {}", k.n,
                                           values.size(), k.n),
                               std::nullopt);
                    }
                } else if constexpr (std::is_same_v<K, constraint::MaxCount>) {
                    if (values.size() > k.n) {
                        result(fmt::format("sh:maxCount {}: se encontraron {} valor(es), maximo permitido {}", k.n,
                                           values.size(), k.n),
                               std::nullopt);
                    }
                } else if constexpr (std::is_same_v<K, constraint::Datatype>) {
                    if (const auto* bad = first_failing([&](const ValueNode& v) { return datatype_matches(k.kind, v); })) {
                        result(fmt::format("sh:datatype {}: el valor no cumple el tipo requerido",
                                           datatype_kind_name(k.kind)),
                               shown(*bad));
                    }
                } else if constexpr (std::is_same_v<K, constraint::MinInclusive>) {
                    range("minInclusive", k.bound, [](double x, double b) { return x >= b; });
                } else if constexpr (std::is_same_v<K, constraint::MaxInclusive>) {
                    range("maxInclusive", k.bound, [](double x, double b) { return x <= b; });
                } else if constexpr (std::is_same_v<K, constraint::MinExclusive>) {
                    range("minExclusive", k.bound, [](double x, double b) { return x > b; });
                } else if constexpr (std::is_same_v<K, constraint::MaxExclusive>) {
                    range("maxExclusive", k.bound, [](double x, double b) { return x < b; });
                } else if constexpr (std::is_same_v<K, constraint::MinLength>) {
                    if (const auto* bad = first_failing([&](const ValueNode& v) {
                            const auto* s = string_of(v);
                            // Values that are not strings have no length to judge and are
                            // accepted; only a String can be too short or too long.
                            return s == nullptr || char_count(*s) >= k.n;
                        })) {
                        result(fmt::format("sh:minLength {}: cadena demasiado corta", k.n), shown(*bad));
                    }
                } else if constexpr (std::is_same_v<K, constraint::MaxLength>) {
                    if (const auto* bad = first_failing([&](const ValueNode& v) {
                            const auto* s = string_of(v);
                            return s == nullptr || char_count(*s) <= k.n;
                        })) {
                        result(fmt::format("sh:maxLength {}: cadena demasiado larga", k.n), shown(*bad));
                    }
                } else if constexpr (std::is_same_v<K, constraint::Pattern>) {
                    const re2::RE2& re = compiled(ctx, k.regex);
                    // Validity is checked before any matching and even when there are no values. A
                    // broken pattern thus yields one Warning per evaluation and no value is tested
                    // against it.
                    if (!re.ok()) {
                        result(fmt::format("sh:pattern: patron regex invalido '{}': {}", k.regex, re.error()),
                               std::nullopt, ShaclSeverity::Warning);
                    } else if (const auto* bad = first_failing([&](const ValueNode& v) {
                                   const auto* s = string_of(v);
                                   // The search is unanchored: "a" accepts "ba", while "^a"
                                   // rejects it. Unlike the length checks, a value that is not a
                                   // String fails.
                                   return s != nullptr && RE2::PartialMatch(*s, re);
                               })) {
                        result(fmt::format("sh:pattern '{}': valor no coincide con el patron", k.regex), shown(*bad));
                    }
                } else if constexpr (std::is_same_v<K, constraint::In>) {
                    if (const auto* bad = first_failing([&](const ValueNode& v) {
                            const auto* pv = std::get_if<PropertyValue>(&v);
                            // A node reference fails whatever the list holds, since members are
                            // compared with property values only.
                            if (pv == nullptr) return false;
                            for (const auto& m : k.members) {
                                // Equality takes the type into account, so Float 1 does not match
                                // a listed Int 1.
                                if (m == *pv) return true;
                            }
                            return false;
                        })) {
                        result("sh:in: el valor no esta en la lista de valores permitidos", shown(*bad));
                    }
                } else if constexpr (std::is_same_v<K, constraint::HasValue>) {
                    // One matching value is enough and the others may be anything. On failure the
                    // violation carries the required value, as there is no single offending one to
                    // show.
                    bool found = false;
                    for (const ValueNode& v : values) {
                        if (shown(v) == k.value) {
                            found = true;
                            break;
                        }
                    }
                    if (!found) result("sh:hasValue: valor requerido no encontrado", k.value);
                } else if constexpr (std::is_same_v<K, constraint::NodeKind>) {
                    if (const auto* bad = first_failing([&](const ValueNode& v) { return node_kind_matches(k.kind, v, ctx); })) {
                        result(fmt::format("sh:nodeKind {}: el valor no es de ese kind", node_kind_text(k.kind)),
                               shown(*bad));
                    }
                } else if constexpr (std::is_same_v<K, constraint::Class>) {
                    // Literals are reported here as well, because is_instance rejects anything
                    // that is not a node reference.
                    if (const auto* bad = first_failing([&](const ValueNode& v) { return is_instance(k.iri, v, ctx); })) {
                        result(fmt::format("sh:class {}: el valor no es instancia de la clase", k.iri), shown(*bad));
                    }
                }
            },
            c);
    }
    return out;
}

}  // namespace vetchdb::shacl
