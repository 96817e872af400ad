// Dense numbering of node ids and the adjacency layouts built from it.
#include "algorithms/internal/id_index.hpp"

#include <algorithm>
#include <cstring>

namespace vetchdb::algorithms::internal {

namespace {

// Big-endian halves: comparing (hi, lo) as unsigned integers is the 16-byte unsigned order.
inline std::uint64_t load_be(const std::uint8_t* p) {
    // Byte 0 ends up in the top eight bits whatever the machine's byte order: bytes 01 02 followed
    // by six zeros give 0x0102000000000000.
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Both halves travel with the position, so number_ascending compares plain integers while sorting
// and goes back to the id list only once per node afterwards.
struct SortKey {
    std::uint64_t hi;
    std::uint64_t lo;
    std::uint32_t first_position;  // index in list order
};

}  // namespace

std::uint64_t hash_seed() {
    // A function-local static is initialised exactly once even when several threads call first, so
    // every table in the process hashes with the same seed.
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0;
        base::fill_random(&s, sizeof s);
        return s;
    }();
    return seed;
}

IdIndex::IdIndex(std::size_t expected) : seed_(hash_seed()) {
    // The capacity stays a power of two so that mask_ can replace a modulo, and starts at no less
    // than twice the expected ids: 100 expected gives 256, since 128 is below 200.
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.resize(capacity);
    mask_ = capacity - 1;
}

std::size_t IdIndex::slot_of(std::uint64_t hi, std::uint64_t lo) const {
    // Two multiplies folded to their high bits: cheap, and keyed, so colliding ids cannot be
    // chosen without knowing the seed.
    const __uint128_t a = static_cast<__uint128_t>(hi ^ seed_) * 0x9E3779B97F4A7C15ULL;
    // The second half is keyed with the seed rotated right by 7 bits, so the two halves are not
    // mixed with the same value.
    const __uint128_t b = static_cast<__uint128_t>(lo ^ (seed_ >> 7 | seed_ << 57)) * 0xC2B2AE3D27D4EB4FULL;
    const std::uint64_t h = static_cast<std::uint64_t>(a >> 64) ^ static_cast<std::uint64_t>(a) ^
                            static_cast<std::uint64_t>(b >> 64) ^ (static_cast<std::uint64_t>(b) >> 29);
    // The mask keeps the low bits only, so the result is valid for the current table size alone
    // and must be computed again after grow().
    return static_cast<std::size_t>(h) & mask_;
}

void IdIndex::prefetch(const Uuid& id) const {
    __builtin_prefetch(&slots_[slot_of(load_be(id.bytes.data()), load_be(id.bytes.data() + 8))]);
}

// Linear probing from the hashed slot. An empty slot proves the id absent because entries are
// never removed, and the loop ends because at least half of the slots stay empty.
std::uint32_t IdIndex::find(const Uuid& id) const {
    const std::uint64_t hi = load_be(id.bytes.data());
    const std::uint64_t lo = load_be(id.bytes.data() + 8);
    for (std::size_t slot = slot_of(hi, lo);; slot = (slot + 1) & mask_) {
        const Slot& s = slots_[slot];
        if (s.value == kNoIndex) return kNoIndex;
        if (s.hi == hi && s.lo == lo) return s.value;
    }
}

// `next` must not be kNoIndex: the slot would still read as empty and the entry would be lost to
// later lookups.
std::uint32_t IdIndex::find_or_insert(const Uuid& id, std::uint32_t next, bool& inserted) {
    // Growing comes before slot_of because it changes the mask. Sixteen slots hold eight ids; the
    // call made with eight stored sees 9 * 2 > 16 and doubles the table first, even if its id is
    // already present.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hi = load_be(id.bytes.data());
    const std::uint64_t lo = load_be(id.bytes.data() + 8);
    for (std::size_t slot = slot_of(hi, lo);; slot = (slot + 1) & mask_) {
        Slot& s = slots_[slot];
        if (s.value == kNoIndex) {
            s.hi = hi;
            s.lo = lo;
            s.value = next;
            ++size_;
            inserted = true;
            return next;
        }
        if (s.hi == hi && s.lo == lo) {
            inserted = false;
            return s.value;
        }
    }
}

// Doubles the table and places each entry again under the new mask. Stored ids are distinct, so a
// free slot is all the probe looks for; size_ and the stored numbers do not change.
void IdIndex::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.value == kNoIndex) continue;
        std::size_t slot = slot_of(s.hi, s.lo);
        while (slots_[slot].value != kNoIndex) slot = (slot + 1) & mask_;
        slots_[slot] = s;
    }
}

}  // namespace vetchdb::algorithms::internal

namespace vetchdb::algorithms {

using internal::IdIndex;
using internal::kNoIndex;
using internal::load_be;
using internal::SortKey;

namespace {
// Edges whose ends are looked up together: the hints of one batch let their misses overlap.
constexpr std::size_t kPrefetchBatch = 16;

bool id_less(const Uuid& a, const Uuid& b) {
    const std::uint64_t a_hi = load_be(a.bytes.data()), b_hi = load_be(b.bytes.data());
    return a_hi != b_hi ? a_hi < b_hi : load_be(a.bytes.data() + 8) < load_be(b.bytes.data() + 8);
}
}  // namespace

// Sized for the node list: end points outside it are rare and grow the table when they come.
DenseGraphBuilder::DenseGraphBuilder(std::size_t expected_nodes, std::size_t expected_edges)
    : index_(std::make_unique<IdIndex>(expected_nodes + 16)) {
    graph_.ids.reserve(expected_nodes);
    graph_.sources.reserve(expected_edges);
    graph_.targets.reserve(expected_edges);
}

// These are defined here because the header only forward-declares IdIndex, and unique_ptr needs
// the complete type to delete it. A move hands over the heap-allocated index without relocating
// it, so the pointer held by the part in own_ stays valid.
DenseGraphBuilder::~DenseGraphBuilder() = default;
DenseGraphBuilder::DenseGraphBuilder(DenseGraphBuilder&&) noexcept = default;
DenseGraphBuilder& DenseGraphBuilder::operator=(DenseGraphBuilder&&) noexcept = default;

void DenseGraphBuilder::add_node(const Uuid& id) {
    bool inserted = false;
    index_->find_or_insert(id, static_cast<std::uint32_t>(graph_.ids.size()), inserted);
    if (!inserted) return;
    // Comparing with the last id is enough: if each distinct id exceeds the one before it, the
    // whole list ascends. Repeats have already returned and cannot clear the flag.
    if (!graph_.ids.empty() && !id_less(graph_.ids.back(), id)) graph_.ascending = false;
    graph_.ids.push_back(id);
    graph_.node_count = static_cast<std::uint32_t>(graph_.ids.size());
}

void DenseGraphBuilder::add_nodes(std::span<const Uuid> ids) {
    for (std::size_t i = 0; i < ids.size(); i += kPrefetchBatch) {
        const std::size_t end = std::min(ids.size(), i + kPrefetchBatch);
        // An insertion in this batch may grow the table and make the remaining hints useless, but
        // never wrong: a prefetch has no effect on results.
        for (std::size_t ahead = i; ahead < end; ++ahead) index_->prefetch(ids[ahead]);
        for (std::size_t at = i; at < end; ++at) add_node(ids[at]);
    }
}

// Sorts the ids and numbers them by rank: a list C, A, B becomes A = 0, B = 1, C = 2. Numbers
// already stored in edges are not translated, and parts point at the table replaced here, so no
// edge or part may exist yet.
void DenseGraphBuilder::number_ascending() {
    if (graph_.ascending) return;
    std::vector<SortKey> keys(graph_.node_count);
    for (std::uint32_t i = 0; i < graph_.node_count; ++i) {
        const auto* b = graph_.ids[i].bytes.data();
        keys[i] = SortKey{load_be(b), load_be(b + 8), i};
    }
    std::sort(keys.begin(), keys.end(),
              [](const SortKey& a, const SortKey& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; });
    // Renumber: rebuild the index with rank order (ids are distinct, so this is a bijection).
    std::vector<Uuid> sorted(graph_.node_count);
    for (std::uint32_t rank = 0; rank < graph_.node_count; ++rank) sorted[rank] = graph_.ids[keys[rank].first_position];
    graph_.ids = std::move(sorted);
    // A fresh table is needed because find_or_insert never changes the number of an id it already
    // holds.
    index_ = std::make_unique<IdIndex>(graph_.ids.size() + 16);
    for (std::uint32_t rank = 0; rank < graph_.node_count; ++rank) {
        bool inserted = false;
        index_->find_or_insert(graph_.ids[rank], rank, inserted);
    }
    graph_.ascending = true;
}

EdgePart::EdgePart(const IdIndex& nodes, std::size_t expected_edges) : nodes_(&nodes) {
    sources_.reserve(expected_edges);
    targets_.reserve(expected_edges);
    pending_.reserve(kPrefetchBatch);
}

// Edges wait in pending_ until a batch is full, so sources_ and targets_ are complete only after a
// final resolve_pending, which append() makes.
void EdgePart::add_edge(const Uuid& source, const Uuid& target) {
    pending_.push_back(Pending{source, target});
    if (pending_.size() == kPrefetchBatch) resolve_pending();
}

void EdgePart::resolve_pending() {
    // The first pass only issues hints; the second does the lookups, by which time the slots may
    // have arrived in the cache.
    for (const Pending& edge : pending_) {
        if (!have_source_ || edge.source != last_source_) nodes_->prefetch(edge.source);
        nodes_->prefetch(edge.target);
    }
    for (const Pending& edge : pending_) {
        // A run of edges from one source (an adjacency tree's order) looks it up once.
        if (!have_source_ || edge.source != last_source_) {
            last_source_number_ = nodes_->find(edge.source);
            last_source_ = edge.source;
            have_source_ = true;
        }
        sources_.push_back(last_source_number_);
        // Recorded for every edge, even within a run of one source, because append() takes one id
        // from outside_ for each kNoIndex it meets.
        if (last_source_number_ == kNoIndex) outside_.push_back(edge.source);
        const std::uint32_t target = nodes_->find(edge.target);
        targets_.push_back(target);
        if (target == kNoIndex) outside_.push_back(edge.target);
    }
    pending_.clear();
}

EdgePart DenseGraphBuilder::edge_part(std::size_t expected_edges) const { return EdgePart(*index_, expected_edges); }

void DenseGraphBuilder::add_edge(const Uuid& source, const Uuid& target) {
    // Created at the first edge, so that it points at the table left by number_ascending().
    if (!own_) own_ = std::make_unique<EdgePart>(edge_part());
    own_->add_edge(source, target);
}

// Leaves node_count alone, so ids added here lie beyond the listed nodes. An outside id met again
// gets its first number back.
std::uint32_t DenseGraphBuilder::number_of(const Uuid& id) {
    bool inserted = false;
    const std::uint32_t number = index_->find_or_insert(id, static_cast<std::uint32_t>(graph_.ids.size()), inserted);
    if (inserted) graph_.ids.push_back(id);
    return number;
}

void DenseGraphBuilder::append(EdgePart part) {
    // Edges added singly before this part must precede it in the edge list. own_ is emptied before
    // the nested call, which therefore does not recurse again.
    if (own_) {
        std::unique_ptr<EdgePart> own = std::move(own_);
        append(std::move(*own));
    }
    part.resolve_pending();
    // With no edges so far and no end left to number, the part's vectors can be taken over whole
    // instead of copied.
    if (part.outside_.empty() && graph_.sources.empty()) {
        graph_.sources = std::move(part.sources_);
        graph_.targets = std::move(part.targets_);
        return;
    }
    if (part.outside_.empty()) {
        graph_.sources.insert(graph_.sources.end(), part.sources_.begin(), part.sources_.end());
        graph_.targets.insert(graph_.targets.end(), part.targets_.begin(), part.targets_.end());
        return;
    }
    // Ends outside the node list are numbered here, in edge order, a source before its target.
    std::size_t next_outside = 0;
    // With nodes A = 0 and B = 1, the edges A-X and X-Y leave X, X, Y in outside_. X becomes 2 and
    // Y becomes 3, giving sources 0, 2 and targets 2, 3.
    for (std::size_t e = 0; e < part.sources_.size(); ++e) {
        const std::uint32_t source = part.sources_[e];
        graph_.sources.push_back(source != kNoIndex ? source : number_of(part.outside_[next_outside++]));
        const std::uint32_t target = part.targets_[e];
        graph_.targets.push_back(target != kNoIndex ? target : number_of(part.outside_[next_outside++]));
    }
}

DenseGraph DenseGraphBuilder::finish() {
    // Edges given to add_edge stay in own_ until now, unless an append() has already taken them
    // in.
    if (own_) {
        std::unique_ptr<EdgePart> own = std::move(own_);
        append(std::move(*own));
    }
    DenseGraph graph = std::move(graph_);
    graph_ = DenseGraph{};
    return graph;
}

namespace internal {

IndexedGraph index_graph(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges,
                         NodeNumbering numbering) {
    DenseGraphBuilder builder(nodes.size(), edges.size());
    builder.add_nodes(nodes);
    if (numbering == NodeNumbering::Ascending) builder.number_ascending();
    for (const EdgeEnds& edge : edges) builder.add_edge(edge.source, edge.target);
    return builder.finish();
}

// Counts each node's ends, turns the counts into offsets, then fills the lists. Edges 0-1 and 0-2
// over three nodes give offsets 0, 2, 3, 4 and targets 1, 2, 0, 0.
Csr undirected_multi_adjacency(const IndexedGraph& graph, bool skip_self_loops) {
    const std::size_t n = graph.id_count();
    Csr csr;
    csr.offsets.assign(n + 1, 0);
    const std::size_t m = graph.sources.size();
    for (std::size_t e = 0; e < m; ++e) {
        const std::uint32_t s = graph.sources[e], t = graph.targets[e];
        if (skip_self_loops && s == t) continue;
        // Counting one place to the right lets the running sum turn offsets[i] into the start of
        // node i's list.
        ++csr.offsets[s + 1];
        ++csr.offsets[t + 1];
    }
    for (std::size_t i = 0; i < n; ++i) csr.offsets[i + 1] += csr.offsets[i];
    csr.targets.resize(csr.offsets[n]);
    // Write cursors, one per node, kept apart so that the offsets survive the filling.
    std::vector<std::uint32_t> fill(csr.offsets.begin(), csr.offsets.end() - 1);
    // Visiting edges in list order keeps each node's list in edge-list order.
    for (std::size_t e = 0; e < m; ++e) {
        const std::uint32_t s = graph.sources[e], t = graph.targets[e];
        // Must skip the same edges as the counting pass, or the cursors would no longer match the
        // space set aside.
        if (skip_self_loops && s == t) continue;
        csr.targets[fill[s]++] = t;
        csr.targets[fill[t]++] = s;
    }
    return csr;
}

Csr undirected_simple_adjacency(const IndexedGraph& graph) {
    Csr multi = undirected_multi_adjacency(graph, /*skip_self_loops=*/false);
    const std::size_t n = graph.id_count();
    Csr csr;
    csr.offsets.assign(n + 1, 0);
    csr.targets.reserve(multi.targets.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        auto begin = multi.targets.begin() + multi.offsets[i];
        auto end = multi.targets.begin() + multi.offsets[i + 1];
        // std::unique drops only adjacent repeats, so sorting comes first; the clustering
        // computation also binary-searches these lists. The two entries of a self-loop collapse
        // into one here.
        std::sort(begin, end);
        end = std::unique(begin, end);
        csr.targets.insert(csr.targets.end(), begin, end);
        // The running total closes node i's list; a node without neighbours repeats the previous
        // offset and so gets an empty range.
        csr.offsets[i + 1] = static_cast<std::uint32_t>(csr.targets.size());
    }
    return csr;
}

}  // namespace internal
}  // namespace vetchdb::algorithms
