// The registry of lock-holding descriptors and the fork handlers that swap them in the child.
#include "base/fork_locks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace base {

namespace {

struct LockHolders {
    std::mutex mu;
    std::map<int, std::filesystem::path> files;
    // Between the fork handlers: the child writes a byte here once its descriptors hold no lock
    // (-1 when no descriptor is registered, or the pipe could not be made).
    int swapped[2] = {-1, -1};
};

LockHolders& lock_holders();

// The child shares its parent's open file descriptions, and with them the locks, until its
// handler has swapped them; a parent that closed its database right after fork could not open it
// again in that window. So fork returns in the parent only once the child has swapped them.
void before_fork() {
    LockHolders& of = lock_holders();
    of.mu.lock();
    if (of.files.empty() || ::pipe2(of.swapped, O_CLOEXEC) != 0) of.swapped[0] = of.swapped[1] = -1;
}

void in_parent() {
    LockHolders& of = lock_holders();
    if (of.swapped[0] >= 0) {
        ::close(of.swapped[1]);  // a child that died first leaves end of file, not a wait
        char byte;
        while (::read(of.swapped[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(of.swapped[0]);
        of.swapped[0] = of.swapped[1] = -1;
    }
    of.mu.unlock();
}

// Only async-signal-safe calls: the child of a threaded process.
void in_child() {
    LockHolders& of = lock_holders();
    for (const auto& [fd, path] : of.files) {
        const int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (own < 0) continue;
        ::dup3(own, fd, O_CLOEXEC);
        ::close(own);
    }
    if (of.swapped[0] >= 0) {
        ::close(of.swapped[0]);
        while (::write(of.swapped[1], "x", 1) < 0 && errno == EINTR) {
        }
        ::close(of.swapped[1]);
        of.swapped[0] = of.swapped[1] = -1;
    }
    of.mu.unlock();
}

LockHolders& lock_holders() {
    static LockHolders* holders = [] {
        auto* made = new LockHolders();  // lives until the process ends
        pthread_atfork(before_fork, in_parent, in_child);
        return made;
    }();
    return *holders;
}

}  // namespace

void keep_lock_from_children(int fd, const std::filesystem::path& path) {
    LockHolders& of = lock_holders();
    std::lock_guard lock(of.mu);
    of.files[fd] = path;
}

void forget_lock_holder(int fd) {
    LockHolders& of = lock_holders();
    std::lock_guard lock(of.mu);
    of.files.erase(fd);
}

}  // namespace base
