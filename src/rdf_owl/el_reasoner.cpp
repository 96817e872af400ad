// ELReasoner: the incremental rule passes and the fixpoint classification.
#include "rdf_owl/el_reasoner.hpp"

#include <algorithm>
#include <bit>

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
    // Everything the saturation keeps per class, in one record: processing a pair (x, y) reads
    // y's first five lists and x's set, so y costs two cache lines rather than one per array.
    struct ClassNode {
        std::vector<std::uint32_t> up;     // told links and conclusions
        std::vector<std::uint32_t> below;  // x, once the pair (x, this) was processed
        std::vector<Other> conj_left;      // conjunctions with this class on the left
        std::vector<Other> conj_right;     // ... on the right (not repeated when both sides)
        std::vector<Domain> domains;       // domain axioms with this class as filler
        std::vector<Restriction> restrictions;  // restrictions with this class as filler
        absl::flat_hash_set<std::uint32_t> above;  // S(this) found so far
        bool registered = false;
    };

    std::uint32_t number(const Uuid& id) {
        auto [it, inserted] = number_of_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
        if (inserted) {
            ids_.push_back(id);
            classes_.emplace_back();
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
    // Indexed by class number; grows only while the axioms are read, never during saturation.
    std::vector<ClassNode> classes_;
    struct Inferred { std::uint32_t sub, super_class; CompletionRule rule; };
    std::vector<Inferred> inferred_;  // every pair not told, with the rule that first gave it
    // Pairs waiting to be processed; any order reaches the same fixpoint, and last-in-first-out
    // keeps the pairs of one class together, so its set stays in cache.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_;
};

void Saturation::try_conjunctions(std::uint32_t x, std::uint32_t y) {
    // Index loops: a conclusion appends to x's lists, and x may be y's partner.
    const ClassNode& node = classes_[y];
    for (std::size_t i = 0; i < node.conj_left.size(); ++i)
        if (holds(x, node.conj_left[i].other)) conclude(x, node.conj_left[i].result, CompletionRule::CR2);
    for (std::size_t i = 0; i < node.conj_right.size(); ++i)
        if (holds(x, node.conj_right[i].other)) conclude(x, node.conj_right[i].result, CompletionRule::CR2);
}

void Saturation::try_existentials(std::uint32_t b, std::uint32_t c) {
    const auto& restrictions = classes_[b].restrictions;
    const auto& domains = classes_[c].domains;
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
    for (const auto& ax : state_.conjunctions) {
        const std::uint32_t b = number(ax.left), c = number(ax.right), d = number(ax.result);
        classes_[b].conj_left.push_back({c, d});
        if (c != b) classes_[c].conj_right.push_back({b, d});
    }
    for (const auto& ax : state_.existentials) {
        const std::uint32_t a = number(ax.sub), b = number(ax.filler);
        classes_[b].restrictions.push_back({a, role_number(ax.role)});
    }
    for (const auto& ax : state_.existential_domains) {
        const std::uint32_t c = number(ax.filler), d = number(ax.result);
        classes_[c].domains.push_back({role_number(ax.role), d});
    }
    // Told pairs first, so that none of them is taken for a derived one.
    const auto n = static_cast<std::uint32_t>(ids_.size());
    for (std::uint32_t x = 0; x < n; ++x)
        for (std::uint32_t p : classes_[x].up) add_pair(x, p, kTold);
    // The reflexive premises: x ⊑ x completes B ⊓ B and meets the domains of x's own filler.
    for (std::uint32_t x = 0; x < n; ++x) {
        if (classes_[x].registered) {
            const auto& left = classes_[x].conj_left;
            for (std::size_t i = 0; i < left.size(); ++i)
                if (left[i].other == x) conclude(x, left[i].result, CompletionRule::CR2);
        }
        try_existentials(x, x);
    }
    while (!pending_.empty()) {
        const auto [x, y] = pending_.back();
        pending_.pop_back();
        process(x, y);
    }

    state_.derived.reserve(state_.derived.size() + inferred_.size());
    std::vector<Inference> out;
    for (const Inferred& p : inferred_)
        if (state_.derived.try_emplace(SubsumptionPair{ids_[p.sub], ids_[p.super_class]}, p.rule).second)
            out.push_back(Inference{ids_[p.sub], ids_[p.super_class], p.rule});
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
    std::vector<Inference> out;
    for (const Uuid& a : taxonomy.registered_classes()) {
        if (a == d) continue;
        if (subsumed(a, b) && subsumed(a, c)) record(a, d, CompletionRule::CR2, out);
    }
    return out;
}

std::vector<Inference> ELReasoner::apply_cr3(const Uuid& a, std::string_view role, const Uuid& b) {
    std::vector<Inference> out;
    const std::vector<ExistentialDomain> domains = existential_domains;
    for (const auto& dom : domains) {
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
    const std::vector<ExistentialRestriction> restrictions = existentials;
    for (const auto& r : restrictions) {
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
