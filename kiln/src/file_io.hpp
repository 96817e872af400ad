// Thin POSIX file helpers returning kiln::Error: the open data file `db` (positioned reads and
// writes that loop until done, full sync, length changes) and directory syncs.
//
// Thread safety: positioned reads and writes on one DataFile may run from many threads.
// The file (and with it the exclusive lock taken on it) is closed when the last holder of the
// DataFile goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "kiln/error.hpp"

namespace kiln {

class DataFile {
public:
    // Takes `fd`, open on `path`. A child of fork gets a read-only descriptor of its own in
    // place of it (see file_io.cpp).
    DataFile(int fd, std::filesystem::path path);
    ~DataFile();
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Writes every byte at `offset`; interrupted calls are retried, a zero-byte write fails.
    Result<void> pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
    // Reads exactly bytes.size() bytes; a short file gives an UnexpectedEof IO error.
    Result<void> pread_exact(std::span<std::uint8_t> bytes, std::uint64_t offset) const;
    Result<void> sync_all() const;
    Result<void> set_len(std::uint64_t len) const;
    // Cuts the file to `len` unless it is already no longer; truncations run one at a time so
    // that a late, longer one can never grow the file back over a shorter one.
    Result<void> shrink_to(std::uint64_t len) const;
    Result<std::uint64_t> len() const;
    // How many bytes the file can still grow by: the space its volume has left for this user,
    // and no more than the process's file size limit allows past its current length.
    Result<std::uint64_t> room_to_grow() const;

private:
    int fd_;
    std::filesystem::path path_;
    mutable std::mutex shrink_mu_;
};

Result<void> fsync_path(const std::filesystem::path& path, bool directory);
inline Result<void> fsync_dir(const std::filesystem::path& dir) { return fsync_path(dir, true); }
// Writes a whole file fully (create or truncate) with mode `mode`, optionally syncing it.
Result<void> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                              unsigned mode, bool exclusive, bool sync);
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

}  // namespace kiln
