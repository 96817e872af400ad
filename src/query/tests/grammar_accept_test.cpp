// The grammar's accept/reject behaviour on whole statements: keywords, words that touch,
// comments and whitespace, literals, statement forms, clause order, patterns, arrows,
// quantifiers and export clauses.
#include <gtest/gtest.h>

#include "parser_test_support.hpp"

namespace {

using namespace vtql_test;

// One row of a table: the text is handed over as a whole statement, and accepted says whether the
// grammar should take it. Rows check acceptance alone, not the tree that results, so a text that
// could be read in two ways passes under either reading.
struct Case {
    const char* text;
    bool accepted;
};

// Runs each row even after a mismatch, because EXPECT_EQ does not stop the test, so one run lists
// all the rows that disagree. The brackets in the message make leading and trailing whitespace
// visible, which matters for rows that begin or end with a space or line feed.
void expect_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(accepts(c.text), c.accepted) << "statement: [" << c.text << "]";
    }
}

// Raw and ordinary string literals are mixed on purpose of what reaches the parser. In a raw row
// '\n' arrives as a backslash and the letter n, which tests the grammar's escape; in 'two\nlines'
// the C++ compiler has already made a real line feed, which tests that a string may span lines.
// Swapping the literal style of a row changes what it tests.
TEST(GrammarAccept, LexicalLayer) {
    expect_table({
        // separators: space, tab, line feed, carriage return only
        {"find\tn\r\nfrom\n(n)", true},
        {"find\fn from (n)", false},
        {"find\u00a0n from (n)", false},
        // comments anywhere, also first, last and without a final line feed
        {"find n from (n) // all nodes", true},
        {"// leading\nfind n from (n)", true},
        {"/* a */find/* b */n/* c */from/* d */(/* e */n/* f */)/* g */", true},
        {"find n /* every node */ from (n) // all", true},
        {"/* a /* b */ find n from (n)", true},
        {"find n from (n) /* a /* b */ c */", false},
        {"find n from (n) /* unterminated", false},
        {"find n from (n) //", true},
        // string literals and their escapes
        {R"(find n from (n {s: '\''}))", true},
        {R"(find n from (n {s: '\\'}))", true},
        {R"(find n from (n {s: '\n\r\t'}))", true},
        {R"(find n from (n {s: ''}))", true},
        {R"(find n from (n {s: "\""}))", true},
        {R"(find n from (n {s: "\\ \n \r \t"}))", true},
        {R"(find n from (n {s: ""}))", true},
        {R"(find n from (n {s: 'say "hi"'}))", true},
        {R"(find n from (n {s: "it's"}))", true},
        {"find n from (n {s: 'two\nlines'})", true},
        {R"(find n from (n {s: '\q'}))", false},
        {R"(find n from (n {s: '\"'}))", false},
        {R"(find n from (n {s: "\'"}))", false},
        {R"(find n from (n {s: 'open}))", false},
        // numbers
        {"find n from (n {a: 42, b: -7, c: 3.14, d: -0.50, e: 007})", true},
        {"find n from (n {a: .5})", false},
        {"find n from (n {a: +1})", false},
        {"find n from (n {a: - 5})", false},
        {"find n from (n {a: 5.})", false},
        {"find n from (n {a: 1e3})", false},
        // booleans and null in any case
        {"find n from (n {a: TRUE, b: False, c: nULL})", true},
        {"find n from (n {a: trueish})", false},
        // identifiers
        {"find X9 from (first_name:find)", true},
        {"find n from (_x)", false},
        {"find n from (9x)", false},
        {"find n from (café)", false},
        // keywords in any case and running into the next word
        {"DROPINDEXfoo", true},
        {"dropindexidx", true},
        {"commitS1", true},
        {"findn from (n)", true},
        {"FiNd n FrOm (n)", true},
    });
}

// Several rows differ from an accepted one in a single point, so that a failure names the rule
// that moved. In CREATE INDEX, TYPE must come before WITH, and the option list needs at least one
// entry, takes no trailing comma, and refuses a number or a bare word as a value, while quoted
// strings and booleans pass.
TEST(GrammarAccept, StatementForms) {
    // SKETCH wraps ADD, DELETE, UPDATE or FIND but not EXPLAIN, and EXPLAIN takes neither DELETE
    // nor PROFILE. A SET target needs exactly one dot: n.age passes, while age and n.a.b fail. The
    // text must hold one statement and nothing after it except whitespace and comments, so a
    // closing semicolon is refused.
    expect_table({
        {"CREATE INDEX ON Person(name)", true},
        {"create index on Person ( name ) type BTREE", true},
        {"CREATE INDEX ON Doc(body) TYPE fulltext WITH (language = 'english', stemming = true, "
         "stopwords = 'en', ascii_folding = false)",
         true},
        {"CREATE INDEX ON Person(name) TYPE taxonomy", true},
        {"CREATE INDEX ON Person(name) WITH (stemming = true) TYPE btree", false},
        {"CREATE INDEX ON Person(name) WITH ()", false},
        {"CREATE INDEX ON Person(name) WITH (a = 'x',)", false},
        {"CREATE INDEX ON Person(name) WITH (threshold = 5)", false},
        {"CREATE INDEX ON Person(name) WITH (analyzer = english)", false},
        {"CREATE INDEX ON Person(name) TYPE hashmap", false},
        {"CREATE INDEX ON Person(name) TYPE foo", false},
        {"CREATE INDEX ON Person", false},
        {"DROP INDEX", false},
        {"DROP INDEX person_name", true},
        {"SKETCH s1 = ADD (n:Person {name: 'Ann'})", true},
        {"SKETCH s2 = DELETE (n:Temp)", true},
        {"SKETCH s3 = UPDATE (n) SET n.a = 1", true},
        {"SKETCH s4 = FIND n FROM (n)", true},
        {"COMMIT s1", true},
        {"SKETCH s1 ADD (n)", false},
        {"SKETCH s1 = EXPLAIN FIND n FROM (n)", false},
        {"EXPLAIN FIND n FROM (n)", true},
        {"PROFILE FIND n FROM (n)", true},
        {"EXPLAIN DELETE (n)", false},
        {"EXPLAIN PROFILE FIND n FROM (n)", false},
        {"DELETE (n:Temp) WHERE n.age > 3 LIMIT 10", true},
        {"DELETE (n:Temp) LIMIT 10 OFFSET 2", true},
        {"DELETE (n:Temp) LIMIT 10 WHERE n.age > 3", false},
        {"UPDATE (n:Person) SET n.age = n.age + 1, n.seen = true WHERE n.name = 'Ann'", true},
        {"UPDATE (n) SET age = 1", false},
        {"UPDATE (n) SET n.a.b = 1", false},
        {"UPDATE (n) WHERE n.a = 1", false},
        {"ADD (a:Person)-[:KNOWS]->(b:Person)", true},
        {"ADD", false},
        {" \n /* c */ DROP INDEX idx // done\n", true},
        {"DROP INDEX idx;", false},
        {"find n from (n);", false},
        {"find n from (n) find n from (n)", false},
    });
}

// Clause order is fixed, and the long row walks through it: where, init, gather, return, group by,
// having, order by, limit, offset, at timestamp, export. A new clause should be added to that row
// at its place. Init and gather may repeat, but where and return may not, and a gather before an
// init is refused.
TEST(GrammarAccept, QueriesAndClauses) {
    // OFFSET is only taken after LIMIT, and LIMIT and AT TIMESTAMP refuse a property where a
    // number is expected. A projection star must stand alone. Parquet export requires a path while
    // csv refuses one, and csv options follow WITH without parentheses.
    expect_table({
        {"find n from (n)", true},
        {"find n", false},
        {"find n where n.age > 3 from (n)", false},
        {"find n from (n) limit 5 where n.x = 1", false},
        {"find n from (n) where n.a = 1 init 'a = 0' init 'b = 0' gather 'a = a + 1' "
         "gather 'b = b + 1' return 'a' group by n.a having count(n) > 1 order by n.a "
         "limit 1 offset 2 at timestamp 120 export csv",
         true},
        {"find n from (n) gather 'a = 1' init 'b = 0'", false},
        {"find n from (n) return 'a' return 'b'", false},
        {"find n from (n) where a = 1 where b = 2", false},
        {"FIND DISTINCT n FROM (n) ORDER BY n.age DESC LIMIT 10 OFFSET 5", true},
        {"find distinct n from (n) order by n.age desc limit 10 offset 5", true},
        {"find distinctx from (n)", true},
        {"find * from (n)", true},
        {"find *, n.name from (n)", false},
        {"find n.name AS name, count(n) from (n)", true},
        {"find n from (n) GROUPBY n.a ORDERBY n.a ATTIMESTAMP 3", true},
        {"find n from (n) order by n.age desc, n.name", true},
        {"find n from (n) order by n.age ascending", false},
        {"find n from (n) limit 10", true},
        {"find n from (n) limit 10 offset 20", true},
        {"find n from (n) offset 20", false},
        {"find n from (n) limit n.x", false},
        {"find n from (n) at timestamp 120", true},
        {"find n from (n) at timestamp n.x", false},
        {"find n from (n) export arrow", true},
        {"find n from (n) export csv", true},
        {"find n from (n) export json", true},
        {"find n from (n) export parquet 'out.parquet'", true},
        {"find n from (n) export parquet", false},
        {"find n from (n) export csv 'rows.csv'", false},
        {"find n from (n) export csv with header = false, separator = ';'", true},
        {"find n from (n) export csv with (header = false)", false},
        {"find n from (n) init 'total = 0' gather 'total = total + 1' return 'total'", true},
        {"find n from (n) init total", false},
    });
}

// An arrow part is one token: spaces may surround it, as in "(a) - [r] -> (b)", but not split it,
// so "- >" and "< -" fail. Without brackets the accepted forms are ->, <-, -- and <->; a single
// dash, --> and <-- are refused. With brackets, arrowheads may point either way on both sides,
// even inwards as in "->[r]<-".
TEST(GrammarAccept, PatternsArrowsAndQuantifiers) {
    // A quantifier needs a bracketed edge before it and a lower bound: {2}, {1,3} and {2,} pass,
    // {,3} fails, and so does {1,3} after a bare arrow. Node parts come in the order name, label,
    // properties, and property values are plain literals, so 1 + 1 is refused. A node may consist
    // of properties alone, but an edge may not.
    expect_table({
        {"find n from ()", true},
        {"find n from ( )", true},
        {"find n from (:Person)", true},
        {"find n from (n:Person)", true},
        {"find n from ({name: 'Ann'})", true},
        {"find n from (n:Person {name: 'Ann', age: 30, active: true, note: null})", true},
        {"find n from ( n : Person { name : 'Ann' } )", true},
        {"find n from (n {age: 30}:Person)", false},
        {"find n from (n:Person:Employee)", false},
        {"find n from (n {age: 1 + 1})", false},
        {"find n from (n {})", true},
        {"find n from (n {a: 1,})", false},
        {"find n from (a)-[r:KNOWS]->(b)", true},
        {"find n from (a)<-[:KNOWS]-(b)", true},
        {"find n from (a)-[r]-(b)", true},
        {"find n from (a)-[]->(b)", true},
        {"find n from (a)-[r:KNOWS {since: 2020}]->(b)", true},
        {"find n from (a)<-[r]->(b)", true},
        {"find n from (a)->[r]<-(b)", true},
        {"find n from (a) - [r] -> (b)", true},
        {"find n from (a)->(b)", true},
        {"find n from (a)<-(b)", true},
        {"find n from (a)--(b)", true},
        {"find n from (a)<->(b)", true},
        {"find n from (a)-[{since: 2020}]->(b)", false},
        {"find n from (a)-(b)", false},
        {"find n from (a)-->(b)", false},
        {"find n from (a)<--(b)", false},
        {"find n from (a)-[r]- >(b)", false},
        {"find n from (a)- >(b)", false},
        {"find n from (a)< -(b)", false},
        {"find n from (a)-[:KNOWS]->{2}(b)", true},
        {"find n from (a)-[:KNOWS]->{1,3}(b)", true},
        {"find n from (a)-[:KNOWS]->{2,}(b)", true},
        {"find n from (a)-[:KNOWS]->{ 1 , 3 }(b)", true},
        {"find n from (a)-[:KNOWS]->{,3}(b)", false},
        {"find n from (a)->{1,3}(b)", false},
        {"find n from (a)-[:KNOWS]->(b), (b)-[:LIKES]->(c)", true},
        {"find n from (a)-[:KNOWS]->(b),", false},
    });
}

// Operator words must end at a word boundary, unlike the statement keywords: "or(b)" passes but
// "orange" is not read as "or" and a name. For the same reason the "OR" in ORDER BY must not be
// taken as an operator after "x = 1". Comparisons do not chain, so "a < b < c" is refused.
TEST(GrammarAccept, ExpressionsInsideStatements) {
    // Only one unary operator may be applied, so "!!a" fails; "--5" passes because the second
    // minus can be the sign of the number. Here "not" needs parentheses, as "not a" is refused. In
    // "a // b" the rest of the line is a comment, which leaves the condition a. A star may stand
    // among call arguments, though not beside other projections.
    expect_table({
        {"find n from (n) where a OR b", true},
        {"find n from (n) where a or(b)", true},
        {"find n from (n) where a orange", false},
        {"find n from (n) where x = 1 ORDER BY x", true},
        {"find n from (n) where x = 1 AND", false},
        {"find n from (n) where a == b", false},
        {"find n from (n) where a <> b", false},
        {"find n from (n) where a && b", false},
        {"find n from (n) where a || b", false},
        {"find n from (n) where a < b < c", false},
        {"find n from (n) where a != b and c <= d or e >= f", true},
        {"find n from (n) where ! a", true},
        {"find n from (n) where - a", true},
        {"find n from (n) where !!a", false},
        {"find n from (n) where --5", true},
        {"find n from (n) where not a", false},
        {"find count(*), f(), f(a, *, b + 1) from (n)", true},
        {"find f(a,) from (n)", false},
        {"find n.f(x) from (n)", false},
        {"find n from (n) where a // b", true},
        {"find n from (n) where a /* c */ + b", true},
        {"find n . age from (n)", true},
    });
}

}  // namespace
