// A reader-writer lock of one word for the neighbour lists of a point (one per point, so it
// must be small). Holders keep it for the length of one list walk or one list update; waiters
// spin briefly and then yield. Writers are not starved: a waiting writer stops new readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tangle {

class RwSpinLock {
public:
    RwSpinLock() = default;
    RwSpinLock(const RwSpinLock&) = delete;
    RwSpinLock& operator=(const RwSpinLock&) = delete;

    void lock_shared() {
        for (unsigned spins = 0;; ++spins) {
            std::uint32_t s = state_.load(std::memory_order_relaxed);
            if ((s & (kWriter | kWriterWaiting)) == 0 &&
                state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            pause(spins);
        }
    }
    void unlock_shared() { state_.fetch_sub(kReader, std::memory_order_release); }

    void lock() {
        for (unsigned spins = 0;; ++spins) {
            std::uint32_t s = state_.load(std::memory_order_relaxed);
            if ((s & ~kWriterWaiting) == 0) {
                if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
            } else if ((s & kWriterWaiting) == 0) {
                state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
            }
            pause(spins);
        }
    }
    void unlock() { state_.fetch_and(~kWriter, std::memory_order_release); }

private:
    static constexpr std::uint32_t kWriter = 1;
    static constexpr std::uint32_t kWriterWaiting = 2;
    static constexpr std::uint32_t kReader = 4;

    static void pause(unsigned spins) {
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }

    std::atomic<std::uint32_t> state_{0};
};

}  // namespace tangle
