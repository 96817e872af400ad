// turtle-bench FILE DBDIR [OUT]: reads FILE with the Turtle reader alone (parse only), imports it
// into a new database at DBDIR (removed first) in one call, then exports the whole graph (written
// to OUT when given, to compare the bytes of two builds). Prints one JSON object: triples,
// parse_s, import_s, export_s, export_bytes, the import's counts, and the process CPU seconds of
// each step (parse_cpu_s, import_cpu_s with the write threads, export_cpu_s).
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "index/graph_indexes.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"
#include "rdf_owl/turtle/turtle_export.hpp"
#include "rdf_owl/turtle/turtle_import.hpp"

using namespace vetchdb;

namespace {
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds of the whole process (every thread) so far.
double process_cpu() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: turtle-bench FILE DBDIR [OUT]\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();

    auto t0 = std::chrono::steady_clock::now();
    double c0 = process_cpu();
    auto doc = importer::read_document(text);
    const double parse_s = seconds_since(t0);
    const double parse_cpu_s = process_cpu() - c0;
    if (!doc) {
        std::cerr << doc.error().to_string() << "\n";
        return 1;
    }

    std::filesystem::remove_all(argv[2]);
    set_open_extensions(index::with_index_registry(OpenExtensions{}));
    auto graph = Graph::open(argv[2], Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) {
        std::cerr << graph.error().to_string() << "\n";
        return 1;
    }
    t0 = std::chrono::steady_clock::now();
    c0 = process_cpu();
    auto report = graph->import_turtle(text);
    const double import_s = seconds_since(t0);
    const double import_cpu_s = process_cpu() - c0;
    if (!report) {
        std::cerr << report.error().to_string() << "\n";
        return 1;
    }
    t0 = std::chrono::steady_clock::now();
    c0 = process_cpu();
    auto out = graph->export_turtle();
    const double export_s = seconds_since(t0);
    const double export_cpu_s = process_cpu() - c0;
    if (!out) {
        std::cerr << out.error().to_string() << "\n";
        return 1;
    }
    if (argc == 4) std::ofstream(argv[3], std::ios::binary) << out->document;
    std::cout << fmt::format(
        "{{\"triples\": {}, \"parse_s\": {}, \"import_s\": {}, \"export_s\": {}, \"export_bytes\": {}, "
        "\"classes\": {}, \"instances\": {}, \"edges\": {}, \"placeholders\": {}, \"exported_triples\": {}, "
        "\"parse_cpu_s\": {}, \"import_cpu_s\": {}, \"export_cpu_s\": {}}}\n",
        doc->triples.size(), parse_s, import_s, export_s, out->document.size(), report->classes_added,
        report->instances_added, report->edges_created, report->placeholders_created, out->report.triples_written,
        parse_cpu_s, import_cpu_s, export_cpu_s);
    (void)graph->close();
    return 0;
}
