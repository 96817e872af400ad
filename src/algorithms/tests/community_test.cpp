// Louvain-style and Leiden community detection on the small graphs whose partitions are known,
// and the Leiden refinement driven directly on given partitions.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "algorithms/community.hpp"
#include "algorithms/internal/leiden_refine.hpp"
#include "test_graphs.hpp"

namespace vetchdb::algorithms {
namespace {

using test::edges;
using test::letter;
using test::letters;

// The community number of each letter of `names`, in that order.
std::vector<std::uint64_t> numbers(const CommunityMap& map, const std::string& names) {
    std::vector<std::uint64_t> out;
    // at() throws for a letter without an entry, so a node missing from the result fails the test
    // instead of reading as community 0.
    for (char c : names) out.push_back(map.at(letter(c)));
    return out;
}

using N = std::vector<std::uint64_t>;

TEST(Louvain, KnownPartitions) {
    struct Case {
        const char* name;
        std::string nodes, edges;
        N expected;  // numbers of the nodes in alphabetical order
    };
    // Expected numbers start at 0 and rise with the lowest member, so the triangle of A, B and C
    // is 0 and that of D, E and F is 1. Repeating an edge or adding its opposite must give the
    // same partition as the plain edges.
    const std::vector<Case> cases = {
        {"no edges, listed out of order", "DBCA", "", {0, 1, 2, 3}},
        {"one edge", "AB", "AB", {0, 0}},
        {"two joined triangles", "ABCDEF", "AB BC CA DE EF FD CD", {0, 0, 0, 1, 1, 1}},
        {"two separate edges", "ABCD", "AB CD", {0, 0, 1, 1}},
        {"parallel and opposite edges", "ABCD", "AB BA AB CD DC", {0, 0, 1, 1}},
        {"end point outside the nodes", "ABC", "AB CZ", {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = community::compute(letters(c.nodes), edges(c.edges), 1.0, 100, 0.0001);
        // The size check proves that an end point outside the nodes, such as Z, gets no entry of
        // its own.
        ASSERT_EQ(result.size(), c.nodes.size());
        std::string sorted = c.nodes;
        // The nodes may be listed in any order, while the expected numbers are written in
        // alphabetical order.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(numbers(result, sorted), c.expected);
    }
}

// Checks that the comparison is strict. By the gain formula, 1 / 2 - 1 * (1 - 1 + 1) / 4 = 0.25,
// and 0.25 * 2 = 0.5 edges. All of these values are exact in binary, so a tolerance of 0.5 blocks
// the move without any rounding doubt.
TEST(Louvain, GainInEdgesMustExceedTheTolerance) {
    // Moving A into B's community gains exactly 0.25, over two_m = 2: half an edge.
    EXPECT_EQ(numbers(community::compute(letters("AB"), edges("AB"), 1.0, 100, 0.5), "AB"), (N{0, 1}));
    // A tolerance just below the gain of 0.5 lets the same move through.
    EXPECT_EQ(numbers(community::compute(letters("AB"), edges("AB"), 1.0, 100, 0.4999), "AB"), (N{0, 0}));
}

// Normalised mutual information (arithmetic mean of the two entropies) of two labelings.
double normalized_mutual_information(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    // Both labelings must have the same length, with position i standing for the same node in
    // each.
    const double n = static_cast<double>(a.size());
    std::map<std::uint64_t, double> count_a, count_b;
    std::map<std::pair<std::uint64_t, std::uint64_t>, double> joint;
    for (std::size_t i = 0; i < a.size(); ++i) {
        count_a[a[i]] += 1.0;
        count_b[b[i]] += 1.0;
        joint[{a[i], b[i]}] += 1.0;
    }
    // Natural logarithms serve here because the base cancels when the mutual information is
    // divided by the entropies.
    const auto entropy = [n](const std::map<std::uint64_t, double>& counts) {
        double h = 0.0;
        for (const auto& [label, c] : counts) h -= c / n * std::log(c / n);
        return h;
    };
    double mutual = 0.0;
    // The map holds only label pairs that occur, so the logarithm never sees a zero. For labels 0
    // 0 1 1 against 0 1 0 1, each pair has count 1 and adds log(1 * 4 / (2 * 2)) = 0, so the
    // labelings share no information.
    for (const auto& [labels, c] : joint)
        mutual += c / n * std::log(c * n / (count_a.at(labels.first) * count_b.at(labels.second)));
    const double h = entropy(count_a) + entropy(count_b);
    // Both entropies are zero when each labeling puts all nodes in one group. That would divide
    // zero by zero, and the two groupings agree, so the value is 1.
    return h == 0.0 ? 1.0 : 2.0 * mutual / h;
}

TEST(Louvain, PlantedBlocksOfALargeGraphAreFound) {
    // 10,000 nodes in 50 blocks of 200; 50,000 edges, the first 80% inside a block. A tolerance
    // compared with the halved modularity gain itself (about 1 / 50,000 per edge) moved nobody.
    constexpr unsigned kNodes = 10000, kBlock = 200, kEdges = 50000, kInside = 40000;
    // The fixed starting state yields the same graph on every run, so the bound at the end cannot
    // pass or fail by chance.
    std::uint64_t state = 1;
    const auto next = [&state](std::uint64_t bound) {  // splitmix64
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return static_cast<unsigned>((z ^ (z >> 31)) % bound);
    };
    std::vector<Uuid> nodes;
    std::vector<std::uint64_t> blocks;
    for (unsigned i = 0; i < kNodes; ++i) {
        nodes.push_back(test::id(i));
        blocks.push_back(i / kBlock);
    }
    std::vector<EdgeEnds> planted;
    for (unsigned e = 0; e < kEdges; ++e) {
        const unsigned a = next(kNodes);
        // Starting b at a makes either loop below draw at least once. The first redraws
        // self-loops, the second redraws ends in the same block. For a = 437 the inside draw
        // covers 400 to 599.
        unsigned b = a;
        if (e < kInside) {
            while (b == a) b = (a / kBlock) * kBlock + next(kBlock);
        } else {
            while (b / kBlock == a / kBlock) b = next(kNodes);
        }
        planted.push_back({nodes[a], nodes[b]});
    }
    const CommunityMap found = community::compute(nodes, planted, 1.0, 100, 0.0001);
    std::vector<std::uint64_t> labels;
    for (const Uuid& id : nodes) labels.push_back(found.at(id));
    // The score compares groupings and not label values, so the community numbers need not match
    // the block numbers.
    EXPECT_GE(normalized_mutual_information(blocks, labels), 0.7);
}

TEST(Louvain, PassLimit) {
    // A path A-B-C-D: the first pass moves A to B, C to D's... whatever it does, zero passes
    // leave everyone alone and one pass equals the first pass of a longer run.
    auto zero = community::compute(letters("ABCD"), edges("AB BC CD"), 1.0, 0, 0.0001);
    // With no pass run, each node still sits in its own starting community, numbered by id order.
    EXPECT_EQ(numbers(zero, "ABCD"), (N{0, 1, 2, 3}));
}

TEST(Leiden, KnownPartitions) {
    struct Case {
        const char* name;
        std::string nodes, edges;
        N expected;
    };
    // In "merge and split" A also touches C and D, yet the pairs A B and C D are expected. An edge
    // with both ends outside the nodes is ignored, whereas one with a single outside end makes
    // detection fail, as NeighbourOutsideTheNodesFails checks.
    const std::vector<Case> cases = {
        {"no edges", "CAB", "", {0, 1, 2}},
        {"single edge and a loner", "ABC", "AB", {0, 0, 1}},
        {"path", "ABC", "AB BC", {0, 0, 0}},
        {"two joined triangles", "ABCDEF", "AB BC CA DE EF FD CD", {0, 0, 0, 1, 1, 1}},
        {"ring of twelve", "ABCDEFGHIJKL", "AB BC CD DE EF FG GH HI IJ JK KL LA",
         {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
        {"merge and split", "ABCD", "AB AC AD CD", {0, 0, 1, 1}},
        {"self-loop alone", "AB", "AA", {0, 1}},
        {"repeated and opposite edges", "ABC", "AB BA AB", {0, 0, 1}},
        {"both ends outside the nodes", "AB", "AB YZ", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = community::LeidenCommunity{}.detect(letters(c.nodes), edges(c.edges));
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->size(), c.nodes.size());
        std::string sorted = c.nodes;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(numbers(*result, sorted), c.expected);
    }
}

// By the definition in reference_leiden, this graph does not settle at 0.1: each round moves all
// four nodes into one community and refinement splits it again into A B and C D. The loop
// therefore ends at the iteration limit, and the answer must be the same whatever that limit is.
TEST(Leiden, MergeAndSplitHoldsForAnyIterationCount) {
    for (std::uint64_t iterations : {1, 2, 3, 10, 25}) {
        auto result = community::LeidenCommunity{0.1, iterations, 1e-9}.detect(letters("ABCD"), edges("AB AC AD CD"));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(numbers(*result, "ABCD"), (N{0, 0, 1, 1})) << iterations;
    }
}

// No nodes is a success with an empty map, even though the edge A-B then has both ends outside.
TEST(Leiden, EmptyAndZeroIterations) {
    auto empty = community::LeidenCommunity{}.detect({}, edges("AB"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // The edge A-Z would make a run that moves nodes fail. With zero iterations it must go
    // unnoticed, and each node keeps its own community.
    auto zero = community::LeidenCommunity{0.1, 0, 1e-9}.detect(letters("BAC"), edges("AB BC AZ"));
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(numbers(*zero, "ABC"), (N{0, 1, 2}));
}

TEST(Leiden, NeighbourOutsideTheNodesFails) {
    auto result = community::LeidenCommunity{}.detect(letters("AB"), edges("AB BZ"));
    ASSERT_FALSE(result.has_value());
    // The message must contain the id that is not a node, so the caller can find the offending
    // edge.
    EXPECT_NE(result.error().message.find(letter('Z').to_string()), std::string::npos);
}

// The refinement on hand-made partitions of the nodes A.. (dense index = letter order).
struct RefineCase {
    const char* name;
    std::string nodes, edges;
    N communities;  // starting label per node
    // First unused label; refinement takes its trial and final labels from here upwards.
    std::uint64_t next_label;
    bool changed;
    N expected;  // labels afterwards
    std::map<std::uint64_t, std::uint64_t> sizes;  // expected sizes of these labels
};

TEST(LeidenRefinement, SplitsOnlyWhatIsNotWellConnected) {
    // In "merge and split" the four members get trial labels 4 to 7. A joins B; C gains 1 - 0.1 =
    // 0.9 from D against 1 - 0.2 = 0.8 from A and B, so it joins D. The lower group keeps label 1,
    // and the other gets 4 + 4 = 8. A community that dissolves completely leaves its old label
    // with size 0.
    const std::vector<RefineCase> cases = {
        {"adjacent pair", "AB", "AB", {0, 0}, 2, false, {0, 0}, {{0, 2}}},
        {"path", "ABC", "AB BC", {1, 1, 1}, 3, false, {1, 1, 1}, {{1, 3}}},
        {"merge and split", "ABCD", "AB AC AD CD", {1, 1, 1, 1}, 4, true, {1, 1, 8, 8}, {{1, 2}, {8, 2}}},
        {"pair without an edge dissolves", "AB", "", {1, 1}, 2, true, {2, 3}, {{1, 0}, {2, 1}, {3, 1}}},
        {"all singletons", "ABC", "AB BC", {0, 1, 2}, 3, false, {0, 1, 2}, {{0, 1}, {1, 1}, {2, 1}}},
        // Two communities: the second's labels start after the first's s = 2.
        {"two communities", "ABCD", "CD", {0, 0, 2, 2}, 4, true, {4, 5, 2, 2}, {{0, 0}, {4, 1}, {5, 1}, {2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto graph = internal::index_graph(letters(c.nodes), edges(c.edges),
                                                 internal::NodeNumbering::Ascending);
        const auto adjacency = internal::undirected_simple_adjacency(graph);
        internal::LeidenPartition partition;
        partition.communities = c.communities;
        // Sizes are indexed by label and start with next_label entries. A case that expects label
        // 8 from a start of 4 also checks that refinement extends them.
        partition.community_sizes.assign(c.next_label, 0);
        for (auto label : c.communities) ++partition.community_sizes[label];
        partition.next_label = c.next_label;
        const auto n = static_cast<std::uint32_t>(c.nodes.size());
        EXPECT_EQ(internal::refine_partition(adjacency, n, 0.1, partition), c.changed);
        EXPECT_EQ(partition.communities, c.expected);
        for (auto [label, size] : c.sizes) EXPECT_EQ(partition.community_sizes.at(label), size) << label;
    }
}

}  // namespace
}  // namespace vetchdb::algorithms
