// FullTextAnalyzer: tokenizer names, the checks before creation with their texts, analyzer.json
// exactly as written and as read (object, array, duplicates, unknown keys, damage), and the
// registry writing, reading and removing a full-text index's directory.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "index/fulltext_analyzer.hpp"
#include "index/manager_tests/fake_fulltext.hpp"
#include "index/index_manager.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
using A = FullTextAnalyzer;

// Checks the analyzer settings of full-text indexes, first as plain values and then on disk. The
// value tests cover the tokenizer name, the refusals before creation and the JSON text. The tests
// that touch files work below the current directory and clear their own folder first, so that
// leftovers of an earlier run cannot decide the result. The last one drives an IndexManager with
// the fake opener, which writes no files, so the analyzer.json it finds must come from the
// registry. The language lists are part of exact message comparisons, so their order and
// punctuation count.
const char* kStemmers = "arabic, danish, dutch, english, finnish, french, german, greek, hungarian, italian, norwegian, "
                        "portuguese, romanian, russian, spanish, swedish, tamil, turkish";
// Arabic, greek, romanian, tamil and turkish have a stemmer but are not in this list; the tests
// use greek for that case.
const char* kStopLists = "danish, dutch, english, finnish, french, german, hungarian, italian, norwegian, portuguese, "
                         "russian, spanish, swedish";

std::string slurp(const fs::path& p) {
    // Binary mode keeps line endings as they are, so the comparison is byte for byte. A file that
    // cannot be opened gives an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FullTextAnalyzer, TokenizerNames) {
    EXPECT_EQ(A{}.tokenizer_name(), "default");
    // The parts follow in a fixed order, language, stem, stop, fold, and a setting that is off
    // leaves its part out.
    EXPECT_EQ((A{"spanish", true, true, true}).tokenizer_name(), "vetch_spanish_stem_stop_fold");
    EXPECT_EQ((A{"english", false, false, false}).tokenizer_name(), "vetch_english");
    EXPECT_EQ((A{std::nullopt, false, false, true}).tokenizer_name(), "vetch_fold");
}

TEST(FullTextAnalyzer, ChecksBeforeCreationInOrderWithTheirTexts) {
    struct Case { A analyzer; std::string message; };
    // The first case lacks a language for both stemming and stopwords and expects the stemming
    // text, which pins the order of the checks. `Spanish` and ` spanish` show that names are
    // neither lowercased nor trimmed.
    const std::vector<Case> refused = {
        {{std::nullopt, true, true, false}, "full-text analyzer: stemming needs a language (e.g. language = \"spanish\")"},
        {{std::nullopt, false, true, false}, "full-text analyzer: stopwords need a language (e.g. language = \"spanish\")"},
        {{"Spanish", false, false, false}, std::string("full-text analyzer: unknown language `Spanish`; wendex knows ") + kStemmers},
        {{" spanish", true, false, false}, std::string("full-text analyzer: unknown language ` spanish`; wendex knows ") + kStemmers},
        {{"greek", false, true, false},
         std::string("full-text analyzer: wendex has no stop-word list for `greek` (it has ") + kStopLists + "); set stopwords = false"},
    };
    for (const Case& c : refused) {
        auto r = index::check_analyzer(c.analyzer);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().to_string(), "Index error: " + c.message);
    }
    // Folding alone needs no language, and greek passes once stopwords are off, so its refusal
    // above is due to the missing list and not to the language.
    for (const A& ok : {A{}, A{std::nullopt, false, false, true}, A{"greek", true, false, true}, A{"spanish", true, true, true}})
        EXPECT_TRUE(index::check_analyzer(ok)) << ok.tokenizer_name();
}

TEST(FullTextAnalyzer, JsonIsWrittenExactlyAndReadInEveryAcceptedForm) {
    EXPECT_EQ(index::analyzer_json(A{}),
              "{\n  \"language\": null,\n  \"stemming\": false,\n  \"stopwords\": false,\n  \"ascii_folding\": false\n}");
    const A spanish{"spanish", true, false, true};
    EXPECT_EQ(index::parse_analyzer(index::analyzer_json(spanish)), spanish);
    // Keys may come in any order, an unknown key is skipped together with its nested value, and
    // absent fields keep their defaults.
    EXPECT_EQ(index::parse_analyzer(R"({"stopwords": true, "extra": [1, {"x": 2}], "language": "danish"})"),
              (A{"danish", false, true, false}));
    EXPECT_EQ(index::parse_analyzer("{}"), A{});
    // The array form goes by position: language, stemming, stopwords, ascii_folding. Elements
    // missing at the end take their defaults, while a fifth element is refused below.
    EXPECT_EQ(index::parse_analyzer(R"(["english", true])"), (A{"english", true, false, false}));
    for (const char* bad : {R"({"stemming": true, "stemming": false})", R"({"stemming": 1})", R"({"language": 3})",
                            R"([null, false, false, false, false])", "\"x\"", "{", "{} x"})
        EXPECT_FALSE(index::parse_analyzer(bad)) << bad;
    // Both values are null, so nothing conflicts; the repeated key alone is the error.
    auto dup = index::parse_analyzer(R"({"language": null, "language": null})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("duplicate field `language`"), std::string::npos);
}

TEST(FullTextAnalyzer, FileReadTellsMissingFromUnreadableAndInvalid) {
    fs::path dir = fs::current_path() / "analyzer_file";
    fs::remove_all(dir);
    // The directory does not exist yet, and that reads as the default analyzer rather than as an
    // error.
    EXPECT_EQ(index::read_analyzer_file(dir), A{});
    ASSERT_TRUE(index::write_analyzer_file(dir, A{"french", true, true, false}));
    EXPECT_EQ(index::read_analyzer_file(dir), (A{"french", true, true, false}));
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next read.
    std::ofstream(dir / "analyzer.json") << "{\"stemming\": \"yes\"}";
    auto invalid = index::read_analyzer_file(dir);
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().to_string().starts_with("Index error: " + (dir / "analyzer.json").string() +
                                                        " is not a valid analyzer: "))
        << invalid.error().to_string();
    fs::remove(dir / "analyzer.json");
    // A directory under the file's name exists but cannot be read as a file. This gives a read
    // error without relying on permissions, which a privileged user would bypass.
    fs::create_directory(dir / "analyzer.json");
    auto unreadable = index::read_analyzer_file(dir);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().to_string().starts_with("Index error: Failed to read ")) << unreadable.error().to_string();
}

TEST(FullTextAnalyzer, RegistryWritesReadsAndRemovesTheIndexDirectory) {
    fs::path dir = fs::current_path() / "registry_fulltext";
    fs::remove_all(dir);
    FullTextOpener opener = fake_fulltext_opener();
    std::vector<Node> nodes = {{Uuid::new_v4(), "Doc", {{"text", PropertyValue::string("hola")}}, NodeKind::Individual}};
    // The lambda captures `nodes` by reference and ignores the label and the selection, so a node
    // added later reaches the next create_index call.
    PopulationSource source{[&](std::string_view, const PropertySelection&, const NodeBatchSink& sink) { return sink(nodes); },
                            [] { return DbResult<std::vector<Edge>>(std::vector<Edge>{}); }};
    IndexManager m(dir / "indexes", opener);
    auto refused = m.create_index("Doc", "text", IndexType::FullText, A{"greek", false, true, false}, source);
    ASSERT_FALSE(refused);
    // The analyzer is refused before anything is put on disk, so no directory is left to clean up.
    EXPECT_FALSE(fs::exists(dir / "indexes" / "fulltext_Doc_text"));

    const A spanish{"spanish", true, true, true};
    ASSERT_TRUE(m.create_index("Doc", "text", IndexType::FullText, spanish, source));
    EXPECT_EQ(slurp(dir / "indexes" / "fulltext_Doc_text" / "analyzer.json"), index::analyzer_json(spanish));
    // The name comes from label and property and not from the type, so a Hash index on the same
    // pair collides with the full-text one.
    auto again = m.create_index("Doc", "text", IndexType::Hash, std::nullopt, source);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              "Index error: Index Doc_text already exists; to change its analyzer, `drop index Doc_text` and create it "
              "again (the tokens on disk were produced by the current analyzer, so there is no in-place change)");

    // A non-string value refused at creation undoes it: nothing registered, no directory.
    nodes.push_back({Uuid::new_v4(), "Doc", {{"body", PropertyValue::integer(4)}}, NodeKind::Individual});
    // The first node has no `body`, so the integer 4 is the only value under that property and the
    // one that makes the creation fail.
    auto non_string = m.create_index("Doc", "body", IndexType::FullText, std::nullopt, source);
    ASSERT_FALSE(non_string);
    EXPECT_EQ(non_string.error().to_string(), "Index error: Full-text index only supports string values");
    EXPECT_FALSE(fs::exists(dir / "indexes" / "fulltext_Doc_body"));
    // Only Doc_text is left: neither the refused duplicate nor the undone creation added a record.
    EXPECT_EQ(m.list_metadata().size(), 1u);

    ASSERT_TRUE(m.drop_index("Doc_text"));
    EXPECT_FALSE(fs::exists(dir / "indexes" / "fulltext_Doc_text"));
    EXPECT_TRUE(m.list_metadata().empty());
}

}  // namespace
}  // namespace vetchdb
