// The syntax-tree builder: statement debugging texts for every statement kind, every builder
// message reachable from text, literal conversion, patterns (directions, quantifiers, maps),
// operator folding in both expression ladders, path programs and clause payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/vtql/parser/builder.hpp"
#include "query/vtql/parser/vtql_parser.hpp"

namespace {

namespace parser = vetchdb::query::vtql::parser;
using parser::Expression;

// The debugging text of the built statement, or the error's display text.
std::string ast(std::string_view text) {
    // A failed parse gives its message back as an ordinary string, so a case that should have
    // built shows the parser's complaint in the comparison and no tree is read from an empty
    // result.
    auto built = parser::parse_statement(text);
    if (!built) return built.error().to_string();
    return built->debug_text();
}

// The error's display text of a statement that must fail to build.
std::string build_error(std::string_view text) {
    auto built = parser::parse_statement(text);
    // The "built: " prefix keeps a wrongly accepted statement from ever matching an expected error
    // text, and the tree after it shows what was accepted.
    if (built) return "built: " + built->debug_text();
    return built.error().to_string();
}

// The first projection of «find <expression> from (n)» as debugging text.
std::string query_expr(std::string_view expression) {
    // The expression is pasted into a real statement, so it goes through the query grammar:
    // "n.age" is parsed as "find n.age from (n)". Text that would end the projection early changes
    // the statement around it.
    auto built = parser::parse_statement("find " + std::string(expression) + " from (n)");
    if (!built) return built.error().to_string();
    // The pointer is used unchecked because the fixed "find" prefix makes the statement a Query. A
    // prefix such as "explain" would build a different statement kind and break this.
    const auto* query = built->as<parser::Query>();
    // Only the first projection is read, so "a, b" would test a alone. A bare "*" cannot be
    // passed: it builds a Wildcard projection, and std::get throws on the wrong alternative.
    return std::get<parser::ProjectionExpression>(query->find.projections.at(0)).expr.debug_text();
}

// The counterpart of query_expr for path programs. The text is parsed by itself with no statement
// around it, so the same input can be run through both grammars and compared.
std::string vm_expr(std::string_view text) {
    auto built = parser::parse_vm_expression(text);
    if (!built) return built.error().to_string();
    return built->debug_text();
}

// The find and from parts of a Query's debugging text, kept apart from the export field because
// export is printed first although it is written last in the statement. The fragment carries no
// trailing comma; each user adds its own.
const std::string kStarFromN =
    "find: FindClause { projections: [Wildcard], distinct: false }, from: FromClause { patterns: "
    "[Pattern { elements: [Node(NodePattern { variable: Some(\"n\"), label: None, properties: {} "
    "})] }] }";
// The rest of a Query's text when nothing follows the from clause. Clauses that may appear once
// print None, while init and gather can be repeated and print an empty list, so the two kinds of
// absence look different.
const std::string kNoClauses =
    "filter: None, init: [], gather: [], return_expr: None, group_by: None, having: None, "
    "order_by: None, limit: None, time_travel: None";

TEST(StatementDebugText, EveryStatementKind) {
    // The bare query is shared by three cases, since profile and explain must wrap exactly the
    // tree that the plain statement builds.
    const std::string star_query = "Query { export: None, " + kStarFromN + ", " + kNoClauses + " }";
    // Several cases pin a rule beside the tree shape. An index without a type is Hash. The
    // language option is lowercased beyond ASCII, and a repeated option keeps its last value, so
    // stemming = true then false gives Some(false). An order item without a direction is Asc.
    // "offset 0" gives Some(0), not None, and "{2,}" gives a minimum of 2 with no maximum. In the
    // return payload the backslash and t stay two characters; the doubled backslash is only the
    // debugging text's escaping.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DROP INDEX person_name", R"(DropIndex(DropIndexStmt { index_name: "person_name" }))"},
        {"commit s1", R"(Commit(CommitStmt { sketch_name: "s1" }))"},
        {"find * from (n)", "Query(" + star_query + ")"},
        {"profile find * from (n)", "Profile(Query(" + star_query + "))"},
        {"explain find * from (n)", "Explain(Query(" + star_query + "))"},
        {"sketch s1 = delete (n:Tmp)",
         R"(Sketch(SketchStmt { name: "s1", description: None, operation: Delete(DeleteStmt { pattern: Pattern { elements: [Node(NodePattern { variable: Some("n"), label: Some("Tmp"), properties: {} })] }, filter: None, limit: None }) }))"},
        {"ADD (a:Person)-[:KNOWS]->(b)",
         R"(Add(AddStmt { pattern: Pattern { elements: [Node(NodePattern { variable: Some("a"), label: Some("Person"), properties: {} }), Relationship(RelationshipPattern { variable: None, rel_type: Some("KNOWS"), direction: Outgoing, quantifier: None, properties: {} }), Node(NodePattern { variable: Some("b"), label: None, properties: {} })] } }))"},
        {"create index on Person(name)",
         R"(CreateIndex(CreateIndexStmt { label: "Person", property: "name", index_type: Hash, options: None }))"},
        {"create index on Doc(body) type FULLTEXT with (LANGUAGE = 'English', stemming = TRUE)",
         R"(CreateIndex(CreateIndexStmt { label: "Doc", property: "body", index_type: FullText, options: Some(IndexOptionsAst { language: Some("english"), stemming: Some(true), stopwords: None, ascii_folding: None }) }))"},
        {"create index on Doc(body) type fulltext with (language = 'ÉNGLISH', stemming = true, stemming = false)",
         R"(CreateIndex(CreateIndexStmt { label: "Doc", property: "body", index_type: FullText, options: Some(IndexOptionsAst { language: Some("énglish"), stemming: Some(false), stopwords: None, ascii_folding: None }) }))"},
        {"create index on P(x) type BTree", R"(CreateIndex(CreateIndexStmt { label: "P", property: "x", index_type: BTree, options: None }))"},
        {"create index on P(x) type taxonomy", R"(CreateIndex(CreateIndexStmt { label: "P", property: "x", index_type: Taxonomy, options: None }))"},
        {"update (n:Person) set n.age = 31, n.name = 'Bo' where n.name = 'Ann' limit 3",
         R"(Update(UpdateStmt { pattern: Pattern { elements: [Node(NodePattern { variable: Some("n"), label: Some("Person"), properties: {} })] }, assignments: [Assignment { variable: "n", property: "age", value: Literal(Int(31)) }, Assignment { variable: "n", property: "name", value: Literal(String("Bo")) }], filter: Some(WhereClause { condition: BinaryOp { left: Property { variable: "n", property: "name" }, op: Eq, right: Literal(String("Ann")) } }), limit: Some(LimitClause { limit: 3, offset: None }) }))"},
        {"delete (n:Temp) where n.age > 3 limit 5",
         R"(Delete(DeleteStmt { pattern: Pattern { elements: [Node(NodePattern { variable: Some("n"), label: Some("Temp"), properties: {} })] }, filter: Some(WhereClause { condition: BinaryOp { left: Property { variable: "n", property: "age" }, op: Gt, right: Literal(Int(3)) } }), limit: Some(LimitClause { limit: 5, offset: None }) }))"},
        {"find * from (n) export parquet 'out.parquet'",
         "Query(Query { export: Some(ExportClause { format: Parquet(\"out.parquet\"), options: {} }), " +
             kStarFromN + ", " + kNoClauses + " })"},
        {"find * from (n) export csv with header = false",
         "Query(Query { export: Some(ExportClause { format: Csv, options: {\"header\": Bool(false)} }), " +
             kStarFromN + ", " + kNoClauses + " })"},
        {"find distinct n.name as nm, count(*) from (n) where n.a = 1 init 'a = 0' init 'b = 1' "
         "gather 'a = a + 1' return 'a\\tb' group by n.name having count(*) > 1 order by n.age "
         "desc, n.name limit 10 offset 0 at timestamp 007 export json",
         R"(Query(Query { export: Some(ExportClause { format: Json, options: {} }), find: FindClause { projections: [Expression { expr: Property { variable: "n", property: "name" }, alias: Some("nm") }, Expression { expr: FunctionCall { name: "count", args: [Wildcard] }, alias: None }], distinct: true }, from: FromClause { patterns: [Pattern { elements: [Node(NodePattern { variable: Some("n"), label: None, properties: {} })] }] }, filter: Some(WhereClause { condition: BinaryOp { left: Property { variable: "n", property: "a" }, op: Eq, right: Literal(Int(1)) } }), init: ["a = 0", "b = 1"], gather: ["a = a + 1"], return_expr: Some("a\\tb"), group_by: Some(GroupByClause { expressions: [Property { variable: "n", property: "name" }] }), having: Some(HavingClause { condition: BinaryOp { left: FunctionCall { name: "count", args: [Wildcard] }, op: Gt, right: Literal(Int(1)) } }), order_by: Some(OrderByClause { items: [OrderByItem { expression: Property { variable: "n", property: "age" }, order: Desc }, OrderByItem { expression: Property { variable: "n", property: "name" }, order: Asc }] }), limit: Some(LimitClause { limit: 10, offset: Some(0) }), time_travel: Some(TimeTravelClause { timestamp: 7 }) }))"},
        {"find a from (a)-[r:KNOWS {since: 2020}]->{2,}(b)",
         R"(Query(Query { export: None, find: FindClause { projections: [Expression { expr: Property { variable: "a", property: "" }, alias: None }], distinct: false }, from: FromClause { patterns: [Pattern { elements: [Node(NodePattern { variable: Some("a"), label: None, properties: {} }), Relationship(RelationshipPattern { variable: Some("r"), rel_type: Some("KNOWS"), direction: Outgoing, quantifier: Some(Quantifier { min: 2, max: None }), properties: {"since": Int(2020)} }), Node(NodePattern { variable: Some("b"), label: None, properties: {} })] }] }, )" +
             kNoClauses + " })"},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed statement tells which row
    // failed.
    for (const auto& [text, expected] : cases) EXPECT_EQ(ast(text), expected) << text;
}

TEST(BuilderMessages, ReachableFromText) {
    // Shared by two cases, because the refusal depends on the index type alone: an omitted type,
    // which means Hash, and an explicit btree are both refused even though the options themselves
    // are valid.
    const std::string with_message =
        "Query parse error: CREATE INDEX: `with (...)` configures the full-text analyzer and only "
        "applies to `type fulltext`";
    // Option names are echoed in lower case (Colour becomes `colour`), but the rejected value is
    // echoed as written, quotes included. Limits and timestamps are unsigned 64-bit, so
    // 18446744073709551616 is one too many, and a minus sign is refused even in "-0". A bad offset
    // reports the LIMIT message. In the nesting case "find " fills columns 1 to 5, so parenthesis
    // k stands at column 5 + k and the error at column 132 points at the 127th; 131 spaces put the
    // caret under it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"create index on Person(name) with (stemming = true)", with_message},
        {"create index on Person(name) type btree with (language = 'en')", with_message},
        {"create index on Doc(body) type fulltext with (stopwords = 'en')",
         "Query parse error: CREATE INDEX: option `stopwords` expects true or false, got 'en'"},
        {"create index on Doc(body) type fulltext with (STEMMING = \"yes\")",
         "Query parse error: CREATE INDEX: option `stemming` expects true or false, got \"yes\""},
        {"create index on Doc(body) type fulltext with (ascii_folding = 'x')",
         "Query parse error: CREATE INDEX: option `ascii_folding` expects true or false, got 'x'"},
        {"create index on Doc(body) type fulltext with (language = true)",
         "Query parse error: CREATE INDEX: option `language` expects a quoted string, got true"},
        {"create index on Doc(body) type fulltext with (Colour = true)",
         "Query parse error: CREATE INDEX: unknown option `colour`; valid options are language, "
         "stemming, stopwords, ascii_folding"},
        {"find * from (n) at timestamp 18446744073709551616", "Query parse error: Invalid timestamp"},
        {"find * from (n) at timestamp -1", "Query parse error: Invalid timestamp"},
        {"find * from (n) at timestamp -0", "Query parse error: Invalid timestamp"},
        {"find * from (n) at timestamp 1.5", "Query parse error: Invalid timestamp"},
        {"find * from (n) limit -1", "Query parse error: Invalid number in LIMIT"},
        {"find * from (n) limit 2.5", "Query parse error: Invalid number in LIMIT"},
        {"find * from (n) limit 18446744073709551616", "Query parse error: Invalid number in LIMIT"},
        {"find * from (n) limit 1 offset -3", "Query parse error: Invalid number in LIMIT"},
        {"delete (n) limit -1", "Query parse error: Invalid number in LIMIT"},
        {"find * from (n {v: 99999999999999999999})", "Query parse error: Invalid integer"},
        {"find * from (n) where n.x = 9223372036854775808", "Query parse error: Invalid integer"},
        {"find * from (n) export csv with sep = 9223372036854775808", "Query parse error: Invalid integer"},
        {"find n.address.city from (n)", "Query parse error: Invalid property access"},
        {"update (n) set n.a = n.b.c", "Query parse error: Invalid property access"},
        {"commit", "Query parse error: Parse error:  --> 1:7\n  |\n1 | commit\n  |       ^---\n  |\n"
                   "  = expected identifier"},
        {"find " + std::string(3000, '(') + "x", "Query parse error: Parse error:  --> 1:132\n  |\n1 | find " +
                                                   std::string(3000, '(') + "x\n  | " +
                                                   std::string(131, ' ') + "^---\n  |\n  = nesting too deep"},
    };
    // These texts are compared whole, so the wording, the position and the caret padding are all
    // part of what callers may rely on.
    for (const auto& [text, expected] : cases) EXPECT_EQ(build_error(text), expected) << text;

    // Accepted bounds beside the refused ones.
    EXPECT_NE(ast("find * from (n) at timestamp 18446744073709551615").find("timestamp: 18446744073709551615"),
              std::string::npos);
    // The largest unsigned 64-bit value must survive unchanged; passing it through a signed or
    // floating type on the way would lose it.
    EXPECT_NE(ast("find * from (n) limit 18446744073709551615").find("limit: 18446744073709551615"),
              std::string::npos);
    // A limit of zero is a valid limit, and the offset is not compared with it, so 5 may exceed 0.
    EXPECT_NE(ast("find * from (n) limit 0 offset 5").find("LimitClause { limit: 0, offset: Some(5) }"),
              std::string::npos);

    // Path-program texts.
    auto assignment = parser::parse_vm_assignment("total += 1");
    // Path programs have no compound assignment. ASSERT is needed here because the next statement
    // reads error(), which only a failed result has. The failure is reported at 1:1, where the
    // assignment rule started, not at the "+=".
    ASSERT_FALSE(assignment);
    EXPECT_EQ(assignment.error().to_string(),
              "Query parse error: VM assignment parse error:  --> 1:1\n  |\n1 | total += 1\n  | ^---\n  "
              "|\n  = expected vm_assignment");
    // A closing parenthesis cannot start an operand, so the message names the unary rule as what
    // was expected. The prefix says VM expression here and VM assignment above, which tells the
    // two entry points apart.
    auto expression = parser::parse_vm_expression(")");
    ASSERT_FALSE(expression);
    EXPECT_EQ(expression.error().to_string(),
              "Query parse error: VM expression parse error:  --> 1:1\n  |\n1 | )\n  | ^---\n  |\n  = "
              "expected vm_unary_expression");
    // Path program failures share the error kind of statement failures, so code that tests the
    // kind need not know which grammar refused the text.
    EXPECT_EQ(expression.error().kind(), vetchdb::DbErrorKind::QueryParse);
}

TEST(BuilderLiterals, ConversionTable) {
    // Leading zeros are dropped and do not mean octal, so 007 is 7. A fraction makes the value a
    // Float even when it is whole, as in 3.0. Int reaches up to 9223372036854775807. The words
    // true, false and null match in any case, and both quote styles give the same string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"42", "Literal(Int(42))"},
        {"007", "Literal(Int(7))"},
        {"3.0", "Literal(Float(3.0))"},
        {"9223372036854775807", "Literal(Int(9223372036854775807))"},
        {"TRUE", "Literal(Bool(true))"},
        {"True", "Literal(Bool(true))"},
        {"false", "Literal(Bool(false))"},
        {"NULL", "Literal(Null)"},
        {"'a'", "Literal(String(\"a\"))"},
        {"\"a\"", "Literal(String(\"a\"))"},
        {"''", "Literal(String(\"\"))"},
        // the eight characters 'a\'b\n' give six: a, backslash, apostrophe, b, backslash, n
        {R"('a\'b\n')", R"(Literal(String("a\\'b\\n")))"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(query_expr(text), expected) << text;

    // Values in a pattern's map are stored as finished property values and not as expressions,
    // which is why the expected texts below have no Literal or UnaryOp around them.
    auto pattern_value = [](std::string_view value) {
        auto built = parser::parse_statement("find * from (n {x: " + std::string(value) + "})");
        if (!built) return built.error().to_string();
        // Index 0 is always present in the fixed text "(n {x: ...})", and at("x") throws if the
        // entry was lost, so a dropped property cannot pass unnoticed.
        const auto& node = std::get<parser::NodePattern>(built->as<parser::Query>()->from.patterns[0].elements[0]);
        return node.properties.at("x").to_debug_text();
    };
    // Here the minus sign belongs to the number, so the value is Int(-5) directly, while the same
    // text as an operand becomes Neg of 5.
    EXPECT_EQ(pattern_value("-5"), "Int(-5)");
    // The sign has to be read together with the digits: 9223372036854775808 alone is one above the
    // largest Int, but with the minus it is exactly the smallest.
    EXPECT_EQ(pattern_value("-9223372036854775808"), "Int(-9223372036854775808)");
    // One below the smallest Int is refused; it neither wraps round nor turns into a Float.
    EXPECT_EQ(pattern_value("-9223372036854775809"), "Query parse error: Invalid integer");

    // A "-" before an operand is Neg of it, but the smallest Int is read whole: its magnitude
    // alone is out of range. One past it stays refused, in operands and path programs alike.
    const std::vector<std::pair<std::string, std::string>> negated = {
        {"-5", "UnaryOp { op: Neg, expr: Literal(Int(5)) }"},
        {"-9223372036854775807", "UnaryOp { op: Neg, expr: Literal(Int(9223372036854775807)) }"},
        {"-9223372036854775808", "Literal(Int(-9223372036854775808))"},
        {"- 009223372036854775808", "Literal(Int(-9223372036854775808))"},
        {"-9223372036854775809", "Query parse error: Invalid integer"},
        {"-18446744073709551616", "Query parse error: Invalid integer"},
        {"-9223372036854775808.0", "UnaryOp { op: Neg, expr: Literal(Float(9.223372036854776e18)) }"},
    };
    // Each text runs through both grammars against one expected value, so a change to how one of
    // them reads a minus sign cannot drift from the other.
    for (const auto& [text, expected] : negated) {
        EXPECT_EQ(query_expr(text), expected) << text;
        EXPECT_EQ(vm_expr(text), expected) << text;
    }
    // The inner minus is taken with its digits as the smallest Int, and the outer one stays an
    // operator. If both became operators, the digits alone would be out of range and the text
    // refused.
    EXPECT_EQ(vm_expr("--9223372036854775808"), "UnaryOp { op: Neg, expr: Literal(Int(-9223372036854775808)) }");
    // The value side of an update assignment obeys the same integer range as the operands above.
    EXPECT_EQ(build_error("update (n) set n.v = -9223372036854775809"), "Query parse error: Invalid integer");
    EXPECT_EQ(pattern_value("1.5"), "Float(1.5)");
    // The sign goes into the Float itself, and the trailing zero of the source text is not kept.
    EXPECT_EQ(pattern_value("-0.50"), "Float(-0.5)");
    // A 1 followed by 400 zeros is far above the largest double, about 1.8e308. Unlike an integer
    // out of range, it is not an error but becomes infinity.
    EXPECT_EQ(pattern_value("1" + std::string(400, '0') + ".0"), "Float(inf)");
}

TEST(BuilderPatterns, DirectionsQuantifiersAndMaps) {
    // Reduces a pattern to one short line, such as "Outgoing 2..2 var=r type=T", so the table can
    // compare direction, quantifier, variable and type without the full debugging text.
    auto relationship = [](std::string_view pattern) -> std::string {
        auto built = parser::parse_statement("find * from " + std::string(pattern));
        if (!built) return built.error().to_string();
        const auto& elements = built->as<parser::Query>()->from.patterns.at(0).elements;
        // A single hop is node, relationship, node. The check comes before elements[1] is read,
        // and returning the count makes a pattern split in some other way fail with a readable
        // value.
        if (elements.size() != 3) return "elements: " + std::to_string(elements.size());
        const auto& rel = std::get<parser::RelationshipPattern>(elements[1]);
        // Bidirectional is the fallback of this chain, so a further Direction value would also
        // print as Bidirectional until it gets a branch of its own.
        std::string out = rel.direction == parser::Direction::Outgoing   ? "Outgoing"
                          : rel.direction == parser::Direction::Incoming ? "Incoming"
                                                                         : "Bidirectional";
        // No quantifier adds nothing to the line, while "{2}" prints 2..2 and "{2,}" prints 2..*.
        // This keeps an absent quantifier distinct from an exact one and from an open one.
        if (rel.quantifier) {
            out += " " + std::to_string(rel.quantifier->min) + ".." +
                   (rel.quantifier->max ? std::to_string(*rel.quantifier->max) : std::string("*"));
        }
        // The dash marks an absent name; an empty string wrongly stored in its place would print
        // as nothing and fail the comparison.
        out += " var=" + rel.variable.value_or("-") + " type=" + rel.rel_type.value_or("-");
        return out;
    };
    // Both arrow halves decide the direction. Heads that disagree, as in "<-[]->" or "->[]<-",
    // give Bidirectional, and no head at all, as in "--", gives Outgoing. "<-[]-" is Incoming, but
    // the mirrored "-[]<-" is refused with a hint at the proper spelling. Quantifier bounds may
    // have spaces around them, may be zero and may be equal, but not reversed, negative or
    // fractional; the error quotes the offending text as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"(a)->(b)", "Outgoing var=- type=-"},
        {"(a)-[r]->(b)", "Outgoing var=r type=-"},
        {"(a)<-(b)", "Incoming var=- type=-"},
        {"(a)<-[:KNOWS]-(b)", "Incoming var=- type=KNOWS"},
        {"(a)<->(b)", "Bidirectional var=- type=-"},
        {"(a)<-[:KNOWS]->(b)", "Bidirectional var=- type=KNOWS"},
        {"(a)--(b)", "Outgoing var=- type=-"},
        {"(a)-[:KNOWS]-(b)", "Outgoing var=- type=KNOWS"},
        {"(a)->[]->(b)", "Outgoing var=- type=-"},
        {"(a)<-[]<-(b)", "Incoming var=- type=-"},
        {"(a)->[]<-(b)", "Bidirectional var=- type=-"},
        {"(a)->[]-(b)", "Outgoing var=- type=-"},
        {"(a)-[]<-(b)", "Query parse error: Invalid relationship arrow -[]<-: an incoming relationship is "
                        "written <-[...]-"},
        {"(a)-[r:KNOWS]<-{2}(b)", "Query parse error: Invalid relationship arrow -[r:KNOWS]<-{2}: an incoming "
                                  "relationship is written <-[...]-"},
        {"(a)-[r:T]->{2}(b)", "Outgoing 2..2 var=r type=T"},
        {"(a)-[]->{2,}(b)", "Outgoing 2..* var=- type=-"},
        {"(a)-[]->{1,3}(b)", "Outgoing 1..3 var=- type=-"},
        {"(a)-[]->{0}(b)", "Outgoing 0..0 var=- type=-"},
        {"(a)-[]->{ 2 , 2 }(b)", "Outgoing 2..2 var=- type=-"},
        {"(a)-[]->{3,1}(b)", "Query parse error: Invalid quantifier {3,1}: the lower bound exceeds the upper bound"},
        {"(a)-[]->{-1,3}(b)",
         "Query parse error: Invalid quantifier {-1,3}: bounds are whole numbers from 0 to 18446744073709551615"},
        {"(a)-[]->{1.5}(b)",
         "Query parse error: Invalid quantifier {1.5}: bounds are whole numbers from 0 to 18446744073709551615"},
        {"(a)-[]->{2, 1.5}(b)",
         "Query parse error: Invalid quantifier {2, 1.5}: bounds are whole numbers from 0 to 18446744073709551615"},
        {"(a)-[]->{99999999999999999999}(b)", "Query parse error: Invalid quantifier {99999999999999999999}: bounds "
                                              "are whole numbers from 0 to 18446744073709551615"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(relationship(text), expected) << text;

    auto built = parser::parse_statement("find * from (n {age: 30, age: 31, name: 'Ann'}), (:person), ()");
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& patterns = built->as<parser::Query>()->from.patterns;
    // Stops the test before the indexing below if the three comma-separated patterns were not kept
    // apart.
    ASSERT_EQ(patterns.size(), 3u);
    const auto& first = std::get<parser::NodePattern>(patterns[0].elements[0]);
    // Three entries are written but age appears twice, so two keys remain, and the next check
    // shows that the later value, 31, replaced 30.
    EXPECT_EQ(first.properties.size(), 2u);
    EXPECT_EQ(first.properties.at("age"), vetchdb::PropertyValue::integer(31));
    EXPECT_EQ(first.properties.at("name"), vetchdb::PropertyValue::string("Ann"));
    // The label keeps its lower case. Comparing the optional directly with the text also fails
    // when the label is absent.
    EXPECT_EQ(std::get<parser::NodePattern>(patterns[1].elements[0]).label, "person");
    const auto& empty = std::get<parser::NodePattern>(patterns[2].elements[0]);
    // "()" is a valid pattern: absent parts are empty optionals and an empty map, not empty
    // strings.
    EXPECT_FALSE(empty.variable);
    EXPECT_FALSE(empty.label);
    EXPECT_TRUE(empty.properties.empty());
}

TEST(BuilderExpressions, QueryLadderFolds) {
    // Builds the expected text of a property access. A bare name is the same node with an empty
    // property, so P("n", "") stands for "n".
    const auto P = [](const char* v, const char* p) {
        return std::string("Property { variable: \"") + v + "\", property: \"" + p + "\" }";
    };
    // Takes finished texts as operands, so the nesting of calls mirrors the tree: B(B(a, "Sub",
    // b), "Sub", c) is (a - b) - c.
    const auto B = [](const std::string& l, const char* op, const std::string& r) {
        return "BinaryOp { left: " + l + ", op: " + op + ", right: " + r + " }";
    };
    // A negative argument puts the sign inside the literal: I(-5) is Literal(Int(-5)), which
    // differs from Neg of I(5).
    const auto I = [](int v) { return "Literal(Int(" + std::to_string(v) + "))"; };
    // The statement around the expression binds only n, yet these names build as well: the builder
    // does not check that a variable is bound by a pattern.
    const std::string a = P("a", ""), b = P("b", ""), c = P("c", ""), d = P("d", "");
    // From loosest to tightest the order is or, and, comparison, add and subtract, multiply and
    // divide, then the prefix operators. So "a = 1 and b = 2 or c = 3" puts Or at the root with
    // And on its left, and equal ranks fold to the left. Comments count as space even right beside
    // "*", "/" and "%". In "--5" only the first minus is an operator; the second is read into the
    // literal, giving Neg of Int(-5). Function names keep their case, and "*" is accepted among
    // the arguments.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"n.age", P("n", "age")},
        {"n", P("n", "")},
        {"n.age >= 18", B(P("n", "age"), "GtEq", I(18))},
        {"a = 1 and b = 2 or c = 3", B(B(B(a, "Eq", I(1)), "And", B(b, "Eq", I(2))), "Or", B(c, "Eq", I(3)))},
        {"a or b or c", B(B(a, "Or", b), "Or", c)},
        {"a AND b and c", B(B(a, "And", b), "And", c)},
        {"(n.age > 1 or n.vip = true) and n.active = true",
         B(B(B(P("n", "age"), "Gt", I(1)), "Or", B(P("n", "vip"), "Eq", "Literal(Bool(true))")), "And",
           B(P("n", "active"), "Eq", "Literal(Bool(true))"))},
        {"a * b % c", B(B(a, "Mul", b), "Mod", c)},
        {"a - b - c", B(B(a, "Sub", b), "Sub", c)},
        {"a + b * c", B(a, "Add", B(b, "Mul", c))},
        {"a * b + c / d", B(B(a, "Mul", b), "Add", B(c, "Div", d))},
        {"a/* x */*b", B(a, "Mul", b)},
        {"a // line\n / b", B(a, "Div", b)},
        {"a % /* c */ b", B(a, "Mod", b)},
        {"n.age + 1 > 3", B(B(P("n", "age"), "Add", I(1)), "Gt", I(3))},
        {"-5", "UnaryOp { op: Neg, expr: " + I(5) + " }"},
        {"--5", "UnaryOp { op: Neg, expr: " + I(-5) + " }"},
        {"!n.active", "UnaryOp { op: Not, expr: " + P("n", "active") + " }"},
        {"! a * -b", B("UnaryOp { op: Not, expr: " + a + " }", "Mul", "UnaryOp { op: Neg, expr: " + b + " }")},
        {"count(*)", "FunctionCall { name: \"count\", args: [Wildcard] }"},
        {"count( * )", "FunctionCall { name: \"count\", args: [Wildcard] }"},
        {"COUNT(*)", "FunctionCall { name: \"COUNT\", args: [Wildcard] }"},
        {"f()", "FunctionCall { name: \"f\", args: [] }"},
        {"f(a, *, b = 1)", "FunctionCall { name: \"f\", args: [" + a + ", Wildcard, " + B(b, "Eq", I(1)) + "] }"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(query_expr(text), expected) << text;

    // DELETE ... WHERE !s.active deletes the inactive sessions: the negation is kept.
    EXPECT_NE(ast("DELETE (s:Session) WHERE !s.active")
                  .find("condition: UnaryOp { op: Not, expr: Property { variable: \"s\", property: \"active\" } }"),
              std::string::npos);
}

TEST(BuilderExpressions, PathPrograms) {
    // Path program names are expected as a Property with an empty property too, so both grammars
    // yield the same kind of node for a bare name.
    const auto P = [](const char* v) { return std::string("Property { variable: \"") + v + "\", property: \"\" }"; };
    const auto B = [](const std::string& l, const char* op, const std::string& r) {
        return "BinaryOp { left: " + l + ", op: " + op + ", right: " + r + " }";
    };
    // Nests like B does, which lets a chain of prefix operators be spelled out: "not -x" is
    // U("Not", U("Neg", x)).
    const auto U = [](const char* op, const std::string& e) { return std::string("UnaryOp { op: ") + op + ", expr: " + e + " }"; };
    const std::string x = P("x"), a = P("a"), b = P("b"), c = P("c");
    // These repeat the ranking of the query ladder and add the word "not" in any case, equal to
    // "!". It must end at a word boundary, or "nothing" and "notes" would be read as a negated
    // "hing" and "es". Names that are keywords in statements, such as limit, are ordinary
    // variables here, and "=" inside an expression compares. Prefix operators stack, so "--x"
    // keeps both Neg nodes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"acc + 1", B(P("acc"), "Add", "Literal(Int(1))")},
        {"a - b - c", B(B(a, "Sub", b), "Sub", c)},
        {"a * b % c", B(B(a, "Mul", b), "Mod", c)},
        {"a + b * c", B(a, "Add", B(b, "Mul", c))},
        {"x % 2 = 0", B(B(x, "Mod", "Literal(Int(2))"), "Eq", "Literal(Int(0))")},
        {"-x", U("Neg", x)},
        {"--x", U("Neg", U("Neg", x))},
        {"-5", U("Neg", "Literal(Int(5))")},
        {"not x", U("Not", x)},
        {"NOT x", U("Not", x)},
        {"!x", U("Not", x)},
        {"not not x", U("Not", U("Not", x))},
        {"not -x", U("Not", U("Neg", x))},
        {"nothing", P("nothing")},
        {"notes", P("notes")},
        {"(a + b) * c", B(B(a, "Add", b), "Mul", c)},
        {"a or b and c", B(a, "Or", B(b, "And", c))},
        {"(x + 1) * 2 >= limit and not done",
         B(B(B(B(x, "Add", "Literal(Int(1))"), "Mul", "Literal(Int(2))"), "GtEq", P("limit")), "And", U("Not", P("done")))},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(vm_expr(text), expected) << text;

    // The result is a pair of the target name and the expression tree. The target may appear on
    // the right as well, where it is an ordinary variable.
    auto assignment = parser::parse_vm_assignment("total = total + 1");
    ASSERT_TRUE(assignment);
    EXPECT_EQ(assignment->first, "total");
    EXPECT_EQ(assignment->second.debug_text(), B(P("total"), "Add", "Literal(Int(1))"));
    // Only whitespace and comments may follow a path program; other text is refused where it starts.
    auto spaced = parser::parse_vm_assignment("total = 1 /* end */ ");
    ASSERT_TRUE(spaced) << spaced.error().to_string();
    EXPECT_EQ(spaced->second.debug_text(), "Literal(Int(1))");
    // The expected texts stop at the caret. Columns count from 1: in "total = 1 junk" the 1 is at
    // column 9 and junk starts at 11. With a line break in the program, the position is 2:1 and
    // only the failing line is quoted.
    const std::vector<std::pair<std::string, std::string>> trailing = {
        {"total = 1 junk", "VM assignment parse error:  --> 1:11\n  |\n1 | total = 1 junk\n  |           ^---"},
        {"1 + 1 junk", "VM expression parse error:  --> 1:7\n  |\n1 | 1 + 1 junk\n  |       ^---"},
        {"x = y\n) tail", "VM assignment parse error:  --> 2:1\n  |\n2 | ) tail\n  | ^---"},
        // The language has no calls: "(x)" is trailing text, not an argument.
        {"f(x)", "VM expression parse error:  --> 1:2\n  |\n1 | f(x)\n  |  ^---"},
    };
    // The parser is chosen by looking for " = " with its spaces, so this works for the table above
    // only. A comparison such as "x % 2 = 0" would be sent to the assignment parser.
    const auto program_error = [](const std::string& text) -> std::string {
        if (text.find(" = ") != std::string::npos) {
            auto built = parser::parse_vm_assignment(text);
            return built ? "accepted" : built.error().to_string();
        }
        auto built = parser::parse_vm_expression(text);
        return built ? "accepted" : built.error().to_string();
    };
    for (const auto& [text, expected] : trailing) {
        const std::string error = program_error(text);
        // Only the part up to the caret is pinned exactly. The expected rules listed after it may
        // include more than the end of input, so the next check looks for EOI anywhere in the
        // message.
        EXPECT_TRUE(error.starts_with("Query parse error: " + expected)) << error;
        EXPECT_NE(error.find("expected EOI"), std::string::npos) << error;
    }
}

TEST(BuilderClauses, PayloadsAndQuotes) {
    // Parsing starts at the clause's own rule, so the clause can be tested without a find
    // statement around it.
    auto parsed = parser::VtqlParser::parse(parser::Rule::return_clause, "RETURN 'total * 2'");
    ASSERT_TRUE(parsed);
    const parser::ParseNode clause = *parsed->roots().begin();
    // The payload comes back without the keyword and without its quotes, which is the form in
    // which a path program can be parsed.
    EXPECT_EQ(parser::build_clause_payload(clause, parser::Rule::return_clause, "RETURN").value(), "total * 2");
    // The node is still a return clause, so asking for an init clause must fail: the node's rule
    // is checked before its payload is handed out, and the keyword passed in goes into the
    // message.
    auto wrong = parser::build_clause_payload(clause, parser::Rule::init_clause, "INIT");
    ASSERT_FALSE(wrong);
    // message() is the bare text; the "Query parse error: " prefix seen in the other tests belongs
    // to to_string().
    EXPECT_EQ(wrong.error().message(), "Invalid INIT clause");

    EXPECT_EQ(parser::strip_quotes("'a'"), "a");
    EXPECT_EQ(parser::strip_quotes("\"a\""), "a");
    EXPECT_EQ(parser::strip_quotes("''"), "");
    // A single quote character is both first and last in its text, so a test of the two ends alone
    // would accept it. It must come back unchanged, as stripping needs at least two characters.
    EXPECT_EQ(parser::strip_quotes("'"), "'");
    // Quotes are removed only as a matching pair, so mixed ones stay, as does text without quotes.
    EXPECT_EQ(parser::strip_quotes("'a\""), "'a\"");
    EXPECT_EQ(parser::strip_quotes("a"), "a");
}

}  // namespace
