// The index writer: opstamps, commits and meta.json, worker generations, the writer lock,
// deletes by stamp order, delete files, delete_all, refusals in the caller's thread.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>

#include "wendex/directory/mmap_directory/mmap_directory.hpp"
#include "wendex/index/living_files.hpp"
#include "wendex/indexer/document_check.hpp"
#include "wendex/indexer/tests/writer_test_util.hpp"
#include "wendex/reader/index_reader.hpp"
#include "wendex/tests/faulty_directory.hpp"

namespace wendex {
namespace {

using testing::live_documents;
using testing::make_writer;
using testing::writer_doc;
using testing::writer_index;
using testing::WriterFields;

std::string meta_text(const WendexIndex& index) {
    auto bytes = index.directory().atomic_read("meta.json");
    EXPECT_TRUE(bytes.has_value());
    return std::string(bytes->begin(), bytes->end());
}

void set_meta_opstamp(const WendexIndex& index, Opstamp opstamp) {
    auto metas = index.load_metas();
    ASSERT_TRUE(metas.has_value());
    metas->opstamp = opstamp;
    ASSERT_TRUE(save_metas(*metas, index.directory()).has_value());
}

// Any end of a channel may hold its last reference: each end lets go of the shared state only
// after giving back its lock (a sanitizer build reports the unlock of a freed mutex otherwise).
// What the remaining ends see once the others are gone is checked on the way.
TEST(IndexWriterChannel, AnyEndMayBeTheLastOneDropped) {
    using Channel = BoundedChannel<int>;
    for (int last = 0; last < 3; ++last) {
        SCOPED_TRACE(last);
        auto ends = Channel::make(2);
        ASSERT_TRUE(ends.sender.send(1));
        std::optional<Channel::Sender> sender(std::move(ends.sender));
        std::optional<Channel::Receiver> receiver(std::move(ends.receiver));
        std::optional<Channel::Leftovers> leftovers(std::move(ends.leftovers));
        if (last == 0) {
            leftovers.reset();
            receiver.reset();
            EXPECT_FALSE(sender->send(2));
            sender.reset();
        } else if (last == 1) {
            leftovers.reset();
            sender.reset();
            EXPECT_EQ(receiver->recv(), std::optional<int>(1));
            EXPECT_EQ(receiver->recv(), std::nullopt);
            receiver.reset();
        } else {
            sender.reset();
            receiver.reset();
            EXPECT_EQ(leftovers->take_all(), std::deque<int>{1});
            leftovers.reset();
        }
    }
}

// The first add after opening takes the committed opstamp; the add-segment job's merge planning
// takes the next one while the commit joins the worker, so the commit gets two above.
TEST(IndexWriterOpstamps, FirstAddTakesCommittedStampCommitTwoAbove) {
    WendexIndex index = writer_index();
    set_meta_opstamp(index, 41);
    auto writer = make_writer(index, 1);
    auto added = writer->add_document(writer_doc("a", "hello world"));
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*added, 41u);
    auto committed = writer->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    EXPECT_EQ(*committed, 43u);
    auto metas = index.load_metas();
    ASSERT_TRUE(metas.has_value());
    EXPECT_EQ(metas->opstamp, 43u);
    ASSERT_EQ(metas->segments.size(), 1u);
    const std::string text = meta_text(index);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\"payload\""), std::string::npos);  // no payload: the member is left out

    // An empty commit still takes a stamp and rewrites meta.json.
    auto empty = writer->commit();
    ASSERT_TRUE(empty.has_value());
    EXPECT_GT(*empty, 43u);
    EXPECT_EQ(index.load_metas()->opstamp, *empty);
    EXPECT_NE(meta_text(index), text);
}

// A payload set on a prepared commit is stored as a JSON string, kept by a merge's rewrite of
// meta.json, and dropped by the next commit that sets none.
TEST(IndexWriterOpstamps, CommitPayloadIsStoredAndKeptByAMerge) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 1);
    ASSERT_TRUE(writer->add_document(writer_doc("a", "one")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    ASSERT_TRUE(writer->add_document(writer_doc("b", "two")).has_value());
    auto prepared = writer->prepare_commit();
    ASSERT_TRUE(prepared.has_value());
    prepared->set_payload("batch \"7\"");
    ASSERT_TRUE(prepared->commit().has_value());
    EXPECT_EQ(index.load_metas()->payload, "batch \"7\"");
    EXPECT_NE(meta_text(index).find("\"payload\": \"batch \\\"7\\\"\""), std::string::npos);

    std::vector<SegmentId> ids;
    const auto metas = index.load_metas();
    ASSERT_TRUE(metas.has_value());
    for (const auto& meta : metas->segments) ids.push_back(meta.id());
    ASSERT_EQ(ids.size(), 2u);
    auto merged = writer->merge(ids).wait();
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_EQ(index.load_metas()->segments.size(), 1u);
    EXPECT_EQ(index.load_metas()->payload, "batch \"7\"");

    ASSERT_TRUE(writer->commit().has_value());
    EXPECT_FALSE(index.load_metas()->payload.has_value());
    EXPECT_EQ(meta_text(index).find("\"payload\""), std::string::npos);
}

// The kernel ids of this process's threads whose name starts with `prefix`.
std::set<std::string> threads_named(std::string_view prefix) {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with(prefix)) ids.insert(task.path().filename().string());
    }
    return ids;
}

// The nice value of this process's thread `tid` (field 19 of its stat line).
int nice_of(const std::string& tid) {
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    return std::stoi(field);
}

// A merge runs on a thread nicer than the writer's own (commits never wait for merges, so on a
// busy machine they should take the processor first); threads that ran no merge are unchanged.
TEST(IndexWriterMerges, AMergeThreadRunsNicerThanTheWriter) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 1);
    std::vector<SegmentId> ids;
    for (const char* id : {"a", "b"}) {
        ASSERT_TRUE(writer->add_document(writer_doc(id, "text")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    }
    const auto metas = index.load_metas();
    ASSERT_TRUE(metas.has_value());
    for (const auto& meta : metas->segments) ids.push_back(meta.id());
    ASSERT_TRUE(writer->merge(ids).wait().has_value());
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    std::multiset<int> nices;
    for (const std::string& tid : threads_named("merge_thread_")) nices.insert(nice_of(tid));
    ASSERT_EQ(nices.size(), 4u);
    EXPECT_EQ(nices.count(std::min(own + kMergeNiceness, 19)), 1u) << "the thread that merged";
    EXPECT_EQ(nices.count(own), 3u) << "the others";
}

// A commit hands the next generation to the running threads: numbers (and thread names)
// continue, the threads stay the same.
TEST(IndexWriterWorkers, NumbersContinueAcrossGenerationsOnTheSameThreads) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 3);
    EXPECT_EQ(writer->worker_numbers(), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(writer->per_thread_budget(), 16'666'666u);
    ASSERT_TRUE(writer->add_document(writer_doc("a", "one")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    const std::set<std::string> before = threads_named("thrd-wendex-ind");
    EXPECT_EQ(before.size(), 3u);
    EXPECT_EQ(writer->worker_numbers(), (std::vector<std::uint64_t>{3, 4, 5}));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(writer->add_document(writer_doc("b" + std::to_string(i), "two")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    }
    EXPECT_EQ(writer->worker_numbers(), (std::vector<std::uint64_t>{12, 13, 14}));
    EXPECT_EQ(threads_named("thrd-wendex-ind"), before);
    EXPECT_EQ(live_documents(index).size(), 4u);
}

// A commit of at most kCommitThreadDocuments documents indexes them on the committing thread,
// into one segment, and (the updater being idle) registers and commits it there: no worker gets
// a generation. One more document hands the generation to the workers. Either way the index
// holds the same documents, deletes stamped between them included, and the numbers continue.
TEST(IndexWriterWorkers, AFewDocumentsAreIndexedByTheCommittingThread) {
    struct Case {
        std::size_t docs;
        bool on_commit_thread;
    };
    const Case cases[] = {{1, true}, {kCommitThreadDocuments, true}, {kCommitThreadDocuments + 1, false}, {60, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.docs);
        WendexIndex index = writer_index();
        auto writer = make_writer(index, 3);
        const auto updater = writer->segment_updater();
        const std::uint64_t jobs_before = updater->jobs_run_by_callers();
        // The documents in order: a multimap's values of one key compare in insertion order.
        const auto live = [&] {
            std::set<std::tuple<std::string, std::string, std::uint64_t>> out;
            for (const auto& [id, doc] : live_documents(index)) out.emplace(id, doc.first, doc.second);
            return out;
        };
        std::set<std::tuple<std::string, std::string, std::uint64_t>> expected;
        for (std::size_t i = 0; i < c.docs; ++i) {
            const std::string id = "d" + std::to_string(i % 3);
            // Every fourth document replaces the older ones of its id.
            if (i % 4 == 3) {
                ASSERT_TRUE(writer->delete_term(Term::from_field_text(WriterFields{}.id, id)).has_value());
                std::erase_if(expected, [&](const auto& doc) { return std::get<0>(doc) == id; });
            }
            ASSERT_TRUE(writer->add_document(writer_doc(id, "text " + std::to_string(i), i)).has_value());
            expected.emplace(id, "text " + std::to_string(i), i);
        }
        ASSERT_TRUE(writer->commit().has_value());
        EXPECT_EQ(live(), expected);
        EXPECT_EQ(writer->worker_numbers(), (std::vector<std::uint64_t>{3, 4, 5}));
        EXPECT_EQ(writer->worker_generations(), c.on_commit_thread ? 0u : 1u);
        EXPECT_EQ(writer->commit_thread_indexings(), c.on_commit_thread ? 1u : 0u);
        if (c.on_commit_thread) {
            EXPECT_EQ(index.load_metas()->segments.size(), 1u);
            // The add-segment job and the commit job, both run by the committing thread.
            EXPECT_EQ(updater->jobs_run_by_callers() - jobs_before, 2u);
        }
        // The next commit starts from nothing held, whichever road the last one took.
        ASSERT_TRUE(writer->add_document(writer_doc("late", "text")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
        expected.emplace("late", "text", 0);
        EXPECT_EQ(live(), expected);
        EXPECT_EQ(writer->commit_thread_indexings(), c.on_commit_thread ? 2u : 1u);
        EXPECT_EQ(writer->worker_generations(), c.on_commit_thread ? 0u : 1u);
    }
}

// Adds from several threads at once, with the held documents running over into the workers'
// generation while others are added: every document is indexed once.
TEST(IndexWriterWorkers, AddsFromSeveralThreadsAreEachIndexedOnce) {
    for (const std::size_t per_thread : {std::size_t{3}, std::size_t{25}}) {
        SCOPED_TRACE(per_thread);
        WendexIndex index = writer_index();
        auto writer = make_writer(index, 3);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = 0; i < per_thread; ++i) {
                    const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                    EXPECT_TRUE(writer->add_document(writer_doc(id, "text")).has_value());
                }
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(writer->commit().has_value());
        const auto live = live_documents(index);
        EXPECT_EQ(live.size(), 4 * per_thread);
        std::set<std::string> ids;
        for (const auto& [id, doc] : live) ids.insert(id);
        EXPECT_EQ(ids.size(), 4 * per_thread);
        EXPECT_EQ(writer->worker_generations(), 4 * per_thread > kCommitThreadDocuments ? 1u : 0u);
    }
}

TEST(IndexWriterLock, SecondWriterFailsUntilTheFirstIsDropped) {
    WendexIndex index = writer_index();
    auto first = make_writer(index, 1);
    auto second = IndexWriter::create(index, IndexWriterOptions{1});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), WendexError::Kind::LockFailure);
    EXPECT_NE(second.error().to_string().find("Failed to acquire index lock. If you are using a regular directory, "
                                              "this means there is already an `IndexWriter` working on this "
                                              "`Directory`, in this process or in a different process."),
              std::string::npos);
    first.reset();
    EXPECT_TRUE(IndexWriter::create(index, IndexWriterOptions{1}).has_value());
}

TEST(IndexWriterLock, ForkedChildCannotTakeTheLock) {
    const auto dir = std::filesystem::temp_directory_path() / ("wendex-writer-lock-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        auto directory = MmapDirectory::open(dir.string());
        ASSERT_TRUE(directory.has_value());
        WendexIndex index = writer_index(std::make_unique<MmapDirectory>(std::move(*directory)));
        auto writer = make_writer(index, 1);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto again = MmapDirectory::open(dir.string());
            if (!again) ::_exit(2);
            auto reopened = WendexIndex::open_or_create(std::make_unique<MmapDirectory>(std::move(*again)),
                                                        testing::writer_schema(), IndexSettings{});
            if (!reopened) ::_exit(3);
            auto second = IndexWriter::create(*reopened, IndexWriterOptions{1});
            ::_exit(!second && second.error().kind() == WendexError::Kind::LockFailure ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::filesystem::remove_all(dir);
}

// A delete removes the documents added before it, never those added after it: within one
// segment, across commits and through a merge.
TEST(IndexWriterDeletes, DeleteStampedBetweenTwoAddsRemovesOnlyTheEarlier) {
    const Term x = Term::from_field_text(WriterFields{}.id, "x");
    {
        WendexIndex index = writer_index();
        auto writer = make_writer(index, 2);
        ASSERT_TRUE(writer->add_document(writer_doc("x", "first")).has_value());
        ASSERT_TRUE(writer->delete_term(x).has_value());
        ASSERT_TRUE(writer->add_document(writer_doc("x", "second")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
        const auto live = live_documents(index);
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live.begin()->second.first, "second");
    }
    {
        WendexIndex index = writer_index();
        auto writer = make_writer(index, 2);
        ASSERT_TRUE(writer->add_document(writer_doc("x", "first")).has_value());
        ASSERT_TRUE(writer->add_document(writer_doc("y", "other")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
        ASSERT_TRUE(writer->delete_term(x).has_value());
        ASSERT_TRUE(writer->add_document(writer_doc("x", "second")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
        auto live = live_documents(index);
        ASSERT_EQ(live.size(), 2u);
        EXPECT_EQ(live.find("x")->second.first, "second");

        std::vector<SegmentId> ids;
        const auto metas = index.load_metas();
        for (const auto& meta : metas->segments) ids.push_back(meta.id());
        ASSERT_GE(ids.size(), 2u);
        auto merged = writer->merge(ids).wait();
        ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
        ASSERT_TRUE(merged->has_value());
        EXPECT_EQ((*merged)->max_doc(), 2u);
        EXPECT_EQ(index.load_metas()->segments.size(), 1u);
        live = live_documents(index);
        ASSERT_EQ(live.size(), 2u);
        EXPECT_EQ(live.find("x")->second.first, "second");
    }
}

// 65 documents, one deleted: the delete file body is the bit count and two words.
TEST(IndexWriterDeletes, DeleteFileOfSixtyFiveDocuments) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 1);
    for (int i = 0; i < 65; ++i) {
        ASSERT_TRUE(writer->add_document(writer_doc("d" + std::to_string(i), "text")).has_value());
    }
    ASSERT_TRUE(writer->commit().has_value());
    ASSERT_TRUE(writer->delete_term(Term::from_field_text(WriterFields{}.id, "d64")).has_value());
    const Opstamp commit = *writer->commit();
    auto metas = index.load_metas();
    ASSERT_EQ(metas->segments.size(), 1u);
    const SegmentMeta& meta = metas->segments[0];
    EXPECT_EQ(meta.num_deleted_docs(), 1u);
    EXPECT_EQ(meta.delete_opstamp(), commit);
    EXPECT_EQ(meta.relative_path(SegmentComponent::Delete),
              meta.id().uuid_string() + "." + std::to_string(commit) + ".del");
    auto body = index.segment(meta).open_read(SegmentComponent::Delete);
    ASSERT_TRUE(body.has_value());
    auto bytes = body->read_bytes();
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->len(), 4u + 16u);
    const auto* p = bytes->as_slice().data();
    EXPECT_EQ(p[0], 65);
    for (int k = 4; k < 12; ++k) EXPECT_EQ(p[k], 0xff);
    for (int k = 12; k < 20; ++k) EXPECT_EQ(p[k], 0);  // document 64 deleted: the second word is empty
}

TEST(IndexWriterCommit, SegmentsListedByMaxDocDescending) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 1);
    for (int batch : {2, 5, 3}) {
        for (int i = 0; i < batch; ++i) ASSERT_TRUE(writer->add_document(writer_doc("a", "b")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    }
    std::vector<std::uint32_t> sizes;
    const auto metas = index.load_metas();
    for (const auto& meta : metas->segments) sizes.push_back(meta.max_doc());
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{5, 3, 2}));
}

// A reload keeps the reader of every segment whose documents and deletes did not change and
// opens the others: after a commit adding one segment only that one is new, after a delete the
// segment it touched gets a new reader, and the searches see the same documents as a fresh open.
TEST(IndexReaderReload, KeepsTheReadersOfUnchangedSegments) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 1);
    auto reader = IndexReader::create(index);
    ASSERT_TRUE(reader.has_value());
    const auto commit_and_reload = [&] {
        ASSERT_TRUE(writer->commit().has_value());
        ASSERT_TRUE((*reader)->reload().has_value());
    };
    const auto readers_by_id = [&] {
        std::map<SegmentId, const SegmentReader*> out;
        for (const auto& segment : (*reader)->searcher()->segment_readers()) out[segment->segment_id()] = segment.get();
        return out;
    };
    const auto live = [&] {
        std::multiset<std::string> ids;
        const auto searcher = (*reader)->searcher();
        const auto& segments = searcher->segment_readers();
        for (std::uint32_t s = 0; s < segments.size(); ++s) {
            for (DocId d = 0; d < segments[s]->max_doc(); ++d) {
                if (segments[s]->alive_bitset() && !segments[s]->alive_bitset()->is_alive(d)) continue;
                ids.insert(std::string(searcher->doc(DocAddress{s, d})->entries().front().second.as_str()));
            }
        }
        return ids;
    };
    ASSERT_TRUE(writer->add_document(writer_doc("a", "x")).has_value());
    ASSERT_TRUE(writer->add_document(writer_doc("b", "x")).has_value());
    commit_and_reload();
    const auto first = readers_by_id();
    ASSERT_EQ(first.size(), 1u);

    ASSERT_TRUE(writer->add_document(writer_doc("c", "x")).has_value());
    commit_and_reload();
    const auto second = readers_by_id();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second.at(first.begin()->first), first.begin()->second);
    EXPECT_EQ(live(), (std::multiset<std::string>{"a", "b", "c"}));

    const WriterFields f;
    ASSERT_TRUE(writer->delete_term(Term::from_field_text(f.id, "a")).has_value());
    commit_and_reload();
    const auto third = readers_by_id();
    ASSERT_EQ(third.size(), 2u);
    EXPECT_NE(third.at(first.begin()->first), first.begin()->second);
    for (const auto& [id, segment] : third) {
        if (id != first.begin()->first) EXPECT_EQ(segment, second.at(id));
    }
    EXPECT_EQ(live(), (std::multiset<std::string>{"b", "c"}));
}

// Every commit below queues a delete (a node's id, say) that each committed segment must look up:
// the readers opened for it are kept from one commit to the next, so a commit opens only the
// segment the previous commit added, however many there are. A segment whose deletes changed is
// opened again: its kept reader's alive set would forget the earlier deletes. A merge opens no
// reader for deletes that are not due yet.
TEST(IndexWriterDeletes, CommitsKeepTheSegmentReadersTheirDeletesOpened) {
    auto switches = std::make_shared<testing::FaultSwitches>();
    WendexIndex index = writer_index(std::make_unique<testing::FaultyDirectory>(std::make_unique<RamDirectory>(), switches));
    auto writer = make_writer(index, 1);
    const WriterFields f;
    std::vector<int> opened;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(writer->delete_term(Term::from_field_text(f.id, "absent")).has_value());
        ASSERT_TRUE(writer->add_document(writer_doc(std::to_string(i), "x")).has_value());
        const int before = switches->term_file_reads.load();
        ASSERT_TRUE(writer->commit().has_value());
        opened.push_back(switches->term_file_reads.load() - before);
    }
    EXPECT_EQ(opened, (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1}));

    // A merge of committed segments applies the deletes of the last commit, which they have:
    // a delete queued since is for the next commit, and only the merger opens each source.
    ASSERT_TRUE(writer->delete_term(Term::from_field_text(f.id, "absent")).has_value());
    const auto metas = index.load_metas();
    ASSERT_TRUE(metas.has_value());
    std::vector<SegmentId> ids;
    for (const SegmentMeta& meta : metas->segments) ids.push_back(meta.id());
    ASSERT_EQ(ids.size(), 8u);
    const int before_merge = switches->term_file_reads.load();
    ASSERT_TRUE(writer->merge(ids).wait().has_value());
    EXPECT_EQ(switches->term_file_reads.load() - before_merge, 8);

    ASSERT_TRUE(writer->add_document(writer_doc("a", "x")).has_value());
    ASSERT_TRUE(writer->add_document(writer_doc("b", "x")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    for (const char* id : {"a", "b"}) {
        ASSERT_TRUE(writer->delete_term(Term::from_field_text(f.id, id)).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    }
    const auto live = live_documents(index);
    EXPECT_EQ(live.size(), 8u);
    EXPECT_EQ(live.count("a") + live.count("b"), 0u);
    EXPECT_EQ(live.count("7"), 1u);
}

// A one-document commit plans merges when its segment is added and again once it is committed;
// the first planning leaves the committed segments out while neither they, the running merges
// nor the policy changed since the last planning found nothing to merge in them.
TEST(IndexWriterMergePlanning, CommittedSegmentsArePlannedOnceAChange) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 1);
    const auto skipped = [&] { return writer->segment_updater()->committed_plans_skipped(); };
    const auto commit_one = [&](int i) {
        ASSERT_TRUE(writer->add_document(writer_doc(std::to_string(i), "x")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    };
    for (int i = 0; i < 5; ++i) commit_one(i);
    EXPECT_EQ(skipped(), 4u);  // the first added segment found no planning behind it

    struct Step {
        const char* name;
        std::function<void()> change;
        std::uint64_t skipped_after;  // after the change and one more one-document commit
    };
    const std::vector<Step> steps = {
        {"nothing", [] {}, 5},
        {"another policy", [&] { writer->set_merge_policy(std::make_shared<NoMergePolicy>()); }, 5},
        {"a commit without documents", [&] { ASSERT_TRUE(writer->commit().has_value()); }, 6},
        {"an ended merge",
         [&] {
             const auto metas = index.load_metas();
             ASSERT_TRUE(metas.has_value());
             std::vector<SegmentId> ids;
             for (const SegmentMeta& meta : metas->segments) ids.push_back(meta.id());
             ASSERT_TRUE(writer->merge(ids).wait().has_value());
             writer->segment_updater()->wait_merging_threads();
         },
         6},
        {"nothing again", [] {}, 7},
    };
    for (const Step& step : steps) {
        step.change();
        commit_one(100);
        EXPECT_EQ(skipped(), step.skipped_after) << step.name;
    }
    EXPECT_EQ(live_documents(index).size(), 10u);
}

// A merge policy that finds candidates among the committed segments keeps being asked at each
// added segment: the merges it starts change what the next planning sees.
TEST(IndexWriterMergePlanning, AStreamOfCommitsMergesAsItsPolicySays) {
    WendexIndex index = writer_index();
    auto policy = std::make_shared<LogMergePolicy>();
    policy->min_num_segments = 3;
    auto writer = make_writer(index, 1, policy);
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(writer->add_document(writer_doc(std::to_string(i), "x")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    }
    writer->segment_updater()->wait_merging_threads();
    ASSERT_TRUE(writer->commit().has_value());
    writer->segment_updater()->wait_merging_threads();
    const auto metas = index.load_metas();
    ASSERT_TRUE(metas.has_value());
    EXPECT_LT(metas->segments.size(), 3u);
    EXPECT_EQ(live_documents(index).size(), 12u);
}

// A commit that only adds segments leaves no file unused and skips the collection; one that
// drops a segment of the last commit, or follows a delete_all, collects, after which no file
// outside the living segments stays managed.
TEST(IndexWriterGarbage, OnlyACommitThatLeavesFilesUnusedCollects) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 1);
    const WriterFields f;
    const auto skipped = [&] { return writer->segment_updater()->collections_skipped(); };
    const auto all_managed_living = [&] {
        const auto living = living_segment_files(index.inventory());
        for (const std::string& path : index.directory().managed_paths())
            if (!living.contains(path)) return false;
        return true;
    };
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(writer->add_document(writer_doc(std::to_string(i), "x")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    }
    EXPECT_EQ(skipped(), 5u);

    struct Step {
        const char* name;
        std::function<void()> change;
        std::uint64_t skipped_after;
    };
    const std::vector<Step> steps = {
        {"a delete of its only document drops a segment",
         [&] { ASSERT_TRUE(writer->delete_term(Term::from_field_text(f.id, "1")).has_value()); }, 5},
        {"a delete of nothing", [&] { ASSERT_TRUE(writer->delete_term(Term::from_field_text(f.id, "1")).has_value()); }, 6},
        {"an added segment again", [&] { ASSERT_TRUE(writer->add_document(writer_doc("5", "x")).has_value()); }, 7},
        {"a delete_all",
         [&] {
             ASSERT_TRUE(writer->add_document(writer_doc("6", "x")).has_value());
             ASSERT_TRUE(writer->delete_all().has_value());
             ASSERT_TRUE(writer->add_document(writer_doc("7", "x")).has_value());
         },
         7},
    };
    for (const Step& step : steps) {
        step.change();
        ASSERT_TRUE(writer->commit().has_value()) << step.name;
        EXPECT_EQ(skipped(), step.skipped_after) << step.name;
    }
    EXPECT_TRUE(all_managed_living());
    EXPECT_EQ(live_documents(index).size(), 1u);
}

TEST(IndexWriterRefusals, BadDocumentAndUnindexedDeleteQueueNothing) {
    SchemaBuilder builder;
    TextFieldIndexing indexing;
    builder.add_text_field("t", TextOptions{indexing, true, {}, false});
    const Field stored_only = builder.add_text_field("s", TextOptions{std::nullopt, true, {}, false});
    const Field number = builder.add_field({"n", FieldType::u64(NumericOptions{true, false, false, true, false})});
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto index = WendexIndex::open_or_create(std::make_unique<RamDirectory>(), std::move(builder).build(), settings);
    ASSERT_TRUE(index.has_value());
    auto writer = make_writer(*index, 1);

    Document bad;
    bad.add_entry(number, ValueView::str("not a number"));
    auto refused = writer->add_document(std::move(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), WendexError::Kind::SchemaError);

    auto unindexed = writer->delete_term(Term::from_field_text(stored_only, "x"));
    ASSERT_FALSE(unindexed.has_value());
    EXPECT_EQ(unindexed.error().to_string(), "Schema error: 'Field s is not indexed.'");

    // Neither took an opstamp; the worker is still alive and indexes later documents.
    Document good;
    good.add_entry(number, ValueView::u64(7));
    auto added = writer->add_document(std::move(good));
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    EXPECT_EQ(*added, 0u);
    ASSERT_TRUE(writer->commit().has_value());
    EXPECT_EQ(index->load_metas()->segments.size(), 1u);
}

TEST(IndexWriterRefusals, DeeplyNestedValueIsRefused) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 1);
    const auto nested = [](std::size_t depth) {
        OwnedValue value = OwnedValue::str("leaf");
        for (std::size_t i = 0; i < depth; ++i) value = OwnedValue::array({std::move(value)});
        return value;
    };
    for (const auto& [depth, accepted] : {std::pair{kMaxValueDepth, true}, std::pair{kMaxValueDepth + 1, false},
                                          std::pair{std::size_t{5000}, false}}) {
        Document doc;
        doc.add_entry(WriterFields{}.body, nested(depth).view());
        auto added = writer->add_document(std::move(doc));
        EXPECT_EQ(added.has_value(), accepted) << depth;
        if (!accepted) {
            EXPECT_EQ(added.error().kind(), WendexError::Kind::InvalidArgument);
        }
    }
    ASSERT_TRUE(writer->commit().has_value());
    EXPECT_EQ(live_documents(index).size(), 1u);
}

// A writer that crashed after writing the delete file of a commit it never finished leaves a
// file whose name the next writer's same commit takes again.
TEST(IndexWriterDeletes, StaleDeleteFileOfACrashedWriterIsReplaced) {
    WendexIndex index = writer_index();
    Opstamp committed = 0;
    {
        auto writer = make_writer(index, 1);
        ASSERT_TRUE(writer->add_document(writer_doc("x", "a")).has_value());
        ASSERT_TRUE(writer->add_document(writer_doc("y", "b")).has_value());
        committed = *writer->commit();
    }
    const auto metas = index.load_metas();
    const SegmentMeta stale = metas->segments[0].with_delete_meta(1, committed + 1);
    auto handle = index.segment(stale).open_write(SegmentComponent::Delete);
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(handle->write_all(std::vector<std::uint8_t>{1, 2, 3}).has_value());
    ASSERT_TRUE(handle->terminate().has_value());

    auto writer = make_writer(index, 1);
    ASSERT_TRUE(writer->delete_term(Term::from_field_text(WriterFields{}.id, "x")).has_value());
    const auto commit = writer->commit();
    ASSERT_TRUE(commit.has_value()) << commit.error().to_string();
    EXPECT_EQ(*commit, committed + 1);
    const auto live = live_documents(index);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live.begin()->first, "y");
}

// delete_all waits for the workers' segments, never moves the stamper back, and documents added
// after it survive while deletes queued before it do not reach them.
TEST(IndexWriterDeleteAll, ClearsOnlyEarlierDocuments) {
    WendexIndex index = writer_index();
    auto writer = make_writer(index, 2);
    ASSERT_TRUE(writer->add_document(writer_doc("x", "old")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    const Opstamp before = *writer->add_document(writer_doc("x", "pending"));
    ASSERT_TRUE(writer->delete_term(Term::from_field_text(WriterFields{}.id, "x")).has_value());
    ASSERT_TRUE(writer->delete_all().has_value());
    const Opstamp after = *writer->add_document(writer_doc("x", "new"));
    EXPECT_GT(after, before + 1);
    const Opstamp commit = *writer->commit();
    const auto live = live_documents(index);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live.begin()->second.first, "new");
    EXPECT_EQ(index.load_metas()->opstamp, commit);

    ASSERT_TRUE(writer->delete_all().has_value());
    ASSERT_TRUE(writer->commit().has_value());
    EXPECT_TRUE(index.load_metas()->segments.empty());
}

}  // namespace
}  // namespace wendex
