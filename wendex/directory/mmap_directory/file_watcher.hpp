// The meta-file watcher of a memory-mapped directory: one background thread that polls
// "meta.json" every 500 ms and runs the directory's watch callbacks when the file's content
// changes.
//
// Change detection: the file is read as text lines (a line ends at '\n'; a '\r' just before it
// is dropped) and a CRC-32 is taken over the lines' bytes without their line ends, so adding or
// removing line ends alone is not a change. The first successful check after start always counts
// as a change, so every callback runs once as soon as the watcher has started. A file that cannot
// be opened is logged and retried at the next poll; a read failure or a line that is not UTF-8
// abandons that check silently.
//
// Lifecycle (state word shared with the thread): 0 not started -> 1 running (first watch();
// exactly one thread over the watcher's life) -> 2 stopped (the watcher is destroyed). The thread
// is detached and holds only shares of the path, the router and the state, never of the
// directory, so destroying the directory's last handle ends it within one polling period.
//
// Thread safety: watch() may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "wendex/directory/directory.hpp"

namespace wendex {

class MetaFileWatcher {
public:
    static constexpr std::uint8_t kNotStarted = 0;
    static constexpr std::uint8_t kRunning = 1;
    static constexpr std::uint8_t kStopped = 2;
    static constexpr std::chrono::milliseconds kPollInterval{500};

    explicit MetaFileWatcher(std::string meta_path);
    // Moves the state to stopped; the thread leaves at its next check.
    ~MetaFileWatcher();
    MetaFileWatcher(const MetaFileWatcher&) = delete;
    MetaFileWatcher& operator=(const MetaFileWatcher&) = delete;

    // Subscribes the callback, then starts the thread when this is the first watch. A failure to
    // start the thread is SystemError("Failed to spawn meta file watcher thread") and leaves the
    // watcher not started (a later watch tries again).
    base::Result<CallbackRegistration, WendexError> watch(ChangeCallback callback);

    const std::string& meta_path() const { return *meta_path_; }
    std::uint8_t state() const { return state_->load(); }

private:
    std::shared_ptr<const std::string> meta_path_;
    std::shared_ptr<WatchEventRouter> router_;
    std::shared_ptr<std::atomic<std::uint8_t>> state_;
};

// The CRC-32 of the text lines of `bytes` (line ends excluded), or nothing when a line is not
// valid UTF-8. Exposed for tests.
std::optional<std::uint32_t> meta_file_checksum(std::string_view bytes);

namespace meta_file_watcher_testing {
// How many polling periods the watchers of this process have slept out, over its life. A period
// is counted when its sleep ends; it begins only once the check before it (open, read and, on a
// change, the callbacks' run) has finished.
std::uint64_t periods_slept();
}  // namespace meta_file_watcher_testing

}  // namespace wendex
