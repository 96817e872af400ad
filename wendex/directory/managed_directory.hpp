// ManagedDirectory: the Directory wrapper through which an index works on its storage.
//
// Three duties on top of the wrapped directory:
//   - it records every file the engine creates (open_write, atomic_write) in a list kept on disk
//     as ".managed.json"; names that are valid UTF-8, not empty and start with '.' (the lock
//     files, ".managed.json" itself) are never recorded;
//   - it appends the file footer to every streamed file (open_write) and checks and strips it
//     on open_read / get_file_handle (atomic_read and atomic_write carry no footer);
//   - garbage_collect deletes the recorded files that nothing uses any more.
//
// ".managed.json": a JSON array of the managed paths as strings, no whitespace, one trailing
// newline: ["a.idx","meta.json"]\n. Written whole with the wrapped directory's atomic_write after
// every newly registered path and after every collection that deleted something; read back as a
// set (this implementation writes it sorted).
//
// Safety of deletion: garbage collection deletes only plain file names of the index folder (no
// '/', no NUL, not "." or "..", not starting with '.'). Entries of ".managed.json" that are not
// plain names (a damaged or forged list naming "../x", "/abs" or a lock file) are dropped with a
// warning when the list is read, and every name is checked again right before it is deleted.
//
// Concurrency: clones (box_clone) share one list behind a reader-writer lock. Registration holds
// the write lock while it rewrites ".managed.json". A collection holds the read lock while it
// takes the blocking meta lock ".wendex-meta.lock" and computes the living files, so a file
// registered meanwhile cannot be deleted by it; deletions run without locks. Lock order: the list
// lock before the meta lock file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "wendex/directory/directory.hpp"

namespace wendex {

inline constexpr std::string_view kManagedFilepath = ".managed.json";

// Whether the engine records `path` in ".managed.json".
bool is_managed_path(std::string_view path);
// Whether `path` names a file directly inside the index folder that garbage collection may
// delete: not empty, no '/', no NUL, not "." or "..", not starting with '.'.
bool is_collectable_file_name(std::string_view path);

// The text of ".managed.json" for `paths` (InvalidData for a path that is not UTF-8), and the
// paths of such a text (nothing when it does not parse).
base::Result<std::string, IoError> managed_list_text(const std::set<std::string>& paths);
std::optional<std::set<std::string>> managed_list_paths(std::string_view text);

struct GarbageCollectionResult {
    std::vector<std::string> deleted_files;           // in the order the deletions were tried
    std::vector<std::string> failed_to_delete_files;  // likewise
};

class ManagedDirectory final : public Directory {
public:
    using LivingFiles = std::unordered_set<std::string>;

    // Reads ".managed.json" through `directory` (missing: an empty list). A list that does not
    // parse is DataCorruption(".managed.json", "Managed file cannot be deserialized: <json
    // error debug>. "); an I/O error of the read is OpenReadError, an incompatible index
    // IncompatibleIndex.
    static WendexResult<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

    ManagedDirectory(ManagedDirectory&&) noexcept = default;
    ManagedDirectory& operator=(ManagedDirectory&&) noexcept = default;
    ManagedDirectory(const ManagedDirectory&) = delete;
    ManagedDirectory& operator=(const ManagedDirectory&) = delete;

    std::unique_ptr<Directory> box_clone() const override;
    // ManagedDirectory { directory: <wrapped>, meta_informations: RwLock { data: MetaInformation
    // { managed_paths: {"a", "b"} }, poisoned: false, .. } }
    std::string debug_text() const override;
    // The footer-checked body, as a shared handle.
    base::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        std::string_view path) const override;
    // The wrapped open_read, then the footer check; returns the body without the footer.
    base::Result<FileSlice, OpenReadError> open_read(std::string_view path) const override;
    // Forwarded; the path stays in the list until a garbage collection.
    base::Result<void, DeleteFileError> delete_file(std::string_view path) const override;
    base::Result<bool, OpenReadError> exists(std::string_view path) const override;
    // Registers the path, then returns a buffered writer over a footer-adding writer. A failure
    // to save the list is OpenWriteError::IoError with the path.
    base::Result<WriteHandle, OpenWriteError> open_write(std::string_view path) const override;
    base::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
        std::string_view path) const override;
    // Registers the path, then forwards (no footer).
    base::Result<void, IoError> atomic_write(std::string_view path,
                                             std::span<const std::uint8_t> bytes) const override;
    base::Result<void, IoError> sync_directory() const override;
    base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> acquire_lock(
        const LockSpec& lock) const override;
    base::Result<CallbackRegistration, WendexError> watch(ChangeCallback callback) const override;

    // Deletes the managed files not in get_living_files(), which is called once while the meta
    // lock is held. Failing to take the meta lock is LockFailure(error, None) and deletes
    // nothing. Deletion errors are collected, never returned; a file already gone counts as
    // deleted. An error syncing the folder or saving the list afterwards is IoError (the files
    // are gone by then).
    WendexResult<GarbageCollectionResult> garbage_collect(
        const std::function<LivingFiles()>& get_living_files) const;

    // Registers several paths ahead of their open_write calls with one save of the list (the
    // files of a new segment: one synced rewrite of ".managed.json" instead of one per file).
    // Unmanaged and already registered paths are skipped; nothing new writes nothing. A failure
    // to save the list is returned; the paths stay in the list in memory, as with open_write.
    base::Result<void, IoError> register_paths(std::span<const std::string> paths) const;

    // The managed paths, sorted (a snapshot).
    std::vector<std::string> managed_paths() const;
    const Directory& inner() const { return *directory_; }

    struct MetaInformation;

private:
    ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<MetaInformation> meta)
        : directory_(std::move(directory)), meta_(std::move(meta)) {}

    std::unique_ptr<Directory> directory_;
    std::shared_ptr<MetaInformation> meta_;
};

}  // namespace wendex
