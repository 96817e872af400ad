// The validation run over a stored graph (data imported from Turtle): focus nodes per target,
// value nodes from properties and edges, notes, conformance with warnings only, and storage
// faults: a node deleted meanwhile is passed over, any other failed load fails the call.
#include <gtest/gtest.h>

#include "graph/testing/test_graph.hpp"
#include "rdf_owl/turtle/turtle_import.hpp"
#include "shacl/validate_graph.hpp"

namespace vetchdb::shacl {
namespace {

using PV = PropertyValue;

const std::string kPrefixes =
    "@prefix sh: <http://www.w3.org/ns/shacl#> .\n@prefix ex: <http://example.org/> .\n"
    "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n";

// Built from kPrefixes during start-up, so it has to stay below it: globals of one source file are
// initialised in the order they are defined.
const std::string kData = kPrefixes +
                          "ex:Person a owl:Class .\n"
                          "ex:ann a ex:Person ; ex:name \"Ann\" ; ex:age 20 ; ex:knows ex:bob .\n"
                          "ex:bob a ex:Person ; ex:name \"B\" .\n"
                          "ex:cat a ex:Pet ; ex:name \"Tom\", \"Tommy\", \"T\" .\n";

class ShaclGraph : public ::testing::Test {
protected:
    void SetUp() override {
        tg_ = graph_testing::make_test_graph(dir_);
        TaxonomyIndex taxonomy;
        // The assertion on the result is fatal, so a failed import ends SetUp and the test body is
        // not run on a half-filled graph.
        auto r = rdf_owl::import_turtle(kData, graph(), taxonomy);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    const Graph& graph() const { return *tg_.graph; }
    Uuid id_of(const std::string& iri) const {
        // Takes the first node indexed under the full IRI; at(0) throws when there is none, so ask
        // only for IRIs that the data defines.
        return graph()->storage->lookup_property_index("iri", PV::string(iri)).value().at(0);
    }
    ShaclReport validate(const std::string& shapes) const {
        auto r = validate_graph(graph(), kPrefixes + shapes);
        EXPECT_TRUE(r) << r.error().to_string();
        // A failed call is recorded as a test failure and replaced by an empty report, so the
        // caller never dereferences an error.
        return r ? std::move(*r) : ShaclReport{};
    }

    // Declared before tg_ so that it is destroyed after it: the graph is gone before its
    // directory.
    graph_testing::ScratchDir dir_;
    graph_testing::TestGraph tg_;
};

TEST_F(ShaclGraph, FocusAndValueNodesFromPropertiesAndEdges) {
    const auto r = validate(
        "ex:P a sh:NodeShape ; sh:targetClass ex:Person ; sh:name \"Personas\" ;\n"
        "  sh:property [ sh:path ex:knows ; sh:minCount 1 ; sh:class ex:Person ] ;\n"
        "  sh:property [ sh:path ex:name ; sh:minLength 2 ] .\n"
        "ex:C sh:targetNode ex:cat, ex:ghost ; sh:property [ sh:path ex:name ; sh:maxCount 2 ] .\n");
    EXPECT_FALSE(r.conforms);
    EXPECT_EQ(r.notes, std::vector<std::string>{"C: sh:targetNode <http://example.org/ghost> no existe en el grafo; nada que validar"});
    // P and C. The second has no rdf:type and counts as a shape through its sh:targetNode.
    EXPECT_EQ(r.shapes, 2u);
    EXPECT_EQ(r.property_shapes, 3u);
    // minCount, class and minLength under P plus maxCount under C; sh:name and sh:path are not
    // constraints.
    EXPECT_EQ(r.constraints, 4u);
    // bob knows nobody and has a one-letter name; ann passes both; the cat has three names.
    std::vector<std::tuple<Uuid, std::string, std::string, std::string>> got;
    for (const auto& v : r.violations) got.emplace_back(v.focus_node, v.shape, v.constraint, v.path.value_or(""));
    std::vector<std::tuple<Uuid, std::string, std::string, std::string>> want = {
        {id_of("http://example.org/bob"), "Personas", "sh:MinCountConstraintComponent", "knows"},
        {id_of("http://example.org/bob"), "Personas", "sh:MinLengthConstraintComponent", "name"},
        {id_of("http://example.org/cat"), "C", "sh:MaxCountConstraintComponent", "name"},
    };
    // The order counts as well: violations come shape by shape as written, then property shape by
    // property shape. P is shown by its sh:name, C by the local name of its IRI.
    EXPECT_EQ(got, want);
}

TEST_F(ShaclGraph, ShapeWithoutTargetsCoversEveryNodeAndWarningsConform) {
    // The lone parenthesis is not a valid regex. The shape is still read, and the bad pattern
    // shows up as warnings, which do not break conformance.
    const auto r = validate("ex:S a sh:NodeShape ; sh:property [ sh:path ex:name ; sh:pattern \"(\" ] .\n");
    EXPECT_TRUE(r.conforms);
    // Every stored node (Person, Pet classes included) is a focus node and gets the warning.
    EXPECT_EQ(r.violations.size(), graph()->storage->get_all_nodes().value().size());
    for (const auto& v : r.violations) EXPECT_EQ(v.severity, ShaclSeverity::Warning);
}

TEST_F(ShaclGraph, DeletedNodesArePassedOverOrShownByTheirId) {
    const Uuid bob = id_of("http://example.org/bob");
    // Removes the record from the entity tree alone, so ann's edge still leads to bob's id
    // although no node can be loaded there.
    ASSERT_TRUE(graph()->storage->entities().remove(storage::node_key(bob)));
    const auto r = validate(
        "ex:B sh:targetNode ex:bob ; sh:datatype xsd:int .\n"
        "ex:A sh:targetNode ex:ann ; sh:property [ sh:path ex:knows ; sh:class ex:Person ] .\n");
    // Shape B has lost its only focus node and reports nothing. Shape A reports bob as a value
    // without the required class, shown by id because his IRI went with the record.
    ASSERT_EQ(r.violations.size(), 1u);
    EXPECT_EQ(r.violations[0].shape, "A");
    EXPECT_EQ(r.violations[0].value, PV::string(bob.to_string()));
}

TEST_F(ShaclGraph, StorageFaultAtAFocusLoadFailsTheCall) {
    // Only single reads of the entity tree fail, so finding ann through other trees still works
    // and the error arises when her node is loaded.
    tg_.engine->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        if (op == "get" && tree == "entities") return DbError::other("disk on fire");
        return std::nullopt;
    });
    auto r = validate_graph(graph(), kPrefixes + "ex:A sh:targetNode ex:ann ; sh:datatype xsd:int .\n");
    // Cleared ahead of the assertions, because a failed ASSERT leaves the test body at once.
    tg_.engine->set_fault_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("disk on fire"), std::string::npos);
}

}  // namespace
}  // namespace vetchdb::shacl
