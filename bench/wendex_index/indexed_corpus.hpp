// What the wendex query benchmarks share: timing helpers, and the corpus indexed by wendex (its
// segments and a searcher) and by Xapian (a database on disk, terms as the corpus's words).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xapian.h>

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

}  // namespace wendex_bench
