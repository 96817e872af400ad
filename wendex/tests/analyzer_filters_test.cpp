// Token filters, analyzers, the tokenizer manager and the language analyzers.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "wendex/tests/tokenizer_test_util.hpp"
#include "wendex/tokenizer/ascii_folding_filter.hpp"
#include "wendex/tokenizer/language_analyzer.hpp"
#include "wendex/tokenizer/long_token_filter.hpp"
#include "wendex/tokenizer/lowercase_filter.hpp"
#include "wendex/tokenizer/simple_tokenizer.hpp"
#include "wendex/tokenizer/stemming_filter.hpp"
#include "wendex/tokenizer/stop_word_filter.hpp"
#include "wendex/tokenizer/stop_words.hpp"
#include "wendex/tokenizer/tokenizer_manager.hpp"
#include "wendex/tokenizer/unicode.hpp"
#include "wendex/tokenizer/whitespace_tokenizer.hpp"

namespace wendex::tokenizer {
namespace {

// Checks filters and analyzers by comparing whole token lists, with byte offsets, positions and
// text, for short inputs. Further tests cover what lies behind them: lower-casing against ICU, the
// stop-word lists, the errors of build_language_analyzer and the map shared by manager copies.
// This helper and analyzer_for turn options or a name into a ready analyzer, which the tests pass
// to collect. Two tests use several threads, and the last sends pseudo-random bytes through the
// full chain of each language. The helper unwraps the result even after a failed expectation, so
// pass it only options that must build.
TextAnalyzer language_analyzer(std::optional<std::string> language, bool stem, bool stop, bool fold) {
    auto built = build_language_analyzer({std::move(language), stem, stop, fold});
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
    return std::move(built).value();
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// One length on each side of the default chain's limit: 39 bytes are kept and 40 are dropped.
// Different letters show which of the two words survived.
const std::string k39(39, 'a');
const std::string k40(40, 'b');

struct AnalyzerCase {
    std::string analyzer;  // a manager name, or "lang:<language>/<s><p><f>" for a language analyzer
    std::string text;
    std::vector<Token> expected;
};

// In the flags, s turns on stemming, p stop words and f folding; their order does not matter. A
// name with the prefix must also contain a slash.
TextAnalyzer analyzer_for(const std::string& name) {
    if (name.starts_with("lang:")) {
        const auto slash = name.find('/');
        std::optional<std::string> language;
        // The prefix has five characters, so a slash at index 5 means that no language is given,
        // as in "lang:/". In "lang:french/pf" the slash is at 11, and the 6 characters from index
        // 5 are taken.
        if (slash > 5) language = name.substr(5, slash - 5);
        const std::string flags = name.substr(slash + 1);
        return language_analyzer(language, flags.find('s') != std::string::npos,
                                 flags.find('p') != std::string::npos, flags.find('f') != std::string::npos);
    }
    auto analyzer = TokenizerManager::make_default().get(name);
    EXPECT_TRUE(analyzer.has_value()) << name;
    return std::move(analyzer).value();
}

TEST(AnalyzerTest, TableOverAllAnalyzers) {
    // A capital sigma at the end of a word becomes the ordinary small sigma, not the final form,
    // because lower-casing looks at one character at a time. The en_stem rows keep "the", since
    // that analyzer removes no stop words.
    const std::vector<AnalyzerCase> cases = {
        {"default", "Hello WORLD", {tok(0, 5, 0, "hello"), tok(6, 11, 1, "world")}},
        {"default", k39 + " " + k40 + " next",
         {tok(0, 39, 0, k39), tok(81, 85, 2, "next")}},
        // 20 Cyrillic letters are 40 bytes: dropped; 19 are 38 bytes: kept.
        {"default", repeat("\xD0\x96", 20) + " " + repeat("\xD0\x96", 19),
         {tok(41, 79, 1, repeat("\xD0\xB6", 19))}},
        {"default", "\xC4\xB0", {tok(0, 2, 0, "i\xCC\x87")}},                      // İ
        {"default", "\xCE\xA3\xCE\x91\xCE\xA3", {tok(0, 6, 0, "\xCF\x83\xCE\xB1\xCF\x83")}},  // ΣΑΣ
        {"default", "\xC3\x9F", {tok(0, 2, 0, "\xC3\x9F")}},                       // ß stays
        {"default", "Caf\xC3\x89", {tok(0, 5, 0, "caf\xC3\xA9")}},                 // CafÉ
        {"en_stem", "running", {tok(0, 7, 0, "run")}},
        {"en_stem", "The Runners ran", {tok(0, 3, 0, "the"), tok(4, 11, 1, "runner"), tok(12, 15, 2, "ran")}},
        {"raw", "Hello WORLD", {tok(0, 11, 0, "Hello WORLD")}},
        {"whitespace", "Hello  WORLD!", {tok(0, 5, 0, "Hello"), tok(7, 13, 1, "WORLD!")}},
        {"lang:english/spf", "The caf\xC3\xA9 is running", {tok(4, 9, 1, "cafe"), tok(13, 20, 3, "run")}},
        {"lang:english/spf", k39 + " " + k40 + " the end", {tok(0, 39, 0, k39), tok(85, 88, 3, "end")}},
        // Stop words are matched before folding: "à" is a french stop word, "a" is not.
        {"lang:french/pf", "\xC3\xA0 A", {tok(3, 4, 1, "a")}},
        // Stemming sees folded text.
        {"lang:english/sf", "R\xC3\xBCnning", {tok(0, 8, 0, "run")}},
        {"lang:/", "Hello WORLD", {tok(0, 5, 0, "hello"), tok(6, 11, 1, "world")}},
        {"lang:turkish/s", "kitaplar", {tok(0, 8, 0, "kitap")}},
        {"lang:russian/sp", "\xD0\x9E\xD0\xBD \xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB8",  // "Он книги"
         {tok(5, 15, 1, "\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3")}},
        {"lang:german/f", "Stra\xC3\x9F" "e \xC3\x86ther", {tok(0, 7, 0, "strasse"), tok(8, 14, 1, "aether")}},
    };
    for (const auto& c : cases) {
        TextAnalyzer analyzer = analyzer_for(c.analyzer);
        EXPECT_EQ(collect(analyzer, c.text), c.expected) << c.analyzer << " on '" << c.text << "'";
    }
}

// Without options, build_language_analyzer must give the same tokens as the registered "default",
// including the length limit and letters that only folding would change.
TEST(AnalyzerTest, NoOptionAnalyzerMatchesDefaultOnMixedText) {
    const std::string text =
        "Ünïcödé ΣΑΣ İstanbul foo_bar-BAZ 2024 \xE6\x97\xA5\xE6\x9C\xAC " + k39 + " " + k40 + " ß ǅ end";
    TextAnalyzer plain = language_analyzer(std::nullopt, false, false, false);
    TextAnalyzer standard = *TokenizerManager::make_default().get("default");
    EXPECT_EQ(collect(plain, text), collect(standard, text));
    // A fixed count keeps the comparison above from passing on two lists that are equally wrong or
    // empty.
    EXPECT_EQ(collect(plain, text).size(), 12u);  // the 40-byte word is dropped
}

// The same five filters are chained once with filter and once with filter_dynamic, and both must
// match the English analyzer with all options on. This pins the order of its steps: length limit,
// lower-casing, stop words, folding, stemming.
TEST(AnalyzerTest, StaticAndDynamicCompositionAgree) {
    StopWordFilter stop = *StopWordFilter::for_language(Language::English);
    auto fixed = TextAnalyzer::builder(SimpleTokenizer{})
                     .filter(LongTokenFilter(40))
                     .filter(LowercaseFilter{})
                     .filter(stop)
                     .filter(AsciiFoldingFilter{})
                     .filter(StemmingFilter(Language::English))
                     .build();
    auto runtime = TextAnalyzer::builder(SimpleTokenizer{})
                       .filter_dynamic(LongTokenFilter(40))
                       .filter_dynamic(LowercaseFilter{})
                       .filter_dynamic(stop)
                       .filter_dynamic(AsciiFoldingFilter{})
                       .filter_dynamic(StemmingFilter(Language::English))
                       .build();
    auto language = language_analyzer("english", true, true, true);
    // The text gives each step something to do: an overlong word, capitals, stop words, an
    // accented letter, a ligature and a plural.
    const std::string text = "The quick brown foxes were JUMPING over the lazy dogs' caf\xC3\xA9s, " + k40 +
                             " and ﬁnally ran into the Ærodrome";
    const auto expected = collect(fixed, text);
    EXPECT_EQ(collect(runtime, text), expected);
    EXPECT_EQ(collect(language, text), expected);
    EXPECT_GT(expected.size(), 10u);
}

// The two streams advance in turn, so a token buffer shared between an analyzer and its copy would
// show up as text from the other stream. Stems need not be words: "Horses" becomes "hors".
TEST(AnalyzerTest, CopiesAreIndependentAndStreamsReuseBuffers) {
    TextAnalyzer a = language_analyzer("english", true, true, true);
    TextAnalyzer b = a;
    auto sa = a.token_stream("Running Horses");
    auto sb = b.token_stream("Jumping Dogs");
    ASSERT_TRUE(sa.advance());
    ASSERT_TRUE(sb.advance());
    EXPECT_EQ(sa.token().text, "run");
    EXPECT_EQ(sb.token().text, "jump");
    ASSERT_TRUE(sa.advance());
    ASSERT_TRUE(sb.advance());
    EXPECT_EQ(sa.token().text, "hors");
    EXPECT_EQ(sb.token().text, "dog");
    EXPECT_FALSE(sa.advance());
}

TEST(AnalyzerTest, CopiesRunConcurrentlyOnSeparateThreads) {
    TextAnalyzer prototype = language_analyzer("english", true, true, true);
    const std::string text = "The café is running and the Horses are Jumping over the fences";
    const auto expected = collect(prototype, text);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread gets its own copy of the analyzer, and mutable makes that copy modifiable in
        // the lambda. The other captures are references: text and expected are only read, and
        // mismatches is atomic.
        threads.emplace_back([&, copy = prototype]() mutable {
            for (int i = 0; i < 300; ++i) {
                // Threads only count differences; the one expectation runs after they have
                // finished.
                if (collect(copy, text) != expected) mismatches.fetch_add(1);
            }
        });
    }
    // Joining must come before the locals that the lambdas refer to go away, and destroying a
    // joinable std::thread would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// The stop-word filter runs first and sees the original case, so "the" is removed while "The"
// passes and is lower-cased afterwards. It keeps position 1, which shows that the first word was
// dropped and not the second.
TEST(FilterTest, StopWordFilterBeforeLowercasingIsCaseSensitive) {
    auto analyzer = TextAnalyzer::builder(SimpleTokenizer{})
                        .filter(*StopWordFilter::for_language(Language::English))
                        .filter(LowercaseFilter{})
                        .build();
    EXPECT_EQ(collect(analyzer, "the The"), std::vector<Token>{tok(4, 7, 1, "the")});
}

TEST(FilterTest, EmptyStopWordSetPassesEverything) {
    auto analyzer = TextAnalyzer::builder(WhitespaceTokenizer{})
                        .filter(StopWordFilter(std::span<const std::string_view>{}))
                        .build();
    EXPECT_EQ(collect(analyzer, "a the b"),
              (std::vector<Token>{tok(0, 1, 0, "a"), tok(2, 5, 1, "the"), tok(6, 7, 2, "b")}));
}

// The limit itself is excluded: "abcd" has exactly 4 bytes and is dropped too. "xyz" starts at 4 +
// 5 + 7 = 16 and has position 3, after two gaps.
TEST(FilterTest, LongTokenFilterCountsBytesAndKeepsPositions) {
    auto analyzer = TextAnalyzer::builder(WhitespaceTokenizer{}).filter(LongTokenFilter(4)).build();
    // "ééé" is 6 bytes (3 characters): dropped.
    EXPECT_EQ(collect(analyzer, "abc abcd \xC3\xA9\xC3\xA9\xC3\xA9 xyz"),
              (std::vector<Token>{tok(0, 3, 0, "abc"), tok(16, 19, 3, "xyz")}));
}

// The input is a capital E with acute, then the byte FF and a lone UTF-8 lead byte. The letter is
// lower-cased and folded to "e", while the other two bytes are copied as they are. The token has 3
// bytes, but its offsets still span the 4 bytes of input.
TEST(FilterTest, RewritingFiltersPassInvalidBytesThrough) {
    auto analyzer = TextAnalyzer::builder(WhitespaceTokenizer{})
                        .filter(LowercaseFilter{})
                        .filter(AsciiFoldingFilter{})
                        .build();
    EXPECT_EQ(collect(analyzer, "\xC3\x89\xFF\xC3"), std::vector<Token>{tok(0, 4, 0, "e\xFF\xC3")});
}

// Our per-character lower-casing agrees with ICU's full lower-casing of each character alone.
TEST(LowercaseTest, EveryCharacterMatchesIcuFullLowercase) {
    int mismatches = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string ours;
        std::string utf8;
        unicode::append_utf8(utf8, c);
        const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
        unicode::append_lowercase(ours, unicode::decode_utf8(p, p + utf8.size()), utf8.data());

        // A character above U+FFFF takes two UTF-16 units.
        UChar src[2];
        int32_t src_len = 0;
        U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
        UChar dest[8];
        UErrorCode status = U_ZERO_ERROR;
        // Each character is lowered alone because ICU looks at the neighbours of a capital sigma:
        // with a letter before it and none after, it would give the final form, which the
        // per-character code does not produce.
        const int32_t n = u_strToLower(dest, 8, src, src_len, "", &status);
        ASSERT_TRUE(U_SUCCESS(status));
        std::string theirs;
        // U16_NEXT moves i past one or two units, so the loop header has no step.
        for (int32_t i = 0; i < n;) {
            UChar32 d;
            U16_NEXT(dest, i, n, d);
            unicode::append_utf8(theirs, static_cast<char32_t>(d));
        }
        // The counter rises only on a difference, and only the first four are printed, so a broad
        // failure does not flood the output.
        if (ours != theirs && ++mismatches < 5) ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c);
    }
    EXPECT_EQ(mismatches, 0);
}

// The entries column counts the list as stored, and distinct counts the set built from it. They
// differ for Finnish, 234 against 229, and Hungarian, 199 against 198, whose lists repeat words.
TEST(StopWordsTest, ListSizesAndDistinctWords) {
    struct Expect {
        Language language;
        std::size_t entries;
        std::size_t distinct;
    };
    const std::vector<Expect> expected = {
        {Language::Danish, 94, 94},      {Language::Dutch, 101, 101},     {Language::English, 33, 33},
        {Language::Finnish, 234, 229},   {Language::French, 154, 154},    {Language::German, 231, 231},
        {Language::Hungarian, 199, 198}, {Language::Italian, 279, 279},   {Language::Norwegian, 172, 172},
        {Language::Portuguese, 203, 203}, {Language::Russian, 159, 159},  {Language::Spanish, 308, 308},
        {Language::Swedish, 114, 114},
    };
    // Remembers the languages of the table so that the loop below can require the others to have
    // no list. A list added without a row here makes the test fail.
    std::set<Language> with_list;
    for (const auto& e : expected) {
        const auto list = stop_words(e.language);
        ASSERT_TRUE(list.has_value()) << language_name(e.language);
        EXPECT_EQ(list->size(), e.entries) << language_name(e.language);
        EXPECT_EQ(StopWordFilter::for_language(e.language)->words().size(), e.distinct)
            << language_name(e.language);
        with_list.insert(e.language);
    }
    for (Language language : kAllLanguages) {
        if (!with_list.contains(language)) {
            EXPECT_FALSE(stop_words(language)) << language_name(language);
        }
    }
    // Would also catch a language entered twice in the table, since the set keeps it once.
    EXPECT_EQ(with_list.size(), 13u);
    // First and last words pin the stored order.
    EXPECT_EQ(stop_words(Language::English)->front(), "a");
    EXPECT_EQ(stop_words(Language::English)->back(), "with");
    EXPECT_EQ(stop_words(Language::Swedish)->back(), "vilkas");
    EXPECT_EQ(stop_words(Language::Russian)->front(), "\xD0\xB8");
    EXPECT_EQ(stop_words(Language::French)->back(), "soi");
}

TEST(LanguageAnalyzerTest, EveryLanguageBuildsAndStems) {
    for (Language language : kAllLanguages) {
        const std::string name(language_name(language));
        const bool has_list = stop_words(language).has_value();
        // Stop words are requested only where a list exists, because the build fails without one.
        auto built = build_language_analyzer({name, true, has_list, true});
        ASSERT_TRUE(built.has_value()) << name << ": " << built.error().message;
        EXPECT_EQ(parse_language(name), language);
    }
    // Each language's stemmer is its own algorithm.
    EXPECT_EQ(collect(*build_language_analyzer({"french", true, false, false}), "continuellement")[0].text,
              "continuel");
    EXPECT_EQ(collect(*build_language_analyzer({"german", true, false, false}), "katzen")[0].text, "katz");
}

// Several rows break more than one rule, and the message shows which check comes first: the
// language name, then stop words, then stemming. An unknown name fails even with all options off,
// and names are case-sensitive, so "English" is unknown.
TEST(LanguageAnalyzerTest, ConstructionErrorsInStepOrder) {
    struct Case {
        const char* language;  // nullptr: no language
        bool stemming;
        bool stopwords;
        bool ascii_folding;
        const char* message;
    };
    const Case cases[] = {
        {"klingon", true, true, true, "full-text analyzer: unknown language `klingon`"},
        {"English", false, false, false, "full-text analyzer: unknown language `English`"},
        {nullptr, true, true, false, "full-text analyzer: stopwords need a language"},
        {nullptr, false, true, true, "full-text analyzer: stopwords need a language"},
        {"turkish", false, true, false, "full-text analyzer: wendex has no stop-word list for `turkish`"},
        {"greek", true, true, true, "full-text analyzer: wendex has no stop-word list for `greek`"},
        {nullptr, true, false, true, "full-text analyzer: stemming needs a language"},
    };
    for (const auto& c : cases) {
        LanguageAnalyzerOptions options;
        // A null entry leaves the language unset, since a std::string must not be built from a
        // null pointer.
        if (c.language) options.language = c.language;
        options.stemming = c.stemming;
        options.stopwords = c.stopwords;
        options.ascii_folding = c.ascii_folding;
        auto built = build_language_analyzer(options);
        ASSERT_FALSE(built.has_value()) << c.message;
        EXPECT_EQ(built.error().message, c.message);
    }
    // The counterparts of failing rows: Turkish can be stemmed without stop words, and folding
    // alone needs no language.
    EXPECT_TRUE(build_language_analyzer({"turkish", true, false, false}).has_value());
    EXPECT_TRUE(build_language_analyzer({std::nullopt, false, false, true}).has_value());
}

TEST(TokenizerManagerTest, DefaultsRegisterReplaceAndShare) {
    TokenizerManager manager = TokenizerManager::make_default();
    for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
        EXPECT_TRUE(manager.get(name).has_value()) << name;
    }
    // Names must match exactly, including case.
    EXPECT_FALSE(manager.get("Default").has_value());
    EXPECT_FALSE(manager.get("vetch_english_stem_stop_fold").has_value());

    TokenizerManager shared = manager;  // copies share one map
    // Registering an existing name replaces its analyzer. The lookup through manager then returns
    // tokens that keep their capitals, which shows both the replacement and the sharing.
    shared.register_analyzer("default", WhitespaceTokenizer{});
    auto replaced = manager.get("default");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(collect(*replaced, "Hello WORLD"), (std::vector<Token>{tok(0, 5, 0, "Hello"), tok(6, 11, 1, "WORLD")}));

    shared.register_analyzer("vetch_english_stem_stop_fold", language_analyzer("english", true, true, true));
    auto registered = manager.get("vetch_english_stem_stop_fold");
    ASSERT_TRUE(registered);
    // The accented letter takes two bytes, so the second word spans 4 to 9 and "running" 13 to 20.
    // Positions 1 and 3 show that both stop words were removed.
    EXPECT_EQ(collect(*registered, "The café is running"),
              (std::vector<Token>{tok(4, 9, 1, "cafe"), tok(13, 20, 3, "run")}));

    // A fresh manager has its own map.
    EXPECT_FALSE(TokenizerManager::make_default().get("vetch_english_stem_stop_fold").has_value());
}

TEST(TokenizerManagerTest, ConcurrentGetAndRegister) {
    TokenizerManager manager = TokenizerManager::make_default();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Thread 0 keeps replacing "extra" while the other three look up and run "en_stem". Their
        // lookup of "extra" ignores the result, because it may come before the first registration.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) {
                    manager.register_analyzer("extra", TextAnalyzer(SimpleTokenizer{}));
                } else {
                    auto analyzer = manager.get("en_stem");
                    // An absent analyzer is tested first, so it counts as a failure and is not
                    // dereferenced.
                    if (!analyzer || collect(*analyzer, "running")[0].text != "run") failures.fetch_add(1);
                    (void)manager.get("extra");
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace wendex::tokenizer

namespace wendex::tokenizer {
namespace {

// Arbitrary bytes through every filter: no crash, offsets untouched, positions still growing.
TEST(AnalyzerRobustnessTest, RandomBytesThroughTheFullChain) {
    // A fixed start value gives the same inputs on every run, so a failure can be repeated. It
    // must not be zero, because shifts and XOR would then yield zero forever.
    std::uint64_t state = 0x13198A2E03707344ULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Built once and reused for all rounds, so state left over from one text could show up in the
    // next.
    std::vector<TextAnalyzer> analyzers;
    for (Language language : kAllLanguages) {
        analyzers.push_back(*build_language_analyzer(
            {std::string(language_name(language)), true, stop_words(language).has_value(), true}));
    }
    for (int round = 0; round < 300; ++round) {
        std::string text;
        // Lengths run from 0 to 63, so empty texts are possible too.
        const std::size_t n = next() % 64;
        for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(next() & 0xFF));
        for (TextAnalyzer& analyzer : analyzers) {
            std::size_t last_position = 0;
            bool first = true;
            for (const Token& t : collect(analyzer, text)) {
                ASSERT_LE(t.offset_to, text.size());
                // Strictly less, so a token with an empty source range fails.
                ASSERT_LT(t.offset_from, t.offset_to);
                // The first token has nothing to be compared with, and its position may be above
                // zero when earlier words were dropped. After it, positions may skip numbers but
                // not repeat them.
                if (!first) {
                    ASSERT_GT(t.position, last_position);
                }
                last_position = t.position;
                first = false;
            }
        }
    }
}

}  // namespace
}  // namespace wendex::tokenizer
