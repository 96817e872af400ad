// Reads the graph file the algorithm benchmarks' bench.py writes (bench/algorithms/graph_file.py):
// little-endian u64 node count, u64 edge count, then per edge u32 source and u32 target (node
// indices). Node i gets a fixed pseudo-random id drawn from `id_seed`, so the id order (which
// the community methods follow) is unrelated to the index order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "algorithms/types.hpp"

namespace algorithms_bench {

inline std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The next pseudo-random id of the sequence `state` walks.
inline vetchdb::algorithms::Uuid seeded_uuid(std::uint64_t& state) {
    const std::uint64_t a = splitmix(state), b = splitmix(state);
    vetchdb::algorithms::Uuid id;
    for (int i = 0; i < 8; ++i) {
        id.bytes[i] = static_cast<std::uint8_t>(a >> (8 * i));
        id.bytes[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
    }
    return id;
}

template <class T>
bool read_value(std::ifstream& in, T& value) {
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

struct GraphFile {
    std::vector<vetchdb::algorithms::Uuid> ids;  // node i's id
    std::vector<vetchdb::algorithms::EdgeEnds> edges;
};

// The graph at `path`, or nothing after a line on standard error saying what is wrong.
inline std::optional<GraphFile> read_graph_file(const char* path, std::uint64_t id_seed) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t n = 0, m = 0;
    if (!read_value(in, n) || !read_value(in, m)) {
        std::fprintf(stderr, "cannot read the header of %s\n", path);
        return std::nullopt;
    }
    GraphFile graph;
    graph.ids.resize(n);
    std::uint64_t state = id_seed;
    for (auto& id : graph.ids) id = seeded_uuid(state);
    graph.edges.resize(m);
    for (auto& e : graph.edges) {
        std::uint32_t s = 0, t = 0;
        if (!read_value(in, s) || !read_value(in, t) || s >= n || t >= n) {
            std::fprintf(stderr, "bad edge in %s\n", path);
            return std::nullopt;
        }
        e = {graph.ids[s], graph.ids[t]};
    }
    return graph;
}

}  // namespace algorithms_bench
