// RamDirectory: the Directory contract in memory, writer flush semantics and warnings, the
// lock-file protocol with its blocking wait, and "meta.json" change callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "wendex/directory/ram_directory.hpp"

namespace wendex {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The span only borrows the characters of s, so they must outlive it. The string literals passed
// in these tests live for the whole program.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed read is recorded as a test failure and then yields an empty string, so the calling test
// runs on. A caller that expects "" is still marked as failed when the file is missing.
std::string read_text(const Directory& dir, std::string_view path) {
    auto bytes = dir.atomic_read(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Counts calls and lets a test wait for a given count.
struct CallCounter {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    void hit() {
        // The count changes under the same mutex that wait_for() holds while it tests its
        // condition, so a call landing between that test and the sleep cannot be missed.
        std::lock_guard lock(mutex);
        ++calls;
        cv.notify_all();
    }
    // The wait ends at the n-th call; the default bound only stops a hang.
    bool wait_for(int n, std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so calls made earlier count and the wait may
        // return at once. The result is false only if the count is still below n when the timeout
        // ends.
        return cv.wait_for(lock, timeout, [&] { return calls >= n; });
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

TEST(RamDirectoryTest, OpenWriteCreatesAnEmptyFileVisibleAtOnce) {
    RamDirectory dir;
    EXPECT_FALSE(*dir.exists("a.idx"));
    auto handle = dir.open_write("a.idx");
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(*dir.exists("a.idx"));
    auto slice = dir.open_read("a.idx");
    ASSERT_TRUE(slice.has_value());
    // Nothing has been written yet, so a reader opened now gets a file of length zero rather than
    // an error.
    EXPECT_TRUE(slice->is_empty());
    EXPECT_TRUE(handle->terminate().has_value());
    EXPECT_EQ(dir.debug_text(), "RamDirectory");
}

TEST(RamDirectoryTest, OpenWriteOfExistingFileFailsAndKeepsData) {
    RamDirectory dir;
    ASSERT_TRUE(dir.atomic_write("x", as_bytes("old")).has_value());
    // An existing file is refused, not truncated: the error names the path and the three old bytes
    // stay readable.
    auto again = dir.open_write("x");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, OpenWriteError::Kind::FileAlreadyExists);
    EXPECT_EQ(again.error().filepath, "x");
    EXPECT_EQ(read_text(dir, "x"), "old");
}

TEST(RamDirectoryTest, FlushesPublishAndEarlierReadersKeepTheirBytes) {
    RamDirectory dir;
    auto handle = dir.open_write("f");
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(handle->write_all(as_bytes("0123456789")).has_value());
    EXPECT_EQ(read_text(dir, "f"), "");  // still in the handle's buffer
    ASSERT_TRUE(handle->flush().has_value());
    // This slice is taken between the two flushes. The second flush takes the file from 10 to 15
    // bytes, while the slice must keep its length of 10 and its content.
    auto after_first = dir.open_read("f");
    ASSERT_TRUE(after_first.has_value());
    ASSERT_TRUE(handle->write_all(as_bytes("abcde")).has_value());
    ASSERT_TRUE(handle->flush().has_value());
    EXPECT_EQ(read_text(dir, "f"), "0123456789abcde");
    EXPECT_EQ(after_first->len(), 10u);
    EXPECT_EQ(after_first->read_bytes()->as_text(), "0123456789");
}

TEST(RamDirectoryTest, DroppingAnUnflushedWriterWarnsOnceAndKeepsLastFlush) {
    // The sink has to exist before the writer is destroyed. It captures from Trace upwards, so an
    // extra record of a lower level would also break the count of one.
    base::log::CaptureSink capture(base::log::Level::Trace);
    RamDirectory dir;
    {
        // The writer lives only in this block, so the closing brace destroys it with three bytes
        // still in its buffer.
        auto handle = dir.open_write("lost");
        ASSERT_TRUE(handle.has_value());
        ASSERT_TRUE(handle->write_all(as_bytes("xyz")).has_value());
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::log::Level::Warn);
    EXPECT_EQ(records[0].target, "wendex::directory::ram_directory");
    EXPECT_EQ(records[0].message,
              "You forgot to flush \"lost\" before its writer got Drop. Do not rely on drop. This "
              "also occurs when the indexer crashed, so you may want to check the logs for the "
              "root cause.");
    // No flush ever took place, so the last published state is the empty file made by
    // open_write(), and "xyz" is gone.
    EXPECT_EQ(read_text(dir, "lost"), "");

    // Clearing drops the warning above, so the final check covers just the next two writers: one
    // that never received a byte and one flushed after its last write. Neither has anything to
    // lose, so neither may warn.
    capture.clear();
    { auto untouched = dir.open_write("untouched"); }
    {
        auto flushed = dir.open_write("flushed");
        ASSERT_TRUE(flushed->write_all(as_bytes("k")).has_value());
        ASSERT_TRUE(flushed->flush().has_value());
    }
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(read_text(dir, "flushed"), "k");
}

TEST(RamDirectoryTest, DeleteAndMissingFiles) {
    RamDirectory dir;
    auto missing_delete = dir.delete_file("nope");
    ASSERT_FALSE(missing_delete.has_value());
    EXPECT_EQ(missing_delete.error().kind, DeleteFileError::Kind::FileDoesNotExist);
    EXPECT_EQ(missing_delete.error().filepath, "nope");
    // The three ways of reading report a missing file with the same error type, so one loop can
    // check them all. The list holds its own error objects, which outlive the temporary results
    // they came from.
    for (auto result : {dir.open_read("nope").error(), dir.atomic_read("nope").error(),
                        dir.get_file_handle("nope").error()}) {
        EXPECT_EQ(result.kind, OpenReadError::Kind::FileDoesNotExist);
        EXPECT_EQ(result.filepath, "nope");
    }

    ASSERT_TRUE(dir.atomic_write("held", as_bytes("still here")).has_value());
    // Both readers are opened before the deletion. Deleting removes the name, so exists() turns
    // false, but the bytes stay alive for readers that already hold them.
    auto slice = dir.open_read("held");
    auto handle = dir.get_file_handle("held");
    ASSERT_TRUE(dir.delete_file("held").has_value());
    EXPECT_FALSE(*dir.exists("held"));
    EXPECT_EQ(slice->read_bytes()->as_text(), "still here");
    EXPECT_EQ((*handle)->read_bytes(0, 5)->as_text(), "still");
}

TEST(RamDirectoryTest, PathsCompareByComponents) {
    RamDirectory dir;
    ASSERT_TRUE(dir.atomic_write("a/b", as_bytes("1")).has_value());
    // Repeated and trailing slashes do not count, nor does a "." inside the path. A leading "."
    // does count as a component, so "./a/b" names another file than "a/b".
    EXPECT_TRUE(*dir.exists("a//b"));
    EXPECT_TRUE(*dir.exists("a/b/"));
    EXPECT_FALSE(*dir.exists("./a/b"));
    EXPECT_EQ(normalize_path("a/./b"), "a/b");
    EXPECT_EQ(normalize_path("./a"), "./a");
    EXPECT_EQ(normalize_path("/x//y/"), "/x/y");
}

TEST(RamDirectoryTest, ClonesShareFiles) {
    RamDirectory dir;
    // The write goes through the clone and the read through the original, which works only if both
    // refer to the same set of files.
    auto clone = dir.box_clone();
    ASSERT_TRUE(clone->atomic_write("shared", as_bytes("v")).has_value());
    EXPECT_EQ(read_text(dir, "shared"), "v");
    EXPECT_TRUE(dir.sync_directory().has_value());
}

TEST(RamDirectoryLockTest, NonBlockingLockIsBusyWhileHeldAndFreeAfter) {
    RamDirectory dir;
    auto guard = dir.acquire_lock(writer_lock());
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(*dir.exists(".wendex-writer.lock"));
    // The counter is static and so shared by the directories of this process. Only the difference
    // from a value taken just before the call means anything.
    const std::uint64_t attempts = Directory::lock_file_attempts();
    auto busy = dir.acquire_lock(writer_lock());
    EXPECT_EQ(Directory::lock_file_attempts() - attempts, 1u) << "a non-blocking lock is not retried";
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, LockAcquisitionError::Kind::LockBusy);
    // Destroying the guard removes the lock file, and the absence of that file is what lets the
    // next acquisition succeed.
    guard->reset();
    EXPECT_FALSE(*dir.exists(".wendex-writer.lock"));
    EXPECT_TRUE(dir.acquire_lock(writer_lock()).has_value());
}

TEST(RamDirectoryLockTest, BlockingLockWaitsAndSucceedsAtTheFirstRetryAfterRelease) {
    RamDirectory dir;
    auto held = dir.acquire_lock(meta_lock());
    ASSERT_TRUE(held.has_value());
    // The holder lets go once the waiter's third try has begun: a try is counted before it is
    // made, so only then have two been refused.
    const std::uint64_t before = Directory::lock_file_attempts();
    // This time and the count below are plain variables written by the releasing thread. They may
    // be read here only after join().
    std::chrono::steady_clock::time_point releasing;
    std::uint64_t attempts_at_release = 0;
    std::thread releaser([&] {
        while (Directory::lock_file_attempts() < before + 3) std::this_thread::sleep_for(1ms);
        // The time is taken before the reset, so a correct acquisition can never be earlier than
        // it.
        releasing = std::chrono::steady_clock::now();
        held->reset();
        // Reading the counter after the reset includes a try that began while the lock was being
        // released. At most one further try may then follow.
        attempts_at_release = Directory::lock_file_attempts();
    });
    const auto start = std::chrono::steady_clock::now();
    auto waited = dir.acquire_lock(meta_lock());
    const auto acquired = std::chrono::steady_clock::now();
    // The join comes before the first ASSERT, because an early return with a joinable thread would
    // end the whole program.
    releaser.join();
    ASSERT_TRUE(waited.has_value());
    EXPECT_GE(acquired, releasing) << "acquired while still held";
    // The first try after the release takes the lock (one begun during the release may too),
    // however long a loaded machine stretches the sleeps; each retry slept 100 ms before it.
    const std::uint64_t attempts = Directory::lock_file_attempts() - before;
    EXPECT_GE(attempts, 3u);
    EXPECT_LE(Directory::lock_file_attempts() - attempts_at_release, 1u);
    // The first try has no sleep before it. With 3 attempts there were 2 retries, so at least 200
    // ms must have passed.
    EXPECT_GE(acquired - start, (attempts - 1) * 100ms);
}

TEST(RamDirectoryLockTest, GuardLogsWhenItsLockFileIsGone) {
    base::log::CaptureSink capture(base::log::Level::Trace);
    RamDirectory dir;
    auto guard = dir.acquire_lock(writer_lock());
    ASSERT_TRUE(guard.has_value());
    // The lock file is removed behind the guard's back, so the guard's own removal fails. It
    // reports that through the log, as its destruction has no result to return.
    ASSERT_TRUE(dir.delete_file(".wendex-writer.lock").has_value());
    guard->reset();
    EXPECT_TRUE(capture.contains(base::log::Level::Error,
                                 "Failed to remove the lock file. FileDoesNotExist(\".wendex-writer.lock\")"));
}

TEST(RamDirectoryWatchTest, AtomicWriteOfMetaJsonRunsCallbacksInTheBackground) {
    RamDirectory dir;
    CallCounter counter;
    std::atomic<bool> on_other_thread{false};
    const auto caller = std::this_thread::get_id();
    auto registration = dir.watch([&] {
        // The flag is set before hit(), so once wait_for() has seen the call, the flag already
        // holds its final value.
        on_other_thread = std::this_thread::get_id() != caller;
        counter.hit();
    });
    ASSERT_TRUE(registration.has_value());
    ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{}")).has_value());
    ASSERT_TRUE(counter.wait_for(1));
    EXPECT_TRUE(on_other_thread);

    // Other paths and streamed writes of meta.json run nothing.
    ASSERT_TRUE(dir.atomic_write("other.json", as_bytes("{}")).has_value());
    // The file must go first, since open_write() refuses a path that exists.
    ASSERT_TRUE(dir.delete_file("meta.json").has_value());
    auto handle = dir.open_write("meta.json");
    ASSERT_TRUE(handle->write_all(as_bytes("{}")).has_value());
    ASSERT_TRUE(handle->flush().has_value());
    // Callbacks run in the background, so a wrong one could arrive late. The pause gives it time
    // to show up before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counter.count(), 1);
}

TEST(RamDirectoryWatchTest, DroppedRegistrationIsNotCalled) {
    RamDirectory dir;
    CallCounter kept;
    std::atomic<int> dropped_calls{0};
    auto keep = dir.watch([&] { kept.hit(); });
    { auto gone = dir.watch([&] { ++dropped_calls; }); }
    ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("1")).has_value());
    // The kept callback shows that the broadcast really ran. Without it, zero dropped calls would
    // prove nothing.
    ASSERT_TRUE(kept.wait_for(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(dropped_calls.load(), 0);
}

TEST(WatchEventRouterTest, NoLiveCallbackMeansReadyAtOnceAndDeadEntriesGo) {
    WatchEventRouter router;
    EXPECT_TRUE(router.broadcast().wait().has_value());
    { auto a = router.subscribe([] {}); auto b = router.subscribe([] {}); }
    // Dropping a registration does not remove its entry at once. The next broadcast clears dead
    // entries, so the count goes from 2 to 0.
    EXPECT_EQ(router.entry_count(), 2u);
    EXPECT_TRUE(router.broadcast().wait().has_value());
    EXPECT_EQ(router.entry_count(), 0u);
}

TEST(WatchEventRouterTest, CallbacksRunInOrderOnOneNamedThread) {
    WatchEventRouter router;
    std::mutex mutex;
    std::vector<std::string> seen;
    auto record = [&](std::string tag) {
        // The buffer holds 15 characters and the terminator, which "watch-callbacks" fills
        // exactly. A longer thread name would not fit.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        seen.push_back(tag + "@" + name);
    };
    auto a = router.subscribe([&] { record("A"); });
    auto b = router.subscribe([&] { record("B"); });
    // The wait ends after both callbacks have run, which is why seen can be read below without the
    // mutex.
    ASSERT_TRUE(router.broadcast().wait().has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"A@watch-callbacks", "B@watch-callbacks"}));
}

TEST(WatchEventRouterTest, AThrowingCallbackEndsItsBroadcastWithSystemError) {
    WatchEventRouter router;
    std::atomic<int> after{0};
    auto a = router.subscribe([] { throw std::runtime_error("boom"); });
    auto b = router.subscribe([&] { ++after; });
    auto result = router.broadcast().wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "System error.'One of the callback panicked.'");
    // The exception from the first callback stops this broadcast, so the second one is not
    // reached.
    EXPECT_EQ(after.load(), 0);
    // The router is unaffected: the next broadcast calls every live callback again.
    auto c = std::move(a);
    // The throwing callback's registration was moved into c, and assigning an empty one over it
    // drops that callback. The next broadcast therefore calls only the second callback, and after
    // goes from 0 to 1.
    c = CallbackRegistration();
    EXPECT_TRUE(router.broadcast().wait().has_value());
    EXPECT_EQ(after.load(), 1);
}

}  // namespace
}  // namespace wendex
