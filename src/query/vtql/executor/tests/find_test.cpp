// FIND on its single-node roads: Q1-Q5 on F1+F2 with and without indexes on Person(name) and
// Person(age) (same columns and rows), DISTINCT with LIMIT counting distinct rows, FIND * and
// arithmetic projections, the index statements, EXPLAIN and PROFILE, similar_to through the
// search seam, AT TIMESTAMP over versions written by transactions, and the refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <unistd.h>

#include "base/log.hpp"
#include "query/vtql/executor/index_condition.hpp"
#include "query/vtql/executor/operators.hpp"
#include "query/vtql/executor/plan_statements.hpp"
#include "query/vtql/executor/tests/fixtures.hpp"
#include "query/vtql/parser/builder.hpp"
#include "storage/keys.hpp"
#include "storage/records/node_edge.hpp"
#include "transaction/transaction.hpp"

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

constexpr std::string_view kShape =
    "la condición no es `var.prop = literal` (operador no-Eq, RHS no literal o expresión compuesta)";

Node node_of(std::string label, PropertyMap properties) {
    return Node{Uuid::new_v4(), std::move(label), std::move(properties), NodeKind::Individual};
}

// F1 + F2 on a graph with the index registry (every open of a program that links the index
// operations has it).
class WithIndexes : public ::testing::Test {
protected:
    void SetUp() override {
        run(graph_, kF1);
        run(graph_, kF2);
    }

    void create_indexes() {
        for (std::string_view property : {"name", "age"}) {
            const VtqlResult created = run(graph_, fmt::format("create index on Person({}) type hash", property));
            ASSERT_NE(created.as<IndexMessage>(), nullptr);
            EXPECT_EQ(created.as<IndexMessage>()->text, fmt::format("Index created: Person_{}", property));
        }
    }

    Graph graph_ = memory_graph();
};

struct Expectation {
    std::string text;
    V columns;
    std::string column;  // the column whose values are listed
    V values;
};

const std::vector<Expectation>& q1_to_q5() {
    static const std::vector<Expectation> cases = {
        {"FIND n.name FROM (n:Person) WHERE n.age = 30", {"n.name"}, "n.name", {"String(\"Ann\")"}},
        {"FIND n.name FROM (n:Person) WHERE n.age >= 30 ORDER BY n.name", {"n.name"}, "n.name",
         {"String(\"Ann\")", "String(\"Cid\")", "String(\"Dee\")"}},
        {"FIND DISTINCT n.city FROM (n:Person) ORDER BY n.city", {"n.city"}, "n.city",
         {"String(\"Oslo\")", "String(\"Rome\")"}},
        {"FIND n.name FROM (n:Person) WHERE !(n.age > 26)", {"n.name"}, "n.name", {"String(\"Bob\")"}},
        {"FIND n.name FROM (n:Person) WHERE NOT (n.age > 26)", {"n.name"}, "n.name", {"String(\"Bob\")"}},
        {"FIND n.name AS who FROM (n:Person) WHERE n.name = 'Cid'", {"who"}, "who", {"String(\"Cid\")"}},
        {"FIND n.age + 1 FROM (n:Person) WHERE n.name = 'Bob'", {"expr_0"}, "expr_0", {"Int(26)"}},
        {"FIND n.name FROM (n:Person) WHERE n.name = 'Nobody'", {"n.name"}, "n.name", {}},
        // The index finds Ann, the pattern's map drops her: an empty table keeps its columns.
        {"FIND n.name, n.age FROM (n:Person {city: 'Rome'}) WHERE n.name = 'Ann'", {"n.name", "n.age"}, "n.name", {}},
        {"FIND * FROM (p:Person) WHERE p.name = 'Dee'", {"*"}, "p.label", {"String(\"Person\")"}},
        // DISTINCT over "*" keys on each node's id and label: two people, two rows.
        {"FIND DISTINCT * FROM (p:Person) ORDER BY p.name", {"*"}, "p.name",
         {"String(\"Ann\")", "String(\"Bob\")", "String(\"Cid\")", "String(\"Dee\")"}},
    };
    return cases;
}

TEST_F(WithIndexes, QueriesGiveTheSameTableWithAndWithoutIndexes) {
    std::vector<QueryResult> plain;
    {
        base::log::CaptureSink logs(base::log::Level::Warn);
        for (const Expectation& c : q1_to_q5()) {
            plain.push_back(query(graph_, c.text));
            EXPECT_EQ(plain.back().columns, c.columns) << c.text;
            EXPECT_EQ(column(plain.back(), c.column), c.values) << c.text;
        }
        EXPECT_TRUE(logs.contains(base::log::Level::Warn, "⚠️  No index for Person.age, using full scan"));
    }
    create_indexes();
    base::log::CaptureSink logs(base::log::Level::Info);
    for (std::size_t i = 0; i < q1_to_q5().size(); ++i) {
        const Expectation& c = q1_to_q5()[i];
        const QueryResult indexed = query(graph_, c.text);
        EXPECT_EQ(indexed.columns, plain[i].columns) << c.text;
        EXPECT_EQ(indexed.rows, plain[i].rows) << c.text;
    }
    EXPECT_TRUE(logs.contains("✅ Index returned 1 nodes"));
    EXPECT_FALSE(logs.contains("No index for"));
}

TEST_F(WithIndexes, FindOfTheBareVariableHoldsTheIdOnBothRoads) {
    const std::string text = "FIND n FROM (n:Person) WHERE n.name = 'Ann'";
    const QueryResult plain = query(graph_, text);
    create_indexes();
    const QueryResult indexed = query(graph_, text);
    ASSERT_EQ(indexed.columns, V{"n"});
    ASSERT_EQ(indexed.rows.size(), 1u);
    EXPECT_EQ(indexed.rows, plain.rows);
    const auto ann = graph_.get_nodes_by_label("Person");
    ASSERT_TRUE(ann.has_value());
    bool found = false;
    for (const Node& node : *ann) {
        found |= node.properties.at("name") == PropertyValue::string("Ann") &&
                 indexed.rows[0].at("n") == PropertyValue::string(node.id.to_string());
    }
    EXPECT_TRUE(found);
    const VtqlResult dropped = run(graph_, "drop index Person_name");
    ASSERT_NE(dropped.as<IndexMessage>(), nullptr);
    EXPECT_EQ(dropped.as<IndexMessage>()->text, "Index dropped: Person_name");
    EXPECT_EQ(query(graph_, text).rows, plain.rows);
}

TEST_F(WithIndexes, ExplainShowsTheExtractionAndRunsNothing) {
    create_indexes();
    const auto path = std::filesystem::temp_directory_path() / fmt::format("explain-{}.csv", ::getpid());
    std::filesystem::remove(path);
    const VtqlResult plan = run(graph_, fmt::format("EXPLAIN FIND n.name FROM (n:Person) WHERE n.name = 'Ann' "
                                                    "EXPORT csv WITH path = '{}'",
                                                    path.string()));
    ASSERT_NE(plan.as<ExplainText>(), nullptr);
    EXPECT_NE(plan.as<ExplainText>()->text.find("Strategy: INDEX SEEK"), std::string::npos);
    EXPECT_NE(plan.as<ExplainText>()->text.find("Index: Person_name (tipo Hash)"), std::string::npos)
        << plan.as<ExplainText>()->text;
    EXPECT_FALSE(std::filesystem::exists(path));
    const VtqlResult scan = run(graph_, "EXPLAIN FIND n.name FROM (n:Person) WHERE n.age > 3");
    EXPECT_NE(scan.as<ExplainText>()->text.find(kShape), std::string::npos);
    // AT TIMESTAMP reads the version history by label, not the index on the condition.
    const VtqlResult history = run(graph_, "EXPLAIN FIND n.name FROM (n:Person) WHERE n.name = 'Ann' AT TIMESTAMP 1");
    ASSERT_NE(history.as<ExplainText>(), nullptr);
    EXPECT_NE(history.as<ExplainText>()->text.find("Strategy: LABEL SCAN\n  Reason: AT TIMESTAMP"), std::string::npos)
        << history.as<ExplainText>()->text;
    EXPECT_EQ(history.as<ExplainText>()->text.find("Index:"), std::string::npos) << history.as<ExplainText>()->text;
}

TEST_F(WithIndexes, ProfileReportsThePlainRunsRowsAndColumns) {
    const std::string text = "FIND n.name, n.city FROM (n:Person) WHERE n.age >= 30";
    const QueryResult plain = query(graph_, text);
    const VtqlResult profiled = run(graph_, "PROFILE " + text);
    const ProfileResult* profile = profiled.as<ProfileResult>();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->rows_returned, plain.rows.size());
    EXPECT_EQ(profile->rows_returned, 3u);
    EXPECT_EQ(profile->columns, plain.columns);
    EXPECT_FALSE(profile->path_query);
    EXPECT_FALSE(profile->path_metrics.has_value());
    EXPECT_EQ(profile->statement_type, "query");
    EXPECT_NE(profile->plan.find("Strategy: LABEL SCAN"), std::string::npos);

    // The profiled query's EXPORT clause is not applied.
    const auto path = std::filesystem::temp_directory_path() / fmt::format("profile-{}.csv", ::getpid());
    std::filesystem::remove(path);
    const VtqlResult exported = run(graph_, fmt::format("PROFILE {} EXPORT csv WITH path = '{}'", text, path.string()));
    ASSERT_NE(exported.as<ProfileResult>(), nullptr);
    EXPECT_EQ(exported.as<ProfileResult>()->rows_returned, 3u);
    EXPECT_FALSE(std::filesystem::exists(path));

    ExecutorContext context(graph_);
    const parser::Statement add = *parser::parse_statement("ADD (n:X)");
    const auto refused = execute_profile(parser::ProfileStmt{parser::Box<parser::Statement>(add)}, context);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "PROFILE only supports queries in F2, got " + add.debug_text());
}

TEST(IndexStatements, AnalyzerFromTheWithPart) {
    struct Case {
        std::string text;
        std::optional<FullTextAnalyzer> analyzer;
    };
    const std::vector<Case> cases = {
        {"create index on Person(name) type fulltext with (language = 'SPANISH')",
         FullTextAnalyzer{"spanish", true, true, true}},
        {"create index on Person(name) type fulltext with (stemming = false)",
         FullTextAnalyzer{std::nullopt, false, false, false}},
        {"create index on Person(name) type fulltext with (language = 'english', stopwords = false)",
         FullTextAnalyzer{"english", true, false, true}},
        {"create index on Person(name) type hash", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto statement = parser::parse_statement(c.text);
        ASSERT_TRUE(statement.has_value()) << c.text;
        EXPECT_EQ(index_analyzer(*statement->as<parser::CreateIndexStmt>()), c.analyzer) << c.text;
    }
}

TEST_F(WithIndexes, IndexedConditionOutcomes) {
    create_indexes();
    struct Case {
        std::string text;
        std::string_view reason;  // empty: Found
        std::string property;
        bool indexed = false;
    };
    const std::vector<Case> cases = {
        {"FIND n FROM (n:Person) WHERE n.name = 'Ann'", "", "name", true},
        {"FIND n FROM (n:Person) WHERE n.city = 'Oslo'", "", "city", false},
        {"FIND n FROM (n:Person), (m:City) WHERE n.name = 'Ann'", "", "name", true},
        {"FIND n FROM (n:Person) WHERE n = 'x'", "", "", false},
        {"FIND n FROM (n:Person) WHERE n.age > 3", kShape},
        {"FIND n FROM (n:Person) WHERE n.name = 'Ann' AND n.age = 3", kShape},
        {"FIND n FROM (n:Person) WHERE 'Ann' = n.name", kShape},
        {"FIND n FROM (n:Person) WHERE n.name = m.name", kShape},
        {"FIND n FROM (n:Person) WHERE has_embedding(n, 'm')", kShape},
        {"FIND n FROM (n) WHERE n.name = 'Ann'", "nodo sin label (full scan)"},
        {"FIND n FROM (n:Person) WHERE m.name = 'Ann'", "la variable del WHERE no es la del patrón"},
        {"FIND n FROM (:Person) WHERE n.name = 'Ann'", "la variable del WHERE no es la del patrón"},
        {"FIND a FROM (a:Person)-[:KNOWS]->(b)", "el patrón tiene relaciones (pipeline de patrones)"},
        {"FIND n FROM (n:Person)", "sin cláusula WHERE"},
        {"FIND n FROM (n:Person) WHERE n.label = 'Person'", kReasonNodeMember},
        {"FIND n FROM (n:Person) WHERE n.id = 'x'", kReasonNodeMember},
    };
    ExecutorContext context(graph_);
    for (const Case& c : cases) {
        const auto statement = parser::parse_statement(c.text);
        ASSERT_TRUE(statement.has_value()) << c.text;
        const auto outcome = extract_indexed_condition(context, *statement->as<parser::Query>());
        ASSERT_TRUE(outcome.has_value()) << c.text;
        if (!c.reason.empty()) {
            const auto* na = std::get_if<IndexConditionOutcome::NotIndexable>(&outcome->value);
            ASSERT_NE(na, nullptr) << c.text;
            EXPECT_EQ(na->reason, c.reason) << c.text;
            continue;
        }
        const auto* found = std::get_if<IndexConditionOutcome::Indexable>(&outcome->value);
        ASSERT_NE(found, nullptr) << c.text;
        EXPECT_EQ(found->label, "Person") << c.text;
        EXPECT_EQ(found->property, c.property) << c.text;
        EXPECT_EQ(found->index_name.has_value(), c.indexed) << c.text;
        EXPECT_EQ(found->index_type, c.indexed ? std::optional(IndexType::Hash) : std::nullopt) << c.text;
    }
}

// Whatever index holds the property, and none, a condition selects what the scan selects: a
// stored property named label or id does not stand for the node's label or id, and an index that
// cannot answer equality (full-text; taxonomy, whose classes are one node per text) is not asked.
// Each round writes one more Oslo person after its indexes exist, so every kind indexes a write.
TEST_F(WithIndexes, EveryIndexKindSelectsWhatTheScanSelects) {
    const auto add_person = [&](const std::string& name, std::string member, const char* value) {
        auto tx = graph_.begin_transaction();
        ASSERT_TRUE(tx->add_node(node_of("Person", {{"name", PropertyValue::string(name)},
                                                    {std::move(member), PropertyValue::string(value)}}))
                        .has_value());
        ASSERT_TRUE(tx->commit().has_value());
    };
    add_person("Eve", "label", "Person");
    add_person("Fay", "label", "City");
    add_person("Gus", "id", "x");
    const auto names = [&](const std::string& where) {
        V out = column(query(graph_, "FIND n.name FROM (n:Person) WHERE " + where), "n.name");
        std::sort(out.begin(), out.end());
        return out;
    };
    bool indexed = false;
    std::size_t oslo = 2;  // Ann and Cid
    for (const char* type : {"", "hash", "btree", "fulltext", "taxonomy"}) {
        for (const char* member : {"label", "id", "city"}) {
            if (*type == 0) continue;  // no index: the fetch scans for the property
            if (indexed) run(graph_, fmt::format("drop index Person_{}", member));
            run(graph_, fmt::format("create index on Person({}) type {}", member, type));
        }
        indexed = *type != 0;
        add_person(fmt::format("Oslo {}", type), "city", "Oslo");
        EXPECT_EQ(names("n.label = 'Person'"), names("n.name != ''")) << type;
        EXPECT_EQ(names("n.name != '' AND n.city = 'Oslo'").size(), ++oslo) << type;
        for (const char* condition : {"n.label = 'Person'", "n.label = 'City'", "n.id = 'x'", "n.city = 'Oslo'"}) {
            EXPECT_EQ(names(condition), names(fmt::format("n.name != '' AND {}", condition))) << condition << " " << type;
        }
    }
}

// 1,000 nodes of city A and one of B: DISTINCT with LIMIT counts distinct rows, streaming.
TEST(DistinctLimit, CountsDistinctRowsWhileStreaming) {
    const Graph graph = memory_graph();
    {
        auto tx = graph.begin_transaction();
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(tx->add_node(node_of("C", {{"city", PropertyValue::string("A")}})).has_value());
        }
        ASSERT_TRUE(tx->add_node(node_of("C", {{"city", PropertyValue::string("B")}})).has_value());
        ASSERT_TRUE(tx->commit().has_value());
    }
    EXPECT_EQ(query(graph, "FIND DISTINCT n.city FROM (n:C) LIMIT 2").rows.size(), 2u);
    EXPECT_EQ(query(graph, "FIND DISTINCT n.city FROM (n:C) LIMIT 1 OFFSET 1").rows.size(), 1u);
    EXPECT_EQ(query(graph, "FIND DISTINCT n.city FROM (n:C) ORDER BY n.city DESC LIMIT 1").rows,
              (std::vector<Row>{{{"n.city", PropertyValue::string("B")}}}));
    EXPECT_EQ(query(graph, "FIND DISTINCT * FROM (n:C) LIMIT 5").rows.size(), 5u);
}

// LIMIT counts the rows the algorithm condition keeps: the hub is found wherever the scan meets
// it.
TEST(DistinctLimit, LimitCountsRowsAfterAlgorithmConditions) {
    const Graph graph = memory_graph();
    run(graph, "ADD (a:C {name:'a1'})-[:L]->(h:C {name:'hub'})<-[:L]-(b:C {name:'a2'})");
    run(graph, "ADD (c:C {name:'a3'})-[:L]->(d:C {name:'a4'})");
    EXPECT_EQ(column(query(graph, "FIND n.name FROM (n:C) WHERE pagerank(n) > 0.07 LIMIT 1"), "n.name"),
              V{"String(\"hub\")"});
    // Several node patterns are joined: every pair of the five nodes.
    EXPECT_EQ(query(graph, "FIND a.name, b.name FROM (a:C), (b:C)").rows.size(), 25u);
}

// A node added at t1, changed at t2 and deleted at t3 through transactions.
TEST(AtTimestamp, ShowsEachStateOfTheHistory) {
    const Graph graph = memory_graph();
    const VtqlResult added = run(graph, "ADD (n:Doc {title:'draft', n:1})");
    ASSERT_NE(added.as<WriteSummary>(), nullptr);
    const Uuid id = *Uuid::parse(added.as<WriteSummary>()->created_ids.at(0));
    const auto t1 = graph.node_commit_timestamp(id);
    run(graph, "UPDATE (d:Doc) SET d.title = 'final' WHERE d.n = 1");
    const auto t2 = graph.node_commit_timestamp(id);
    run(graph, "DELETE (d:Doc) WHERE d.n = 1");
    const auto t3 = graph.node_commit_timestamp(id);
    ASSERT_TRUE(t1 && t2 && t3);
    ASSERT_LT(*t1, *t2);
    ASSERT_LT(*t2, *t3);

    const auto titles = [&graph](std::uint64_t t, std::string_view where = "") {
        return column(query(graph, fmt::format("FIND d.title FROM (d:Doc) {} AT TIMESTAMP {}", where, t)), "d.title");
    };
    EXPECT_EQ(titles(*t1 - 1), V{});
    EXPECT_EQ(titles(*t1), V{"String(\"draft\")"});
    EXPECT_EQ(titles(*t2 - 1), V{"String(\"draft\")"});
    EXPECT_EQ(titles(*t2), V{"String(\"final\")"});
    EXPECT_EQ(titles(*t2, "WHERE d.title = 'draft'"), V{});
    EXPECT_EQ(titles(*t3), V{});
    EXPECT_TRUE(query(graph, "FIND d.title FROM (d:Doc)").rows.empty());

    // Calls that read the current graph and relationship patterns are refused.
    EXPECT_EQ(error_of(graph, "FIND d FROM (d:Doc) WHERE pagerank(d) > 0.1 AT TIMESTAMP 1"),
              "Query execution error: AT TIMESTAMP cannot be combined with pagerank(): it reads the current graph");
    EXPECT_EQ(error_of(graph, "FIND a FROM (a:Doc)-[:R]->(b) AT TIMESTAMP 1"),
              "Query execution error: AT TIMESTAMP over a relationship pattern is not supported by this executor yet");
}

// A read of the past never sees part of a commit: with one of a commit's two nodes landed and
// the other still to come, a read at or past its timestamp waits for the whole commit.
TEST(AtTimestamp, NeverSeesPartOfACommit) {
    const Graph graph = memory_graph();
    run(graph, "ADD (n:Doc {title:'first'})");
    const auto landing = [&graph](std::string title, std::uint64_t ts) {
        WriteSet writes;
        writes.written_nodes.push_back(node_of("Doc", {{"title", PropertyValue::string(std::move(title))}}));
        writes.new_nodes = 1;
        ASSERT_TRUE(graph.apply_write_set(writes, ts).has_value());
    };
    std::unique_lock writer(graph->commit_mutex);  // as the applier holds it through a commit
    const std::uint64_t ts = graph->next_timestamp.fetch_add(1);
    landing("second", ts);
    auto titles = std::async(std::launch::async, [&graph, ts] {
        return column(query(graph, fmt::format("FIND d.title FROM (d:Doc) ORDER BY d.title AT TIMESTAMP {}", ts + 10)),
                      "d.title");
    });
    EXPECT_EQ(titles.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    landing("third", ts);
    writer.unlock();
    EXPECT_EQ(titles.get(), (V{"String(\"first\")", "String(\"second\")", "String(\"third\")"}));
}

TEST(AtTimestamp, RefusesAGraphWithNodesWithoutHistory) {
    const Graph graph = memory_graph();
    ASSERT_TRUE(graph.write_node(node_of("Doc", {}), false).has_value());
    const std::string error = error_of(graph, "FIND d FROM (d:Doc) AT TIMESTAMP 5");
    EXPECT_NE(error.find("has no version history (bulk-loaded) and its load time is not stored"), std::string::npos)
        << error;
}

// similar_to and hybrid through the search seam.
class ReferenceSearches : public ::testing::Test {
protected:
    void SetUp() override {
        run(graph_, "ADD (a:Doc {name:'alpha'})");
        run(graph_, "ADD (b:Doc {name:'beta'})");
        run(graph_, "ADD (c:Doc {name:'gamma'})");
        const auto docs = graph_.get_nodes_by_label("Doc");
        ASSERT_TRUE(docs.has_value());
        for (const Node& node : *docs) {
            ids_[node.properties.at("name").as_string()] = node.id;
        }
        ASSERT_TRUE(graph_.add_node_embedding(ids_["alpha"], {1.0F, 0.0F}, "default").has_value());
        ASSERT_TRUE(graph_.add_node_embedding(ids_["alpha"], {0.0F, 1.0F}, "m").has_value());
    }

    QueryResult find(std::string_view text) {
        ExecutorContext context(graph_);
        context.reference_search = [this](const Graph&, const ReferenceSearch& search) -> DbResult<std::vector<Uuid>> {
            searches_.push_back(search);
            return std::vector<Uuid>{ids_["alpha"], ids_["gamma"]};
        };
        auto result = execute_statement(context, text);
        EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().to_string());
        return result && result->as<QueryResult>() ? *result->as<QueryResult>() : QueryResult{};
    }

    Graph graph_ = memory_graph();
    std::unordered_map<std::string, Uuid> ids_;
    std::vector<ReferenceSearch> searches_;
};

TEST_F(ReferenceSearches, SimilarToSearchesLimitOrTenNeighbours) {
    EXPECT_EQ(column(find("FIND n.name FROM (n:Doc) WHERE similar_to(n, 'alpha') ORDER BY n.name"), "n.name"),
              (V{"String(\"alpha\")", "String(\"gamma\")"}));
    EXPECT_EQ(find("FIND n.name FROM (n:Doc) WHERE similar_to(n, 'alpha') LIMIT 3").rows.size(), 2u);
    EXPECT_EQ(column(find("FIND n.name FROM (n:Doc) WHERE similar_to(n, 'alpha', 'm') AND n.name != 'alpha'"), "n.name"),
              (V{"String(\"gamma\")"}));
    find("FIND n.name FROM (n:Doc) WHERE hybrid(n, 'some text', 'alpha', 'm')");
    ASSERT_EQ(searches_.size(), 4u);
    EXPECT_EQ(searches_[0].k, 10u);
    EXPECT_EQ(searches_[0].model, "default");
    EXPECT_EQ(searches_[0].vector, (std::vector<float>{1.0F, 0.0F}));
    EXPECT_EQ(searches_[0].ef, 30u);
    EXPECT_FALSE(searches_[0].text.has_value());
    EXPECT_EQ(searches_[1].k, 3u);
    EXPECT_EQ(searches_[2].model, "m");
    EXPECT_EQ(searches_[3].text, std::optional<std::string>("some text"));
    EXPECT_EQ(searches_[3].vector, (std::vector<float>{0.0F, 1.0F}));
    EXPECT_EQ(searches_[3].overfetch, 4u);
    EXPECT_EQ(searches_[3].rrf_k, 60.0);
}

TEST_F(ReferenceSearches, Refusals) {
    const std::string similar_form =
        "Query execution error: similar_to must be a top-level AND condition of WHERE written as similar_to(n, "
        "'reference'[, 'model']) with string literals";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"FIND n FROM (n:Doc) WHERE similar_to(n, 'ghost')",
         "Query execution error: similar_to: reference node 'ghost' not found"},
        {"FIND n FROM (n:Doc) WHERE similar_to(n, 'beta')",
         "Query execution error: similar_to: reference node 'beta' has no embedding for model 'default'"},
        {"FIND n FROM (n:Doc) WHERE hybrid(n, 'q', 'ghost', 'm')",
         "Query execution error: hybrid: reference node 'ghost' not found"},
        {"FIND n FROM (n:Doc) WHERE similar_to(n, 'alpha', 42)", similar_form},
        {"FIND n FROM (n:Doc) WHERE similar_to(n, 'alpha') OR n.name = 'beta'", similar_form},
        {"FIND n FROM (n:Doc) WHERE !similar_to(n, 'alpha')", similar_form},
        {"FIND n FROM (n:Doc) WHERE hybrid(n, 'alpha', 'm')",
         "Query execution error: hybrid must be a top-level AND condition of WHERE written as hybrid(n, 'text', "
         "'reference', 'model') with string literals"},
        {"FIND n FROM (n:Doc) WHERE similar_to(n, 'alpha') AND similar_to(n, 'alpha', 'm')",
         "Query execution error: Only one similar_to call is allowed in a WHERE clause"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of(graph_, text), message) << text;
    // Without the seam the graph's vector index answers: k = LIMIT nearest to alpha's vector.
    ASSERT_TRUE(graph_.add_node_embedding(ids_["beta"], {0.9F, 0.1F}, "default").has_value());
    ASSERT_TRUE(graph_.add_node_embedding(ids_["gamma"], {-1.0F, 0.2F}, "default").has_value());
    EXPECT_EQ(column(query(graph_, "FIND n.name FROM (n:Doc) WHERE similar_to(n, 'alpha') ORDER BY n.name LIMIT 2"),
                     "n.name"),
              (V{"String(\"alpha\")", "String(\"beta\")"}));
}

// ORDER BY .. LIMIT keeps only the nodes that can be among the first rows before any row is
// built: its pages must equal the same pages cut from the fully sorted rows (ties in scan order,
// missing values, mixed kinds, two keys either way, OFFSET), and DISTINCT or an alias sorts as
// before.
TEST(FindTop, LimitedOrderEqualsThePageOfTheFullOrder) {
    const Graph graph = memory_graph();
    std::vector<Node> nodes;
    for (int i = 0; i < 300; ++i) {
        PropertyMap map{{"i", PropertyValue::integer(i)}};
        if (i % 11 != 3) map.emplace("a", i % 13 == 0 ? PropertyValue::floating(4.5) : PropertyValue::integer((i * 37) % 9));
        if (i % 17 == 5) map.insert_or_assign("a", PropertyValue::string("s"));
        map.emplace("b", PropertyValue::integer((i * 7) % 5));
        nodes.push_back(node_of("T", std::move(map)));
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    std::size_t cases = 0;
    for (const std::string order : {"n.a", "n.a DESC", "n.b DESC, n.a", "n.a, n.b DESC", "n.missing, n.b"}) {
        for (const std::string find : {"n.i", "n.i, n.a", "DISTINCT n.a, n.b, n.missing", "n.a AS x, n.i"}) {
            const QueryResult all = query(graph, "FIND " + find + " FROM (n:T) ORDER BY " + order);
            for (const auto& [offset, limit] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 10}, {7, 25}}) {
                const std::string text = fmt::format("FIND {} FROM (n:T) ORDER BY {} LIMIT {} OFFSET {}", find, order,
                                                     limit, offset);
                const QueryResult page = query(graph, text);
                const std::size_t end = std::min(all.rows.size(), offset + limit);
                const std::vector<Row> expected(all.rows.begin() + std::min(offset, end), all.rows.begin() + end);
                EXPECT_EQ(page.rows, expected) << text;
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 60u);
}

// A scan passes over the nodes lacking a property-map value or the value of an equality WHERE
// tests first, before decoding the rest: the rows equal those of the same filters written so
// that nothing is passed over early (the equality not first), on every road that scans: the scan
// road, the no-index lookup, a one-hop source with a map. Int 3, Float 3.0 and "3" stay apart.
TEST(FindScan, EqualitiesPassedOverEarlyKeepTheFilteredRows) {
    const Graph graph = memory_graph();
    std::vector<Node> nodes;
    for (int i = 0; i < 120; ++i) {
        PropertyMap map{{"i", PropertyValue::integer(i)}, {"name", PropertyValue::string(fmt::format("p{}", i % 7))}};
        if (i % 5 == 0) map.emplace("k", PropertyValue::integer(3));
        if (i % 5 == 1) map.emplace("k", PropertyValue::floating(3.0));
        if (i % 5 == 2) map.emplace("k", PropertyValue::string("3"));
        if (i % 5 == 3) map.emplace("k", PropertyValue::integer(4));
        // Another property holding a name or a longer text starting with one: a record holding
        // the wanted text elsewhere is still tested on the value itself.
        if (i % 4 == 0) map.emplace("alias", PropertyValue::string(fmt::format("p{}{}", (i + 1) % 7, i % 8 == 0 ? "0" : "")));
        nodes.push_back(node_of(i % 3 == 0 ? "U" : "T", std::move(map)));
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    std::vector<Edge> edges;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        edges.push_back(Edge{Uuid::new_v4(), nodes[i].id, nodes[(i * 7 + 1) % nodes.size()].id, "R", {}});
    }
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"FIND n.i FROM (n:T) WHERE n.k = 3", "FIND n.i FROM (n:T) WHERE n.i >= 0 AND n.k = 3"},
        {"FIND n.i FROM (n:T) WHERE 3.0 = n.k AND n.i > 20", "FIND n.i FROM (n:T) WHERE n.i > 20 AND n.k = 3.0"},
        {"FIND n.i FROM (n:T) WHERE n.k = '3' AND n.name = 'p2'", "FIND n.i FROM (n:T) WHERE n.name = 'p2' AND n.k = '3'"},
        {"FIND n.i FROM (n {k: 3}) WHERE n.name = 'p1' OR n.i < 9", "FIND n.i FROM (n) WHERE n.k = 3 AND (n.name = 'p1' OR n.i < 9)"},
        {"FIND n.i FROM (n:T {k: 4, name: 'p3'})", "FIND n.i FROM (n:T) WHERE n.i >= 0 AND n.k = 4 AND n.name = 'p3'"},
        {"FIND n.i FROM (n:T) WHERE n.missing = 3", "FIND n.i FROM (n:T) WHERE n.i >= 0 AND n.missing = 3"},
        {"FIND b.i FROM (a:T {k: 3})-[:R]->(b)", "FIND b.i FROM (a:T)-[:R]->(b) WHERE a.k = 3"},
        {"FIND b.i FROM (a {name: 'p4'})-[:R]->(b)", "FIND b.i FROM (a)-[:R]->(b) WHERE a.name = 'p4'"},
        {"FIND n.i FROM (n:T) WHERE n.name = 'p30'", "FIND n.i FROM (n:T) WHERE n.i >= 0 AND n.name = 'p30'"},
        {"FIND n.i FROM (n:T) WHERE n.alias = 'p3'", "FIND n.i FROM (n:T) WHERE n.i >= 0 AND n.alias = 'p3'"},
    };
    std::size_t found = 0;
    for (const auto& [early, plain] : pairs) {
        const QueryResult expected = query(graph, plain);
        found += expected.rows.empty() ? 0 : 1;
        EXPECT_EQ(column(query(graph, early), expected.columns.front()), column(expected, expected.columns.front()))
            << early;
    }
    EXPECT_EQ(found, pairs.size() - 2);  // all but the missing property's and the name only an alias holds
}

// A scan that is read to its end over a tree of many nodes reads it in parts: equalities and
// ORDER BY .. LIMIT keep the rows, in the order, of the one scan (the equality in an OR that
// tests nothing early; the page cut from the full order), with ties of the sort key many,
// labels mixed and a value missing, on the scan road, the lookup without an index and a
// one-hop source with a map; counts per group against the fold over a filtered scan.
TEST(FindScan, ScansReadInPartsKeepTheRowsOfTheOneScan) {
    const Graph graph = memory_graph();
    std::vector<Node> nodes;
    const int count = static_cast<int>(NodeScan::kPartedScanNodes) + 700;
    for (int i = 0; i < count; ++i) {
        PropertyMap map{{"i", PropertyValue::integer(i)}, {"name", PropertyValue::string(fmt::format("p{}", i % 1000))}};
        if (i % 9 != 4) map.emplace("a", PropertyValue::integer((i * 31) % 6));
        // Float 2.0 beside Int 2, and records with a list value (read through the decoder).
        if (i % 97 == 5) map.insert_or_assign("a", PropertyValue::floating(2.0));
        if (i % 89 == 7) map.emplace("tags", PropertyValue::list({PropertyValue::integer(i)}));
        nodes.push_back(node_of(i % 5 == 0 ? "U" : "T", std::move(map)));
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    std::vector<Edge> edges;
    for (std::size_t i = 0; i < nodes.size(); i += 3) {
        edges.push_back(Edge{Uuid::new_v4(), nodes[i].id, nodes[(i * 7 + 1) % nodes.size()].id, "R", {}});
    }
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"FIND n.i FROM (n:T) WHERE n.name = 'p3'", "FIND n.i FROM (n:T) WHERE n.name = 'p3' OR n.i < 0"},
        {"FIND n.i FROM (n {name: 'p25'})", "FIND n.i FROM (n) WHERE n.name = 'p25' OR n.i < 0"},
        {"FIND n.i FROM (n:T {name: 'p7'}) WHERE n.i > 5000", "FIND n.i FROM (n:T) WHERE n.name = 'p7' AND n.i > 5000 OR n.i < 0"},
        {"FIND b.i FROM (a:T {name: 'p7'})-[:R]->(b)", "FIND b.i FROM (a:T)-[:R]->(b) WHERE a.name = 'p7' OR a.i < 0"},
        {"FIND count(n) AS c FROM (n:T) WHERE n.name = 'p9'", "FIND count(n) AS c FROM (n:T) WHERE n.name = 'p9' OR n.i < 0"},
        // Counts per group read straight from the records (a missing value, Int and Float keys).
        {"FIND n.a, count(n) AS c FROM (n:T) GROUP BY n.a", "FIND n.a, count(n) AS c FROM (n:T) WHERE n.i >= 0 GROUP BY n.a"},
        {"FIND n.a, n.name, count(*), count(n.a) AS d FROM (n)",
         "FIND n.a, n.name, count(*), count(n.a) AS d FROM (n) WHERE n.i >= 0"},
        {"FIND count(n) AS c, count(n.a) AS d FROM (n:U)", "FIND count(n) AS c, count(n.a) AS d FROM (n:U) WHERE n.i >= 0"},
        {"FIND n.name, count(n) AS c FROM (n:T) GROUP BY n.name, n.a ORDER BY c DESC, n.name LIMIT 7",
         "FIND n.name, count(n) AS c FROM (n:T) WHERE n.i >= 0 GROUP BY n.name, n.a ORDER BY c DESC, n.name LIMIT 7"},
    };
    for (const auto& [parted, plain] : pairs) {
        const QueryResult expected = query(graph, plain);
        ASSERT_FALSE(expected.rows.empty()) << plain;
        EXPECT_EQ(query(graph, parted).rows, expected.rows) << parted;
    }
    for (const std::string order : {"n.a DESC", "n.a", "n.a, n.name DESC"}) {
        const QueryResult all = query(graph, "FIND n.i FROM (n:T) ORDER BY " + order);
        for (const std::size_t limit : {1, 10, 200}) {
            const std::string text = fmt::format("FIND n.i FROM (n:T) ORDER BY {} LIMIT {}", order, limit);
            const std::vector<Row> expected(all.rows.begin(), all.rows.begin() + static_cast<std::ptrdiff_t>(limit));
            EXPECT_EQ(query(graph, text).rows, expected) << text;
        }
    }
}

// A scan read to its end over many nodes is read in ranges on several threads; two damaged node
// records fail it with the error of the one first in key order, as one scan in key order meets
// them, whether they lie in neighbouring ranges or in one range, the later one a quarter of the
// range on: a lookup without an index and a one-hop source with a property map.
TEST(FindScan, ScansReadInPartsFailOnTheFirstDamagedNodeInKeyOrder) {
    const storage::Bytes first_bytes{0x95, 0xC4}, later_bytes{0xC1};
    const auto error_of_record = [](const storage::Bytes& bytes) {
        return records::read_node_selected(bytes, PropertySelection::only({"i"}), std::string("T")).error().to_string();
    };
    const std::string expected = error_of_record(first_bytes);
    ASSERT_NE(expected, error_of_record(later_bytes));
    for (const auto& [first, later] : {std::pair{"2fffffff-ffff-4fff-bfff-ffffffffffff", "30000000-0000-4000-8000-000000000000"},
                                       std::pair{"33ffffff-ffff-4fff-bfff-ffffffffffff", "34000000-0000-4000-8000-000000000000"}}) {
        const Graph graph = memory_graph();
        std::vector<Node> nodes;
        for (int i = 0; i < static_cast<int>(NodeScan::kPartedScanNodes) + 100; ++i) {
            nodes.push_back(node_of("T", {{"i", PropertyValue::integer(i)}}));
        }
        ASSERT_TRUE(graph.batch_insert_nodes(nodes));
        const std::vector<Edge> edges{Edge{Uuid::new_v4(), nodes[5].id, nodes[6].id, "R", {}}};
        ASSERT_TRUE(graph.batch_insert_edges(edges));
        ASSERT_TRUE(graph->storage->entities().insert(storage::node_key(*Uuid::parse(first)), first_bytes));
        ASSERT_TRUE(graph->storage->entities().insert(storage::node_key(*Uuid::parse(later)), later_bytes));
        for (const char* text : {"FIND n.i FROM (n:T) WHERE n.i = 5", "FIND b.i FROM (a:T {i: 5})-[:R]->(b)"}) {
            EXPECT_EQ(error_of(graph, text), expected) << text << " with " << first << ", " << later;
        }
    }
}

// A one-hop traversal drops a match whose edge fails the comparison its WHERE tests first before
// looking its neighbour up: counts and rows equal those of the same WHERE with the comparison not
// first, with the edge table read up front (aggregations over every node) and without, for
// Int, Float and String values, a missing property, the literal on either side, both arrows,
// and a deleted node.
TEST(FindPattern, EdgeComparisonsTestedFirstKeepTheMatches) {
    const Graph graph = memory_graph();
    std::vector<Node> nodes;
    for (int i = 0; i < 60; ++i) nodes.push_back(node_of("T", {{"i", PropertyValue::integer(i)}}));
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    std::vector<Edge> edges;
    for (int i = 0; i < 300; ++i) {
        PropertyMap map;
        if (i % 7 == 1) map.emplace("w", PropertyValue::floating(i % 11));
        else if (i % 7 == 2) map.emplace("w", PropertyValue::string("5"));
        else if (i % 7 != 3) map.emplace("w", PropertyValue::integer(i % 11));
        edges.push_back(Edge{Uuid::new_v4(), nodes[i % 60].id, nodes[(i * 13 + 7) % 60].id, "R", std::move(map)});
    }
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    ASSERT_TRUE(graph.delete_node(nodes[20].id));
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"FIND count(r) FROM (a:T)-[r:R]->(b) WHERE r.w > 5", "FIND count(r) FROM (a:T)-[r:R]->(b) WHERE a.i >= 0 AND r.w > 5"},
        {"FIND a.i, count(r) FROM (a:T)-[r:R]->(b) WHERE 5 = r.w GROUP BY a.i",
         "FIND a.i, count(r) FROM (a:T)-[r:R]->(b) WHERE a.i >= 0 AND r.w = 5 GROUP BY a.i"},
        {"FIND count(r) FROM (a:T)<-[r:R]-(b) WHERE r.w != 5.0 AND b.i < 30",
         "FIND count(r) FROM (a:T)<-[r:R]-(b) WHERE b.i < 30 AND r.w != 5.0"},
        {"FIND count(r) FROM (a:T)-[r:R]->(b) WHERE r.w >= '4'", "FIND count(r) FROM (a:T)-[r:R]->(b) WHERE a.i >= 0 AND r.w >= '4'"},
        {"FIND a.i, b.i FROM (a:T)-[r:R]->(b) WHERE 3 < r.w ORDER BY a.i, b.i",
         "FIND a.i, b.i FROM (a:T)-[r:R]->(b) WHERE a.i >= 0 AND r.w > 3 ORDER BY a.i, b.i"},
        {"FIND a.i, b.i FROM (a:T {i: 4})-[r:R]->(b) WHERE r.w <= 8 ORDER BY b.i",
         "FIND a.i, b.i FROM (a:T {i: 4})-[r:R]->(b) WHERE b.i >= 0 AND r.w <= 8 ORDER BY b.i"},
    };
    for (const auto& [early, plain] : pairs) {
        const QueryResult expected = query(graph, plain);
        const QueryResult got = query(graph, early);
        ASSERT_FALSE(expected.rows.empty()) << plain;
        EXPECT_EQ(got.columns, expected.columns) << early;
        for (const std::string& name : expected.columns) EXPECT_EQ(column(got, name), column(expected, name)) << early;
    }
}

// WHERE conjuncts that read the source alone drop a source before its edges are read; the
// rows must be those of the whole condition tested on every match, which a conjunct calling a
// function (always true here: there is no taxonomy) keeps the road to.
TEST(FindPattern, SourceConditionsTestedOnTheSourceKeepTheRows) {
    const Graph graph = memory_graph();
    std::vector<Node> nodes;
    for (int i = 0; i < 40; ++i) {
        PropertyMap map;
        if (i % 9 == 4) map.emplace("i", PropertyValue::floating(i));
        else if (i % 9 != 7) map.emplace("i", PropertyValue::integer(i));
        nodes.push_back(node_of(i % 8 == 5 ? "U" : "T", std::move(map)));
    }
    ASSERT_TRUE(graph.batch_insert_nodes(nodes));
    std::vector<Edge> edges;
    for (int i = 0; i < 240; ++i) {
        const Uuid& source = nodes[i % 40].id;
        const Uuid& target = i % 31 == 0 ? source : nodes[(i * 17 + 3) % 40].id;
        edges.push_back(Edge{Uuid::new_v4(), source, target, "R", {{"w", PropertyValue::integer(i % 6)}}});
    }
    ASSERT_TRUE(graph.batch_insert_edges(edges));
    ASSERT_TRUE(graph.delete_node(nodes[11].id));
    const std::string some_id = nodes[3].id.to_string();
    const std::vector<std::pair<std::string, std::string>> queries = {
        {"FIND a.i, b.i FROM (a:T)-[r:R]->(b) WHERE {}", "a.i < 10"},
        {"FIND a.i, b.i, r.w FROM (a:T)<-[r:R]-(b:T) WHERE {}", "a.i >= 5 AND b.i < 30 AND r.w > 2"},
        {"FIND a.i, r.w FROM (a:T)-[r:R]->(b) WHERE {} LIMIT 7 OFFSET 2", "(a.i < 5 OR a.i > 30) AND NOT (a.i = 3)"},
        {"FIND b.i FROM (a)-[r:R]->(b) WHERE {}", "a.i * 2 + 1 > 40 AND a.label = 'T'"},
        {"FIND a.i FROM (a)-[r:R]->(a) WHERE {}", "a.i > 3"},
        {"FIND b.i FROM ()-[r:R]->(b) WHERE {}", "x.i < 7 AND b.i > 2"},
        {"FIND a.label, count(r), max(b.i) FROM (a)-[r:R]->(b) WHERE {} GROUP BY a.label", "a.label = 'T' AND a.i != 4"},
        {"FIND a.i, b.i FROM (a:T)-[r:R]->(b) WHERE {}", fmt::format("a.id = '{}' OR a = '{}'", some_id, some_id)},
        {"FIND a.i, b.i FROM (a:T)-[r:R]->(b) WHERE {}", "a.i = 13.0 OR a.i = 22.0 OR a.i = 14"},
        {"FIND a.i, b.i FROM (a:T)-[r:R]->(b) WHERE {} ORDER BY b.i DESC, a.i LIMIT 5", "a.i < 20"},
        {"FIND a.i, b.i FROM (a:T)-[r:R]->(b) WHERE {}", "a.i < 20 AND a.i + b.i > 25"},
    };
    for (const auto& [form, where] : queries) {
        const std::string pushed = fmt::format(fmt::runtime(form), where);
        const std::string whole = fmt::format(fmt::runtime(form), fmt::format("({}) AND NOT (instanceof(b, 'Nope'))", where));
        const QueryResult expected = query(graph, whole);
        const QueryResult got = query(graph, pushed);
        ASSERT_FALSE(expected.rows.empty()) << whole;
        EXPECT_EQ(got.columns, expected.columns) << pushed;
        for (const std::string& name : expected.columns) EXPECT_EQ(column(got, name), column(expected, name)) << pushed;
    }
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
