// What the wendex query benchmarks share: timing helpers, and the corpus indexed by wendex (its
// segments and a searcher) and by Xapian (a database on disk, terms as the corpus's words).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xapian.h>

#include "wendex/collector/top_score_collector.hpp"
#include "wendex/document.hpp"
#include "wendex/index.hpp"
#include "wendex/schema.hpp"
#include "wendex/searcher.hpp"
#include "wendex/writer.hpp"

namespace wendex_bench {

using Clock = std::chrono::steady_clock;

inline double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Processor time of the calling thread, in microseconds.
inline double thread_cpu_micros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Segments of `docs` (one text field each, 1,000 documents a batch) in a fresh directory, and a
// searcher over them.
struct WendexCorpus {
    wendex::Schema schema;
    wendex::Field field{0};
    std::vector<std::shared_ptr<const wendex::SegmentReader>> readers;
    std::shared_ptr<const wendex::Searcher> searcher;
};

inline WendexCorpus index_wendex(const std::vector<std::string>& docs, const std::filesystem::path& dir,
                                 wendex::RecordOption record, const char* tokenizer = "default") {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    WendexCorpus out;
    wendex::SchemaBuilder builder;
    wendex::TextFieldIndexing indexing;
    indexing.record = record;
    indexing.tokenizer = wendex::TokenizerName(tokenizer);
    out.field = builder.add_text_field("body", wendex::TextOptions{indexing, false, {}, false});
    out.schema = std::move(builder).build();
    auto directory = wendex::MmapDirectory::open(dir.string());
    wendex::IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto index = wendex::WendexIndex::open_or_create(std::make_unique<wendex::MmapDirectory>(std::move(*directory)),
                                                     out.schema, settings);
    std::size_t next = 0;
    auto make_batch = [&]() -> std::optional<wendex::AddBatch> {
        if (next == docs.size()) return std::nullopt;
        wendex::AddBatch batch;
        for (; next < docs.size() && batch.size() < 1000; ++next) {
            batch.push_back({next + 1, wendex::Document()});
            batch.back().document.add_entry(out.field, wendex::ValueView::str(docs[next]));
        }
        return batch;
    };
    while (auto first = make_batch()) {
        auto meta = wendex::index_documents(200'000'000, index->new_segment(), std::move(*first), make_batch);
        if (!meta) std::exit(1);
        out.readers.push_back(*wendex::SegmentReader::open(index->segment(*meta)));
    }
    auto searcher = wendex::Searcher::create(out.schema, out.readers);
    if (!searcher) std::exit(1);
    out.searcher = *searcher;
    return out;
}

// A Xapian database of `docs` at `dir` (made afresh), unstemmed, one document each in order.
inline void index_xapian(const std::vector<std::string>& docs, const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    Xapian::WritableDatabase db(dir.string(), Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator generator;
    generator.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
    for (const auto& text : docs) {
        Xapian::Document doc;
        generator.set_document(doc);
        generator.index_text(text);
        db.add_document(doc);
    }
    db.commit();
}

// The roads of wendex's top k timed side by side, one query at a time: the searcher's top_docs
// on the road its rule picks, on the pruned road and on the exhaustive road (every match
// scored), wall and processor time each (the least of three runs); how often the rule picked
// the pruned road, and how often the roads' results differed (they must not).
struct RoadTimes {
    static constexpr std::size_t kRepeats = 3;
    static constexpr std::array<wendex::TopRoad, 3> kRoads = {wendex::TopRoad::ByRule, wendex::TopRoad::Pruned,
                                                              wendex::TopRoad::Exhaustive};
    std::array<std::vector<double>, 3> wall, cpu;
    // Per query, the road's time over the exhaustive road's: the p50s of whole rows can fall on
    // different queries when two roads are close, the median of these ratios cannot.
    std::array<std::vector<double>, 3> to_exhaustive;
    std::size_t pruned_picks = 0;  // segment walks the rule sent down the pruned road
    std::size_t walks = 0;         // segment walks
    std::size_t differing = 0;     // queries whose roads gave different results
    std::size_t runs_ = 0;

    // Runs `query` for the `k` best on every road (once untimed first); false on an error.
    bool run(const WendexCorpus& corpus, const wendex::SearchQuery& query, std::size_t k) {
        using Hits = std::vector<wendex::ScoredKey<wendex::DocAddress>>;
        std::array<Hits, 3> hits;
        for (std::size_t r = 0; r < kRoads.size(); ++r) {
            if (!corpus.searcher->top_docs(query, k, kRoads[r])) return false;
        }
        // The roads take turns at running first, so that none always meets the caches another left;
        // each road's time is the least of kRepeats runs, so that a moment of another process's
        // load on the shared machine does not count.
        const std::size_t first = runs_++;
        std::array<double, 3> best_wall, best_cpu;
        best_wall.fill(1e300);
        best_cpu.fill(1e300);
        for (std::size_t repeat = 0; repeat < kRepeats; ++repeat) {
            for (std::size_t i = 0; i < kRoads.size(); ++i) {
                const std::size_t r = (first + i) % kRoads.size();
                const auto start = Clock::now();
                const double cpu_start = thread_cpu_micros();
                auto got = corpus.searcher->top_docs(query, k, kRoads[r]);
                best_cpu[r] = std::min(best_cpu[r], thread_cpu_micros() - cpu_start);
                best_wall[r] = std::min(best_wall[r], micros_since(start));
                if (!got) return false;
                hits[r] = std::move(*got);
            }
        }
        for (std::size_t r = 0; r < kRoads.size(); ++r) {
            wall[r].push_back(best_wall[r]);
            cpu[r].push_back(best_cpu[r]);
            to_exhaustive[r].push_back(best_wall[r] / best_wall[2]);
        }
        if (hits[0] != hits[2] || hits[1] != hits[2]) ++differing;
        auto weight = query.weight(wendex::ScoringMode::with_statistics(corpus.schema, corpus.searcher->statistics()));
        if (!weight) return false;
        for (const auto& reader : corpus.readers) {
            auto road = (*weight)->top_road(*reader, k);
            if (!road) return false;
            pruned_picks += *road == wendex::TopRoad::Pruned;
            ++walks;
        }
        return true;
    }
    double p50_wall(std::size_t road) const { return percentile(wall[road], 0.5); }
    double p50_cpu(std::size_t road) const { return percentile(cpu[road], 0.5); }
    // "rule p50 (cpu) | pruned p50 (cpu) | exhaust p50 (cpu) | rule/exh | pruned/exh | pruned picks",
    // the ratios the medians of the per-query ones.
    static constexpr const char* kHeader = "  rule p50 (cpu)  pruned p50 (cpu) exhaust p50 (cpu)  rule/ex pruned/ex   picks";
    void print_columns() const {
        std::printf(" %8.1f (%5.1f) %8.1f (%6.1f) %8.1f (%6.1f) %8.2f %9.2f %4zu/%-3zu", p50_wall(0), p50_cpu(0),
                    p50_wall(1), p50_cpu(1), p50_wall(2), p50_cpu(2), percentile(to_exhaustive[0], 0.5),
                    percentile(to_exhaustive[1], 0.5), pruned_picks, walks);
    }
};

}  // namespace wendex_bench
