// BM25 explanations as trees of text: the whole tree of a term query's explanation on a text
// field and on a JSON path (with its "Term=" context line), the idf edge cases, a zero frequency,
// the decoded field length of a long document and a boosted weight.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "wendex/fieldnorm/fieldnorm.hpp"
#include "wendex/query/search_query.hpp"
#include "wendex/query/term_query.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// One line per node, "<value> <description>", children indented by two spaces, context lines
// as "| <line>" below their node.
void render(const Explanation& e, int depth, std::string& out) {
    out += fmt::format("{:{}}{} {}\n", "", 2 * depth, e.value(), e.description());
    if (e.context()) {
        for (const auto& line : *e.context()) out += fmt::format("{:{}}| {}\n", "", 2 * depth, line);
    }
    if (e.details()) {
        for (const auto& child : *e.details()) render(child, depth + 1, out);
    }
}

std::string render(const Explanation& e) {
    std::string out;
    render(e, 0, out);
    return out;
}

// The expected tree of tf in a document of length dl, computed here in f32 from the formulas.
std::string expected_tree(std::uint64_t n, std::uint64_t total, float avgdl, std::uint32_t dl, std::uint32_t tf,
                          float boost, const std::string& context) {
    const float idf = std::log(1.0f + (static_cast<float>(total - n) + 0.5f) / (static_cast<float>(n) + 0.5f));
    const float norm = (static_cast<float>(dl) * 0.75f / avgdl + 0.25f) * 1.2f;
    const float f = static_cast<float>(tf);
    const float factor = f / (norm + f);
    std::string out = fmt::format("{} TermQuery, product of...\n", 2.2f * idf * boost * factor);
    if (!context.empty()) out += "| " + context + "\n";
    out += fmt::format("  {} (K1+1)\n", 2.2f);
    out += fmt::format("  {} idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))\n", idf);
    out += fmt::format("    {} n, number of docs containing this term\n", static_cast<float>(n));
    out += fmt::format("    {} N, total number of docs\n", static_cast<float>(total));
    out += fmt::format("  {} freq / (freq + k1 * (1 - b + b * dl / avgdl))\n", factor);
    out += fmt::format("    {} freq, occurrences of term within document\n", f);
    out += fmt::format("    {} k1, term saturation parameter\n", 1.2f);
    out += fmt::format("    {} b, length normalization parameter\n", 0.75f);
    out += fmt::format("    {} dl, length of field\n", static_cast<float>(dl));
    out += fmt::format("    {} avgdl, average length of field\n", avgdl);
    return out;
}

TEST(Bm25Explanation, TermQueryTreesOnTextAndJsonCarryTheTermContextLine) {
    SchemaBuilder builder;
    builder.add_text_field("body", TextOptions{TextFieldIndexing{RecordOption::WithFreqs, true, {}}, false, {}, false});
    JsonObjectOptions json;
    json.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, {}};
    builder.add_field({"json", FieldType::json_object(json)});
    const Schema schema = std::move(builder).build();
    WendexIndex index = testing::ram_index(schema);
    // Body lengths 2, 4 and 2 (average 8 / 3); "rare" twice in document 1. JSON token counts
    // go to the field's total: 1, 3, 1 (average 5 / 3), "x" in documents 1 and 2.
    std::vector<Document> docs(3);
    const char* bodies[] = {"common word", "common rare word rare", "common word"};
    const char* texts[] = {"a", "x y x", "x"};
    for (int d = 0; d < 3; ++d) {
        docs[d].add_entry(Field(0), ValueView::str(bodies[d]));
        docs[d].add_entry(Field(1), OwnedValue::object({{"k", OwnedValue::str(texts[d])}}).view());
    }
    auto reader = testing::open_reader(testing::write_segment(index, std::move(docs)));
    const SegmentsStatistics statistics({reader});
    const ScoringMode scoring = ScoringMode::with_statistics(schema, statistics);

    const Term rare = Term::from_field_text(Field(0), "rare");
    auto text_weight = TermQuery(rare, RecordOption::WithFreqs).weight(scoring);
    ASSERT_TRUE(text_weight.has_value());
    auto text = (*text_weight)->explain(*reader, 1);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(render(*text), expected_tree(1, 3, 8.0f / 3.0f, 4, 2, 1.0f, "Term=Term(field=0, type=Str, \"rare\")"));

    // The JSON text "x" under path "k": the context line is the Debug text of the JSON term. A
    // JSON field has no fieldnorms: every document is scored with the constant id 1 (dl 1).
    const Term x = Term::from_json_leaf(Field(1), "k", Term::from_field_text(Field(1), "x"));
    auto json_weight = TermQuery(x, RecordOption::WithFreqs).weight(scoring);
    ASSERT_TRUE(json_weight.has_value());
    auto json_explanation = (*json_weight)->explain(*reader, 1);
    ASSERT_TRUE(json_explanation.has_value()) << json_explanation.error().to_string();
    ASSERT_TRUE(json_explanation->context().has_value());
    ASSERT_EQ(json_explanation->context()->size(), 1u);
    EXPECT_EQ(render(*json_explanation),
              expected_tree(2, 3, 5.0f / 3.0f, 1, 2, 1.0f, json_explanation->context()->front()));
    EXPECT_EQ(json_explanation->context()->front(), "Term=" + x.debug());
    EXPECT_EQ(json_explanation->context()->front().rfind("Term=Term(field=1, type=Json, path=k, type=Str, \"x\")", 0), 0u)
        << json_explanation->context()->front();

    // Boost 2 around the text query: a "Boost x2 of ..." node over the unchanged term tree.
    auto boosted = BoostQuery(std::make_unique<TermQuery>(rare, RecordOption::WithFreqs), 2.0f).weight(scoring);
    ASSERT_TRUE(boosted.has_value());
    auto outer = (*boosted)->explain(*reader, 1);
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(outer->description(), "Boost x2 of ...");
    EXPECT_FALSE(outer->context().has_value());
    ASSERT_TRUE(outer->details().has_value());
    EXPECT_EQ(outer->value(), 2.0f * text->value());
    EXPECT_EQ(render(outer->details()->front()), render(*text));
}

TEST(Bm25Explanation, EdgeCasesOfTheOneTermWeight) {
    struct Case {
        std::uint64_t n, total;
        float avgdl;
        std::uint32_t dl;
        std::uint32_t tf;
        float boost;
    };
    const Case cases[] = {
        {0, 0, 1.0f, 1, 1, 1.0f},       // idf ln 2
        {7, 7, 4.0f, 4, 3, 1.0f},       // n = N: small positive idf
        {2, 10, 10.0f, 10, 0, 1.0f},    // frequency 0: value 0
        {2, 10, 10.0f, 10, 3, 2.0f},    // boost 2: the root doubles, (K1+1) and idf unchanged
        {2, 10, 10.0f, 40, 1, 1.0f},    // the last exact length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("n {} N {} dl {} tf {} boost {}", c.n, c.total, c.dl, c.tf, c.boost));
        const Bm25Weight weight = Bm25Weight::for_one_term(c.n, c.total, c.avgdl).boosted(c.boost);
        const Explanation e = weight.explain(fieldnorm_to_id(c.dl), c.tf);
        EXPECT_EQ(render(e), expected_tree(c.n, c.total, c.avgdl, c.dl, c.tf, c.boost, ""));
    }
    EXPECT_FLOAT_EQ(Bm25Weight::for_one_term(0, 0, 1.0f).idf_explanation()->value(), std::log(2.0f));
    EXPECT_GT(Bm25Weight::for_one_term(7, 7, 4.0f).idf_explanation()->value(), 0.0f);

    // Past id 40 an id stands for a range of lengths: "dl" shows the decoded length.
    const std::uint8_t id = fieldnorm_to_id(1000);
    const std::uint32_t decoded = id_to_fieldnorm(id);
    ASSERT_GT(id, 40);
    ASSERT_NE(decoded, 1000u);
    const Explanation long_doc = Bm25Weight::for_one_term(2, 10, 500.0f).explain(id, 1);
    EXPECT_EQ(render(long_doc), expected_tree(2, 10, 500.0f, decoded, 1, 1.0f, ""));
}

}  // namespace
}  // namespace wendex
