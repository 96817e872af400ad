// The segment merger's choices and refusals: when an input store is stacked block by block and
// when it is re-added, a field whose fieldnorms an input lacks, a term with frequencies in one
// input and none in another, JSON numbers merged docs-only, postings renumbered across inputs with
// their positions and token totals, fast fields in new document order, and inputs whose files
// disagree with their segment meta (a damaged merge input), which fail the merge as data
// corruption.
#include <gtest/gtest.h>

#include "wendex/columnar/columnar/reader.hpp"
#include "wendex/indexer/merger.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

using testing::PostingEntry;

// The numbers follow the order of the add calls in text_schema: "id" is added first and gets 0,
// "body" second and gets 1. Reordering those calls without changing these constants would make
// doc() write each text into the other field.
const Field kId{0};
const Field kBody{1};

// The two flags change nothing but whether a field keeps fieldnorms, so two inputs can differ in
// that alone. The raw tokenizer keeps an id such as "d12" as one term, while the body is tokenized
// and records frequencies and positions.
Schema text_schema(bool id_fieldnorms, bool body_fieldnorms) {
    SchemaBuilder builder;
    TextFieldIndexing raw;
    raw.tokenizer = TokenizerName::raw();
    raw.fieldnorms = id_fieldnorms;
    builder.add_text_field("id", TextOptions{raw, true, {}, false});
    TextFieldIndexing body;
    body.record = RecordOption::WithFreqsAndPositions;
    body.fieldnorms = body_fieldnorms;
    builder.add_text_field("body", TextOptions{body, true, {}, false});
    return std::move(builder).build();
}

// Document i: id "d<i>" and a short body; with a 64-byte block size two of them fill a block.
Document doc(std::size_t i) {
    Document d;
    d.add_entry(kId, ValueView::str("d" + std::to_string(i)));
    d.add_entry(kBody, ValueView::str("some words " + std::to_string(i)));
    return d;
}

// Ids continue from `from`, so consecutive segments can share one running numbering: docs(0, 1)
// gives d0 and docs(1, 12) gives d1 to d12. After a merge without deletes the id then equals the
// new document number.
std::vector<Document> docs(std::size_t from, std::size_t n) {
    std::vector<Document> out;
    for (std::size_t i = from; i < from + n; ++i) out.push_back(doc(i));
    return out;
}

// Lists the store's blocks through its skip index. Each checkpoint carries a block's document
// range and byte range with exclusive ends, which is enough to tell from outside how the merger
// wrote the store.
std::vector<store::StoreCheckpoint> checkpoints(const SegmentReader& reader) {
    auto store = reader.store_reader(1);
    EXPECT_TRUE(store.has_value());
    std::vector<store::StoreCheckpoint> out;
    auto cursor = store->skip_index().checkpoints();
    while (true) {
        auto next = cursor.next();
        EXPECT_TRUE(next.has_value());
        // An error and the normal end both leave the loop. The error has already been recorded as
        // a failure by the line above, and going on would dereference a result that holds no
        // value.
        if (!next || !*next) break;
        out.push_back(**next);
    }
    return out;
}

// Reads the id straight from the serialized document instead of decoding it: the first 'd' and the
// digits after it. This depends on the id being added before the body, because the body's "words"
// contains a 'd' too. A document that cannot be read gives an empty string, which then differs
// from the expected id.
std::string stored_id(const SegmentReader& reader, DocId doc) {
    auto store = reader.store_reader(1);
    EXPECT_TRUE(store.has_value());
    auto bytes = store->document_bytes(doc);
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) return {};
    const std::string text(reinterpret_cast<const char*>(bytes->as_slice().data()), bytes->len());
    const std::size_t at = text.find('d');
    return text.substr(at, text.find_first_not_of("0123456789", at + 1) - at);
}

// Merges `inputs` (with the alive sets given, none by default) into a new segment of
// `target_index`; the new segment with its max_doc, or the error.
WendexResult<Segment> merge(const WendexIndex& target_index, const Schema& schema, const std::vector<Segment>& inputs,
                            std::vector<std::optional<AliveBitSet>> alive = {}) {
    // Pads the list with empty entries so that there is one per input. An empty entry does not
    // cancel the deletes recorded with the segment itself: the tests that call delete_docs pass
    // none here and their documents are still dropped.
    alive.resize(inputs.size());
    // Refusals can come from opening the inputs or from writing, and TRY hands back either one as
    // the error of this function, so the tests need not know which step refused.
    auto merger = TRY(IndexMerger::open(schema, inputs, std::move(alive)));
    const Segment target = target_index.new_segment();
    auto serializer = TRY(SegmentSerializer::for_segment(target));
    // Writing consumes the merger and the serializer and returns the number of documents written.
    // The target has to be given that count before a reader is opened on it.
    const std::uint32_t max_doc = TRY(std::move(merger).write(std::move(serializer), target));
    return target.with_max_doc(max_doc);
}

// Each case merges a one-document segment with a larger one and reads the merged block bounds to
// learn which route was taken. The stored ids must come out the same on both routes.
TEST(IndexMergerStore, StacksOnlyUndeletedStoresOfSixBlocksWithTheSameCompression) {
    struct Case {
        std::size_t blocks;
        bool one_deleted;
        Compressor input_compression;
        bool stacked;
    };
    // 5 and 6 blocks sit on the two sides of the threshold. The case of 9 blocks with a delete
    // shows that a deletion prevents stacking even well above it, and the last case has enough
    // blocks but a compression other than the target's.
    const Case cases[] = {
        {5, false, Compressor::Lz4, false}, {6, false, Compressor::Lz4, true},  {7, false, Compressor::Lz4, true},
        {9, true, Compressor::Lz4, false},  {6, false, Compressor::None, false},
    };
    const Schema schema = text_schema(true, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.blocks << " blocks, deleted " << c.one_deleted << ", compression "
                                        << static_cast<int>(c.input_compression));
        IndexSettings settings;
        // Two documents fill a 64-byte block, so 2 * blocks documents give the wanted number of
        // blocks: 12 documents for the case of 6.
        settings.docstore_blocksize = 64;
        settings.docstore_compression = c.input_compression;
        const WendexIndex input_index = testing::ram_index(schema, settings);
        // The target uses Lz4 in each case, so the input's compression alone decides whether the
        // two agree.
        settings.docstore_compression = Compressor::Lz4;
        const WendexIndex target_index = testing::ram_index(schema, settings);

        // One document first: stacking must close it into a block of its own, re-adding packs it
        // with the next input document.
        const Segment lead = testing::write_segment(input_index, docs(0, 1));
        Segment big = testing::write_segment(input_index, docs(1, 2 * c.blocks));
        // The threshold cases mean something only if the input really has this many blocks. A
        // change in the stored form that packs documents differently stops the test here instead
        // of silently moving the cases.
        ASSERT_EQ(checkpoints(*testing::open_reader(big)).size(), c.blocks);
        std::vector<std::string> expected_ids;
        for (std::size_t i = 0; i <= 2 * c.blocks; ++i) expected_ids.push_back("d" + std::to_string(i));
        if (c.one_deleted) {
            std::vector<bool> deleted(2 * c.blocks, false);
            // Document 3 of the large input is "d4", since its ids start at 1. In expected_ids,
            // which also holds the lead's "d0", that id is at index 4, hence the different index
            // in the erase below.
            deleted[3] = true;
            big = testing::delete_docs(input_index, big, deleted);
            expected_ids.erase(expected_ids.begin() + 4);
        }

        auto merged = merge(target_index, schema, {lead, big});
        ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
        const auto reader = testing::open_reader(*merged);
        ASSERT_EQ(reader->max_doc(), expected_ids.size());
        std::vector<std::string> ids;
        for (DocId d = 0; d < reader->max_doc(); ++d) ids.push_back(stored_id(*reader, d));
        EXPECT_EQ(ids, expected_ids);

        const auto blocks = checkpoints(*reader);
        ASSERT_FALSE(blocks.empty());
        if (c.stacked) {
            // The lead document alone, then the input's blocks unchanged, shifted by one document.
            const auto input_blocks = checkpoints(*testing::open_reader(big));
            // One block for the lead plus the input's own count. Re-adding would have packed the
            // lead together with "d1" and moved the later boundaries.
            ASSERT_EQ(blocks.size(), 1 + input_blocks.size());
            EXPECT_EQ(blocks[0].doc_end, 1u);
            for (std::size_t k = 0; k < input_blocks.size(); ++k) {
                EXPECT_EQ(blocks[k + 1].doc_start, input_blocks[k].doc_start + 1);
                EXPECT_EQ(blocks[k + 1].doc_end, input_blocks[k].doc_end + 1);
                // Only the lengths of the blocks are compared, because their offsets move by the
                // size of the lead's block. Equal lengths fit blocks copied as they were.
                EXPECT_EQ(blocks[k + 1].byte_end - blocks[k + 1].byte_start,
                          input_blocks[k].byte_end - input_blocks[k].byte_start);
            }
        } else {
            // Re-adding fills the first block with "d0" and "d1", so it ends at document 2. A
            // stacked store would end its first block at 1. The deleted "d4" lies further on and
            // does not affect this block.
            EXPECT_EQ(blocks[0].doc_end, 2u);
        }
    }
}

// The two inputs are alike except that the second was written by a schema whose body has no
// fieldnorms. The merge schema asks for them, and the merger has to refuse rather than make up
// lengths for the second input's documents.
TEST(IndexMergerFieldnorms, AnInputWithoutTheFieldsNormsFailsWithTheSchemaText) {
    const Schema with_norms = text_schema(true, true);
    const WendexIndex index = testing::ram_index(with_norms);
    const WendexIndex without_index = testing::ram_index(text_schema(true, false));
    const Segment first = testing::write_segment(index, docs(0, 3));
    const Segment second = testing::write_segment(without_index, docs(3, 2));

    auto merged = merge(index, with_norms, {first, second});
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().kind(), WendexError::Kind::SchemaError);
    // The whole text is compared, including the field name and the quotes, so rewording the
    // message in the merger breaks this test.
    EXPECT_EQ(merged.error().to_string(),
              "Schema error: 'Field norm not found for field \"body\". Was the field set to record norm during "
              "indexing?'");
}

// Both segments hold the same terms under the path "k", but one wrote them with frequencies and
// the other without. A merged posting list needs one form for all its documents, so such a pair
// has to be reported.
TEST(IndexMergerPostings, AJsonTermWithFrequenciesInOneInputOnlyIsInconsistent) {
    const auto json_schema = [](RecordOption record) {
        SchemaBuilder builder;
        JsonObjectOptions json;
        json.indexing = TextFieldIndexing{record, true, TokenizerName()};
        builder.add_field({"json", FieldType::json_object(json)});
        return std::move(builder).build();
    };
    const auto json_doc = [] {
        Document d;
        d.add_entry(Field(0), OwnedValue::object({{"k", OwnedValue::str("shared word")}}).view());
        return d;
    };
    const Schema with_freqs = json_schema(RecordOption::WithFreqs);
    const WendexIndex index = testing::ram_index(with_freqs);
    const WendexIndex basic_index = testing::ram_index(json_schema(RecordOption::Basic));
    const Segment first = testing::write_segment(index, {json_doc(), json_doc()});
    const Segment second = testing::write_segment(basic_index, {json_doc()});

    // The same kind of input on both sides merges.
    auto consistent = merge(index, with_freqs, {first, testing::write_segment(index, {json_doc()})});
    ASSERT_TRUE(consistent.has_value()) << consistent.error().to_string();

    // The merge schema asks for frequencies and the first input has them. The second input's
    // postings for the same terms cannot supply any, so the error shows up while the postings are
    // combined, not as a difference between schemas.
    auto merged = merge(index, with_freqs, {first, second});
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().kind(), WendexError::Kind::DataCorruption);
    EXPECT_NE(merged.error().to_string().find("Term freqs are inconsistent across segments"), std::string::npos)
        << merged.error().to_string();
}

// Non-text JSON terms are written docs-only even in a field with positions; merging them must not
// read frequencies or positions they do not have.
TEST(IndexMergerPostings, JsonNumbersInAFieldWithPositionsMergeDocsOnly) {
    SchemaBuilder builder;
    JsonObjectOptions json;
    json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, TokenizerName()};
    builder.add_field({"json", FieldType::json_object(json)});
    const Schema schema = std::move(builder).build();
    const auto json_doc = [](OwnedValue v) {
        Document d;
        d.add_entry(Field(0), OwnedValue::object({{"k", std::move(v)}}).view());
        return d;
    };
    const WendexIndex index = testing::ram_index(schema);
    // Numbers and texts alternate under the same path, so one field has both docs-only terms and
    // terms with positions. The first segment keeps documents 0 to 2, and the second segment's two
    // become 3 and 4.
    const Segment first = testing::write_segment(index, {json_doc(OwnedValue::u64(1)), json_doc(OwnedValue::str("one two")),
                                                         json_doc(OwnedValue::u64(1))});
    const Segment second = testing::write_segment(index, {json_doc(OwnedValue::u64(1)), json_doc(OwnedValue::str("two"))});
    auto merged = merge(index, schema, {first, second});
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    const auto reader = testing::open_reader(*merged);
    auto inverted = reader->inverted_index(Field(0));
    ASSERT_TRUE(inverted.has_value());
    std::vector<std::uint32_t> number_docs;
    std::vector<std::vector<PostingEntry>> text_terms;
    for (auto stream = (*inverted)->terms().stream(); stream.advance();) {
        const auto key = stream.key();
        // A key here is the one-byte path "k", a zero byte that ends the path, a type letter and
        // then the value. The letter is therefore at index 2, and the size check guards that
        // access.
        ASSERT_GT(key.size(), 2u);
        if (key[2] == 's') {
            text_terms.push_back(testing::read_term(*reader, Field(0), key, RecordOption::WithFreqsAndPositions));
        } else {
            // Numeric terms are read back with the Basic option, which asks for document numbers
            // alone. Text terms go through the branch above with frequencies and positions.
            for (const auto& entry : testing::read_term(*reader, Field(0), key, RecordOption::Basic)) {
                number_docs.push_back(entry.doc);
            }
        }
    }
    // The number 1 was in documents 0 and 2 of the first input and document 0 of the second, which
    // is 3 after the three documents before it.
    EXPECT_EQ(number_docs, (std::vector<std::uint32_t>{0, 2, 3}));
    // "one" and "two" with their positions.
    EXPECT_EQ(text_terms, (std::vector<std::vector<PostingEntry>>{{{1, 1, {0}}}, {{1, 1, {1}}, {4, 1, {0}}}}));
}

Document body_doc(std::size_t i, std::string body) {
    Document d;
    d.add_entry(kId, ValueView::str("d" + std::to_string(i)));
    d.add_entry(kBody, ValueView::str(body));
    return d;
}

// Merges three inputs without deletes, then two of them with one deletion, and follows the term
// "x" and the token totals through both. The input in the middle lacks "x", so its two documents
// must still count in the numbering of the ones after it.
TEST(IndexMergerPostings, RenumberingPositionsAndTokenTotals) {
    const Schema schema = text_schema(true, true);
    const WendexIndex index = testing::ram_index(schema);
    // Segment 0: "x" at positions 3, 7, 8, then a document of 600 "x" (more positions than the
    // first delta buffer holds), then one "x" at position 1. Segment 1 lacks "x". Segment 2 has it.
    std::string long_body;
    // The space after the last word adds no token: the document has 600 tokens at positions 0 to
    // 599.
    for (int k = 0; k < 600; ++k) long_body += "x ";
    const Segment s0 = testing::write_segment(
        index, {body_doc(0, "a b c x d e f x x"), body_doc(1, long_body), body_doc(2, "y x")});
    const Segment s1 = testing::write_segment(index, {body_doc(3, "y"), body_doc(4, "y z")});
    const Segment s2 = testing::write_segment(index, {body_doc(5, "z x"), body_doc(6, "x")});

    auto merged = merge(index, schema, {s0, s1, s2});
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    const auto reader = testing::open_reader(*merged);
    const auto x = testing::read_term(*reader, kBody, testing::bytes_of("x"));
    ASSERT_EQ(x.size(), 5u);
    // The inputs take documents 0 to 2, 3 to 4 and 5 to 6. Positions belong to a document and stay
    // as they were; only document numbers are shifted, so "z x", the first document of the third
    // input, is found as document 5 with position 1.
    EXPECT_EQ(x[0], (PostingEntry{0, 3, {3, 7, 8}}));
    EXPECT_EQ(x[1].doc, 1u);
    EXPECT_EQ(x[1].tf, 600u);
    ASSERT_EQ(x[1].positions.size(), 600u);
    EXPECT_EQ(x[1].positions.back(), 599u);
    EXPECT_EQ(x[2], (PostingEntry{2, 1, {1}}));
    EXPECT_EQ(x[3], (PostingEntry{5, 1, {1}}));
    EXPECT_EQ(x[4], (PostingEntry{6, 1, {0}}));
    auto inverted = reader->inverted_index(kBody);
    ASSERT_TRUE(inverted.has_value());
    // One summand per document in merged order. For example, "a b c x d e f x x" has 9 tokens and
    // the last document, "x", has 1.
    EXPECT_EQ((*inverted)->total_num_tokens(), 9u + 600u + 2u + 1u + 2u + 2u + 1u);

    // Deletes: the token total of an input with fieldnorms is the sum of its alive documents'
    // decoded lengths. An alive set with every bit set counts like no set at all.
    const Segment s0_deleted = testing::delete_docs(index, s0, {false, true, false});
    // Two set bits for the two documents of the second input. The word is a named variable because
    // the span passed below points at it.
    const std::uint64_t all_bits = 0b11;
    auto with_deletes = merge(index, schema, {s0_deleted, s1},
                                   {std::nullopt, AliveBitSet::from_words(2, std::span(&all_bits, 1))});
    ASSERT_TRUE(with_deletes.has_value()) << with_deletes.error().to_string();
    const auto after = testing::open_reader(*with_deletes);
    // The documents left are those of 9, 2, 1 and 2 tokens, 14 in all.
    EXPECT_EQ((*after->inverted_index(kBody))->total_num_tokens(), 9u + 2u + 1u + 2u);
    // "y" is in "y x", "y" and "y z", so the count of documents in the term info spans both
    // inputs.
    EXPECT_EQ(after->inverted_index(kBody).value()->term_info(testing::bytes_of("y"))->doc_freq, 3u);
    // "y x" was document 2 and becomes document 1, the number freed by the deletion, with its
    // position 1 unchanged.
    EXPECT_EQ(testing::read_term(*after, kBody, testing::bytes_of("x")),
              (std::vector<PostingEntry>{{0, 3, {3, 7, 8}}, {1, 1, {1}}}));
}

// Without fieldnorms the lengths of single documents are not recorded, so the total is estimated
// from the input's stored total and its share of alive documents. The fraction is cut off:
// rounding 5.5 up would give 6 and fail.
TEST(IndexMergerPostings, TokenTotalOfAnInputWithoutFieldnormsIsScaledByItsAliveShare) {
    const Schema schema = text_schema(false, false);
    const WendexIndex index = testing::ram_index(schema);
    // 3 documents of 3 tokens and one of 2: 11 tokens; 2 of 4 deleted: 11 * 2 / 4 = 5.5 -> 5.
    Segment s = testing::write_segment(index, {body_doc(0, "a b c"), body_doc(1, "a b c"), body_doc(2, "a b c"),
                                               body_doc(3, "a b")});
    s = testing::delete_docs(index, s, {true, false, true, false});
    auto merged = merge(index, schema, {s});
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_EQ((*testing::open_reader(*merged)->inverted_index(kBody))->total_num_tokens(), 5u);
}

// Runs the complete write with no document left. The result must still be a segment that opens,
// with a dictionary that can be searched and a token total of 0.
TEST(IndexMergerPostings, NothingAliveWritesAnEmptySegment) {
    const Schema schema = text_schema(true, true);
    const WendexIndex index = testing::ram_index(schema);
    Segment s = testing::write_segment(index, {body_doc(0, "a"), body_doc(1, "b")});
    s = testing::delete_docs(index, s, {true, true});
    auto merged = merge(index, schema, {s});
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_EQ(merged->meta().max_doc(), 0u);
    const auto reader = testing::open_reader(*merged);
    EXPECT_EQ(reader->max_doc(), 0u);
    EXPECT_TRUE(testing::read_term(*reader, kBody, testing::bytes_of("a")).empty());
    EXPECT_EQ((*reader->inverted_index(kBody))->total_num_tokens(), 0u);
}

// The fast fields go through the columnar merge: the schema's fast u64 field keeps its values in
// new document order (rows of deleted documents dropped), and a JSON path holding u64 values in
// one input and negative i64 values in another becomes one i64 column.
TEST(IndexMergerFastFields, RowsFollowTheDocIdMappingAndJsonNumbersTakeACommonType) {
    SchemaBuilder builder;
    // The number is neither indexed nor stored, so its column is the one place from which its
    // values can be read back.
    builder.add_field({"num", FieldType::u64({.indexed = false, .fieldnorms = false, .fast = true, .stored = false})});
    JsonObjectOptions json;
    json.fast = FastFieldTextOptions::is_enabled(true);
    builder.add_field({"json", FieldType::json_object(json)});
    const Schema schema = std::move(builder).build();
    const auto make = [](std::uint64_t num, OwnedValue v) {
        Document d;
        d.add_entry(Field(0), ValueView::u64(num));
        d.add_entry(Field(1), OwnedValue::object({{"v", std::move(v)}}).view());
        return d;
    };
    const WendexIndex index = testing::ram_index(schema);
    // The first pass keeps all rows, so the inputs' columns follow one another. The second deletes
    // the middle row of the first input, so the rows have to be picked through the document
    // mapping.
    for (const bool with_deletes : {false, true}) {
        SCOPED_TRACE(with_deletes ? "shuffled" : "stacked");
        Segment first = testing::write_segment(index, {make(10, OwnedValue::u64(1)), make(11, OwnedValue::u64(2)),
                                                       make(12, OwnedValue::u64(3))});
        if (with_deletes) first = testing::delete_docs(index, first, {false, true, false});
        const Segment second =
            testing::write_segment(index, {make(20, OwnedValue::i64(-5)), make(21, OwnedValue::i64(-6))});
        auto merged = merge(index, schema, {first, second});
        ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
        const auto reader = testing::open_reader(*merged);
        const std::vector<std::uint64_t> nums =
            with_deletes ? std::vector<std::uint64_t>{10, 12, 20, 21} : std::vector<std::uint64_t>{10, 11, 12, 20, 21};
        // The path holds 1, 2, 3 in one input and -5, -6 in the other. The negative values do not
        // fit u64 and the small positive ones fit i64, so i64 holds them all.
        const std::vector<std::int64_t> json_values =
            with_deletes ? std::vector<std::int64_t>{1, 3, -5, -6} : std::vector<std::int64_t>{1, 2, 3, -5, -6};
        ASSERT_EQ(reader->max_doc(), nums.size());

        auto columns = reader->fast_fields().columnar().iter_columns();
        ASSERT_TRUE(columns.has_value());
        std::vector<std::uint64_t> seen_nums;
        std::vector<std::int64_t> seen_json;
        for (const auto& [name, handle] : *columns) {
            auto column = handle.open();
            ASSERT_TRUE(column.has_value());
            if (name == "num") {
                ASSERT_EQ(handle.column_type(), columnar::ColumnType::U64);
                const auto& values = std::get<columnar::TypedColumn::kU64>(column->repr());
                // A row without a value is recorded as 0, which is not among the expected numbers,
                // so a lost value shows up in the comparison below.
                for (DocId d = 0; d < reader->max_doc(); ++d) seen_nums.push_back(values.first(d).value_or(0));
            } else {
                // The column name starts with the field name, and the test is for that prefix
                // because the path inside the object is part of the name too. Were the path split
                // into two columns, the type check below would reject a u64 one, and a second i64
                // one would make seen_json too long.
                ASSERT_EQ(name.rfind("json", 0), 0u) << name;
                ASSERT_EQ(handle.column_type(), columnar::ColumnType::I64);
                const auto& values = std::get<columnar::TypedColumn::kI64>(column->repr());
                for (DocId d = 0; d < reader->max_doc(); ++d) seen_json.push_back(values.first(d).value_or(0));
            }
        }
        EXPECT_EQ(seen_nums, nums);
        EXPECT_EQ(seen_json, json_values);
    }
}

// An input whose meta disagrees with its files (postings naming documents past max_doc, a
// fieldnorm section or store shorter than max_doc) is damaged: the merge fails as data
// corruption instead of reading outside its maps or writing a short segment.
TEST(IndexMergerDamage, InputsDisagreeingWithTheirMetaFailAsDataCorruption) {
    struct Case {
        const char* name;
        std::uint32_t claimed_max_doc;
        bool with_deletes;
        bool fieldnorms;
    };
    // The damaged input was written with 4 documents. Claiming 3 leaves postings for document 3
    // outside the range, and claiming 6 promises documents 4 and 5, for which there are neither
    // fieldnorms nor stored documents. With fieldnorms switched off in the schema, a short
    // fieldnorm section cannot be what reports the error, which leaves the store.
    const Case cases[] = {
        {"postings past max_doc", 3, false, true},
        {"postings past max_doc, with deletes", 3, true, true},
        {"fieldnorms shorter than max_doc", 6, false, true},
        {"store shorter than max_doc", 6, false, false},
        {"store shorter than max_doc, with deletes", 6, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Schema schema = text_schema(c.fieldnorms, c.fieldnorms);
        const WendexIndex index = testing::ram_index(schema);
        const Segment healthy = testing::write_segment(index, docs(0, 2));
        const Segment written = testing::write_segment(index, docs(2, 4));
        // The new meta has the id of the written segment and so refers to the same files, with
        // nothing changed but the document count.
        Segment damaged = index.segment(index.inventory().new_segment_meta(written.meta().id(), c.claimed_max_doc));
        if (c.with_deletes) {
            // The deletes are sized by the claimed count, not the real one. With a claim of 3,
            // document 3 in the postings lies outside the alive set as well.
            std::vector<bool> deleted(c.claimed_max_doc, false);
            deleted[0] = true;
            damaged = testing::delete_docs(index, damaged, deleted);
        }
        auto merged = merge(index, schema, {healthy, damaged});
        ASSERT_FALSE(merged.has_value());
        // Only the kind of error is fixed here, so the checks in the merger may change their order
        // or wording without breaking the cases.
        EXPECT_EQ(merged.error().kind(), WendexError::Kind::DataCorruption) << merged.error().to_string();
    }
}

}  // namespace
}  // namespace wendex
