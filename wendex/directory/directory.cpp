// Directory defaults: open_read over get_file_handle, the lock-file protocol; path
// normalisation; the watch router and FutureResult.
#include "wendex/directory/directory.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace wendex {

namespace {

// Supplies the storage behaviour that does not depend on where files live: path keys, lock files,
// change callbacks and results that arrive later. A lock is held by the existence of a file, which
// acquire_lock_with_file creates and FileLockGuard deletes through its own directory handle.
// Callbacks are owned by their registrations, while the router keeps weak references that
// broadcast() turns into strong ones for a single run. That run reports through a promise whose
// future sits in a FutureResult, and a promise destroyed without a value is what signals failure.
constexpr const char* kCallbackFailureText = "One of the callback panicked.";
// Retries come after the first try, so a blocking lock makes up to 101 attempts and sleeps about
// 10 seconds in total before giving up.
constexpr int kBlockingLockRetries = 100;
constexpr auto kLockRetrySleep = std::chrono::milliseconds(100);
std::atomic<std::uint64_t> g_lock_file_attempts{0};

// Deletes its lock file through its own directory handle when destroyed.
class FileLockGuard final : public LockGuard {
public:
    FileLockGuard(std::unique_ptr<Directory> directory, std::string path)
        : directory_(std::move(directory)), path_(std::move(path)) {}
    ~FileLockGuard() override {
        // A destructor has no way to return the error, so it is logged. While the file remains,
        // further attempts find the lock taken.
        auto deleted = directory_->delete_file(path_);
        if (!deleted) {
            VLOG_ERROR("wendex::directory::directory", "Failed to remove the lock file. {}",
                       deleted.error().debug());
        }
    }

private:
    std::unique_ptr<Directory> directory_;
    std::string path_;
};

}  // namespace

std::string normalize_path(std::string_view path) {
    std::string out;
    if (!path.empty() && path.front() == '/') out.push_back('/');
    std::size_t i = 0;
    bool first = true;
    // The bound includes path.size() so that the last component is handled even when it is empty;
    // j + 1 then ends the loop. "a//b/./c/" gives "a/b/c".
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        // A "." survives only as the very first component: "./a" stays "./a", while "/./a" becomes
        // "/a" because the empty part before the slash came first. ".." is kept like an ordinary
        // name and is not resolved.
        const bool keep = !part.empty() && !(part == "." && !(first && i == 0));
        if (keep) {
            if (!out.empty() && out.back() != '/') out.push_back('/');
            out.append(part);
        }
        first = false;
        i = j + 1;
    }
    return out;
}

// The two descriptions are never destroyed: a reader's reload takes the meta lock on the
// watcher's detached threads, which may still run while the process's statics go at exit.
const LockSpec& writer_lock() {
    static const LockSpec* const lock = new LockSpec{".wendex-writer.lock", false};
    return *lock;
}

const LockSpec& meta_lock() {
    static const LockSpec* const lock = new LockSpec{".wendex-meta.lock", true};
    return *lock;
}

FutureResult FutureResult::ready(base::Result<void, WendexError> result) {
    FutureResult out;
    out.ready_ = std::move(result);
    return out;
}

FutureResult FutureResult::pending(std::future<base::Result<void, WendexError>> receiver,
                                   std::string failure_text) {
    FutureResult out;
    out.receiver_ = std::move(receiver);
    out.failure_text_ = std::move(failure_text);
    return out;
}

base::Result<void, WendexError> FutureResult::wait() {
    // A ready result is copied out, so it can be asked for again. The pending branch consumes the
    // future, so wait() is to be called once there.
    if (ready_) return *ready_;
    try {
        return receiver_.get();
    } catch (const std::future_error&) {
        // The sender went away without setting a value, which the standard library reports as a
        // broken promise.
        return base::fail(WendexError::system_error(failure_text_));
    }
}

CallbackRegistration WatchEventRouter::subscribe(ChangeCallback callback) {
    auto holder = std::make_shared<const ChangeCallback>(std::move(callback));
    std::lock_guard lock(mutex_);
    // The list entry is weak and the returned registration holds the strong reference. Dropping
    // the registration kills the entry, which stays in the list until the next broadcast().
    callbacks_.push_back(holder);
    return CallbackRegistration(std::move(holder));
}

std::size_t WatchEventRouter::entry_count() const {
    std::lock_guard lock(mutex_);
    return callbacks_.size();
}

FutureResult WatchEventRouter::broadcast() {
    std::vector<std::shared_ptr<const ChangeCallback>> live;
    {
        // The mutex covers only the collection. Callbacks run after it is released, so one of them
        // may call subscribe() without deadlocking.
        std::lock_guard lock(mutex_);
        std::size_t i = 0;
        while (i < callbacks_.size()) {
            if (auto callback = callbacks_[i].lock()) {
                // The strong reference keeps the callback alive for this run, even if its
                // registration is dropped before its turn.
                live.push_back(std::move(callback));
                ++i;
            } else {
                // Swap-remove: the moved entry is examined next.
                callbacks_[i] = std::move(callbacks_.back());
                // i does not advance here. With entries a, dead, c, d the list becomes a, d, c and
                // d is looked at next, so removal can change the order of later runs.
                callbacks_.pop_back();
            }
        }
    }
    auto sender = std::make_shared<std::promise<base::Result<void, WendexError>>>();
    FutureResult result = FutureResult::pending(sender->get_future(), kCallbackFailureText);
    if (live.empty()) {
        sender->set_value({});
        return result;
    }
    try {
        base::start_thread([callbacks = std::move(live), sender]() mutable {
            base::set_current_thread_name("watch-callbacks");
            try {
                for (auto& callback : callbacks) {
                    (*callback)();
                    // Released right after its call, so this broadcast holds no callback by the
                    // time the success value is sent.
                    callback.reset();
                }
            } catch (...) {
                // Release the collected callbacks before the sending end, so a waiter that wakes
                // up (with SystemError) never races with callbacks this broadcast still holds.
                callbacks.clear();
                // Dropping the last sender without a value makes wait() return the failure text.
                sender.reset();
                return;
            }
            sender->set_value({});
        }).detach();
    } catch (const std::system_error& e) {
        // A zero code would not name an error, so EAGAIN stands in for it in the log. No value is
        // sent on this path, so the returned result ends in the same SystemError as a throwing
        // callback.
        const IoError error = IoError::from_errno(e.code().value() ? e.code().value() : EAGAIN);
        VLOG_ERROR("wendex::directory::watch_event_router",
                   "Failed to spawn thread to call watch callbacks. Cause: {}", error.debug());
    }
    return result;
}

base::Result<FileSlice, OpenReadError> Directory::open_read(std::string_view path) const {
    auto handle = TRY(get_file_handle(path));
    return FileSlice(std::move(handle));
}

// Relaxed order is enough because the counter publishes no other data.
std::uint64_t Directory::lock_file_attempts() { return g_lock_file_attempts.load(std::memory_order_relaxed); }

base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> Directory::acquire_lock(
    const LockSpec& lock) const {
    return acquire_lock_with_file(lock);
}

base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> Directory::acquire_lock_with_file(
    const LockSpec& lock) const {
    // The guard needs a handle of its own, since it may outlive the directory object it was taken
    // from.
    std::unique_ptr<Directory> handle = box_clone();
    int retries_left = lock.is_blocking ? kBlockingLockRetries : 0;
    while (true) {
        g_lock_file_attempts.fetch_add(1, std::memory_order_relaxed);
        auto writer = handle->open_write(lock.filepath);
        if (writer) {
            auto flushed = writer->flush();
            if (!flushed) return base::fail(LockAcquisitionError::io(flushed.error()));
            return std::unique_ptr<LockGuard>(
                std::make_unique<FileLockGuard>(std::move(handle), lock.filepath));
        }
        if (writer.error().kind == OpenWriteError::Kind::FileAlreadyExists) {
            // A non-blocking lock starts with zero retries, so it fails here on its first
            // collision without sleeping.
            if (retries_left <= 0) return base::fail(LockAcquisitionError::lock_busy());
            if (lock.is_blocking) std::this_thread::sleep_for(kLockRetrySleep);
            --retries_left;
            continue;
        }
        // Passes on the already shared I/O error. The lock file's path is not carried along.
        return base::fail(LockAcquisitionError{LockAcquisitionError::Kind::IoError,
                                               writer.error().io_error});
    }
}

}  // namespace wendex
