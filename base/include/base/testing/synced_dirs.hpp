// Test support: a wrapper over the C library's fsync() that records which directories were
// synced, for the tests of code that must make new directory entries durable.
//
// Include from exactly one source file of a test executable (it defines fsync); every fsync of
// the process goes through it and on to the real one.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

namespace base::testing {

inline std::mutex synced_dirs_mutex;
inline std::vector<ino_t> synced_dirs;  // inodes, in the order synced

// The inodes of the directories synced since the last call.
inline std::vector<ino_t> take_synced_dirs() {
    std::lock_guard lock(synced_dirs_mutex);
    return std::exchange(synced_dirs, {});
}

inline ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline bool was_synced(const std::vector<ino_t>& synced, const std::filesystem::path& dir) {
    const ino_t ino = inode_of(dir);
    return ino != 0 && std::find(synced.begin(), synced.end(), ino) != synced.end();
}

}  // namespace base::testing

extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::lock_guard lock(base::testing::synced_dirs_mutex);
        base::testing::synced_dirs.push_back(st.st_ino);
    }
    return real(fd);
}
