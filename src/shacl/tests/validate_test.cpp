// SHACL evaluator: each component's test and exact message, the first failing value, node
// references (display value, blank test, class membership with and without a taxonomy), and
// the invalid-pattern warning.
#include <gtest/gtest.h>

#include "shacl/validate.hpp"

namespace vetchdb::shacl {
namespace {

using PV = PropertyValue;

// The parts of a violation that differ from case to case; run checks the component and path
// itself. Severity defaults to Violation, so a table row names it only when a Warning is expected.
struct Outcome {
    std::string message;
    std::optional<PV> value;
    ShaclSeverity severity = ShaclSeverity::Violation;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Wraps the constraint in a one-element list, so at most one Outcome comes back and an empty
// result means the values passed. The path "p" is a fixed marker that must reach each violation
// unchanged. The context is passed by reference, so nodes and compiled patterns carry over from
// one call to the next.
std::vector<Outcome> run(const ShapeConstraint& c, std::vector<ValueNode> values, ValidationContext& ctx) {
    std::vector<Outcome> out;
    for (auto& v : validate({c}, values, Uuid{}, std::string("p"), ctx)) {
        EXPECT_EQ(v.constraint, component_name(c));
        EXPECT_EQ(v.path, std::optional<std::string>("p"));
        out.push_back({v.message, v.value, v.severity});
    }
    return out;
}

// Stores the node under its own id, which the returned Uuid then refers to. With no iri the
// property is left out, and the evaluator would show the node by its id instead.
Uuid add_node(ValidationContext& ctx, std::string label, std::optional<std::string> iri) {
    Node n{Uuid::new_v4(), std::move(label), {}, NodeKind::Individual};
    if (iri) n.properties.emplace("iri", PV::string(*iri));
    ctx.nodes.emplace(n.id, n);
    return n.id;
}

// The cases share one context: the ids held in their value lists resolve only because both nodes
// were added to it first.
TEST(ShaclValidate, MessageTable) {
    ValidationContext ctx;
    const Uuid dog = add_node(ctx, "Dog", "http://example.org/rex");
    // Only the "_:" prefix sets this node apart from the dog, since both carry the same label. It
    // therefore fails sh:IRI but passes BlankNodeOrLiteral.
    const Uuid blank = add_node(ctx, "Dog", "_:b1");
    const PV nan = PV::floating(std::nan(""));
    struct Case {
        ShapeConstraint c;
        std::vector<ValueNode> values;
        std::vector<Outcome> want;
    };
    // An empty expected list means the values conform. In the minInclusive 18 case, 20 passes, "x"
    // is not a number and is reported, and 10 is never reached. "añ" takes three bytes in UTF-8
    // but counts as two characters, so it is too short for minLength 3 and fits maxLength 2.
    const std::vector<Case> cases = {
        {constraint::MaxCount{2}, {PV::string("a"), PV::string("b"), PV::string("c")},
         {{"sh:maxCount 2: se encontraron 3 valor(es), maximo permitido 2", std::nullopt}}},
        {constraint::MinCount{1}, {}, {{"sh:minCount 1: se encontraron 0 valor(es), se requieren al menos 1", std::nullopt}}},
        {constraint::MinCount{1}, {dog}, {}},
        {constraint::MinInclusive{18}, {PV::integer(20), PV::string("x"), PV::integer(10)},
         {{"sh:minInclusive 18: valor fuera de rango", PV::string("x")}}},
        {constraint::MaxExclusive{2.5}, {PV::floating(2.5)}, {{"sh:maxExclusive 2.5: valor fuera de rango", PV::floating(2.5)}}},
        {constraint::MinExclusive{1e6}, {PV::integer(1000001)}, {}},
        {constraint::Datatype{DatatypeKind::Float}, {PV::integer(1)},
         {{"sh:datatype Float: el valor no cumple el tipo requerido", PV::integer(1)}}},
        {constraint::Datatype{DatatypeKind::Float}, {PV::floating(1)}, {}},
        {constraint::Datatype{DatatypeKind::Str}, {dog},
         {{"sh:datatype Str: el valor no cumple el tipo requerido", PV::string("http://example.org/rex")}}},
        {constraint::MinLength{3}, {PV::string("añ")}, {{"sh:minLength 3: cadena demasiado corta", PV::string("añ")}}},
        {constraint::MinLength{3}, {PV::integer(1)}, {}},
        {constraint::MaxLength{2}, {PV::string("añ"), PV::string("abc")},
         {{"sh:maxLength 2: cadena demasiado larga", PV::string("abc")}}},
        {constraint::Pattern{"^a"}, {PV::string("ba")},
         {{"sh:pattern '^a': valor no coincide con el patron", PV::string("ba")}}},
        {constraint::Pattern{"a"}, {PV::string("ba")}, {}},
        {constraint::Pattern{"a"}, {PV::integer(1)}, {{"sh:pattern 'a': valor no coincide con el patron", PV::integer(1)}}},
        {constraint::Pattern{"("}, {PV::string("a")},
         {{"sh:pattern: patron regex invalido '(': missing ): (", std::nullopt, ShaclSeverity::Warning}}},
        {constraint::In{{PV::string("a"), PV::integer(1)}}, {PV::string("a"), PV::floating(1)},
         {{"sh:in: el valor no esta en la lista de valores permitidos", PV::floating(1)}}},
        {constraint::In{{}}, {PV::string("a")}, {{"sh:in: el valor no esta en la lista de valores permitidos", PV::string("a")}}},
        {constraint::In{{}}, {}, {}},
        {constraint::HasValue{PV::string("http://example.org/rex")}, {PV::integer(1), dog}, {}},
        {constraint::HasValue{PV::integer(3)}, {}, {{"sh:hasValue: valor requerido no encontrado", PV::integer(3)}}},
        {constraint::NodeKind{NodeKindTest::Iri}, {blank},
         {{"sh:nodeKind sh:IRI: el valor no es de ese kind", PV::string("_:b1")}}},
        {constraint::NodeKind{NodeKindTest::Iri}, {PV::string("x")},
         {{"sh:nodeKind sh:IRI: el valor no es de ese kind", PV::string("x")}}},
        {constraint::NodeKind{NodeKindTest::BlankNodeOrLiteral}, {blank, PV::integer(1)}, {}},
        {constraint::Class{"http://example.org/Dog"}, {dog}, {}},
        {constraint::Class{"http://example.org/Cat"}, {dog},
         {{"sh:class http://example.org/Cat: el valor no es instancia de la clase", PV::string("http://example.org/rex")}}},
    };
    // Comparing whole vectors also checks the number of results, so an extra violation fails the
    // case too. The component name is streamed because the loop gives no other hint of which row
    // failed.
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.c, c.values, ctx), c.want) << component_name(c.c);
    }
    // NaN is out of every range (and equals nothing, so only the message is compared).
    const auto nan_result = run(constraint::MaxInclusive{5}, {nan}, ctx);
    // This must stop the test on a wrong size, because the next line indexes the first element.
    ASSERT_EQ(nan_result.size(), 1u);
    EXPECT_EQ(nan_result[0].message, "sh:maxInclusive 5: valor fuera de rango");
}

// The id is never added to the context. The display value falls back to the id text, the blank
// test says no, and the class test fails before there is a label to compare.
TEST(ShaclValidate, UnknownNodeShowsItsIdAndFailsClass) {
    ValidationContext ctx;
    const Uuid ghost = Uuid::new_v4();
    EXPECT_EQ(node_display_value(ctx, ghost), PV::string(ghost.to_string()));
    EXPECT_FALSE(is_blank_node(ctx, ghost));
    EXPECT_EQ(run(constraint::Class{"http://example.org/Dog"}, {ghost}, ctx).size(), 1u);
}

// Rex is labelled "Dog", which differs from the local name "Animal", so his pass can only come
// from the subclass link. Tom's label "Cat" is not registered in the taxonomy and is rejected.
TEST(ShaclValidate, ClassMembershipFollowsTheTaxonomy) {
    ValidationContext ctx;
    const Uuid animal = Uuid::new_v4();
    const Uuid dog_class = Uuid::new_v4();
    TaxonomyIndex tax;
    tax.register_class(animal, "Animal");
    tax.set_class_iri(animal, "http://example.org/Animal");
    tax.register_class(dog_class, "Dog");
    ASSERT_TRUE(tax.add_subclass(animal, dog_class));
    // The taxonomy is complete before it is moved into the context; the local object is not used
    // afterwards.
    ctx.taxonomy = std::move(tax);
    const Uuid rex = add_node(ctx, "Dog", "http://example.org/rex");
    const Uuid tom = add_node(ctx, "Cat", "http://example.org/tom");
    EXPECT_TRUE(run(constraint::Class{"http://example.org/Animal"}, {rex}, ctx).empty());
    EXPECT_EQ(run(constraint::Class{"http://example.org/Animal"}, {tom}, ctx).size(), 1u);
}

// The single value "a" breaks all three constraints: one value is fewer than two, "(" does not
// compile, and a String is not an Int. The Warning in the middle must neither stop the later check
// nor change the order.
TEST(ShaclValidate, EveryFailingConstraintReportsInOrder) {
    ValidationContext ctx;
    const std::vector<ShapeConstraint> cs = {constraint::MinCount{2}, constraint::Pattern{"("}, constraint::Datatype{DatatypeKind::Int}};
    const auto v = validate(cs, {PV::string("a")}, Uuid{}, std::nullopt, ctx);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].constraint, "sh:MinCountConstraintComponent");
    EXPECT_EQ(v[1].severity, ShaclSeverity::Warning);
    EXPECT_EQ(v[2].constraint, "sh:DatatypeConstraintComponent");
    // An absent path must stay absent and not turn into an empty string.
    EXPECT_FALSE(v[2].path);
    // The cached invalid pattern still warns on the next evaluation.
    EXPECT_EQ(validate({constraint::Pattern{"("}}, {}, Uuid{}, std::nullopt, ctx).size(), 1u);
}

}  // namespace
}  // namespace vetchdb::shacl
