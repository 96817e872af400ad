// RwLock: a writer-preferring read-write lock. Once a writer waits, later readers wait behind
// it, so a stream of lookups cannot starve index maintenance (glibc's std::shared_mutex lets
// readers overtake waiting writers). Meets SharedLockable, so std::shared_lock and
// std::unique_lock work with it.
//
// Not recursive: a thread holding the read side must not take it again while a writer may be
// waiting (it would wait behind that writer, which waits for it).
#pragma once

#include <condition_variable>
#include <mutex>

namespace vetchdb::index {

class RwLock {
public:
    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock() {
        std::unique_lock guard(mutex_);
        ++writers_waiting_;
        changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
        --writers_waiting_;
        writer_ = true;
    }
    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (writer_ || readers_ != 0) return false;
        writer_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            writer_ = false;
        }
        changed_.notify_all();
    }
    void lock_shared() {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
        ++readers_;
    }
    bool try_lock_shared() {
        std::lock_guard guard(mutex_);
        if (writer_ || writers_waiting_ != 0) return false;
        ++readers_;
        return true;
    }
    void unlock_shared() {
        bool last;
        {
            std::lock_guard guard(mutex_);
            last = --readers_ == 0;
        }
        if (last) changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned readers_ = 0;
    unsigned writers_waiting_ = 0;
    bool writer_ = false;
};

}  // namespace vetchdb::index
