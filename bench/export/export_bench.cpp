// export-bench: the Arrow stream of N nodes and the CSV export of N rows, timed, for
// bench/export/run.sh, which runs pyarrow on the same table beside it.
//
// Usage: export-bench N OUT_DIR. Writes OUT_DIR/nodes.arrow (the node table's stream) and
// OUT_DIR/rows.csv (the CSV document) and prints one JSON object of timings (seconds) and sizes
// (bytes). The nodes are made in memory (no store read): the figures are the conversion and
// the writers.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "arrow_export/batches.hpp"
#include "arrow_export/ipc_stream.hpp"
#include "query/vtql/executor/export.hpp"

using namespace vetchdb;
namespace ex = query::vtql::executor;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: export-bench N OUT_DIR\n");
        return 2;
    }
    const std::size_t n = std::stoul(argv[1]);
    const std::string out_dir = argv[2];
    std::mt19937_64 rng(42);
    const char* cities[] = {"Oslo", "Rome", "Lima", "Kyiv", "Pune"};
    std::vector<Node> nodes;
    nodes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        PropertyMap props;
        props.emplace("name", PropertyValue::string(fmt::format("person-{}", i)));
        props.emplace("age", PropertyValue::integer(static_cast<std::int64_t>(rng() % 100)));
        props.emplace("city", PropertyValue::string(cities[rng() % 5]));
        props.emplace("score", PropertyValue::floating(static_cast<double>(rng() % 1000000) / 1000.0));
        nodes.push_back(Node{Uuid::new_v4(), "Person", std::move(props), NodeKind::Individual});
    }

    arrow_export::RecordBatch batch;
    const double build = best_of(3, [&] { batch = *arrow_export::nodes_to_record_batch(nodes, std::string("Person")); });
    arrow_export::StreamBytes stream;
    const double write = best_of(3, [&] { stream = arrow_export::write_ipc_stream(batch); });
    std::ofstream(out_dir + "/nodes.arrow", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));

    // The same table as query rows: the columns of FIND n.name, n.age, n.city, n.score.
    ex::QueryResult result;
    result.columns = {"n.name", "n.age", "n.city", "n.score"};
    result.rows.reserve(n);
    for (const Node& node : nodes) {
        ex::Row row;
        for (const char* p : {"name", "age", "city", "score"}) row.emplace(fmt::format("n.{}", p), node.properties.at(p));
        result.rows.push_back(std::move(row));
    }
    const query::vtql::parser::ExportClause clause{query::vtql::parser::ExportCsv{}, {}};
    std::string csv;
    const double render = best_of(3, [&] { csv = ex::render_export(result, clause)->summary.output; });
    std::ofstream(out_dir + "/rows.csv", std::ios::binary) << csv;

    std::printf("{\"nodes\": %zu, \"build_s\": %.6f, \"write_s\": %.6f, \"stream_bytes\": %zu, \"csv_s\": %.6f, "
                "\"csv_bytes\": %zu}\n",
                n, build, write, stream.size(), render, csv.size());
    return 0;
}
