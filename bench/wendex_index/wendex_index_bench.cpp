// Single-thread index building: wendex's segment writer (index_documents over an on-disk
// memory-mapped directory, 50,000,000-byte budget, text field with positions, nothing stored)
// beside Xapian's WritableDatabase with a TermGenerator (no stemmer, positions on), on the same
// seeded Zipf corpus, in one run.
//
// Usage: wendex-index-bench [documents=20000] [rounds=2]
// Prints per engine the best round's docs/s, MB/s (10^6 bytes of input text per second) and
// bytes on disk per input byte, and the ratio of docs/s.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <xapian.h>

#include "wendex/document.hpp"
#include "wendex/index.hpp"
#include "wendex/schema.hpp"
#include "wendex/writer.hpp"
#include "corpus.hpp"

namespace {

namespace fs = std::filesystem;

// Sums file lengths over the whole tree, subfolders included. Directory entries add nothing, and
// an empty folder gives 0. These are logical file sizes, not the blocks the filesystem allocates.
std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// Clears the folder before creating it, because a round that ends in std::abort never reaches its
// own remove_all. Leftover files would otherwise be counted by folder_bytes and could be met by
// the next index opened there.
fs::path fresh_folder(const char* name) {
    fs::path folder = fs::temp_directory_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

using Clock = std::chrono::steady_clock;

// Time and size of one round, kept together so that the size reported belongs to the same round as
// the time.
struct Run {
    double seconds = 0;
    std::uint64_t disk_bytes = 0;
};

Run run_wendex(const std::vector<std::string>& corpus) {
    const fs::path folder = fresh_folder("wendex-index-bench");
    wendex::SchemaBuilder builder;
    wendex::TextFieldIndexing indexing;
    indexing.record = wendex::RecordOption::WithFreqsAndPositions;
    const wendex::Field body = builder.add_text_field("body", wendex::TextOptions{indexing, false, {}, false});
    const wendex::Schema schema = std::move(builder).build();
    auto directory = wendex::MmapDirectory::open(folder.string());
    if (!directory) std::abort();
    wendex::IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto index = wendex::WendexIndex::open_or_create(
        std::make_unique<wendex::MmapDirectory>(std::move(*directory)), schema, settings);
    if (!index) std::abort();
    // Schema, directory and index are set up before the clock starts, so the time covers building
    // the batches and indexing them.
    const auto start = Clock::now();
    constexpr std::size_t kBatch = 1000;
    std::size_t next = 0;
    std::uint64_t opstamp = 0;
    // Hands out the corpus in order through the shared cursor `next`, then nullopt once it is used
    // up. With 2,500 documents the batches hold 1000, 1000 and 500. Opstamps start at 1 and keep
    // rising across batches and segments.
    auto make_batch = [&]() -> std::optional<wendex::AddBatch> {
        if (next == corpus.size()) return std::nullopt;
        wendex::AddBatch batch;
        for (; next < corpus.size() && batch.size() < kBatch; ++next) {
            batch.push_back({++opstamp, wendex::Document()});
            batch.back().document.add_entry(body, wendex::ValueView::str(corpus[next]));
        }
        return batch;
    };
    std::size_t segments = 0;
    // The first batch is taken here and index_documents gets the same callback for more, so both
    // advance one cursor. If it returns with documents left, the next pass starts another segment
    // where the cursor stands; an empty corpus never enters the loop.
    while (auto first = make_batch()) {
        auto meta = wendex::index_documents(50'000'000, index->new_segment(), std::move(*first), make_batch);
        if (!meta) {
            std::fprintf(stderr, "wendex: %s\n", meta.error().to_string().c_str());
            std::abort();
        }
        ++segments;
    }
    Run run;
    // The time is read before the folder is walked, so measuring the size costs the round nothing.
    // The size must in turn be taken before remove_all.
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.disk_bytes = folder_bytes(folder);
    std::printf("  wendex round: %.3f s, %zu segment(s)\n", run.seconds, segments);
    fs::remove_all(folder);
    return run;
}

Run run_xapian(const std::vector<std::string>& corpus) {
    const fs::path folder = fresh_folder("xapian-index-bench");
    const auto start = Clock::now();
    {
        // The inner scope destroys the database before the clock is read, so commit and close are
        // both timed and the files are final when folder_bytes measures them.
        Xapian::WritableDatabase db(folder.string(), Xapian::DB_CREATE_OR_OVERWRITE);
        Xapian::TermGenerator generator;
        generator.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
        for (const std::string& text : corpus) {
            Xapian::Document doc;
            // Xapian documents are reference-counted handles, so the terms index_text generates
            // land in `doc`, which is then added.
            generator.set_document(doc);
            generator.index_text(text);
            db.add_document(doc);
        }
        db.commit();
    }
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.disk_bytes = folder_bytes(folder);
    std::printf("  xapian round: %.3f s\n", run.seconds);
    fs::remove_all(folder);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t num_docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::vector<std::string> corpus = wendex_bench::generate_corpus(num_docs);
    std::uint64_t input_bytes = 0;
    for (const auto& doc : corpus) input_bytes += doc.size();
    std::printf("corpus: %zu documents, %.1f MB of text (Zipf vocabulary of 100,000 words)\n", num_docs,
                static_cast<double>(input_bytes) / 1e6);
    Run best_wendex, best_xapian;
    // A start value above any real duration, so the first round of each engine replaces it.
    best_wendex.seconds = best_xapian.seconds = 1e300;
    for (int r = 0; r < rounds; ++r) {
        // The engines alternate within a round, which spreads a slow change in machine load over
        // both.
        const Run w = run_wendex(corpus);
        if (w.seconds < best_wendex.seconds) best_wendex = w;
        const Run x = run_xapian(corpus);
        if (x.seconds < best_xapian.seconds) best_xapian = x;
    }
    auto report = [&](const char* name, const Run& run) {
        std::printf("%-7s %10.0f docs/s %8.1f MB/s %6.3f bytes on disk per input byte\n", name,
                    static_cast<double>(num_docs) / run.seconds,
                    static_cast<double>(input_bytes) / 1e6 / run.seconds,
                    static_cast<double>(run.disk_bytes) / static_cast<double>(input_bytes));
    };
    report("wendex", best_wendex);
    report("xapian", best_xapian);
    // Both engines index the same documents, so the count cancels and the docs/s ratio is the
    // inverse ratio of times: 2 s for wendex against 6 s for Xapian prints 3.00.
    std::printf("ratio (wendex docs/s / xapian docs/s): %.2f\n", best_xapian.seconds / best_wendex.seconds);
    return 0;
}
