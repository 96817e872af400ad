// RamDirectory: a Directory whose files live in memory only (nothing survives the process).
//
// A RamDirectory value is a handle onto one shared record (a map from normalised path to the
// file's bytes, and a watch router) behind a reader-writer lock; box_clone shares it. Reads take
// the lock shared; open_write, delete_file, atomic_write, watch and writer flushes take it
// exclusively. The router's mutex is only ever taken while the directory lock is held, never the
// reverse, and callbacks run on the broadcast's own thread, so a callback may call back into the
// directory.
//
// Files written through open_write become visible to later readers at each flush (and at
// terminate, which is the same); open_write itself stores an empty file. Destroying a writer
// whose last write was not flushed logs a warning ("You forgot to flush ...") and drops those
// bytes. atomic_write of "meta.json" runs the watch callbacks in the background.
// Slices and handles handed out keep their bytes alive after a delete or a rewrite.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>

#include "wendex/directory/directory.hpp"

namespace wendex {

class RamDirectory final : public Directory {
public:
    RamDirectory();

    std::unique_ptr<Directory> box_clone() const override;
    std::string debug_text() const override { return "RamDirectory"; }
    base::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        std::string_view path) const override;
    base::Result<FileSlice, OpenReadError> open_read(std::string_view path) const override;
    base::Result<void, DeleteFileError> delete_file(std::string_view path) const override;
    base::Result<bool, OpenReadError> exists(std::string_view path) const override;
    base::Result<WriteHandle, OpenWriteError> open_write(std::string_view path) const override;
    base::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
        std::string_view path) const override;
    base::Result<void, IoError> atomic_write(std::string_view path,
                                             std::span<const std::uint8_t> bytes) const override;
    base::Result<void, IoError> sync_directory() const override { return {}; }
    base::Result<CallbackRegistration, WendexError> watch(ChangeCallback callback) const override;

    struct Shared;

private:
    explicit RamDirectory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace wendex
