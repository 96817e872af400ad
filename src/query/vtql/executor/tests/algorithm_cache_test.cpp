// The algorithm cache: which names a query computes, what each computes over, the graph's
// community and Leiden caches across queries and writes, community_fast's label propagation and
// the per-node values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "algorithms/pagerank.hpp"
#include "query/vtql/executor/algorithm_cache.hpp"
#include "query/vtql/executor/tests/algorithm_fixtures.hpp"

namespace vetchdb::query::vtql::executor {
namespace {

using namespace testing;

// Copies each name into an owned string and keeps the collector's order, so the vector comparisons
// below check the order as well as the set of names.
std::vector<std::string> collected(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view name : collect_algorithm_names(parse_query(text)).names()) out.emplace_back(name);
    return out;
}

TEST(AlgorithmNames, CollectedFromProjectionsWhereAndHavingInFixedOrder) {
    using V = std::vector<std::string>;
    // The call is written PageRank but collected as pagerank: names come out in lower case,
    // however the query spells them.
    EXPECT_EQ(collected("FIND n.name FROM (n) WHERE PageRank(n) > 0.1"), V{"pagerank"});
    // The query names community_fast first, yet community comes out first, so the order does not
    // follow the projections.
    EXPECT_EQ(collected("FIND community_fast(n), community(n), leiden(n) FROM (n)"),
              (V{"community", "community_fast", "leiden"}));
    // count is an aggregate and is not collected. Only degree is, and it is found in HAVING, not
    // among the projections.
    EXPECT_EQ(collected("FIND n.city, count(n) FROM (n) GROUP BY n.city HAVING degree(n) > 1 ORDER BY n.city"),
              V{"degree"});
    // Computed when evaluated, never precomputed.
    EXPECT_EQ(collected("FIND shortestPath('a', 'b'), knn_nodes(n, 3, 'm') FROM (n)"), V{});
    // Arguments are searched too.
    EXPECT_EQ(collected("FIND n.name FROM (n) WHERE n.x > 1 AND 2 = (1 + clustering(n))"), V{"clustering"});
}

TEST(AlgorithmCache, DegreeCountsBothEndsOverTheWholeGraph) {
    const Graph graph = people_graph();
    const auto people = stored_nodes(graph, "Person");
    // Dereferencing the result assumes the computation succeeded. Only the member the query names
    // is set, so pagerank stays null in the cache.
    const AlgorithmCache cache = *precompute_algorithms(graph, parse_query("FIND degree(n) FROM (n:Person)"), people);
    ASSERT_TRUE(cache.degree);
    EXPECT_FALSE(cache.pagerank);
    const char* names[] = {"Ann", "Bob", "Cid", "Dee"};
    // The degrees sum to 4. An edge adds one to each of its ends, so that is two edges, both
    // touching Bob, while Dee has none and still gets 0.0.
    const double degrees[] = {1.0, 2.0, 1.0, 0.0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cached_algorithm_value("degree", named(people, names[i]).id, cache), PropertyValue::floating(degrees[i]))
            << names[i];
    }
}

// Nodes are read before edges without a snapshot. While new nodes are committed with edges to
// and from the graph, every read still lists the ends of every edge it holds (and the rank of
// every source is there to compute, as the ends of every edge are for leiden).
TEST(AlgorithmCache, WholeGraphReadListsTheEndsOfEdgesCommittedDuringIt) {
    const Graph graph = memory_graph();
    constexpr int kNodes = 3000;
    std::vector<std::pair<int, int>> pairs;
    // 7 and 3000 share no factor, so the targets are a permutation of the nodes: 0 to 1, 1 to 8, 2
    // to 15. Each node starts with exactly one outgoing and one incoming edge.
    for (int i = 0; i < kNodes; ++i) pairs.emplace_back(i, (i * 7 + 1) % kNodes);
    const std::vector<Uuid> written = write_graph(graph, std::vector<PropertyMap>(kNodes), pairs);
    // Declared before the writer so that it outlives the thread that polls it.
    std::atomic<bool> stop{false};
    // Each transaction commits a new node together with one edge out of it and one edge into it. A
    // reader that listed the nodes before such a commit and the edges after it would meet an edge
    // end absent from its node list. A failed assertion in here returns from the lambda only, so
    // it ends the writer and not the test.
    std::jthread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            auto tx = graph.begin_transaction();
            Node fresh{Uuid::new_v4(), "L", {}, NodeKind::Individual};
            // The modulus walks the first 3000 nodes in turn and starts again at the first, so new
            // edges keep touching nodes that a running read already holds.
            const Uuid old = written[static_cast<std::size_t>(i) % written.size()];
            ASSERT_TRUE(tx->add_node(fresh).has_value());
            ASSERT_TRUE(tx->add_edge(Edge{Uuid::new_v4(), fresh.id, old, "R", {}}).has_value());
            ASSERT_TRUE(tx->add_edge(Edge{Uuid::new_v4(), old, fresh.id, "R", {}}).has_value());
            ASSERT_TRUE(tx->commit().has_value());
        }
    });
    // Must stay declared after the writer. Locals are destroyed in reverse order, so the flag is
    // set first and the jthread's joining destructor runs next; the other way round, the join
    // would wait for a loop that nothing stops.
    struct StopWriter {
        std::atomic<bool>& stop;
        ~StopWriter() { stop = true; }  // before the writer is joined, also when an assertion returns
    } stop_writer{stop};
    // Counted over all rounds instead of failing at the first, so the final message shows how
    // often a read was incomplete.
    int partial = 0;
    for (int i = 0; i < 150; ++i) {
        const auto dense = read_whole_graph(*graph->storage);
        ASSERT_TRUE(dense.has_value()) << dense.error().to_string();
        // The two counts differ when an edge names an id that the node list lacks.
        if (dense->id_count() != dense->node_count) ++partial;
        const auto scores = pagerank_scores(graph);
        ASSERT_TRUE(scores.has_value()) << scores.error().to_string();
        // Leiden runs in 15 of the 150 rounds, those where i is 0, 10 and so on up to 140.
        if (i % 10 == 0) {
            const auto communities = leiden_communities(graph);
            ASSERT_TRUE(communities.has_value()) << communities.error().to_string();
        }
    }
    EXPECT_EQ(partial, 0) << "reads with an edge end missing from their node list";
}

// A graph large enough for its node ids and edge ends to be read in parts: the ids ascend and
// are the stored nodes', every stored edge is there once in adjacency order, and the PageRank
// entry gives the bare routine's scores over the stored lists.
TEST(AlgorithmCache, WholeGraphReadInPartsHoldsEveryNodeAndEdge) {
    const Graph graph = memory_graph();
    constexpr int kNodes = 20000;
    std::vector<std::pair<int, int>> pairs;
    // 13 and 20000 share no factor, so each node has one edge out and one in, and no pair occurs
    // twice. The comparison of sorted pairs below therefore finds a lost edge as well as a doubled
    // one.
    for (int i = 0; i < kNodes; ++i) pairs.emplace_back(i, (i * 13 + 7) % kNodes);
    const std::vector<Uuid> written = write_graph(graph, std::vector<PropertyMap>(kNodes), pairs);
    const auto dense = read_whole_graph(*graph->storage);
    ASSERT_TRUE(dense.has_value());
    // The ids in creation order need not ascend, so a sorted copy is compared, while written keeps
    // the positions that pairs refers to.
    std::vector<Uuid> sorted = written;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(dense->ids, sorted);
    EXPECT_EQ(dense->node_count, static_cast<std::uint32_t>(kNodes));
    std::vector<algorithms::EdgeEnds> ends;
    std::vector<std::pair<Uuid, Uuid>> expected, read;
    for (const auto& [from, to] : pairs) {
        expected.emplace_back(written[from], written[to]);
        ends.push_back({written[from], written[to]});
    }
    // sources and targets are parallel arrays of positions in ids; edge e runs from
    // ids[sources[e]] to ids[targets[e]].
    for (std::size_t e = 0; e < dense->sources.size(); ++e) {
        read.emplace_back(dense->ids[dense->sources[e]], dense->ids[dense->targets[e]]);
    }
    // The pairs that were read are never sorted here. This line and the comparison with the sorted
    // expectation together fix their order: by source id, then by target id.
    EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(read, expected);

    const auto scores = pagerank_scores(graph);
    ASSERT_TRUE(scores.has_value());
    // pagerank_scores takes no parameters, so these literals have to agree with the ones it uses.
    // The edges are passed in creation order and not in the stored order, which can change the
    // rounding of sums.
    const auto bare = algorithms::pagerank::compute(written, ends, 0.85, 100, 0.000001);
    ASSERT_TRUE(bare.has_value());
    ASSERT_EQ((*scores)->size(), bare->size());
    // The tolerance is relative: a score of 5e-5 may be off by 5e-17. at() throws if the entry
    // lacks a node the bare routine scored.
    for (const auto& [id, score] : *bare) EXPECT_NEAR((*scores)->at(id), score, 1e-12 * score);
}

TEST(AlgorithmCache, DegreeReadsTheStoredEdgesOnly) {
    // A self-loop counts at both ends; a deleted edge no longer counts.
    const Graph graph = memory_graph();
    // Edge 0 to 0 is the self-loop, and edge 1 to 2 is the one deleted below, the only edge going
    // out of node 1.
    const auto ids = write_graph(graph, {{}, {}, {}}, {{0, 0}, {1, 2}});
    auto edges = graph.get_outgoing_edges(ids[1]);
    ASSERT_TRUE(edges && edges->size() == 1);
    auto tx = graph.begin_transaction();
    ASSERT_TRUE(tx->delete_edge(edges->front().id).has_value());
    ASSERT_TRUE(tx->commit().has_value());
    const AlgorithmCache cache =
        *precompute_algorithms(graph, parse_query("FIND degree(n) FROM (n)"), stored_nodes(graph));
    EXPECT_EQ(cached_algorithm_value("degree", ids[0], cache), PropertyValue::floating(2.0));
    // Both ends of the deleted edge drop to 0.0 and not to Null: a node without edges still has an
    // entry.
    EXPECT_EQ(cached_algorithm_value("degree", ids[1], cache), PropertyValue::floating(0.0));
    EXPECT_EQ(cached_algorithm_value("degree", ids[2], cache), PropertyValue::floating(0.0));
}

TEST(AlgorithmCache, NothingNamedReadsAndRunsNothing) {
    const Graph graph = people_graph();
    TaskCounter tasks;
    // count is no algorithm, so every member stays null and no task is counted.
    const AlgorithmCache cache = *precompute_algorithms(graph, parse_query("FIND count(n) FROM (n)"), {});
    EXPECT_FALSE(cache.pagerank || cache.degree || cache.community || cache.leiden || cache.betweenness ||
                 cache.clustering);
    EXPECT_EQ(tasks.total(), 0);
}

TEST(AlgorithmCache, EmptyGraphGivesEmptyMembersWithoutTasks) {
    const Graph graph = memory_graph();
    TaskCounter tasks;
    const auto cache = precompute_algorithms(
        graph, parse_query("FIND pagerank(n), degree(n), community(n), leiden(n), betweenness(n), clustering(n) FROM (n)"),
        {});
    ASSERT_TRUE(cache.has_value()) << cache.error().to_string();
    // A null member means the query did not name the algorithm; an empty one means it was named
    // and had no nodes to score. Here all six must be set and empty. The four score members share
    // one type and fit in one loop, unlike the two community ones.
    for (const auto* member : {&cache->pagerank, &cache->degree, &cache->betweenness, &cache->clustering}) {
        ASSERT_TRUE(*member);
        EXPECT_TRUE((*member)->empty());
    }
    ASSERT_TRUE(cache->community && cache->leiden);
    EXPECT_TRUE(cache->community->empty() && cache->leiden->empty());
    EXPECT_EQ(tasks.total(), 0);
}

TEST(AlgorithmCache, CommunityReusedUntilAWriteAndLeidenKeptApart) {
    const Graph graph = people_graph();
    const auto people = stored_nodes(graph, "Person");
    const parser::Query query = parse_query("FIND community(n), leiden(n) FROM (n:Person)");
    TaskCounter tasks;
    const AlgorithmCache first = *precompute_algorithms(graph, query, people);
    const AlgorithmCache second = *precompute_algorithms(graph, query, people);
    // Two identical queries give one task per algorithm, so the second was served from what the
    // graph kept. The two counts are separate, one for each algorithm.
    EXPECT_EQ(tasks.count("community"), 1);
    EXPECT_EQ(tasks.count("leiden"), 1);
    ASSERT_TRUE(first.community && first.leiden && second.community);
    EXPECT_EQ(*first.community, *second.community);
    EXPECT_EQ(first.community->size(), 4u);
    EXPECT_EQ(first.leiden->size(), 4u);

    // Adding a single node without edges is enough to make both kept results stale.
    write_graph(graph, {{}}, {});
    const AlgorithmCache third = *precompute_algorithms(graph, query, people);
    EXPECT_EQ(tasks.count("community"), 2);
    EXPECT_EQ(tasks.count("leiden"), 2);
    // people still lists four nodes, yet the partition has five: community covers the whole graph
    // and not the nodes handed in.
    EXPECT_EQ(third.community->size(), 5u);
}

TEST(AlgorithmCache, AStaleStampIsRecomputed) {
    const Graph graph = people_graph();
    TaskCounter tasks;
    ASSERT_TRUE(community_partition(graph).has_value());
    // A write that raced the computation leaves the entry stamped with the older counter.
    graph->graph_version.fetch_add(1);
    // The first call computes, the raised counter makes this one compute again, and the next finds
    // a matching stamp and reuses the entry: two tasks for three calls.
    ASSERT_TRUE(community_partition(graph).has_value());
    ASSERT_TRUE(community_partition(graph).has_value());
    EXPECT_EQ(tasks.count("community"), 2);
}

TEST(AlgorithmCache, CommunityFirstWhenBothCommunityNamesAppear) {
    // Two nodes joined by one edge: Louvain puts them together, community_fast apart.
    const Graph graph = memory_graph();
    write_graph(graph, {{}, {}}, {{0, 1}});
    const auto nodes = stored_nodes(graph);
    // Both names share the cache's community member, so only one result can be kept. The query
    // puts community_fast first to show that the order of writing does not decide.
    const AlgorithmCache both =
        *precompute_algorithms(graph, parse_query("FIND community_fast(n), community(n) FROM (n)"), nodes);
    const AlgorithmCache louvain = *precompute_algorithms(graph, parse_query("FIND community(n) FROM (n)"), nodes);
    EXPECT_EQ(*both.community, *louvain.community);
}

TEST(CommunityFast, LabelPropagationCases) {
    struct Case {
        const char* what;
        int nodes;
        std::vector<std::pair<int, int>> edges;
        std::vector<std::uint64_t> expected;  // by position in scan order
    };
    // Positions follow the scan order, which may differ from the order of creation. That does no
    // harm here because renumbering the nodes of any of these graphs gives the same shape; an
    // uneven graph would need its expectations tied to ids.
    const std::vector<Case> cases = {
        {"no edges: one community each, numbered in order", 3, {}, {0, 1, 2}},
        {"one edge: the two swap labels every pass and stay apart", 2, {{0, 1}}, {0, 1}},
        {"triangle: one community", 3, {{0, 1}, {1, 2}, {2, 0}}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Graph graph = memory_graph();
        write_graph(graph, std::vector<PropertyMap>(c.nodes), c.edges);
        const auto nodes = stored_nodes(graph);
        const CommunityValues labels = *community_fast_labels(graph, nodes);
        ASSERT_EQ(labels.size(), nodes.size()) << c.what;
        for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(labels.at(nodes[i].id), c.expected[i]) << c.what;
    }
}

TEST(CommunityFast, NeighboursOutsideTheGivenNodesAreNotSeen) {
    const Graph graph = memory_graph();
    // Node 2 is the only neighbour of nodes 0 and 1. Once it is left out, the other two have no
    // edges to follow and keep labels 0 and 1, as in the case without edges above.
    const auto ids = write_graph(graph, {{}, {}, {}}, {{0, 2}, {1, 2}});
    std::vector<Node> given;
    for (const Node& node : stored_nodes(graph)) {
        if (node.id != ids[2]) given.push_back(node);
    }
    const CommunityValues labels = *community_fast_labels(graph, given);
    EXPECT_EQ(labels.at(given[0].id), 0u);
    EXPECT_EQ(labels.at(given[1].id), 1u);
}

TEST(AlgorithmCache, BetweennessAndClusteringSeeOnlyTheGivenNodes) {
    // A path a - b - c: b lies between a and c only while c is part of the view.
    const Graph graph = memory_graph();
    const auto ids = write_graph(graph, {{}, {}, {}}, {{0, 1}, {1, 2}});
    const parser::Query query = parse_query("FIND betweenness(n), clustering(n) FROM (n)");
    const auto all = stored_nodes(graph);
    std::vector<Node> without_c;
    for (const Node& node : all) {
        if (node.id != ids[2]) without_c.push_back(node);
    }
    const AlgorithmCache whole = *precompute_algorithms(graph, query, all);
    const AlgorithmCache part = *precompute_algorithms(graph, query, without_c);
    // Only the sign is checked, which leaves the scale of the score open.
    EXPECT_GT(cached_algorithm_value("betweenness", ids[1], whole).as_float(), 0.0);
    EXPECT_EQ(cached_algorithm_value("betweenness", ids[1], part), PropertyValue::floating(0.0));
    // c was not handed in, so it has no entry and reads as Null, whereas b has an entry holding
    // 0.0.
    EXPECT_EQ(cached_algorithm_value("betweenness", ids[2], part), PropertyValue::null());
    EXPECT_EQ(part.clustering->size(), 2u);
}

TEST(AlgorithmCache, CachedValuesByNameAndKind) {
    AlgorithmCache cache;
    const Uuid held = Uuid::new_v4();
    const Uuid absent = Uuid::new_v4();
    // The cache is filled by hand, so the lookups are tested without a graph or a computation.
    cache.pagerank = std::make_shared<const ScoreValues>(ScoreValues{{held, 0.25}});
    cache.community = std::make_shared<const CommunityValues>(CommunityValues{{held, 3}});
    EXPECT_EQ(cached_algorithm_value("PageRank", held, cache), PropertyValue::floating(0.25));
    // community_fast reads the same member as community. Community numbers come back as Int,
    // scores as Float.
    EXPECT_EQ(cached_algorithm_value("community_fast", held, cache), PropertyValue::integer(3));
    // Null has three causes in these lines: an id absent from a filled member, a member never
    // filled, and a name the cache has no member for.
    EXPECT_EQ(cached_algorithm_value("community", absent, cache), PropertyValue::null());
    EXPECT_EQ(cached_algorithm_value("leiden", held, cache), PropertyValue::null());
    EXPECT_EQ(cached_algorithm_value("shortestPath", held, cache), PropertyValue::null());
}

}  // namespace
}  // namespace vetchdb::query::vtql::executor
