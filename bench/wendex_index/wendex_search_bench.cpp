// Single-term top-k queries: wendex's searcher (BM25, block-max pruning) beside Xapian's Enquire
// with BM25Weight(1.2, 0, 1, 0.75, 0) and SQLite FTS5 (ORDER BY its bm25 rank, LIMIT k), on the
// same seeded Zipf corpus and the same tokens, in one run. Terms are drawn from three document-frequency buckets (rare: 10-100 documents, mid:
// 1,000-5,000, common: the 20 most frequent words); each query runs at k = 10 and k = 1000.
//
// Usage: wendex-search-bench [documents=50000] [queries per bucket=200] [peers=1]
// Prints p50 latencies in microseconds per bucket and k: wendex's searcher on the road its rule
// picks, on the pruned road (block skipping) and on the exhaustive road (every posting scored),
// each with its processor time, the medians of the rule's and the pruned road's time over the
// exhaustive one's per query, how many segment walks the rule sent down the pruned road and the queries
// whose roads' results differ (there must be none); wendex's p99 on the rule's road; Xapian's
// and FTS5's p50 and p99 and the ratios wendex (rule) / peer. peers=0 leaves the peers out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <xapian.h>

#include "corpus.hpp"
#include "fts5_peer.hpp"
#include "indexed_corpus.hpp"
#include "wendex/query.hpp"

namespace {

namespace fs = std::filesystem;
using wendex_bench::Clock;
using wendex_bench::micros_since;
using wendex_bench::percentile;
using wendex_bench::RoadTimes;

}  // namespace

int main(int argc, char** argv) {
    const std::size_t num_docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000;
    const std::size_t per_bucket = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
    const bool peers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) != 0 : true;
    const auto corpus = wendex_bench::generate_corpus(num_docs);

    // Query words by document frequency, counted in the corpus itself (the tokens are the words).
    auto buckets = wendex_bench::frequency_buckets(wendex_bench::document_frequencies(corpus));

    // wendex: segments of the whole corpus, then one searcher over them.
    const fs::path wendex_dir = fs::temp_directory_path() / "wendex-search-bench";
    const wendex_bench::WendexCorpus indexed =
        wendex_bench::index_wendex(corpus, wendex_dir, wendex::RecordOption::WithFreqsAndPositions);
    const auto& [schema, body, readers, searcher] = indexed;

    // Xapian over the same text.
    const fs::path xapian_dir = fs::temp_directory_path() / "xapian-search-bench";
    wendex_bench::index_xapian(peers ? corpus : std::vector<std::string>{}, xapian_dir);
    Xapian::Database xdb(xapian_dir.string());
    Xapian::Enquire enquire(xdb);
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));

    // SQLite FTS5 over the same text.
    wendex_bench::Fts5Peer fts5(fs::temp_directory_path() / "fts5-search-bench.db", /*durable=*/false);
    if (peers) fts5.bulk(corpus);

    std::printf("corpus: %zu documents, %zu segment(s); %zu queries per bucket\n", num_docs, readers.size(), per_bucket);
    std::printf("%-7s %5s%s %6s %11s %11s %11s %11s %11s %9s %9s\n", "bucket", "k", RoadTimes::kHeader, "differ",
                "wendex p99", "xapian p50", "xapian p99", "fts5 p50", "fts5 p99", "w/xapian", "w/fts5");
    std::mt19937_64 rng(17);
    for (const char* name : {"rare", "mid", "common"}) {
        const auto& words = buckets[name];
        if (words.empty()) continue;
        for (std::size_t k : {std::size_t{10}, std::size_t{1000}}) {
            RoadTimes roads;
            std::vector<double> x_times, s_times;
            for (std::size_t q = 0; q < per_bucket; ++q) {
                const std::string& word = words[rng() % words.size()];
                const wendex::TermQuery query(wendex::Term::from_field_text(body, word), wendex::RecordOption::WithFreqs);
                if (!roads.run(indexed, query, k)) return 1;
                if (!peers) continue;
                // One untimed run in each peer first: the timed runs see warm caches, as wendex's do.
                enquire.set_query(Xapian::Query(word));
                (void)enquire.get_mset(0, static_cast<Xapian::doccount>(k)).size();
                (void)fts5.top(wendex_bench::Fts5Peer::any_of({word}), k);
                auto start = Clock::now();
                enquire.set_query(Xapian::Query(word));
                Xapian::MSet mset = enquire.get_mset(0, static_cast<Xapian::doccount>(k));
                x_times.push_back(micros_since(start));
                (void)mset.size();
                start = Clock::now();
                (void)fts5.top(wendex_bench::Fts5Peer::any_of({word}), k);
                s_times.push_back(micros_since(start));
            }
            const double wp50 = roads.p50_wall(0), xp50 = percentile(x_times, 0.5), sp50 = percentile(s_times, 0.5);
            std::printf("%-7s %5zu", name, k);
            roads.print_columns();
            std::printf(" %6zu %11.1f %11.1f %11.1f %11.1f %11.1f %9.2f %9.2f\n", roads.differing,
                        percentile(roads.wall[0], 0.99), xp50, percentile(x_times, 0.99), sp50,
                        percentile(s_times, 0.99), wp50 / xp50, wp50 / sp50);
            std::fflush(stdout);
        }
    }
    std::printf("(latencies in microseconds, wendex's the least of 3 runs per query; processor time in parentheses; rule = the road wendex's rule picks, pruned =\n"
                " block skipping, exhaust = every posting scored; rule/ex, pruned/ex = p50 of their time / exhaust's per query; picks =\n"
                " segment walks the rule sent down the pruned road / all; differ = queries whose roads' results differ;\n"
                " w/x = wendex (rule) p50 / that peer's p50)\n");
    fs::remove_all(wendex_dir);
    fs::remove_all(xapian_dir);
    return 0;
}
