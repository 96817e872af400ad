// The segment writer: budget checks, term encoding and positions, JSON terms, refused documents.
#include <gtest/gtest.h>

#include "wendex/schema/term.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

using testing::bytes_of;
using testing::PostingEntry;
using testing::read_term;

// Builds text options that vary only in how much each posting records and in whether the value is
// stored; the tokenizer and other indexing settings keep the TextFieldIndexing defaults.
TextOptions text_indexed(RecordOption record, bool stored = false) {
    TextFieldIndexing indexing;
    indexing.record = record;
    return TextOptions{indexing, stored, {}, false};
}

// Pairs of budgets one byte apart pin each step. The sizes fit the largest power of two whose
// eightfold stays below a third of the budget: 49'155 / 3 = 16385 is above 2048 * 8 = 16384, while
// 49'154 / 3 rounds down to 16384 and stays at 1024. The last case shows the cap, as 50'000'000
// would otherwise allow more than 524'288.
TEST(SegmentWriterBudget, TableSizesAndRefusal) {
    struct Case {
        std::uint64_t budget;
        std::size_t buckets;
    };
    for (const Case c : {Case{24'579, 1024}, Case{49'154, 1024}, Case{49'155, 2048},
                         Case{12'582'914, 262'144}, Case{12'582'915, 524'288},
                         Case{50'000'000, 524'288}}) {
        auto size = initial_table_size(c.budget);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(*size, c.buckets) << c.budget;
    }
    auto refused = initial_table_size(24'578);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "An invalid argument was passed: 'per thread memory budget (=24578) is too small. "
              "Raise the memory budget or lower the number of threads.'");
}

// Budgets below 1,000,000 bytes leave no room under the flush margin: every batch is its own
// segment. A large budget takes batches until the channel ends.
TEST(SegmentWriterBudget, SmallBudgetsFlushAfterEveryBatch) {
    SchemaBuilder builder;
    const Field text = builder.add_text_field("t", TextOptions{TextFieldIndexing{}, false, {}, false});
    WendexIndex index = testing::ram_index(std::move(builder).build());
    const auto batch_of = [&](int n) {
        AddBatch batch(n);
        for (auto& op : batch) op.document.add_entry(text, ValueView::str("word"));
        return batch;
    };
    // The first batch is passed in directly, so zero pulls still gives 2 documents. With the large
    // budget, pulls one and two add 2 documents each and pull three ends the channel: 2 + 2 + 2 =
    // 6 documents, 3 pulls.
    for (const auto& [budget, expected_docs, expected_pulls] :
         {std::tuple{std::uint64_t{24'579}, 2u, 0}, std::tuple{std::uint64_t{999'999}, 2u, 0},
          std::tuple{std::uint64_t{50'000'000}, 6u, 3}}) {
        int pulls = 0;
        auto meta = index_documents(budget, index.new_segment(), batch_of(2), [&]() -> std::optional<AddBatch> {
            if (++pulls == 3) return std::nullopt;
            return batch_of(2);
        });
        ASSERT_TRUE(meta.has_value());
        EXPECT_EQ(meta->max_doc(), expected_docs) << budget;
        EXPECT_EQ(pulls, expected_pulls) << budget;
    }
}

// The schema travels with its field handles, so a test can build an index from the one and address
// values through the others. The initial numbers are placeholders that make_fixture overwrites
// with the handles the builder returns.
struct Fixture {
    Schema schema;
    Field text{0}, number{1}, json{2}, json_dots{3}, tags{4};
};

Fixture make_fixture() {
    SchemaBuilder builder;
    Fixture f;
    f.text = builder.add_text_field("text", text_indexed(RecordOption::WithFreqsAndPositions, true));
    f.number = builder.add_field({"n", FieldType::u64({.indexed = true, .fieldnorms = true, .fast = true})});
    JsonObjectOptions json;
    json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, TokenizerName()};
    f.json = builder.add_field({"j", FieldType::json_object(json)});
    // Set only after "j" is registered, so "j" and "jd" differ in nothing but dot expansion and
    // the same values can be compared across both.
    json.expand_dots_enabled = true;
    f.json_dots = builder.add_field({"jd", FieldType::json_object(json)});
    f.tags = builder.add_field({"tags", FieldType::facet({})});
    f.schema = std::move(builder).build();
    return f;
}

// Joins a path-and-type prefix to an encoded value to give the exact bytes to look up. The
// string_view carries its length, so a zero byte inside the prefix is copied and does not end it.
std::vector<std::uint8_t> term_bytes(std::string_view prefix, std::span<const std::uint8_t> value) {
    std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The two "text" values of the first document are indexed as one sequence: "hello" is at 0 and
// "world" at 1, position 2 is skipped, and the second "hello" lands at 3. The gap keeps a phrase
// from matching across the two values.
TEST(SegmentWriter, TextPositionsContinueAcrossValuesWithAGap) {
    Fixture f = make_fixture();
    WendexIndex index = testing::ram_index(f.schema);
    Document doc;
    doc.add_entry(f.text, ValueView::str("hello world"));
    doc.add_entry(f.number, ValueView::u64(3));
    doc.add_entry(f.text, ValueView::str("hello"));
    // A document without values still takes a doc id, hence max_doc 2 and a fieldnorm of 0 for it.
    Document empty;
    auto segment = testing::write_segment(index, {std::move(doc), std::move(empty)});
    auto reader = testing::open_reader(segment);
    EXPECT_EQ(reader->max_doc(), 2u);
    EXPECT_EQ(read_term(*reader, f.text, bytes_of("hello")),
              (std::vector<PostingEntry>{{0, 2, {0, 3}}}));
    EXPECT_EQ(read_term(*reader, f.text, bytes_of("world")), (std::vector<PostingEntry>{{0, 1, {1}}}));
    auto norms = reader->fieldnorms_reader(f.text);
    ASSERT_TRUE(norms.has_value());
    // The norm counts tokens, not positions: three tokens, although the last position is 3 and one
    // was skipped.
    EXPECT_EQ(norms->fieldnorm(0), 3u);
    EXPECT_EQ(norms->fieldnorm(1), 0u);
    // A number's posting has a frequency of 1 and no positions.
    EXPECT_EQ(read_term(*reader, f.number, encode_u64_term(3)), (std::vector<PostingEntry>{{0, 1, {}}}));
    auto inverted = reader->inverted_index(f.text);
    EXPECT_EQ((*inverted)->total_num_tokens(), 3u);
}

TEST(SegmentWriter, JsonTermsNormaliseNumbersAndPaths) {
    Fixture f = make_fixture();
    WendexIndex index = testing::ram_index(f.schema);
    auto object = [](OwnedValue::ObjectItems items) { return OwnedValue::object(std::move(items)); };
    const OwnedValue nested = object({{"a", object({{"b", OwnedValue::u64(1)}})}});
    const OwnedValue dotted = object({{"a.b", OwnedValue::f64(1.0)}});
    // One value per numeric outcome: 2 is kept as i64; 2.5 and 1e300 stay f64;
    // 9223372036854775808.0 is 2^63, one past the i64 maximum, so it stays f64 too; the largest
    // u64 does not fit i64 and stays u64. The explicit length 3 keeps the zero byte in the last
    // key.
    const OwnedValue numbers = object(
        {{"k", OwnedValue::array({OwnedValue::i64(2), OwnedValue::f64(2.5), OwnedValue::f64(9223372036854775808.0),
                                  OwnedValue::u64(18446744073709551615ull), OwnedValue::f64(1e300),
                                  OwnedValue::str("two words")})},
         {std::string("z\0z", 3), OwnedValue::u64(5)}});
    std::vector<Document> docs(3);
    // The nested and dotted forms are swapped between the two fields. In "jd" both become the path
    // a, b, so the term is found in documents 0 and 1; in "j" the dotted key stays a single key,
    // so only document 0 matches. The dotted value 1.0 is found under the i64 term for 1, as a
    // whole float is normalised to an integer.
    docs[0].add_entry(f.json, nested.view());
    docs[0].add_entry(f.json_dots, dotted.view());
    docs[1].add_entry(f.json, dotted.view());
    docs[1].add_entry(f.json_dots, nested.view());
    docs[2].add_entry(f.json, numbers.view());
    auto segment = testing::write_segment(index, std::move(docs));
    auto reader = testing::open_reader(segment);
    // The literal is split because "\x01b" would be read as one hex escape. The closing zero byte
    // is appended as a char, since a C string would end at it. A type letter and the encoded value
    // follow it in the term.
    const std::string ab = std::string("a\x01" "b") + '\0';
    const auto one_i = term_bytes(ab + "i", encode_i64_term(1));
    EXPECT_EQ(read_term(*reader, f.json, one_i), (std::vector<PostingEntry>{{0, 1, {}}}));
    EXPECT_EQ(read_term(*reader, f.json_dots, one_i), (std::vector<PostingEntry>{{0, 1, {}}, {1, 1, {}}}));
    const std::string k = std::string("k") + '\0';
    for (const auto& term : {term_bytes(k + "i", encode_i64_term(2)), term_bytes(k + "f", encode_f64_term(2.5)),
                             term_bytes(k + "f", encode_f64_term(9223372036854775808.0)),
                             term_bytes(k + "u", encode_u64_term(UINT64_MAX)),
                             term_bytes(k + "f", encode_f64_term(1e300))}) {
        EXPECT_EQ(read_term(*reader, f.json, term).size(), 1u);
    }
    // Text inside JSON is tokenized and keeps positions: "words" is the second token of its value,
    // so it sits at position 1 in document 2.
    EXPECT_EQ(read_term(*reader, f.json, term_bytes(k + "s", bytes_of("words"))),
              (std::vector<PostingEntry>{{2, 1, {1}}}));
    // The key holding a zero byte dropped its value.
    auto inverted = reader->inverted_index(f.json);
    // Counting every term in the dictionary catches stray ones that lookups by name would miss; a
    // term for the zero-byte key would raise the total from 9 to 10.
    std::size_t n = 0;
    for (auto stream = (*inverted)->terms().stream(); stream.advance();) ++n;
    EXPECT_EQ(n, 2u + 5 + 2);  // a<01>b and "a.b", the five numbers of k, "two", "words"
}

// One writer takes all the refused documents and then a good one, so anything a refusal left
// behind would show in the good document's id, the opstamps or the postings.
TEST(SegmentWriter, RefusedDocumentLeavesNoTrace) {
    Fixture f = make_fixture();
    WendexIndex index = testing::ram_index(f.schema);
    auto writer = SegmentWriter::for_segment(testing::kTestBudget, index.new_segment());
    ASSERT_TRUE(writer.has_value());
    struct Case {
        const char* what;
        std::function<void(Document&)> fill;
        std::string error;
    };
    // The error text names the field and is compared whole. An array is refused for a u64 field
    // even when its only element is a u64.
    const std::vector<Case> cases = {
        {"text in a u64 field", [&](Document& d) { d.add_entry(f.number, ValueView::str("x")); },
         "Schema error: 'Expected a U64 for field n'"},
        {"array in a u64 field",
         [&](Document& d) {
             d.add_entry(f.number, OwnedValue::array({OwnedValue::u64(1)}).view());
         },
         "Schema error: 'Expected a U64 for field n'"},
        {"bytes inside a JSON value",
         [&](Document& d) {
             d.add_entry(f.json, OwnedValue::object({{"b", OwnedValue::bytes({1, 2})}}).view());
         },
         "Schema error: 'Json field j cannot hold a bytes value'"},
        {"over-long facet",
         [&](Document& d) { d.add_entry(f.tags, ValueView::facet(std::string(70'000, 'a'))); },
         "An invalid argument was passed: 'A value of field tags is 70000 bytes long; terms and "
         "fast values hold at most 65531 bytes'"},
    };
    for (const Case& c : cases) {
        Document doc;
        doc.add_entry(f.text, ValueView::str("ghost"));  // recorded before the bad value if unchecked
        c.fill(doc);
        auto added = (*writer)->add_document({1, std::move(doc)});
        ASSERT_FALSE(added.has_value()) << c.what;
        EXPECT_EQ(added.error().to_string(), c.error) << c.what;
    }
    Document good;
    good.add_entry(f.text, ValueView::str("alive"));
    ASSERT_TRUE((*writer)->add_document({2, std::move(good)}).has_value());
    // The refused documents used up no doc ids, so the good one is document 0.
    EXPECT_EQ((*writer)->max_doc(), 1u);
    // Fetched before finalize, which is called on the writer as an rvalue and ends its use; the
    // segment is needed afterwards to open the reader.
    Segment segment = (*writer)->segment();
    auto opstamps = std::move(**writer).finalize();
    ASSERT_TRUE(opstamps.has_value());
    // One opstamp per accepted document: the refused ones all carried 1, and only 2 remains.
    EXPECT_EQ(*opstamps, (std::vector<Opstamp>{2}));
    // The reader is opened from metadata that states the document count, here set by hand to the
    // one accepted document.
    auto reader = testing::open_reader(index.segment(segment.meta().with_max_doc(1)));
    EXPECT_TRUE(read_term(*reader, f.text, bytes_of("ghost")).empty());
    EXPECT_EQ(read_term(*reader, f.text, bytes_of("alive")), (std::vector<PostingEntry>{{0, 1, {0}}}));
}

}  // namespace
}  // namespace wendex
