// Turtle export: the fixed layout (golden document), the report counts and `skipped` texts, the
// naming of subjects and predicates, typing by label, and the term forms of the writer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "rdf_owl/turtle/turtle_document.hpp"
#include "rdf_owl/turtle/turtle_export.hpp"

namespace vetchdb::rdf_owl {
namespace {

using PV = PropertyValue;
// Ends in '#', so the base with a label appended is itself a complete IRI, and the helper below
// binds the empty prefix to it, which is why documents show `:Dog` for kZoo + "Dog".
const std::string kZoo = "http://example.org/zoo#";

// Sets just the last byte, so ids are told apart by n alone, from 0 to 255. The expected skip
// texts call this again to get the same printed id.
Uuid id(std::uint8_t n) {
    Uuid u;
    u.bytes[15] = n;
    return u;
}

Node node(std::uint8_t n, std::string label, NodeKind kind, PropertyMap props = {}) {
    return Node{id(n), std::move(label), std::move(props), kind};
}
// Edge ids start at 100, which keeps them apart from node ids as long as a test numbers its nodes
// below that; `n` may go up to 155 before the sum no longer fits the byte that id() takes.
Edge edge(std::uint8_t n, std::uint8_t from, std::uint8_t to, std::string type, PropertyMap props = {}) {
    return Edge{id(100 + n), id(from), id(to), std::move(type), std::move(props)};
}

// Exports with the empty prefix bound to the base. A failed export is recorded by EXPECT_TRUE and
// an empty result is returned, so the caller's own checks still run; ASSERT_TRUE can't be used in
// a function that returns a value.
TurtleExport run(const std::vector<Node>& nodes, const std::vector<Edge>& edges, const std::string& base = kZoo) {
    auto r = export_turtle(nodes, edges, base, export_prefix_map({{"", base}}, base));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : TurtleExport{};
}

// Fixes the order in which the expected lists below are read: classes, subclass edges,
// individuals, type triples, edges, literals, triples written. Moving an entry here silently
// changes the meaning of each of those lists.
std::vector<std::uint64_t> counts(const TurtleExportReport& r) {
    return {r.classes, r.subclass_edges, r.individuals, r.type_triples, r.edges, r.literals, r.triples_written};
}

// Pins the whole layout byte for byte. Prefixes come with the longest namespace first (rdf has 43
// characters, the zoo base 23), classes come before individuals, and individuals follow text
// order, so fido precedes rex although its node comes later. Within a subject the type comes
// first, then edges, then properties by name.
TEST(TurtleExport, ZooGoldenDocumentAndReport) {
    const std::vector<Node> nodes = {
        node(1, "Animal", NodeKind::Class, {{"iri", PV::string(kZoo + "Animal")}}),
        node(2, "Dog", NodeKind::Class, {{"iri", PV::string(kZoo + "Dog")}}),
        node(3, "rex", NodeKind::Individual,
             {{"iri", PV::string(kZoo + "rex")}, {"age", PV::integer(3)}, {"name", PV::string("Rex")},
              {"weight", PV::floating(1.0)}}),
        node(4, "Dog", NodeKind::Individual, {{"iri", PV::string(kZoo + "fido")}}),
    };
    // rex gets its type from the instanceOf edge, while fido has no such edge and gets `:Dog` from
    // its label. The `since` on the knows edge has no place in a triple, so it must turn up in
    // `skipped` while the edge itself is still written.
    const std::vector<Edge> edges = {
        edge(1, 2, 1, "subClassOf"),
        edge(2, 3, 2, "instanceOf"),
        edge(3, 3, 4, "knows", {{"since", PV::integer(2020)}}),
    };
    const auto out = run(nodes, edges);
    const std::string want =
        "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
        "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
        "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
        "@prefix : <http://example.org/zoo#> .\n"
        ":Animal a owl:Class .\n"
        ":Dog a owl:Class ;\n\trdfs:subClassOf :Animal .\n"
        ":fido a :Dog .\n"
        ":rex a :Dog ;\n\t:knows :fido ;\n\t:age 3 ;\n\t:name \"Rex\" ;\n\t:weight \"1\"^^xsd:double .\n";
    EXPECT_EQ(out.document, want);
    EXPECT_EQ(out.document.size(), 419u);
    // The written triples add up from the other counts: 2 classes + 1 subclass edge + 2 types + 1
    // edge + 3 literals = 9. The 2 individuals are not added, since an individual shows up through
    // its type triple.
    EXPECT_EQ(counts(out.report), (std::vector<std::uint64_t>{2, 1, 2, 2, 1, 3, 9}));
    EXPECT_EQ(out.report.skipped,
              std::vector<std::string>{"arista `knows` de <http://example.org/zoo#rex> → <http://example.org/zoo#fido>: "
                                       "RDF no tiene propiedades de arista, se perdieron `since`"});

    // The document reads back as the 9 triples.
    const auto doc = importer::read_document(out.document);
    // Has to be an ASSERT, because the next line reads through `doc`.
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(doc->triples.size(), 9u);
}

TEST(TurtleExport, EmptyGraphGivesEmptyDocumentAndZeros) {
    const auto out = run({}, {});
    EXPECT_EQ(out.document, "");
    EXPECT_EQ(counts(out.report), std::vector<std::uint64_t>(7, 0));
    EXPECT_TRUE(out.report.skipped.empty());
    // Nodes without any triple (an individual without "iri") also give nothing.
    EXPECT_EQ(run({node(1, "x", NodeKind::Individual)}, {}).document, "");
}

// A class without "iri" is named by the base and its percent-encoded label, and ":Dog" is resolved
// through the empty prefix. An individual without "iri" has no term: it is left out with no skip
// text, and so is its edge. An "iri" that is present but unusable (an empty blank label, one
// starting with '-', a non-string, plain text) is reported, and for class "h" the label does not
// step in as a replacement.
TEST(TurtleExport, SubjectNamingAndNodeSkipTexts) {
    const std::vector<Node> nodes = {
        node(1, "Animal kingdom", NodeKind::Class),
        node(2, "d", NodeKind::Class, {{"iri", PV::string(":Dog")}}),
        node(3, "b", NodeKind::Individual, {{"iri", PV::string("_:")}}),
        node(4, "c", NodeKind::Individual, {{"iri", PV::string("_:-bad")}}),
        node(5, "e", NodeKind::Individual, {{"iri", PV::integer(7)}}),
        node(6, "f", NodeKind::Individual),
        node(7, "g", NodeKind::Individual, {{"iri", PV::string("_:ok1")}, {"rdf_placeholder", PV::boolean(true)},
                                            {"p", PV::integer(1)}}),
        node(8, "h", NodeKind::Class, {{"iri", PV::string("not an iri")}}),
    };
    const auto out = run(nodes, {edge(1, 6, 1, "likes")});
    EXPECT_NE(out.document.find(":Animal%20kingdom a owl:Class .\n"), std::string::npos) << out.document;
    EXPECT_NE(out.document.find(":Dog a owl:Class .\n"), std::string::npos);
    // The full stop right after `1` also shows that `rdf_placeholder` itself is not written as a
    // property.
    EXPECT_NE(out.document.find("_:ok1 :p 1 .\n"), std::string::npos);  // placeholder: no type
    EXPECT_LT(out.document.find(":Dog"), out.document.find("_:ok1"));
    // Rebuilds the exact report text. The expected list follows node order, 3, 4, 5, 8, and node 6
    // is absent because a missing "iri" is no error.
    auto skip = [](std::string label, std::uint8_t n) {
        return fmt::format("nodo `{}` ({}): su `iri` no es un IRI ni un blank node válido, no se exportó", label,
                           id(n).to_string());
    };
    EXPECT_EQ(out.report.skipped, (std::vector<std::string>{skip("b", 3), skip("c", 4), skip("e", 5), skip("h", 8)}));
}

// Covers the choice of types and the fate of edges that can't be written whole. An edge whose
// target has no term is reported, but one whose source has none ("fromNowhere") leaves no text at
// all.
TEST(TurtleExport, TypesEdgesAndTheirSkipTexts) {
    const std::vector<Node> nodes = {
        node(1, "Dog", NodeKind::Class),
        node(2, "Cat", NodeKind::Class),
        node(3, "Dog", NodeKind::Individual, {{"iri", PV::string(kZoo + "a")}}),  // typed by its label
        node(4, "Emu", NodeKind::Individual, {{"iri", PV::string(kZoo + "b")}}),  // by base + label
        node(5, "Dog", NodeKind::Individual, {{"iri", PV::string(kZoo + "c")}}),
        node(6, "z", NodeKind::Individual),  // no term
    };
    const std::vector<Edge> edges = {
        edge(1, 5, 2, "instanceOf"), edge(2, 5, 1, "instanceOf"), edge(3, 5, 1, "instanceOf"),
        edge(4, 1, 3, "subClassOf"),  // class to individual: an ordinary edge
        edge(5, 3, 6, "likes"),
        edge(6, 3, 4, "bad", {{"iri", PV::string("no iri")}}),
        edge(7, 3, 4, "r", {{"iri", PV::string("http://o/r")}, {"w", PV::null()}, {"a", PV::integer(1)}}),
        edge(8, 3, 4, "r", {{"iri", PV::string("http://o/r")}}),
        edge(9, 6, 3, "fromNowhere"),
    };
    const auto out = run(nodes, edges);
    // With an individual as its target, subClassOf becomes a plain predicate under the base, not
    // `rdfs:subClassOf`, and the subclass count stays 0.
    EXPECT_NE(out.document.find(":Dog a owl:Class ;\n\t:subClassOf :a .\n"), std::string::npos) << out.document;
    // Edges 7 and 8 carry the same "iri", so they give one and the same triple, which appears once
    // here.
    EXPECT_NE(out.document.find(":a a :Dog ;\n\t<http://o/r> :b .\n"), std::string::npos) << out.document;
    EXPECT_NE(out.document.find(":b a :Emu .\n"), std::string::npos);
    // The label's class first, then the others in text order; duplicates merged.
    EXPECT_NE(out.document.find(":c a :Dog , :Cat .\n"), std::string::npos);
    // Here the parts add up to one more than the total: 2 classes + 4 types + 3 edges = 9, but 8
    // triples are written. Both `r` edges are counted as edges while their common triple is
    // written once. Node 6 has no term and is not among the 3 individuals.
    EXPECT_EQ(counts(out.report), (std::vector<std::uint64_t>{2, 0, 3, 4, 3, 0, 8}));
    const std::string a = "<" + kZoo + "a>";
    // Texts follow edge order. Lost property names are listed in text order, a null value such as
    // `w` counts as lost too, and the edge's own "iri" is not listed because it was used as the
    // predicate.
    EXPECT_EQ(out.report.skipped,
              (std::vector<std::string>{
                  fmt::format("arista `likes` de {} → nodo sin `iri` ({}): fuera del export", a, id(6).to_string()),
                  fmt::format("arista `bad` de {}: su `iri` no es un IRI válido, no se exportó", a),
                  fmt::format("arista `r` de {} → <{}b>: RDF no tiene propiedades de arista, se perdieron `a`, `w`", a,
                              kZoo),
              }));
}

// One property for each kind of value. A list gives one triple per element, so `l` still writes -4
// while its nested list and its null are each reported; an empty list writes nothing and is
// reported as well.
TEST(TurtleExport, ValuesToLiteralsAndReasons) {
    const std::vector<Node> nodes = {node(
        1, "x", NodeKind::Individual,
        {{"iri", PV::string("_:x")},
         {"b", PV::boolean(false)},
         {"f", PV::floating(0.1)},
         {"g", PV::floating(1e21)},
         {"h", PV::floating(NAN)},
         {"l", PV::list({PV::integer(-4), PV::list({}), PV::null()})},
         {"m", PV::list({})},
         {"n", PV::bytes({1})},
         {"o", PV::object({})},
         {"rdfs_comment", PV::string("q\"\\\n\t\x01\x7f\xef\xbf\xbe é")},
         {"rdfs_label", PV::string("L")},
         {"sp ace", PV::integer(1)}})};
    const auto out = run(nodes, {}, "http://e/");
    const std::string want =
        "_:x a :x ;\n\t:b false ;\n\t:f \"0.1\"^^xsd:double ;\n\t:g \"1000000000000000000000\"^^xsd:double ;\n"
        "\t:l -4 ;\n\trdfs:comment \"q\\\"\\\\\\n\\t\\u0001\\u007F\\uFFFE é\" ;\n\trdfs:label \"L\" ;\n"
        "\t:sp%20ace 1 .\n";
    EXPECT_NE(out.document.find(want), std::string::npos) << out.document;
    EXPECT_EQ(out.report.skipped, (std::vector<std::string>{
                                      "_:x `h`: NaN/∞ no tienen forma en xsd:double",
                                      "_:x `l`: lista anidada: solo listas planas se escriben (un triple por elemento)",
                                      "_:x `l`: Null no tiene forma en RDF (se omite el triple)",
                                      "_:x `m`: lista vacía, no hay triple que escribir",
                                      "_:x `n`: Bytes no tiene representación en este puente",
                                      "_:x `o`: Object no tiene representación en este puente",
                                  }));
    // The seven are `b`, `f`, `g`, the -4 of `l`, the comment, the label and `sp ace`.
    EXPECT_EQ(out.report.literals, 7u);
}

// Calls the writer directly, with terms that the graph export need not produce. The first field of
// a subject tells a blank node (true) from an IRI (false).
TEST(TurtleExport, PrefixedNamesEscapeOrFallBackToFullIris) {
    const std::vector<exporter::ExportTriple> triples = {
        {{false, "http://e/a"}, "http://e/p", {exporter::ObjectTerm::Kind::Iri, "http://e/-x.y.", {}}},
        {{false, "http://e/a"}, "http://e/p", {exporter::ObjectTerm::Kind::Iri, "http://e/", {}}},
        {{false, "http://e/a"}, "http://e/p", {exporter::ObjectTerm::Kind::Iri, "http://e/a%zz", {}}},
        {{false, "http://e/a"}, "http://e/q", {exporter::ObjectTerm::Kind::Iri, "http://e/a\xc3\x97", {}}},
        {{false, "http://e/a"}, "http://e/q", {exporter::ObjectTerm::Kind::Literal, "1e5", std::string(kXsdNamespace) + "double"}},
        {{false, "http://e/a"}, "http://e/q", {exporter::ObjectTerm::Kind::Literal, "1.5", std::string(kXsdNamespace) + "integer"}},
        {{true, "b"}, "http://e/q", {exporter::ObjectTerm::Kind::Literal, "x", "http://other/t"}},
    };
    // A leading '-', a final '.' and a '%' without two hex digits after it are escaped, while the
    // inner dot is not. The character × can't stand in a local name even escaped, so that IRI is
    // written in full. A literal is left bare if its text fits its datatype: 1e5 is a double, but
    // 1.5 is no integer and stays quoted. The prefix `bad` is missing from the header because
    // "nope" is no usable namespace.
    const auto doc = exporter::write_turtle(triples, {{"e", "http://e/"}, {"bad", "nope"}, {"xsd", std::string(kXsdNamespace)}});
    EXPECT_EQ(doc,
              "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n@prefix e: <http://e/> .\n"
              "e:a e:p e:\\-x.y\\. , e: , e:a\\%zz ;\n\te:q <http://e/a\xc3\x97> , 1e5 , \"1.5\"^^xsd:integer .\n"
              "_:b e:q \"x\"^^<http://other/t> .\n");
    // A space and '/' are percent-encoded, but é and '~' pass through unchanged.
    EXPECT_EQ(exporter::encode_local("a b/é~"), "a%20b%2Fé~");
}

// Among the prefixes that can write an IRI the longest namespace wins, and of two names for one
// namespace the first by name; many prefixes cost each IRI no more than a few tries (a scan of
// all of them once made 40,000 prefixes used once each take 8 s).
TEST(TurtleExport, ThePrefixOfTheLongestNamespaceWritesAnIriHoweverManyThereAre) {
    using exporter::ObjectTerm;
    const std::vector<exporter::ExportTriple> nested = {
        {{false, "http://e/x/a"}, "http://e/p", {ObjectTerm::Kind::Iri, "http://e/xa", {}}},
        {{false, "http://e/x/a"}, "http://e/x/p", {ObjectTerm::Kind::Iri, "http://other/a", {}}},
    };
    EXPECT_EQ(exporter::write_turtle(nested, {{"e", "http://e/"}, {"x2", "http://e/x/"}, {"x1", "http://e/x/"}}),
              "@prefix x1: <http://e/x/> .\n@prefix x2: <http://e/x/> .\n@prefix e: <http://e/> .\n"
              "x1:a e:p e:xa ;\n\tx1:p <http://other/a> .\n");

    constexpr int kPrefixes = 40'000;
    std::map<std::string, std::string> prefixes;
    std::vector<exporter::ExportTriple> triples;
    for (int i = 0; i < kPrefixes; ++i) {
        const std::string ns = fmt::format("http://example.org/ns{}/", i);
        prefixes.emplace(fmt::format("p{}", i), ns);
        triples.push_back({{false, ns + "a"}, ns + "b", {ObjectTerm::Kind::Iri, ns + "c", {}}});
    }
    // The counter belongs to the thread and keeps growing across calls, so the difference is what
    // this one export cost.
    const std::uint64_t before = exporter::prefix_candidates_on_this_thread();
    const std::string doc = exporter::write_turtle(triples, prefixes);
    const std::uint64_t tries = exporter::prefix_candidates_on_this_thread() - before;
    EXPECT_NE(doc.find("\np0:a p0:b p0:c .\n"), std::string::npos);
    EXPECT_NE(doc.find("\np39999:a p39999:b p39999:c .\n"), std::string::npos);
    // Three IRIs a triple; namespaces of five lengths ("ns0/" to "ns39999/"), one prefix each.
    EXPECT_LE(tries, std::uint64_t{3} * kPrefixes * (5 + 1)) << tries << " tries";
}

}  // namespace
}  // namespace vetchdb::rdf_owl

namespace vetchdb::rdf_owl {
namespace {

// Random graphs with awkward labels, names and texts: every exported document reads back, with
// as many triples as the report counts, every stored string of a named subject comes back
// unchanged, and every subject is a blank node or lies under the base.
TEST(TurtleExport, RandomGraphsReadBackExactly) {
    // The fixed seed lets a failing round come back when the same build runs again.
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"a", "Z", "0", "-", ".", "_", "~", " ", "%", "%41", ":", "/", "#",
                                             "?", "é", "\xc3\x97", "\"", "\\", "\n", "\t", "\x01", "'", "(", "@"};
    // `max_len` counts pieces, not bytes, and the result may be empty: text(4) can reach 12 bytes
    // when "%41" is drawn four times.
    auto text = [&](std::size_t max_len) {
        std::string s;
        const std::size_t n = rng() % (max_len + 1);
        for (std::size_t k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<Node> nodes;
        std::multiset<std::string> strings;
        const std::size_t n = 1 + rng() % 6;
        for (std::size_t i = 0; i < n; ++i) {
            Node nd = node(static_cast<std::uint8_t>(i + 1), text(4), rng() % 3 == 0 ? NodeKind::Class : NodeKind::Individual);
            // Half of the nodes get an "iri": either a name under the base, or a blank label made
            // unique by the node's index.
            if (rng() % 2 == 0) nd.properties["iri"] = PV::string(rng() % 2 ? ":" + text(3) : "_:n" + std::to_string(i));
            // Classes and nodes with such an "iri" always have a subject term.
            const bool has_term = nd.kind == NodeKind::Class || nd.properties.contains("iri");
            for (int k = 0; k < 2; ++k) {
                const std::string name = "p" + text(2);
                const std::string value = text(6);
                // If both names come out equal, emplace keeps the first value and returns false,
                // so the second must not be expected back. Values of nodes without a term are not
                // expected either.
                if (nd.properties.emplace(name, PV::string(value)).second && has_term) strings.insert(value);
            }
            nodes.push_back(std::move(nd));
        }
        std::vector<Edge> edges;
        for (std::size_t k = 0; k < n; ++k) {
            // Both ends are drawn from 1 to n, so they exist in the graph, but an edge may loop
            // back to its node or start at one without a term.
            edges.push_back(edge(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(1 + rng() % n),
                                 static_cast<std::uint8_t>(1 + rng() % n), rng() % 4 == 0 ? "instanceOf" : "e" + text(2)));
        }
        const auto out = run(nodes, edges, "http://e.org/x#");
        const auto doc = importer::read_document(out.document);
        ASSERT_TRUE(doc.has_value()) << doc.error().message() << "\n" << out.document;
        ASSERT_EQ(doc->triples.size(), out.report.triples_written) << out.document;
        std::multiset<std::string> read_strings;
        for (const auto& t : doc->triples) {
            // An empty datatype marks a plain string, the one kind of property value stored here
            // apart from "iri", which names the subject and does not come back as a literal.
            if (t.object.is_literal() && t.object.datatype.empty()) read_strings.insert(t.object.value);
            EXPECT_TRUE(t.subject.is_blank() || t.subject.value.starts_with("http://e.org/x#")) << t.subject.value;
        }
        // Multisets make repeats count: a value held by two properties has to be read back twice.
        EXPECT_EQ(read_strings, strings) << out.document;
    }
}

}  // namespace
}  // namespace vetchdb::rdf_owl
