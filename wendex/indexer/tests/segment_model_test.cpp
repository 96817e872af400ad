// 100,000 generated documents with a field of every kind written as one segment and read back:
// every term with its postings and positions (the gap rule between values), fieldnorms, stored
// documents and fast columns equal a model built from the documents with std::map.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "wendex/columnar/columnar/reader.hpp"
#include "wendex/schema/stored_document.hpp"
#include "wendex/schema/term.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

using testing::PostingEntry;

constexpr std::uint32_t kDocs = 100'000;

// The values double as field numbers, so their order has to be that of the add calls in
// make_schema. NumFields comes last and is the number of fields.
enum F : std::uint32_t { Body, Tag, U, I, Fl, B, D, Fa, By, Ip, Js, NumFields };

Schema make_schema() {
    SchemaBuilder builder;
    TextFieldIndexing positions{RecordOption::WithFreqsAndPositions, true, TokenizerName()};
    builder.add_text_field("body", TextOptions{positions, true, {}, false});
    TextFieldIndexing raw{RecordOption::Basic, true, TokenizerName::raw()};
    builder.add_text_field("tag", TextOptions{raw, true, FastFieldTextOptions::is_enabled(true), false});
    builder.add_field({"u", FieldType::u64({.indexed = true, .fieldnorms = true, .fast = true, .stored = true})});
    builder.add_field({"i", FieldType::i64({.indexed = true, .fieldnorms = false, .fast = true})});
    builder.add_field({"f", FieldType::f64({.indexed = true, .fieldnorms = true, .fast = true})});
    builder.add_field({"b", FieldType::boolean({.indexed = true, .fieldnorms = false, .fast = true})});
    builder.add_field({"d", FieldType::date({.indexed = true, .fieldnorms = false, .fast = true, .stored = false,
                                            .precision = DatePrecision::Milliseconds})});
    builder.add_field({"facet", FieldType::facet({})});
    builder.add_field({"bytes", FieldType::bytes({.indexed = true, .fieldnorms = false, .fast = true})});
    builder.add_field({"ip", FieldType::ip_addr({.fast = true, .stored = false, .indexed = true})});
    JsonObjectOptions json;
    json.indexing = positions;
    builder.add_field({"json", FieldType::json_object(json)});
    return std::move(builder).build();
}

// The expected content, filled while the documents are generated. Postings are keyed by field
// number and term bytes, and std::string compares bytes as unsigned, so walking the map gives the
// order of the term dictionaries, field after field.
struct Model {
    std::map<std::pair<std::uint32_t, std::string>, std::vector<PostingEntry>> postings;
    std::vector<std::vector<std::uint32_t>> fieldnorms = std::vector<std::vector<std::uint32_t>>(NumFields);
    std::vector<std::vector<std::uint64_t>> u_values;
    std::vector<std::int64_t> d_fast;
    std::vector<std::string> bodies;

    // Records one occurrence: a new doc entry, or one more position of the last one.
    void occur(std::uint32_t field, std::string term, std::uint32_t doc, std::optional<std::uint32_t> position) {
        auto& list = postings[{field, std::move(term)}];
        // Only the last entry is looked at, so documents must be recorded in ascending order. A
        // term that occurs twice in a document, such as the same u64 value added twice, gives one
        // entry with a frequency of 2.
        if (list.empty() || list.back().doc != doc) list.push_back({doc, 0, {}});
        ++list.back().tf;
        if (position) list.back().positions.push_back(*position);
    }
};

// Builds the string from a range, so zero bytes inside an encoded number are kept and do not end
// it.
template <std::size_t N>
std::string str_of(const std::array<std::uint8_t, N>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> words_of(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < n; ++i) {
        // A skewed vocabulary: a few very common words, many rare ones.
        const std::uint64_t r = rng() % 1000;
        // Half the draws, r below 500, pick one of 20 words; the other half pick one of 3,000. The
        // first 20 words therefore have very long posting lists and most of the others short ones.
        words.push_back("w" + std::to_string(r < 500 ? r % 20 : rng() % 3000));
    }
    return words;
}

// Single spaces between words of letters and digits let the tokenizer return the same words, so
// the index of a word in the vector is its token position.
std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

TEST(SegmentModel, HundredThousandDocumentsOfEveryFieldKind) {
    const Schema schema = make_schema();
    WendexIndex index = testing::ram_index(schema);
    // The fixed seed makes each run build the same documents, so a failure can be repeated.
    std::mt19937_64 rng(20261213);
    Model model;
    std::vector<Document> docs(kDocs);
    for (auto& norms : model.fieldnorms) norms.assign(kDocs, 0);
    model.u_values.resize(kDocs);
    model.d_fast.resize(kDocs);
    model.bodies.resize(kDocs);
    for (std::uint32_t doc = 0; doc < kDocs; ++doc) {
        Document& d = docs[doc];
        // body: one or two values; the second continues one position after the first's end.
        std::uint32_t next_position = 0;
        const int values = 1 + static_cast<int>(rng() % 2);
        for (int v = 0; v < values; ++v) {
            auto words = words_of(rng, 1 + rng() % 8);
            d.add_entry(Field(Body), ValueView::str(join(words)));
            model.bodies[doc] += (v ? "|" : "") + join(words);
            for (std::size_t k = 0; k < words.size(); ++k) {
                model.occur(Body, words[k], doc, next_position + static_cast<std::uint32_t>(k));
            }
            model.fieldnorms[Body][doc] += static_cast<std::uint32_t>(words.size());
            // The extra 1 is the gap between values. A first value of 3 words takes positions 0 to
            // 2 and the second starts at 4, so a phrase cannot match across the two. The fieldnorm
            // above counts words and leaves the gap out.
            next_position += static_cast<std::uint32_t>(words.size()) + 1;
        }
        // The capital and the hyphen would not survive ordinary tokenizing. The raw tokenizer must
        // keep the tag as one unchanged term.
        const std::string tag = "Tag-" + std::to_string(rng() % 50);
        d.add_entry(Field(Tag), ValueView::str(tag));
        model.occur(Tag, tag, doc, std::nullopt);
        model.fieldnorms[Tag][doc] = 1;
        const int nu = static_cast<int>(rng() % 3);  // 0, 1 or 2 values
        for (int v = 0; v < nu; ++v) {
            const std::uint64_t u = rng() % 1000;
            d.add_entry(Field(U), ValueView::u64(u));
            model.u_values[doc].push_back(u);
            model.occur(U, str_of(encode_u64_term(u)), doc, std::nullopt);
        }
        // The length is the number of values, also when both are equal and share one term. It is 0
        // for a document without any.
        model.fieldnorms[U][doc] = static_cast<std::uint32_t>(nu);
        const std::int64_t i = static_cast<std::int64_t>(rng() % 1001) - 500;
        d.add_entry(Field(I), ValueView::i64(i));
        model.occur(I, str_of(encode_i64_term(i)), doc, std::nullopt);
        // Multiples of 0.5 from -100.0 to 99.5, which a double holds exactly, with both signs to
        // test the order of the encoded terms.
        const double f = static_cast<double>(rng() % 400) * 0.5 - 100.0;
        d.add_entry(Field(Fl), ValueView::f64(f));
        model.occur(Fl, str_of(encode_f64_term(f)), doc, std::nullopt);
        model.fieldnorms[Fl][doc] = 1;
        const bool b = rng() % 2;
        d.add_entry(Field(B), ValueView::boolean(b));
        model.occur(B, str_of(encode_u64_term(b)), doc, std::nullopt);
        // Times within 1,000 seconds of the epoch on both sides, so that rounding of negative
        // values is tested too.
        const std::int64_t nanos = static_cast<std::int64_t>(rng() % 2'000'000'000'000ull) - 1'000'000'000'000;
        d.add_entry(Field(D), ValueView::date(DateTime::from_timestamp_nanos(nanos)));
        // Date terms have a precision of seconds, and the division rounds toward zero:
        // -1,500,000,000 ns becomes -1,000,000,000, not -2,000,000,000.
        model.occur(D, str_of(encode_i64_term(nanos / 1'000'000'000 * 1'000'000'000)), doc, std::nullopt);
        // The column keeps the schema's milliseconds rather than the term's seconds, again
        // rounding toward zero: -1,234,567 ns becomes -1,000,000.
        model.d_fast[doc] = nanos / 1'000'000 * 1'000'000;
        const std::string category = "c" + std::to_string(rng() % 7);
        const std::string facet = category + '\0' + "s" + std::to_string(rng() % 5);
        d.add_entry(Field(Fa), ValueView::facet(facet));
        // A facet is found under each of its ancestors, so the document is recorded for the root,
        // the category and the full path, whose two steps are separated by a zero byte.
        for (const std::string& prefix : {std::string(), category, facet}) model.occur(Fa, prefix, doc, std::nullopt);
        // The zero in the middle checks that byte values are handled by length and not cut at the
        // first zero.
        const std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(rng()), 0, static_cast<std::uint8_t>(rng() % 3)};
        d.add_entry(Field(By), ValueView::bytes(bytes));
        model.occur(By, std::string(bytes.begin(), bytes.end()), doc, std::nullopt);
        Ipv6Addr ip{};
        // The two 0xFF bytes after ten zeros make an IPv4-mapped address. With the last byte below
        // 20 there are 20 different terms.
        ip[10] = ip[11] = 0xFF;
        ip[15] = static_cast<std::uint8_t>(rng() % 20);
        d.add_entry(Field(Ip), ValueView::ip_addr(ip));
        model.occur(Ip, str_of(ip), doc, std::nullopt);
        // json: {"k": u64, "o": {"x": i64}, "s": text}, keys sometimes left out.
        OwnedValue::ObjectItems items;
        const std::string end(1, '\0');
        if (rng() % 4) {
            const std::uint64_t k = rng() % 100;
            items.emplace_back("k", OwnedValue::u64(k));
            // A JSON number that fits i64 is indexed as one, even when it was given as u64, hence
            // the letter 'i' and the signed encoding. The zero byte ends the path.
            model.occur(Js, "k" + end + "i" + str_of(encode_i64_term(static_cast<std::int64_t>(k))), doc, std::nullopt);
        }
        if (rng() % 3 == 0) {
            const std::int64_t x = static_cast<std::int64_t>(rng() % 10) - 5;
            items.emplace_back("o", OwnedValue::object({{"x", OwnedValue::i64(x)}}));
            // The byte 1 separates the steps of a nested path, so "o" containing "x" is a single
            // path. The escape ends before the 'x', which is not a hex digit.
            model.occur(Js, "o\x01x" + end + "i" + str_of(encode_i64_term(x)), doc, std::nullopt);
        }
        if (rng() % 2) {
            auto words = words_of(rng, 1 + rng() % 3);
            items.emplace_back("s", OwnedValue::str(join(words)));
            for (std::size_t k = 0; k < words.size(); ++k) {
                // The path has one text per document, so positions start at 0 in each and no gap
                // is needed.
                model.occur(Js, "s" + end + "s" + words[k], doc, static_cast<std::uint32_t>(k));
            }
        }
        d.add_entry(Field(Js), OwnedValue::object(std::move(items)).view());
    }

    const Segment segment = testing::write_segment(index, std::move(docs));
    auto reader = testing::open_reader(segment);
    ASSERT_EQ(reader->max_doc(), kDocs);

    // Terms and postings, field by field, in dictionary order.
    auto model_it = model.postings.begin();
    std::size_t terms_seen = 0;
    for (std::uint32_t field = 0; field < NumFields; ++field) {
        auto inverted = reader->inverted_index(Field(field));
        ASSERT_TRUE(inverted.has_value());
        for (auto stream = (*inverted)->terms().stream(); stream.advance(); ++model_it, ++terms_seen) {
            ASSERT_NE(model_it, model.postings.end());
            const std::string key(stream.key().begin(), stream.key().end());
            ASSERT_EQ(std::make_pair(field, key), model_it->first) << "field " << field;
            // Asks for frequencies and positions for every field, including those that recorded
            // neither. The two flags below decide what may be compared.
            auto postings = (*inverted)->read_postings(stream.term_info(), RecordOption::WithFreqsAndPositions);
            ASSERT_TRUE(postings.has_value());
            // The JSON field was declared with positions, but its numeric terms carry no
            // frequencies, so for that field the term decides and not the record option.
            const bool freqs = (*inverted)->record_option() != RecordOption::Basic && field != Js;
            // A text term has 's' right after the zero byte that ends the path. The length 2 is
            // given because the literal itself starts with a zero byte and would otherwise be read
            // as empty.
            const bool text_json = field == Js && key.find(std::string("\0s", 2)) != std::string::npos;
            for (const PostingEntry& want : model_it->second) {
                ASSERT_EQ(postings->doc(), want.doc) << key;
                if (freqs || text_json) {
                    ASSERT_EQ(postings->freq(), want.tf) << key;
                }
                if (!want.positions.empty()) {
                    std::vector<std::uint32_t> got;
                    postings->positions(0, got);
                    ASSERT_EQ(got, want.positions) << key << " doc " << want.doc;
                }
                postings->advance();
            }
            // After the expected documents the list must be at its end, which catches documents
            // that should not be there.
            ASSERT_EQ(postings->doc(), kTerminated);
        }
    }
    // The loop compares the terms the dictionaries have; terms missing at the very end of the last
    // field are noticed only here.
    EXPECT_EQ(model_it, model.postings.end());
    EXPECT_EQ(terms_seen, model.postings.size());

    // Fieldnorms.
    for (std::uint32_t field : {Body, Tag, U, Fl}) {
        auto norms = reader->fieldnorms_reader(Field(field));
        ASSERT_TRUE(norms.has_value()) << field;
        for (std::uint32_t doc = 0; doc < kDocs; ++doc) {
            // The index keeps a length as an id, so the expected length is converted to its id as
            // well instead of being compared with a decoded one.
            ASSERT_EQ(norms->fieldnorm_id(doc), fieldnorm_to_id(model.fieldnorms[field][doc])) << field;
        }
    }
    // A field declared without fieldnorms must report that it has none rather than hand out
    // lengths.
    EXPECT_FALSE(reader->fieldnorms_reader(Field(I)).has_value());

    // Stored documents (every 97th).
    auto store = reader->store_reader(4);
    ASSERT_TRUE(store.has_value());
    for (std::uint32_t doc = 0; doc < kDocs; doc += 97) {
        auto bytes = store->document_bytes(doc);
        ASSERT_TRUE(bytes.has_value());
        auto stored = document::de::deserialize_document(bytes->as_slice(), store->store_version());
        ASSERT_TRUE(stored.has_value());
        std::string bodies;
        std::vector<std::uint64_t> us;
        for (const auto& [field, value] : stored->entries()) {
            // Values come back in the order they were added, so joining the bodies with "|"
            // restores the model's text and the numbers can be compared as a list. The other
            // fields are passed over.
            if (field.field_id() == Body) bodies += (bodies.empty() ? "" : "|") + std::string(value.as_str());
            if (field.field_id() == U) us.push_back(value.as_u64());
        }
        ASSERT_EQ(bodies, model.bodies[doc]);
        ASSERT_EQ(us, model.u_values[doc]);
    }

    // Fast columns.
    const auto& columnar = reader->fast_fields().columnar();
    auto u_handles = columnar.read_columns("u");
    ASSERT_TRUE(u_handles.has_value());
    ASSERT_EQ(u_handles->size(), 1u);
    auto u_column = (*u_handles)[0].open();
    ASSERT_TRUE(u_column.has_value());
    const auto& u = std::get<columnar::Column<std::uint64_t>>(u_column->repr());
    auto d_handles = columnar.read_columns("d");
    auto d_column = (*d_handles)[0].open();
    const auto& d = std::get<columnar::Column<columnar::DateTime>>(d_column->repr());
    auto tag_handles = columnar.read_columns("tag");
    auto tag_column = (*tag_handles)[0].open();
    const auto& tags = std::get<columnar::TypedColumn::kStr>(tag_column->repr());
    for (std::uint32_t doc = 0; doc < kDocs; ++doc) {
        // The list has 0, 1 or 2 entries, so the comparison also covers rows without a value and
        // the order of two values.
        ASSERT_EQ(u.values_for_row(doc), model.u_values[doc]) << doc;
        ASSERT_EQ(d.first(doc)->nanos, model.d_fast[doc]) << doc;
        // The tag column is sampled every 101 documents, and what is checked is that each sampled
        // row has exactly one term.
        if (doc % 101 == 0) {
            auto terms = tags.terms_for_row(doc);
            ASSERT_TRUE(terms.has_value());
            ASSERT_EQ(terms->size(), 1u);
        }
    }
}

// Term order at serialization: JSON paths renumbered by the bytes of their texts, terms ordered
// by (field, path, bytes) with a prefix before its extensions.
TEST(SegmentModel, TermOrderCases) {
    SchemaBuilder builder;
    TextFieldIndexing basic{RecordOption::Basic, true, TokenizerName::raw()};
    builder.add_text_field("t", TextOptions{basic, false, {}, false});
    JsonObjectOptions json;
    json.indexing = basic;
    builder.add_field({"j", FieldType::json_object(json)});
    builder.add_field({"i", FieldType::i64({.indexed = true})});
    const Schema schema = std::move(builder).build();
    WendexIndex index = testing::ram_index(schema);
    struct Case {
        Field field;
        OwnedValue value;
    };
    // One document per value, deliberately not in term order, so the expected lists can come only
    // from sorting at serialization and not from the order of arrival.
    const std::vector<Case> cases = {
        {Field(0), OwnedValue::str("ab")},
        {Field(0), OwnedValue::str("a")},
        {Field(0), OwnedValue::str("\xc3\xa9")},  // above every ASCII byte
        {Field(0), OwnedValue::str("b")},
        {Field(1), OwnedValue::object({{"zz", OwnedValue::str("x")}})},  // first seen, sorts last
        {Field(1), OwnedValue::object({{"a", OwnedValue::object({{"b", OwnedValue::i64(-1)}})}})},
        {Field(1), OwnedValue::object({{"a", OwnedValue::str("x")}})},
        {Field(1), OwnedValue::object({{"a", OwnedValue::i64(1)}})},
        {Field(2), OwnedValue::i64(1)},
        {Field(2), OwnedValue::i64(-1)},
        {Field(2), OwnedValue::i64(0)},
    };
    std::vector<Document> docs;
    for (const Case& c : cases) {
        docs.emplace_back();
        // The entry is added from a view of the case's value; `cases` lives until the end of the
        // test, beyond the writing of the segment.
        docs.back().add_entry(c.field, c.value.view());
    }
    auto reader = testing::open_reader(testing::write_segment(index, std::move(docs)));
    const std::string e(1, '\0');
    // In the JSON list the number under "a" precedes its text because 'i' sorts before 's'. Path
    // "a" precedes "a" with "b" inside because the zero byte that ends a path is lower than the
    // separator 1. The literal is split before "b", which is a hex digit and would otherwise join
    // the escape. In the last list -1 precedes 0, as the encoding keeps numeric order.
    const std::vector<std::vector<std::string>> expected = {
        {"a", "ab", "b", "\xc3\xa9"},
        {"a" + e + "i" + str_of(encode_i64_term(1)), "a" + e + "sx",
         "a\x01" "b" + e + "i" + str_of(encode_i64_term(-1)), "zz" + e + "sx"},
        {str_of(encode_i64_term(-1)), str_of(encode_i64_term(0)), str_of(encode_i64_term(1))},
    };
    for (std::uint32_t field = 0; field < 3; ++field) {
        std::vector<std::string> got;
        auto inverted = reader->inverted_index(Field(field));
        for (auto stream = (*inverted)->terms().stream(); stream.advance();) {
            got.emplace_back(stream.key().begin(), stream.key().end());
        }
        EXPECT_EQ(got, expected[field]) << field;
    }
}

}  // namespace
}  // namespace wendex
