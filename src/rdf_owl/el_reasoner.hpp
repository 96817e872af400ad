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
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/huge_pages.hpp"
#include "base/result.hpp"
#include "base/table_growth.hpp"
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

// The derived subsumptions, each with the rule that first derived it: a hash set of
// (sub, super_class) pairs. Classes are numbered in the order they are first named here, and a
// number stays with its class for the life of the set (`clear` forgets the pairs, not the
// numbers). The pairs are kept by sub: each sub class has its own small table of superclass
// numbers (linear probing, a power of two of at least four slots, at most three quarters full)
// followed by the pairs' rules, one byte each, in one block of a shared pool. A million pairs
// take about 10 MB, and the pairs of one sub, which the classification produces together, share
// a cache line or two. A table that grows doubles and moves to the pool's end, so the blocks it
// left behind together take less room than it does; `reserve` rebuilds the pool without them.
// Class numbers stay below 2^32 - 1, the mark of a free slot (the ids alone would fill 64 GiB
// before that).
class DerivedPairs {
public:
    using value_type = std::pair<SubsumptionPair, CompletionRule>;

    // Walks the pairs by sub class number, yielding each by value.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = DerivedPairs::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;
        const_iterator() = default;
        value_type operator*() const { return set_->entry(sub_, slot_); }
        const_iterator& operator++() {
            set_->next_used(sub_, ++slot_);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.sub_ == b.sub_ && a.slot_ == b.slot_;
        }

    private:
        friend class DerivedPairs;
        const_iterator(const DerivedPairs* set, std::uint32_t sub, std::uint32_t slot) : set_(set), sub_(sub), slot_(slot) {
            set_->next_used(sub_, slot_);
        }
        const DerivedPairs* set_ = nullptr;
        std::uint32_t sub_ = 0, slot_ = 0;
    };

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Table slots the calling thread's lookups have examined, in every set, since it started:
    // the work of the probe runs, about two per lookup while the tables hash well (tests bound
    // it). Per thread, so that concurrent readers share no counter.
    static std::uint64_t probes_on_this_thread();
    bool contains(const SubsumptionPair& pair) const { return rule_of(pair).has_value(); }
    // The pair's rule; none when the pair is not derived.
    std::optional<CompletionRule> rule_of(const SubsumptionPair& pair) const;
    // Adds the pair under `rule` unless it is there (its first rule stays); true when added.
    bool insert(const SubsumptionPair& pair, CompletionRule rule);
    // Forgets every pair (the class numbers stay).
    void clear();
    const_iterator begin() const { return {this, 0, 0}; }
    const_iterator end() const { return {this, static_cast<std::uint32_t>(rows_.size()), 0}; }

    // ---- By class number (the classification's bulk path) ----

    // The number of `id`, given to it now if it has none.
    std::uint32_t class_number(const Uuid& id);
    // Starts loading the number entry of `id`, for a caller that looks up many ids in a row.
    void prefetch_class(const Uuid& id) const { number_of_.prefetch(id); }
    void reserve_classes(std::size_t classes) { number_of_.reserve(classes); }
    std::size_t class_count() const { return ids_.size(); }
    const Uuid& class_id(std::uint32_t number) const { return ids_[number]; }
    // Rebuilds the pool with room in each sub's table for `more[sub]` further pairs (`more` is
    // indexed by class number and no longer than class_count()), so that those inserts never
    // move a table.
    void reserve(std::span<const std::uint32_t> more);
    // Adds (sub, super_class) by number under `rule` unless it is there; true when added. Both
    // numbers come from class_number.
    bool insert(std::uint32_t sub, std::uint32_t super_class, CompletionRule rule);

    // ---- By one class ----

    // Calls f(super_class) for every pair of `sub`, in no particular order.
    template <class F>
    void for_each_super(const Uuid& sub, F&& f) const {
        const auto number = number_of_.find(sub);
        if (number == number_of_.end()) return;
        const Row& row = rows_[number->second];
        for (std::uint32_t k = 0; k < row.capacity; ++k) {
            const std::uint32_t super_class = pool_[row.at + k];
            if (super_class != kFree) f(ids_[super_class]);
        }
    }
    // Whether some pair has `super_class` as its superclass.
    bool has_subs(const Uuid& super_class) const {
        const auto number = number_of_.find(super_class);
        return number != number_of_.end() && is_super_[number->second] != 0;
    }

private:
    static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
    // A sub's table: pool_[at, at + capacity) holds the superclass numbers (kFree in a free
    // slot), the next capacity / 4 words the rules as bytes. No table: capacity 0.
    struct Row {
        std::size_t at = 0;
        std::uint32_t size = 0;
        std::uint32_t capacity = 0;
    };
    static std::size_t block_words(std::uint32_t capacity) { return capacity + capacity / 4; }
    // The slot holding super_class in the row's table, or the free slot ending its probe run.
    std::uint32_t find_slot(const Row& row, std::uint32_t super_class) const;
    // Moves one row's table to the pool's end with `capacity` slots.
    void grow(std::uint32_t sub, std::uint32_t capacity);
    std::uint8_t* rules(const Row& row) { return reinterpret_cast<std::uint8_t*>(pool_.data() + row.at + row.capacity); }
    const std::uint8_t* rules(const Row& row) const {
        return reinterpret_cast<const std::uint8_t*>(pool_.data() + row.at + row.capacity);
    }
    value_type entry(std::uint32_t sub, std::uint32_t slot) const;
    // Moves (sub, slot) forward to the next used slot, or to (rows_.size(), 0).
    void next_used(std::uint32_t& sub, std::uint32_t& slot) const;

    // Large arrays (megabytes at 100k classes) read at random: in huge pages where offered.
    template <class T>
    using Array = std::vector<T, base::HugePageAllocator<T>>;
    base::GrowthSafe<absl::flat_hash_map<Uuid, std::uint32_t, base::MixedUuidHash, std::equal_to<Uuid>,
                                         base::HugePageAllocator<std::pair<const Uuid, std::uint32_t>>>>
        number_of_;
    Array<Uuid> ids_;  // by class number
    Array<Row> rows_;  // by class number
    Array<std::uint8_t> is_super_;  // by class number: 1 when some pair has the class as superclass
    Array<std::uint32_t> pool_;
    std::size_t size_ = 0;
};

struct ELReasoner {
    // Axioms in assertion order, repeats included. Roles are compared byte for byte.
    std::vector<ConjunctionAxiom> conjunctions;
    std::vector<ExistentialRestriction> existentials;
    std::vector<ExistentialDomain> existential_domains;
    // The registered classes and the told direct subclass links.
    TaxonomyIndex taxonomy;
    // Every derived subsumption with the rule that first derived it (millions of pairs on large
    // ontologies).
    DerivedPairs derived;
    // Existential axioms read by the CR3 passes of the assert operations so far: their work,
    // which stays proportional to the axioms that can apply (tests bound it).
    std::uint64_t axioms_read = 0;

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
    // The existential axioms of one role, as positions in their list, by filler.
    struct RoleAxioms {
        std::size_t count = 0;
        base::GrowthSafe<absl::flat_hash_map<Uuid, std::vector<std::uint32_t>, base::MixedUuidHash>> by_filler;
    };
    // The axioms of one list by role; `indexed` counts the list's axioms taken in so far (the
    // lists only grow, also when appended to directly, so the index catches up before each use;
    // an axiom whose taking in ran out of memory is taken in again then).
    struct AxiomsByRole {
        std::size_t indexed = 0;
        base::GrowthSafe<absl::flat_hash_map<std::string, RoleAxioms>> by_role;
    };
    template <class Axiom>
    const RoleAxioms* role_axioms(AxiomsByRole& index, const std::vector<Axiom>& list, std::string_view role);
    // The positions of the role's axioms whose filler is one of `fillers`, ascending and each once.
    static std::vector<std::uint32_t> positions_of(const RoleAxioms& axioms, std::span<const Uuid> fillers);

    AxiomsByRole restrictions_by_role_;
    AxiomsByRole domains_by_role_;

    // X ⊑ Y by a premise test: equal, below in the told hierarchy, or derived.
    bool subsumed(const Uuid& x, const Uuid& y);
    // Adds (sub, super_class) under `rule` unless equal, told directly or already derived.
    void record(const Uuid& sub, const Uuid& super_class, CompletionRule rule, std::vector<Inference>& out);
};

}  // namespace vetchdb
