// Turtle import through Graph::import_turtle: the report counts and notes, idempotent
// re-import, failures that leave graph, catalogue and taxonomy unchanged, reserved property
// names, one import at a time, and the export round trip of the zoo document.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "graph/testing/test_graph.hpp"
#include "index/graph_indexes.hpp"
#include "index/index_manager.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"
#include "rdf_owl/turtle/turtle_export.hpp"
#include "rdf_owl/turtle/turtle_import.hpp"
#include "storage/storage.hpp"

namespace vetchdb::rdf_owl {
namespace {

using PV = PropertyValue;
// Expected as the first warning whenever a document does not declare the empty prefix. Neither kEx
// nor kVocab declares it, so tests built on them must list this note; the zoo document does
// declare it and expects none.
const std::string kDefaultNote = "el documento no declara `@prefix :` — se asumió `http://vetchdb.local/ns#`";
const std::string kEx = "@prefix ex: <http://example.org/> .\n";
const std::string kVocab =
    "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";

// Gives each test a fresh in-memory graph with an index registry. Checks go through the stored
// nodes and edges, the stored catalogue and the registered taxonomy, so they see what an import
// left behind and not only what its report claims.
class TurtleImport : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the graph is opened: taxonomy() dereferences the graph's index manager
        // without a check, so the fixture depends on the graph having one.
        set_open_extensions(index::with_index_registry(OpenExtensions{}));
        auto g = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
        ASSERT_TRUE(g) << g.error().to_string();
        holder_.emplace(std::move(*g));
    }
    // Puts empty extensions back, so that the registry set here does not carry over into tests
    // outside this fixture.
    void TearDown() override { set_open_extensions(OpenExtensions{}); }

    // A failed import is recorded without ending the test, and an empty report is returned so the
    // caller's comparisons still run. Tests that expect a failure call Graph::import_turtle
    // directly.
    TurtleImportReport import(std::string_view text) {
        auto r = graph().import_turtle(text);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : TurtleImportReport{};
    }
    // classes, subclass edges, instances, edges, placeholders, skipped.
    static std::vector<std::uint64_t> counts(const TurtleImportReport& r) {
        // The order is fixed by the literal vectors in the tests; changing it here means changing
        // each of them.
        return {r.classes_added, r.subclass_edges_added, r.instances_added, r.edges_created, r.placeholders_created,
                r.triples_skipped};
    }
    std::vector<Node> nodes() const { return graph()->storage->get_all_nodes().value(); }
    std::vector<Edge> edges() const { return graph()->storage->get_all_edges().value(); }
    // Looks nodes up by the stored `iri` property, because labels can change or be shared. It
    // reads the store again on each call, so it shows the current state; a miss records a failure
    // and returns a default Node.
    Node by_iri(const std::string& iri) const {
        for (const Node& n : nodes()) {
            auto it = n.properties.find("iri");
            if (it != n.properties.end() && it->second == PV::string(iri)) return n;
        }
        ADD_FAILURE() << "no node for " << iri;
        return {};
    }
    // Reads the graph's registered taxonomy, so it also proves that the import installed its
    // result. Each call takes a new snapshot.
    std::optional<TaxonomyIndex> taxonomy() const { return graph()->index_manager->taxonomy_snapshot(); }

    const Graph& graph() const { return *holder_; }
    std::optional<Graph> holder_;
};

TEST_F(TurtleImport, PlaceholdersThenPromotionAndIdempotentReimport) {
    const std::string links = kEx + "ex:a ex:knows ex:b .\n";
    auto first = import(links);
    // Neither resource has a type, so both become placeholders joined by one edge, and no instance
    // is counted.
    EXPECT_EQ(counts(first), (std::vector<std::uint64_t>{0, 0, 0, 1, 2, 0}));
    EXPECT_EQ(first.warnings, std::vector<std::string>{kDefaultNote});
    const Node a = by_iri("http://example.org/a");
    EXPECT_EQ(a.label, "a");
    EXPECT_EQ(a.properties.at("rdf_placeholder"), PV::boolean(true));
    ASSERT_EQ(edges().size(), 1u);
    EXPECT_EQ(edges()[0].edge_type, "knows");
    EXPECT_EQ(edges()[0].properties.at("iri"), PV::string("http://example.org/knows"));

    // The same text again must find both nodes and the edge by their IRIs and add nothing.
    auto again = import(links);
    EXPECT_EQ(counts(again), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(nodes().size(), 2u);
    EXPECT_EQ(edges().size(), 1u);

    auto typed = import(kEx + "ex:a a ex:Person .\n");
    // One undeclared class, one instance and one `instanceOf` edge. No placeholder is counted,
    // because `ex:a` already has a node.
    EXPECT_EQ(counts(typed), (std::vector<std::uint64_t>{1, 0, 1, 1, 0, 0}));
    EXPECT_EQ(typed.warnings, (std::vector<std::string>{
                                  kDefaultNote, "la clase `ex:Person` se usa sin declararla (`a owl:Class`): se creó"}));
    const Node promoted = by_iri("http://example.org/a");
    // Promotion must keep the id: edges refer to nodes by id, so a new node would leave the
    // earlier `knows` edge on the old one.
    EXPECT_EQ(promoted.id, a.id);
    EXPECT_EQ(promoted.label, "Person");
    EXPECT_FALSE(promoted.properties.contains("rdf_placeholder"));
    // The registered taxonomy took the import's class and membership.
    auto tax = taxonomy();
    ASSERT_TRUE(tax);
    const auto person = tax->resolve_class("http://example.org/Person");
    ASSERT_TRUE(person);
    EXPECT_TRUE(tax->is_instance_of(a.id, "Person", *person));
    // The assumed default namespace is stored under the empty prefix although neither document
    // declared it.
    EXPECT_EQ(graph().rdf_prefixes().value(),
              (std::map<std::string, std::string>{{"", "http://vetchdb.local/ns#"}, {"ex", "http://example.org/"}}));
}

// The first import gives the graph a class and a catalogue, so the failing ones have something to
// damage. Each failing document declares the new prefix `z`, which would show up in the catalogue
// if a failed import had stored it.
TEST_F(TurtleImport, FailuresLeaveGraphCatalogueAndTaxonomyUnchanged) {
    import(kVocab + kEx + "ex:Animal a owl:Class .\n");
    const auto before_nodes = nodes();
    const auto before_prefixes = graph().rdf_prefixes().value();
    const auto before_classes = taxonomy()->len();
    struct Case {
        std::string text;
        std::string error;
    };
    std::string long_text = "@prefix z: <http://z.org/> .\n";  // an error after many triples
    for (int i = 0; i < 10000; ++i) long_text += fmt::format("z:a{} z:b z:c{} .\n", i, i);
    long_text += "z:a z:b ( .\n";
    // The first case parses and fails only when the class hierarchy is built; the other two are
    // syntax errors after valid triples. In the long text the bad line is number 10002: one prefix
    // line, 10000 triples, then the open parenthesis.
    const std::vector<Case> cases = {
        {kVocab + kEx + "@prefix z: <http://z.org/> .\nex:A rdfs:subClassOf ex:A .\n",
         "add_subclass: self-loops are not allowed in a class hierarchy"},
        {"@prefix z: <http://z.org/> .\nz:a z:b z:c .\nz:a z:b ( .\n", "Turtle syntax error at line 3 column"},
        {long_text, "Turtle syntax error at line 10002 column"},
    };
    for (const auto& c : cases) {
        for (int attempt = 0; attempt < 2; ++attempt) {  // a retry fails the same way, not worse
            auto r = graph().import_turtle(c.text);
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
            EXPECT_EQ(nodes(), before_nodes);
            // The starting document holds one class and no links, so a single stored edge would
            // already be a leftover of the failed import.
            EXPECT_TRUE(edges().empty());
            EXPECT_EQ(graph().rdf_prefixes().value(), before_prefixes);
            EXPECT_EQ(taxonomy()->len(), before_classes);
        }
    }
}

TEST_F(TurtleImport, ReservedPropertyNamesAreWrittenUnderTheirCompactForm) {
    // The local names `iri`, `rdf_placeholder` and `instanceOf` are ones the import uses itself.
    // Stored under them, `"fake"` would replace the node's identity, so these predicates keep
    // their prefix. `ex:name` does not collide, and its two values become one list in document
    // order.
    auto r = import(kEx + "ex:a ex:iri \"fake\" ; ex:rdf_placeholder true ; ex:instanceOf ex:b ; ex:name \"A\", \"B\" .\n");
    const Node a = by_iri("http://example.org/a");
    EXPECT_EQ(a.properties.at("ex:iri"), PV::string("fake"));
    EXPECT_EQ(a.properties.at("ex:rdf_placeholder"), PV::boolean(true));
    EXPECT_EQ(a.properties.at("rdf_placeholder"), PV::boolean(true));  // still a placeholder
    EXPECT_EQ(a.properties.at("name"), PV::list({PV::string("A"), PV::string("B")}));
    // The object of `ex:instanceOf` is a resource, so it becomes an ordinary edge; the prefix
    // keeps it apart from the edges that record class membership.
    ASSERT_EQ(edges().size(), 1u);
    EXPECT_EQ(edges()[0].edge_type, "ex:instanceOf");
    EXPECT_EQ(r.warnings, (std::vector<std::string>{
                              kDefaultNote,
                              "el predicado `ex:iri` colisiona con la propiedad reservada `iri`: se escribió como `ex:iri`",
                              "el predicado `ex:rdf_placeholder` colisiona con la propiedad reservada `rdf_placeholder`: "
                              "se escribió como `ex:rdf_placeholder`",
                              "el predicado `ex:instanceOf` colisiona con la arista reservada `instanceOf`: se escribió "
                              "como `ex:instanceOf`"}));
    // Re-importing finds the same node: its identity was not overwritten.
    EXPECT_EQ(counts(import(kEx + "ex:a ex:iri \"fake\" .\n")), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0}));
}

TEST_F(TurtleImport, ClassificationEdgeCases) {
    struct Case {
        std::string body;
        std::vector<std::uint64_t> counts;  // classes, subclass edges, instances, edges, placeholders, skipped
        std::vector<std::string> notes;     // after the default-prefix note
        std::size_t nodes;
    };
    // A bare individual creates nothing. For `ex:p` all three triples count as skipped, yet its
    // `subClassOf` still creates two classes and their edge, so the counts can overlap. Two
    // classes may share a local name and stay separate nodes. A resource with two types is one
    // instance with two edges.
    const std::vector<Case> cases = {
        {"ex:x a owl:NamedIndividual .\n", {0, 0, 0, 0, 0, 0}, {}, 0},
        {"ex:p a owl:ObjectProperty ; rdfs:label \"p\" ; rdfs:subClassOf ex:q .\n", {2, 1, 0, 0, 0, 3},
         {"la clase `ex:p` se usa sin declararla (`a owl:Class`): se creó",
          "la clase `ex:q` se usa sin declararla (`a owl:Class`): se creó"},
         2},
        {"@prefix e2: <http://other.org/> .\nex:Dog a owl:Class .\ne2:Dog a owl:Class .\n", {2, 0, 0, 0, 0, 0},
         {"dos clases con local name `Dog` (`http://example.org/Dog` y `http://other.org/Dog`): la segunda se "
          "etiquetó `e2:Dog`"},
         2},
        {"ex:Dog a owl:Class .\nex:Pet a owl:Class .\nex:rex a ex:Dog, ex:Pet ; ex:age 3 .\n", {2, 0, 1, 2, 0, 0}, {}, 3},
    };
    for (const auto& c : cases) {
        // Called by hand to replace the graph, so each case counts from an empty store.
        SetUp();
        auto r = import(kVocab + kEx + c.body);
        EXPECT_EQ(counts(r), c.counts) << c.body;
        std::vector<std::string> notes = {kDefaultNote};
        notes.insert(notes.end(), c.notes.begin(), c.notes.end());
        EXPECT_EQ(r.warnings, notes) << c.body;
        EXPECT_EQ(nodes().size(), c.nodes) << c.body;
    }
    // The graph of the last case is still open here, so the `ex:rex` case must stay at the end of
    // the list. Its label comes from the first type named, `ex:Dog`.
    EXPECT_EQ(by_iri("http://example.org/rex").label, "Dog");
    EXPECT_EQ(by_iri("http://example.org/rex").properties.at("age"), PV::integer(3));
}

// Large enough for the import to share its work among threads: every value, edge, note (in
// document order) and membership must still be there, exactly once.
TEST_F(TurtleImport, LargeDocumentKeepsEveryValueEdgeNoteAndMembership) {
    // Divisible by both 4 and 5000, so the classes get equal shares and exactly four subjects (0,
    // 5000, 10000 and 15000) carry the extra triples.
    constexpr int kN = 20000;
    std::string doc = kEx;
    std::vector<std::string> notes = {kDefaultNote};
    for (int c = 0; c < 4; ++c) {
        // Class notes are expected once per class and ahead of the predicate and literal notes.
        // The first four subjects use C0 to C3 in turn, which fixes their order.
        notes.push_back(fmt::format("la clase `ex:C{}` se usa sin declararla (`a owl:Class`): se creó", c));
    }
    for (int i = 0; i < kN; ++i) {
        // The `knows` links form a ring: the last subject points back to `ex:i0`. Each object is
        // thus also a typed subject, and no placeholder may remain.
        doc += fmt::format("ex:i{} a ex:C{} ; ex:name \"n{}\" ; ex:knows ex:i{}", i, i % 4, i, (i + 1) % kN);
        if (i % 5000 == 0) {
            doc += fmt::format(" ; ex:tag \"x\", \"y\" ; ex:instanceOf ex:i{} ; ex:count \"b{}\"^^<{}integer>",
                               (i + 7) % kN, i, importer::kXsd);
            // Pushed for each marked subject, because a collision is noted at every use and not
            // once per predicate. The literal's note follows it, as in the text.
            notes.push_back(
                "el predicado `ex:instanceOf` colisiona con la arista reservada `instanceOf`: se escribió como "
                "`ex:instanceOf`");
            notes.push_back(fmt::format(
                "literal `b{}` tipado {}integer no es un entero de 64 bits — se guardó como texto", i, importer::kXsd));
        }
        doc += " .\n";
    }
    // Returns to the first subject at the very end of the document: the value must land on the
    // existing node, and its note must come last.
    doc += "ex:i0 ex:iri \"v\" .\n";
    notes.push_back("el predicado `ex:iri` colisiona con la propiedad reservada `iri`: se escribió como `ex:iri`");

    auto r = import(doc);
    // Each subject yields one `instanceOf` and one `knows` edge, and the four marked ones add an
    // `ex:instanceOf` edge: 2 * 20000 + 4 = 40004.
    EXPECT_EQ(counts(r), (std::vector<std::uint64_t>{4, 0, kN, 2 * kN + 4, 0, 0}));
    EXPECT_EQ(r.warnings, notes);

    std::unordered_map<std::string, Node> by;
    std::unordered_map<Uuid, std::string> iri_of;
    for (Node& n : nodes()) {
        const std::string iri = n.properties.at("iri").as_string();
        // Recorded before the node is moved into the other map. Edges hold only node ids, and this
        // map turns them back into IRIs for the comparison below.
        iri_of[n.id] = iri;
        by.emplace(iri, std::move(n));
    }
    ASSERT_EQ(by.size(), std::size_t{kN + 4});
    const std::string ns = "http://example.org/";
    for (int i = 0; i < kN; ++i) {
        const Node& n = by.at(fmt::format("{}i{}", ns, i));
        EXPECT_EQ(n.label, fmt::format("C{}", i % 4));
        EXPECT_EQ(n.properties.at("name"), PV::string(fmt::format("n{}", i))) << i;
        // Each instance has `iri` and `name`. A marked one adds `tag` and `count`, and `ex:i0`
        // also has `ex:iri`, so it holds five. The `ex:instanceOf` triple is an edge and adds no
        // property.
        const std::size_t extra = (i % 5000 == 0 ? 2 : 0) + (i == 0 ? 1 : 0);
        EXPECT_EQ(n.properties.size(), 2 + extra) << i;
        if (i % 5000 == 0) {
            EXPECT_EQ(n.properties.at("tag"), PV::list({PV::string("x"), PV::string("y")}));
            EXPECT_EQ(n.properties.at("count"), PV::string(fmt::format("b{}", i)));
        }
    }
    EXPECT_EQ(by.at(ns + "i0").properties.at("ex:iri"), PV::string("v"));

    // Edges are compared as source, target, type and predicate IRI, since ids and storage order
    // are not known beforehand.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> want, got;
    for (int i = 0; i < kN; ++i) {
        const std::string s = fmt::format("{}i{}", ns, i);
        want.emplace(s, fmt::format("{}C{}", ns, i % 4), "instanceOf",
                     "http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
        want.emplace(s, fmt::format("{}i{}", ns, (i + 1) % kN), "knows", ns + "knows");
        if (i % 5000 == 0) want.emplace(s, fmt::format("{}i{}", ns, (i + 7) % kN), "ex:instanceOf", ns + "instanceOf");
    }
    const auto stored = edges();
    for (const Edge& e : stored) {
        ASSERT_EQ(e.properties.size(), 1u);
        got.emplace(iri_of.at(e.source), iri_of.at(e.target), e.edge_type, e.properties.at("iri").as_string());
    }
    // The sets drop duplicates, so only this size check would notice an edge stored twice.
    EXPECT_EQ(stored.size(), want.size());
    EXPECT_EQ(got, want);

    auto tax = taxonomy();
    ASSERT_TRUE(tax);
    EXPECT_EQ(tax->len(), 4u);
    EXPECT_EQ(tax->instance_of().size(), std::size_t{kN});
    // A step of 997 leaves remainder 1 when divided by 4, so successive samples run through all
    // four classes: 0, 997, 1994 and 2991 belong to C0, C1, C2 and C3.
    for (int i = 0; i < kN; i += 997) {
        const auto cls = tax->resolve_class(fmt::format("{}C{}", ns, i % 4));
        ASSERT_TRUE(cls);
        // The list must hold exactly the one class. For `ex:i0` this also shows that its
        // `ex:instanceOf` edge was not taken for a membership.
        EXPECT_EQ(tax->instance_of().at(by.at(fmt::format("{}i{}", ns, i)).id), std::vector<Uuid>{*cls}) << i;
    }
}

// All four documents declare `ex:Shared` and each adds its own subclass, so the result is the same
// whatever order the threads run in.
TEST_F(TurtleImport, ConcurrentImportsCreateOneNodePerIriAndKeepEveryClass) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this, i] {
            auto r = graph().import_turtle(kVocab + kEx + "ex:Shared a owl:Class .\nex:C" + std::to_string(i) +
                                           " a owl:Class ; rdfs:subClassOf ex:Shared .\n");
            EXPECT_TRUE(r) << r.error().to_string();
        });
    }
    for (auto& t : threads) t.join();
    // The shared class plus four own classes. A larger number would mean that two imports each
    // created a node for `ex:Shared`.
    EXPECT_EQ(nodes().size(), 5u);
    auto tax = taxonomy();
    ASSERT_TRUE(tax);
    EXPECT_EQ(tax->len(), 5u);
    // All four subclasses must be there: an install based on an outdated snapshot would drop the
    // classes of the import before it.
    EXPECT_EQ(tax->descendants(*tax->resolve_class("http://example.org/Shared")).size(), 4u);
}

// Calls the free import function with a local taxonomy, outside the fixture and the Graph member,
// so only the storage writes are under test.
TEST(TurtleImportFaults, FailedCommitWritesNeitherRecordsNorCatalogue) {
    graph_testing::ScratchDir dir;
    auto tg = graph_testing::make_test_graph(dir);
    const Graph& g = *tg.graph;
    tg.engine->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        // An error returned from the hook makes the engine refuse that operation; nullopt lets it
        // through. Both ways of committing are refused, while reads go on working.
        if (op == "transaction" || op == "apply_batch") return DbError::other("engine refused");
        return std::nullopt;
    });
    TaxonomyIndex taxonomy;
    auto r = import_turtle(kEx + "ex:a ex:knows ex:b .\n", g, taxonomy);
    // Removed before the checks, so the reads below run against the plain engine.
    tg.engine->set_fault_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("engine refused"), std::string::npos);
    EXPECT_TRUE(g->storage->get_all_nodes().value().empty());
    EXPECT_TRUE(g->storage->get_all_edges().value().empty());
    EXPECT_TRUE(g.rdf_prefixes().value().empty());
}

TEST(TurtleImportFaults, CatalogueRefusedAfterTheCommitIsANote) {
    graph_testing::ScratchDir dir;
    auto tg = graph_testing::make_test_graph(dir);
    const Graph& g = *tg.graph;
    tg.engine->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        // Refuses only inserts into the catalogue's tree, so the nodes and the edge can still be
        // committed.
        if (op == "insert" && tree == "catalog") return DbError::other("catalog full");
        return std::nullopt;
    });
    TaxonomyIndex taxonomy;
    auto r = import_turtle(kEx + "ex:a ex:knows ex:b .\n", g, taxonomy);
    tg.engine->set_fault_hook(nullptr);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->edges_created, 1u);
    // The catalogue is written after the records, when they can no longer be undone, so its
    // failure becomes the last warning and the import still succeeds.
    EXPECT_EQ(r->warnings.back(), "catálogo de prefijos RDF no guardado: catalog full");
    EXPECT_EQ(g->storage->get_all_nodes().value().size(), 2u);
    EXPECT_TRUE(g.rdf_prefixes().value().empty());
    EXPECT_TRUE(taxonomy.prefixes().empty());  // the taxonomy holds what the catalogue holds
}

TEST_F(TurtleImport, ZooDocumentRoundTripsThroughExport) {
    // Written exactly as the exporter lays text out, including the tabs, the prefix order and the
    // unused `rdf` prefix, because the comparison is byte for byte. The typed `"1"^^xsd:double`
    // checks that a whole-valued double does not come back as an integer.
    const std::string zoo =
        "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
        "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
        "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
        "@prefix : <http://example.org/zoo#> .\n"
        ":Animal a owl:Class .\n"
        ":Dog a owl:Class ;\n\trdfs:subClassOf :Animal .\n"
        ":fido a :Dog .\n"
        ":rex a :Dog ;\n\t:knows :fido ;\n\t:age 3 ;\n\t:name \"Rex\" ;\n\t:weight \"1\"^^xsd:double .\n";
    auto r = import(zoo);
    // The three edges are the two `instanceOf` links and `knows`; the subclass link has its own
    // count.
    EXPECT_EQ(counts(r), (std::vector<std::uint64_t>{2, 1, 2, 3, 0, 0}));
    EXPECT_TRUE(r.warnings.empty());
    auto out = graph().export_turtle();
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->document, zoo);
}

}  // namespace
}  // namespace vetchdb::rdf_owl
