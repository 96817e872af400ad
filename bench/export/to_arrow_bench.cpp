// to-arrow-bench: the node table of a stored graph as an Arrow stream (`nodes_to_arrow_stream`
// without a label: the store scan, the record reads, the batch and the stream), timed on the
// graph bench/python_semantic builds for its to_arrow figure: N nodes labelled Item, the odd
// ones with the properties id and grp, the even ones with id only, loaded in bulk batches of
// 50,000 into an in-memory kiln database.
//
// Usage: to-arrow-bench N [RUNS] [PARTS]. Prints one JSON object: nodes, bytes, load_s and the best
// to_arrow_s of RUNS runs (3 by default), and the sum of the stream's bytes: the node ids are
// made from their numbers, so two builds give the same stream and the same sum.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "arrow_export/entry_points.hpp"
#include "graph/graph.hpp"

using namespace vetchdb;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: to-arrow-bench N [RUNS] [PARTS]\n";
        return 2;
    }
    const std::int64_t n = std::atoll(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // PARTS > 0 reads the node tree in that many parts instead of the number the export picks.
    const std::size_t parts = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 0;
    auto graph = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) {
        std::cerr << graph.error().to_string() << "\n";
        return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Node> batch;
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint8_t id[16] = {};
        // The mixed number leads the id, as the random bytes of a v4 id do (the scan splits the
        // node tree on the first id byte).
        for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL >> (56 - 8 * b));
        Node node{Uuid::from_bytes(id), "Item", {}, NodeKind::Individual};
        node.properties.insert_or_assign("id", PropertyValue::integer(i));
        if (i % 2) node.properties.insert_or_assign("grp", PropertyValue::string(fmt::format("g{}", i % 10)));
        batch.push_back(std::move(node));
        if (batch.size() == 50'000 || i + 1 == n) {
            if (auto done = graph->batch_insert_nodes(batch); !done) {
                std::cerr << done.error().to_string() << "\n";
                return 1;
            }
            batch.clear();
        }
    }
    const double load_s = seconds_since(t0);
    double best = 1e300;
    std::size_t bytes = 0;
    std::uint64_t sum = 0;
    for (int r = 0; r < runs; ++r) {
        t0 = std::chrono::steady_clock::now();
        auto stream = [&]() -> DbResult<arrow_export::StreamBytes> {
            if (parts == 0) return arrow_export::nodes_to_arrow_stream(*graph, std::nullopt);
            return arrow_export::write_ipc_stream(TRY(arrow_export::node_summary_batch(*graph, parts, static_cast<std::size_t>(n))));
        }();
        const double s = seconds_since(t0);
        if (!stream) {
            std::cerr << stream.error().to_string() << "\n";
            return 1;
        }
        best = std::min(best, s);
        bytes = stream->size();
        sum = 0;
        for (std::uint8_t b : *stream) sum += b;
    }
    std::cout << fmt::format("{{\"nodes\": {}, \"bytes\": {}, \"load_s\": {:.3f}, \"to_arrow_s\": {:.4f}, \"byte_sum\": {}}}\n",
                             n, bytes, load_s, best, sum);
    return 0;
}
