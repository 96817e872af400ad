// ELReasoner: the state of the OWL-EL class-hierarchy reasoner and its rule passes. Named classes
// are classified under three completion rules:
//   CR1, transitivity:  A ⊑ B, B ⊑ C            give A ⊑ C;
//   CR2, conjunction:   A ⊑ B, A ⊑ C, B ⊓ C ⊑ D  give A ⊑ D  (A a registered class);
//   CR3, existential:   A ⊑ ∃R.B, B ⊑ C, ∃R.C ⊑ D give A ⊑ D  (A ⊑ ∃R.B an asserted axiom).
// The told hierarchy (direct subclass axioms) lives in `taxonomy`; every subsumption derived by a
// rule lives in `derived` with the rule that first derived it. A premise X ⊑ Y holds when X is Y,
// when X lies below Y in the told hierarchy, or when (X, Y) is derived. No pair (A, A) is ever
// derived, and a told direct superclass is never reported as an inference.
//
// The assert operations run one pass of the rule they name, incrementally; `classify` runs all
// three rules over every axiom until nothing changes and so derives every entailed subsumption.
// The state only grows: nothing removes axioms, links or derived pairs.
//
// Thread safety: none. Every operation, queries included (they may fill the taxonomy's cache of
// descendant sets), needs exclusive access; the owner (the Python reasoner object) provides it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "rdf_owl/taxonomy.hpp"
#include "types/db_error.hpp"

namespace vetchdb {

enum class CompletionRule : std::uint8_t { CR1 = 1, CR2 = 2, CR3 = 3 };

// "CR1", "CR2" or "CR3".
std::string_view completion_rule_name(CompletionRule rule);

// A derived subsumption sub ⊑ super_class between two named classes, with its rule.
struct Inference {
    Uuid sub;
    Uuid super_class;
    CompletionRule rule;
    friend bool operator==(const Inference&, const Inference&) = default;
};

// left ⊓ right ⊑ result.
struct ConjunctionAxiom {
    Uuid left;
    Uuid right;
    Uuid result;
};

// sub ⊑ ∃role.filler.
struct ExistentialRestriction {
    std::string role;
    Uuid sub;
    Uuid filler;
};

// ∃role.filler ⊑ result.
struct ExistentialDomain {
    std::string role;
    Uuid filler;
    Uuid result;
};

struct SubsumptionPair {
    Uuid sub;
    Uuid super_class;
    friend bool operator==(const SubsumptionPair&, const SubsumptionPair&) = default;
};

struct SubsumptionPairHash {
    std::size_t operator()(const SubsumptionPair& p) const noexcept;
};

struct ELReasoner {
    // Axioms in assertion order, repeats included. Roles are compared byte for byte.
    std::vector<ConjunctionAxiom> conjunctions;
    std::vector<ExistentialRestriction> existentials;
    std::vector<ExistentialDomain> existential_domains;
    // The registered classes and the told direct subclass links.
    TaxonomyIndex taxonomy;
    // Every derived subsumption with the rule that first derived it (a flat table: millions of
    // pairs on large ontologies).
    absl::flat_hash_map<SubsumptionPair, CompletionRule, SubsumptionPairHash> derived;

    // ---- The rule passes ----

    // CR2 for the one axiom B ⊓ C ⊑ D over the registered classes (taken when the pass starts):
    // each class A ≠ D with A ⊑ B and A ⊑ C gives A ⊑ D unless already derived or told.
    std::vector<Inference> apply_cr2(const Uuid& b, const Uuid& c, const Uuid& d);
    // CR3 for the one axiom A ⊑ ∃R.B over the stored domain axioms, in order: each ∃R.C ⊑ D
    // with the same role, D ≠ A and B ⊑ C gives A ⊑ D unless already derived or told.
    std::vector<Inference> apply_cr3(const Uuid& a, std::string_view role, const Uuid& b);
    // One inference per derived pair, with the rule that derived it, in no particular order.
    std::vector<Inference> collect_inferences() const;

    // ---- The reasoner's operations ----

    // Registers (or renames) a class; only registered classes are CR2 candidates.
    void register_class(const Uuid& id, std::string label);
    // Links sub below super_class and derives by CR1 what the new link gives over the told
    // hierarchy: sub and its descendants below every ancestor of super_class, and the
    // descendants of sub below super_class. Equal ids fail with Other "assert_subclass:
    // self-loops are not allowed (sub == super_class)" and change nothing.
    base::Result<std::vector<Inference>, DbError> assert_subclass(const Uuid& sub, const Uuid& super_class);
    // Stores the axiom and runs apply_cr2 for it once.
    std::vector<Inference> assert_conjunction(const Uuid& left, const Uuid& right, const Uuid& result);
    // Stores the axiom and runs apply_cr3 for it once. Equal sub and filler fail with Other
    // "assert_existential: sub == filler is not meaningful" and store nothing.
    base::Result<std::vector<Inference>, DbError> assert_existential(const Uuid& sub, std::string role,
                                                                      const Uuid& filler);
    // Stores the axiom and applies CR3 from its side over the stored restrictions, in order.
    std::vector<Inference> assert_existential_domain(std::string role, const Uuid& filler, const Uuid& result);
    // Runs CR1, CR2 and CR3 over all axioms to the fixpoint and returns the pairs it newly
    // derived. Afterwards every entailed subsumption between two different classes is either a
    // told direct link or in `derived`. Cost: proportional to the derived pairs times the
    // axioms that touch each pair's classes, plus a hash lookup per candidate pair.
    std::vector<Inference> classify();
    // Whether sub ⊑ super_class is derived or told (directly or transitively); false for equal ids.
    bool is_subclass_of(const Uuid& sub, const Uuid& super_class);

private:
    // X ⊑ Y by a premise test: equal, below in the told hierarchy, or derived.
    bool subsumed(const Uuid& x, const Uuid& y);
    // Adds (sub, super_class) under `rule` unless equal, told directly or already derived.
    void record(const Uuid& sub, const Uuid& super_class, CompletionRule rule, std::vector<Inference>& out);
};

}  // namespace vetchdb
