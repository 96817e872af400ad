// Searcher generations: each reload's searcher carries its generation id and the delete opstamp
// of every segment; a generation stays live while a searcher holding it lives; a searcher is
// refused a generation that lists other segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "wendex/indexer/tests/writer_test_util.hpp"
#include "wendex/reader/index_reader.hpp"

namespace wendex {
namespace {

// Checks what a searcher holds after each reload: its generation id, the delete opstamp of each
// segment, and the readers and stores it shares with the searcher before it. Each test builds its
// own index and writer, commits, reloads an IndexReader and compares the searchers it hands out. A
// searcher kept in a local variable matters in itself, because it keeps its generation live and
// its segment readers available for comparison. The expected opstamps are rebuilt here from the
// searcher's own segment readers.
SearcherGeneration::SegmentOpstamps opstamps_of(const Searcher& searcher) {
    SearcherGeneration::SegmentOpstamps out;
    for (const auto& segment : searcher.segment_readers()) out.emplace(segment->segment_id(), segment->delete_opstamp());
    return out;
}

// The strong references returned by the reader last only for the loop, so asking for the ids does
// not itself keep a generation live. Sorting makes the expected lists independent of registration
// order.
std::vector<std::uint64_t> live_ids(const IndexReader& reader) {
    std::vector<std::uint64_t> ids;
    for (const auto& generation : reader.live_generations()) ids.push_back(generation->generation_id());
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(SearcherGeneration, ReloadsCarryTheirSegmentsAndStayLiveWhileHeld) {
    const WendexIndex index = testing::writer_index();
    auto writer = testing::make_writer(index, 1);
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(writer->add_document(testing::writer_doc(id, "text")).has_value());
    ASSERT_TRUE(writer->commit().has_value());

    auto reader = IndexReader::create(index);
    ASSERT_TRUE(reader.has_value());
    std::shared_ptr<const Searcher> first = (*reader)->searcher();
    EXPECT_EQ(first->generation().generation_id(), 0u);
    EXPECT_EQ(first->generation().segments(), opstamps_of(*first));
    // The three documents were committed together and form one segment. It has no deletes yet, so
    // its opstamp is empty.
    ASSERT_EQ(first->generation().segments().size(), 1u);
    EXPECT_FALSE(first->generation().segments().begin()->second.has_value());
    EXPECT_EQ(live_ids(**reader), (std::vector<std::uint64_t>{0}));

    // A delete gives the segment a delete opstamp: the next generation maps it.
    ASSERT_TRUE(writer->delete_term(Term::from_field_text(testing::WriterFields{}.id, "b")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    ASSERT_TRUE((*reader)->reload().has_value());
    std::shared_ptr<const Searcher> second = (*reader)->searcher();
    EXPECT_EQ(second->generation().generation_id(), 1u);
    EXPECT_EQ((*reader)->generation(), 1u);
    EXPECT_EQ(second->generation().segments(), opstamps_of(*second));
    ASSERT_EQ(second->generation().segments().size(), 1u);
    EXPECT_TRUE(second->generation().segments().begin()->second.has_value());
    // Both maps have one entry; they differ at least in the opstamp, which is empty in the first
    // and set in the second.
    EXPECT_NE(first->generation().segments(), second->generation().segments());

    // The first searcher, still held here, keeps its generation live; released, it leaves.
    EXPECT_EQ(live_ids(**reader), (std::vector<std::uint64_t>{0, 1}));
    // After the reload the reader holds the second searcher, so this was the last reference to the
    // first one. Dropping it frees the generation and its weak reference expires.
    first.reset();
    EXPECT_EQ(live_ids(**reader), (std::vector<std::uint64_t>{1}));
    // A reload without a commit: a new id over equal segments.
    ASSERT_TRUE((*reader)->reload().has_value());
    EXPECT_EQ((*reader)->searcher()->generation().generation_id(), 2u);
    EXPECT_EQ((*reader)->searcher()->generation().segments(), second->generation().segments());
    // Generation 1 is held by the local variable and 2 by the reader as its current searcher.
    EXPECT_EQ(live_ids(**reader), (std::vector<std::uint64_t>{1, 2}));
}

// Reloading from the writer's metas gives the searcher a reload of "meta.json" gives (same
// segments and delete opstamps, same documents), without reading the file: its copy in the
// folder is damaged here and a plain reload fails on it.
TEST(SearcherGeneration, AReloadFromTheWritersMetasMatchesAReloadOfTheFile) {
    const WendexIndex index = testing::writer_index();
    auto writer = testing::make_writer(index, 1);
    auto reader = IndexReader::create(index);
    ASSERT_TRUE(reader.has_value());
    // Each document gets a commit of its own, so the two reloads are compared over the result of
    // several commits and a delete.
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(writer->add_document(testing::writer_doc(id, "text")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    }
    ASSERT_TRUE(writer->delete_term(Term::from_field_text(testing::WriterFields{}.id, "b")).has_value());
    ASSERT_TRUE(writer->commit().has_value());

    // This reload has to come before the file is damaged: its searcher is the reference for the
    // comparison below.
    ASSERT_TRUE((*reader)->reload().has_value());
    const std::shared_ptr<const Searcher> from_file = (*reader)->searcher();
    // An opened but never closed object, which is not valid JSON.
    const std::string_view damaged = "{";
    ASSERT_TRUE(index.directory()
                    .atomic_write("meta.json", std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()),
                                                         damaged.size()))
                    .has_value());
    // Shows that the file really cannot be loaded any more, so the success of the next reload
    // cannot come from it.
    EXPECT_FALSE((*reader)->reload().has_value());
    ASSERT_TRUE((*reader)->reload_from(*writer->segment_updater()->active_meta()).has_value());
    const std::shared_ptr<const Searcher> from_writer = (*reader)->searcher();
    // Only a larger id is required, so the test does not depend on whether the failed reload used
    // up a number.
    EXPECT_GT(from_writer->generation().generation_id(), from_file->generation().generation_id());
    EXPECT_EQ(from_writer->generation().segments(), from_file->generation().segments());
    // Three documents were added and "b" was deleted, which leaves two.
    EXPECT_EQ(from_writer->num_docs(), 2u);
    EXPECT_EQ(from_file->num_docs(), 2u);
}

// A reload after a commit that added one segment opens that segment's reader and store only;
// one that changed a segment's deletes opens its reader again but keeps its store. The shared
// stores read the same documents.
TEST(SearcherGeneration, AReloadOpensOnlyWhatTheCommitChanged) {
    const WendexIndex index = testing::writer_index();
    auto writer = testing::make_writer(index, 1);
    auto reader = IndexReader::create(index);
    ASSERT_TRUE(reader.has_value());
    // The first commit holds "a" and "b", the second "c", which gives the two segments expected
    // below. Having "a" and "b" together means that deleting "b" later changes a segment that
    // still has a live document.
    for (const std::vector<const char*>& ids : {std::vector<const char*>{"a", "b"}, {"c"}}) {
        for (const char* id : ids) ASSERT_TRUE(writer->add_document(testing::writer_doc(id, "text")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    }
    ASSERT_TRUE((*reader)->reload_from(*writer->segment_updater()->active_meta()).has_value());
    const std::shared_ptr<const Searcher> first = (*reader)->searcher();
    ASSERT_EQ(first->segment_readers().size(), 2u);
    // Counts the segment readers that both searchers share. The pointers are compared, not the
    // segment ids, so a segment whose reader was opened again does not count as kept.
    const auto kept_readers = [](const Searcher& later, const Searcher& earlier) {
        std::size_t kept = 0;
        for (const auto& segment : later.segment_readers())
            kept += static_cast<std::size_t>(
                std::count(earlier.segment_readers().begin(), earlier.segment_readers().end(), segment));
        return kept;
    };
    const auto stored_ids = [](const Searcher& searcher) {
        std::vector<std::string> ids;
        for (std::uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
            // Runs to max_doc, not num_docs, so deleted documents are read as well: their ids
            // remain valid addresses in the store.
            for (DocId d = 0; d < searcher.segment_reader(s).max_doc(); ++d) {
                auto doc = searcher.doc(DocAddress{s, d});
                // A fatal assertion returns without a value and would not compile in a lambda that
                // returns a vector. The failure is only recorded here, and the next line keeps a
                // failed read from being dereferenced.
                EXPECT_TRUE(doc.has_value());
                if (doc) ids.emplace_back(doc->entries().front().second.as_str());
            }
        }
        // Sorted because the order of the segments is not what is being tested.
        std::sort(ids.begin(), ids.end());
        return ids;
    };

    ASSERT_TRUE(writer->add_document(testing::writer_doc("d", "text")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    ASSERT_TRUE((*reader)->reload_from(*writer->segment_updater()->active_meta()).has_value());
    const std::shared_ptr<const Searcher> added = (*reader)->searcher();
    EXPECT_EQ(added->segment_readers().size(), 3u);
    // Of the three segments two were already open, so their readers are the same objects; only the
    // segment of "d" needed a new reader and a new store.
    EXPECT_EQ(kept_readers(*added, *first), 2u);
    EXPECT_EQ(added->stores_opened(), 1u);
    EXPECT_EQ(stored_ids(*added), (std::vector<std::string>{"a", "b", "c", "d"}));

    ASSERT_TRUE(writer->delete_term(Term::from_field_text(testing::WriterFields{}.id, "b")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    ASSERT_TRUE((*reader)->reload_from(*writer->segment_updater()->active_meta()).has_value());
    const std::shared_ptr<const Searcher> deleted = (*reader)->searcher();
    EXPECT_EQ(deleted->segment_readers().size(), 3u);
    EXPECT_EQ(kept_readers(*deleted, *added), 2u) << "the segment of a and b has another delete file";
    // One reader was opened again for its new deletes, yet no store was: the store is taken over
    // from the previous searcher because the segment's stored documents did not change.
    EXPECT_EQ(deleted->stores_opened(), 0u);
    EXPECT_EQ(deleted->num_docs(), 3u);
    // Four documents less the deleted one make num_docs 3, but "b" is still read back, since a
    // delete only changes the alive set and not the store.
    EXPECT_EQ(stored_ids(*deleted), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// Builds searchers directly with a generation made from an older and then from the current segment
// list, to show that only the matching one is accepted.
TEST(SearcherGeneration, ASearcherRefusesAGenerationOfOtherSegments) {
    const WendexIndex index = testing::writer_index();
    auto writer = testing::make_writer(index, 1);
    ASSERT_TRUE(writer->add_document(testing::writer_doc("a", "text")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    auto reader = IndexReader::create(index);
    ASSERT_TRUE(reader.has_value());
    const std::shared_ptr<const Searcher> before = (*reader)->searcher();
    // The delete and the new document go into one commit, so the segment list after it cannot
    // equal the one before: it has to cover "b", which the earlier searcher never saw.
    ASSERT_TRUE(writer->delete_term(Term::from_field_text(testing::WriterFields{}.id, "a")).has_value());
    ASSERT_TRUE(writer->add_document(testing::writer_doc("b", "text")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    ASSERT_TRUE((*reader)->reload().has_value());
    const std::shared_ptr<const Searcher> after = (*reader)->searcher();

    // Made by hand and not registered with the reader, so the id 5 is free to choose and is easy
    // to tell from the ids the reader gives out.
    auto stale = std::make_shared<const SearcherGeneration>(
        SearcherGeneration::from_segment_readers(before->segment_readers(), 5));
    auto refused = Searcher::create(index.schema(), after->segment_readers(), Executor::single_thread(),
                                    kStoreCacheBlocks, stale);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), WendexError::Kind::InternalError);
    EXPECT_NE(refused.error().to_string().find(
                  "Set of segments referenced by this Searcher and its SearcherGeneration must match"),
              std::string::npos);

    // The id is again 5, so the segment map is the only thing that differs from the refused
    // generation.
    auto matching = std::make_shared<const SearcherGeneration>(
        SearcherGeneration::from_segment_readers(after->segment_readers(), 5));
    auto accepted = Searcher::create(index.schema(), after->segment_readers(), Executor::single_thread(),
                                     kStoreCacheBlocks, matching);
    ASSERT_TRUE(accepted.has_value());
    // The searcher carries the generation it was given, not the generation 0 it would make for
    // itself without one.
    EXPECT_EQ((*accepted)->generation().generation_id(), 5u);
}

}  // namespace
}  // namespace wendex
