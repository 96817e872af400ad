// The public surface alone is enough to create an index, write a segment and read a term back.
#include <gtest/gtest.h>

#include "wendex/document.hpp"
#include "wendex/index.hpp"
#include "wendex/query.hpp"
#include "wendex/schema.hpp"
#include "wendex/searcher.hpp"
#include "wendex/writer.hpp"

namespace wendex {
namespace {

// Takes two documents through the whole path with an in-memory directory: schema, index, segment,
// then reader, term lookup and postings. Each step uses the result of the one before, so the
// asserts stop the test at the first failure. A second test creates an index and opens it again
// with a different schema.
TEST(PublicSurface, WriteASegmentAndReadItBack) {
    SchemaBuilder builder;
    TextFieldIndexing indexing;
    indexing.record = RecordOption::WithFreqs;
    const Field title = builder.add_text_field("title", TextOptions{indexing, true, {}, false});
    const Schema schema = std::move(builder).build();
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto index = WendexIndex::open_or_create(std::make_unique<RamDirectory>(), schema, settings);
    ASSERT_TRUE(index.has_value());
    // Documents get their ids in batch order, so these two become 0 and 1.
    AddBatch batch(2);
    batch[0].document.add_entry(title, ValueView::str("Full text search"));
    batch[1].document.add_entry(title, ValueView::str("text text"));
    auto meta = index_documents(30'000'000, index->new_segment(), std::move(batch), [] { return std::nullopt; });
    ASSERT_TRUE(meta.has_value());
    auto reader = SegmentReader::open(index->segment(*meta));
    ASSERT_TRUE(reader.has_value());
    auto inverted = (*reader)->inverted_index(title);
    const std::string_view text = "text";
    // The key is the bare bytes of the term; the field was already chosen through inverted_index.
    auto info = (*inverted)->term_info({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(info.has_value());
    auto postings = (*inverted)->read_postings(*info, RecordOption::WithFreqs);
    ASSERT_TRUE(postings.has_value());
    std::vector<std::pair<DocId, std::uint32_t>> seen;
    // The postings stand on their first document once opened, so doc() is read before the first
    // advance().
    for (DocId d = postings->doc(); d != kTerminated; d = postings->advance()) seen.emplace_back(d, postings->freq());
    // "text" occurs once in document 0 and twice in document 1.
    EXPECT_EQ(seen, (std::vector<std::pair<DocId, std::uint32_t>>{{0, 1}, {1, 2}}));
}

TEST(PublicSurface, ReopeningWithAnotherSchemaIsRefused) {
    SchemaBuilder a;
    a.add_text_field("title", TextOptions{});
    SchemaBuilder b;
    b.add_text_field("body", TextOptions{});
    RamDirectory directory;
    // Both calls get clones of one directory. The refusal depends on the clones sharing their
    // files, as otherwise the second call would find nothing to compare its schema with.
    auto created = WendexIndex::open_or_create(directory.box_clone(), std::move(a).build(), {});
    ASSERT_TRUE(created.has_value());
    auto reopened = WendexIndex::open_or_create(directory.box_clone(), std::move(b).build(), {});
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error().to_string(), "Schema error: 'An index exists but the schema does not match.'");
}

}  // namespace
}  // namespace wendex
