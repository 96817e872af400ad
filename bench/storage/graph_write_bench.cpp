// Graph write and read rates of the storage layer over kiln, on a graph read from a file (the
// driver bench.py generates it and runs Kùzu on the same graph).
//
// Node i has the id 0x43..i, label "Item" and the properties n = i and group = "g<i % 100>";
// edge j goes from a to b of its pair, type "LINK". Each mode loads the whole graph into a fresh
// temporary kiln database: through committed write sets of 1, 100 and 10,000 operations (the
// commit path: versions, adjacency, property index, one engine transaction per write set), and
// through bulk batches of 10,000 (records, adjacency and property index, no versions). After
// the bulk load, 1-hop reads (a node's outgoing edge list from the in-memory adjacency, each
// edge record loaded) run over random nodes.
//
// Prints one line per figure: "<name> <value>" (rates per second), for bench.py to read.
//
//   storage-graph-bench GRAPH_FILE [--modes ws1,ws100,ws10000,bulk] [--reads N]
//   GRAPH_FILE: u64 LE node count, u64 LE edge count, then (u32 LE a, u32 LE b) per edge.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kiln/config.hpp"
#include "storage/graph_writes.hpp"
#include "storage/kv/kiln/kiln_engine.hpp"

using namespace vetchdb;
using namespace vetchdb::storage;

namespace {

Uuid make_id(std::uint8_t tag, std::uint64_t n) {
    Uuid id;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    id.bytes[0] = tag;
    return id;
}

struct GraphData {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

GraphData read_graph(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t n = 0, m = 0;
    in.read(reinterpret_cast<char*>(&n), 8);
    in.read(reinterpret_cast<char*>(&m), 8);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    GraphData g;
    g.nodes.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
        g.nodes.push_back(Node{make_id(0x43, i), "Item",
                               {{"n", PropertyValue::integer(static_cast<std::int64_t>(i))},
                                {"group", PropertyValue::string("g" + std::to_string(i % 100))}},
                               NodeKind::Individual});
    g.edges.reserve(m);
    for (std::uint64_t j = 0; j < m; ++j) {
        std::uint32_t ab[2];
        in.read(reinterpret_cast<char*>(ab), 8);
        g.edges.push_back(Edge{make_id(0x45, j), make_id(0x43, ab[0]), make_id(0x43, ab[1]), "LINK", {}});
    }
    if (!in) {
        std::fprintf(stderr, "%s is cut short\n", path);
        std::exit(2);
    }
    return g;
}

void check(const DbResult<void>& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
        std::exit(1);
    }
}

struct Loaded {
    std::shared_ptr<Storage> storage;
    AdjacencyMap out, in;
};

std::shared_ptr<Storage> fresh_storage() {
    auto db = kiln::Db::open(kiln::Config().temporary(true));
    if (!db) {
        std::fprintf(stderr, "kiln: %s\n", db.error().to_string().c_str());
        std::exit(1);
    }
    auto storage = Storage::open(std::make_shared<KilnEngine>(std::move(*db)), StorageProfile::Default);
    if (!storage) {
        std::fprintf(stderr, "open: %s\n", storage.error().to_string().c_str());
        std::exit(1);
    }
    return *storage;
}

template <class F>
double seconds_of(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Commits one GraphWrite and applies its adjacency effects, as the Graph does.
template <class F>
void run_write(Loaded& l, F&& body, const char* what) {
    GraphWrite w(*l.storage);
    check(body(w), what);
    check(commit_graph_write(w), what);
    apply_adjacency_changes(w.effects.adjacency, l.out, l.in);
}

Loaded load_write_sets(const GraphData& g, std::size_t ops, const std::string& name) {
    Loaded l{fresh_storage(), {}, {}};
    std::uint64_t t = 1;
    double node_s = seconds_of([&] {
        for (std::size_t i = 0; i < g.nodes.size(); i += ops) {
            std::span<const Node> part(g.nodes.data() + i, std::min(ops, g.nodes.size() - i));
            run_write(l, [&](GraphWrite& w) { return apply_write_set(w, {{}, {}, part, {}}, ++t); }, "node write set");
        }
    });
    double edge_s = seconds_of([&] {
        for (std::size_t i = 0; i < g.edges.size(); i += ops) {
            std::span<const Edge> part(g.edges.data() + i, std::min(ops, g.edges.size() - i));
            run_write(l, [&](GraphWrite& w) { return apply_write_set(w, {{}, {}, {}, part}, ++t); }, "edge write set");
        }
    });
    std::printf("%s_nodes_per_s %.1f\n%s_edges_per_s %.1f\n", name.c_str(), g.nodes.size() / node_s, name.c_str(),
                g.edges.size() / edge_s);
    std::fflush(stdout);
    return l;
}

Loaded load_bulk(const GraphData& g) {
    constexpr std::size_t kBatch = 10'000;
    Loaded l{fresh_storage(), {}, {}};
    double node_s = seconds_of([&] {
        for (std::size_t i = 0; i < g.nodes.size(); i += kBatch) {
            std::span<const Node> part(g.nodes.data() + i, std::min(kBatch, g.nodes.size() - i));
            run_write(l, [&](GraphWrite& w) { return batch_insert_nodes(w, part); }, "node batch");
        }
    });
    double edge_s = seconds_of([&] {
        for (std::size_t i = 0; i < g.edges.size(); i += kBatch) {
            std::span<const Edge> part(g.edges.data() + i, std::min(kBatch, g.edges.size() - i));
            run_write(l, [&](GraphWrite& w) { return batch_insert_edges(w, part); }, "edge batch");
        }
    });
    std::printf("bulk_nodes_per_s %.1f\nbulk_edges_per_s %.1f\n", g.nodes.size() / node_s, g.edges.size() / edge_s);
    std::fflush(stdout);
    return l;
}

void one_hop_reads(const GraphData& g, Loaded& l, std::size_t reads) {
    std::mt19937_64 rng(7);
    std::uint64_t edges_read = 0;
    double s = seconds_of([&] {
        for (std::size_t r = 0; r < reads; ++r) {
            const Uuid& id = g.nodes[rng() % g.nodes.size()].id;
            auto it = l.out.find(id);
            if (it == l.out.end()) continue;
            for (const Uuid& e : it->second) {
                auto edge = l.storage->get_edge(e);
                if (!edge) check(base::fail(edge.error()), "edge read");
                ++edges_read;
            }
        }
    });
    std::printf("one_hop_reads_per_s %.1f\none_hop_edges_per_s %.1f\n", reads / s, edges_read / s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: storage-graph-bench GRAPH_FILE [--modes ws1,ws100,ws10000,bulk] [--reads N]\n");
        return 2;
    }
    std::string modes = "ws1,ws100,ws10000,bulk";
    std::size_t reads = 100'000;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--modes") == 0) modes = argv[i + 1];
        else if (std::strcmp(argv[i], "--reads") == 0) reads = std::strtoull(argv[i + 1], nullptr, 10);
    }
    GraphData g = read_graph(argv[1]);
    std::printf("nodes %zu\nedges %zu\n", g.nodes.size(), g.edges.size());
    auto has = [&](const char* m) { return ("," + modes + ",").find(std::string(",") + m + ",") != std::string::npos; };
    for (std::size_t ops : {std::size_t{1}, std::size_t{100}, std::size_t{10'000}})
        if (has(("ws" + std::to_string(ops)).c_str())) load_write_sets(g, ops, "ws" + std::to_string(ops));
    if (has("bulk")) {
        Loaded l = load_bulk(g);
        one_hop_reads(g, l, reads);
    }
    return 0;
}
