// Creating the directories of a database so that their entries survive a power loss.
#pragma once

#include <filesystem>

namespace base {

// A directory's entry lives in its parent: until the parent is synced, a power loss may take the
// new directory away with every file later synced inside it. These calls create directories
// (mode 0777 less the umask) and sync the parent of each directory they create. A directory that
// already exists is left alone and nothing is synced for it. They return 0, or an errno value:
// ENOTDIR when the path or one of its parents exists and is not a directory, or the error of
// mkdir(2) or of the sync. File systems that cannot sync a directory (EINVAL, ENOTSUP) count as synced.
// Safe from any thread; two callers creating one directory both succeed.

// Creates `path` and every missing parent, as std::filesystem::create_directories does.
int create_directories_durably(const std::filesystem::path& path);

// Creates the single directory `path`; its parent must exist (ENOENT otherwise), so a database
// directory that was moved or removed while open is not created again under its old name.
int create_directory_durably(const std::filesystem::path& path);

// Syncs the directory `dir` (an empty path is the current directory).
int sync_directory(const std::filesystem::path& dir);

}  // namespace base
