// shacl-check DATA.ttl SHAPES.ttl...: imports DATA into a fresh in-memory graph (with the index
// registry, so the import's taxonomy is installed) and validates it against each shapes file.
// Prints one JSON line per shapes file:
//   {"conforms": bool, "results": [[focus IRI, path or "", component, severity], ...]}
// The pySHACL agreement test drives it. Exit status 1 on any error (message on stderr).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "index/graph_indexes.hpp"
#include "rdf_owl/turtle/turtle_import.hpp"
#include "shacl/validate_graph.hpp"
#include "storage/storage.hpp"
#include "types/text_format.hpp"

namespace {

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vetchdb;
    if (argc < 3) {
        std::cerr << "usage: shacl-check DATA.ttl SHAPES.ttl...\n";
        return 2;
    }
    set_open_extensions(index::with_index_registry(OpenExtensions{}));
    auto graph = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) {
        std::cerr << graph.error().to_string() << "\n";
        return 1;
    }
    const auto data = read_file(argv[1]);
    if (!data) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    if (auto imported = graph->import_turtle(*data); !imported) {
        std::cerr << imported.error().to_string() << "\n";
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const auto shapes = read_file(argv[i]);
        if (!shapes) {
            std::cerr << "cannot read " << argv[i] << "\n";
            return 1;
        }
        auto report = shacl::validate_graph(*graph, *shapes);
        if (!report) {
            std::cerr << argv[i] << ": " << report.error().to_string() << "\n";
            return 1;
        }
        std::string line = report->conforms ? "{\"conforms\": true, \"results\": [" : "{\"conforms\": false, \"results\": [";
        for (std::size_t k = 0; k < report->violations.size(); ++k) {
            const auto& v = report->violations[k];
            std::string focus = v.focus_node.to_string();
            if (auto node = (*graph)->storage->get_node(v.focus_node)) {
                if (auto iri = node->properties.find("iri"); iri != node->properties.end() && iri->second.tag() == ValueTag::String) {
                    focus = iri->second.as_string();
                }
            }
            if (k > 0) line += ", ";
            line += "[";
            text::append_json_string(line, focus);
            line += ", ";
            text::append_json_string(line, v.path.value_or(""));
            line += ", ";
            text::append_json_string(line, v.constraint);
            line += ", ";
            text::append_json_string(line, shacl::severity_name(v.severity));
            line += "]";
        }
        line += "]}\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return 0;
}
