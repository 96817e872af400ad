// The searcher: live counts and statistics with deletes, top documents on the calling thread and
// on a pool, the executor's ordering and error rules, and a task whose receiver is gone.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "wendex/query/term_query.hpp"
#include "wendex/reader/searcher.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// The readers outlive the index they were written through, which is local to make_fixture, so
// tests need only this struct.
struct Fixture {
    Schema schema;
    Field body{0};
    std::vector<std::shared_ptr<const SegmentReader>> segments;
};

// Writes four segments of 10, 6, 7 and 8 documents through one RAM index. With the three deletes
// in segment 0, 7 + 6 + 7 + 8 = 28 documents stay alive, and each of them contains "common".
Fixture make_fixture() {
    SchemaBuilder builder;
    builder.add_text_field("body", TextOptions{TextFieldIndexing{RecordOption::WithFreqs, true, {}}, true, {}, false});
    Fixture f{std::move(builder).build(), Field{0}, {}};
    WendexIndex index = testing::ram_index(f.schema);
    // Segment 0: 10 documents, 3 deleted, the word "ghost" only in deleted ones.
    std::vector<Document> docs(10);
    // Documents 0 to 2 become "ghost common" and documents 3 to 9 become "alive common w3" to
    // "alive common w9", so the number in the text tells which document was read back.
    for (std::size_t i = 0; i < docs.size(); ++i) {
        docs[i].add_entry(f.body, ValueView::str(i < 3 ? "ghost common" : "alive common w" + std::to_string(i)));
    }
    Segment first = testing::write_segment(index, std::move(docs));
    // One flag per document, true meaning deleted. The returned segment carries the deletes, so it
    // has to replace the old one before the reader is opened.
    first = testing::delete_docs(index, first, {true, true, true, false, false, false, false, false, false, false});
    f.segments.push_back(testing::open_reader(first));
    for (int s = 1; s < 4; ++s) {
        std::vector<Document> more(5 + s);
        for (std::size_t i = 0; i < more.size(); ++i) {
            // Documents 0, 3 and 6 hold "common" twice and the others once. Frequencies therefore
            // differ inside a segment, while documents with equal text compete for the same rank.
            more[i].add_entry(f.body, ValueView::str(std::string(i % 3 ? "common" : "common common") + " seg" + std::to_string(s)));
        }
        f.segments.push_back(testing::open_reader(testing::write_segment(index, std::move(more))));
    }
    return f;
}

TEST(Searcher, CountsAndStatisticsIncludeDeletedDocuments) {
    Fixture f = make_fixture();
    auto searcher = Searcher::create(f.schema, {f.segments[0]});
    ASSERT_TRUE(searcher.has_value());
    // Only the live count drops to 10 - 3 = 7. The statistics below still describe the segment as
    // written: 10 documents, and 3 containing "ghost" although none of those is alive.
    EXPECT_EQ((*searcher)->num_docs(), 7u);
    EXPECT_EQ(*(*searcher)->statistics().total_docs(), 10u);
    EXPECT_EQ(*(*searcher)->statistics().doc_freq(Term::from_field_text(f.body, "ghost")), 3u);
    EXPECT_EQ(*(*searcher)->statistics().doc_freq(Term::from_field_text(f.body, "absent")), 0u);
    const TermQuery ghost(Term::from_field_text(f.body, "ghost"), RecordOption::WithFreqs);
    // Matching does respect deletes, so a term with a document frequency of 3 can still count 0
    // and give no top documents.
    EXPECT_EQ(*(*searcher)->count(ghost), 0u);
    EXPECT_TRUE((*searcher)->top_docs(ghost, 10)->empty());
    // The address is segment 0, document 5. Deletes do not renumber documents, so the text is the
    // one written for i = 5.
    auto stored = (*searcher)->doc({0, 5});
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->entry(0).second.as_str(), "alive common w5");
    // A searcher over no segments is valid and answers with an empty list, not an error.
    auto empty = Searcher::create(f.schema, {});
    EXPECT_TRUE((*empty)->top_docs(ghost, 10)->empty());
}

TEST(Searcher, PoolAndCallingThreadGiveTheSameTopDocs) {
    Fixture f = make_fixture();
    auto single = Searcher::create(f.schema, f.segments);
    auto pool = Executor::multi_thread(3, "wendex-search-");
    ASSERT_TRUE(pool.has_value());
    auto pooled = Searcher::create(f.schema, f.segments, *pool);
    const TermQuery common(Term::from_field_text(f.body, "common"), RecordOption::WithFreqs);
    // The limits cover a single hit, a cut through the middle, and more than the 28 live matches,
    // where all of them must come back.
    for (std::size_t limit : {1, 5, 100}) {
        auto a = (*single)->top_docs(common, limit);
        auto b = (*pooled)->top_docs(common, limit);
        ASSERT_TRUE(a.has_value() && b.has_value());
        // The whole lists are compared, order included, so the ranking of hits must not depend on
        // which pool thread finishes first.
        EXPECT_EQ(*a, *b);
        EXPECT_EQ(a->size(), std::min<std::size_t>(limit, 7 + 6 + 7 + 8));
        // Each hit is checked against the one before it: a later hit that should rank ahead of its
        // predecessor means the list is not sorted.
        for (std::size_t i = 1; i < a->size(); ++i) EXPECT_FALSE(better_first((*a)[i], (*a)[i - 1]));
        for (const auto& hit : *a) {
            if (hit.key.segment_ord == 0) {
                EXPECT_GE(hit.key.doc, 3u);  // deleted documents never come back
            }
        }
    }
}

TEST(Executor, PoolKeepsArgumentOrderAndReturnsAnError) {
    auto pool = Executor::multi_thread(4, "wendex-search-");
    ASSERT_TRUE(pool.has_value());
    // The sleeps make tasks finish out of order: task 2 waits 34 % 5 = 4 ms while task 3 waits 51
    // % 5 = 1 ms. Results collected in completion order would fail the check below.
    const std::function<WendexResult<std::size_t>(std::size_t)> slow_double = [](std::size_t i) -> WendexResult<std::size_t> {
        std::this_thread::sleep_for(std::chrono::milliseconds((17 * i) % 5));
        return 2 * i;
    };
    auto doubled = pool->map(slow_double, 20);
    ASSERT_TRUE(doubled.has_value());
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ((*doubled)[i], 2 * i);

    // Exactly one index fails, so the expected error is the same in whatever order the pool runs
    // the tasks.
    const std::function<WendexResult<std::size_t>(std::size_t)> failing = [](std::size_t i) -> WendexResult<std::size_t> {
        if (i == 7) return base::fail(WendexError::internal_error("segment 7"));
        return i;
    };
    for (const Executor& executor : {*pool, Executor::single_thread()}) {
        auto failed = executor.map(failing, 12);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().to_string(), WendexError::internal_error("segment 7").to_string());
    }
    // On the calling thread the first error stops the mapping.
    std::size_t calls = 0;
    // The counter can be a plain integer because the single-thread executor runs the function on
    // the calling thread.
    const std::function<WendexResult<std::size_t>(std::size_t)> counted = [&](std::size_t i) -> WendexResult<std::size_t> {
        ++calls;
        if (i == 0) return base::fail(WendexError::internal_error("first"));
        return i;
    };
    EXPECT_FALSE(Executor::single_thread().map(counted, 5).has_value());
    EXPECT_EQ(calls, 1u);
}

TEST(Executor, APanickedTaskLosesItsResultAndFailsTheMapping) {
    // The sink has to exist before the tasks run, or the line logged for task 3 would not be
    // captured.
    base::log::CaptureSink capture;
    auto pool = Executor::multi_thread(3, "wendex-search-");
    ASSERT_TRUE(pool.has_value());
    // Atomic because several pool threads may increment it at once.
    std::atomic<int> calls{0};
    const std::function<WendexResult<int>(std::size_t)> panicking = [&](std::size_t i) -> WendexResult<int> {
        // Counted before the throw, so the panicking task is part of the 8 calls expected below.
        ++calls;
        if (i == 3) throw std::runtime_error("task panic");
        return static_cast<int>(i);
    };
    auto mapped = pool->map(panicking, 8);
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().kind(), WendexError::Kind::InternalError);
    // The caller gets this general message and not the text of the exception; the log line checked
    // below names the task that failed.
    EXPECT_EQ(mapped.error().to_string(), WendexError::internal_error("One of the mapped execution failed.").to_string());
    // The other tasks ran to their end; the pool keeps serving.
    EXPECT_EQ(calls.load(), 8);
    EXPECT_TRUE(capture.contains(base::log::Level::Error, "Search task 3 panicked"));
    const std::function<WendexResult<int>(std::size_t)> plain = [](std::size_t i) -> WendexResult<int> {
        return static_cast<int>(i);
    };
    // The same pool is used again, which shows that the exception did not cost it the ability to
    // run and collect tasks.
    auto again = pool->map(plain, 4);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, (std::vector<int>{0, 1, 2, 3}));
}

// A worker whose thread-local storage cannot be readied runs no task: the calling thread runs
// them all, and the workers take tasks again once their storage is there. In a fresh process,
// where no worker has been readied before.
TEST(Executor, WorkersWithoutThreadStorageLeaveTheTasksToTheCaller) {
#ifdef VETCH_TSAN
    GTEST_SKIP() << "plain threads stand in for the pool under ThreadSanitizer";
#endif
    // This style runs the death test in a newly executed copy of the test program, so workers
    // readied by earlier tests are not carried into the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 1 for a missing or short result, 2 when a thread
    // other than the caller ran a task, 3 when the mapping after storage came back failed.
    EXPECT_EXIT(
        {
            auto pool = Executor::multi_thread(4, "wendex-search-");
            const auto caller = std::this_thread::get_id();
            std::mutex mu;
            std::set<std::thread::id> runners;
            const std::function<WendexResult<int>(std::size_t)> noted = [&](std::size_t i) -> WendexResult<int> {
                // The pause leaves the workers time to take a task if they wrongly would; without
                // it the caller might finish all 32 before any worker woke.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // In the second mapping tasks may run on several threads at once, and the set
                // needs the lock.
                std::lock_guard lock(mu);
                runners.insert(std::this_thread::get_id());
                return static_cast<int>(i);
            };
            base::testing::refuse_thread_storage(true);
            auto refused = pool->map(noted, 32);
            base::testing::refuse_thread_storage(false);
            if (!refused.has_value() || refused->size() != 32) _exit(1);
            if (runners != std::set<std::thread::id>{caller}) _exit(2);
            auto again = pool->map(noted, 32);
            _exit(again.has_value() && again->size() == 32 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// Storage that never comes back: searches still finish on the caller's thread, and the pool
// can be dropped (an index closed, the process ending) without waiting for such a worker.
TEST(Executor, APoolWhoseWorkersNeverGetStorageIsDroppedWithoutWaiting) {
#ifdef VETCH_TSAN
    GTEST_SKIP() << "plain threads stand in for the pool under ThreadSanitizer";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pool is destroyed at the end of the inner block, before _exit(0). A destructor that
    // waits forever is thus cut off by the alarm, and death by signal does not count as exit code
    // 0.
    EXPECT_EXIT(
        {
            ::alarm(10);  // a hang ends the child with SIGALRM
            base::testing::refuse_thread_storage(true);
            {
                auto pool = Executor::multi_thread(4, "wendex-search-");
                const std::function<WendexResult<int>(std::size_t)> slow = [](std::size_t i) -> WendexResult<int> {
                    // Three rounds of 16 tasks at 2 ms take about 96 ms on the caller alone, far
                    // below the 10 second alarm.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    return static_cast<int>(i);
                };
                for (int round = 0; round < 3; ++round)
                    if (auto mapped = pool->map(slow, 16); !mapped || mapped->size() != 16) _exit(1);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Executor, TaskWhoseReceiverIsGoneLogsAndGoesOn) {
    base::log::CaptureSink capture;
    ResultChannel<int> channel;
    // Closed before the task runs, so its send is certain to find no receiver.
    channel.close_receiver();
    const std::function<WendexResult<int>(std::size_t)> fn = [](std::size_t) -> WendexResult<int> { return 1; };
    // Called directly on this thread without a pool. It must return normally: the lost result is
    // logged, not thrown.
    run_search_task<int>(fn, channel, 0);
    EXPECT_TRUE(capture.contains(base::log::Level::Error,
                                 "Failed to send search task. It probably means all search threads have panicked. "));
    EXPECT_TRUE(channel.drain().empty());
}

}  // namespace
}  // namespace wendex
