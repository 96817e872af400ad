// Test helper: a Directory that forwards to another one and fails chosen operations on request,
// counting the calls tests care about. Clones share the switches and the counters.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "wendex/directory/directory.hpp"

namespace wendex::testing {

// Lets a test make storage operations fail while real work still goes to a wrapped directory. A
// test keeps its own shared pointer to the switches, hands another to FaultyDirectory, and can
// then flip faults or read counters while the code under test owns the directory. A switched-on
// fault returns before the inner directory is called, so a failed operation leaves the stored
// files untouched.
struct FaultSwitches {
    // Held by delete_file while it searches fail_delete, so hold it when changing that set while
    // other threads may delete.
    std::mutex mutex;
    std::set<std::string> fail_delete;  // paths whose delete_file fails with an I/O error
    // Reported as ENOSPC, as if the disk were full.
    bool fail_atomic_write = false;
    bool fail_sync = false;
    // Reported as LockBusy, as if another holder had the lock.
    bool fail_lock = false;
    // Counts calls passed on to the inner directory, so those refused by fail_sync are left out.
    std::atomic<int> syncs{0};
    std::atomic<int> atomic_writes{0};
    std::atomic<int> term_file_reads{0};  // open_read of a ".term" file (one per segment reader opened)
};

class FaultyDirectory final : public Directory {
public:
    FaultyDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<FaultSwitches> switches)
        : inner_(std::move(inner)), switches_(std::move(switches)) {}

    std::unique_ptr<Directory> box_clone() const override {
        // The inner directory is cloned but the switches pointer is shared, so a fault set later
        // also reaches clones made earlier.
        return std::make_unique<FaultyDirectory>(inner_->box_clone(), switches_);
    }
    std::string debug_text() const override { return "Faulty(" + inner_->debug_text() + ")"; }
    base::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        std::string_view path) const override {
        return inner_->get_file_handle(path);
    }
    base::Result<FileSlice, OpenReadError> open_read(std::string_view path) const override {
        // Counted before forwarding, so an open that then fails counts as well. Reads through
        // get_file_handle or atomic_read do not.
        if (path.ends_with(".term")) ++switches_->term_file_reads;
        return inner_->open_read(path);
    }
    base::Result<void, DeleteFileError> delete_file(std::string_view path) const override {
        {
            // The inner scope releases the mutex before the call is forwarded, so a slow delete
            // does not block others.
            std::lock_guard lock(switches_->mutex);
            if (switches_->fail_delete.contains(std::string(path))) {
                // Paths are matched exactly, and an entry stays in the set, so repeated deletes
                // keep failing until the test removes it.
                return base::fail(DeleteFileError::io(IoError::from_errno(EBUSY), std::string(path)));
            }
        }
        return inner_->delete_file(path);
    }
    base::Result<bool, OpenReadError> exists(std::string_view path) const override {
        return inner_->exists(path);
    }
    base::Result<WriteHandle, OpenWriteError> open_write(std::string_view path) const override {
        return inner_->open_write(path);
    }
    base::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
        std::string_view path) const override {
        return inner_->atomic_read(path);
    }
    base::Result<void, IoError> atomic_write(std::string_view path,
                                             std::span<const std::uint8_t> bytes) const override {
        if (switches_->fail_atomic_write) return base::fail(IoError::from_errno(ENOSPC));
        // Incremented before the inner write, whose own failure would therefore still be counted.
        ++switches_->atomic_writes;
        return inner_->atomic_write(path, bytes);
    }
    base::Result<void, IoError> sync_directory() const override {
        if (switches_->fail_sync) return base::fail(IoError::from_errno(EIO));
        ++switches_->syncs;
        return inner_->sync_directory();
    }
    base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> acquire_lock(
        const LockSpec& lock) const override {
        if (switches_->fail_lock) return base::fail(LockAcquisitionError::lock_busy());
        return inner_->acquire_lock(lock);
    }
    base::Result<CallbackRegistration, WendexError> watch(ChangeCallback callback) const override {
        return inner_->watch(std::move(callback));
    }

private:
    std::unique_ptr<Directory> inner_;
    std::shared_ptr<FaultSwitches> switches_;
};

}  // namespace wendex::testing
