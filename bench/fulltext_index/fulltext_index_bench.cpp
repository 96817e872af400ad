// fulltext-index-bench [docs=100000] [commits=200] [queries=200] [workdir=/tmp/fulltext-index-bench] [rounds=9]
//
// The graph's full-text index beside SQLite FTS5 and Xapian (peers.py, run from here on the same
// files), on the seeded Zipf corpus of bench/wendex_index, every commit synced:
//   build/open  vetchdb: a database of `docs` nodes with a full-text index over their text,
//               closed and opened again (the open rebuilds the index from storage); also the
//               population of create_index. Peers: one bulk build of the same documents.
//   commits     one node (one document) per transaction, latency p50/p99, in `rounds` rounds of
//               `commits` alternating with rounds of as many FTS5 synced one-row commits in the
//               same work folder: the medians of the rounds' p50s, and of their ratios (the vs
//               fts5 column of that row). A synced commit's latency swings with the disk's load,
//               so only figures taken side by side compare. Beside them, the processor time of
//               our rounds per commit: of the calling thread (the graph applies a write, index
//               commit included, on its applier thread, so this is the caller's side only) and of
//               the whole process (the applier, the index's merges and files written behind).
//   search      OR queries of 1, 2 and 3 words of high, middle and low frequency, best 1000 with
//               their stored ids, latency p50/p99 after a warm-up pass.
// Targets: open <= 2x the FTS5 bulk build; search <= 2x Xapian.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/cpu_time.hpp"
#include "base/log.hpp"
#include "corpus.hpp"
#include "graph/open.hpp"
#include "index/graph_indexes.hpp"
#include "index/index_manager.hpp"
#include "transaction/transaction.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vetchdb;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double micros_since(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

template <class T>
T must(DbResult<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
        std::exit(1);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

DbResult<Graph> open_graph(const fs::path& dir) {
    return Graph::open(dir, Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
}

// Words of high (ranks 10-100), middle (100-1000) and low (1000-10000) frequency, 1 to 3 per
// query, in turn.
std::vector<std::vector<std::string>> make_queries(const std::vector<std::string>& docs, std::size_t count) {
    std::unordered_map<std::string, std::size_t> freq;
    for (const auto& d : docs) {
        std::istringstream in(d);
        for (std::string w; in >> w;) {
            if (w.back() == '.') w.pop_back();
            ++freq[w];
        }
    }
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (auto& [w, n] : freq) ranked.emplace_back(n, w);
    std::sort(ranked.begin(), ranked.end(), std::greater<>());
    std::mt19937_64 rng(28);
    const std::pair<std::size_t, std::size_t> buckets[] = {{10, 100}, {100, 1000}, {1000, 10000}};
    std::vector<std::vector<std::string>> out;
    for (std::size_t q = 0; q < count; ++q) {
        auto [lo, hi] = buckets[q % 3];
        hi = std::min(hi, ranked.size());
        std::vector<std::string> words;
        for (std::size_t k = 0; k <= (q / 3) % 3; ++k) words.push_back(ranked[lo + rng() % (hi - lo)].second);
        out.push_back(std::move(words));
    }
    return out;
}

// The p50 in microseconds of one round of `commits` synced one-row FTS5 commits (peers.py
// --commit-round, rows from `first` on), or 0 when the peer cannot run.
double fts5_commit_round(const fs::path& corpus, const fs::path& work, std::size_t commits, std::size_t first) {
    const std::string cmd = fmt::format("{} {} --commit-round {} {} {} {}", PYTHON3, PEERS_SCRIPT, corpus.string(),
                                        work.string(), commits, first);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return 0;
    double p50 = 0;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) (void)std::sscanf(line, "fts5.round_commit_p50_us %lf", &p50);
    ::pclose(pipe);
    return p50;
}

double median(std::vector<double> v) { return v.empty() ? 0.0 : pct(std::move(v), 0.5); }

std::map<std::string, double> run_peers(const fs::path& corpus, const fs::path& queries, const fs::path& work,
                                        std::size_t commits) {
    std::map<std::string, double> figures;
    const std::string cmd = fmt::format("{} {} {} {} {} {}", PYTHON3, PEERS_SCRIPT, corpus.string(), queries.string(),
                                        work.string(), commits);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return figures;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        char key[128];
        double value = 0;
        if (std::sscanf(line, "%127s %lf", key, &value) == 2) figures[key] = value;
    }
    ::pclose(pipe);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    base::log::install_env_logger();  // VETCH_LOG=info shows the open's steps
    const std::size_t num_docs = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const std::size_t commits = argc > 2 ? std::stoul(argv[2]) : 200;
    const std::size_t num_queries = argc > 3 ? std::stoul(argv[3]) : 200;
    const fs::path work = argc > 4 ? fs::path(argv[4]) : fs::path("/tmp/fulltext-index-bench");
    const std::size_t rounds = argc > 5 ? std::max<std::size_t>(1, std::stoul(argv[5])) : 9;
    fs::remove_all(work);
    fs::create_directories(work);

    std::fprintf(stderr, "generating %zu documents...\n", num_docs);
    const std::vector<std::string> docs = wendex_bench::generate_corpus(num_docs);
    const auto queries = make_queries(docs, num_queries);
    {
        std::ofstream c(work / "corpus.txt");
        for (const auto& d : docs) c << d << '\n';
        std::ofstream q(work / "queries.txt");
        for (const auto& words : queries) {
            for (const auto& w : words) q << w << ' ';
            q << '\n';
        }
    }

    index::register_index_registry();
    const fs::path db = work / "vetchdb";
    double population_s = 0;
    {
        Graph g = must(open_graph(db), "open");
        std::vector<Node> batch;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            Node n{Uuid::new_v4(), "Doc", {}, NodeKind::Individual};
            n.properties.emplace("text", PropertyValue::string(docs[i]));
            batch.push_back(std::move(n));
            if (batch.size() == 5000 || i + 1 == docs.size()) {
                must(g.batch_insert_nodes(batch), "batch insert");
                batch.clear();
            }
        }
        std::fprintf(stderr, "creating the index...\n");
        const auto start = Clock::now();
        must(g.create_index("Doc", "text", IndexType::FullText, std::nullopt), "create_index");
        population_s = seconds_since(start);
        must(g.close(), "close");
    }

    double open_s = 0;
    std::vector<double> commit_us, search_us, round_ours_us, round_fts5_us, round_ratios, round_thread_cpu_us,
        round_process_cpu_us;
    std::size_t hits = 0;
    // Kept to the end: releasing a large database after many commits can keep the engine's final
    // flush busy for minutes, which no figure here measures; the program ends with _Exit.
    std::optional<Graph> kept;
    {
        std::fprintf(stderr, "reopening...\n");
        auto start = Clock::now();
        Graph g = must(open_graph(db), "reopen");
        open_s = seconds_since(start);
        auto& registry = dynamic_cast<IndexManager&>(*g->index_manager);

        // Rounds of one-node commits alternating with rounds of FTS5's synced one-row commits
        // (the order flips each round), so that both sides meet the same load of the disk.
        for (std::size_t round = 0; round < rounds; ++round) {
            std::vector<double> ours;
            const auto our_round = [&] {
                const double thread_cpu = base::thread_cpu_seconds(), process_cpu = process_cpu_seconds();
                for (std::size_t k = round * commits; k < (round + 1) * commits; ++k) {
                    Node n{Uuid::new_v4(), "Doc", {}, NodeKind::Individual};
                    n.properties.emplace("text", PropertyValue::string(docs[k % docs.size()]));
                    const auto at = Clock::now();
                    auto tx = g.begin_transaction();
                    must(tx->add_node(std::move(n)), "add_node");
                    must(tx->commit(), "commit");
                    ours.push_back(micros_since(at));
                }
                round_thread_cpu_us.push_back((base::thread_cpu_seconds() - thread_cpu) * 1e6 / commits);
                round_process_cpu_us.push_back((process_cpu_seconds() - process_cpu) * 1e6 / commits);
            };
            const auto their_round = [&] {
                round_fts5_us.push_back(fts5_commit_round(work / "corpus.txt", work, commits, round * commits));
            };
            if (round % 2 == 0) {
                their_round();
                our_round();
            } else {
                our_round();
                their_round();
            }
            round_ours_us.push_back(pct(ours, 0.5));
            commit_us.insert(commit_us.end(), ours.begin(), ours.end());
            if (round_fts5_us.back() > 0) round_ratios.push_back(round_ours_us.back() / round_fts5_us.back());
            std::fprintf(stderr, "commit round %zu: p50 %.0f us, fts5 %.0f us; processor a commit: caller %.0f us, all threads %.0f us\n",
                         round + 1, round_ours_us.back(), round_fts5_us.back(), round_thread_cpu_us.back(),
                         round_process_cpu_us.back());
        }

        auto text_of = [](const std::vector<std::string>& words) {
            std::string t;
            for (const auto& w : words) t += (t.empty() ? "" : " ") + w;
            return t;
        };
        for (const auto& q : queries) must(registry.lookup_scored("Doc_text", IndexQuery::full_text(text_of(q))), "warm-up");
        for (const auto& q : queries) {
            start = Clock::now();
            auto found = must(registry.lookup_scored("Doc_text", IndexQuery::full_text(text_of(q))), "search");
            search_us.push_back(micros_since(start));
            hits += found.size();
        }
        must(g.close(), "close");
        kept = std::move(g);
    }
    std::fprintf(stderr, "running the peers...\n");
    auto peers = run_peers(work / "corpus.txt", work / "queries.txt", work, commits);
    auto peer = [&](const std::string& key) { return peers.contains(key) ? peers[key] : 0.0; };
    auto ratio = [](double ours, double theirs) { return theirs > 0 ? fmt::format("{:.2f}x", ours / theirs) : std::string("-"); };

    std::printf("fulltext-index-bench: %zu documents, %zu one-node commits, %zu queries (limit 1000)\n", num_docs,
                commits, num_queries);
    std::printf("%-28s %12s %12s %12s %10s %10s\n", "figure", "vetchdb", "fts5", "xapian", "vs fts5", "vs xapian");
    auto row = [&](const char* name, double ours, const std::string& key) {
        const double f = peer("fts5." + key), x = peer("xapian." + key);
        std::printf("%-28s %12.3f %12.3f %12.3f %10s %10s\n", name, ours, f, x, ratio(ours, f).c_str(), ratio(ours, x).c_str());
    };
    row("open (rebuild) / build s", open_s, "build_s");
    row("create_index population s", population_s, "build_s");
    row("one-node commit p50 us", pct(commit_us, 0.5), "commit_p50_us");
    row("one-node commit p99 us", pct(commit_us, 0.99), "commit_p99_us");
    std::printf("%-28s %12.3f %12.3f %12s %10s %10s\n", "commit p50 us, round median", median(round_ours_us),
                median(round_fts5_us), "-", round_ratios.empty() ? "-" : fmt::format("{:.2f}x", median(round_ratios)).c_str(),
                "-");
    std::printf("%-28s %12.3f %12s %12s %10s %10s\n", "commit caller processor us", median(round_thread_cpu_us), "-",
                "-", "-", "-");
    std::printf("%-28s %12.3f %12s %12s %10s %10s\n", "commit all threads proc. us", median(round_process_cpu_us), "-",
                "-", "-", "-");
    row("search p50 us", pct(search_us, 0.5), "search_p50_us");
    row("search p99 us", pct(search_us, 0.99), "search_p99_us");
    row("hits (all queries)", static_cast<double>(hits), "hits");
    if (peers.contains("xapian.missing")) std::printf("xapian: not installed (bench/fulltext_index/setup.sh)\n");
    const double fts_build = peer("fts5.build_s"), xap_p50 = peer("xapian.search_p50_us"), xap_p99 = peer("xapian.search_p99_us");
    std::printf("targets: open <= 2x FTS5 bulk build: %s; search <= 2x Xapian: p50 %s, p99 %s\n",
                fts_build > 0 ? (open_s <= 2 * fts_build ? "met" : "missed") : "-",
                xap_p50 > 0 ? (pct(search_us, 0.5) <= 2 * xap_p50 ? "met" : "missed") : "-",
                xap_p99 > 0 ? (pct(search_us, 0.99) <= 2 * xap_p99 ? "met" : "missed") : "-");
    std::fflush(stdout);
    std::_Exit(0);
}
