// vtql-run: test tool. Opens a database directory (--db DIR) or an in-memory graph (default),
// reads standard input line by line, runs each line as one VTQL statement and prints one JSON
// line per statement: the result as executor::to_json_line writes it, or {"error":"<text>"}
// with the error's display text ("Query parse error: Parse error: ..."). With --timing every
// line also carries "ms", the statement's wall time in milliseconds. Exit 0 when every line
// was answered (errors included), 2 on usage errors, 1 when the database cannot be opened.
//
// The output format is relied on by tests and by bench/vtql.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "graph/graph.hpp"
#include "query/vtql/executor/executor.hpp"
#include "types/text_format.hpp"

namespace executor = vetchdb::query::vtql::executor;

int main(int argc, char** argv) {
    std::optional<std::string> db;
    bool timing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--db" && i + 1 < argc) {
            db = argv[++i];
        } else if (arg == "--timing") {
            timing = true;
        } else {
            std::cerr << "usage: vtql-run [--db DIR] [--timing] < statements\n";
            return 2;
        }
    }
    auto graph = db ? vetchdb::Graph::open(*db, vetchdb::Graph::StorageEngine::Kiln,
                                           vetchdb::storage::StorageProfile::Default)
                    : vetchdb::Graph::in_memory(vetchdb::Graph::StorageEngine::Kiln,
                                                vetchdb::storage::StorageProfile::Default);
    if (!graph) {
        std::cerr << "vtql-run: " << graph.error().to_string() << "\n";
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto start = std::chrono::steady_clock::now();
        auto result = executor::execute_statement(*graph, line);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::string out;
        if (result) {
            out = executor::to_json_line(*result);
        } else {
            out = "{\"error\":";
            vetchdb::text::append_json_string(out, result.error().to_string());
            out += '}';
        }
        if (timing) {
            out.pop_back();
            out += ",\"ms\":";
            vetchdb::text::append_float_json(out, ms);
            out += '}';
        }
        std::cout << out << '\n';
    }
    std::cout.flush();
    auto closed = graph->close();
    if (!closed) {
        std::cerr << "vtql-run: " << closed.error().to_string() << "\n";
        return 1;
    }
    return 0;
}
