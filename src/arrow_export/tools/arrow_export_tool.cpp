// arrow-export: a test tool that fills an in-memory graph and writes the Arrow exports' streams
// to files, so that Python tests can open them with pyarrow.
//
// Reads one JSON object per line from standard input and answers each with one JSON line on
// standard output: {"ok":true} or {"error":TEXT,"type":"RuntimeError"|"ValueError"}.
//   {"nodes": [{"id": UUID?, "label": L, "kind": K?, "props": {NAME: VALUE}}]}   stores nodes as given
//   {"edges": [{"id": UUID?, "source": UUID, "target": UUID, "type": T, "props": {...}}]}
//   {"to_arrow": {"label": L or null, "out": PATH}}
//   {"edges_to_arrow": {"out": PATH}}
//   {"to_arrow_complete": {"label": L or null, "out": [NODES_PATH, EDGES_PATH]}}
// A VALUE is tagged: ["null"], ["bool", B], ["int", N], ["float", TEXT] (read by strtod, so
// "nan", "inf", "-0.0" work), ["str", S], ["bytes", HEX], ["list", [VALUE...]],
// ["object", [[NAME, VALUE]...]]. A missing id is drawn at random.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "arrow_export/entry_points.hpp"

namespace {

using nlohmann::json;
using namespace vetchdb;

struct ToolError {
    std::string message;
    std::string type = "RuntimeError";
};

PropertyValue read_value(const json& tagged) {
    const std::string tag = tagged.at(0).get<std::string>();
    if (tag == "null") return PropertyValue::null();
    if (tag == "bool") return PropertyValue::boolean(tagged.at(1).get<bool>());
    if (tag == "int") return PropertyValue::integer(tagged.at(1).get<std::int64_t>());
    if (tag == "float") return PropertyValue::floating(std::strtod(tagged.at(1).get<std::string>().c_str(), nullptr));
    if (tag == "str") return PropertyValue::string(tagged.at(1).get<std::string>());
    if (tag == "bytes") {
        const std::string hex = tagged.at(1).get<std::string>();
        ByteString bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return PropertyValue::bytes(std::move(bytes));
    }
    if (tag == "list") {
        ValueList list;
        for (const json& element : tagged.at(1)) list.push_back(read_value(element));
        return PropertyValue::list(std::move(list));
    }
    if (tag == "object") {
        ObjectPairs pairs;
        for (const json& pair : tagged.at(1)) pairs.emplace_back(pair.at(0).get<std::string>(), read_value(pair.at(1)));
        return PropertyValue::object(std::move(pairs));
    }
    throw std::runtime_error("unknown value tag " + tag);
}

Uuid read_id(const json& object, const char* key) {
    if (!object.contains(key) || object.at(key).is_null()) return Uuid::new_v4();
    auto id = Uuid::parse(object.at(key).get<std::string>());
    if (!id) throw std::runtime_error(id.error());
    return *id;
}

PropertyMap read_properties(const json& object) {
    PropertyMap properties;
    if (object.contains("props")) {
        for (const auto& [name, value] : object.at("props").items()) properties.emplace(name, read_value(value));
    }
    return properties;
}

std::optional<std::string> read_label(const json& args) {
    if (!args.contains("label") || args.at("label").is_null()) return std::nullopt;
    return args.at("label").get<std::string>();
}

void write_file(const std::string& path, const arrow_export::StreamBytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<ToolError> run(const Graph& graph, const json& command) {
    if (command.contains("nodes")) {
        std::vector<Node> nodes;
        for (const json& n : command.at("nodes")) {
            Node node{read_id(n, "id"), n.at("label").get<std::string>(), read_properties(n), NodeKind::Individual};
            if (n.contains("kind")) node.kind = node_kind_from_name(n.at("kind").get<std::string>()).value();
            nodes.push_back(std::move(node));
        }
        if (auto done = graph.batch_insert_nodes(nodes); !done) return ToolError{done.error().to_string()};
    } else if (command.contains("edges")) {
        std::vector<Edge> edges;
        for (const json& e : command.at("edges")) {
            edges.push_back(Edge{read_id(e, "id"), read_id(e, "source"), read_id(e, "target"),
                                 e.at("type").get<std::string>(), read_properties(e)});
        }
        if (auto done = graph.batch_insert_edges(edges); !done) return ToolError{done.error().to_string()};
    } else if (command.contains("to_arrow")) {
        const json& args = command.at("to_arrow");
        auto stream = arrow_export::nodes_to_arrow_stream(graph, read_label(args));
        if (!stream) return ToolError{stream.error().to_string()};
        write_file(args.at("out").get<std::string>(), *stream);
    } else if (command.contains("edges_to_arrow")) {
        const json& args = command.at("edges_to_arrow");
        auto stream = arrow_export::edges_to_arrow_stream(graph);
        if (!stream) {
            return ToolError{stream.error().message,
                             stream.error().kind == arrow_export::ExportErrorKind::Value ? "ValueError" : "RuntimeError"};
        }
        write_file(args.at("out").get<std::string>(), *stream);
    } else if (command.contains("to_arrow_complete")) {
        const json& args = command.at("to_arrow_complete");
        auto streams = arrow_export::export_graph_streams(graph, read_label(args));
        if (!streams) {
            return ToolError{streams.error().message,
                             streams.error().kind == arrow_export::ExportErrorKind::Value ? "ValueError" : "RuntimeError"};
        }
        write_file(args.at("out").at(0).get<std::string>(), streams->first);
        write_file(args.at("out").at(1).get<std::string>(), streams->second);
    } else {
        throw std::runtime_error("unknown command");
    }
    return std::nullopt;
}

}  // namespace

int main() {
    auto graph = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) {
        std::fprintf(stderr, "arrow-export: %s\n", graph.error().to_string().c_str());
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json answer;
        try {
            const auto error = run(*graph, json::parse(line));
            if (error) {
                answer = {{"error", error->message}, {"type", error->type}};
            } else {
                answer = {{"ok", true}};
            }
        } catch (const std::exception& e) {
            // A malformed command line is the test's own fault: say so and stop.
            std::fprintf(stderr, "arrow-export: bad command: %s\n", e.what());
            return 2;
        }
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
