// The index writer beside Xapian, in one run on the same corpus (bench/wendex_index/corpus.hpp):
//   bulk     every document through the writer (its worker threads, 50,000,000-byte budget,
//            positions on, id stored) and one commit (meta.json synced), beside Xapian's
//            WritableDatabase (TermGenerator, no stemmer, positions on) and its commit: docs/s,
//            MB/s of input text, bytes on disk, peak RSS growth;
//   trickle  changes of one document each: delete by id + add + commit + reader reload, beside
//            Xapian's replace_document + commit + reopen: changes/s and commit p50/p99.
// Rounds are repeated and the median is printed with the ratios wendex / Xapian.
//
// Usage: wendex-writer-bench [documents=200000] [trickle=2000] [rounds=3]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <xapian.h>

#include "corpus.hpp"
#include "wendex/document.hpp"
#include "wendex/index.hpp"
#include "wendex/schema.hpp"
#include "wendex/searcher.hpp"
#include "wendex/writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

fs::path fresh_folder(const char* name) {
    fs::path folder = fs::temp_directory_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Figures {
    double bulk_seconds = 0;
    std::uint64_t disk_bytes = 0;
    long rss_growth_kb = 0;
    double trickle_seconds = 0;
    std::vector<double> commit_ms;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string id_of(std::size_t i) { return "doc" + std::to_string(i); }

Figures run_wendex(const std::vector<std::string>& corpus, std::size_t trickle) {
    const fs::path folder = fresh_folder("wendex-writer-bench");
    wendex::SchemaBuilder builder;
    wendex::TextFieldIndexing raw;
    raw.tokenizer = wendex::TokenizerName::raw();
    const wendex::Field id = builder.add_text_field("id", wendex::TextOptions{raw, true, {}, false});
    wendex::TextFieldIndexing indexing;
    indexing.record = wendex::RecordOption::WithFreqsAndPositions;
    const wendex::Field body = builder.add_text_field("body", wendex::TextOptions{indexing, false, {}, false});
    auto directory = wendex::MmapDirectory::open(folder.string());
    if (!directory) std::abort();
    auto index = wendex::WendexIndex::open_or_create(std::make_unique<wendex::MmapDirectory>(std::move(*directory)),
                                                     std::move(builder).build(), wendex::IndexSettings{});
    if (!index) std::abort();
    const auto doc_of = [&](std::size_t i, const std::string& text) {
        wendex::Document doc;
        doc.add_entry(id, wendex::ValueView::str(id_of(i)));
        doc.add_entry(body, wendex::ValueView::str(text));
        return doc;
    };
    Figures f;
    const long rss_before = peak_rss_kb();
    auto writer = wendex::IndexWriter::create(*index);
    if (!writer) std::abort();
    auto start = Clock::now();
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        if (!(*writer)->add_document(doc_of(i, corpus[i]))) std::abort();
    }
    if (auto c = (*writer)->commit(); !c) {
        std::fprintf(stderr, "wendex commit: %s\n", c.error().to_string().c_str());
        std::abort();
    }
    f.bulk_seconds = seconds_since(start);
    f.rss_growth_kb = peak_rss_kb() - rss_before;
    f.disk_bytes = folder_bytes(folder);

    auto reader = wendex::IndexReader::create(*index);
    if (!reader) std::abort();
    start = Clock::now();
    for (std::size_t k = 0; k < trickle; ++k) {
        const std::size_t i = (k * 7919) % corpus.size();
        if (!(*writer)->delete_term(wendex::Term::from_field_text(id, id_of(i)))) std::abort();
        if (!(*writer)->add_document(doc_of(i, corpus[(i + 1) % corpus.size()]))) std::abort();
        const auto commit_start = Clock::now();
        if (!(*writer)->commit()) std::abort();
        if (!(*reader)->reload()) std::abort();
        f.commit_ms.push_back(seconds_since(commit_start) * 1e3);
    }
    f.trickle_seconds = seconds_since(start);
    writer->reset();
    fs::remove_all(folder);
    return f;
}

Figures run_xapian(const std::vector<std::string>& corpus, std::size_t trickle) {
    const fs::path folder = fresh_folder("xapian-writer-bench");
    Figures f;
    const long rss_before = peak_rss_kb();
    Xapian::WritableDatabase db(folder.string(), Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator generator;
    generator.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
    const auto doc_of = [&](std::size_t i, const std::string& text) {
        Xapian::Document doc;
        generator.set_document(doc);
        generator.index_text(text);
        doc.add_boolean_term("Q" + id_of(i));
        doc.set_data(id_of(i));
        return doc;
    };
    auto start = Clock::now();
    for (std::size_t i = 0; i < corpus.size(); ++i) db.add_document(doc_of(i, corpus[i]));
    db.commit();
    f.bulk_seconds = seconds_since(start);
    f.rss_growth_kb = peak_rss_kb() - rss_before;
    f.disk_bytes = folder_bytes(folder);
    Xapian::Database reader(folder.string());
    start = Clock::now();
    for (std::size_t k = 0; k < trickle; ++k) {
        const std::size_t i = (k * 7919) % corpus.size();
        db.replace_document("Q" + id_of(i), doc_of(i, corpus[(i + 1) % corpus.size()]));
        const auto commit_start = Clock::now();
        db.commit();
        reader.reopen();
        f.commit_ms.push_back(seconds_since(commit_start) * 1e3);
    }
    f.trickle_seconds = seconds_since(start);
    db.close();
    fs::remove_all(folder);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t num_docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
    const std::size_t trickle = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::vector<std::string> corpus = wendex_bench::generate_corpus(num_docs);
    std::uint64_t input_bytes = 0;
    for (const auto& doc : corpus) input_bytes += doc.size();
    std::printf("corpus: %zu documents, %.1f MB of text; trickle of %zu changes; %d rounds (median)\n", num_docs,
                static_cast<double>(input_bytes) / 1e6, trickle, rounds);
    std::vector<Figures> w, x;
    for (int r = 0; r < rounds; ++r) {
        x.push_back(run_xapian(corpus, trickle));
        w.push_back(run_wendex(corpus, trickle));
        std::printf("  round %d: wendex bulk %.2f s trickle %.2f s | xapian bulk %.2f s trickle %.2f s\n", r,
                    w.back().bulk_seconds, w.back().trickle_seconds, x.back().bulk_seconds, x.back().trickle_seconds);
    }
    struct Summary {
        double docs_per_s, mb_per_s, disk_mb, rss_mb, changes_per_s, p50, p99;
    };
    const auto summarize = [&](const std::vector<Figures>& runs) {
        std::vector<double> bulk, tr, disk, rss, p50, p99;
        for (const auto& f : runs) {
            bulk.push_back(f.bulk_seconds);
            tr.push_back(f.trickle_seconds);
            disk.push_back(static_cast<double>(f.disk_bytes));
            rss.push_back(static_cast<double>(f.rss_growth_kb));
            p50.push_back(percentile(f.commit_ms, 0.5));
            p99.push_back(percentile(f.commit_ms, 0.99));
        }
        const double b = median(bulk), t = median(tr);
        return Summary{static_cast<double>(num_docs) / b, static_cast<double>(input_bytes) / 1e6 / b,
                       median(disk) / 1e6, median(rss) / 1024.0,
                       t > 0 ? static_cast<double>(trickle) / t : 0, median(p50), median(p99)};
    };
    const Summary sw = summarize(w), sx = summarize(x);
    for (const auto& [name, s] : {std::pair{"wendex", sw}, std::pair{"xapian", sx}}) {
        std::printf("%-7s bulk %9.0f docs/s %6.1f MB/s  disk %7.1f MB  peak RSS +%6.1f MB | trickle %7.1f changes/s "
                    "commit p50 %6.2f ms p99 %6.2f ms\n",
                    name, s.docs_per_s, s.mb_per_s, s.disk_mb, s.rss_mb, s.changes_per_s, s.p50, s.p99);
    }
    std::printf("ratios wendex/xapian: bulk docs/s %.2f, trickle changes/s %.2f, commit p50 %.2f\n",
                sw.docs_per_s / sx.docs_per_s, sw.changes_per_s / sx.changes_per_s, sw.p50 / sx.p50);
    return 0;
}
