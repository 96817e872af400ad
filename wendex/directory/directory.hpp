// The full-text engine's storage interface: a flat namespace of files addressed by relative
// paths, plus lock files and "meta.json" change callbacks.
//
// Implementations: RamDirectory (memory), the memory-mapped directory (one folder on disk) and
// the managed directory that wraps either. Every Directory value is a cheap handle onto shared
// state; all operations may be called from several threads at once. Errors carry the path as
// the caller gave it.
//
// Contracts shared by all implementations:
//   - open_write creates a new file; an existing path fails with FileAlreadyExists.
//   - a missing file makes get_file_handle, open_read and atomic_read fail with
//     FileDoesNotExist, delete_file fail with DeleteFileError::FileDoesNotExist; exists answers
//     false.
//   - atomic_write replaces a whole small file so that no reader sees a partial write.
//   - watch registers a callback run after every change of "meta.json"; it stays registered
//     exactly as long as the returned CallbackRegistration lives.
//
// Paths compare by components: repeated or trailing separators do not matter, a leading "./"
// does (see normalize_path).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/directory/terminating_write.hpp"

namespace wendex {

// "meta.json": the root file of an index.
inline constexpr std::string_view kMetaFilepath = "meta.json";

// The canonical key of a relative path: its components joined by '/', with empty components
// (repeated or trailing separators) and interior "." components dropped; a leading "." and a
// leading '/' are kept.
std::string normalize_path(std::string_view path);

// A lock file description.
struct LockSpec {
    std::string filepath;
    bool is_blocking = false;
};
// ".wendex-writer.lock", non-blocking: taken by the index writer.
const LockSpec& writer_lock();
// ".wendex-meta.lock", blocking: taken by a reader reload and by garbage collection.
const LockSpec& meta_lock();

// Holds an acquired lock until destroyed. Opaque.
class LockGuard {
public:
    virtual ~LockGuard() = default;
};

using ChangeCallback = std::function<void()>;

// Keeps a watch callback registered while it lives (it holds the only strong reference).
class CallbackRegistration {
public:
    CallbackRegistration() = default;
    explicit CallbackRegistration(std::shared_ptr<const ChangeCallback> callback)
        : callback_(std::move(callback)) {}
    CallbackRegistration(CallbackRegistration&&) noexcept = default;
    CallbackRegistration& operator=(CallbackRegistration&&) noexcept = default;
    CallbackRegistration(const CallbackRegistration&) = delete;
    CallbackRegistration& operator=(const CallbackRegistration&) = delete;

private:
    std::shared_ptr<const ChangeCallback> callback_;
};

// The end of a background task: ready with a result, or pending on a one-shot channel with the
// text reported when the channel closes without a value.
class FutureResult {
public:
    static FutureResult ready(base::Result<void, WendexError> result);
    static FutureResult pending(std::future<base::Result<void, WendexError>> receiver,
                                std::string failure_text);
    // Blocks until the result is known; a channel closed without a value gives
    // SystemError(failure_text).
    base::Result<void, WendexError> wait();

private:
    FutureResult() = default;
    std::optional<base::Result<void, WendexError>> ready_;
    std::future<base::Result<void, WendexError>> receiver_;
    std::string failure_text_;
};

// The registered callbacks of one directory, shared by all its clones.
class WatchEventRouter {
public:
    CallbackRegistration subscribe(ChangeCallback callback);
    // Runs every live callback once, in list order, on a new detached thread "watch-callbacks"
    // (none when no callback lives) and returns the end of that run. Dead entries are removed.
    // A callback that throws ends its broadcast: the later ones are skipped and the result is
    // SystemError("One of the callback panicked.").
    FutureResult broadcast();
    // Number of entries in the list, live or dead (for tests and diagnostics).
    std::size_t entry_count() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<const ChangeCallback>> callbacks_;
};

class Directory {
public:
    virtual ~Directory() = default;

    virtual std::unique_ptr<Directory> box_clone() const = 0;
    virtual std::string debug_text() const = 0;
    virtual base::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        std::string_view path) const = 0;
    // Default: get_file_handle, then a FileSlice over its full length.
    virtual base::Result<FileSlice, OpenReadError> open_read(std::string_view path) const;
    virtual base::Result<void, DeleteFileError> delete_file(std::string_view path) const = 0;
    virtual base::Result<bool, OpenReadError> exists(std::string_view path) const = 0;
    virtual base::Result<WriteHandle, OpenWriteError> open_write(std::string_view path) const = 0;
    virtual base::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
        std::string_view path) const = 0;
    virtual base::Result<void, IoError> atomic_write(std::string_view path,
                                                     std::span<const std::uint8_t> bytes) const = 0;
    virtual base::Result<void, IoError> sync_directory() const = 0;
    // Default: the lock-file protocol (below).
    virtual base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> acquire_lock(
        const LockSpec& lock) const;
    virtual base::Result<CallbackRegistration, WendexError> watch(ChangeCallback callback) const = 0;

    // How many times, over the process's life, the lock-file protocol tried to create a lock
    // file (its first try and every retry): a lock's waits are counted, not timed.
    static std::uint64_t lock_file_attempts();

protected:
    // Lock-file protocol: the lock exists while its file exists. open_write the lock file; on
    // success flush the handle and return a guard that deletes the file when destroyed. If the
    // file exists: a non-blocking lock fails with LockBusy at once; a blocking one retries up to
    // 100 times, sleeping 100 ms before each retry, then fails with LockBusy. Any other
    // open_write failure is LockAcquisitionError::IoError.
    base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> acquire_lock_with_file(
        const LockSpec& lock) const;
};

}  // namespace wendex
