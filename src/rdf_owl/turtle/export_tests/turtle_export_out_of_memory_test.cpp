// The Turtle export running out of memory at any allocation: it throws std::bad_alloc and its
// tables (of prefixes, predicates and types, keyed by text) are destroyed without harm; the same
// export gives the same document once memory is back. Replaces the global allocator to make
// the n-th allocation fail (so it lives in its own test program).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/testing/replaced_allocator.hpp"
#include "rdf_owl/turtle/turtle_export.hpp"

namespace vetchdb::rdf_owl {
namespace {

using PV = PropertyValue;
const std::string kBase = "http://example.org/a/base/longer/than/a/short/text#";

Uuid id(int n) {
    Uuid u;
    u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
}

TEST(TurtleExportOutOfMemory, AnExportThatRunsOutOfMemoryThrowsAndLeavesNothingBroken) {
    // Many labels, property names, edge types, edge IRIs and prefixes, each a text long enough
    // to allocate, so that every table keyed by text grows several times.
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::map<std::string, std::string> catalogue;
    for (int i = 0; i < 60; ++i) {
        const std::string n = std::to_string(i);
        catalogue["prefix" + n] = "http://example.org/namespace/number/" + n + "/";
        nodes.push_back(Node{id(i), "a label longer than a short text " + n,
                             {{"iri", PV::string("http://example.org/namespace/number/" + n + "/thing")},
                              {"a property name longer than a short text " + n, PV::integer(i)}},
                             NodeKind::Individual});
    }
    for (int i = 0; i < 60; ++i) {
        edges.push_back(Edge{id(1000 + i), id(i), id((i + 1) % 60), "an edge type longer than a short text " + std::to_string(i), {}});
        edges.push_back(Edge{id(2000 + i), id(i), id((i + 7) % 60), "linked",
                             {{"iri", PV::string("http://example.org/edge/iri/longer/than/a/short/text/" + std::to_string(i))}}});
    }
    const auto prefixes = export_prefix_map(catalogue, kBase);
    const auto convert = [&] { return export_turtle(nodes, edges, kBase, prefixes).value().document; };
    const std::string expected = convert();
    long long allowed = 0;
    while (base::testing::runs_out_of_memory(allowed, convert)) ++allowed;
    EXPECT_GT(allowed, 500);  // many points at which memory ran out
    EXPECT_EQ(convert(), expected);
}

}  // namespace
}  // namespace vetchdb::rdf_owl
