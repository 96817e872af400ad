// Open time of a database against its size, after a clean close and after a crash.
//
// For each size (10k, 100k, 1M committed nodes by default; one edge per ten nodes) a child
// process (this program, run again) builds the database through the write applier in commits of 1000 nodes, then either
// closes it (clean) or is killed with SIGKILL right after its last acknowledged commit (crash:
// the key-value engine's unflushed writes are lost and the log must be replayed). The parent
// then times Graph::open and prints it with the log's size and the time per log byte: open
// must grow no faster than the log it reads and analyses.
//
// The peer is SQLite (libsqlite3-dev, bench/open/setup.sh) on the same rows: one table of nodes
// and one of edges in WAL journal mode, filled in transactions of 1000 rows by a child that
// closes cleanly or is killed; the parent times sqlite3_open plus the first read (where SQLite
// recovers its write-ahead log).
//
// The bulk form builds the graph the bulk loader writes (batches that bypass the log, then one
// engine flush and a clean close): `nodes` Person nodes and as many "knows" edges, each node the
// source of one edge to a node spread over the whole range. It times the first open after the
// load and a second one after that open's clean close, each with its phases.
//
//   open-bench [max_nodes=1000000]
//   open-bench bulk [nodes=1000000]
//   open-bench open DIR        (times one open of an existing database)
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "graph/open.hpp"

using namespace vetchdb;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCommitNodes = 1000;

Uuid id_of(std::uint64_t n, std::uint8_t tag) {
    Uuid id;
    id.bytes[0] = tag;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::_Exit(2);
}

// Child: the whole database, then a clean close or a kill.
void build_graph(const fs::path& dir, std::uint64_t nodes, bool crash) {
    auto graph = Graph::open(dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) die("open: " + graph.error().to_string());
    for (std::uint64_t first = 0; first < nodes; first += kCommitNodes) {
        WriteSet ws;
        for (std::uint64_t n = first; n < std::min(nodes, first + kCommitNodes); ++n) {
            ws.written_nodes.push_back(Node{id_of(n, 0x51), "Person",
                                            {{"name", PropertyValue::string("person " + std::to_string(n))},
                                             {"age", PropertyValue::integer(static_cast<std::int64_t>(n % 90))}},
                                            NodeKind::Individual});
            if (n % 10 == 9) ws.written_edges.push_back(Edge{id_of(n, 0xE1), id_of(n, 0x51), id_of(n - 1, 0x51), "knows", {}});
        }
        ws.tx_id = (*graph)->next_tx_id.fetch_add(1);
        ws.start_timestamp = (*graph)->next_timestamp.fetch_add(1);
        auto done = graph->send_commit_to_applier(ws, nullptr);
        if (!done || !*done) die("commit failed");
    }
    if (crash) ::raise(SIGKILL);
    if (!graph->close()) die("close failed");
}

constexpr std::size_t kBulkBatch = 10'000;  // the Python bulk loader's usual batch size

// The ids of the bulk form spread over the whole id space, as the bulk loader's random ones do:
// the first eight bytes a mix of `n` and `tag`, the last eight `n`.
Uuid spread_id_of(std::uint64_t n, std::uint8_t tag) {
    Uuid id = id_of(n, tag);
    std::uint64_t x = n * 0x9E3779B97F4A7C15ull + tag;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<std::uint8_t>(x >> (8 * i));
    return id;
}

// Child: nodes and edges in bulk batches, flushed, then a clean close.
void build_bulk_graph(const fs::path& dir, std::uint64_t nodes) {
    auto graph = Graph::open(dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!graph) die("open: " + graph.error().to_string());
    std::vector<Node> batch;
    for (std::uint64_t n = 0; n < nodes; ++n) {
        batch.push_back(Node{spread_id_of(n, 0x51), "Person",
                             {{"name", PropertyValue::string("person " + std::to_string(n))},
                              {"age", PropertyValue::integer(static_cast<std::int64_t>(n % 90))}},
                             NodeKind::Individual});
        if (batch.size() == kBulkBatch || n + 1 == nodes) {
            if (!graph->batch_insert_nodes(batch, storage::BatchIds::New)) die("node batch failed");
            batch.clear();
        }
    }
    std::vector<Edge> edges;
    for (std::uint64_t n = 0; n < nodes; ++n) {
        const std::uint64_t target = (n * 7919 + 1) % nodes;
        edges.push_back(Edge{spread_id_of(n, 0xE1), spread_id_of(n, 0x51), spread_id_of(target, 0x51), "knows", {}});
        if (edges.size() == kBulkBatch || n + 1 == nodes) {
            if (!graph->batch_insert_edges(edges, storage::BatchIds::New)) die("edge batch failed");
            edges.clear();
        }
    }
    if (!(*graph)->storage->engine()->flush()) die("flush failed");
    if (!graph->close()) die("close failed");
}

void build_sqlite(const fs::path& file, std::uint64_t nodes, bool crash) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite open");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=FULL;"
                     "CREATE TABLE nodes(id BLOB PRIMARY KEY, label TEXT, name TEXT, age INTEGER);"
                     "CREATE TABLE edges(id BLOB PRIMARY KEY, src BLOB, dst BLOB, type TEXT);"
                     "CREATE INDEX edges_src ON edges(src); CREATE INDEX edges_dst ON edges(dst);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *node = nullptr, *edge = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO nodes VALUES(?,?,?,?)", -1, &node, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO edges VALUES(?,?,?,?)", -1, &edge, nullptr);
    for (std::uint64_t first = 0; first < nodes; first += kCommitNodes) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (std::uint64_t n = first; n < std::min(nodes, first + kCommitNodes); ++n) {
            Uuid id = id_of(n, 0x51);
            std::string name = "person " + std::to_string(n);
            sqlite3_bind_blob(node, 1, id.bytes.data(), 16, SQLITE_TRANSIENT);
            sqlite3_bind_text(node, 2, "Person", -1, SQLITE_STATIC);
            sqlite3_bind_text(node, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(node, 4, static_cast<sqlite3_int64>(n % 90));
            sqlite3_step(node);
            sqlite3_reset(node);
            if (n % 10 == 9) {
                Uuid e = id_of(n, 0xE1), prev = id_of(n - 1, 0x51);
                sqlite3_bind_blob(edge, 1, e.bytes.data(), 16, SQLITE_TRANSIENT);
                sqlite3_bind_blob(edge, 2, id.bytes.data(), 16, SQLITE_TRANSIENT);
                sqlite3_bind_blob(edge, 3, prev.bytes.data(), 16, SQLITE_TRANSIENT);
                sqlite3_bind_text(edge, 4, "knows", -1, SQLITE_STATIC);
                sqlite3_step(edge);
                sqlite3_reset(edge);
            }
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("sqlite commit");
    }
    if (crash) ::raise(SIGKILL);
    sqlite3_finalize(node);
    sqlite3_finalize(edge);
    sqlite3_close(db);
}

// Runs this program again in a child process (a fresh process: the parent's engine threads do
// not survive a fork) with `args`; a kill by SIGKILL is the crash the child asked for.
void in_child(std::vector<std::string> args) {
    std::fflush(stdout);  // what this process printed comes before what the child prints
    pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
        args.insert(args.begin(), "open-bench");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        std::_Exit(2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) die("the building child failed");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's resident memory, in bytes (0 when /proc cannot tell).
std::uint64_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long pages = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &pages, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

struct GraphOpen {
    double seconds = 0;
    double cpu_seconds = 0;
    std::uint64_t resident_growth = 0;  // bytes the open added to the resident set
};

double cpu_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

GraphOpen time_graph_open(const fs::path& dir) {
    const std::uint64_t resident_before = resident_bytes();
    const double cpu_start = cpu_now();
    auto start = std::chrono::steady_clock::now();
    auto graph = Graph::open(dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    GraphOpen out;
    out.seconds = seconds_since(start);
    out.cpu_seconds = cpu_now() - cpu_start;
    if (!graph) die("reopen: " + graph.error().to_string());
    const std::uint64_t resident_after = resident_bytes();
    out.resident_growth = resident_after > resident_before ? resident_after - resident_before : 0;
    if (!graph->close()) die("close after the open failed");
    return out;
}

// The phases of the open just timed, its processor time, and the resident memory it added
// beside the cache capacity of the profile it used.
void print_phases(const GraphOpen& open) {
    const OpenPhaseTimes t = last_open_phase_times();
    std::printf("          phases s: storage %.3f  log read %.3f  index refill %.3f  adjacency %.3f  "
                "replay %.3f  taxonomy %.3f | cpu %.3f s | resident +%.1f MiB (cache capacity %.0f MiB)\n",
                t.storage, t.log_read, t.index_refill, t.adjacency, t.replay, t.taxonomy, open.cpu_seconds,
                static_cast<double>(open.resident_growth) / (1 << 20),
                static_cast<double>(storage::kProfileCacheCapacity[0]) / (1 << 20));
}

double time_sqlite_open(const fs::path& file) {
    auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite reopen");
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM edges", -1, &count, nullptr);  // recovers the log
    if (sqlite3_step(count) != SQLITE_ROW) die("sqlite read");
    double took = seconds_since(start);
    sqlite3_finalize(count);
    sqlite3_close(db);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && (std::string(argv[1]) == "build-graph" || std::string(argv[1]) == "build-sqlite")) {
        std::uint64_t nodes = std::strtoull(argv[3], nullptr, 10);
        bool crash = std::string(argv[4]) == "crash";
        if (std::string(argv[1]) == "build-graph") build_graph(argv[2], nodes, crash);
        else build_sqlite(argv[2], nodes, crash);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "build-bulk") {
        build_bulk_graph(argv[2], std::strtoull(argv[3], nullptr, 10));
        return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "bulk") {
        const std::uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
        char tmpl[] = "/tmp/vetch-open-bench-XXXXXX";
        const fs::path dir = fs::path(::mkdtemp(tmpl)) / "bulk";
        const auto start = std::chrono::steady_clock::now();
        in_child({"build-bulk", dir.string(), std::to_string(nodes)});
        std::printf("bulk load of %llu nodes and %llu edges: %.1f s\n", static_cast<unsigned long long>(nodes),
                    static_cast<unsigned long long>(nodes), seconds_since(start));
        for (const char* which : {"first open (replays the whole engine log)", "second open"}) {
            // Each open in a child of its own, so the resident memory it adds starts from nothing.
            std::printf("%s:\n", which);
            in_child({"open", dir.string()});
        }
        fs::remove_all(dir.parent_path());
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "open") {  // one open of an existing database, for profiling
        const GraphOpen opened = time_graph_open(argv[2]);
        std::printf("open %.3f s\n", opened.seconds);
        print_phases(opened);
        return 0;
    }
    std::uint64_t max_nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    char tmpl[] = "/tmp/vetch-open-bench-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    std::printf("%-9s %-6s %12s %10s %12s %10s %8s\n", "nodes", "after", "log bytes", "open s", "ns/log byte",
                "sqlite s", "ratio");
    for (std::uint64_t nodes = 10'000; nodes <= max_nodes; nodes *= 10) {
        for (bool crash : {false, true}) {
            fs::path dir = root / fmt::format("g{}{}", nodes, crash ? "c" : "");
            fs::path file = root / fmt::format("s{}{}.db", nodes, crash ? "c" : "");
            const char* how = crash ? "crash" : "close";
            in_child({"build-graph", dir.string(), std::to_string(nodes), how});
            in_child({"build-sqlite", file.string(), std::to_string(nodes), how});
            std::uintmax_t log_bytes = fs::file_size(dir / "vetch.wal");
            const GraphOpen opened = time_graph_open(dir);
            const double graph_s = opened.seconds;
            double sqlite_s = time_sqlite_open(file);
            std::printf("%-9llu %-6s %12ju %10.3f %12.2f %10.4f %8.1f\n", static_cast<unsigned long long>(nodes),
                        crash ? "crash" : "close", log_bytes, graph_s, graph_s * 1e9 / static_cast<double>(log_bytes),
                        sqlite_s, graph_s / sqlite_s);
            print_phases(opened);
            std::fflush(stdout);
        }
    }
    fs::remove_all(root);
    return 0;
}
