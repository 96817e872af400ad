// The meta-file watcher of MmapDirectory: the first run at start, content changes noticed by
// polling, changes that keep the line checksum equal ignored, the thread's names and its end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "wendex/directory/footer.hpp"
#include "wendex/directory/mmap_directory/file_watcher.hpp"
#include "wendex/directory/mmap_directory/mmap_directory.hpp"
#include "wendex/tests/temp_folder.hpp"

namespace wendex {
namespace {

using namespace std::chrono_literals;
using testing::as_bytes;
using testing::TempFolder;
using testing::replace_file;

using meta_file_watcher_testing::periods_slept;

// Bound on every wait for the watcher below. Each wait ends at the event it waits for; this only
// stops a hang, so a busy machine makes a test slower, never failing.
constexpr auto kHangBound = 60s;

// Counts callback runs and lets a test wait for a count. The callback shares the counter, so a
// broadcast still running after the test body has ended never touches freed memory.
class Calls {
public:
    ChangeCallback callback() {
        return [state = state_] {
            std::lock_guard lock(state->mutex);
            if (++state->count == 1) state->periods_before_first = periods_slept();
            state->thread_name = base::current_thread_name();
            state->cv.notify_all();
        };
    }
    bool wait_for(int n, std::chrono::milliseconds timeout = kHangBound) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, timeout, [&] { return state_->count >= n; });
    }
    int value() {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }
    std::string thread_name() {
        std::lock_guard lock(state_->mutex);
        return state_->thread_name;
    }
    // The periods the process's watchers had slept out when the first run came.
    std::uint64_t periods_before_first() {
        std::lock_guard lock(state_->mutex);
        return state_->periods_before_first;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int count = 0;
        std::uint64_t periods_before_first = 0;
        std::string thread_name;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Number of this process's threads whose name is `name`.
// A thread that ends between the listing and the read of its name is not counted.
int threads_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        if (!std::getline(in, comm)) continue;
        n += comm == name ? 1 : 0;
    }
    return n;
}

// Waits for the number of watcher threads to fall to `n`; returns the count seen last. A dropped
// directory's watcher ends at its next poll, so one left by an earlier test in this process may
// still be alive when the next test starts.
int watchers_settled_at(int n) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    int seen = threads_named("thread-wendex-m");
    while (seen != n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        seen = threads_named("thread-wendex-m");
    }
    return seen;
}

// Waits until the watchers of the process have slept out `n` more periods than `since`; true when
// they have. With one watcher running, the check after the first period ended after a write
// has read what was written, and it has finished, callbacks and all, once the next period ends.
bool periods_passed(std::uint64_t since, std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (periods_slept() < since + n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(MetaFileChecksumTest, LineEndsDoNotCount) {
    const auto crc = [](std::string_view s) {
        return crc32_update(0, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    EXPECT_EQ(meta_file_checksum("{\n  \"a\": 1\n}\n"), crc("{  \"a\": 1}"));
    EXPECT_EQ(meta_file_checksum("{\r\n  \"a\": 1\r\n}"), meta_file_checksum("{\n  \"a\": 1\n}\n"));
    EXPECT_EQ(meta_file_checksum(""), 0u);
    EXPECT_EQ(meta_file_checksum("\n\n"), 0u);
    // A carriage return not followed by a line feed is content.
    EXPECT_NE(meta_file_checksum("a\rb"), meta_file_checksum("ab"));
    // A line that is not UTF-8 abandons the check.
    EXPECT_EQ(meta_file_checksum("ok\n\xff\xfe\n"), std::nullopt);
}

TEST(MmapWatcherTest, RunsOnceAtStartThenOnContentChanges) {
    base::log::CaptureSink capture(base::log::Level::Info);
    TempFolder folder;
    replace_file(folder / "meta.json", "{\n  \"opstamp\": 1\n}\n");
    ASSERT_EQ(watchers_settled_at(0), 0);
    auto dir = MmapDirectory::open(folder.str());
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(threads_named("thread-wendex-m"), 0);  // never watched: no thread

    Calls calls;
    const std::uint64_t periods = periods_slept();
    auto registration = dir->watch(calls.callback());
    ASSERT_TRUE(registration.has_value());
    ASSERT_TRUE(calls.wait_for(1));
    EXPECT_EQ(calls.periods_before_first(), periods);  // by the first check, before any sleep
    EXPECT_EQ(calls.thread_name(), "watch-callbacks");
    EXPECT_EQ(threads_named("thread-wendex-m"), 1);  // "thread-wendex-meta-file-watcher", cut
    const std::string meta_path = dir->root_path() + "/meta.json";
    EXPECT_TRUE(capture.contains(base::log::Level::Info,
                                 "Meta file \"" + meta_path + "\" was modified"));

    // A second watch, through a clone, starts no second thread and joins the next run.
    Calls other;
    auto clone = dir->box_clone();
    auto second = clone->watch(other.callback());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(threads_named("thread-wendex-m"), 1);

    ASSERT_TRUE(dir->atomic_write("meta.json", as_bytes("{\n  \"opstamp\": 2\n}\n")).has_value());
    EXPECT_TRUE(calls.wait_for(2));
    EXPECT_TRUE(other.wait_for(1));

    // Written by another writer, not through this directory: noticed the same way.
    replace_file(folder / "meta.json", "{\n  \"opstamp\": 3\n}\n");
    EXPECT_TRUE(calls.wait_for(3));
}

TEST(MmapWatcherTest, ChangesWithAnEqualChecksumAreNotNoticed) {
    TempFolder folder;
    replace_file(folder / "meta.json", "{\n\"opstamp\": 1\n}\n");
    ASSERT_EQ(watchers_settled_at(0), 0);  // this test's watcher alone counts periods
    auto dir = MmapDirectory::open(folder.str());
    ASSERT_TRUE(dir.has_value());
    Calls calls;
    auto registration = dir->watch(calls.callback());
    ASSERT_TRUE(calls.wait_for(1));

    // Only line ends change.
    replace_file(folder / "meta.json", "{\r\n\"opstamp\": 1\r\n}");
    ASSERT_TRUE(periods_passed(periods_slept(), 2));
    // Lines joined: different content, the same bytes under the checksum.
    replace_file(folder / "meta.json", "{\"opstamp\": 1}");
    ASSERT_TRUE(periods_passed(periods_slept(), 2));
    EXPECT_EQ(calls.value(), 1);

    replace_file(folder / "meta.json", "{\"opstamp\": 2}");
    EXPECT_TRUE(calls.wait_for(2));
}

TEST(MmapWatcherTest, MissingMetaFileIsLoggedUntilItAppears) {
    base::log::CaptureSink capture(base::log::Level::Warn);
    TempFolder folder;
    ASSERT_EQ(watchers_settled_at(0), 0);  // this test's watcher alone counts periods
    auto dir = MmapDirectory::open(folder.str());
    ASSERT_TRUE(dir.has_value());
    Calls calls;
    const std::uint64_t periods = periods_slept();
    auto registration = dir->watch(calls.callback());
    ASSERT_TRUE(periods_passed(periods, 1));  // the first check has been made
    EXPECT_EQ(calls.value(), 0);
    const std::string meta_path = dir->root_path() + "/meta.json";
    EXPECT_TRUE(capture.contains(base::log::Level::Warn,
                                 "Failed to open meta file \"" + meta_path + "\": Os { code: 2"));
    replace_file(folder / "meta.json", "{}");
    EXPECT_TRUE(calls.wait_for(1));
}

TEST(MmapWatcherTest, DroppedRegistrationIsNotCalled) {
    TempFolder folder;
    replace_file(folder / "meta.json", "1");
    auto dir = MmapDirectory::open(folder.str());
    ASSERT_TRUE(dir.has_value());
    Calls kept;
    Calls dropped;
    auto keep = dir->watch(kept.callback());
    ASSERT_TRUE(kept.wait_for(1));
    {
        auto temporary = dir->watch(dropped.callback());
        ASSERT_TRUE(temporary.has_value());
    }
    replace_file(folder / "meta.json", "2");
    ASSERT_TRUE(kept.wait_for(2));
    EXPECT_EQ(dropped.value(), 0);
}

TEST(MmapWatcherTest, ThreadEndsWhenTheLastHandleIsGone) {
    TempFolder folder;
    replace_file(folder / "meta.json", "{}");
    Calls calls;
    CallbackRegistration registration;
    ASSERT_EQ(watchers_settled_at(0), 0);
    {
        auto dir = MmapDirectory::open(folder.str());
        ASSERT_TRUE(dir.has_value());
        auto clone = dir->box_clone();
        auto watched = clone->watch(calls.callback());
        ASSERT_TRUE(watched.has_value());
        registration = std::move(*watched);
        ASSERT_TRUE(calls.wait_for(1));
        EXPECT_EQ(threads_named("thread-wendex-m"), 1);
    }
    EXPECT_EQ(watchers_settled_at(0), 0);
    // The registration outlived the directory; the file changes but nothing runs any more.
    replace_file(folder / "meta.json", "{\"changed\": true}");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(calls.value(), 1);
}

}  // namespace
}  // namespace wendex
