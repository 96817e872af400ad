// hybrid_bench: over N nodes (default 100k) with 128-dimensional clustered vectors (50
// clusters) and a text property (Zipf-distributed words, some tied to the node's cluster):
//   1. vector branch: first-build time of the model's index (Graph::vector_search from stored
//      embeddings) and of hnswlib (same data normalised, M 24, ef_construction 400, the same
//      thread count); then recall@10 and single-thread queries per second of both at ef 30,
//      60, 120, 240, and our QPS against hnswlib's at equal recall;
//   2. text branch: the graph's full-text index (scored lookup, top 1000) against SQLite FTS5
//      ("ORDER BY rank LIMIT 1000") on the same texts and two-word queries;
//   3. search_hybrid p50/p99 over every query, text-only, vector-only and both, without and with
//      a label filter allowing 10% of the nodes, beside hnswlib's vector search of the same
//      candidates at the same ef, unrestricted and filtered to the same nodes; the fusion's share
//      (hybrid time against text-only plus vector-only time) and the restricted/unrestricted ratio;
//   4. the restricted vector branch in its steps (label ids, allowed points, filtered search), and
//      the filtered layer search's work against the unrestricted one's, by count;
//   5. text-only and hybrid search restricted to a label with a full-text index of its own.
// Every figure of one thread's searches is given with the process CPU time of the loop.
// Usage: hybrid_bench [--n N] [--queries Q]. Prints figures and ratios.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "embeddings/hybrid.hpp"
#include "hnsw_peer.hpp"
#include "index/fulltext_analyzer.hpp"
#include "index/index_manager.hpp"
#include "storage/label_ids.hpp"
#include "tangle/hnsw.hpp"
#include "tangle/parallel.hpp"

using namespace vetchdb;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor seconds of the whole process (every thread), beside a wall time.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Data {
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> texts;
    std::vector<std::vector<float>> queries;
    std::vector<std::string> text_queries;
};

Data make_data(std::size_t n, std::size_t nq, std::size_t dim) {
    std::mt19937 rng(36);
    std::normal_distribution<float> unit(0, 1), noise(0, 0.35f);
    const std::size_t clusters = 50, vocabulary = 5000;
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
    for (auto& c : centres)
        for (auto& x : c) x = unit(rng);
    // Zipf weights for the vocabulary.
    std::vector<double> w(vocabulary);
    for (std::size_t i = 0; i < vocabulary; ++i) w[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<std::size_t> word(w.begin(), w.end());
    std::uniform_int_distribution<std::size_t> pick(0, clusters - 1), length(6, 18);
    Data d;
    auto vec = [&](std::size_t c) {
        std::vector<float> v(dim);
        for (std::size_t i = 0; i < dim; ++i) v[i] = centres[c][i] + noise(rng);
        return v;
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t c = pick(rng);
        d.vectors.push_back(vec(c));
        std::string t = "topic" + std::to_string(c);
        for (std::size_t j = length(rng); j > 0; --j) t += " w" + std::to_string(word(rng));
        d.texts.push_back(std::move(t));
    }
    std::uniform_int_distribution<std::size_t> mid(20, 400);
    for (std::size_t i = 0; i < nq; ++i) {
        std::size_t c = pick(rng);
        d.queries.push_back(vec(c));
        d.text_queries.push_back("topic" + std::to_string(c) + " w" + std::to_string(mid(rng)));
    }
    return d;
}

Uuid id_of(std::size_t n) {
    Uuid id;
    id.bytes[0] = 0x40;
    for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<std::uint8_t>(n >> (8 * b));
    return id;
}

std::size_t index_of(const Uuid& id) {
    std::size_t n = 0;
    for (int b = 0; b < 8; ++b) n |= static_cast<std::size_t>(id.bytes[15 - b]) << (8 * b);
    return n;
}

std::vector<std::size_t> truth(const Data& d, const std::vector<float>& q, std::size_t k) {
    std::vector<std::pair<float, std::size_t>> all;
    all.reserve(d.vectors.size());
    for (std::size_t i = 0; i < d.vectors.size(); ++i) all.emplace_back(embeddings::cosine_distance(q, d.vectors[i]), i);
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < k; ++i) out.push_back(all[i].second);
    return out;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The p50 of `a` over the p50 of `b`.
double p50_ratio(const std::vector<double>& a, const std::vector<double>& b) { return percentile(a, 0.5) / percentile(b, 0.5); }

struct Row {
    std::size_t ef;
    double recall;
    double qps;
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 100'000, nq = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--n")) n = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--queries")) nq = std::stoul(argv[i + 1]);
    }
    const std::size_t dim = 128, k = 10;
    std::printf("hybrid_bench: %zu nodes, %zu-dimensional clustered vectors, %zu queries, %zu data-parallel threads\n", n, dim,
                nq, tangle::parallel_concurrency());
    Data d = make_data(n, nq, dim);

    auto opened = Graph::in_memory(Graph::StorageEngine::Kiln, storage::StorageProfile::Default);
    if (!opened) {
        std::printf("open failed: %s\n", opened.error().to_string().c_str());
        return 1;
    }
    Graph g = *opened;
    {
        std::vector<Node> nodes;
        for (std::size_t i = 0; i < n; ++i)
            nodes.push_back(Node{id_of(i), i % 10 == 0 ? "Note" : "Doc", {{"text", PropertyValue::string(d.texts[i])}},
                                 NodeKind::Individual});
        for (std::size_t at = 0; at < n; at += 10'000) {
            auto done = g.batch_insert_nodes(std::span<const Node>(nodes).subspan(at, std::min<std::size_t>(10'000, n - at)));
            if (!done) return std::printf("insert failed: %s\n", done.error().to_string().c_str()), 1;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (!g->storage->put_node_embedding(Embedding::make(id_of(i), d.vectors[i], "m"))) return 1;
    }

    // 1. Vector branch.
    auto t0 = Clock::now();
    auto index = g.vector_search("m");
    const double our_build = seconds_since(t0);
    if (!index) return std::printf("build failed: %s\n", index.error().to_string().c_str()), 1;
    auto peer = bench::Peer::create(bench::Peer::Space::InnerProduct, dim, n, 24, 400, 100);
    std::vector<std::vector<float>> normalised = d.vectors;
    for (auto& v : normalised) {
        double s = 0;
        for (float x : v) s += double(x) * x;
        for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
    }
    t0 = Clock::now();
    {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < tangle::parallel_concurrency(); ++t)
            threads.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < n;) peer->add(normalised[i].data(), i);
            });
        for (auto& th : threads) th.join();
    }
    const double peer_build = seconds_since(t0);
    std::printf("\nfirst build: vetchdb %.2f s (storage scan + build), hnswlib %.2f s, ratio %.2f\n", our_build, peer_build,
                our_build / peer_build);

    std::vector<std::vector<std::size_t>> truths;
    for (const auto& q : d.queries) truths.push_back(truth(d, q, k));
    std::vector<Row> ours, theirs;
    for (std::size_t ef : {30, 60, 120, 240}) {
        std::size_t found = 0;
        t0 = Clock::now();
        for (std::size_t i = 0; i < nq; ++i) {
            auto hits = (*index)->search(d.queries[i], k, ef).value();
            for (const auto& h : hits) found += std::count(truths[i].begin(), truths[i].end(), index_of(h.node_id));
        }
        ours.push_back({ef, double(found) / double(nq * k), double(nq) / seconds_since(t0)});
        peer->set_ef(ef);
        found = 0;
        t0 = Clock::now();
        for (std::size_t i = 0; i < nq; ++i) {
            std::vector<float> q = d.queries[i];
            double s = 0;
            for (float x : q) s += double(x) * x;
            for (auto& x : q) x = static_cast<float>(x / std::sqrt(s));
            for (auto id : peer->search(q.data(), k, nullptr)) found += std::count(truths[i].begin(), truths[i].end(), id);
        }
        theirs.push_back({ef, double(found) / double(nq * k), double(nq) / seconds_since(t0)});
    }
    std::printf("\n%-6s %-16s %-16s %-16s %-16s\n", "ef", "vetchdb recall", "vetchdb qps", "hnswlib recall", "hnswlib qps");
    for (std::size_t i = 0; i < ours.size(); ++i)
        std::printf("%-6zu %-16.3f %-16.0f %-16.3f %-16.0f\n", ours[i].ef, ours[i].recall, ours[i].qps, theirs[i].recall, theirs[i].qps);
    for (const auto& o : ours) {
        // hnswlib's QPS at the smallest ef reaching our recall (its largest ef when none does).
        const Row* match = &theirs.back();
        for (const auto& t : theirs)
            if (t.recall >= o.recall) {
                match = &t;
                break;
            }
        std::printf("at recall %.3f (ef %zu): vetchdb/hnswlib QPS %.2f (hnswlib ef %zu, recall %.3f)\n", o.recall, o.ef,
                    o.qps / match->qps, match->ef, match->recall);
    }

    // 2. Text branch.
    auto made = g.create_index("Doc", "text", IndexType::FullText, FullTextAnalyzer{});
    auto* registry = dynamic_cast<IndexManager*>(g->index_manager.get());
    double our_text = -1;
    std::vector<double> text_only, vector_only, hybrid, hybrid_label;
    if (!made || !registry) {
        std::printf("\ntext branch: no full-text index in this build (%s); text figures skipped\n",
                    made ? "no registry" : made.error().to_string().c_str());
    } else {
        std::size_t hits = 0;
        t0 = Clock::now();
        for (const auto& q : d.text_queries) hits += registry->lookup_scored(*made, IndexQuery::full_text(q)).value().size();
        our_text = seconds_since(t0) / double(nq);
        std::printf("\ntext top-1000: vetchdb %.3f ms/query (%zu hits)", our_text * 1e3, hits);
    }
    {
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(text)", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, text) VALUES (?, ?)", -1, &ins, nullptr);
        for (std::size_t i = 0; i < n; ++i)
            if (i % 10 != 0) {
                sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
                sqlite3_bind_text(ins, 2, d.texts[i].c_str(), -1, SQLITE_STATIC);
                sqlite3_step(ins);
                sqlite3_reset(ins);
            }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 1000", -1, &q, nullptr);
        std::size_t hits = 0;
        t0 = Clock::now();
        for (const auto& text : d.text_queries) {
            std::string match;
            for (std::size_t at = 0, sp; at < text.size(); at = sp + 1) {
                sp = text.find(' ', at);
                if (sp == std::string::npos) sp = text.size();
                match += (match.empty() ? "" : " OR ") + text.substr(at, sp - at);
            }
            sqlite3_bind_text(q, 1, match.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(q) == SQLITE_ROW) ++hits;
            sqlite3_reset(q);
        }
        const double fts5 = seconds_since(t0) / double(nq);
        sqlite3_finalize(q);
        sqlite3_close(db);
        std::printf("%sSQLite FTS5 %.3f ms/query (%zu hits)", our_text < 0 ? "\ntext top-1000: " : ", ", fts5 * 1e3, hits);
        if (our_text >= 0) std::printf(", ratio vetchdb/FTS5 time %.2f", our_text / fts5);
        std::printf("\n");
    }

    // 3. Hybrid latency, each query once per form, the forms interleaved so that a load that
    // comes and goes falls on all of them alike. The label "Note" allows every tenth node.
    const std::size_t candidates = k * 4;  // what each branch fetches (overfetch 4)
    auto time_one = [&](const HybridSearchRequest& r, std::vector<double>& out) {
        auto t = Clock::now();
        auto res = g.search_hybrid(r);
        out.push_back(seconds_since(t) * 1e3);
        return res.has_value();
    };
    // A request of k hits over the given branches (the other fields keep their defaults).
    auto request = [&](std::optional<std::string> text, std::optional<std::vector<float>> vector, bool label) {
        HybridSearchRequest r;
        r.text = std::move(text);
        if (vector) {
            r.vector = std::move(vector);
            r.model = "m";
        }
        r.k = k;
        if (label) r.filter = HybridFilter{{}, std::string("Note")};
        return r;
    };
    std::vector<double> vector_label, peer_vector, peer_vector_label;
    const std::function<bool(std::uint64_t)> note = [](std::uint64_t id) { return id % 10 == 0; };
    const double cpu_start = process_cpu_seconds();
    t0 = Clock::now();
    for (std::size_t i = 0; i < nq; ++i) {
        if (our_text >= 0) {
            time_one(request(d.text_queries[i], std::nullopt, false), text_only);
            time_one(request(d.text_queries[i], d.queries[i], false), hybrid);
            time_one(request(d.text_queries[i], d.queries[i], true), hybrid_label);
        }
        time_one(request(std::nullopt, d.queries[i], false), vector_only);
        time_one(request(std::nullopt, d.queries[i], true), vector_label);
        // hnswlib's vector branch: the same candidates at the same ef (30, widened to the
        // candidates as both searches do), unrestricted and through a filter of the same nodes.
        std::vector<float> q = d.queries[i];
        double s = 0;
        for (float x : q) s += double(x) * x;
        for (auto& x : q) x = static_cast<float>(x / std::sqrt(s));
        peer->set_ef(embeddings::kDefaultEf);
        auto t = Clock::now();
        peer->search(q.data(), candidates, nullptr);
        peer_vector.push_back(seconds_since(t) * 1e3);
        t = Clock::now();
        peer->search(q.data(), candidates, &note);
        peer_vector_label.push_back(seconds_since(t) * 1e3);
    }
    const double latency_wall = seconds_since(t0), latency_cpu = process_cpu_seconds() - cpu_start;
    auto line = [](const char* what, const std::vector<double>& v) {
        std::printf("%-44s p50 %7.3f ms, p99 %7.3f ms\n", what, percentile(v, 0.5), percentile(v, 0.99));
    };
    std::printf("\nsearch_hybrid, k %zu (%zu candidates per branch), %zu queries per form; label \"Note\" allows %zu nodes "
                "(10%%)\n", k, candidates, nq, (n + 9) / 10);
    line("vector-only", vector_only);
    line("vector-only, label filter", vector_label);
    line("hnswlib vector (same candidates and ef)", peer_vector);
    line("hnswlib vector, filter of the same nodes", peer_vector_label);
    std::printf("vector-only restricted / unrestricted p50: vetchdb %.2f, hnswlib %.2f\n",
                p50_ratio(vector_label, vector_only),
                p50_ratio(peer_vector_label, peer_vector));
    std::printf("vector-only restricted p50 vetchdb / hnswlib filtered: %.2f\n",
                p50_ratio(vector_label, peer_vector_label));
    if (our_text >= 0) {
        line("text-only", text_only);
        line("hybrid (no filter)", hybrid);
        line("hybrid, label filter", hybrid_label);
        const double branches = percentile(text_only, 0.5) + percentile(vector_only, 0.5);
        std::printf("fusion share: hybrid p50 / (text p50 + vector p50) = %.3f (target <= 1.20)\n",
                    percentile(hybrid, 0.5) / branches);
        std::printf("restricted / unrestricted hybrid p50 = %.3f (target <= 1.20)\n",
                    p50_ratio(hybrid_label, hybrid));
    }
    std::printf("latency loop: wall %.2f s, process CPU %.2f s (one searching thread)\n", latency_wall, latency_cpu);

    // 4. The restricted vector branch in its steps, each timed over every query, and the work of
    // the filtered layer search against the unrestricted one at the same k and ef, by count.
    {
        std::vector<double> label_ids, points, unrestricted, filtered, whole;
        tangle::SearchCounts plain_counts, filtered_counts;
        std::size_t plain_hits = 0, filtered_hits = 0, allowed_size = 0;
        const double cpu0 = process_cpu_seconds();
        const auto w0 = Clock::now();
        for (std::size_t i = 0; i < nq; ++i) {
            auto t = Clock::now();
            auto ids = storage::node_ids_with_label(*g->storage, "Note").value();
            label_ids.push_back(seconds_since(t) * 1e3);
            t = Clock::now();
            const AllowedPoints allowed = (*index)->points_of(ids);
            points.push_back(seconds_since(t) * 1e3);
            allowed_size = allowed.size();
            tangle::thread_search_counts() = {};
            t = Clock::now();
            plain_hits += (*index)->search(d.queries[i], candidates, embeddings::kDefaultEf).value().size();
            unrestricted.push_back(seconds_since(t) * 1e3);
            plain_counts += tangle::thread_search_counts();
            tangle::thread_search_counts() = {};
            t = Clock::now();
            filtered_hits +=
                (*index)->search_filtered(d.queries[i], candidates, embeddings::kDefaultEf, allowed).value().size();
            filtered.push_back(seconds_since(t) * 1e3);
            filtered_counts += tangle::thread_search_counts();
            time_one(request(std::nullopt, d.queries[i], true), whole);
        }
        const double wall = seconds_since(w0), cpu = process_cpu_seconds() - cpu0;
        std::printf("\nrestricted vector branch in steps (%zu allowed points, %zu candidates, ef %llu):\n", allowed_size,
                    candidates, static_cast<unsigned long long>(embeddings::kDefaultEf));
        line("label ids from the node keys", label_ids);
        line("allowed points from the ids", points);
        line("index search, unrestricted", unrestricted);
        line("index search, filtered", filtered);
        line("the same steps by search_hybrid", whole);
        std::printf("filtered / unrestricted index search p50: %.2f (hits %zu / %zu)\n",
                    p50_ratio(filtered, unrestricted), filtered_hits, plain_hits);
        std::printf("steps loop: wall %.2f s, process CPU %.2f s\n", wall, cpu);
        const double q = double(nq);
        auto count = [&](const char* what, std::uint64_t plain, std::uint64_t with_filter) {
            std::printf("  %-34s %10.1f %10.1f %8.2f\n", what, double(plain) / q, double(with_filter) / q,
                        plain == 0 ? 0.0 : double(with_filter) / double(plain));
        };
        std::printf("work per query (layer searches)    %10s %10s %8s\n", "plain", "filtered", "ratio");
        count("layer searches", plain_counts.layer_searches, filtered_counts.layer_searches);
        count("candidates expanded", plain_counts.expanded, filtered_counts.expanded);
        count("list entries read (visit tests)", plain_counts.listed, filtered_counts.listed);
        count("first visits", plain_counts.first_visits, filtered_counts.first_visits);
        count("passed over by the triangle", plain_counts.spared, filtered_counts.spared);
        count("distances computed", plain_counts.distances, filtered_counts.distances);
        count("candidate heap pushes", plain_counts.admitted, filtered_counts.admitted);
        count("result heap pushes", plain_counts.result_pushes, filtered_counts.result_pushes);
        count("result heap pops", plain_counts.result_pops, filtered_counts.result_pops);
        count("filter calls", plain_counts.filter_calls, filtered_counts.filter_calls);
        std::printf("  time per distance computed: unrestricted %.1f ns, filtered %.1f ns (p50 time / mean count)\n",
                    percentile(unrestricted, 0.5) * 1e6 / (double(plain_counts.distances) / q),
                    percentile(filtered, 0.5) * 1e6 / (double(filtered_counts.distances) / q));
        // What the filtered walk cannot avoid: while fewer than `candidates` allowed points are
        // held every neighbour is admitted, and afterwards every one nearer than the farthest
        // held; so each point nearer to the query than its `candidates`-th nearest allowed point
        // is admitted, and expanded, once the walk reaches it. Counted by brute force.
        double ball = 0;
        for (const auto& query : d.queries) {
            std::vector<float> all, kept;
            for (std::size_t i = 0; i < d.vectors.size(); ++i) {
                all.push_back(embeddings::cosine_distance(query, d.vectors[i]));
                if (i % 10 == 0) kept.push_back(all.back());
            }
            std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(candidates - 1), kept.end());
            const float limit = kept[candidates - 1];
            ball += double(std::count_if(all.begin(), all.end(), [&](float x) { return x < limit; }));
        }
        std::printf("  points nearer than the %zuth nearest allowed one: %.1f per query, %.2f times the unrestricted "
                    "search's expansions (the filtered walk expands each it reaches)\n",
                    candidates, ball / q, ball / double(plain_counts.expanded));
    }

    // 5. With a full-text index of the filter's own label ("Note"), whose ranking holds allowed
    // nodes only: the restricted text branch reads its first candidates, as an unrestricted one
    // does. Each form names its index.
    if (our_text >= 0) {
        auto own = g.create_index("Note", "text", IndexType::FullText, FullTextAnalyzer{});
        if (own) {
            std::vector<double> text_plain, text_own, both_plain, both_own, label_ids;
            for (std::size_t i = 0; i < nq; ++i) {
                auto t = Clock::now();
                if (!storage::node_ids_with_label(*g->storage, "Note")) return 1;
                label_ids.push_back(seconds_since(t) * 1e3);
                auto r = request(d.text_queries[i], std::nullopt, false);
                r.text_index = *made;
                time_one(r, text_plain);
                r = request(d.text_queries[i], std::nullopt, true);
                r.text_index = *own;
                time_one(r, text_own);
                r = request(d.text_queries[i], d.queries[i], false);
                r.text_index = *made;
                time_one(r, both_plain);
                r = request(d.text_queries[i], d.queries[i], true);
                r.text_index = *own;
                time_one(r, both_own);
            }
            std::printf("\nwith the label's own full-text index (%s):\n", own->c_str());
            line("text-only, no filter (Doc index)", text_plain);
            line("text-only, label filter (own index)", text_own);
            line("hybrid, no filter (Doc index)", both_plain);
            line("hybrid, label filter (own index)", both_own);
            line("of which the label's ids (alone)", label_ids);
            std::printf("restricted / unrestricted p50: text-only %.2f, hybrid %.2f\n",
                        p50_ratio(text_own, text_plain),
                        p50_ratio(both_own, both_plain));
        }
    }
    return 0;
}
