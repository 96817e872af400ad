// Segment reader: components, deletes and alive sets, per-field readers.
#include <gtest/gtest.h>

#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

using testing::bytes_of;

// The index is kept beside the segment so that tests can delete component files or derive a
// segment with changed metadata.
struct Fixture {
    Schema schema;
    Field body{0}, unused{1}, stored{2};
    WendexIndex index;
    Segment segment;
};

// Field ids follow the order of the add calls, so body, unused and stored must stay 0, 1 and 2.
// Every document gets a body and a stored value; "unused" is indexed but never filled.
Fixture make_fixture(std::uint32_t num_docs = 3) {
    SchemaBuilder builder;
    TextFieldIndexing indexing;
    indexing.record = RecordOption::WithFreqsAndPositions;
    builder.add_text_field("body", TextOptions{indexing, true, {}, false});
    builder.add_text_field("unused", TextOptions{indexing, false, {}, false});
    // No indexing options at all: the values are kept in the store, but the field has no terms and
    // no field norms.
    builder.add_text_field("stored", TextOptions{std::nullopt, true, {}, false});
    Schema schema = std::move(builder).build();
    WendexIndex index = testing::ram_index(schema);
    std::vector<Document> docs(num_docs);
    for (std::uint32_t i = 0; i < num_docs; ++i) {
        docs[i].add_entry(Field(0), ValueView::str("common word" + std::to_string(i)));
        docs[i].add_entry(Field(2), ValueView::str("kept"));
    }
    Segment segment = testing::write_segment(index, std::move(docs));
    return Fixture{schema, Field(0), Field(1), Field(2), index, segment};
}

TEST(SegmentReader, FieldReadersAreSharedButEmptyOnesAreNot) {
    Fixture f = make_fixture();
    auto reader = testing::open_reader(f.segment);
    auto first = reader->inverted_index(f.body);
    auto second = reader->inverted_index(f.body);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // The pointers are compared, not the contents: the second call must hand out the very same
    // reader.
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ((*first)->record_option(), RecordOption::WithFreqsAndPositions);

    auto stored = reader->inverted_index(f.stored);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)->terms().term_count(), 0u);
    // With no indexing options to go by, the reader reports Basic. The unused field below, also
    // without terms, keeps the option its schema gives.
    EXPECT_EQ((*stored)->record_option(), RecordOption::Basic);
    // Readers for a field without an index are made anew on each call, so their addresses differ.
    EXPECT_NE(stored->get(), reader->inverted_index(f.stored)->get());

    auto unused = reader->inverted_index(f.unused);
    ASSERT_TRUE(unused.has_value());
    EXPECT_EQ((*unused)->terms().term_count(), 0u);
    EXPECT_EQ((*unused)->record_option(), RecordOption::WithFreqsAndPositions);

    auto norms = reader->fieldnorms_reader(f.stored);
    ASSERT_FALSE(norms.has_value());
    EXPECT_EQ(norms.error().to_string(),
              "Schema error: 'Field norm not found for field \"stored\". Was the field set to record "
              "norm during indexing?'");
    auto store = reader->store_reader(10);
    ASSERT_TRUE(store.has_value());
}

TEST(SegmentReader, MissingPositionsFileFailsOnlyFieldsWithPostings) {
    Fixture f = make_fixture();
    // Deleted before the reader is opened, so the loss must be tolerated by opening and show up
    // only when a field is read.
    ASSERT_TRUE(f.index.directory().delete_file(f.segment.relative_path(SegmentComponent::Positions)).has_value());
    auto reader = testing::open_reader(f.segment);
    auto body = reader->inverted_index(f.body);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().to_string(),
              "Data corrupted: 'Data corruption: Failed to open field \"body\"'s positions in the "
              "composite file. Has the schema been modified?.'");
    // No document filled this field, so it has no postings whose positions could be missing.
    EXPECT_TRUE(reader->inverted_index(f.unused).has_value());
}

TEST(SegmentReader, DeletesRecordWithoutDeletedDocsReadsNoFile) {
    Fixture f = make_fixture();
    // The metadata records opstamp 42 with zero deleted documents. The opstamp is still reported,
    // but no alive set is loaded.
    Segment with_record = f.index.segment(f.segment.meta().with_delete_meta(0, 42));
    auto reader = testing::open_reader(with_record);  // no ".42.del" exists
    EXPECT_EQ(reader->num_docs(), 3u);
    EXPECT_FALSE(reader->alive_bitset().has_value());
    EXPECT_EQ(reader->delete_opstamp(), std::optional<Opstamp>(42));
}

TEST(SegmentReader, ExtraAliveSetNarrowsAndMustMatchTheSegment) {
    Fixture f = make_fixture(70);
    // Bit i of the words stands for document i, so 70 documents need two words. The second word
    // keeps only documents 64 and 65, which leaves 66 to 69 dead as well.
    const std::uint64_t words[2] = {~std::uint64_t{0} ^ 0b101, 0b11};  // docs 0 and 2 deleted
    auto reader = SegmentReader::open_with_alive_set(f.segment, AliveBitSet::from_words(70, words));
    ASSERT_TRUE(reader.has_value());
    // 62 alive in the first word plus 2 in the second make 64.
    EXPECT_EQ((*reader)->num_docs(), 64u);
    EXPECT_FALSE((*reader)->alive_bitset()->is_alive(2));
    // All 64 bits are set, so the refusal comes from the size alone: a set for 64 documents does
    // not fit a segment of 70.
    const std::uint64_t one_word[1] = {~std::uint64_t{0}};
    auto refused = SegmentReader::open_with_alive_set(f.segment, AliveBitSet::from_words(64, one_word));
    EXPECT_FALSE(refused.has_value());
}

TEST(SegmentReader, MissingRequiredComponentIsAnOpenError) {
    // Positions is absent from the list because a segment without that file still opens, as tested
    // above.
    for (SegmentComponent component : {SegmentComponent::Terms, SegmentComponent::Store,
                                       SegmentComponent::Postings, SegmentComponent::FastFields,
                                       SegmentComponent::FieldNorms}) {
        // A fresh segment for each component, so that exactly one file is missing at a time.
        Fixture f = make_fixture();
        ASSERT_TRUE(f.index.directory().delete_file(f.segment.relative_path(component)).has_value());
        auto reader = SegmentReader::open(f.segment);
        ASSERT_FALSE(reader.has_value());
        EXPECT_EQ(reader.error().kind(), WendexError::Kind::OpenReadError);
    }
}

}  // namespace
}  // namespace wendex
