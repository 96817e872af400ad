// The full-text index over wendex: analysis through the index's analyzer (Spanish stemming, stop
// words, folding), replacement and removal of a node's document, staged changes made visible by
// one commit, reads that wait for the commits of finished changes, a failed background commit
// reported by the next finish, a drop with commits pending, the 1000-hit limit, the error
// texts, reopening a directory, the writer lock against a second open in this process and in
// another one, and an analyzer that no longer matches the index on disk.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "index/fulltext_index.hpp"
#include "index/manager_tests/wendex_commits.hpp"

namespace vetchdb {
namespace {

namespace fs = std::filesystem;
using PV = PropertyValue;

constexpr const char* kChildEnv = "VETCH_FULLTEXT_LOCK_CHILD";

std::unique_ptr<FullTextIndex> open_index(const std::optional<fs::path>& dir, const FullTextAnalyzer& analyzer = {}) {
    auto opened = FullTextIndex::open_or_create(dir, analyzer);
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? std::move(*opened) : nullptr;
}

ScoredList search(const FullTextIndex& index, std::string text) {
    auto hits = index.lookup_scored(IndexQuery::full_text(std::move(text)));
    EXPECT_TRUE(hits) << hits.error().to_string();
    return hits.value_or(ScoredList{});
}

IdList ids_of(const ScoredList& hits) {
    IdList out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
}

// A fresh directory of this test under the system's temporary directory (never the working one),
// removed with anything beside it named after it when the test ends.
struct ScratchDir {
    fs::path path = fs::temp_directory_path() / (std::string("vetch-fulltext-") + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ScratchDir() { fs::remove_all(path); }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
        fs::remove_all(path.string() + "_target", ignored);
    }
};

TEST(FullTextIndex, SpanishStemStopFoldFindsInflectedFormsAndAnUpdateHidesTheOldText) {
    auto index = open_index(std::nullopt, FullTextAnalyzer{"spanish", true, true, true});
    ASSERT_TRUE(index);
    const Uuid kids = Uuid::new_v4(), cat = Uuid::new_v4();
    ASSERT_TRUE(index->insert(PV::string("Los niños corrían por los parques"), kids));
    ASSERT_TRUE(index->insert(PV::string("Un gato duerme en la canción"), cat));
    struct Case {
        const char* query;
        IdList expected;
    };
    const Case cases[] = {
        {"niño", {kids}},        // plural and accent folded to the same stem
        {"NINOS", {kids}},       // lower-cased and stemmed
        {"canciones", {cat}},    // plural stemmed, accent folded
        {"parque", {kids}},
        {"gatos", {cat}},
        {"cancion", {cat}},      // the accent folded away at indexing and at search
        {"los", {}},             // a stop word is never indexed
        {"perro", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids_of(search(*index, c.query)), c.expected) << c.query;

    ASSERT_TRUE(index->insert(PV::string("Los perros ladran"), kids));
    EXPECT_EQ(ids_of(search(*index, "parques")), IdList{});
    EXPECT_EQ(ids_of(search(*index, "perro")), IdList{kids});
    EXPECT_EQ(index->len(), 2u);

    // Remove ignores the value; remove and clear of what is not there succeed.
    ASSERT_TRUE(index->remove(PV::integer(7), kids));
    EXPECT_EQ(ids_of(search(*index, "perro")), IdList{});
    ASSERT_TRUE(index->remove(PV::string("x"), Uuid::new_v4()));
    EXPECT_EQ(index->len(), 1u);
    ASSERT_TRUE(index->clear());
    EXPECT_EQ(index->len(), 0u);
    ASSERT_TRUE(index->clear());
    EXPECT_EQ(ids_of(search(*index, "gato")), IdList{});
}

TEST(FullTextIndex, StagedChangesShowTogetherAtOneCommitAndEqualTheChangesOneByOne) {
    auto staged = open_index(std::nullopt);
    auto direct = open_index(std::nullopt);
    ASSERT_TRUE(staged && direct);
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4();
    ASSERT_TRUE(staged->insert(PV::string("alpha kept"), c));
    ASSERT_TRUE(direct->insert(PV::string("alpha kept"), c));
    struct Change {
        bool insert;
        Uuid node;
        PV value;
    };
    // Replacements, removals and re-additions of one node inside one run, and a refused value.
    const Change run[] = {
        {true, a, PV::string("alpha one")}, {true, b, PV::string("beta two")},  {true, a, PV::string("gamma three")},
        {false, b, PV::string("unrelated")}, {true, b, PV::string("delta four")}, {false, c, PV::null()},
        {true, c, PV::integer(5)},           {true, c, PV::string("alpha back")}, {false, a, PV::string("x")},
        {true, a, PV::string("epsilon")},
    };
    base::log::CaptureSink capture;
    for (const Change& change : run) {
        auto one = change.insert ? direct->insert(change.value.clone(), change.node) : direct->remove(change.value, change.node);
        auto held = change.insert ? staged->stage_insert(change.value.clone(), change.node)
                                  : staged->stage_remove(change.value, change.node);
        ASSERT_EQ(one.has_value(), held.has_value());
    }
    capture.clear();
    EXPECT_EQ(ids_of(search(*staged, "alpha")), IdList{c}) << "nothing staged shows before the finish";
    EXPECT_EQ(staged->len(), 1u);
    ASSERT_TRUE(staged->finish_staged());
    EXPECT_EQ(staged->len(), 3u) << "a read waits for the commit of every finished change";
    EXPECT_EQ(wendex_commits(capture), 1u);
    ASSERT_TRUE(staged->finish_staged());
    EXPECT_EQ(staged->len(), 3u);
    EXPECT_EQ(wendex_commits(capture), 1u) << "a finish with nothing staged commits nothing";

    for (const char* query : {"alpha", "beta", "gamma", "delta", "epsilon", "back", "kept", "one two three four"}) {
        IdList want = ids_of(search(*direct, query)), got = ids_of(search(*staged, query));
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << query;
    }
    EXPECT_EQ(staged->len(), direct->len());
    EXPECT_EQ(staged->len(), 3u);
}

// A node new to the index is added without a delete of its id: its commit looks nothing up in
// any segment, however many there are; a replacement looks its id up in every segment.
TEST(FullTextIndex, ANewNodesDocumentIsAddedWithoutLookingItsIdUpAndAReplacementLooksInEverySegment) {
    auto index = open_index(std::nullopt);
    ASSERT_TRUE(index);
    IdList nodes;
    for (int i = 0; i < 6; ++i) {
        nodes.push_back(Uuid::new_v4());
        ASSERT_TRUE(index->stage_insert_new(PV::string("word" + std::to_string(i) + " shared"), nodes.back()));
        ASSERT_TRUE(index->finish_staged());
    }
    EXPECT_EQ(index->delete_lookups(), 0u);
    EXPECT_FALSE(index->stage_insert_new(PV::integer(1), Uuid::new_v4())) << "refused as stage_insert refuses it";
    EXPECT_EQ(index->len(), 6u);

    ASSERT_TRUE(index->stage_insert(PV::string("replaced shared"), nodes[2]));
    ASSERT_TRUE(index->finish_staged());
    EXPECT_GE(index->delete_lookups(), 1u) << "an update looks the node's id up";
    EXPECT_LE(index->delete_lookups(), 7u) << "once per segment at most";
    const std::uint64_t after_update = index->delete_lookups();
    ASSERT_TRUE(index->remove(PV::null(), nodes[4]));
    EXPECT_GT(index->delete_lookups(), after_update);

    EXPECT_EQ(ids_of(search(*index, "word2")), IdList{});
    EXPECT_EQ(ids_of(search(*index, "replaced")), IdList{nodes[2]});
    EXPECT_EQ(ids_of(search(*index, "word4")), IdList{});
    IdList shared = ids_of(search(*index, "shared"));
    std::sort(shared.begin(), shared.end());
    IdList want = {nodes[0], nodes[1], nodes[2], nodes[3], nodes[5]};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(shared, want) << "one document per node";
    EXPECT_EQ(index->len(), 5u);
}

TEST(FullTextIndex, OfMoreMatchesTheBestThousandReturnAndABlankQueryFindsNothing) {
    auto index = open_index(std::nullopt);
    ASSERT_TRUE(index);
    // Every text has 40 words, "apple" among them 1 to 30 times: more occurrences score higher.
    std::map<Uuid, int> counts;
    ASSERT_TRUE(index->refill_begin());
    for (int i = 0; i < 1500; ++i) {
        const int tf = i % 30 + 1;
        std::string text;
        for (int k = 0; k < 40; ++k) text += k < tf ? "apple " : "filler ";
        Uuid id = Uuid::new_v4();
        counts[id] = tf;
        ASSERT_TRUE(index->refill_add(PV::string(text), id));
    }
    EXPECT_EQ(index->len(), 0u);  // nothing shows before the fill ends
    ASSERT_TRUE(index->finish_staged());
    EXPECT_EQ(index->len(), 1500u);

    ScoredList hits = search(*index, "apple");
    ASSERT_EQ(hits.size(), FullTextIndex::kSearchLimit);
    int fewest_returned = 30;
    std::map<Uuid, int> left = counts;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        ASSERT_TRUE(hits[i].score);
        if (i > 0) {
            EXPECT_GE(*hits[i - 1].score, *hits[i].score);
        }
        ASSERT_TRUE(left.contains(hits[i].id));
        fewest_returned = std::min(fewest_returned, left[hits[i].id]);
        left.erase(hits[i].id);
    }
    for (const auto& [id, tf] : left) ASSERT_LE(tf, fewest_returned) << "a better match was left out";
    auto plain = index->lookup(IndexQuery::full_text("apple"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, ids_of(hits));

    for (const char* blank : {"", "   ", " \t\r\n "}) EXPECT_EQ(search(*index, blank), ScoredList{}) << '"' << blank << '"';
}

TEST(FullTextIndex, RefusalsAndFailuresCarryTheirTexts) {
    auto index = open_index(std::nullopt);
    ASSERT_TRUE(index);
    const Uuid id = Uuid::new_v4();
    ASSERT_TRUE(index->insert(PV::string("kept words"), id));
    for (PV bad : {PV::integer(5), PV::null(), PV::list({PV::string("kept")})}) {
        auto refused = index->insert(bad, id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "Index error: Full-text index only supports string values");
    }
    EXPECT_EQ(ids_of(search(*index, "kept")), IdList{id});  // the old document stays

    for (const char* text : {"\"unbalanced quote", "(open bracket"}) {
        auto failed = index->lookup(IndexQuery::full_text(text));
        ASSERT_FALSE(failed) << text;
        EXPECT_TRUE(failed.error().to_string().starts_with("Index error: Failed to parse query: ")) << failed.error().to_string();
    }
    for (const IndexQuery& q : {IndexQuery::equals(PV::string("kept")), IndexQuery::range(PV::string("a"), PV::string("z"))}) {
        auto refused = index->lookup_scored(q);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "Index error: Full-text index only supports full-text queries");
    }
}

TEST(FullTextIndex, PhrasesNeedAdjacentWordsAndTokensOfFortyBytesAreDropped) {
    auto index = open_index(std::nullopt);
    ASSERT_TRUE(index);
    std::string forty, thirty_nine = "a";
    for (int i = 0; i < 20; ++i) forty += "\u00e9";  // 20 two-byte letters
    for (int i = 0; i < 19; ++i) thirty_nine += "\u00e9";
    const Uuid adjacent = Uuid::new_v4(), apart = Uuid::new_v4(), longs = Uuid::new_v4();
    ASSERT_TRUE(index->insert(PV::string("the red fox runs"), adjacent));
    ASSERT_TRUE(index->insert(PV::string("a fox that is red"), apart));
    ASSERT_TRUE(index->insert(PV::string(forty + " " + thirty_nine), longs));
    EXPECT_EQ(ids_of(search(*index, "\"red fox\"")), IdList{adjacent});
    EXPECT_EQ(search(*index, "red fox").size(), 2u);
    EXPECT_EQ(ids_of(search(*index, thirty_nine)), IdList{longs});
    EXPECT_EQ(ids_of(search(*index, forty)), IdList{});
}

// The other process of the lock test: opens the directory in the environment and exits 0 when
// the open failed on the writer lock, 1 when it opened, 2 on any other failure.
TEST(FullTextIndexChild, OpensTheDirectoryOfItsParent) {
    const char* dir = std::getenv(kChildEnv);
    if (!dir) GTEST_SKIP() << "runs only as the child of the lock test";
    auto opened = FullTextIndex::open_or_create(fs::path(dir), FullTextAnalyzer{});
    if (opened) std::_Exit(1);
    const std::string text = opened.error().to_string();
    std::_Exit(text.starts_with("Index error: Failed to create writer: ") &&
                       text.find("Failed to acquire index lock") != std::string::npos
                   ? 0
                   : 2);
}

TEST(FullTextIndex, ReopenGivesTheSameHitsAndASecondOpenFailsOnTheWriterLock) {
    const ScratchDir scratch;
    const fs::path& dir = scratch.path;
    ScoredList before;
    {
        auto index = open_index(dir);
        ASSERT_TRUE(index);
        for (const char* text : {"red fox", "red red hen", "blue fox jumps"})
            ASSERT_TRUE(index->insert(PV::string(text), Uuid::new_v4()));
        before = search(*index, "red fox");
        ASSERT_EQ(before.size(), 3u);

        auto second = FullTextIndex::open_or_create(dir, FullTextAnalyzer{});
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().to_string().starts_with("Index error: Failed to create writer: ")) << second.error().to_string();
        EXPECT_NE(second.error().to_string().find("Failed to acquire index lock"), std::string::npos);

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv(kChildEnv, dir.c_str(), 1);
            std::string self = fs::read_symlink("/proc/self/exe").string();
            ::execl(self.c_str(), self.c_str(), "--gtest_filter=FullTextIndexChild.OpensTheDirectoryOfItsParent", nullptr);
            std::_Exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child opened the locked directory; 2: it failed otherwise";
    }
    auto reopened = open_index(dir);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(search(*reopened, "red fox"), before);
    EXPECT_EQ(reopened->len(), 3u);
}

TEST(FullTextIndex, AnotherAnalyzerThanTheIndexWasMadeWithFailsTheOpen) {
    const ScratchDir scratch;
    const fs::path& dir = scratch.path;
    ASSERT_TRUE(open_index(dir, FullTextAnalyzer{"english", true, false, false}));
    auto opened = FullTextIndex::open_or_create(dir, FullTextAnalyzer{"spanish", true, false, false});
    ASSERT_FALSE(opened);
    const std::string text = opened.error().to_string();
    EXPECT_TRUE(text.starts_with("Index error: Failed to open or create index: ")) << text;
    EXPECT_NE(text.find("An index exists but the schema does not match."), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("If the analyzer changed, drop the index and create it again: the tokens on disk were "
                               "produced by the previous analyzer"))
        << text;
}

TEST(FullTextIndex, ASymbolicLinkInPlaceOfTheDirectoryIsRefused) {
    const ScratchDir scratch;
    const fs::path& dir = scratch.path;
    const fs::path target = dir.string() + "_target";
    fs::remove_all(target);
    fs::create_directories(target);
    fs::create_directory_symlink(target, dir);
    auto opened = FullTextIndex::open_or_create(dir, FullTextAnalyzer{});
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().to_string().starts_with("Index error: Failed to open index directory: "));
    EXPECT_TRUE(fs::is_empty(target));
}

// A text of some megabytes of words that do not compress: its segment is too large to be held in
// memory until written behind, so its commit writes to the folder at once.
std::string large_text() {
    std::string large = "lost words";
    std::uint64_t state = 7;
    while (large.size() < 3'000'000) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        large += " " + std::to_string(state >> 16);
    }
    return large;
}

// Writers finish one-node changes, taking turns, while readers search beside them (a change
// touches only the index's list of staged changes until its finish hands them over): a read
// finds every change finished before it began, however far the committer is behind.
TEST(FullTextIndex, EveryReadSeesTheChangesFinishedBeforeItBegan) {
    auto index = open_index(std::nullopt);
    ASSERT_TRUE(index);
    constexpr int kWriters = 2, kWrites = 60, kReaders = 3;
    std::mutex turns;
    std::atomic<int> finished = 0, writers_done = 0, short_reads = 0, failed_reads = 0, reads = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                {
                    std::lock_guard lock(turns);
                    const std::string text = "shared w" + std::to_string(w) + "n" + std::to_string(i);
                    EXPECT_TRUE(index->stage_insert_new(PV::string(text), Uuid::new_v4()));
                    EXPECT_TRUE(index->finish_staged());
                }
                ++finished;
            }
            ++writers_done;
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&, r] {
            // Each reader goes on until the writers are done, then reads once more.
            for (bool last = false; !last;) {
                last = writers_done == kWriters;
                const int before = finished.load();
                if (r == 0) {
                    if (index->len() < static_cast<std::uint64_t>(before)) ++short_reads;
                } else if (auto hits = index->lookup(IndexQuery::full_text("shared")); !hits) {
                    ++failed_reads;
                } else if (hits->size() < static_cast<std::size_t>(before)) {
                    ++short_reads;
                }
                ++reads;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed_reads, 0);
    EXPECT_EQ(short_reads, 0) << "of " << reads << " reads";
    EXPECT_EQ(index->len(), static_cast<std::uint64_t>(kWriters * kWrites));
    EXPECT_EQ(search(*index, "shared").size(), static_cast<std::size_t>(kWriters * kWrites));
}

// The index's files vanish behind its back, so a commit of a large document fails on the
// committer's thread: the finish that handed it over has returned already; the next finish
// returns the error once, and insert returns its own commit's error.
TEST(FullTextIndex, AFailedBackgroundCommitIsReturnedByTheNextFinish) {
    const ScratchDir scratch;
    auto index = open_index(scratch.path);
    ASSERT_TRUE(index);
    const Uuid kept = Uuid::new_v4();
    ASSERT_TRUE(index->insert(PV::string("kept words"), kept));
    fs::remove_all(scratch.path);
    ASSERT_TRUE(index->stage_insert_new(PV::string(large_text()), Uuid::new_v4()));
    ASSERT_TRUE(index->finish_staged()) << "the commit runs after the finish";
    EXPECT_EQ(ids_of(search(*index, "words")), IdList{kept}) << "the failed commit left the searcher as it was";
    auto reported = index->finish_staged();
    ASSERT_FALSE(reported);
    EXPECT_TRUE(reported.error().to_string().starts_with("Index error: Failed to commit: ")) << reported.error().to_string();
    EXPECT_TRUE(index->finish_staged()) << "reported once";
    auto inserted = index->insert(PV::string(large_text()), Uuid::new_v4());
    ASSERT_FALSE(inserted) << "insert waits for its commit";
    EXPECT_TRUE(inserted.error().to_string().starts_with("Index error: Failed to commit: ")) << inserted.error().to_string();
    EXPECT_TRUE(index->finish_staged()) << "insert reported its error itself";
    EXPECT_EQ(index->len(), 1u);
    // Dropped with a failing commit handed over and not waited for: no hang, no crash.
    ASSERT_TRUE(index->stage_remove(PV::null(), kept));
    ASSERT_TRUE(index->finish_staged());
    index.reset();
}

// Dropped right after finishes that were not waited for: the committer commits what was handed
// over before it ends (a reopen finds it); a change staged and never finished is not committed.
TEST(FullTextIndex, ADropCommitsWhatWasHandedOverAndDropsWhatWasOnlyStaged) {
    const ScratchDir scratch;
    constexpr int kDocs = 300;
    {
        auto index = open_index(scratch.path);
        ASSERT_TRUE(index);
        for (int i = 0; i < kDocs; ++i) {
            ASSERT_TRUE(index->stage_insert_new(PV::string("handed n" + std::to_string(i)), Uuid::new_v4()));
            if (i % 10 == 9) ASSERT_TRUE(index->finish_staged());
        }
        ASSERT_TRUE(index->stage_insert_new(PV::string("staged only"), Uuid::new_v4()));
    }
    auto reopened = open_index(scratch.path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->len(), static_cast<std::uint64_t>(kDocs));
    EXPECT_EQ(search(*reopened, "handed").size(), static_cast<std::size_t>(kDocs));
    EXPECT_EQ(search(*reopened, "only"), ScoredList{});
}

}  // namespace
}  // namespace vetchdb
