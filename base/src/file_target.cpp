#include "base/file_target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace base {

Result<std::filesystem::path, int> follow_links(std::filesystem::path path) {
    for (int links = 0;; ++links) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(path, error);
        if (error || !std::filesystem::is_symlink(status)) return path;
        if (links == 40) return fail(ELOOP);
        std::filesystem::path points_at = std::filesystem::read_symlink(path, error);
        if (error) return fail(error.value());
        path = points_at.is_absolute() ? std::move(points_at) : path.parent_path() / points_at;
    }
}

Result<int, int> open_in_place(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    return fd;
}

}  // namespace base
