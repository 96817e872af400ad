// graph-stress: the database's crash harness (a test tool, not a product feature).
//
//   graph-stress crash DIR --cycles N [--seed S]
//     Each cycle starts a child process (this program, re-executed) that opens the database in
//     DIR and commits a random mix of node inserts, node updates with typed properties, edge
//     inserts, edge deletes and node deletes, one transaction at a time.
//     Before each commit it reports the commit's log records over a pipe, and after the commit
//     returns it reports the acknowledgement. The parent kills the child with SIGKILL at a
//     random moment, reopens the database and checks:
//       - every acknowledged commit is present and equal (the stored nodes and edges equal the
//         acknowledged commits applied in order), and the one commit in flight, if any, is
//         either wholly present or wholly absent;
//       - the in-memory adjacency lists exactly the stored edges;
//       - the clocks are above every transaction id and timestamp in the log;
//       - replay is idempotent: a second open replays nothing and changes nothing.
//     Prints "N cycles, 0 lost" and exits 0 only if every check held in every cycle.
//
// Exit status: 0 success, 1 a failed check, 2 bad usage or a failure of the harness itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "graph/open.hpp"
#include "transaction/transaction.hpp"
#include "wal/recovery_analysis.hpp"

namespace {

using namespace vetchdb;

struct Args {
    std::string mode;
    std::string dir;
    std::uint64_t cycles = 10;
    std::uint64_t seed = 1;
    int report_fd = -1;  // child: pipe to the parent
};

std::optional<Args> parse_args(int argc, char** argv) {
    if (argc < 3) return std::nullopt;
    Args a;
    a.mode = argv[1];
    a.dir = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        char* end = nullptr;
        unsigned long long v = std::strtoull(argv[i + 1], &end, 10);
        if (!end || *end) return std::nullopt;
        if (flag == "--cycles") a.cycles = v;
        else if (flag == "--seed") a.seed = v;
        else if (flag == "--report-fd") a.report_fd = static_cast<int>(v);
        else return std::nullopt;
    }
    return a;
}

// The graph's content as the harness compares it.
struct State {
    std::map<Uuid, Node> nodes;
    std::map<Uuid, Edge> edges;
    friend bool operator==(const State&, const State&) = default;
};

void apply_records(State& state, const std::vector<WalRecord>& records) {
    for (const WalRecord& r : records) {
        if (auto* d = std::get_if<wal::DeleteNode>(&r.v)) state.nodes.erase(d->node_id);
        else if (auto* e = std::get_if<wal::DeleteEdge>(&r.v)) state.edges.erase(e->edge_id);
        else if (auto* n = std::get_if<wal::InsertNode>(&r.v)) state.nodes[n->node.id] = n->node;
        else if (auto* u = std::get_if<wal::UpdateNode>(&r.v)) state.nodes[u->node_id] = u->new_node;
        else if (auto* ie = std::get_if<wal::InsertEdge>(&r.v)) state.edges[ie->edge.id] = ie->edge;
    }
}

DbResult<State> read_state(const Graph& graph) {
    State state;
    for (Node& n : TRY(graph->storage->get_all_nodes())) state.nodes.emplace(n.id, std::move(n));
    for (Edge& e : TRY(graph->storage->get_all_edges())) state.edges.emplace(e.id, std::move(e));
    return state;
}

// ---------------------------------------------------------------------------------------------
// Child: commits until killed.

PropertyValue random_value(std::mt19937_64& rng) {
    switch (rng() % 6) {
        case 0: return PropertyValue::integer(static_cast<std::int64_t>(rng()));
        case 1: return PropertyValue::floating(static_cast<double>(rng() % 100000) / 7.0);
        case 2: return PropertyValue::string(fmt::format("s{}", rng() % 1000));
        case 3: return PropertyValue::boolean(rng() % 2);
        case 4: return PropertyValue::bytes({static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())});
        default: return PropertyValue::list({PropertyValue::integer(rng() % 10), PropertyValue::string("x")});
    }
}

Node random_node(std::mt19937_64& rng, const Uuid& id) {
    static const char* labels[] = {"Person", "City", "Thing"};
    Node node{id, labels[rng() % 3], {}, NodeKind::Individual};
    for (std::uint64_t i = 0, n = 1 + rng() % 3; i < n; ++i) node.properties[fmt::format("p{}", rng() % 5)] = random_value(rng);
    return node;
}

template <class Map>
const typename Map::mapped_type* pick(std::mt19937_64& rng, const Map& map) {
    if (map.empty()) return nullptr;
    auto it = map.begin();
    std::advance(it, rng() % map.size());
    return &it->second;
}

// One random write set over `state` that the applier accepts: every id appears once, edges
// join nodes that exist, and only nodes without edges are deleted.
WriteSet random_write_set(std::mt19937_64& rng, const State& state) {
    WriteSet ws;
    std::set<Uuid> touched;
    State after = state;
    for (std::uint64_t i = 0, n = 1 + rng() % 4; i < n; ++i) {
        std::uint64_t dice = rng() % 10;
        if (dice < 4 || after.nodes.size() < 2) {
            Node node = random_node(rng, Uuid::new_v4());
            touched.insert(node.id);
            after.nodes[node.id] = node;
            ws.written_nodes.push_back(std::move(node));
        } else if (dice < 6) {
            const Node* old = pick(rng, after.nodes);
            if (touched.contains(old->id)) continue;
            Node node = random_node(rng, old->id);
            touched.insert(node.id);
            after.nodes[node.id] = node;
            ws.written_nodes.push_back(std::move(node));
        } else if (dice < 8) {
            const Node* a = pick(rng, after.nodes);
            const Node* b = pick(rng, after.nodes);
            Edge edge{Uuid::new_v4(), a->id, b->id, rng() % 2 ? "knows" : "likes", {}};
            if (rng() % 2) edge.properties["w"] = random_value(rng);
            after.edges[edge.id] = edge;
            touched.insert(edge.id);
            ws.written_edges.push_back(std::move(edge));
        } else if (dice < 9) {
            const Edge* e = pick(rng, after.edges);
            if (!e || touched.contains(e->id)) continue;
            touched.insert(e->id);
            ws.deleted_edges.emplace_back(e->id, *e);
            after.edges.erase(e->id);
        } else {
            const Node* victim = pick(rng, after.nodes);
            if (touched.contains(victim->id)) continue;
            // Neither linked now nor by an edge this write set deletes: storage deletes a node's
            // edges with it, before the write set's own edge deletions.
            bool linked = false;
            for (auto& [id, e] : after.edges) linked = linked || e.source == victim->id || e.target == victim->id;
            for (auto& [id, e] : ws.deleted_edges) linked = linked || e.source == victim->id || e.target == victim->id;
            if (linked) continue;
            touched.insert(victim->id);
            ws.deleted_nodes.emplace_back(victim->id, *victim);
            after.nodes.erase(victim->id);
        }
    }
    return ws;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

DbResult<void> commit_through_transaction(const Graph& graph, const WriteSet& ws) {
    auto tx = graph.begin_transaction();
    for (auto& [id, node] : ws.deleted_nodes) TRY(tx->delete_node(id));
    for (auto& [id, edge] : ws.deleted_edges) TRY(tx->delete_edge(id));
    for (const Node& node : ws.written_nodes) TRY(tx->add_node(node));
    for (const Edge& edge : ws.written_edges) TRY(tx->add_edge(edge));
    return tx->commit();
}

int run_child(const Args& a) {
    auto graph = Graph::open(a.dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) {
        std::fprintf(stderr, "child: open failed: %s\n", graph.error().to_string().c_str());
        return 3;
    }
    auto state = read_state(*graph);
    if (!state) return 3;
    std::mt19937_64 rng(a.seed);
    for (;;) {
        WriteSet ws = random_write_set(rng, *state);
        if (ws.written_nodes.empty() && ws.written_edges.empty() && ws.deleted_nodes.empty() && ws.deleted_edges.empty())
            continue;
        auto records = WriteSet::to_wal_records(ws, 0);
        std::string intent = fmt::format("I {}\n", records.size());
        for (auto& r : records) intent += r.to_json().value() + "\n";
        if (!write_all(a.report_fd, intent)) return 3;
        auto done = commit_through_transaction(*graph, ws);
        if (!done) {
            std::fprintf(stderr, "child: commit failed: %s\n", done.error().to_string().c_str());
            return 4;
        }
        apply_records(*state, records);
        if (!write_all(a.report_fd, "A\n")) return 3;
    }
}

// ---------------------------------------------------------------------------------------------
// Parent: kills, reopens, checks.

struct Reported {
    std::vector<std::vector<WalRecord>> acknowledged;
    std::optional<std::vector<WalRecord>> in_flight;
};

// Whole lines only: a block cut short by the kill was never committed.
Reported parse_reports(const std::string& data) {
    Reported out;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(data.substr(start, nl - start));
    for (std::size_t i = 0; i < lines.size();) {
        if (!lines[i].starts_with("I ")) break;
        std::size_t n = std::strtoull(lines[i].c_str() + 2, nullptr, 10);
        if (i + 1 + n > lines.size()) break;  // the intent itself was cut short
        std::vector<WalRecord> records;
        for (std::size_t k = 0; k < n; ++k) records.push_back(WalRecord::from_json(lines[i + 1 + k]).value());
        i += 1 + n;
        if (i < lines.size() && lines[i] == "A") {
            out.acknowledged.push_back(std::move(records));
            ++i;
        } else {
            out.in_flight = std::move(records);
        }
    }
    return out;
}

std::string read_all_fd(int fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// Checks a reopened graph against the model; returns the failures found.
std::vector<std::string> check_invariants(const Graph& graph, const State& state) {
    std::vector<std::string> failures;
    // The adjacency lists exactly the stored edges.
    std::map<Uuid, std::multiset<Uuid>> out_expected, in_expected, out_actual, in_actual;
    for (auto& [id, e] : state.edges) {
        out_expected[e.source].insert(id);
        in_expected[e.target].insert(id);
    }
    {
        std::shared_lock out(graph->out_adjacency.mutex);
        for (auto& [node, ids] : graph->out_adjacency.value)
            if (!ids.empty()) out_actual[node].insert(ids.begin(), ids.end());
        std::shared_lock in(graph->in_adjacency.mutex);
        for (auto& [node, ids] : graph->in_adjacency.value)
            if (!ids.empty()) in_actual[node].insert(ids.begin(), ids.end());
    }
    if (out_actual != out_expected || in_actual != in_expected) failures.push_back("the adjacency differs from the edges");

    // The clocks are above everything the log has seen.
    auto records = graph->wal->read_all();
    if (!records) {
        failures.push_back("reading the log failed: " + records.error().to_string());
        return failures;
    }
    RecoveryInfo info = analyze_records(*records);
    if (graph->next_tx_id.load() <= info.max_tx_id)
        failures.push_back(fmt::format("next_tx_id {} is not above the logged {}", graph->next_tx_id.load(), info.max_tx_id));
    if (graph->next_timestamp.load() <= info.max_timestamp)
        failures.push_back(fmt::format("next_timestamp {} is not above the logged {}", graph->next_timestamp.load(),
                                       info.max_timestamp));
    return failures;
}

std::string describe_difference(const State& want, const State& got) {
    std::size_t missing = 0, unequal = 0, extra = 0;
    for (auto& [id, n] : want.nodes) {
        auto it = got.nodes.find(id);
        if (it == got.nodes.end()) ++missing;
        else if (!(it->second == n)) ++unequal;
    }
    for (auto& [id, e] : want.edges) {
        auto it = got.edges.find(id);
        if (it == got.edges.end()) ++missing;
        else if (!(it->second == e)) ++unequal;
    }
    for (auto& [id, n] : got.nodes) extra += !want.nodes.contains(id);
    for (auto& [id, e] : got.edges) extra += !want.edges.contains(id);
    return fmt::format("{} records missing, {} unequal, {} unexpected", missing, unequal, extra);
}

int run_crash(const Args& a, const char* self) {
    std::mt19937_64 rng(a.seed ^ 0x9E3779B97F4A7C15ull);
    State model;
    std::uint64_t lost = 0, acknowledged = 0, in_flight_applied = 0, in_flight_absent = 0;
    for (std::uint64_t cycle = 0; cycle < a.cycles; ++cycle) {
        int fds[2];
        if (::pipe(fds) != 0) return 2;
        pid_t child = ::fork();
        if (child < 0) return 2;
        if (child == 0) {
            ::close(fds[0]);
            std::vector<std::string> argv_s = {self, "child", a.dir, "--seed", std::to_string(a.seed * 1000003 + cycle),
                                               "--report-fd", std::to_string(fds[1])};
            std::vector<char*> argv;
            for (auto& s : argv_s) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(self, argv.data());
            _exit(2);
        }
        ::close(fds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
        ::kill(child, SIGKILL);
        std::string data = read_all_fd(fds[0]);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFEXITED(status)) {
            std::fprintf(stderr, "cycle %llu: child exited with status %d before it was killed\n",
                         static_cast<unsigned long long>(cycle), WEXITSTATUS(status));
            return 2;
        }
        Reported reported = parse_reports(data);
        for (auto& commit : reported.acknowledged) apply_records(model, commit);
        acknowledged += reported.acknowledged.size();

        auto graph = Graph::open(a.dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
        if (!graph) {
            std::fprintf(stderr, "cycle %llu: reopen failed: %s\n", static_cast<unsigned long long>(cycle),
                         graph.error().to_string().c_str());
            return 2;
        }
        auto state = read_state(*graph);
        if (!state) return 2;
        std::vector<std::string> failures;
        if (*state != model) {
            State with_in_flight = model;
            if (reported.in_flight) apply_records(with_in_flight, *reported.in_flight);
            if (reported.in_flight && *state == with_in_flight) {
                model = std::move(with_in_flight);
                ++in_flight_applied;
            } else failures.push_back("the stored graph is not the acknowledged commits (with or without the one in flight): " +
                                    describe_difference(model, *state));
        }
        else if (reported.in_flight) ++in_flight_absent;
        for (auto& f : check_invariants(*graph, model)) failures.push_back(f);
        graph = base::fail(DbError::other("closed"));  // drops the graph: the next open must not wait

        {
            base::log::CaptureSink logs(base::log::Level::Info);
            auto again = Graph::open(a.dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
            if (!again) return 2;
            auto replayed = logs.contains("Replayed 0 operations from WAL") || logs.contains("WAL is empty, nothing to recover");
            if (!replayed) failures.push_back("a second open replayed operations again");
            auto second = read_state(*again);
            if (!second || *second != model) failures.push_back("a second open changed the graph");
        }
        if (!failures.empty()) {
            ++lost;
            for (auto& f : failures)
                std::fprintf(stderr, "cycle %llu: %s\n", static_cast<unsigned long long>(cycle), f.c_str());
        }
    }
    std::printf("%llu commits acknowledged; killed in flight: %llu found whole, %llu found absent; %zu nodes, %zu edges\n",
                static_cast<unsigned long long>(acknowledged), static_cast<unsigned long long>(in_flight_applied),
                static_cast<unsigned long long>(in_flight_absent), model.nodes.size(), model.edges.size());
    std::printf("%llu cycles, %llu lost\n", static_cast<unsigned long long>(a.cycles), static_cast<unsigned long long>(lost));
    return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    if (!args || (args->mode != "crash" && args->mode != "child")) {
        std::fprintf(stderr, "usage: graph-stress crash DIR --cycles N [--seed S]\n");
        return 2;
    }
    if (args->mode == "child") return run_child(*args);
    return run_crash(*args, "/proc/self/exe");
}
