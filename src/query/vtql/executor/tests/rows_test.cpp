// FIND on the scan road over the fixtures: projection columns and keys, ORDER BY (missing
// values, stability, descending, expressions matched to projections), DISTINCT (Int 1 vs
// Float 1.0, the refused ORDER BY helper), OFFSET and LIMIT, and the mended WHERE forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

#include "query/vtql/executor/rows.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using testing::column;
using testing::error_of;
using testing::kF1;
using testing::kF2;
using testing::memory_graph;
using testing::query;
using testing::run;
using V = std::vector<std::string>;
using parser::Expression;

// GoogleTest builds a new fixture object for each TEST_F, so a test that adds Eve or the Num nodes
// leaves the others alone. The expectations below rest on four Person nodes: Ann (Int 30, Oslo),
// Bob (Int 25, Rome), Cid (Float 41.5, Oslo) and Dee (Float 30.0, Rome), with KNOWS edges Ann to
// Bob (w 2) and Bob to Cid (w 3).
struct Fixtures : ::testing::Test {
    Graph graph = memory_graph();
    Fixtures() {
        run(graph, kF1);
        run(graph, kF2);
    }
};

// Rows read like maps over a layout their builder shares: a name added to one row copies the
// layout for that row alone, and iteration gives the present columns in slot order.
TEST(Row, ReadsLikeAMapOverASharedLayout) {
    // The repeated "a" takes no slot of its own, so "a" is slot 0 and "b" is slot 1.
    const auto layout = std::make_shared<RowLayout>(V{"a", "b", "a"});
    EXPECT_EQ(layout->names(), (V{"a", "b"}));
    Row one(layout);
    Row two(layout);
    // set() addresses a column by slot number, so the number has to come from the layout this row
    // uses.
    one.set(layout->slot("b"), PropertyValue::integer(2));
    // A name known to the layout is still absent from a row until it gets a value, which is why
    // this first emplace reports an insertion.
    EXPECT_TRUE(one.emplace("a", PropertyValue::integer(1)).second);
    EXPECT_FALSE(one.emplace("a", PropertyValue::integer(9)).second);  // the first value stays
    EXPECT_FALSE(one.insert_or_assign("b", PropertyValue::integer(3)).second);
    one["c"] = PropertyValue::string("x");  // beyond the shared layout
    // Adding "c" to one row must leave the shared layout at two names and the other row still
    // pointing to it, or rows from the same builder would see columns they never got.
    EXPECT_EQ(layout->size(), 2u);
    EXPECT_EQ(two.layout(), layout.get());
    EXPECT_TRUE(two.empty());
    EXPECT_EQ(two.find("c"), two.end());
    V seen;
    // "b" was filled before "a", yet "a" comes first, because slots and not insertion times decide
    // the order. The own column "c" follows the shared ones.
    for (const auto& [name, value] : one) seen.push_back(name + "=" + value.to_debug_text());
    EXPECT_EQ(seen, (V{"a=Int(1)", "b=Int(3)", "c=String(\"x\")"}));
    EXPECT_EQ(one.size(), 3u);
    EXPECT_EQ(one.erase("b"), 1u);
    EXPECT_EQ(one.erase("b"), 0u);
    EXPECT_FALSE(one.contains("b"));
    EXPECT_THROW((void)one.at("b"), std::out_of_range);
    // Equality ignores layouts and slots.
    EXPECT_EQ(one, (Row{{"c", PropertyValue::string("x")}, {"a", PropertyValue::integer(1)}}));
    // With "b" erased the row holds "a" and "c", so a row with "a" alone differs: a surplus column
    // counts against equality.
    EXPECT_NE(one, (Row{{"a", PropertyValue::integer(1)}}));
    // The copy owns its values; writing 5 through at() on the source must leave 1 in the copy.
    const Row copy = one;
    one.at("a") = PropertyValue::integer(5);
    EXPECT_EQ(copy.at("a"), PropertyValue::integer(1));
    // A layout wider than the linear lookup finds every name.
    V wide;
    for (int i = 0; i < 40; ++i) wide.push_back("k" + std::to_string(i));
    const RowLayout big(wide);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(big.slot("k" + std::to_string(i)), static_cast<std::size_t>(i));
    // An unknown name yields npos and not a slot, even though k40 would be the next position.
    EXPECT_EQ(big.slot("k40"), RowLayout::npos);
}

// ORDER BY with LIMIT through the bounded heap gives exactly the page the stable sort gives:
// ties in arrival order, missing values last ascending and first descending, rows of two
// layouts.
TEST(TopRows, SamePageAsTheStableSort) {
    // The fixed seed makes the generated rows the same on each run, so a failure can be repeated.
    std::mt19937 random(11);
    const auto layout = std::make_shared<RowLayout>(V{"x", "y", "i"});
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) {
        // Rows 0, 3, 6 and so on start without the shared layout and grow one of their own, so the
        // sort has to find its key columns by name in both sorts of row.
        Row row = i % 3 == 0 ? Row() : Row(layout);
        // About one row in five has no x, and the rest share the seven values 0 to 6. With 300
        // rows this gives many ties and many missing keys.
        if (random() % 5 != 0) row.insert_or_assign("x", PropertyValue::integer(static_cast<std::int64_t>(random() % 7)));
        if (random() % 4 != 0) {
            // Floats and strings are mixed in one column, so the comparison also has to order
            // values of different kinds consistently.
            row.insert_or_assign("y", random() % 2 == 0 ? PropertyValue::floating(static_cast<double>(random() % 3))
                                                        : PropertyValue::string(random() % 2 ? "a" : "b"));
        }
        // The arrival number tells rows with equal sort keys apart; without it, two tied rows in
        // the wrong order could compare as equal and go unnoticed.
        row.insert_or_assign("i", PropertyValue::integer(i));
        rows.push_back(std::move(row));
    }
    const std::vector<std::vector<SortKey>> orders = {
        {{"x", SortOrder::Asc}},
        {{"x", SortOrder::Desc}, {"y", SortOrder::Asc}},
        {{"y", SortOrder::Desc}, {"x", SortOrder::Desc}},
    };
    // The pairs are offset, then limit. Against 300 rows, {290, 20} leaves a short page of 10, {0,
    // 0} and {400, 3} leave nothing, and {0, 500} asks for more than there is and gets all 300.
    const std::pair<std::uint64_t, std::uint64_t> pages[] = {{0, 1}, {0, 10}, {5, 7}, {290, 20}, {0, 0}, {400, 3}, {0, 500}};
    for (const auto& keys : orders) {
        for (const auto& [offset, limit] : pages) {
            // The clause takes the limit first and the offset second, the reverse of the pairs
            // above.
            const parser::LimitClause clause{limit, offset};
            std::vector<Row> sorted = rows;
            // The reference uses the standard stable sort with order_by_less directly, so both
            // sort_rows and sort_and_limit are measured against something that shares just the
            // comparison with them.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [&keys](const Row& a, const Row& b) { return order_by_less(keys, a, b); });
            std::vector<Row> whole = rows;
            sort_rows(whole, keys);
            EXPECT_EQ(whole, sorted);
            // The reference is cut to the page only now, since the full sort above had to be
            // compared with all 300 rows.
            apply_limit(sorted, clause);
            std::vector<Row> top = rows;
            sort_and_limit(top, keys, clause);
            // The sizes must agree before the loop, which indexes the reference by the positions
            // of the tested page.
            ASSERT_EQ(top.size(), sorted.size()) << offset << " " << limit;
            for (std::size_t r = 0; r < top.size(); ++r) EXPECT_EQ(top[r], sorted[r]) << offset << " " << limit << " " << r;
        }
    }
}

TEST_F(Fixtures, DistinctWithOrderByAndLimitKeepsTheFirstRowOfEachKey) {
    EXPECT_EQ(column(query(graph, "FIND DISTINCT n.city FROM (n:Person) ORDER BY n.city DESC LIMIT 1"), "n.city"),
              (V{"String(\"Rome\")"}));
    // Shows that duplicates go before the page is cut. The distinct cities are Oslo and Rome, and
    // skipping one leaves Rome. Cutting first would skip one of Oslo, Oslo, Rome, Rome and still
    // give both cities.
    EXPECT_EQ(column(query(graph, "FIND DISTINCT n.city FROM (n:Person) ORDER BY n.city LIMIT 5 OFFSET 1"), "n.city"),
              (V{"String(\"Rome\")"}));
}

// The ages are 30, 25, 41.5 and 30.0, so n.age > 26 fails for 25 alone. With a single row
// expected, the query needs no ORDER BY.
TEST_F(Fixtures, NotHoldsForBobOnly) {
    const QueryResult result = query(graph, "find n.name from (n:Person) where !(n.age > 26)");
    EXPECT_EQ(column(result, "n.name"), (V{"String(\"Bob\")"}));
}

TEST_F(Fixtures, WhereTable) {
    struct Case {
        const char* where;
        V names;  // ordered by name
    };
    // Equality tells Int 30 from Float 30.0, so each literal finds one person, while >= and <=
    // compare by numeric value and accept both. Comparing with null by = matches no row here, and
    // a string ranks above an integer, so n.name > 5 holds for all four names.
    const Case cases[] = {
        {"n.age = 30", {"Ann"}},
        {"n.age = 30.0", {"Dee"}},
        {"n.age >= 30 and n.age <= 30", {"Ann", "Dee"}},
        {"n.age + 1 > 30", {"Ann", "Cid", "Dee"}},
        {"false", {}},
        {"true", {"Ann", "Bob", "Cid", "Dee"}},
        {"n.city = 'Oslo' or n.city = 'Nowhere'", {"Ann", "Cid"}},
        {"n.missing = null", {}},
        {"n.name > 5", {"Ann", "Bob", "Cid", "Dee"}},
    };
    for (const Case& c : cases) {
        // The ORDER BY is appended to each condition so that the names can be compared as a list,
        // whatever order the scan gives.
        const QueryResult result =
            query(graph, std::string("find n.name from (n:Person) where ") + c.where + " order by n.name");
        V names;
        for (const Row& row : result.rows) names.push_back(row.at("n.name").as_string());
        EXPECT_EQ(names, c.names) << c.where;
    }
}

TEST_F(Fixtures, ProjectionColumnsAndKeys) {
    // The alias replaces the column name, but the row carries the value under both keys; code
    // reading rows by the plain name keeps working.
    const QueryResult aliased = query(graph, "find n.name as who from (n:Person) where n.name = 'Ann'");
    EXPECT_EQ(aliased.columns, (V{"who"}));
    ASSERT_EQ(aliased.rows.size(), 1u);
    EXPECT_EQ(aliased.rows[0].at("who"), PropertyValue::string("Ann"));
    EXPECT_EQ(aliased.rows[0].at("n.name"), PropertyValue::string("Ann"));  // the plain key stays

    const QueryResult arithmetic = query(graph, "find n.age + 1 from (n:Person) order by n.name");
    EXPECT_EQ(arithmetic.columns, (V{"expr_0"}));
    // Integer plus integer stays an integer and a float operand gives a float: Ann's 30 becomes
    // Int 31, Dee's 30.0 becomes Float 31.0.
    EXPECT_EQ(column(arithmetic, "expr_0"), (V{"Int(31)", "Int(26)", "Float(42.5)", "Float(31.0)"}));
    // ORDER BY a computed column by its name sorts on it and keeps it, on every road.
    struct Ordered {
        // Just the two ends of the sorted column are compared. Doubling gives 60, 50, 83.0 and
        // 60.0, so Ann and Dee tie in the middle and their order is left open.
        const char* text;
        std::string first, last;
    };
    // The four queries cover a plain scan, a scan with WHERE and LIMIT, a one-hop pattern and a
    // two-hop pattern. The last has the single match Ann to Bob to Cid, so its first and last
    // value are the same 60.
    for (const Ordered& c : std::vector<Ordered>{
             {"find n.name, n.age * 2 from (n:Person) order by expr_1 desc", "Float(83.0)", "Int(50)"},
             {"find n.name, n.age * 2 from (n:Person) where n.name != 'x' order by expr_1 limit 9", "Int(50)", "Float(83.0)"},
             {"find a.name, a.age * 2 from (a:Person)-[:KNOWS]->(b) order by expr_1 desc", "Int(60)", "Int(50)"},
             {"find a.name, a.age * 2 from (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) order by expr_1", "Int(60)", "Int(60)"}}) {
        const QueryResult ordered = query(graph, c.text);
        // The first column name is taken from the result itself, since it is n.name or a.name
        // depending on the query. What this pins down is that there are two columns and the second
        // is expr_1; the number is the position in the projection list.
        EXPECT_EQ(ordered.columns, (V{ordered.columns.front(), "expr_1"})) << c.text;
        const V doubled = column(ordered, "expr_1");
        // front() and back() below need at least one value, so an empty result has to end the test
        // here.
        ASSERT_FALSE(doubled.empty()) << c.text;
        EXPECT_EQ(doubled.front(), c.first) << c.text;
        EXPECT_EQ(doubled.back(), c.last) << c.text;
    }

    const QueryResult bare = query(graph, "find n, n.label, all(n) from (n:Person) where n.name = 'Bob'");
    // all(n) adds one heading, n.*, while the row holds the properties under their separate keys.
    EXPECT_EQ(bare.columns, (V{"n", "n.label", "n.*"}));
    ASSERT_EQ(bare.rows.size(), 1u);
    // A bare variable projects as the text of the node's id, which is why it parses as a UUID.
    EXPECT_TRUE(Uuid::parse(bare.rows[0].at("n").as_string()).has_value());
    EXPECT_EQ(bare.rows[0].at("n.city"), PropertyValue::string("Rome"));  // all(n) gives every property
    EXPECT_EQ(bare.rows[0].at("n.age"), PropertyValue::integer(25));

    const QueryResult star = query(graph, "find * from (p:Person) where p.name = 'Cid'");
    EXPECT_EQ(star.columns, V{"*"});  // every key of the node-binding row
    ASSERT_EQ(star.rows.size(), 1u);
    EXPECT_EQ(star.rows[0].at("p.city"), PropertyValue::string("Oslo"));
    EXPECT_EQ(star.rows[0].at("p.label"), PropertyValue::string("Person"));
    EXPECT_EQ(star.rows[0].size(), 5u);  // name, age, city, label, id

    // A pattern without variable is "n"; its properties filter like equality.
    const QueryResult unnamed = query(graph, "find n.name from (:Person {city: 'Rome'}) order by n.name");
    EXPECT_EQ(column(unnamed, "n.name"), (V{"String(\"Bob\")", "String(\"Dee\")"}));
    // Properties in a pattern are as strict as =: Ann's age is Int 30, so 30.0 does not match her
    // even though the name does.
    EXPECT_TRUE(query(graph, "find n from (n:Person {age: 30.0, name: 'Ann'})").rows.empty());
}

TEST_F(Fixtures, OrderByMissingStabilityAndHelpers) {
    run(graph, "add (e:Person {name:'Eve', city:'Oslo'})");  // no age
    // The order is Bob 25, then Ann and Dee tied at 30, Cid 41.5 and Eve without an age. The tied
    // middle is not checked here.
    const QueryResult asc = query(graph, "find n.name from (n:Person) order by n.age");
    EXPECT_EQ(asc.columns, (V{"n.name"}));  // the helper n.age is gone from columns and rows
    for (const Row& row : asc.rows) EXPECT_FALSE(row.contains("n.age"));
    EXPECT_EQ(column(asc, "n.name").back(), "String(\"Eve\")");  // missing sorts last ascending
    EXPECT_EQ(column(asc, "n.name").front(), "String(\"Bob\")");
    const QueryResult desc = query(graph, "find n.name, n.age from (n:Person) order by n.age desc");
    EXPECT_EQ(column(desc, "n.name").front(), "String(\"Eve\")");  // and first descending
    // Index 1 is Cid, directly behind Eve, whose missing age still takes the first place in the
    // column.
    EXPECT_EQ(column(desc, "n.age")[1], "Float(41.5)");

    // Ann (Int 30) and Dee (Float 30.0) tie in the value order: the second key decides.
    const QueryResult by_city = query(graph, "find n.name, n.city from (n:Person) order by n.age, n.city desc");
    const V names = column(by_city, "n.name");
    // Bob with 25 holds position 0, so the tied pair sits at 1 and 2. City descending puts Rome
    // before Oslo, hence Dee before Ann.
    EXPECT_EQ(V(names.begin() + 1, names.begin() + 3), (V{"String(\"Dee\")", "String(\"Ann\")"}));

    std::vector<Row> rows;
    // The key k alternates 0, 1, 0, 1 while i records arrival. A stable sort must give the even
    // numbers in order and then the odd ones; any other order within a group means stability is
    // lost.
    for (int i = 0; i < 6; ++i) rows.push_back(Row{{"k", PropertyValue::integer(i % 2)}, {"i", PropertyValue::integer(i)}});
    sort_rows(rows, {SortKey{"k", SortOrder::Asc}});
    V order;
    for (const Row& row : rows) order.push_back(row.at("i").to_debug_text());
    EXPECT_EQ(order, (V{"Int(0)", "Int(2)", "Int(4)", "Int(1)", "Int(3)", "Int(5)"}));
}

TEST_F(Fixtures, OrderByItemsThatAreNoPropertyAccess) {
    // Matched to the projection whose expression equals the item, else refused.
    // The refusal names the item as written.
    for (const char* item : {"n.age + 1", "count(n)", "COUNT( n )"}) {
        // The item is quoted with its own case and spacing, so "COUNT( n )" comes back unchanged,
        // while the direction desc is not part of it.
        EXPECT_EQ(error_of(graph, fmt::format("find n.name from (n:Person) order by {} desc", item)),
                  fmt::format("Query execution error: ORDER BY item {} matches no projected column", item));
    }
    // The query is assembled by hand to call the key resolution directly. The projection and the
    // sort item are two separately built expressions, so they can only match by content, not by
    // being the same object.
    Query q;
    q.find.projections.push_back(parser::ProjectionExpression{
        Expression::function_call("count", {Expression::property("n", "")}), std::string("c")});
    q.order_by = parser::OrderByClause{{parser::OrderByItem{
        Expression::function_call("count", {Expression::property("n", "")}), SortOrder::Desc}}};
    auto keys = resolve_order_keys(q);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    // The resolved key names the alias, since that is the column the sort will look up in the
    // rows.
    EXPECT_EQ((*keys)[0].column, "c");
    EXPECT_EQ((*keys)[0].order, SortOrder::Desc);
}

TEST_F(Fixtures, DistinctKeysAndTheRefusedHelper) {
    const QueryResult cities = query(graph, "find distinct n.city from (n:Person) order by n.city");
    EXPECT_EQ(column(cities, "n.city"), (V{"String(\"Oslo\")", "String(\"Rome\")"}));
    // Such a sort has no clear meaning: Oslo stands for both Ann's 30 and Cid's 41.5, so a
    // distinct city has no single age to sort by.
    EXPECT_EQ(error_of(graph, "find distinct n.city from (n:Person) order by n.age"),
              "Query execution error: DISTINCT cannot be combined with ORDER BY on a column that is not projected: n.age");
    run(graph, "add (x:Num {v: 1})");
    run(graph, "add (x:Num {v: 1.0})");
    run(graph, "add (x:Num {v: 1})");
    // DISTINCT is stricter than the sort order, where Int 1 and Float 1.0 would tie: the three
    // nodes give two keys.
    EXPECT_EQ(query(graph, "find distinct n.v from (n:Num)").rows.size(), 2u);  // Int 1 and Float 1.0
    // The star row includes the node's id, so even the two nodes with v Int 1 differ.
    EXPECT_EQ(query(graph, "find distinct * from (n:Num)").rows.size(), 3u);    // one row per node
}

// 0.0 and -0.0 are equal keys, also inside lists and objects and beside other columns: only
// the first row of each stays.
TEST(DistinctKeys, ZerosOfEitherSignAreOneKey) {
    using P = PropertyValue;
    const P zero = P::floating(0.0), minus = P::floating(-0.0);
    const auto in_list = [](P v) { return P::list({P::integer(1), std::move(v)}); };
    const auto in_object = [](P v) { return P::object({{"x", std::move(v)}}); };
    std::vector<Row> rows;
    // The pairs form the keys: rows 1 and 2 are one, 3 and 4 the next, 5 and 6 the third. The last
    // repeats the first zero but has another b, so it stays, making four. The negative zero comes
    // first in some pairs and second in another, so neither sign is favoured.
    for (const auto& [a, b] : std::vector<std::pair<P, P>>{{minus, P::string("k")},
                                                           {zero, P::string("k")},
                                                           {in_list(zero), P::null()},
                                                           {in_list(minus), P::null()},
                                                           {in_object(minus), P::null()},
                                                           {in_object(zero), P::null()},
                                                           {zero, P::string("other")}})
        rows.push_back(Row{{"a", a}, {"b", b}});
    apply_distinct(rows, {"a", "b"});
    ASSERT_EQ(rows.size(), 4u);
    // 0.0 and -0.0 compare equal, so an equality check could not tell which of the two rows was
    // kept; the sign bit can.
    EXPECT_TRUE(std::signbit(rows[0].at("a").as_float())) << "the first row of a key stays";
    EXPECT_EQ(rows[1].at("a"), in_list(zero));
    EXPECT_EQ(rows[2].at("a"), in_object(minus));
    EXPECT_EQ(rows[3].at("b"), P::string("other"));
}

TEST_F(Fixtures, OffsetAndLimit) {
    struct Case {
        const char* tail;
        V names;
    };
    // The offset is skipped before the limit counts: from Ann, Bob, Cid, Dee, offset 1 with limit
    // 2 gives Bob and Cid. An offset past the end gives an empty result, not an error.
    const Case cases[] = {
        {"order by n.name limit 2", {"Ann", "Bob"}},
        {"order by n.name limit 2 offset 1", {"Bob", "Cid"}},
        {"order by n.name limit 0", {}},
        {"order by n.name limit 5 offset 9", {}},
    };
    for (const Case& c : cases) {
        const QueryResult result = query(graph, std::string("find n.name from (n:Person) ") + c.tail);
        V names;
        for (const Row& row : result.rows) names.push_back(row.at("n.name").as_string());
        EXPECT_EQ(names, c.names) << c.tail;
    }
    // Without ORDER BY just the number of rows is compared, as which names come first is not fixed
    // by the query. Offset 2 leaves two of the four rows, fewer than the limit of 3.
    EXPECT_EQ(query(graph, "find n.name from (n:Person) limit 3").rows.size(), 3u);
    EXPECT_EQ(query(graph, "find n.name from (n:Person) limit 3 offset 2").rows.size(), 2u);
    EXPECT_TRUE(query(graph, "find n.name from (n:Person) limit 0").rows.empty());
}

TEST_F(Fixtures, TwoHopPatternsAreMatchedAsPaths) {
    // The edges form one chain, Ann to Bob to Cid, so Ann is the sole start with two hops ahead of
    // her.
    EXPECT_EQ(column(query(graph, "find a.name from (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c)"), "a.name"),
              std::vector<std::string>{"String(\"Ann\")"});
}

// One-hop patterns: the arrow, the relationship's members, WHERE on the edge, LIMIT/OFFSET.
TEST_F(Fixtures, OneHopPatterns) {
    using V = std::vector<std::string>;
    // first and second hold a.name and b.name in row order, so equal positions in the two lists
    // belong to the same match.
    struct Case {
        const char* text;
        V first;
        V second;
    };
    // Turning the arrow swaps the roles: a is then the edge's target, so Bob pairs with Ann. The
    // undirected form finds Bob's edges on both sides, giving Ann and Cid, and {w: 3} picks out
    // the edge from Bob to Cid.
    const Case cases[] = {
        {"FIND a.name, b.name FROM (a:Person)-[:KNOWS]->(b:Person) ORDER BY a.name", {"Ann", "Bob"}, {"Bob", "Cid"}},
        {"FIND a.name, b.name FROM (a:Person)<-[:KNOWS]-(b:Person) ORDER BY a.name", {"Bob", "Cid"}, {"Ann", "Bob"}},
        {"FIND a.name, b.name FROM (a:Person {name: 'Bob'})<->(b) ORDER BY b.name", {"Bob", "Bob"}, {"Ann", "Cid"}},
        {"FIND a.name, b.name FROM (a)-[:KNOWS {w: 3}]->(b)", {"Bob"}, {"Cid"}},
        {"FIND a.name, b.name FROM (a)-[:OTHER]->(b)", {}, {}},
        {"FIND a.name, b.name FROM (a)-[:KNOWS]->(b) ORDER BY a.name LIMIT 1 OFFSET 1", {"Bob"}, {"Cid"}},
    };
    for (const Case& c : cases) {
        const QueryResult result = query(graph, c.text);
        V first;
        V second;
        for (const Row& row : result.rows) {
            first.push_back(row.at("a.name").as_string());
            second.push_back(row.at("b.name").as_string());
        }
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(second, c.second) << c.text;
    }
    const QueryResult q12 = query(graph, "FIND a.name, r.w, r.type FROM (a:Person)-[r:KNOWS]->(b) WHERE r.w > 2");
    EXPECT_EQ(q12.columns, (V{"a.name", "r.w", "r.type"}));
    ASSERT_EQ(q12.rows.size(), 1u);
    EXPECT_EQ(q12.rows[0].at("a.name"), PropertyValue::string("Bob"));
    EXPECT_EQ(q12.rows[0].at("r.w"), PropertyValue::integer(3));
    EXPECT_EQ(q12.rows[0].at("r.type"), PropertyValue::string("KNOWS"));

    // Arithmetic projections are computed per match under the same "expr_<i>" names.
    const QueryResult sums = query(graph, "FIND a.name, a.age + b.age * r.w FROM (a:Person)-[r:KNOWS]->(b) ORDER BY a.name");
    EXPECT_EQ(sums.columns, (V{"a.name", "expr_1"}));
    // Multiplication binds first: Ann gives 30 + 25 * 2 = 80, and Bob gives 25 + 41.5 * 3 = 149.5.
    // Working from left to right would give 110 for Ann.
    EXPECT_EQ(testing::column(sums, "expr_1"), (V{"Int(80)", "Float(149.5)"}));
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
