// The segment merger: document order and deletes across segments, postings renumbered with
// positions, fieldnorms and stored documents of the alive documents only.
#include <gtest/gtest.h>

#include "wendex/indexer/merger.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

using testing::bytes_of;
using testing::PostingEntry;
using testing::read_term;

// The two field numbers match the order of the add calls in schema(). That function is static
// because the constructor calls it to create the index, before the index member exists.
struct Fixture {
    Field id{0};
    Field body{1};
    WendexIndex index;
    Fixture() : index(testing::ram_index(schema())) {}
    static Schema schema() {
        SchemaBuilder builder;
        TextFieldIndexing raw;
        raw.tokenizer = TokenizerName::raw();
        builder.add_text_field("id", TextOptions{raw, true, {}, false});
        TextFieldIndexing body;
        body.record = RecordOption::WithFreqsAndPositions;
        builder.add_text_field("body", TextOptions{body, true, {}, false});
        return std::move(builder).build();
    }
    Document doc(std::string_view id_text, std::string_view body_text) const {
        Document d;
        d.add_entry(id, ValueView::str(id_text));
        d.add_entry(body, ValueView::str(body_text));
        return d;
    }
};

TEST(IndexMerger, ThreePlusTwoWithOneDeleted) {
    Fixture f;
    Segment first = testing::write_segment(f.index, {f.doc("a0", "x y"), f.doc("a1", "x"), f.doc("a2", "z x x")});
    first = testing::delete_docs(f.index, first, {false, true, false});
    const Segment second = testing::write_segment(f.index, {f.doc("b0", "y"), f.doc("b1", "w z x")});

    // No extra alive sets are given; the deletion of "a1" comes from the segment itself.
    auto merger = IndexMerger::open(f.index.schema(), {first, second}, {std::nullopt, std::nullopt});
    ASSERT_TRUE(merger.has_value());
    EXPECT_EQ(merger->max_doc(), 4u);
    // The place in the list is the new document number, and the entry names the input and its old
    // number. New document 1 is thus old document 2 of the first input, because "a1" is left out.
    EXPECT_EQ(merger->doc_id_mapping(),
              (std::vector<DocAddressInSegment>{{0, 0}, {0, 2}, {1, 0}, {1, 1}}));

    const Segment target = f.index.new_segment();
    auto serializer = SegmentSerializer::for_segment(target);
    ASSERT_TRUE(serializer.has_value());
    auto max_doc = std::move(*merger).write(std::move(*serializer), target);
    ASSERT_TRUE(max_doc.has_value()) << max_doc.error().to_string();
    ASSERT_EQ(*max_doc, 4u);
    const auto reader = testing::open_reader(target.with_max_doc(4));

    // "x" was in a0, a1 (deleted), a2, b1: three documents, a2's positions 1 and 2 kept.
    EXPECT_EQ(read_term(*reader, f.body, bytes_of("x")),
              (std::vector<PostingEntry>{{0, 1, {0}}, {1, 2, {1, 2}}, {3, 1, {2}}}));
    // A term only the deleted document held is gone.
    EXPECT_TRUE(read_term(*reader, f.id, bytes_of("a1"), RecordOption::Basic).empty());
    // Checked next to the missing "a1" so that an id field lost altogether would not pass.
    EXPECT_EQ(read_term(*reader, f.id, bytes_of("b1"), RecordOption::Basic).size(), 1u);

    auto norms = reader->fieldnorms_reader(f.body);
    ASSERT_TRUE(norms.has_value());
    std::vector<std::uint32_t> lengths;
    for (DocId d = 0; d < 4; ++d) lengths.push_back(norms->fieldnorm(d));
    // Token counts of "x y", "z x x", "y" and "w z x" in the new order. A 1 in second place would
    // mean that the deleted document's length was kept.
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{2, 3, 1, 3}));

    auto store = reader->store_reader(1);
    ASSERT_TRUE(store.has_value());
    std::vector<std::string> ids;
    for (DocId d = 0; d < 4; ++d) {
        auto bytes = store->document_bytes(d);
        ASSERT_TRUE(bytes.has_value());
        const std::string text(reinterpret_cast<const char*>(bytes->as_slice().data()), bytes->len());
        // Takes two bytes from the first 'a' or 'b' in the serialized document. This works because
        // the body texts use only w, x, y and z, so new bodies must avoid those two letters.
        ids.push_back(text.substr(text.find_first_of("ab"), 2));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a2", "b0", "b1"}));
}

// Stops after opening: an input without alive documents is dropped from the list of readers, and
// the merger reports 0 documents before anything is written.
TEST(IndexMerger, NoAliveDocumentGivesAnEmptySegment) {
    Fixture f;
    Segment only = testing::write_segment(f.index, {f.doc("a", "x")});
    only = testing::delete_docs(f.index, only, {true});
    auto merger = IndexMerger::open(f.index.schema(), {only}, {std::nullopt});
    ASSERT_TRUE(merger.has_value());
    EXPECT_TRUE(merger->readers().empty());
    EXPECT_EQ(merger->max_doc(), 0u);
}

}  // namespace
}  // namespace wendex
