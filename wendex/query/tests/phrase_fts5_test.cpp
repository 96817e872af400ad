// Exact phrases against SQLite FTS5 as an independent oracle: the same ASCII corpus (mixed case,
// punctuation) tokenised alike by both (words of ASCII letters and digits, lower-cased), random
// phrases of 2 to 4 words with repeats; both must find the same documents.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <random>

#include "wendex/query/phrase_query.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// Both engines number the texts by their index in the vector, so document ids and rowids can be
// compared directly, without a mapping.
TEST(PhraseQueryFts5, ExactPhrasesFindTheDocumentsFts5Finds) {
    SchemaBuilder builder;
    // Positions must be indexed, because a phrase weight is refused on a field without them.
    const Field body = builder.add_text_field(
        "body", TextOptions{TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, {}}, false, {}, false});
    const Schema schema = std::move(builder).build();
    WendexIndex index = testing::ram_index(schema);

    std::mt19937 rng(2026);
    // Case variants fold together, so "red" makes up three of the eight draws and "green" two,
    // which makes repeated words and matching phrases common.
    const std::vector<std::string> words{"Red", "green", "BLUE", "red", "a1", "x", "green", "red"};
    // Each gap holds at least one character that is neither letter nor digit, so neighbouring
    // words never fuse into one token.
    const std::vector<std::string> gaps{" ", ", ", ". ", " - ", "\n", "'"};
    std::vector<std::string> texts;
    for (int d = 0; d < 600; ++d) {
        std::string text;
        // Every 50th document may run to 400 words, enough for a frequent word to pass 128
        // positions; the others stop at 25.
        const int len = 1 + static_cast<int>(rng() % (d % 50 == 0 ? 400 : 25));
        for (int k = 0; k < len; ++k) text += words[rng() % words.size()] + gaps[rng() % gaps.size()];
        texts.push_back(text);
    }
    std::vector<Document> docs(texts.size());
    for (std::size_t d = 0; d < texts.size(); ++d) docs[d].add_entry(body, ValueView::str(texts[d]));
    const auto reader = testing::open_reader(testing::write_segment(index, std::move(docs)));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='ascii')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES(?, ?)", -1, &insert, nullptr), SQLITE_OK);
    for (std::size_t d = 0; d < texts.size(); ++d) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(d));
        // SQLITE_STATIC means SQLite keeps the pointer without copying, so texts must stay
        // unchanged while the statement uses it.
        sqlite3_bind_text(insert, 2, texts[d].c_str(), -1, SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_stmt* select = nullptr;
    // The order matters: the result is compared element by element with ids collected in ascending
    // order.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rowid", -1, &select, nullptr),
              SQLITE_OK);

    // Terms are built directly from these words, without a tokenizer, so they must already be in
    // lower case.
    const std::vector<std::string> lower{"red", "green", "blue", "a1", "x"};
    std::size_t nonempty = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<std::pair<std::uint64_t, Term>> terms;
        std::string match = "\"";
        const std::size_t n = 2 + rng() % 3;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& w = lower[rng() % lower.size()];
            // Consecutive offsets with slop 0 demand adjacent words, as the quoted FTS5 string
            // does.
            terms.emplace_back(i, Term::from_field_text(body, w));
            match += (i ? " " : "") + w;
        }
        match += "\"";
        std::vector<DocId> expected;
        // SQLITE_TRANSIENT makes SQLite take its own copy of the match text, which lives only for
        // this round.
        sqlite3_bind_text(select, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(select) == SQLITE_ROW) expected.push_back(static_cast<DocId>(sqlite3_column_int64(select, 0)));
        sqlite3_reset(select);

        auto weight = PhraseQuery(terms, 0).weight(ScoringMode::unscored(schema));
        ASSERT_TRUE(weight.has_value());
        std::vector<DocId> got;
        ASSERT_TRUE((*weight)->for_each(*reader, [&](DocId d, Score) { got.push_back(d); }).has_value());
        ASSERT_EQ(got, expected) << match;
        nonempty += got.empty() ? 0 : 1;
    }
    // Two empty results also agree, so over a third of the 150 rounds must find something for the
    // comparison to mean much.
    EXPECT_GT(nonempty, 50u);
    // Statements are finalized first, since sqlite3_close refuses to close a connection that still
    // has any.
    sqlite3_finalize(select);
    sqlite3_close(db);
}

}  // namespace
}  // namespace wendex
