// Dense numbering of node ids and the adjacency layouts built from it.
#include "algorithms/internal/id_index.hpp"

#include <algorithm>
#include <cstring>

namespace vetchdb::algorithms::internal {

namespace {

// Big-endian halves: comparing (hi, lo) as unsigned integers is the 16-byte unsigned order.
inline std::uint64_t load_be(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

struct SortKey {
    std::uint64_t hi;
    std::uint64_t lo;
    std::uint32_t first_position;  // index in list order
};

}  // namespace

std::uint64_t hash_seed() {
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0;
        base::fill_random(&s, sizeof s);
        return s;
    }();
    return seed;
}

IdIndex::IdIndex(std::size_t expected) : seed_(hash_seed()) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.resize(capacity);
    mask_ = capacity - 1;
}

std::size_t IdIndex::slot_of(std::uint64_t hi, std::uint64_t lo) const {
    // Two multiplies folded to their high bits: cheap, and keyed, so colliding ids cannot be
    // chosen without knowing the seed.
    const __uint128_t a = static_cast<__uint128_t>(hi ^ seed_) * 0x9E3779B97F4A7C15ULL;
    const __uint128_t b = static_cast<__uint128_t>(lo ^ (seed_ >> 7 | seed_ << 57)) * 0xC2B2AE3D27D4EB4FULL;
    const std::uint64_t h = static_cast<std::uint64_t>(a >> 64) ^ static_cast<std::uint64_t>(a) ^
                            static_cast<std::uint64_t>(b >> 64) ^ (static_cast<std::uint64_t>(b) >> 29);
    return static_cast<std::size_t>(h) & mask_;
}

void IdIndex::prefetch(const Uuid& id) const {
    __builtin_prefetch(&slots_[slot_of(load_be(id.bytes.data()), load_be(id.bytes.data() + 8))]);
}

std::uint32_t IdIndex::find(const Uuid& id) const {
    const std::uint64_t hi = load_be(id.bytes.data());
    const std::uint64_t lo = load_be(id.bytes.data() + 8);
    for (std::size_t slot = slot_of(hi, lo);; slot = (slot + 1) & mask_) {
        const Slot& s = slots_[slot];
        if (s.value == kNoIndex) return kNoIndex;
        if (s.hi == hi && s.lo == lo) return s.value;
    }
}

std::uint32_t IdIndex::find_or_insert(const Uuid& id, std::uint32_t next, bool& inserted) {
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

IndexedGraph index_graph(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges,
                         NodeNumbering numbering) {
    IndexedGraph graph;
    // Sized for the node list: end points outside it are rare and grow the table when they come.
    IdIndex index(nodes.size() + 16);
    graph.ids.reserve(nodes.size());
    constexpr std::size_t kPrefetchBatch = 16;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i % kPrefetchBatch == 0)
            for (std::size_t ahead = i; ahead < std::min(nodes.size(), i + kPrefetchBatch); ++ahead)
                index.prefetch(nodes[ahead]);
        bool inserted = false;
        index.find_or_insert(nodes[i], static_cast<std::uint32_t>(graph.ids.size()), inserted);
        if (inserted) graph.ids.push_back(nodes[i]);
    }
    graph.node_count = static_cast<std::uint32_t>(graph.ids.size());

    if (numbering == NodeNumbering::Ascending && graph.node_count > 1) {
        std::vector<SortKey> keys(graph.node_count);
        for (std::uint32_t i = 0; i < graph.node_count; ++i) {
            const auto* b = graph.ids[i].bytes.data();
            keys[i] = SortKey{load_be(b), load_be(b + 8), i};
        }
        std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
            return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
        });
        // Renumber: rebuild the index with rank order (ids are distinct, so this is a bijection).
        std::vector<Uuid> sorted(graph.node_count);
        for (std::uint32_t rank = 0; rank < graph.node_count; ++rank)
            sorted[rank] = graph.ids[keys[rank].first_position];
        graph.ids = std::move(sorted);
        index = IdIndex(nodes.size() + 16);
        for (std::uint32_t rank = 0; rank < graph.node_count; ++rank) {
            bool inserted = false;
            index.find_or_insert(graph.ids[rank], rank, inserted);
        }
    }

    graph.sources.resize(edges.size());
    graph.targets.resize(edges.size());
    for (std::size_t e = 0; e < edges.size(); ++e) {
        if (e % kPrefetchBatch == 0) {
            const std::size_t end = std::min(edges.size(), e + kPrefetchBatch);
            for (std::size_t ahead = e; ahead < end; ++ahead) {
                index.prefetch(edges[ahead].source);
                index.prefetch(edges[ahead].target);
            }
        }
        bool inserted = false;
        std::uint32_t s = index.find_or_insert(edges[e].source,
                                               static_cast<std::uint32_t>(graph.ids.size()), inserted);
        if (inserted) graph.ids.push_back(edges[e].source);
        std::uint32_t t = index.find_or_insert(edges[e].target,
                                               static_cast<std::uint32_t>(graph.ids.size()), inserted);
        if (inserted) graph.ids.push_back(edges[e].target);
        graph.sources[e] = s;
        graph.targets[e] = t;
    }
    return graph;
}

Csr undirected_multi_adjacency(const IndexedGraph& graph, bool skip_self_loops) {
    const std::size_t n = graph.id_count();
    Csr csr;
    csr.offsets.assign(n + 1, 0);
    const std::size_t m = graph.sources.size();
    for (std::size_t e = 0; e < m; ++e) {
        const std::uint32_t s = graph.sources[e], t = graph.targets[e];
        if (skip_self_loops && s == t) continue;
        ++csr.offsets[s + 1];
        ++csr.offsets[t + 1];
    }
    for (std::size_t i = 0; i < n; ++i) csr.offsets[i + 1] += csr.offsets[i];
    csr.targets.resize(csr.offsets[n]);
    std::vector<std::uint32_t> fill(csr.offsets.begin(), csr.offsets.end() - 1);
    // Visiting edges in list order keeps each node's list in edge-list order.
    for (std::size_t e = 0; e < m; ++e) {
        const std::uint32_t s = graph.sources[e], t = graph.targets[e];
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
        std::sort(begin, end);
        end = std::unique(begin, end);
        csr.targets.insert(csr.targets.end(), begin, end);
        csr.offsets[i + 1] = static_cast<std::uint32_t>(csr.targets.size());
    }
    return csr;
}

}  // namespace vetchdb::algorithms::internal
