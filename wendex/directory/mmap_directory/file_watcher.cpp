// MetaFileWatcher: the polling thread and its change checksum.
#include "wendex/directory/mmap_directory/file_watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "wendex/directory/footer.hpp"
#include "wendex/directory/utf8_text.hpp"

namespace wendex {

namespace {

// Polls one file from a detached thread and broadcasts to the subscribers when the checksum of its
// lines changes. A watch() call subscribes its callback and starts the thread if none is running;
// each round then opens the file, reads it whole, compares its checksum with the last one
// broadcast, and sleeps. The thread shares ownership of the path, router and state, so it may
// outlive the watcher: the destructor only stores kStopped, which the loop sees at its next test.
constexpr const char* kTarget = "wendex::directory::mmap_directory::file_watcher";

// Polling periods slept out by every watcher of the process (see meta_file_watcher_testing).
std::atomic<std::uint64_t> g_periods_slept{0};

// Reads the whole file, retrying interrupted reads; nothing on a read failure.
std::optional<std::string> read_all(int fd) {
    std::string out;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

void sleep_poll_interval() {
    // sleep_for resumes after signals on its own.
    std::this_thread::sleep_for(MetaFileWatcher::kPollInterval);
}

void run_watcher(std::shared_ptr<const std::string> meta_path,
                 std::shared_ptr<WatchEventRouter> router,
                 std::shared_ptr<std::atomic<std::uint8_t>> state) {
    base::set_current_thread_name("thread-wendex-meta-file-watcher");
    // Empty until a checksum has been computed, so the first readable content counts as a change
    // and is broadcast.
    std::optional<std::uint32_t> previous;
    while (state->load() == MetaFileWatcher::kRunning) {
        const int fd = ::open(meta_path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // errno is captured first, before the logging calls can overwrite it. A failed open
            // leaves `previous` alone, so a file that returns with the same checksum causes no
            // broadcast.
            const IoError error = IoError::from_errno(errno);
            VLOG_WARN(kTarget, "Failed to open meta file {}: {}", debug_quote(*meta_path),
                      error.debug());
        } else {
            const std::optional<std::string> content = read_all(fd);
            ::close(fd);
            const std::optional<std::uint32_t> checksum =
                content ? meta_file_checksum(*content) : std::nullopt;
            // A failed read or invalid UTF-8 gives no checksum; the round is then skipped and the
            // next one tries again.
            if (checksum && (!previous || *previous != *checksum)) {
                VLOG_INFO(kTarget, "Meta file {} was modified", debug_quote(*meta_path));
                previous = checksum;
                (void)router->broadcast().wait();
            }
        }
        sleep_poll_interval();
        g_periods_slept.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

namespace meta_file_watcher_testing {
std::uint64_t periods_slept() { return g_periods_slept.load(std::memory_order_relaxed); }
}  // namespace meta_file_watcher_testing

// Runs one CRC over the lines without their terminators, so "a\nb" and "a\r\nb\n" give the same
// value. Empty input gives 0, which is a checksum and not the empty result.
std::optional<std::uint32_t> meta_file_checksum(std::string_view bytes) {
    std::uint32_t crc = 0;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // Taken before `end` is trimmed, so the whole terminator is skipped: for "a\r\nb", `end`
        // goes from 2 to 1 while `next` is 3.
        const std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
        if (end == std::string_view::npos) {
            end = bytes.size();
        } else if (end > start && bytes[end - 1] == '\r') {
            --end;
        }
        const std::string_view line = bytes.substr(start, end - start);
        if (!is_valid_utf8(line)) return std::nullopt;
        crc = crc32_update(
            crc, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        start = next;
    }
    return crc;
}

MetaFileWatcher::MetaFileWatcher(std::string meta_path)
    : meta_path_(std::make_shared<const std::string>(std::move(meta_path))),
      router_(std::make_shared<WatchEventRouter>()),
      state_(std::make_shared<std::atomic<std::uint8_t>>(kNotStarted)) {}

MetaFileWatcher::~MetaFileWatcher() { state_->store(kStopped); }

base::Result<CallbackRegistration, WendexError> MetaFileWatcher::watch(ChangeCallback callback) {
    CallbackRegistration registration = router_->subscribe(std::move(callback));
    std::uint8_t expected = kNotStarted;
    // The exchange succeeds for one caller only, so concurrent calls cannot start two threads.
    if (state_->compare_exchange_strong(expected, kRunning)) {
        try {
            base::start_thread([path = meta_path_, router = router_, state = state_] { run_watcher(path, router, state); })
                .detach();
        } catch (const std::system_error&) {
            // Lets a later watch() try to start the thread again.
            state_->store(kNotStarted);
            return base::fail(WendexError::system_error("Failed to spawn meta file watcher thread"));
        }
    }
    return registration;
}

}  // namespace wendex
