// The graph's Turtle export: catalogue reading (order, unreadable texts), the standard prefixes
// replacing stored ones without changing the catalogue, the base namespace, an empty database.
#include <gtest/gtest.h>

#include "rdf_owl/turtle/graph_export.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"
#include "storage/storage.hpp"

namespace vetchdb::rdf_owl {
namespace {

// Everything lives in memory, so each test starts from an empty store and leaves nothing behind.
Graph open_graph() {
    auto g = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    EXPECT_TRUE(g.has_value());
    return std::move(*g);
}

// Writes the raw text under the catalogue's key without going through an import, so a test can
// store JSON that no import would produce.
void store_catalogue(const Graph& g, std::string_view json) {
    ASSERT_TRUE(g->storage->catalog().insert(storage::meta_key("rdf_prefixes"), storage::as_view(json)).has_value());
}

TEST(GraphTurtleExport, EmptyDatabaseHasNoCatalogueAndExportsNothing) {
    const Graph g = open_graph();
    EXPECT_TRUE(rdf_prefixes(g).value().empty());
    const auto out = export_graph_turtle(g);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->document, "");
    EXPECT_EQ(out->report.triples_written, 0u);
}

TEST(GraphTurtleExport, CatalogueIsOrderedAndStandardPrefixesWinOnlyInTheExport) {
    const Graph g = open_graph();
    // The keys are given out of order; the map sorts them by bytes, so the empty prefix comes
    // first and `z` last.
    store_catalogue(g, R"( {"z": "http://z/", "rdf": "http://not-rdf/", "": "http://zoo/x#", "a": "http://a/"} )");
    const std::map<std::string, std::string> stored = {
        {"", "http://zoo/x#"}, {"a", "http://a/"}, {"rdf", "http://not-rdf/"}, {"z", "http://z/"}};
    EXPECT_EQ(rdf_prefixes(g).value(), stored);

    // The node has no `iri` property, so the export must build its name from the label and the
    // base namespace, here the stored empty prefix.
    const Node dog{Uuid{}, "Dog", {}, NodeKind::Class};
    ASSERT_TRUE(g->storage->entities().insert(storage::node_key(dog.id), dog.to_msgpack().value()).has_value());
    const auto out = export_graph_turtle(g);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_NE(out->document.find("@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"), std::string::npos);
    EXPECT_EQ(out->document.find("not-rdf"), std::string::npos);
    EXPECT_NE(out->document.find("\n:Dog a owl:Class .\n"), std::string::npos) << out->document;
    // A second read shows that the standard `rdf` namespace replaced the stored one in the
    // export's own copy only.
    EXPECT_EQ(rdf_prefixes(g).value(), stored);
}

TEST(GraphTurtleExport, DefaultBaseWithoutEmptyPrefix) {
    const Graph g = open_graph();
    const Node dog{Uuid{}, "Dog", {}, NodeKind::Class};
    ASSERT_TRUE(g->storage->entities().insert(storage::node_key(dog.id), dog.to_msgpack().value()).has_value());
    const auto out = export_graph_turtle(g);
    ASSERT_TRUE(out.has_value());
    // Matching both lines as one string also fixes the layout: the empty prefix is declared last,
    // with the first subject directly below it.
    EXPECT_NE(out->document.find(fmt::format("@prefix : <{}> .\n:Dog a owl:Class .\n", importer::kDefaultPrefixIri)),
              std::string::npos)
        << out->document;
}

TEST(GraphTurtleExport, UnreadableCatalogueFailsBoth) {
    // In order: an array instead of an object, a value that is not a string, text after a complete
    // object, and an object cut short.
    for (const char* bad : {"[1]", R"({"a": 1})", R"({"a": "x"} tail)", "{"}) {
        const Graph g = open_graph();
        store_catalogue(g, bad);
        const auto prefixes = rdf_prefixes(g);
        ASSERT_FALSE(prefixes.has_value()) << bad;
        EXPECT_EQ(prefixes.error().kind(), DbErrorKind::Serialization);
        EXPECT_TRUE(prefixes.error().message().starts_with("catálogo de prefijos RDF ilegible: ")) << bad;
        const auto out = export_graph_turtle(g);
        ASSERT_FALSE(out.has_value());
        // The export must pass on the catalogue reader's error unchanged, not wrap it or carry on
        // with an empty catalogue.
        EXPECT_EQ(out.error().message(), prefixes.error().message());
    }
}

}  // namespace
}  // namespace vetchdb::rdf_owl
