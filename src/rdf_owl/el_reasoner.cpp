// ELReasoner: the incremental rule passes and the fixpoint classification.
#include "rdf_owl/el_reasoner.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <span>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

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

// SubsumptionPairHash from the two ids' std::hash values.
std::uint64_t pair_hash(std::uint64_t sub, std::uint64_t super_class) { return mix(sub ^ std::rotl(super_class, 29)); }

constexpr std::uint8_t kTold = 0;

// The home slot of class number v in a power-of-two table of mask + 1 slots.
std::uint32_t slot_home(std::uint32_t v, std::uint32_t mask) {
    return static_cast<std::uint32_t>((v * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

// Large arrays of the saturation (megabytes at 100k classes): in huge pages where offered, which
// spares the TLB misses of those read at random and the page faults of those written in order.
template <class T>
using Array = std::vector<T, base::HugePageAllocator<T>>;

// The upstream of the saturation's arena: its larger buffers in huge pages where offered.
class HugePageResource final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (bytes < base::kHugePageArrayBytes) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
        return base::map_huge_pages(bytes);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        if (bytes < base::kHugePageArrayBytes) return std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
        base::unmap_huge_pages(p, bytes);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// An append-only array in blocks that double: blocks 0 and 1 hold kFirst entries each, block
// k >= 1 the entries [kFirst << (k - 1), kFirst << k). Growing never moves what it holds, so a
// log of a million entries is written once instead of copied into ever larger fresh memory, and
// the blocks of a long log are large enough for huge pages. T is trivially copyable.
template <class T>
class Log {
public:
    Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log() { clear(); }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) {
        if (i < kFirst) return blocks_[0][i];
        const int k = std::bit_width(i) - kShift;
        return blocks_[k][i - (kFirst << (k - 1))];
    }
    const T& operator[](std::size_t i) const { return const_cast<Log&>(*this)[i]; }
    void push_back(const T& value) {
        if (next_ == end_) grow();
        *next_++ = value;
        ++size_;
    }
    // Frees every block.
    void clear() {
        for (std::size_t k = 0; k < blocks_.size(); ++k) base::HugePageAllocator<T>().deallocate(blocks_[k], block_size(k));
        blocks_ = {};
        next_ = end_ = nullptr;
        size_ = 0;
    }

private:
    static constexpr int kShift = 16;
    static constexpr std::size_t kFirst = std::size_t{1} << kShift;
    static std::size_t block_size(std::size_t k) { return k == 0 ? kFirst : kFirst << (k - 1); }
    void grow() {
        const std::size_t n = block_size(blocks_.size());
        blocks_.push_back(base::HugePageAllocator<T>().allocate(n));
        next_ = blocks_.back();
        end_ = next_ + n;
    }
    std::vector<T*> blocks_;
    T* next_ = nullptr;
    T* end_ = nullptr;
    std::size_t size_ = 0;
};

// The saturation of one `classify` call over dense class numbers. S(x), the classes above x,
// is the set of classes reachable from x over the up edges: the told links plus one edge x -> d
// for every CR2 or CR3 conclusion x ⊑ d. Each pair (x, y) entering S is processed once: it
// follows y's edges (CR1), registers x as below y so that later edges of y reach x, and tries
// the conjunctions and existentials that y completes for x.
//
// The order in which pairs are processed decides which rule first reaches a pair, and so the
// rule reported with it: the classes are numbered in a fixed order (see run) and the stack is
// seeded in that order.
//
// Memory: the work per pair is small; what grows with the ontology is the cache misses, so the
// layout follows the access pattern. Processing (x, y) reads y's record and x's set. The x of
// consecutive pairs is mostly the same class (the stack works through one class's superclasses
// before the next), while y jumps across the whole hierarchy: what nearly every pair needs of y
// sits in one 16-byte record, prefetched when y is queued as a superclass of x, with y's axioms
// one load further; what grows per class (the edges past the inline ones, the classes below)
// lives in shared logs linked by index instead of per-class vectors. x's set sits in one cache
// line while it is small. The large arrays (records, sets, logs, the id lists) are in huge pages
// where the system offers them: at 100k classes the records and sets span some 8 MB, and in
// 4 KiB pages nearly every record read would also miss the TLB.
class Saturation {
public:
    explicit Saturation(ELReasoner& state) : state_(state) {}

    std::vector<Inference> run();

private:
    // Adds the derived pairs to the state's `derived` and returns those that are new.
    std::vector<Inference> publish();

    // An axiom naming a class: a conjunction (`key` its other side) or a domain axiom with the
    // class as filler (`key` its role), and the axiom's result.
    struct Axiom { std::uint32_t key, result; };
    struct Restriction { std::uint32_t sub, role; };   // sub ⊑ ∃role.(this class)
    // An entry of a per-class chain in a shared log; `next` is kNone at the chain's end.
    struct Link { std::uint32_t value, next; };
    // A set of class numbers in one cache line while small: up to kInlineSet members sit in the
    // record itself, unordered (a scan of the line); past that, the record holds a table from
    // the arena instead (linear probing over a power of two of slots, kNone in the free ones, at
    // most three quarters full). Most classes have fewer superclasses than that, so moving to
    // another class (which the stack does every few pairs, to a class anywhere) costs one miss.
    static constexpr std::uint32_t kInlineSet = 15;
    struct alignas(64) ClassSet {
        std::uint32_t size = 0;
        // The members while size <= kInlineSet; then the table's address (two words) and
        // capacity - 1.
        std::uint32_t data[kInlineSet];
        std::uint32_t* table() const {
            std::uint32_t* t;
            std::memcpy(&t, data, sizeof t);
            return t;
        }
        std::uint32_t mask() const { return data[2]; }
        void set_table(std::uint32_t* t, std::uint32_t mask) {
            std::memcpy(data, &t, sizeof t);
            data[2] = mask;
        }
    };
    static_assert(sizeof(std::uint32_t*) <= 2 * sizeof(std::uint32_t));
    static bool contains(const ClassSet& set, std::uint32_t v) {
        if (set.size <= kInlineSet) {
            for (std::uint32_t k = 0; k < set.size; ++k)
                if (set.data[k] == v) return true;
            return false;
        }
        const std::uint32_t* slots = set.table();
        const std::uint32_t mask = set.mask();
        for (std::uint32_t i = slot_home(v, mask);; i = (i + 1) & mask) {
            if (slots[i] == v) return true;
            if (slots[i] == kNone) return false;
        }
    }
    // Adds v; false when it was there already.
    bool insert(ClassSet& set, std::uint32_t v);
    // What processing a pair (x, y) reads of y, in 16 bytes (four records a cache line: the
    // records of a large ontology mostly stay in cache). The up edges, the told links then the
    // conclusions in the order they were drawn: nearly every class has one or two told
    // superclasses and few conclusions, so up[0] holds the first edge and up[1] the second, or,
    // for a class with three or more, kChain | the first link of a chain in more_up_ holding
    // every edge after the first (kNone where there is no such edge). Class numbers stay below
    // kChain: the ids of 2^31 classes alone would fill 32 GiB first.
    static constexpr std::uint32_t kChain = 0x80000000u;
    struct alignas(16) Node {
        std::uint32_t up[2] = {kNone, kNone};
        std::uint32_t last_below = kNone;  // chain in below_, newest first
        // The axioms naming this class, kNone for none: axioms_[axioms] is a header, {the
        // number of conjunctions, the number of domain axioms}, and the entries follow it in
        // axiom order within each part: the conjunctions, first those with the class on the left,
        // then those with it on the right (not repeated when it is both); then the domain
        // axioms with the class as filler.
        std::uint32_t axioms = kNone;
    };
    // f(d) for each up edge x -> d of `node`, in order.
    template <class F>
    void for_each_up(const Node& node, F f) {
        if (node.up[0] == kNone) return;
        f(node.up[0]);
        if (node.up[1] == kNone) return;
        if (!(node.up[1] & kChain)) return f(node.up[1]);
        for (std::uint32_t c = node.up[1] & ~kChain; c != kNone; c = more_up_[c].next) f(more_up_[c].value);
    }
    // The restrictions by filler class, fixed once read: class c's entries are
    // [start[c], start[c + 1]) of `items` (a count, then a fill in axiom order).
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
    // A class's told superclasses: told_[begin, end).
    struct Run { std::uint32_t sub, begin, end; };
    void add_up(std::uint32_t x, std::uint32_t d);
    std::uint32_t role_number(const std::string& role) {
        return role_of_.try_emplace(role, static_cast<std::uint32_t>(role_of_.size())).first->second;
    }

    void add_pair(std::uint32_t x, std::uint32_t y, std::uint8_t tag) {
        if (x == y || !insert(above_[x], y)) return;
        pending_.emplace_back(x, y);
        if (tag != kTold) {
            inferred_.push_back({x, y, static_cast<CompletionRule>(tag)});
            ++inferred_count_[x];
        }
    }
    bool holds(std::uint32_t x, std::uint32_t y) const { return x == y || contains(above_[x], y); }
    // A CR2 or CR3 conclusion x ⊑ d: a new edge unless d is already above x.
    void conclude(std::uint32_t x, std::uint32_t d, CompletionRule rule);
    void process(std::uint32_t x, std::uint32_t y);
    // CR2 in x's context once it has `y` (x itself included): each conjunction with y on one
    // side and the other side already above x.
    void try_conjunctions(std::uint32_t x, std::uint32_t y);
    // CR3 once `c` (its record) is above (or is) `b`: each restriction a ⊑ ∃R.b meets each
    // ∃R.c ⊑ d.
    void try_existentials(std::uint32_t b, const Node& c);

    ELReasoner& state_;
    // The class number in `state_.derived` of each class, by the saturation's own number.
    std::vector<std::uint32_t> class_number_;
    std::unordered_map<std::string, std::uint32_t> role_of_;
    // Indexed by class number; sized once the axioms are read, never during saturation.
    Array<Node> nodes_;
    // What the rules may ask of a class, one byte each (a table small enough to stay in cache,
    // read before the larger per-class tables that only some classes need).
    static constexpr std::uint8_t kRegistered = 1, kHasRestrictions = 2;
    std::vector<std::uint8_t> flags_;
    std::vector<std::uint32_t> told_;   // the told links while the axioms are read
    std::vector<Axiom> axioms_;              // by class, see Node
    std::vector<std::uint32_t> conj_split_;  // where each class's right-side conjunctions start
    ByClass<Restriction> restrictions_;     // restrictions with the class as filler
    // The up edges after the first of classes with three or more (chained from nodes_[x].up[1])
    // and each chain's last entry, which only appending needs.
    Log<Link> more_up_;
    std::vector<std::uint32_t> last_more_up_;
    // x for each processed pair (x, y), chained from nodes_[y].last_below (newest first): read
    // only when y gains a conclusion, which is rare next to the appends.
    Log<Link> below_;
    std::vector<std::uint32_t> below_scratch_;
    // Declared before the sets that allocate from it, so that it outlives them.
    HugePageResource huge_pages_;
    std::pmr::monotonic_buffer_resource arena_{&huge_pages_};
    Array<ClassSet> above_;           // S(x) found so far
    struct Inferred { std::uint32_t sub, super_class; CompletionRule rule; };
    Log<Inferred> inferred_;  // every pair not told, with the rule that first gave it
    std::vector<std::uint32_t> inferred_count_;  // of inferred_, by sub
    // Pairs waiting to be processed; any order reaches the same fixpoint, and last-in-first-out
    // keeps the pairs of one class together, so its set stays in cache.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_;
};

bool Saturation::insert(ClassSet& set, std::uint32_t v) {
    if (set.size < kInlineSet) {
        if (contains(set, v)) return false;
        set.data[set.size++] = v;
        return true;
    }
    if (contains(set, v)) return false;
    // A new table: twice the members' room (the power of two at least twice the members when
    // leaving the record), the members placed again; an old table stays in the arena until the
    // saturation ends.
    const bool inline_members = set.size == kInlineSet;
    if (inline_members || 4 * (std::uint64_t{set.size} + 1) > 3 * (std::uint64_t{set.mask()} + 1)) {
        constexpr std::uint32_t kFirstMask = std::bit_ceil(2 * (kInlineSet + 1)) - 1;
        const std::uint32_t mask = inline_members ? kFirstMask : 2 * set.mask() + 1;
        auto* slots = static_cast<std::uint32_t*>(arena_.allocate((std::size_t{mask} + 1) * sizeof(std::uint32_t), 64));
        std::fill_n(slots, std::size_t{mask} + 1, kNone);
        auto place = [&](std::uint32_t e) {
            std::uint32_t j = slot_home(e, mask);
            while (slots[j] != kNone) j = (j + 1) & mask;
            slots[j] = e;
        };
        if (inline_members) {
            for (std::uint32_t k = 0; k < kInlineSet; ++k) place(set.data[k]);
        } else {
            const std::uint32_t* old = set.table();
            for (std::uint32_t k = 0; k <= set.mask(); ++k)
                if (old[k] != kNone) place(old[k]);
        }
        set.set_table(slots, mask);
    }
    std::uint32_t* slots = set.table();
    const std::uint32_t mask = set.mask();
    std::uint32_t i = slot_home(v, mask);
    while (slots[i] != kNone) i = (i + 1) & mask;
    slots[i] = v;
    ++set.size;
    return true;
}

void Saturation::add_up(std::uint32_t x, std::uint32_t d) {
    Node& node = nodes_[x];
    for (std::uint32_t& up : node.up)
        if (up == kNone) {
            up = d;
            return;
        }
    std::uint32_t& last = last_more_up_[x];
    if (!(node.up[1] & kChain)) {
        // A third edge: the second one starts the chain.
        last = static_cast<std::uint32_t>(more_up_.size());
        more_up_.push_back({node.up[1], kNone});
        node.up[1] = kChain | last;
    }
    const auto link = static_cast<std::uint32_t>(more_up_.size());
    more_up_.push_back({d, kNone});
    more_up_[last].next = link;
    last = link;
}

void Saturation::conclude(std::uint32_t x, std::uint32_t d, CompletionRule rule) {
    if (holds(x, d)) return;
    add_up(x, d);
    add_pair(x, d, static_cast<std::uint8_t>(rule));
    // The classes below x, oldest first (the order they were registered in).
    below_scratch_.clear();
    for (std::uint32_t b = nodes_[x].last_below; b != kNone; b = below_[b].next) {
        __builtin_prefetch(&above_[below_[b].value]);
        below_scratch_.push_back(below_[b].value);
    }
    for (std::size_t i = below_scratch_.size(); i-- > 0;)
        add_pair(below_scratch_[i], d, static_cast<std::uint8_t>(CompletionRule::CR1));
}

void Saturation::try_conjunctions(std::uint32_t x, std::uint32_t y) {
    // Left sides first, then right sides, each in axiom order. A conclusion changes only x's
    // entries, never y's record or the fixed axiom lists.
    const std::uint32_t at = nodes_[y].axioms;
    if (at == kNone) return;
    const std::uint32_t end = at + 1 + axioms_[at].key;
    for (std::uint32_t i = at + 1; i < end; ++i)
        if (holds(x, axioms_[i].key)) conclude(x, axioms_[i].result, CompletionRule::CR2);
}

void Saturation::try_existentials(std::uint32_t b, const Node& c) {
    if (!(flags_[b] & kHasRestrictions) || c.axioms == kNone) return;
    // A conclusion changes only up edges, never the axioms.
    const Axiom& header = axioms_[c.axioms];
    if (header.result == 0) return;
    const std::span<const Axiom> domains(axioms_.data() + c.axioms + 1 + header.key, header.result);
    for (const Restriction& r : restrictions_.of(b))
        for (const Axiom& d : domains)
            if (d.key == r.role && d.result != r.sub) conclude(r.sub, d.result, CompletionRule::CR3);
}

void Saturation::process(std::uint32_t x, std::uint32_t y) {
    Node& node = nodes_[y];
    // y's axioms are read last: start their load now.
    if (node.axioms != kNone) __builtin_prefetch(&axioms_[node.axioms]);
    // add_pair only queues, so y's edges stay as they are during this loop.
    for_each_up(node, [&](std::uint32_t d) {
        __builtin_prefetch(&nodes_[d]);
        add_pair(x, d, static_cast<std::uint8_t>(CompletionRule::CR1));
    });
    below_.push_back({x, node.last_below});
    node.last_below = static_cast<std::uint32_t>(below_.size() - 1);
    if (flags_[x] & kRegistered) try_conjunctions(x, y);
    try_existentials(x, node);
}

std::vector<Inference> Saturation::run() {
    const TaxonomyIndex& tax = state_.taxonomy;
    // Every id the classification names, in the order the classes are numbered: the registered
    // classes, each parents entry (the class, then its parents in the entry's order), then the
    // classes of the axioms in axiom order. The numbering order is the order the told pairs
    // are seeded in below, so it decides which rule first reaches a pair: it stays fixed.
    // Gathering the ids first walks the taxonomy's maps alone, both lists of nodes side by side
    // so that their misses overlap (each step of a walk waits for the node before it); numbering
    // them afterwards can look each one up a few ahead.
    Array<Uuid> names;  // the registered classes
    names.reserve(tax.labels().size());
    // The parents entries' ids go to `linked` a few steps after their list's load was started,
    // so that the copy finds it in cache.
    Array<Uuid> linked;
    linked.reserve(3 * tax.parents().size());
    std::vector<std::uint32_t> parent_counts;
    parent_counts.reserve(tax.parents().size());
    {
        using Entry = TaxonomyIndex::LinkMap::const_iterator;
        constexpr std::size_t kDelay = 16;
        Entry waiting[kDelay];
        std::size_t walked = 0;
        auto copy = [&](Entry e) {
            linked.push_back(e->first);
            linked.insert(linked.end(), e->second.begin(), e->second.end());
            parent_counts.push_back(static_cast<std::uint32_t>(e->second.size()));
        };
        auto label = tax.labels().begin();
        auto entry = tax.parents().begin();
        while (label != tax.labels().end() || entry != tax.parents().end()) {
            if (label != tax.labels().end()) names.push_back((label++)->first);
            if (entry != tax.parents().end()) {
                __builtin_prefetch(entry->second.data());
                Entry& slot = waiting[walked % kDelay];
                if (walked >= kDelay) copy(slot);
                slot = entry++;
                ++walked;
            }
        }
        for (std::size_t k = walked > kDelay ? walked - kDelay : 0; k < walked; ++k) copy(waiting[k % kDelay]);
    }
    const std::size_t labels_end = names.size();
    const std::size_t conj_at = labels_end + linked.size();
    const std::size_t restriction_at = conj_at + 3 * state_.conjunctions.size();
    const std::size_t domain_at = restriction_at + 2 * state_.existentials.size();
    // The ids' numbers in `derived` (kept from call to call), in the order above, then the
    // saturation's own numbers in order of first appearance. Every registered or linked class
    // has a parents entry: its size bounds the class count.
    DerivedPairs& derived = state_.derived;
    derived.reserve_classes(std::max(derived.class_count(), tax.parents().size()));
    Array<std::uint32_t> numbers(domain_at + 2 * state_.existential_domains.size());
    // Numbers `count` ids, id_of(0) first, into numbers from `at`, each id's entry loaded a few ids ahead.
    auto number_all = [&](std::size_t at, std::size_t count, auto id_of) {
        constexpr std::size_t kAhead = 8;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + kAhead < count) derived.prefetch_class(id_of(i + kAhead));
            numbers[at + i] = derived.class_number(id_of(i));
        }
    };
    number_all(0, labels_end, [&](std::size_t i) -> const Uuid& { return names[i]; });
    number_all(labels_end, linked.size(), [&](std::size_t i) -> const Uuid& { return linked[i]; });
    number_all(conj_at, restriction_at - conj_at, [&](std::size_t i) -> const Uuid& {
        const ConjunctionAxiom& ax = state_.conjunctions[i / 3];
        return i % 3 == 0 ? ax.left : i % 3 == 1 ? ax.right : ax.result;
    });
    number_all(restriction_at, domain_at - restriction_at, [&](std::size_t i) -> const Uuid& {
        const ExistentialRestriction& ax = state_.existentials[i / 2];
        return i % 2 == 0 ? ax.sub : ax.filler;
    });
    number_all(domain_at, numbers.size() - domain_at, [&](std::size_t i) -> const Uuid& {
        const ExistentialDomain& ax = state_.existential_domains[i / 2];
        return i % 2 == 0 ? ax.filler : ax.result;
    });
    Array<Uuid>().swap(names);
    Array<Uuid>().swap(linked);
    {
        std::vector<std::uint32_t> own(derived.class_count(), kNone);
        class_number_.reserve(tax.parents().size());
        for (std::uint32_t& number : numbers) {
            std::uint32_t& mine = own[number];
            if (mine == kNone) {
                mine = static_cast<std::uint32_t>(class_number_.size());
                class_number_.push_back(number);
            }
            number = mine;
        }
    }
    const std::span<const std::uint32_t> registered(numbers.data(), labels_end);
    // Each class's told superclasses, one run of told_ per parents entry.
    std::vector<Run> runs;
    runs.reserve(parent_counts.size());
    told_.reserve(conj_at - labels_end);
    for (std::size_t at = labels_end, k = 0; k < parent_counts.size(); ++k) {
        const auto begin = static_cast<std::uint32_t>(told_.size());
        told_.insert(told_.end(), numbers.begin() + at + 1, numbers.begin() + at + 1 + parent_counts[k]);
        runs.push_back({numbers[at], begin, static_cast<std::uint32_t>(told_.size())});
        at += 1 + parent_counts[k];
    }
    const std::span<const std::uint32_t> conj_numbers(numbers.data() + conj_at, restriction_at - conj_at);
    const std::span<const std::uint32_t> restriction_numbers(numbers.data() + restriction_at, domain_at - restriction_at);
    const std::span<const std::uint32_t> domain_numbers(numbers.data() + domain_at, numbers.size() - domain_at);
    const auto n = static_cast<std::uint32_t>(class_number_.size());
    nodes_.resize(n);
    flags_.assign(n, 0);
    for (std::uint32_t x : registered) flags_[x] |= kRegistered;
    last_more_up_.assign(n, kNone);
    for (const Run& r : runs)
        for (std::uint32_t i = r.begin; i < r.end; ++i) add_up(r.sub, told_[i]);
    {
        // The axioms by class: count each class's left, right and domain entries, lay the
        // class's run out in that order, and fill each part in axiom order.
        std::vector<std::uint32_t> left(n, 0), right(n, 0), domain(n, 0);
        for (std::size_t k = 0; k < conj_numbers.size(); k += 3) {
            const std::uint32_t b = conj_numbers[k], c = conj_numbers[k + 1];
            ++left[b];
            if (c != b) ++right[c];
        }
        for (std::size_t k = 0; k < domain_numbers.size(); k += 2) ++domain[domain_numbers[k]];
        std::uint32_t at = 0;
        conj_split_.resize(n);
        for (std::uint32_t x = 0; x < n; ++x)
            if (left[x] + right[x] + domain[x] != 0) {
                nodes_[x].axioms = at;
                at += 1 + left[x] + right[x] + domain[x];
            }
        axioms_.resize(at);
        for (std::uint32_t x = 0; x < n; ++x) {
            if (nodes_[x].axioms == kNone) continue;
            const std::uint32_t first = nodes_[x].axioms + 1;
            axioms_[first - 1] = {left[x] + right[x], domain[x]};
            conj_split_[x] = first + left[x];
            const std::uint32_t conj_end = conj_split_[x] + right[x];
            left[x] = first;  // from here on: the fill cursors
            right[x] = conj_split_[x];
            domain[x] = conj_end;
        }
        for (std::size_t k = 0; k < conj_numbers.size(); k += 3) {
            const std::uint32_t b = conj_numbers[k], c = conj_numbers[k + 1], d = conj_numbers[k + 2];
            axioms_[left[b]++] = {c, d};
            if (c != b) axioms_[right[c]++] = {b, d};
        }
        restrictions_.start.assign(n + 1, 0);
        for (std::size_t k = 0; k < restriction_numbers.size(); k += 2) {
            ++restrictions_.start[restriction_numbers[k + 1] + 1];
            flags_[restriction_numbers[k + 1]] |= kHasRestrictions;
        }
        auto restriction = restrictions_.lay_out();
        for (std::size_t k = 0; k < state_.existentials.size(); ++k) {
            const std::uint32_t b = restriction_numbers[2 * k + 1];
            restrictions_.items[restriction[b]++] = {restriction_numbers[2 * k], role_number(state_.existentials[k].role)};
        }
        for (std::size_t k = 0; k < state_.existential_domains.size(); ++k) {
            const std::uint32_t c = domain_numbers[2 * k];
            axioms_[domain[c]++] = {role_number(state_.existential_domains[k].role), domain_numbers[2 * k + 1]};
        }
    }
    above_.resize(n);
    inferred_count_.assign(n, 0);

    // Told pairs first, so that none of them is taken for a derived one. Nothing is concluded
    // yet, so a class's up edges are its told links.
    for (std::uint32_t x = 0; x < n; ++x) {
        for_each_up(nodes_[x], [&](std::uint32_t d) { add_pair(x, d, kTold); });
    }
    // The reflexive premises: x ⊑ x completes B ⊓ B and meets the domains of x's own filler.
    for (std::uint32_t x = 0; x < n; ++x) {
        if ((flags_[x] & kRegistered) && nodes_[x].axioms != kNone)
            for (std::uint32_t i = nodes_[x].axioms + 1; i < conj_split_[x]; ++i)
                if (axioms_[i].key == x) conclude(x, axioms_[i].result, CompletionRule::CR2);
        try_existentials(x, nodes_[x]);
    }
    while (!pending_.empty()) {
        const auto [x, y] = pending_.back();
        pending_.pop_back();
        if (pending_.size() >= 2) {
            __builtin_prefetch(&nodes_[pending_.back().second]);
            __builtin_prefetch(&nodes_[pending_[pending_.size() - 2].second]);
        }
        process(x, y);
    }
    // Only the class numbers and the derived pairs are needed from here on: the rest goes before
    // the table grows and the list of inferences is made, which keeps the peak down.
    above_ = {};
    arena_.release();
    nodes_ = {};
    more_up_.clear();
    below_.clear();
    return publish();
}

std::vector<Inference> Saturation::publish() {
    // Room first for every pair in its sub's table, so that no table moves during the inserts;
    // then the pairs in the order found, which keeps each sub's pairs together.
    DerivedPairs& derived = state_.derived;
    {
        std::vector<std::uint32_t> more(derived.class_count(), 0);
        for (std::size_t x = 0; x < class_number_.size(); ++x) more[class_number_[x]] = inferred_count_[x];
        derived.reserve(more);
    }
    const std::size_t count = inferred_.size();
    std::vector<Inference> out;
    out.reserve(count);
    auto insert_all = [&](auto number_of) {
        constexpr std::size_t kAhead = 16;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + kAhead < count) __builtin_prefetch(&derived.class_id(number_of(inferred_[i + kAhead].super_class)));
            const Inferred& p = inferred_[i];
            const std::uint32_t sub = number_of(p.sub), super_class = number_of(p.super_class);
            if (derived.insert(sub, super_class, p.rule))
                out.push_back(Inference{derived.class_id(sub), derived.class_id(super_class), p.rule});
        }
    };
    // The first classification numbers the classes in `derived` in the order it meets them, as
    // it numbers them itself: then the numbers need no translation.
    bool same = true;
    for (std::uint32_t x = 0; x < class_number_.size() && same; ++x) same = class_number_[x] == x;
    if (same) insert_all([](std::uint32_t x) { return x; });
    else insert_all([this](std::uint32_t x) { return class_number_[x]; });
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
    return static_cast<std::size_t>(pair_hash(h(p.sub), h(p.super_class)));
}

namespace {
thread_local std::uint64_t t_probes = 0;
}  // namespace

std::uint64_t DerivedPairs::probes_on_this_thread() { return t_probes; }

std::uint32_t DerivedPairs::find_slot(const Row& row, std::uint32_t super_class) const {
    const std::uint32_t* supers = pool_.data() + row.at;
    const std::uint32_t mask = row.capacity - 1;
    std::uint32_t i = slot_home(super_class, mask);
    std::uint64_t probes = 1;
    for (; supers[i] != super_class && supers[i] != kFree; ++probes) i = (i + 1) & mask;
    t_probes += probes;
    return i;
}

void DerivedPairs::reserve(std::span<const std::uint32_t> more) {
    Array<std::uint32_t> old;
    old.swap(pool_);
    std::size_t words = 0;
    Array<Row> fresh(rows_.size());
    for (std::size_t sub = 0; sub < rows_.size(); ++sub) {
        const std::size_t need = rows_[sub].size + (sub < more.size() ? more[sub] : 0);
        if (need == 0) continue;
        // At most three quarters full: capacity * 3 >= need * 4.
        fresh[sub] = {words, 0, std::max(4u, std::bit_ceil(static_cast<std::uint32_t>((need * 4 + 2) / 3)))};
        words += block_words(fresh[sub].capacity);
    }
    pool_.assign(words, kFree);
    for (std::size_t sub = 0; sub < rows_.size(); ++sub) {
        const Row& from = rows_[sub];
        Row& to = fresh[sub];
        const std::uint32_t* supers = old.data() + from.at;
        const auto* from_rules = reinterpret_cast<const std::uint8_t*>(supers + from.capacity);
        for (std::uint32_t k = 0; k < from.capacity; ++k) {
            if (supers[k] == kFree) continue;
            const std::uint32_t i = find_slot(to, supers[k]);
            pool_[to.at + i] = supers[k];
            rules(to)[i] = from_rules[k];
        }
        to.size = from.size;
    }
    rows_.swap(fresh);
}

void DerivedPairs::grow(std::uint32_t sub, std::uint32_t capacity) {
    const Row from = rows_[sub];
    Row to{pool_.size(), from.size, capacity};
    pool_.resize(pool_.size() + block_words(capacity), kFree);
    for (std::uint32_t k = 0; k < from.capacity; ++k) {
        const std::uint32_t super_class = pool_[from.at + k];
        if (super_class == kFree) continue;
        const std::uint32_t i = find_slot(to, super_class);
        pool_[to.at + i] = super_class;
        rules(to)[i] = rules(from)[k];
    }
    rows_[sub] = to;
}

bool DerivedPairs::insert(std::uint32_t sub, std::uint32_t super_class, CompletionRule rule) {
    if ((rows_[sub].size + 1) * 4 > rows_[sub].capacity * 3) grow(sub, std::max(4u, 2 * rows_[sub].capacity));
    Row& row = rows_[sub];
    const std::uint32_t i = find_slot(row, super_class);
    if (pool_[row.at + i] == super_class) return false;
    pool_[row.at + i] = super_class;
    rules(row)[i] = static_cast<std::uint8_t>(rule);
    ++row.size;
    ++size_;
    is_super_[super_class] = 1;
    return true;
}

std::uint32_t DerivedPairs::class_number(const Uuid& id) {
    const auto number = static_cast<std::uint32_t>(ids_.size());
    auto [it, inserted] = number_of_.try_emplace(id, number);
    if (inserted) {
        try {
            ids_.push_back(id);
            rows_.emplace_back();
            is_super_.push_back(0);
        } catch (...) {
            // Out of memory: the number is taken back whole, or the next class would get it too.
            if (rows_.size() > number) rows_.pop_back();
            if (ids_.size() > number) ids_.pop_back();
            number_of_.erase(it);
            throw;
        }
    }
    return it->second;
}

bool DerivedPairs::insert(const SubsumptionPair& pair, CompletionRule rule) {
    const std::uint32_t sub = class_number(pair.sub);
    return insert(sub, class_number(pair.super_class), rule);
}

std::optional<CompletionRule> DerivedPairs::rule_of(const SubsumptionPair& pair) const {
    if (size_ == 0) return std::nullopt;
    const auto sub = number_of_.find(pair.sub);
    if (sub == number_of_.end()) return std::nullopt;
    const Row& row = rows_[sub->second];
    if (row.size == 0) return std::nullopt;
    const auto super_class = number_of_.find(pair.super_class);
    if (super_class == number_of_.end()) return std::nullopt;
    const std::uint32_t i = find_slot(row, super_class->second);
    if (pool_[row.at + i] != super_class->second) return std::nullopt;
    return static_cast<CompletionRule>(rules(row)[i]);
}

void DerivedPairs::clear() {
    std::fill(rows_.begin(), rows_.end(), Row{});
    std::fill(is_super_.begin(), is_super_.end(), 0);
    pool_ = {};
    size_ = 0;
}

DerivedPairs::value_type DerivedPairs::entry(std::uint32_t sub, std::uint32_t slot) const {
    const Row& row = rows_[sub];
    return {SubsumptionPair{ids_[sub], ids_[pool_[row.at + slot]]}, static_cast<CompletionRule>(rules(row)[slot])};
}

void DerivedPairs::next_used(std::uint32_t& sub, std::uint32_t& slot) const {
    for (; sub < rows_.size(); ++sub, slot = 0) {
        const Row& row = rows_[sub];
        for (; slot < row.capacity; ++slot)
            if (pool_[row.at + slot] != kFree) return;
    }
    slot = 0;
}

bool ELReasoner::subsumed(const Uuid& x, const Uuid& y) {
    return x == y || taxonomy.descendant_set(y).contains(x) || derived.contains(SubsumptionPair{x, y});
}

void ELReasoner::record(const Uuid& sub, const Uuid& super_class, CompletionRule rule, std::vector<Inference>& out) {
    if (sub == super_class || taxonomy.has_direct_superclass(sub, super_class)) return;
    if (derived.insert(SubsumptionPair{sub, super_class}, rule)) out.push_back(Inference{sub, super_class, rule});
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

template <class Axiom>
const ELReasoner::RoleAxioms* ELReasoner::role_axioms(AxiomsByRole& index, const std::vector<Axiom>& list,
                                                      std::string_view role) {
    for (; index.indexed < list.size(); ++index.indexed) {
        const Axiom& axiom = list[index.indexed];
        RoleAxioms& axioms = index.by_role.find_or_emplace(absl::string_view(axiom.role)).first->second;
        // Counted once its position is in: a taking in that ran out of memory is repeated whole.
        axioms.by_filler[axiom.filler].push_back(static_cast<std::uint32_t>(index.indexed));
        ++axioms.count;
    }
    const auto it = index.by_role.find(absl::string_view(role.data(), role.size()));
    return it == index.by_role.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> ELReasoner::positions_of(const RoleAxioms& axioms, std::span<const Uuid> fillers) {
    std::vector<std::uint32_t> out;
    for (const Uuid& filler : fillers) {
        const auto it = axioms.by_filler.find(filler);
        if (it != axioms.by_filler.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<Inference> ELReasoner::apply_cr3(const Uuid& a, std::string_view role, const Uuid& b) {
    std::vector<Inference> out;
    const RoleAxioms* domains = role_axioms(domains_by_role_, existential_domains, role);
    if (domains == nullptr) return out;
    // The fillers C with b ⊑ C: b, its told ancestors and its derived superclasses. When they are
    // fewer than the role's axioms, only the axioms of those fillers are read, in list order, as
    // the scan below would meet them. The pairs recorded have sub a: when a is not b, the set
    // stays as it is meanwhile.
    std::vector<Uuid> above;
    if (a != b) {
        above = taxonomy.ancestors(b);
        above.push_back(b);
        derived.for_each_super(b, [&](const Uuid& c) { above.push_back(c); });
    }
    if (a != b && above.size() < domains->count) {
        const std::vector<std::uint32_t> positions = positions_of(*domains, above);
        axioms_read += positions.size();
        for (const std::uint32_t at : positions) {
            const ExistentialDomain& dom = existential_domains[at];
            if (dom.result != a) record(a, dom.result, CompletionRule::CR3, out);
        }
        return out;
    }
    // Straight over the stored axioms, no copy: nothing below adds one.
    axioms_read += existential_domains.size();
    for (const auto& dom : existential_domains) {
        if (dom.role != role || dom.result == a) continue;
        if (subsumed(b, dom.filler)) record(a, dom.result, CompletionRule::CR3, out);
    }
    return out;
}

std::vector<Inference> ELReasoner::collect_inferences() const {
    std::vector<Inference> out;
    out.reserve(derived.size());
    for (const auto [pair, rule] : derived) out.push_back(Inference{pair.sub, pair.super_class, rule});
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
    const RoleAxioms* restrictions = role_axioms(restrictions_by_role_, existentials, role);
    if (restrictions == nullptr) return out;
    // When no derived pair ends at the filler, the fillers B with B ⊑ filler are the filler and
    // its told descendants; when they are fewer than the role's axioms, only the axioms of those
    // fillers are read, in list order. A result equal to the filler takes the scan: its pairs
    // (sub, filler) may put a later axiom's filler below the filler.
    if (result != filler && !derived.has_subs(filler)) {
        const TaxonomyIndex::IdSet& below = taxonomy.descendant_set(filler);
        if (below.size() + 1 < restrictions->count) {
            std::vector<Uuid> fillers(below.begin(), below.end());
            fillers.push_back(filler);
            const std::vector<std::uint32_t> positions = positions_of(*restrictions, fillers);
            axioms_read += positions.size();
            for (const std::uint32_t at : positions) {
                const ExistentialRestriction& r = existentials[at];
                if (r.sub != result) record(r.sub, result, CompletionRule::CR3, out);
            }
            return out;
        }
    }
    axioms_read += existentials.size();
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
