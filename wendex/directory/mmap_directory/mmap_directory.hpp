// MmapDirectory: the Directory over one folder of the file system.
//
// Reads go through read-only shared memory mappings of whole files, cached by joined path with
// weak references so that every concurrent reader of a file shares one mapping (unmapped when
// the last byte view over it dies; empty files are never mapped, and files below 64 KiB are read
// into memory instead, shared the same way). Writes go through an
// unbuffered file writer (behind the 8192-byte WriteHandle buffer) whose terminate() forces the
// data to the storage device. atomic_write replaces a file by writing a temporary file
// ".tmp" + 6 random letters/digits in the same folder, syncing it and renaming it over the
// target. Locks are exclusive whole-file flock locks on the lock file, which belong to the open
// file: a second acquisition conflicts with the first whether it comes from this process or from
// another one. Lock files are never removed; only the operating-system lock counts.
//
// A background thread (started by the first watch) polls "meta.json"; see file_watcher.hpp.
//
// Durability: a directory opened Synced (the default) forces every finished file, every
// replaced file and the folder's entries to the storage device. One opened Unsynced leaves that
// to the operating system's write-back: terminate(), atomic_write and sync_directory issue no
// fsync. Replacements still go through a temporary file and a rename, so a killed process leaves
// every file either old or new; only a machine crash may lose recent files or leave a replaced
// one empty, which suits an owner that can rebuild the whole folder from data of its own.
//
// Handles: an MmapDirectory is a cheap handle onto one shared record; box_clone shares it, and
// the record (mapping cache, watcher) lives until the last handle is gone. All operations may be
// called from several threads at once; get_file_handle serializes on the cache lock, the other
// operations leave arbitration to the operating system.
//
// Paths: every operation appends the caller's relative path to the root folder with a '/'
// (so an absolute path stays below the root); errors carry the caller's path.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendex/directory/directory.hpp"

namespace wendex {

class MmapDirectory final : public Directory {
public:
    enum class Durability { Synced, Unsynced };

    // Opens an existing folder. Errors (each carrying `path` as given):
    //   DoesNotExist    nothing can be found at `path`
    //   IoError         `path` exists but cannot be made canonical (a NUL byte in it fails here
    //                   with "file name contained an unexpected NUL byte")
    //   NotADirectory   the canonical path is not a folder
    // The root is the canonical absolute path (links, "." and ".." resolved). Creates nothing.
    static base::Result<MmapDirectory, OpenDirectoryError> open(std::string_view path,
                                                               Durability durability = Durability::Synced);

    const std::string& root_path() const;
    Durability durability() const;
    // Names of the entries at the top of the folder, as it is now.
    base::Result<std::vector<std::string>, IoError> entry_names() const;

    std::unique_ptr<Directory> box_clone() const override;
    // "MmapDirectory(\"<root path>\")"
    std::string debug_text() const override;
    base::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        std::string_view path) const override;
    base::Result<void, DeleteFileError> delete_file(std::string_view path) const override;
    base::Result<bool, OpenReadError> exists(std::string_view path) const override;
    base::Result<WriteHandle, OpenWriteError> open_write(std::string_view path) const override;
    base::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
        std::string_view path) const override;
    base::Result<void, IoError> atomic_write(std::string_view path,
                                             std::span<const std::uint8_t> bytes) const override;
    base::Result<void, IoError> sync_directory() const override;
    // A blocking lock waits as long as needed; a non-blocking one fails with LockBusy at once.
    base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> acquire_lock(
        const LockSpec& lock) const override;
    base::Result<CallbackRegistration, WendexError> watch(ChangeCallback callback) const override;

    // Number of live entries of the mapping cache (for tests and diagnostics).
    std::size_t cached_mapping_count() const;
    // get_file_handle calls served by a live cached mapping (hits) and the others (misses),
    // since the directory was opened.
    struct CacheCounters {
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
    };
    CacheCounters cache_counters() const;

    struct Inner;

private:
    explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::string join(std::string_view path) const;

    std::shared_ptr<Inner> inner_;
};

}  // namespace wendex
