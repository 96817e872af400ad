// Commit throughput: W writer threads each commit small transactions (one node of about 100
// bytes) as fast as they can for a fixed time, every commit durable (one full sync per log
// append). The graph groups queued commits into one append (up to 16); SQLite in WAL mode with
// synchronous=FULL syncs its log once per commit. Prints commits per second, commits per sync
// and the ratio, for 16, 64 and 256 writers.
//
// Usage: commit_bench [seconds per run, default 3] [directory, default ./commit-bench-data]
// Syncs are counted by wrapping fsync and fdatasync (of the graph's log file for the graph;
// every call during SQLite's run for SQLite).
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "graph/graph.hpp"
#include "transaction/transaction.hpp"

namespace {
// Drives the same one-row insert load through two stores and compares commits with the syncs they
// cost. Each bench function prepares an empty store, chooses through the globals here which syncs
// count, and hands run_writers a body that makes one commit. The fsync and fdatasync wrappers feed
// the shared counter while the writers run. Because that state is global to the process, the runs
// must follow one another and not overlap.
std::atomic<ino_t> g_watched_ino{0};
std::atomic<bool> g_count_all{false};
std::atomic<long> g_syncs{0};

// The wrappers know only a descriptor, so fstat turns it into an inode number to compare with the
// watched one. Inode 0 means that no file is watched, and g_count_all takes precedence over the
// watch.
void note_sync(int fd) {
    if (g_count_all.load()) {
        g_syncs.fetch_add(1);
        return;
    }
    if (g_watched_ino.load() == 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_ino == g_watched_ino.load()) g_syncs.fetch_add(1);
}
}  // namespace

// A definition in the executable is found ahead of the C library's, so calls bound at run time
// arrive here. RTLD_NEXT looks up the next definition, the real one; calling fsync by name would
// recurse. The call is counted before it runs, whether or not it succeeds.
extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    note_sync(fd);
    return real(fd);
}
extern "C" int fdatasync(int fd) {
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdatasync"));
    note_sync(fd);
    return real(fd);
}

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Both stores write this same payload. It outlives every statement, which the SQLITE_STATIC
// binding relies on.
const std::string kPayload(64, 'p');

struct Figures {
    long commits = 0;
    long failures = 0;
    long syncs = 0;
    double seconds = 0;
    double per_second() const { return commits / seconds; }
    // Returns 0 when no sync was counted, avoiding a division by zero; 160 commits over 10 syncs
    // give 16.
    double per_sync() const { return syncs ? static_cast<double>(commits) / syncs : 0.0; }
};

// Calls body(w, i) from each writer until the time is up; w identifies the thread, and i counts
// its attempts from 0, failed ones included. A true result counts as a commit, a false one as a
// failure.
template <class Body>
Figures run_writers(int writers, double seconds, Body body) {
    std::atomic<long> commits{0};
    std::atomic<long> failures{0};
    std::atomic<bool> go{false};
    // The counter is never reset, so a run's syncs are the difference between two readings.
    const long syncs_before = g_syncs.load();
    std::vector<std::thread> pool;
    Clock::time_point stop;
    for (int w = 0; w < writers; ++w) {
        pool.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            long i = 0;
            while (Clock::now() < stop) {
                if (body(w, i++)) {
                    commits.fetch_add(1);
                } else {
                    failures.fetch_add(1);
                }
            }
        });
    }
    const auto start = Clock::now();
    // stop is a plain variable, so it must be set before go: a writer reads it only after seeing
    // go true, which makes this write visible to it. Waiting on go also keeps thread creation out
    // of the timed span.
    stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : pool) t.join();
    Figures f;
    // Writers check the clock only between attempts, so commits under way at stop still finish and
    // count. Timing up to the last join includes them: a 3 s run whose last commit ends 0.05 s
    // late is divided by 3.05.
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.commits = commits.load();
    f.failures = failures.load();
    f.syncs = g_syncs.load() - syncs_before;
    return f;
}

Figures bench_graph(const fs::path& dir, int writers, double seconds) {
    fs::remove_all(dir);
    auto opened = vetchdb::Graph::open(dir, vetchdb::Graph::StorageEngine::Kiln, vetchdb::storage::StorageProfile::Default);
    if (!opened) {
        std::fprintf(stderr, "graph open failed: %s\n", opened.error().to_string().c_str());
        std::exit(1);
    }
    vetchdb::Graph graph = *opened;
    struct stat st {};
    ::stat((dir / "vetch.wal").c_str(), &st);
    // Set after the open, since the log must exist to have an inode, and so that syncs made while
    // opening are not counted.
    g_watched_ino = st.st_ino;
    std::atomic<bool> reported{false};
    Figures f = run_writers(writers, seconds, [&](int w, long i) {
        auto tx = graph.begin_transaction();
        vetchdb::Node n;
        n.id = vetchdb::Uuid::new_v4();
        n.label = "Item";
        n.properties.emplace("writer", vetchdb::PropertyValue::integer(w));
        n.properties.emplace("seq", vetchdb::PropertyValue::integer(i));
        n.properties.emplace("payload", vetchdb::PropertyValue::string(kPayload));
        if (!tx->add_node(std::move(n))) return false;
        auto done = tx->commit();
        // exchange returns the previous value, so only the first failed commit among all writers
        // prints its error; the rest are just counted.
        if (!done && !reported.exchange(true)) std::fprintf(stderr, "graph commit failed: %s\n", done.error().to_string().c_str());
        return done.has_value();
    });
    g_watched_ino = 0;
    return f;
}

Figures bench_sqlite(const fs::path& dir, int writers, double seconds) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "bench.sqlite").string();
    {
        // The table must exist before the writers' connections prepare their INSERT against it.
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE items(id BLOB PRIMARY KEY, label TEXT, writer INTEGER, "
                         "seq INTEGER, payload TEXT);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // Each writer has its own connection and statement, indexed by w, so no handle is shared
    // between threads.
    std::vector<sqlite3*> conns(writers);
    std::vector<sqlite3_stmt*> stmts(writers);
    for (int w = 0; w < writers; ++w) {
        sqlite3_open(path.c_str(), &conns[w]);
        // SQLite admits one writer at a time; the others wait up to 60 s for the lock before their
        // insert fails as busy.
        sqlite3_busy_timeout(conns[w], 60000);
        // The synchronous setting belongs to a connection, not to the database file, so every
        // connection sets it.
        sqlite3_exec(conns[w], "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(conns[w], "INSERT INTO items VALUES(?1, 'Item', ?2, ?3, ?4)", -1, &stmts[w], nullptr);
    }
    g_count_all = true;
    Figures f = run_writers(writers, seconds, [&](int w, long i) {
        const vetchdb::Uuid id = vetchdb::Uuid::new_v4();
        sqlite3_stmt* s = stmts[w];
        sqlite3_bind_blob(s, 1, id.bytes.data(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, w);
        sqlite3_bind_int64(s, 3, i);
        sqlite3_bind_text(s, 4, kPayload.data(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
        // With no explicit transaction open, each INSERT commits by itself within this step. The
        // reset lets the statement be bound again for the next attempt.
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    });
    // Switched off before the connections close, as closing the last one can checkpoint the log
    // and sync again.
    g_count_all = false;
    for (int w = 0; w < writers; ++w) {
        // Statements go first, because sqlite3_close refuses a connection that still has
        // unfinalized ones.
        sqlite3_finalize(stmts[w]);
        sqlite3_close(conns[w]);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::current_path() / "commit-bench-data";
    std::printf("commit_bench: one-node transactions, full sync per log append, %.1f s per run, data in %s\n", seconds,
                base.c_str());
    std::printf("%8s | %12s %10s %8s | %12s %10s %8s | %10s\n", "writers", "vetch c/s", "c/sync", "fail",
                "sqlite c/s", "c/sync", "fail", "c/s ratio");
    for (int writers : {16, 64, 256}) {
        const Figures g = bench_graph(base / "graph", writers, seconds);
        const Figures s = bench_sqlite(base / "sqlite", writers, seconds);
        std::printf("%8d | %12.0f %10.2f %8ld | %12.0f %10.2f %8ld | %10.2f\n", writers, g.per_second(), g.per_sync(),
                    g.failures, s.per_second(), s.per_sync(), s.failures, g.per_second() / s.per_second());
        std::fflush(stdout);
    }
    fs::remove_all(base);
    return 0;
}
