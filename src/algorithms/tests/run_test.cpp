// The run frame: reads through a view, the empty-view shortcut, one blocking-pool task per run,
// and failures (a dangling edge, an exception thrown inside the task) surfacing as the
// algorithm's join-error text while the process carries on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <regex>
#include <stdexcept>

#include "algorithms/betweenness.hpp"
#include "algorithms/clustering.hpp"
#include "algorithms/community.hpp"
#include "algorithms/degree.hpp"
#include "algorithms/pagerank.hpp"
#include "algorithms/shortest_path.hpp"
#include "test_graphs.hpp"
#if VETCH_ALGORITHMS_HAVE_DB_ERROR
#include "types/db_error.hpp"
#endif

namespace vetchdb::algorithms {

// Error type of the test views. The flag tells the two origins of an error apart: a failed read is
// built with `other` false by the view itself, while ErrorTraits sets it to true for a task that
// failed.
struct ViewError {
    bool other = false;
    std::string text;
};

// The conversion the run frame needs to put a failed task's text into the view's own error type.
// Read errors already have that type and must not come through here, which is why the tests check
// the flag as well as the text.
template <>
struct ErrorTraits<ViewError> {
    static ViewError other(std::string text) { return ViewError{true, std::move(text)}; }
};

namespace {

using test::letter;

// Stand-ins for the stored records: the algorithms read only these members.
struct NodeRecord {
    Uuid id;
    std::string label;
};
// Only the end points matter to the expected results; the id and the type are filled in to give
// the record its stored form.
struct EdgeRecord {
    Uuid id;
    Uuid source;
    Uuid target;
    std::string edge_type;
};

// A view that counts its reads. The counter goes up before the failure check, so a read that fails
// is counted too, and a count of zero proves the method was not called.
struct RecordingView {
    std::vector<NodeRecord> node_records;
    std::vector<EdgeRecord> edge_records;
    // When set, the matching read fails with exactly this text; when unset, it returns the
    // records.
    std::optional<std::string> fail_nodes, fail_edges;
    int node_reads = 0, edge_reads = 0;

    base::Result<std::vector<NodeRecord>, ViewError> nodes() {
        ++node_reads;
        if (fail_nodes) return base::fail(ViewError{false, *fail_nodes});
        return node_records;
    }
    base::Result<std::vector<EdgeRecord>, ViewError> edges() {
        ++edge_reads;
        if (fail_edges) return base::fail(ViewError{false, *fail_edges});
        return edge_records;
    }
};

// Nodes and edges are filled in independently, and an edge may name a letter that is missing from
// `nodes`. With "AB" and "ZA AB", for example, Z is an end point without a node record, which is
// how the dangling-edge test gets its input.
RecordingView view_of(const std::string& nodes, const std::string& edges) {
    RecordingView view;
    for (char c : nodes) view.node_records.push_back({letter(c), "Person"});
    for (auto& e : test::edges(edges)) view.edge_records.push_back({Uuid::new_v4(), e.source, e.target, "KNOWS"});
    return view;
}

// Counts tasks and records the thread they ran on; optionally throws.
class HookScope {
public:
    // The hook is global and captures `this`, so the object must stay in place and outlive the
    // tasks it observes. The body runs on the thread of the task, and a throw from it counts as a
    // failure of that task. If both kinds of throw are requested, the non-standard one wins.
    explicit HookScope(std::optional<std::string> throw_message = std::nullopt, bool throw_non_std = false) {
        set_task_hook_for_testing([this, throw_message, throw_non_std](std::string_view algorithm) {
            tasks.fetch_add(1);
            // Linux limits thread names to 16 bytes including the terminating zero, so this buffer
            // holds any name.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                // Appends come from pool threads and need the lock. The tests read both vectors
                // without it, after the runs have returned.
                std::lock_guard lock(mutex);
                thread_names.emplace_back(name);
                algorithms.emplace_back(algorithm);
            }
            // An int is not a std::exception and has no message to report, which leads to the
            // shorter error text. The task is recorded before either throw, so failing tasks are
            // counted as well.
            if (throw_non_std) throw 42;
            if (throw_message) throw std::runtime_error(*throw_message);
        });
    }
    // The destructor body runs before the members are destroyed, so the hook is gone before the
    // counter, mutex and vectors it refers to.
    ~HookScope() { set_task_hook_for_testing(nullptr); }

    std::atomic<int> tasks{0};
    std::mutex mutex;
    std::vector<std::string> thread_names;
    std::vector<std::string> algorithms;
};

// Runs every node-list entry over `view`, returning each one's error text (empty on success).
std::vector<std::pair<std::string, std::string>> run_all(RecordingView& view) {
    // Each name is the label that precedes " join error" in the error text, so callers can pass it
    // straight to panicked(). These are not the names the hook receives: "community detect" and
    // "leiden detect" reach it as "community" and "leiden".
    std::vector<std::pair<std::string, std::string>> out;
    auto text = [](const auto& r) { return r ? std::string() : r.error().text; };
    out.emplace_back("pagerank", text(pagerank::pagerank(view, 0.85, 100, 0.000001)));
    out.emplace_back("degree", text(degree::degree_centrality(view, false, degree::DegreeDirection::Both)));
    out.emplace_back("clustering", text(clustering::clustering_coefficient(view)));
    out.emplace_back("community detect", text(community::detect_communities(view, 1.0, 100, 0.0001)));
    out.emplace_back("betweenness", text(betweenness::betweenness_centrality(view, true)));
    out.emplace_back("leiden detect", text(community::leiden_detect(view)));
    return out;
}

// The view has edges but no nodes, so an edge read would show up in the counter. Shortest path is
// left out because it has no such shortcut.
TEST(AlgorithmRun, EmptyViewStartsNoTaskAndReadsNoEdges) {
    HookScope hook;
    RecordingView view = view_of("", "AB BC");
    for (auto& [name, error] : run_all(view)) EXPECT_EQ(error, "") << name;
    // One node read for each of the six entries in run_all.
    EXPECT_EQ(view.node_reads, 6);
    EXPECT_EQ(view.edge_reads, 0);
    EXPECT_EQ(hook.tasks.load(), 0);
    // These two calls read the nodes again, so they have to follow the check of the read count.
    EXPECT_TRUE(pagerank::pagerank(view, 0.85, 100, 0.000001)->empty());
    EXPECT_TRUE(community::leiden_detect(view)->empty());
}

TEST(AlgorithmRun, EachRunIsOneTaskOnTheBlockingPool) {
    HookScope hook;
    RecordingView view = view_of("ABC", "AB BC");
    for (auto& [name, error] : run_all(view)) EXPECT_EQ(error, "") << name;
    ASSERT_TRUE(shortest_path::shortest_path(view, letter('A'), letter('C')).has_value());
    // Six tasks from run_all and one from shortest path. The runs follow one another, so the
    // recorded names below have a fixed order.
    EXPECT_EQ(hook.tasks.load(), 7);
    for (auto& name : hook.thread_names) EXPECT_EQ(name, "vetchdb-rt");
    EXPECT_EQ(hook.algorithms, (std::vector<std::string>{"pagerank", "degree", "clustering", "community",
                                                         "betweenness", "leiden", "shortest path"}));
}

// B touches both edges, giving degree 2. It also lies on the paths A to C and C to A, and those 2
// ordered pairs divided by (3 - 1) * (3 - 2) = 2 give a normalised betweenness of 1.
TEST(AlgorithmRun, ResultsComeBackThroughTheFrame) {
    RecordingView view = view_of("ABC", "AB BC");
    auto degrees = degree::degree_centrality(view, false, degree::DegreeDirection::Both);
    ASSERT_TRUE(degrees.has_value());
    EXPECT_EQ(degrees->at(letter('B')), 2.0);
    auto between = betweenness::betweenness_centrality(view, true);
    ASSERT_TRUE(between.has_value());
    EXPECT_EQ(between->at(letter('B')), 1.0);
    auto communities = community::detect_communities(view, 1.0, 100, 0.0001);
    ASSERT_TRUE(communities.has_value());
    EXPECT_EQ(communities->size(), 3u);

    auto along = shortest_path::shortest_path(view, letter('A'), letter('C'));
    ASSERT_TRUE(along.has_value() && along->has_value());
    EXPECT_EQ((*along)->cost, 2.0);
    // Shortest path follows edge direction, so C cannot reach A. That is a successful run with an
    // empty optional, not an error.
    auto against = shortest_path::shortest_path(view, letter('C'), letter('A'));
    ASSERT_TRUE(against.has_value());
    EXPECT_FALSE(against->has_value());
}

// Nodes are read first, and their failure ends the run before the edges are touched. A failed edge
// read ends it before a task starts.
TEST(AlgorithmRun, ReadFailuresAreReturnedUnchanged) {
    HookScope hook;
    RecordingView nodes_fail = view_of("AB", "AB");
    nodes_fail.fail_nodes = "MessagePack deserialize error: bad node";
    for (auto& [name, error] : run_all(nodes_fail)) EXPECT_EQ(error, "MessagePack deserialize error: bad node");
    EXPECT_EQ(nodes_fail.edge_reads, 0);

    RecordingView edges_fail = view_of("AB", "AB");
    edges_fail.fail_edges = "MessagePack deserialize error: bad edge";
    for (auto& [name, error] : run_all(edges_fail)) EXPECT_EQ(error, "MessagePack deserialize error: bad edge");
    auto path = shortest_path::shortest_path(edges_fail, letter('A'), letter('B'));
    ASSERT_FALSE(path.has_value());
    // False shows that the view's own error came back without passing through ErrorTraits.
    EXPECT_FALSE(path.error().other);
    EXPECT_EQ(hook.tasks.load(), 0);
}

// Equal start and end give a path of cost 0 even for an id the view does not hold. Both calls
// start a task, although there is nothing to search.
TEST(AlgorithmRun, ShortestPathRunsATaskEvenWithoutEdges) {
    HookScope hook;
    RecordingView view = view_of("", "");
    auto same = shortest_path::shortest_path(view, letter('Q'), letter('Q'));
    ASSERT_TRUE(same.has_value() && same->has_value());
    EXPECT_EQ((*same)->cost, 0.0);
    auto none = shortest_path::shortest_path(view, letter('A'), letter('B'));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(hook.tasks.load(), 2);
}

// "task {id} panicked with message \"{message}\"" after the algorithm's label.
std::regex panicked(const std::string& label, const std::string& message) {
    // Label and message are inserted as regular expressions, not escaped, so callers can pass ".*"
    // for text they do not fix. Characters with a special meaning must be escaped by the caller if
    // they are to match literally.
    return std::regex(label + " join error: task [0-9]+ panicked with message \"" + message + "\"");
}

TEST(AlgorithmRun, DanglingEdgesFailOnlyWhereTheAlgorithmNeedsTheEndPoint) {
    // Z is an end point but not a node: PageRank (as a source), betweenness and Leiden fail;
    // degree, clustering and Louvain count or ignore it.
    RecordingView view = view_of("AB", "ZA AB");
    auto results = run_all(view);
    // These must be spelled as in run_all, since a name not found here is expected to succeed.
    const std::set<std::string> failing = {"pagerank", "betweenness", "leiden detect"};
    for (auto& [name, error] : results) {
        SCOPED_TRACE(name);
        if (failing.count(name)) {
            // The message has to contain the id of the missing node; the words around it are left
            // open.
            EXPECT_TRUE(std::regex_match(error, panicked(name, ".*" + letter('Z').to_string() + ".*"))) << error;
        } else {
            EXPECT_EQ(error, "");
        }
    }
    auto degrees = degree::degree_centrality(view, false, degree::DegreeDirection::Both);
    ASSERT_TRUE(degrees.has_value());
    // Degree adds an entry for Z although it is not a node: the edge from Z to A counts once for
    // each end.
    EXPECT_EQ(degrees->at(letter('Z')), 1.0);
}

TEST(AlgorithmRun, AnExceptionInsideTheTaskBecomesTheJoinError) {
    {
        // The inner block limits the life of the hook, so the injected failure cannot reach the
        // later runs.
        HookScope hook("injected failure");
        RecordingView view = view_of("AB", "AB");
        for (auto& [name, error] : run_all(view))
            EXPECT_TRUE(std::regex_match(error, panicked(name, "injected failure"))) << error;
        auto path = shortest_path::shortest_path(view, letter('A'), letter('B'));
        ASSERT_FALSE(path.has_value());
        EXPECT_TRUE(path.error().other);
        EXPECT_TRUE(std::regex_match(path.error().text, panicked("shortest path", "injected failure")));
    }
    {
        HookScope hook(std::nullopt, /*throw_non_std=*/true);
        RecordingView view = view_of("AB", "AB");
        auto result = degree::degree_centrality(view, false, degree::DegreeDirection::Both);
        ASSERT_FALSE(result.has_value());
        // regex_match covers the whole text, so nothing may follow "panicked" when the exception
        // carries no message.
        EXPECT_TRUE(std::regex_match(result.error().text, std::regex("degree join error: task [0-9]+ panicked")));
    }
    // The process and the pool carry on.
    RecordingView view = view_of("AB", "AB");
    for (auto& [name, error] : run_all(view)) EXPECT_EQ(error, "") << name;
}

// When nodes() and edges() return plain vectors instead of results, the error type is a string,
// and error() can be matched directly. The edge from Z to A makes PageRank fail inside the task,
// because Z feeds a node but has no rank.
TEST(AlgorithmRun, ViewsThatNeverFailReportPlainText) {
    struct PlainView {
        std::vector<Uuid> nodes() { return test::letters("AB"); }
        std::vector<EdgeEnds> edges() { return test::edges("ZA"); }
    } view;
    auto result = pagerank::pagerank(view, 0.85, 100, 0.000001);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::regex_match(result.error(), panicked("pagerank", ".*")));
}

#if VETCH_ALGORITHMS_HAVE_DB_ERROR
// The edge from B to Z makes Leiden fail inside the task, which must give the kind Other. After
// the flag is switched on, the same view fails while reading, and both kind and message must
// arrive as the view made them.
TEST(AlgorithmRun, DatabaseErrorsPassThroughAndFailedTasksAreOther) {
    struct DbView {
        bool fail_edges = false;
        base::Result<std::vector<Uuid>, DbError> nodes() { return test::letters("AB"); }
        base::Result<std::vector<EdgeEnds>, DbError> edges() {
            if (fail_edges) return base::fail(DbError::serialization("MessagePack deserialize error: x"));
            return test::edges("AB BZ");
        }
    } view;
    auto failed = community::leiden_detect(view);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), DbErrorKind::Other);
    EXPECT_TRUE(std::regex_match(failed.error().message(), panicked("leiden detect", ".*")));
    view.fail_edges = true;
    auto unread = community::leiden_detect(view);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().kind(), DbErrorKind::Serialization);
    EXPECT_EQ(unread.error().message(), "MessagePack deserialize error: x");
}
#endif

}  // namespace
}  // namespace vetchdb::algorithms
