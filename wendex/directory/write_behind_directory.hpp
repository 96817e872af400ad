// WriteBehindDirectory: a Directory over a folder on disk whose writes land in memory and reach
// the folder in the background. It suits an owner that rebuilds the index from data of its own
// at every open: the folder must always open as some committed state of the index, never be up
// to date. A one-document commit then costs no file creation, rename or deletion at all; small
// segments that a merge folds away before the next flush never reach the disk.
//
// Memory: a file written through open_write or atomic_write is held in memory until the flusher
// has written it to the folder; every read finds it there first, and the folder's copy serves
// the reads that come after the flush. A file that grows beyond kSpillBytes while it is written
// (a merge's or a bulk commit's output) goes to the folder at once instead, so large segments are
// mapped from disk rather than held. A delete of a file held only in memory never touches disk.
//
// Consistency of the folder: a flush writes every pending change in an order under which a
// process killed at any point leaves a folder whose "meta.json" names only files present and
// whose ".managed.json" lists every engine file present:
//   1. ".managed.json" listing the folder's list and the pending list together,
//   2. the pending files in the order they were finished (a name that still exists on disk
//      replaced through a temporary file and a rename),
//   3. "meta.json",
//   4. the deletes of files the pending state no longer has,
//   5. ".managed.json" as the pending state has it.
// A file spilled to disk is listed in the folder's ".managed.json" before it is created.
// Flushes run on the thread "wendex-flusher" once kFlushBytes are pending or kFlushDelay after
// the first pending change, and at the end of the last handle (on the thread that drops it), so
// a clean close leaves the folder up to date. A failed flush is logged and retried after
// kFlushDelay; the memory copies stay meanwhile. Nothing is forced to the storage device.
//
// Handles: box_clone shares one record; all operations may be called from several threads.
// Locks and watches are the folder's (its watcher sees "meta.json" as flushed).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wendex/directory/directory.hpp"

namespace wendex {

class WriteBehindDirectory final : public Directory {
public:
    static constexpr std::size_t kSpillBytes = 1 << 20;
    static constexpr std::size_t kFlushBytes = 8 << 20;
    static constexpr std::chrono::milliseconds kFlushDelay{1000};

    // Takes the folder's directory (an MmapDirectory) and reads its ".managed.json" (a missing
    // or unreadable list counts as empty: the first flush writes a whole one). `folder_names`,
    // when given, are the names at the top of the folder now: a writer opened for a name that is
    // neither among them nor made in the folder by this directory since then does not ask the
    // folder whether the name exists (only this directory makes files there; lock and temporary
    // files, whose names begin with a dot, aside). Without them every new name is asked.
    static std::unique_ptr<WriteBehindDirectory> wrap(std::unique_ptr<Directory> disk,
                                                      std::optional<std::vector<std::string>> folder_names = std::nullopt);

    // Writes every pending change to the folder now, on the calling thread.
    base::Result<void, IoError> flush_pending() const;
    // Bytes of the files held in memory that the folder does not have yet.
    std::size_t pending_bytes() const;
    // Times open_write asked the folder whether a name exists, since the wrap.
    std::uint64_t folder_lookups() const;

    std::unique_ptr<Directory> box_clone() const override;
    // "WriteBehindDirectory(<the folder's debug text>)"
    std::string debug_text() const override;
    base::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        std::string_view path) const override;
    base::Result<FileSlice, OpenReadError> open_read(std::string_view path) const override;
    base::Result<void, DeleteFileError> delete_file(std::string_view path) const override;
    base::Result<bool, OpenReadError> exists(std::string_view path) const override;
    // The file exists (empty) from here on; its bytes become readable when the writer is
    // terminated (or dropped: then whatever was written).
    base::Result<WriteHandle, OpenWriteError> open_write(std::string_view path) const override;
    base::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
        std::string_view path) const override;
    base::Result<void, IoError> atomic_write(std::string_view path,
                                             std::span<const std::uint8_t> bytes) const override;
    // Nothing to force: the flush order keeps the folder consistent.
    base::Result<void, IoError> sync_directory() const override { return {}; }
    base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> acquire_lock(
        const LockSpec& lock) const override;
    base::Result<CallbackRegistration, WendexError> watch(ChangeCallback callback) const override;

    struct State;

private:
    explicit WriteBehindDirectory(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace wendex
