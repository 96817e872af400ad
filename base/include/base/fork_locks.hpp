// Keeping a process's flock(2) locks out of the children it forks.
#pragma once

#include <filesystem>

namespace base {

// A flock belongs to the open file description, which a child of fork shares with its parent:
// the lock would then stay held for as long as such a child lives, even after the parent closed
// its descriptor, and the parent could not open what it had just closed. A descriptor registered
// here is replaced in every child of fork by a read-only descriptor of the same file that holds
// no lock (same number, close-on-exec); a child never writes through its parent's files.
//
// Register a descriptor right after opening `path` (before or after locking it), and forget it
// before closing it. Safe from any thread.
void keep_lock_from_children(int fd, const std::filesystem::path& path);
void forget_lock_holder(int fd);

}  // namespace base
