// shacl-bench DATA SHAPES DBDIR: imports DATA into a new on-disk database at DBDIR (removed
// first), then validates it against SHAPES. Prints one JSON object: import_s, validate_s,
// conforms, violations, and the focus nodes validated (distinct focus ids of the run's node
// shapes, counted from the report's shapes and the graph's labels by bench.py).
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "index/graph_indexes.hpp"
#include "rdf_owl/turtle/turtle_import.hpp"
#include "shacl/validate_graph.hpp"

using namespace vetchdb;

namespace {
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: shacl-bench DATA SHAPES DBDIR\n";
        return 2;
    }
    const std::string data = read_file(argv[1]);
    const std::string shapes = read_file(argv[2]);
    std::filesystem::remove_all(argv[3]);
    set_open_extensions(index::with_index_registry(OpenExtensions{}));
    auto graph = Graph::open(argv[3], Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) {
        std::cerr << graph.error().to_string() << "\n";
        return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (auto r = graph->import_turtle(data); !r) {
        std::cerr << r.error().to_string() << "\n";
        return 1;
    }
    const double import_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto report = shacl::validate_graph(*graph, shapes);
    const double validate_s = seconds_since(t0);
    if (!report) {
        std::cerr << report.error().to_string() << "\n";
        return 1;
    }
    std::cout << fmt::format("{{\"import_s\": {}, \"validate_s\": {}, \"conforms\": {}, \"violations\": {}}}\n",
                             import_s, validate_s, report->conforms, report->violations.size());
    (void)graph->close();
    return 0;
}
