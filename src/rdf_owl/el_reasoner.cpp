// ELReasoner: the incremental rule passes and the fixpoint classification.
#include "rdf_owl/el_reasoner.hpp"

#include <algorithm>
#include <bit>
#include <memory_resource>
#include <span>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace vetchdb {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

constexpr std::uint8_t kTold = 0;

// The saturation of one `classify` call over dense class numbers. S(x), the classes above x,
// is the set of classes reachable from x over `up`: the told links plus one edge x -> d for
// every CR2 or CR3 conclusion x ⊑ d. Each pair (x, y) entering S is processed once: it follows
// y's edges (CR1), registers x as below y so that later edges of y reach x, and tries the
// conjunctions and existentials that y completes for x.
class Saturation {
public:
    explicit Saturation(ELReasoner& state) : state_(state) {}

    std::vector<Inference> run();

private:
    struct Other { std::uint32_t other, result; };     // the other side of a conjunction, its result
    struct Restriction { std::uint32_t sub, role; };   // sub ⊑ ∃role.(this class)
    struct Domain { std::uint32_t role, result; };     // ∃role.(this class) ⊑ result
    using Set = absl::flat_hash_set<std::uint32_t, absl::Hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                                    std::pmr::polymorphic_allocator<std::uint32_t>>;
    // What the saturation changes per class, in one small record. Its lists and set live in
    // `arena_`: a hundred thousand classes would otherwise cost several hundred thousand small
    // heap blocks to make and free, and their misses grow with the ontology.
    struct ClassNode {
        explicit ClassNode(std::pmr::memory_resource* arena) : up(arena), below(arena), above(arena) {}
        std::pmr::vector<std::uint32_t> up;     // told links and conclusions
        std::pmr::vector<std::uint32_t> below;  // x, once the pair (x, this) was processed
        Set above;                              // S(this) found so far
        bool registered = false;
    };
    // The axioms by class, fixed once read: class c's entries are [start[c], start[c + 1]) of
    // `items` (a count, then a fill in axiom order).
    template <class T>
    struct ByClass {
        std::vector<std::uint32_t> start;
        std::vector<T> items;
        std::span<const T> of(std::uint32_t c) const { return {items.data() + start[c], items.data() + start[c + 1]}; }
        // Sizes `start` from the per-class counts in `start[c + 1]` and returns the fill cursors.
        std::vector<std::uint32_t> lay_out() {
            for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
            items.resize(start.back());
            return {start.begin(), start.end() - 1};
        }
    };
    std::uint32_t number(const Uuid& id) {
        auto [it, inserted] = number_of_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
        if (inserted) {
            ids_.push_back(id);
            classes_.emplace_back(&arena_);
        }
        return it->second;
    }
    std::uint32_t role_number(const std::string& role) {
        return role_of_.try_emplace(role, static_cast<std::uint32_t>(role_of_.size())).first->second;
    }

    void add_pair(std::uint32_t x, std::uint32_t y, std::uint8_t tag) {
        if (x == y || !classes_[x].above.insert(y).second) return;
        pending_.emplace_back(x, y);
        if (tag != kTold) inferred_.push_back({x, y, static_cast<CompletionRule>(tag)});
    }
    bool holds(std::uint32_t x, std::uint32_t y) const { return x == y || classes_[x].above.contains(y); }
    // A CR2 or CR3 conclusion x ⊑ d: a new edge unless d is already above x.
    void conclude(std::uint32_t x, std::uint32_t d, CompletionRule rule) {
        if (holds(x, d)) return;
        classes_[x].up.push_back(d);
        add_pair(x, d, static_cast<std::uint8_t>(rule));
        const auto& below = classes_[x].below;
        for (std::size_t i = 0; i < below.size(); ++i) add_pair(below[i], d, static_cast<std::uint8_t>(CompletionRule::CR1));
    }
    void process(std::uint32_t x, std::uint32_t y);
    // CR2 in x's context once it has `y` (x itself included): each conjunction with y on one
    // side and the other side already above x.
    void try_conjunctions(std::uint32_t x, std::uint32_t y);
    // CR3 once `c` is above (or is) `b`: each restriction a ⊑ ∃R.b meets each ∃R.c ⊑ d.
    void try_existentials(std::uint32_t b, std::uint32_t c);

    ELReasoner& state_;
    std::vector<Uuid> ids_;
    absl::flat_hash_map<Uuid, std::uint32_t, std::hash<Uuid>> number_of_;
    std::unordered_map<std::string, std::uint32_t> role_of_;
    // Declared before what allocates from it, so that it outlives them.
    std::pmr::monotonic_buffer_resource arena_;
    // Indexed by class number; grows only while the axioms are read, never during saturation.
    std::vector<ClassNode> classes_;
    ByClass<Other> conj_left_;              // conjunctions with the class on the left
    ByClass<Other> conj_right_;             // ... on the right (not repeated when both sides)
    ByClass<Restriction> restrictions_;     // restrictions with the class as filler
    ByClass<Domain> domains_;               // domain axioms with the class as filler
    struct Inferred { std::uint32_t sub, super_class; CompletionRule rule; };
    std::vector<Inferred> inferred_;  // every pair not told, with the rule that first gave it
    // Pairs waiting to be processed; any order reaches the same fixpoint, and last-in-first-out
    // keeps the pairs of one class together, so its set stays in cache.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_;
};

void Saturation::try_conjunctions(std::uint32_t x, std::uint32_t y) {
    // Left sides first, then right sides, each in axiom order. A conclusion appends only to
    // x's lists, never to the fixed axiom lists.
    for (const Other& o : conj_left_.of(y))
        if (holds(x, o.other)) conclude(x, o.result, CompletionRule::CR2);
    for (const Other& o : conj_right_.of(y))
        if (holds(x, o.other)) conclude(x, o.result, CompletionRule::CR2);
}

void Saturation::try_existentials(std::uint32_t b, std::uint32_t c) {
    const auto restrictions = restrictions_.of(b);
    const auto domains = domains_.of(c);
    if (restrictions.empty() || domains.empty()) return;
    for (const Restriction& r : restrictions)
        for (const Domain& d : domains)
            if (d.role == r.role && d.result != r.sub) conclude(r.sub, d.result, CompletionRule::CR3);
}

void Saturation::process(std::uint32_t x, std::uint32_t y) {
    ClassNode& node = classes_[y];
    // Index loop: a conclusion below may append to y's list.
    for (std::size_t i = 0; i < node.up.size(); ++i) add_pair(x, node.up[i], static_cast<std::uint8_t>(CompletionRule::CR1));
    node.below.push_back(x);
    if (classes_[x].registered) try_conjunctions(x, y);
    try_existentials(x, y);
}

std::vector<Inference> Saturation::run() {
    const TaxonomyIndex& tax = state_.taxonomy;
    // Every registered or linked class has a parents entry: its size bounds the class count.
    number_of_.reserve(tax.parents().size());
    ids_.reserve(tax.parents().size());
    classes_.reserve(tax.parents().size());
    for (const auto& [id, label] : tax.labels()) {
        const std::uint32_t x = number(id);
        classes_[x].registered = true;
    }
    for (const auto& [id, parents] : tax.parents()) {
        const std::uint32_t x = number(id);
        for (const Uuid& p : parents) {
            const std::uint32_t parent = number(p);  // may grow classes_, so before indexing it
            classes_[x].up.push_back(parent);
        }
    }
    // Number every class the axioms name before the by-class lists are sized.
    for (const auto& ax : state_.conjunctions) {
        number(ax.left);
        number(ax.right);
        number(ax.result);
    }
    for (const auto& ax : state_.existentials) {
        number(ax.sub);
        number(ax.filler);
    }
    for (const auto& ax : state_.existential_domains) {
        number(ax.filler);
        number(ax.result);
    }
    const std::size_t count = ids_.size() + 1;
    conj_left_.start.assign(count, 0);
    conj_right_.start.assign(count, 0);
    restrictions_.start.assign(count, 0);
    domains_.start.assign(count, 0);
    for (const auto& ax : state_.conjunctions) {
        const std::uint32_t b = number_of_.at(ax.left), c = number_of_.at(ax.right);
        ++conj_left_.start[b + 1];
        if (c != b) ++conj_right_.start[c + 1];
    }
    for (const auto& ax : state_.existentials) ++restrictions_.start[number_of_.at(ax.filler) + 1];
    for (const auto& ax : state_.existential_domains) ++domains_.start[number_of_.at(ax.filler) + 1];
    {
        auto left = conj_left_.lay_out();
        auto right = conj_right_.lay_out();
        for (const auto& ax : state_.conjunctions) {
            const std::uint32_t b = number_of_.at(ax.left), c = number_of_.at(ax.right), d = number_of_.at(ax.result);
            conj_left_.items[left[b]++] = {c, d};
            if (c != b) conj_right_.items[right[c]++] = {b, d};
        }
        auto restriction = restrictions_.lay_out();
        for (const auto& ax : state_.existentials) {
            const std::uint32_t b = number_of_.at(ax.filler);
            restrictions_.items[restriction[b]++] = {number_of_.at(ax.sub), role_number(ax.role)};
        }
        auto domain = domains_.lay_out();
        for (const auto& ax : state_.existential_domains) {
            const std::uint32_t c = number_of_.at(ax.filler);
            domains_.items[domain[c]++] = {role_number(ax.role), number_of_.at(ax.result)};
        }
    }
    // Told pairs first, so that none of them is taken for a derived one.
    const auto n = static_cast<std::uint32_t>(ids_.size());
    for (std::uint32_t x = 0; x < n; ++x)
        for (std::uint32_t p : classes_[x].up) add_pair(x, p, kTold);
    // The reflexive premises: x ⊑ x completes B ⊓ B and meets the domains of x's own filler.
    for (std::uint32_t x = 0; x < n; ++x) {
        if (classes_[x].registered)
            for (const Other& o : conj_left_.of(x))
                if (o.other == x) conclude(x, o.result, CompletionRule::CR2);
        try_existentials(x, x);
    }
    while (!pending_.empty()) {
        const auto [x, y] = pending_.back();
        pending_.pop_back();
        process(x, y);
    }

    // The inserts land at random places of a table far larger than the caches: each key's slot
    // is prefetched a few inserts ahead so that the misses overlap instead of adding up.
    auto& derived = state_.derived;
    derived.reserve(derived.size() + inferred_.size());
    std::vector<Inference> out;
    out.reserve(inferred_.size());
    auto key = [&](const Inferred& p) { return SubsumptionPair{ids_[p.sub], ids_[p.super_class]}; };
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < std::min(kAhead, inferred_.size()); ++i) derived.prefetch(key(inferred_[i]));
    for (std::size_t i = 0; i < inferred_.size(); ++i) {
        if (i + kAhead < inferred_.size()) derived.prefetch(key(inferred_[i + kAhead]));
        const Inferred& p = inferred_[i];
        const SubsumptionPair pair = key(p);
        if (derived.try_emplace(pair, p.rule).second) out.push_back(Inference{pair.sub, pair.super_class, p.rule});
    }
    return out;
}

}  // namespace

std::string_view completion_rule_name(CompletionRule rule) {
    switch (rule) {
        case CompletionRule::CR1: return "CR1";
        case CompletionRule::CR2: return "CR2";
        case CompletionRule::CR3: return "CR3";
    }
    return "CR1";
}

std::size_t SubsumptionPairHash::operator()(const SubsumptionPair& p) const noexcept {
    const std::hash<Uuid> h;
    return static_cast<std::size_t>(mix(h(p.sub) ^ std::rotl(static_cast<std::uint64_t>(h(p.super_class)), 29)));
}

bool ELReasoner::subsumed(const Uuid& x, const Uuid& y) {
    return x == y || taxonomy.descendant_set(y).contains(x) || derived.contains(SubsumptionPair{x, y});
}

void ELReasoner::record(const Uuid& sub, const Uuid& super_class, CompletionRule rule, std::vector<Inference>& out) {
    if (sub == super_class || taxonomy.has_direct_superclass(sub, super_class)) return;
    if (derived.try_emplace(SubsumptionPair{sub, super_class}, rule).second) out.push_back(Inference{sub, super_class, rule});
}

std::vector<Inference> ELReasoner::apply_cr2(const Uuid& b, const Uuid& c, const Uuid& d) {
    // Straight over the labels, no copy: nothing below registers a class.
    std::vector<Inference> out;
    for (const auto& [a, label] : taxonomy.labels()) {
        if (a == d) continue;
        if (subsumed(a, b) && subsumed(a, c)) record(a, d, CompletionRule::CR2, out);
    }
    return out;
}

std::vector<Inference> ELReasoner::apply_cr3(const Uuid& a, std::string_view role, const Uuid& b) {
    // Straight over the stored axioms, no copy: nothing below adds one.
    std::vector<Inference> out;
    for (const auto& dom : existential_domains) {
        if (dom.role != role || dom.result == a) continue;
        if (subsumed(b, dom.filler)) record(a, dom.result, CompletionRule::CR3, out);
    }
    return out;
}

std::vector<Inference> ELReasoner::collect_inferences() const {
    std::vector<Inference> out;
    out.reserve(derived.size());
    for (const auto& [pair, rule] : derived) out.push_back(Inference{pair.sub, pair.super_class, rule});
    return out;
}

void ELReasoner::register_class(const Uuid& id, std::string label) { taxonomy.register_class(id, std::move(label)); }

base::Result<std::vector<Inference>, DbError> ELReasoner::assert_subclass(const Uuid& sub, const Uuid& super_class) {
    if (sub == super_class) return base::fail(DbError::other("assert_subclass: self-loops are not allowed (sub == super_class)"));
    TRY(taxonomy.add_subclass(super_class, sub));
    std::vector<Inference> out;
    const std::vector<Uuid> above = taxonomy.ancestors(super_class);
    for (const Uuid& p : above) record(sub, p, CompletionRule::CR1, out);
    for (const Uuid& d : taxonomy.descendants(sub)) {
        record(d, super_class, CompletionRule::CR1, out);
        for (const Uuid& p : above) record(d, p, CompletionRule::CR1, out);
    }
    return out;
}

std::vector<Inference> ELReasoner::assert_conjunction(const Uuid& left, const Uuid& right, const Uuid& result) {
    conjunctions.push_back(ConjunctionAxiom{left, right, result});
    return apply_cr2(left, right, result);
}

base::Result<std::vector<Inference>, DbError> ELReasoner::assert_existential(const Uuid& sub, std::string role,
                                                                              const Uuid& filler) {
    if (sub == filler) return base::fail(DbError::other("assert_existential: sub == filler is not meaningful"));
    existentials.push_back(ExistentialRestriction{role, sub, filler});
    return apply_cr3(sub, role, filler);
}

std::vector<Inference> ELReasoner::assert_existential_domain(std::string role, const Uuid& filler, const Uuid& result) {
    existential_domains.push_back(ExistentialDomain{role, filler, result});
    std::vector<Inference> out;
    for (const auto& r : existentials) {
        if (r.role != role || r.sub == result) continue;
        if (subsumed(r.filler, filler)) record(r.sub, result, CompletionRule::CR3, out);
    }
    return out;
}

std::vector<Inference> ELReasoner::classify() { return Saturation(*this).run(); }

bool ELReasoner::is_subclass_of(const Uuid& sub, const Uuid& super_class) {
    if (sub == super_class) return false;
    if (derived.contains(SubsumptionPair{sub, super_class})) return true;
    return taxonomy.descendant_set(super_class).contains(sub);
}

}  // namespace vetchdb
