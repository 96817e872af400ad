// Read-only opens that refuse FIFOs, sockets and devices instead of blocking on them.
#include "base/read_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

int open_for_reading(const char* path) {
    // Non-blocking, so that opening a FIFO without a writer returns at once; cleared again below
    // for the reads, which it does not change for regular files anyway.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) err = ESPIPE;
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        err = errno;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace base
