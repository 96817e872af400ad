// The registry of lock-holding descriptors and the fork handler that swaps them in the child.
#include "base/fork_locks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace base {

namespace {

struct LockHolders {
    std::mutex mu;
    std::map<int, std::filesystem::path> files;
};

LockHolders& lock_holders() {
    static LockHolders* holders = [] {
        auto* made = new LockHolders();  // lives until the process ends
        pthread_atfork([] { lock_holders().mu.lock(); }, [] { lock_holders().mu.unlock(); },
                       [] {
                           LockHolders& of = lock_holders();
                           for (const auto& [fd, path] : of.files) {
                               const int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                               if (own < 0) continue;
                               ::dup3(own, fd, O_CLOEXEC);
                               ::close(own);
                           }
                           of.mu.unlock();
                       });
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
