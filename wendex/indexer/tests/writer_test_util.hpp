// Test support for the index writer: a small schema (id: raw text, stored; body: text with
// positions, stored; num: u64, indexed and fast), documents of it, and the live documents of an
// index as its committed "meta.json" lists them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "wendex/directory/ram_directory.hpp"
#include "wendex/index/index.hpp"
#include "wendex/indexer/index_writer.hpp"
#include "wendex/reader/searcher.hpp"

namespace wendex::testing {

// Gives index writer tests one fixed schema and the steps around it: an index over a directory, a
// writer on that index, documents to add, and a read back of what a newly opened Searcher sees.
// The ids 0, 1 and 2 here have to match the order in which writer_schema adds its fields, and
// live_documents repeats them as literals, so the three places change together.
struct WriterFields {
    Field id{0};
    Field body{1};
    Field num{2};
};

inline Schema writer_schema() {
    SchemaBuilder builder;
    TextFieldIndexing raw;
    // The raw tokenizer keeps the whole id as a single term, so an exact id finds its document.
    raw.tokenizer = TokenizerName::raw();
    builder.add_text_field("id", TextOptions{raw, true, {}, false});
    TextFieldIndexing body;
    body.record = RecordOption::WithFreqsAndPositions;
    builder.add_text_field("body", TextOptions{body, true, {}, false});
    builder.add_field({"num", FieldType::u64(NumericOptions{true, false, true, true, false})});
    return std::move(builder).build();
}

// The default argument is evaluated on each call, so tests share no directory unless they pass one
// in.
inline WendexIndex writer_index(std::unique_ptr<Directory> directory = std::make_unique<RamDirectory>()) {
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto index = WendexIndex::open_or_create(std::move(directory), writer_schema(), settings);
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().to_string());
    return std::move(*index);
}

inline Document writer_doc(std::string_view id, std::string_view body, std::uint64_t num = 0) {
    const WriterFields f;
    Document doc;
    doc.add_entry(f.id, ValueView::str(id));
    doc.add_entry(f.body, ValueView::str(body));
    doc.add_entry(f.num, ValueView::u64(num));
    return doc;
}

inline std::unique_ptr<IndexWriter> make_writer(const WendexIndex& index, std::size_t threads = 2,
                                                std::shared_ptr<const MergePolicy> policy = nullptr,
                                                std::uint64_t budget = kDefaultWriterBudget) {
    IndexWriterOptions options;
    options.num_threads = threads;
    // A null policy becomes NoMergePolicy, so merges by policy happen only in a test that passes
    // one of its own.
    options.merge_policy = policy ? policy : std::make_shared<NoMergePolicy>();
    options.memory_budget = budget;
    auto writer = IndexWriter::create(index, options);
    EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().to_string());
    return std::move(*writer);
}

// id -> (body, num) of every live document of the committed index.
inline std::multimap<std::string, std::pair<std::string, std::uint64_t>> live_documents(const WendexIndex& index) {
    // A multimap keeps documents that share an id, so a duplicate shows up as an extra entry
    // instead of being dropped.
    std::multimap<std::string, std::pair<std::string, std::uint64_t>> out;
    auto searcher = Searcher::open(index);
    EXPECT_TRUE(searcher.has_value()) << (searcher ? "" : searcher.error().to_string());
    const auto& segments = (*searcher)->segment_readers();
    for (std::uint32_t s = 0; s < segments.size(); ++s) {
        for (DocId d = 0; d < segments[s]->max_doc(); ++d) {
            // max_doc also counts deleted documents, hence this test; a null bitset means that the
            // segment has no deletions.
            if (segments[s]->alive_bitset() && !segments[s]->alive_bitset()->is_alive(d)) continue;
            auto doc = (*searcher)->doc(DocAddress{s, d});
            EXPECT_TRUE(doc.has_value());
            // Declared per document, so that a field without a stored value reads as empty or 0
            // and not as the previous document's.
            std::string id, body;
            std::uint64_t num = 0;
            for (const auto& [field, value] : doc->entries()) {
                if (field.field_id() == 0) id = value.as_str();
                if (field.field_id() == 1) body = value.as_str();
                if (field.field_id() == 2) num = value.as_u64();
            }
            out.emplace(id, std::make_pair(body, num));
        }
    }
    return out;
}

}  // namespace wendex::testing
