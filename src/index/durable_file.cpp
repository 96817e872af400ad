// Whole-file reads and durable replacement (temporary file, fsync, rename, fsync of the directory).
#include "index/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/durable_dirs.hpp"
#include "base/read_open.hpp"

namespace vetchdb::index {

// Reads in 64 KiB chunks until `read` returns 0, so the size need not be known beforehand; an
// empty file gives an empty vector.
base::Result<std::vector<std::uint8_t>, int> read_whole_file(const std::filesystem::path& path) {
    int fd = base::open_for_reading(path.c_str());
    if (fd < 0) return base::fail(errno);
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // `close` may overwrite errno, so the cause is saved first.
            int err = errno;
            ::close(fd);
            return base::fail(err);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

base::Result<void, int> replace_file_durably(const std::filesystem::path& dir, std::string_view name,
                                             std::span<const std::uint8_t> bytes) {
    const std::filesystem::path target = dir / name;
    const std::filesystem::path temp = dir / (std::string(name) + ".tmp");
    // `err` arrives by value, so the `unlink` here cannot change the error that is returned.
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        return base::fail(err);
    };
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    // The plain `base::fail` leaves whatever already stands at the temporary name, such as a
    // symbolic link that was refused.
    if (fd < 0) return base::fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(err);
        }
        // A write may take fewer bytes than asked; the loop resumes after those already taken.
        done += static_cast<std::size_t>(n);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    // An error here comes after the rename: the new content is already in place, and no temporary
    // file remains to remove.
    if (int err = base::sync_directory(dir); err != 0) return base::fail(err);
    return {};
}

}  // namespace vetchdb::index
