#include "base/file_target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/uuid.hpp"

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

Result<std::pair<int, std::filesystem::path>, int> create_temp_file(const std::filesystem::path& dir,
                                                                    std::string_view stem) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint8_t random[8];
        fill_random(random, sizeof random);
        std::string name = ".";
        name += stem;
        name += '-';
        for (const std::uint8_t b : random) {
            name += kHex[b >> 4];
            name += kHex[b & 0xf];
        }
        name += ".tmp";
        std::filesystem::path path = dir / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{fd, std::move(path)};
        if (errno != EEXIST) return fail(errno);
    }
    return fail(EEXIST);
}

}  // namespace base
