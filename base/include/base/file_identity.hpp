// Which file a path names: its device and inode, to tell whether a path still names the file or
// directory that a process opened under it (a directory can be moved, or replaced by another).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace base {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names (links followed), or none with errno set.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);
// The identity of the open file `fd`, or none with errno set.
std::optional<FileIdentity> identity_of(int fd);

}  // namespace base
