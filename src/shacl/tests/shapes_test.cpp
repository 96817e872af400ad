// SHACL shapes reader: which subjects are node shapes, the compiled parameters and the exact
// `ignored` and `warnings` entries, composite and repeated paths, list walks, counts.
#include <gtest/gtest.h>

#include "shacl/shapes.hpp"

namespace vetchdb::shacl {
namespace {

const std::string kHead =
    "@prefix sh: <http://www.w3.org/ns/shacl#> .\n@prefix ex: <http://example.org/> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n@prefix : <http://example.org/> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n";

// Prepends the prefixes, so bodies use the short names directly. A parse error is recorded as a
// non-fatal failure, since gtest's ASSERT macros need a void function, and an empty graph comes
// back; callers therefore check sizes before indexing where the count is in question. The streamed
// r.error() is evaluated only when the expectation fails.
ShapesGraph read(const std::string& body) {
    auto r = read_shapes(kHead + body);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : ShapesGraph{};
}

// One property shape ex:S / ex:p with `param object`.
ShapesGraph one_param(const std::string& param, const std::string& object) {
    // `object` is pasted in as raw Turtle before the closing dot. It may therefore end the ex:p
    // statement itself and add more triples, provided its last statement is left without a dot;
    // the cyclic list test relies on this.
    return read("ex:S a sh:NodeShape ; sh:targetClass ex:C ; sh:property ex:p .\nex:p sh:path ex:age ; " + param + " " +
                object + " .\n");
}

// Each row sets either `want` or `ignored`: a parameter compiles into one constraint and leaves no
// entry, or compiles into nothing and leaves exactly one entry.
TEST(ShaclShapes, ParametersCompileOrLeaveTheirEntry) {
    struct Case {
        std::string param, object;
        std::optional<ShapeConstraint> want;
        std::string ignored;  // the one entry expected when nothing compiles
    };
    // A format pattern whose `{}` takes the rejected term in N-Triples form, so a literal appears
    // with its quotes and an IRI in full between angle brackets, not as ex:three.
    const std::string unusable_int = "ex:S sh:property ex:p: sh:minCount espera un entero, no `{}`; se ignora";
    // fmt::runtime is needed because the pattern arrives as a function argument and cannot be
    // checked at compile time.
    auto entry = [](std::string_view pattern, std::string_view term) { return fmt::format(fmt::runtime(pattern), term); };
    // Counts accept a sign but no negative value or decimal point: "+3" gives 3, while "-1" and
    // "3.0" are rejected. Numeric bounds take exponents, so "1e3" gives 1000. The misspelt
    // sh:minCuont shows that an unknown term in the SHACL namespace is reported and not dropped
    // silently.
    const std::vector<Case> cases = {
        {"sh:minCount", "\"+3\"", constraint::MinCount{3}, ""},
        {"sh:minCount", "\"-1\"", std::nullopt, entry(unusable_int, "\"-1\"")},
        {"sh:minCount", "\"3.0\"", std::nullopt, entry(unusable_int, "\"3.0\"")},
        {"sh:minCount", "\"\"", std::nullopt, entry(unusable_int, "\"\"")},
        {"sh:minCount", "ex:three", std::nullopt, entry(unusable_int, "<http://example.org/three>")},
        {"sh:maxInclusive", "\"1e3\"", constraint::MaxInclusive{1000.0}, ""},
        {"sh:maxInclusive", "\"abc\"", std::nullopt,
         "ex:S sh:property ex:p: sh:maxInclusive espera un número, no `\"abc\"`; se ignora"},
        {"sh:datatype", "xsd:decimal", constraint::Datatype{DatatypeKind::Float}, ""},
        {"sh:nodeKind", "sh:Literal", constraint::NodeKind{NodeKindTest::Literal}, ""},
        {"sh:nodeKind", "sh:Thing", std::nullopt,
         "ex:S sh:property ex:p: sh:nodeKind espera sh:IRI, sh:BlankNode, sh:Literal o sus combinaciones, no "
         "`<http://www.w3.org/ns/shacl#Thing>`; se ignora"},
        {"sh:flags", "\"i\"", std::nullopt,
         "ex:S sh:property ex:p: sh:flags no se comprueba — sh:flags no se aplica al patrón (la regex se compila tal "
         "cual)"},
        {"sh:severity", "sh:Warning", std::nullopt,
         "ex:S sh:property ex:p: sh:severity no se comprueba — sh:severity / sh:message / sh:deactivated: issue #100"},
        {"sh:minCuont", "1", std::nullopt,
         "ex:S sh:property ex:p: sh:minCuont no se comprueba — término desconocido para este validador"},
    };
    for (const auto& c : cases) {
        const auto g = one_param(c.param, c.object);
        ASSERT_EQ(g.node_shapes.size(), 1u);
        ASSERT_EQ(g.node_shapes[0].property_shapes.size(), 1u);
        const auto& got = g.node_shapes[0].property_shapes[0].constraints;
        if (c.want) {
            ASSERT_EQ(got.size(), 1u) << c.param << " " << c.object;
            // The constraint structs define no equality, so this compares only which alternative
            // is held, not its parameter. The values are checked separately after the loop.
            EXPECT_EQ(got[0].index(), c.want->index());
            EXPECT_EQ(component_name(got[0]), component_name(*c.want));
            EXPECT_TRUE(g.ignored.empty()) << g.ignored[0];
        } else {
            EXPECT_TRUE(got.empty()) << c.param << " " << c.object;
            EXPECT_EQ(g.ignored, std::vector<std::string>{c.ignored});
        }
        // The graph's counter covers compiled constraints only, so it must be 0 for rows that end
        // in `ignored`.
        EXPECT_EQ(g.constraints, got.size());
    }
    EXPECT_EQ(std::get<constraint::MinCount>(one_param("sh:minCount", "\"+3\"").node_shapes[0].property_shapes[0].constraints[0]).n, 3u);
    EXPECT_EQ(std::get<constraint::MaxInclusive>(one_param("sh:maxInclusive", "\"1e3\"").node_shapes[0].property_shapes[0].constraints[0]).bound, 1000.0);
}

TEST(ShaclShapes, DatatypesCheckedAsTextWarnOnce) {
    const auto text = one_param("sh:datatype", "xsd:dateTime");
    EXPECT_EQ(text.warnings, std::vector<std::string>{"ex:S sh:property ex:p: sh:datatype xsd:dateTime se comprueba como "
                                                      "texto (el importer guarda ese datatype como texto)"});
    EXPECT_TRUE(one_param("sh:datatype", "xsd:string").warnings.empty());
    EXPECT_EQ(datatype_kind("http://www.w3.org/2001/XMLSchema#unsignedShort"), DatatypeKind::Int);
    EXPECT_EQ(datatype_kind("http://www.w3.org/2001/XMLSchema#base64Binary"), DatatypeKind::Bytes);
    // The final "int" does not count in a foreign namespace, so this IRI falls back to text,
    // whereas the bare name on the next line is accepted as the XSD one.
    EXPECT_EQ(datatype_kind("http://example.org/a/very/long/iri/int"), DatatypeKind::Str);
    EXPECT_EQ(datatype_kind("int"), DatatypeKind::Int);
}

// An IRI member is skipped with an entry of its own, and the literals around it stay in list
// order.
TEST(ShaclShapes, InKeepsLiteralsAndEndsOnACycle) {
    const auto g = one_param("sh:in", "( ex:a \"b\" 3 )");
    const auto& in = std::get<constraint::In>(g.node_shapes[0].property_shapes[0].constraints[0]);
    EXPECT_EQ(in.members, (std::vector<PropertyValue>{PropertyValue::string("b"), PropertyValue::integer(3)}));
    EXPECT_EQ(g.ignored, std::vector<std::string>{"ex:S sh:property ex:p: sh:in con el IRI `<http://example.org/a>`: "
                                                  "solo se comparan literales, ese miembro se ignora"});
    // The walk takes "x" from ex:l1 and "y" from ex:l2, then stops on meeting ex:l1 again, so
    // neither member is repeated.
    const auto cyclic = one_param("sh:in", "ex:l1 .\nex:l1 rdf:first \"x\" ; rdf:rest ex:l2 .\n"
                                           "ex:l2 rdf:first \"y\" ; rdf:rest ex:l1");
    const auto& members = std::get<constraint::In>(cyclic.node_shapes[0].property_shapes[0].constraints[0]).members;
    EXPECT_EQ(members, (std::vector<PropertyValue>{PropertyValue::string("x"), PropertyValue::string("y")}));
    // An empty list still compiles into an In constraint with no members; it is not dropped.
    EXPECT_TRUE(std::get<constraint::In>(one_param("sh:in", "()").node_shapes[0].property_shapes[0].constraints[0]).members.empty());
}

// ex:T is a node shape through its target alone, without a type. ex:shared is declared as a node
// shape, but being referenced through sh:property makes it a property shape only.
TEST(ShaclShapes, PathsAndPropertyShapeReferences) {
    const auto g = read(
        "ex:S a sh:NodeShape ; sh:targetClass ex:C ; sh:path ex:x ; sh:property ex:comp, ex:two, ex:shared, ex:none .\n"
        "ex:T sh:targetNode ex:n ; sh:property ex:shared ; sh:name \"first\" ; sh:name \"second\" ; ex:note 1 .\n"
        "ex:comp sh:path ex:age ; sh:minCount 1 ; sh:path [ sh:inversePath ex:p ] ; sh:maxCount 1 .\n"
        "ex:two sh:path ex:a ; sh:path ex:b ; sh:minCount 1 .\n"
        "ex:shared a sh:NodeShape ; sh:targetClass ex:D ; sh:path ex:s ; sh:maxCount 2 ; sh:datatype xsd:int .\n"
        "ex:none sh:minCount 1 .\n"
        "ex:P a sh:PropertyShape ; sh:path ex:q .\n");
    ASSERT_EQ(g.node_shapes.size(), 2u);  // ex:shared is a property shape only; ex:P is nothing
    EXPECT_EQ(g.shapes, 2u);
    EXPECT_EQ(g.property_shapes, 3u);     // two, shared, shared
    // ex:two gives 1 and ex:shared gives 2 for each of its two referrers. The constraints of the
    // discarded ex:comp and ex:none are not counted.
    EXPECT_EQ(g.constraints, 1u + 2u + 2u);
    const auto& s = g.node_shapes[0];
    // Of the four references, ex:comp falls because one of its paths is composite, even though the
    // other is a plain IRI, and ex:none because it has no path. With two plain paths, ex:two keeps
    // the last.
    ASSERT_EQ(s.property_shapes.size(), 2u);
    EXPECT_EQ(s.property_shapes[0].path, "b");
    EXPECT_EQ(s.targets, (std::vector<ShapeTarget>{{ShapeTarget::Kind::Class, "C"}}));
    EXPECT_EQ(g.node_shapes[1].name, "second");
    EXPECT_EQ(g.node_shapes[1].targets, (std::vector<ShapeTarget>{{ShapeTarget::Kind::Node, "http://example.org/n"}}));
    // The order matters here: entries follow the shapes and their references in turn. ex:shared is
    // compiled anew for each referrer, so its sh:targetClass entry appears under both ex:S and
    // ex:T.
    EXPECT_EQ(g.ignored, (std::vector<std::string>{
                             "ex:S: sh:path no se comprueba — término desconocido para este validador",
                             "ex:S sh:property ex:comp: sh:path compuesto (secuencia, inverso, alternativa o cierre) no "
                             "soportado: issue #101; la property shape se descarta",
                             "ex:S sh:property ex:shared: sh:targetClass no se comprueba — término desconocido para este "
                             "validador",
                             "ex:S sh:property ex:none: sin sh:path; la property shape se descarta",
                             "ex:T sh:property ex:shared: sh:targetClass no se comprueba — término desconocido para este "
                             "validador",
                             "ex:T: predicado ex:note fuera del vocabulario SHACL, ignorado",
                         }));
}

TEST(ShaclShapes, DisplayFormsAndSyntaxErrors) {
    const std::map<std::string, std::string> prefixes = {{"a", "http://x.org/"}, {"b", "http://x.org/"}, {"c", "http://x.org/k/"}};
    // All three prefixes match; `c` wins by length. The next line leaves only the tie between `a`
    // and `b`, which goes to `b`.
    EXPECT_EQ(display_iri("http://x.org/k/v", prefixes), "c:v");
    EXPECT_EQ(display_iri("http://x.org/v", prefixes), "b:v");
    EXPECT_EQ(display_iri("http://www.w3.org/ns/shacl#in", prefixes), "sh:in");
    EXPECT_EQ(display_iri("_:b0", prefixes), "_:b0");
    EXPECT_EQ(display_iri("urn:x", prefixes), "<urn:x>");
    // A language tag replaces the datatype suffix, and the quote and newline come out as escapes.
    EXPECT_EQ(ntriples_term({importer::Term::Kind::Literal, "a\"b\n", "", "es"}), "\"a\\\"b\\n\"@es");
    EXPECT_EQ(ntriples_term({importer::Term::Kind::Literal, "3", std::string(importer::kXsd) + "integer", ""}),
              "\"3\"^^<http://www.w3.org/2001/XMLSchema#integer>");

    // A document without shapes is a valid result with an empty graph, not an error.
    const auto none = read("ex:x ex:y ex:z .\n");
    EXPECT_TRUE(none.node_shapes.empty());
    EXPECT_TRUE(none.warnings.empty());
    // The `ex` prefix is never declared, so reading fails where ex:S is used, on the third line;
    // the blank second line counts.
    auto bad = read_shapes("@prefix sh: <http://www.w3.org/ns/shacl#> .\n\nex:S a sh:NodeShape .\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), DbErrorKind::RdfParse);
    EXPECT_NE(bad.error().to_string().find("Turtle syntax error at line 3 column"), std::string::npos);
}

}  // namespace
}  // namespace vetchdb::shacl
