// Wrappers over the C library's write(), writev() and fsync() for the tests of the log and of its
// callers: the calls on one watched file are counted and can be made to fail or to tear.
// Every call of the test process goes through the wrappers; other files pass straight on.
//
// Include from exactly one source file of a test executable (it defines the wrappers) and link
// the executable with ${CMAKE_DL_LIBS}.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>

namespace vetchdb::log_hooks {

// The watched file (device and inode; inode 0 when none).
inline std::atomic<dev_t> watched_dev{0};
inline std::atomic<ino_t> watched_ino{0};
inline std::atomic<int> writes{0};
inline std::atomic<int> syncs{0};
// The next `failing_syncs` syncs of the watched file fail with `sync_errno`.
inline std::atomic<int> failing_syncs{0};
inline std::atomic<int> sync_errno{EIO};
// The syncs with these 1-based numbers (counted since the last watch) fail with EIO.
inline std::atomic<int> failing_sync_a{0};
inline std::atomic<int> failing_sync_b{0};
// The next write of the watched file writes half its bytes; the one after it fails with EIO.
inline std::atomic<bool> tear_next_write{false};
inline std::atomic<bool> fail_next_write{false};
// Syncs of the watched file that have returned (failed ones included).
inline std::atomic<int> syncs_returned{0};
// Runs at the start of every sync of the watched file, on the syncing thread. Set it before
// the writes that sync and clear it after them.
inline std::function<void()> on_sync;

inline bool is_watched(int fd) {
    if (watched_ino.load() == 0) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_ino == watched_ino.load() && st.st_dev == watched_dev.load();
}

// Watches `p` from now on, with every counter and fault reset.
inline void watch(const std::filesystem::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    watched_dev = st.st_dev;
    watched_ino = st.st_ino;
    writes = 0;
    syncs = 0;
    syncs_returned = 0;
    on_sync = nullptr;
    failing_syncs = 0;
    failing_sync_a = 0;
    failing_sync_b = 0;
    tear_next_write = false;
    fail_next_write = false;
}

struct Unwatch {
    ~Unwatch() { watched_ino = 0; }
};

}  // namespace vetchdb::log_hooks

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    namespace h = vetchdb::log_hooks;
    using Fn = ssize_t (*)(int, const void*, size_t);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "write"));
    if (h::is_watched(fd)) {
        h::writes.fetch_add(1);
        if (h::fail_next_write.exchange(false)) {
            errno = EIO;
            return -1;
        }
        if (n > 1 && h::tear_next_write.exchange(false)) {
            h::fail_next_write = true;
            return real(fd, buf, n / 2);
        }
    }
    return real(fd, buf, n);
}

// Gathered writes are counted as writes and fail like them.
extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
    namespace h = vetchdb::log_hooks;
    using Fn = ssize_t (*)(int, const struct iovec*, int);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "writev"));
    if (h::is_watched(fd)) {
        h::writes.fetch_add(1);
        if (h::fail_next_write.exchange(false)) {
            errno = EIO;
            return -1;
        }
        if (count > 1 && h::tear_next_write.exchange(false)) {
            h::fail_next_write = true;
            return real(fd, iov, count / 2);
        }
    }
    return real(fd, iov, count);
}

extern "C" int fsync(int fd) {
    namespace h = vetchdb::log_hooks;
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    if (!h::is_watched(fd)) return real(fd);
    if (h::on_sync) h::on_sync();
    struct Returned {
        ~Returned() { h::syncs_returned.fetch_add(1); }
    } returned;
    const int number = h::syncs.fetch_add(1) + 1;
    if (h::failing_syncs.load() > 0) {
        h::failing_syncs.fetch_sub(1);
        errno = h::sync_errno.load();
        return -1;
    }
    if (number == h::failing_sync_a.load() || number == h::failing_sync_b.load()) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
