// Directory creation followed by a sync of the parent that holds the new entry.
#include "base/durable_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace base {

namespace fs = std::filesystem;

namespace {

// The path without trailing separators ("a/b/" names the directory "a/b"). Not normalised
// otherwise: "a/../b" needs "a", as it does for the system and for the callers' later opens.
fs::path without_trailing_separator(const fs::path& path) {
    fs::path p = path;
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// 0 when `path` is a directory, ENOTDIR when it is something else, else stat's errno.
int directory_status(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

int sync_directory(const fs::path& dir) {
    const fs::path target = dir.empty() ? fs::path(".") : dir;
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        err = errno == EINVAL || errno == ENOTSUP ? 0 : errno;
        break;
    }
    ::close(fd);
    return err;
}

int create_directory_durably(const fs::path& path) {
    const fs::path dir = without_trailing_separator(path);
    if (::mkdir(dir.c_str(), 0777) != 0) {
        const int err = errno;
        if (err != EEXIST) return err;
        return directory_status(dir);
    }
    return sync_directory(dir.parent_path());
}

int create_directories_durably(const fs::path& path) {
    // The missing directories, deepest first.
    std::vector<fs::path> missing;
    for (fs::path p = without_trailing_separator(path); !p.empty(); p = p.parent_path()) {
        const int status = directory_status(p);
        if (status == 0) break;
        if (status != ENOENT) return status;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (const int err = create_directory_durably(*it); err != 0) return err;
    return 0;
}

}  // namespace base
