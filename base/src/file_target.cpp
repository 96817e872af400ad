/*
 * Writes a document to a path. For a regular or new file, a reader finds the old content or the
 * new, not a mixture. write_file_whole follows symbolic links first, then fills a temporary file
 * in the target's directory, syncs it and renames it over the target. A target that exists but is
 * no regular file, such as a pipe or device, is opened and written in place. Failures travel as
 * errno values, or as kEmbeddedNul, and file_error_text turns either into words.
 */
#include "base/file_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "base/uuid.hpp"

namespace base {
namespace {

// Writes all of `data`; returns the errno of the first failure, else 0.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than it was given, so the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Closes and removes a temporary file unless it was handed over by rename.
class TempFile {
public:
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Closes the descriptor; returns the errno of a failed close, else 0.
    int close() {
        const int rc = ::close(fd_);
        // Cleared even when the close failed, so that the destructor does not close a number that
        // may by then belong to another file.
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }
    void mark_renamed() { renamed_ = true; }

private:
    int fd_;
    std::filesystem::path path_;
    bool renamed_ = false;
};

// The system calls take c_str(), which ends at the first NUL: "a\0b" would reach them as "a", a
// different file.
bool holds_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

}  // namespace

std::string file_error_text(int error) {
    if (error == kEmbeddedNul) return "embedded null byte";
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    return ::strerror_r(error, buf, sizeof buf);
}

Result<std::filesystem::path, int> follow_links(std::filesystem::path path) {
    if (holds_nul(path)) return fail(kEmbeddedNul);
    for (int links = 0;; ++links) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(path, error);
        // A name that does not exist is returned as it stands, so a dangling link yields the name
        // of the file to create.
        if (error || !std::filesystem::is_symlink(status)) return path;
        // Tested only once another link is found: forty links are followed and the file behind
        // them is returned, while a forty-first link, or a loop, gives ELOOP.
        if (links == 40) return fail(ELOOP);
        std::filesystem::path points_at = std::filesystem::read_symlink(path, error);
        if (error) return fail(error.value());
        // A relative link counts from the directory that holds it: "a/b" pointing at "c" gives
        // "a/c".
        path = points_at.is_absolute() ? std::move(points_at) : path.parent_path() / points_at;
    }
}

Result<int, int> open_in_place(const std::filesystem::path& path) {
    if (holds_nul(path)) return fail(kEmbeddedNul);
    // O_NONBLOCK makes the open of a pipe without a reader fail at once instead of waiting. The
    // flag is cleared below, so that write_all blocks on a full pipe rather than failing with
    // EAGAIN.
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
    if (holds_nul(dir) || stem.find('\0') != std::string_view::npos) return fail(kEmbeddedNul);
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
        // O_EXCL refuses a name that is already taken, so no existing file is opened; only that
        // failure draws a new name. On success the caller owns both the descriptor and the file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{fd, std::move(path)};
        if (errno != EEXIST) return fail(errno);
    }
    return fail(EEXIST);
}

Result<void, int> write_file_whole(const std::filesystem::path& path, std::string_view document,
                                   std::string_view temp_stem) {
    if (holds_nul(path)) return fail(kEmbeddedNul);
    if (!path.has_filename()) return fail(EISDIR);
    // A path through a symbolic link writes the file the link names and keeps the link.
    auto followed = follow_links(path);
    if (!followed) return fail(followed.error());
    const std::filesystem::path& target = *followed;
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return fail(EISDIR);
    if (exists && !S_ISREG(existing.st_mode)) {
        const auto fd = open_in_place(target);
        if (!fd) return fail(fd.error());
        int err = write_all(*fd, document);
        if (::close(*fd) != 0 && err == 0) err = errno;
        if (err != 0) return fail(err);
        return {};
    }
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    auto opened = create_temp_file(dir, temp_stem);
    if (!opened) return fail(opened.error());
    TempFile temp(opened->first, std::move(opened->second));
    // Done before the rename, so the target's name does not show the new file with other
    // permissions. If it fails, the file keeps the mode it was created with.
    if (exists) (void)::fchmod(temp.fd(), existing.st_mode & 07777);
    if (const int err = write_all(temp.fd(), document)) return fail(err);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(temp.fd()) != 0) return fail(errno);
    if (const int err = temp.close()) return fail(err);
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(errno);
    temp.mark_renamed();
    // The rename itself becomes durable with the directory; a failure here loses nothing that
    // was there before, so it is not reported.
    if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace base
