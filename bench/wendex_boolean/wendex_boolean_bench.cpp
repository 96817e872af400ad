// Boolean top-k queries: OR and AND of 2, 3 and 5 terms through wendex's searcher (Block-WAND for
// the OR of terms) beside Xapian's Enquire with OP_OR / OP_AND and BM25Weight(1.2, 0, 1, 0.75, 0)
// and SQLite FTS5 ("a" OR "b" / "a" AND "b", ORDER BY its bm25 rank, LIMIT k), on the same seeded
// Zipf corpus and tokens, in one run. The terms of a query are drawn from one
// document-frequency bucket (rare: 10-100 documents, mid: 1,000-5,000, common: the 20 most frequent
// words) or, in the mixed rows, one common term and the others mid; each query runs at k = 10 and
// k = 1000.
//
// Usage: wendex-boolean-bench [documents=50000] [queries per row=100] [peers=1]
// Each query runs once untimed in every engine (and on every wendex road) before its timed runs.
// Prints p50 latencies in microseconds per operator, term count, bucket and k: wendex's searcher
// on the road its rule picks, on the pruned road (Block-WAND for the OR of terms) and on the
// exhaustive road (every match scored), each with its processor time, the medians of the
// rule's and the pruned road's time over the exhaustive one's per query, how many segment walks
// the rule sent down the pruned road, and the queries whose roads' results differ (there must
// be none); then
// Xapian and FTS5 and the ratios wendex (rule) / peer; for AND, the queries whose match count
// differs between wendex, Xapian (MSet's exact count) and FTS5. peers=0 leaves the peers out.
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
#include "wendex/query/boolean_query/boolean_query.hpp"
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
    const std::size_t per_bucket = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
    const bool peers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) != 0 : true;
    const auto corpus = wendex_bench::generate_corpus(num_docs);

    // Query words by document frequency, counted in the corpus itself (the tokens are the words).
    auto buckets = wendex_bench::frequency_buckets(wendex_bench::document_frequencies(corpus));

    // wendex: segments of the whole corpus, then one searcher over them.
    const fs::path wendex_dir = fs::temp_directory_path() / "wendex-boolean-bench";
    const wendex_bench::WendexCorpus indexed =
        wendex_bench::index_wendex(corpus, wendex_dir, wendex::RecordOption::WithFreqsAndPositions);
    const auto& [schema, body, readers, searcher] = indexed;

    // Xapian over the same text.
    const fs::path xapian_dir = fs::temp_directory_path() / "xapian-boolean-bench";
    wendex_bench::index_xapian(peers ? corpus : std::vector<std::string>{}, xapian_dir);
    Xapian::Database xdb(xapian_dir.string());
    Xapian::Enquire enquire(xdb);
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));

    // SQLite FTS5 over the same text.
    wendex_bench::Fts5Peer fts5(fs::temp_directory_path() / "fts5-boolean-bench.db", /*durable=*/false);
    if (peers) fts5.bulk(corpus);

    std::printf("corpus: %zu documents, %zu segment(s); %zu queries per row\n", num_docs, readers.size(), per_bucket);
    std::printf("%-4s %5s %-7s %5s%s %6s %11s %11s %9s %9s %9s\n", "op", "terms", "bucket", "k", RoadTimes::kHeader,
                "differ", "xapian p50", "fts5 p50", "w/xapian", "w/fts5", "mismatch");
    std::mt19937_64 rng(17);
    const auto stats = wendex::ScoringMode::with_statistics(schema, searcher->statistics());
    for (const bool conjunction : {false, true}) {
        for (std::size_t terms : {std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
            for (const char* name : {"rare", "mid", "common", "mixed"}) {
                const bool mixed = std::string(name) == "mixed";
                const auto& words = buckets[mixed ? "mid" : name];
                const auto& common = buckets["common"];
                if (words.empty() || common.empty()) continue;
                for (std::size_t k : {std::size_t{10}, std::size_t{1000}}) {
                    RoadTimes roads;
                    std::vector<double> x_times, s_times;
                    std::size_t mismatches = 0;
                    for (std::size_t q = 0; q < per_bucket; ++q) {
                        std::vector<std::string> picked;
                        for (std::size_t t = 0; t < terms; ++t) {
                            // mixed: one common term beside mid ones, the union Block-WAND is made for.
                            const auto& from = mixed && t == 0 ? common : words;
                            picked.push_back(from[rng() % from.size()]);
                        }
                        std::vector<wendex::BooleanQuery::Clause> clauses;
                        for (const auto& word : picked) {
                            clauses.emplace_back(conjunction ? wendex::Occurrence::Must : wendex::Occurrence::Should,
                                                 std::make_unique<wendex::TermQuery>(wendex::Term::from_field_text(body, word),
                                                                                     wendex::RecordOption::WithFreqs));
                        }
                        const wendex::BooleanQuery query(std::move(clauses));
                        if (!roads.run(indexed, query, k)) return 1;
                        if (!peers) continue;
                        const std::string match = conjunction ? wendex_bench::Fts5Peer::all_of(picked)
                                                              : wendex_bench::Fts5Peer::any_of(picked);
                        const Xapian::Query xapian_query(conjunction ? Xapian::Query::OP_AND : Xapian::Query::OP_OR,
                                                         picked.begin(), picked.end());
                        // One untimed run of the query in each peer first: the timed runs see warm
                        // caches and mappings, as wendex's do.
                        enquire.set_query(xapian_query);
                        (void)enquire.get_mset(0, static_cast<Xapian::doccount>(k)).size();
                        (void)fts5.top(match, k);
                        auto start = Clock::now();
                        enquire.set_query(xapian_query);
                        Xapian::MSet mset = enquire.get_mset(0, static_cast<Xapian::doccount>(k));
                        x_times.push_back(micros_since(start));
                        start = Clock::now();
                        (void)fts5.top(match, k);
                        s_times.push_back(micros_since(start));
                        if (conjunction && k == 10) {
                            auto weight = query.weight(stats);
                            if (!weight) return 1;
                            std::uint64_t wendex_count = 0;
                            for (const auto& reader : readers) wendex_count += *(*weight)->count(*reader);
                            const std::uint64_t fts5_count = fts5.count(match);
                            // Checking every document makes Xapian's count exact.
                            const std::uint64_t xapian_count = enquire.get_mset(0, 0, xdb.get_doccount()).get_matches_estimated();
                            if (wendex_count != fts5_count || xapian_count != fts5_count) ++mismatches;
                        }
                    }
                    const double wp50 = roads.p50_wall(0), xp50 = percentile(x_times, 0.5), sp50 = percentile(s_times, 0.5);
                    std::printf("%-4s %5zu %-7s %5zu", conjunction ? "AND" : "OR", terms, name, k);
                    roads.print_columns();
                    std::printf(" %6zu %11.1f %11.1f %9.2f %9.2f %9s\n", roads.differing, xp50, sp50, wp50 / xp50,
                                wp50 / sp50, peers && conjunction && k == 10 ? std::to_string(mismatches).c_str() : "-");
                    std::fflush(stdout);
                }
            }
        }
    }
    std::printf("(latencies in microseconds, wendex's the least of 3 runs per query; processor time in parentheses; rule = the road wendex's rule picks, pruned =\n"
                " Block-WAND or block skipping, exhaust = every match scored; rule/ex, pruned/ex = p50 of their time / exhaust's per query;\n"
                " picks = segment walks the rule sent down the pruned road / all; differ = queries whose roads' results\n"
                " differ; w/x = wendex (rule) p50 / that peer's p50; mismatch = AND queries (at k = 10) whose match count\n"
                " differs between the engines)\n");
    fs::remove_all(wendex_dir);
    fs::remove_all(xapian_dir);
    return 0;
}
