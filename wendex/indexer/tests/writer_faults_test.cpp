// The index writer over a directory that fails on demand: a worker's write error is reported by
// the next commit and the documents still queued behind it are indexed later; a failed
// "meta.json" write keeps the previous commit on disk. Also reader reloads in commit order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "wendex/indexer/tests/writer_test_util.hpp"
#include "wendex/reader/index_reader.hpp"

namespace wendex {
namespace {

using testing::live_documents;
using testing::make_writer;
using testing::writer_doc;

struct Faults {
    std::atomic<int> segment_writes{0};       // so many next open_write of segment files fail
    std::atomic<bool> meta_writes{false};     // atomic_write of "meta.json" fails
    std::atomic<bool> hold{false};            // a failing open_write waits while this is set
};

class FaultyDirectory final : public Directory {
public:
    FaultyDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<Faults> faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}
    std::unique_ptr<Directory> box_clone() const override {
        return std::make_unique<FaultyDirectory>(inner_->box_clone(), faults_);
    }
    std::string debug_text() const override { return "FaultyDirectory"; }
    base::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(std::string_view p) const override {
        return inner_->get_file_handle(p);
    }
    base::Result<void, DeleteFileError> delete_file(std::string_view p) const override { return inner_->delete_file(p); }
    base::Result<bool, OpenReadError> exists(std::string_view p) const override { return inner_->exists(p); }
    base::Result<WriteHandle, OpenWriteError> open_write(std::string_view p) const override {
        if (!p.starts_with(".") && faults_->segment_writes.fetch_sub(1) > 0) {
            while (faults_->hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return base::fail(OpenWriteError::io(IoError::custom(IoErrorKind::Other, "injected"), std::string(p)));
        }
        return inner_->open_write(p);
    }
    base::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(std::string_view p) const override {
        return inner_->atomic_read(p);
    }
    base::Result<void, IoError> atomic_write(std::string_view p, std::span<const std::uint8_t> bytes) const override {
        if (faults_->meta_writes && p == "meta.json") return base::fail(IoError::custom(IoErrorKind::Other, "injected"));
        return inner_->atomic_write(p, bytes);
    }
    base::Result<void, IoError> sync_directory() const override { return inner_->sync_directory(); }
    base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> acquire_lock(const LockSpec& l) const override {
        return inner_->acquire_lock(l);
    }
    base::Result<CallbackRegistration, WendexError> watch(ChangeCallback c) const override {
        return inner_->watch(std::move(c));
    }

private:
    std::unique_ptr<Directory> inner_;
    std::shared_ptr<Faults> faults_;
};

WendexIndex faulty_index(const std::shared_ptr<Faults>& faults) {
    return testing::writer_index(std::make_unique<FaultyDirectory>(std::make_unique<RamDirectory>(), faults));
}

// Commits "a" and "b" as two segments (before the documents a test adds).
void commit_two_segments(IndexWriter& writer) {
    for (const char* id : {"a", "b"}) {
        ASSERT_TRUE(writer.add_document(writer_doc(id, "text")).has_value());
        ASSERT_TRUE(writer.commit().has_value());
    }
}

// Deletes the document `id`, stamped after those added since the last commit, and merges the
// two committed segments, which reads the delete from the queue before the next commit: it must
// still apply when those documents are indexed, however late.
void delete_then_merge(WendexIndex& index, IndexWriter& writer, const char* id) {
    ASSERT_TRUE(writer.delete_term(Term::from_field_text(testing::WriterFields{}.id, id)).has_value());
    const auto metas = index.load_metas();
    ASSERT_TRUE(metas.has_value());
    std::vector<SegmentId> ids;
    for (const auto& meta : metas->segments) ids.push_back(meta.id());
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(writer.merge(ids).wait().has_value());
}

TEST(IndexWriterFaults, WorkerWriteErrorReportedAndQueuedDocumentsKept) {
    auto faults = std::make_shared<Faults>();
    WendexIndex index = faulty_index(faults);
    auto writer = make_writer(index, 1);
    ASSERT_NO_FATAL_FAILURE(commit_two_segments(*writer));
    // The next segment's first file fails, and its writer waits at the failure until the delete
    // and the merge below are done: the worker's failure comes after all 50 are queued and
    // before the commit, whatever the threads' timing (the merge, writing after the fault is
    // taken, is not failed).
    faults->hold = true;
    struct Release {
        Faults& faults;
        ~Release() { faults.hold = false; }  // also when an assertion below ends the test early
    } release{*faults};
    faults->segment_writes = 1;
    int acknowledged = 0;
    for (int i = 0; i < 50; ++i) {
        if (writer->add_document(writer_doc("d" + std::to_string(i), "text")).has_value()) ++acknowledged;
    }
    ASSERT_EQ(acknowledged, 50);
    // The bound only stops a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (faults->segment_writes.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_LE(faults->segment_writes.load(), 0) << "the worker never wrote its segment";
    // "d49" waits behind the failed worker's batch and is indexed by the next generation.
    ASSERT_NO_FATAL_FAILURE(delete_then_merge(index, *writer, "d49"));
    faults->hold = false;
    auto failed = writer->commit();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), WendexError::Kind::OpenWriteError);
    EXPECT_EQ(writer->worker_numbers().size(), 1u);  // the full generation runs again

    ASSERT_TRUE(writer->add_document(writer_doc("late", "text")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    // Only the one batch of the failed segment is lost; what waited behind it is indexed but
    // for the deleted "d49", and "late" joins them.
    const auto live = live_documents(index);
    EXPECT_EQ(live.size(), 2u + 50u - 1u - 1u + 1u);
    EXPECT_EQ(live.count("d49"), 0u);
    EXPECT_EQ(live.count("late"), 1u);
}

// The same on the committing thread (a few documents held since the last commit): the commit
// reports the error, the documents behind the failed segment's batch wait for the next commit.
TEST(IndexWriterFaults, CommitThreadWriteErrorReportedAndHeldDocumentsKept) {
    auto faults = std::make_shared<Faults>();
    WendexIndex index = faulty_index(faults);
    auto writer = make_writer(index, 2);
    ASSERT_NO_FATAL_FAILURE(commit_two_segments(*writer));
    for (const char* id : {"lost", "kept1", "kept2", "gone"}) ASSERT_TRUE(writer->add_document(writer_doc(id, "text")).has_value());
    ASSERT_NO_FATAL_FAILURE(delete_then_merge(index, *writer, "gone"));
    faults->segment_writes = 1;
    auto failed = writer->commit();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), WendexError::Kind::OpenWriteError);
    EXPECT_EQ(writer->worker_generations(), 0u);
    ASSERT_TRUE(writer->add_document(writer_doc("late", "text")).has_value());
    ASSERT_TRUE(writer->commit().has_value());
    const auto live = live_documents(index);
    EXPECT_EQ(live.size(), 5u);
    EXPECT_EQ(live.count("lost") + live.count("gone"), 0u);
    EXPECT_EQ(live.count("a") + live.count("b") + live.count("kept1") + live.count("kept2") + live.count("late"), 5u);
}

TEST(IndexWriterFaults, FailedMetaWriteKeepsThePreviousCommit) {
    auto faults = std::make_shared<Faults>();
    WendexIndex index = faulty_index(faults);
    auto writer = make_writer(index, 1);
    ASSERT_TRUE(writer->add_document(writer_doc("a", "one")).has_value());
    const Opstamp first = *writer->commit();
    faults->meta_writes = true;
    ASSERT_TRUE(writer->add_document(writer_doc("b", "two")).has_value());
    auto failed = writer->commit();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(index.load_metas()->opstamp, first);
    EXPECT_EQ(live_documents(index).size(), 1u);
    faults->meta_writes = false;
    ASSERT_TRUE(writer->commit().has_value());
    EXPECT_EQ(live_documents(index).size(), 2u);
}

// Reloads publish searchers in the order of the meta.json they read; a searcher taken before a
// reload keeps its segments.
TEST(IndexReaderReload, GenerationsFollowCommits) {
    WendexIndex index = testing::writer_index();
    auto reader = IndexReader::create(index);
    ASSERT_TRUE(reader.has_value());
    auto writer = make_writer(index, 1);
    const auto before = (*reader)->searcher();
    EXPECT_EQ(before->num_docs(), 0u);
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(writer->add_document(writer_doc("x", "y")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
        ASSERT_TRUE((*reader)->reload().has_value());
        EXPECT_EQ((*reader)->searcher()->num_docs(), static_cast<std::uint64_t>(round));
        EXPECT_EQ((*reader)->generation(), static_cast<std::uint64_t>(round));
    }
    EXPECT_EQ(before->num_docs(), 0u);
    // Concurrent reloads never step back to an older searcher.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) ASSERT_TRUE((*reader)->reload().has_value());
        });
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(writer->add_document(writer_doc("x", "y")).has_value());
        ASSERT_TRUE(writer->commit().has_value());
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE((*reader)->reload().has_value());
    EXPECT_EQ((*reader)->searcher()->num_docs(), 6u);
}

}  // namespace
}  // namespace wendex
