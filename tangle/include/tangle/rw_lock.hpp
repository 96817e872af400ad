// A reader-writer lock of one word for the neighbour lists of a point (one per point, so it
// must be small). Holders keep it for the length of one list walk or one list update. A waiter
// spins briefly (the usual wait is a list copy) and then sleeps on the word (a futex on Linux),
// so a waiter whose holder was preempted, as happens when more threads than cores build an
// index, costs no processor time. Writers are not starved: a waiting writer stops new readers.
//
// Word layout: kWriter (held for writing), kWriterWaiting (a writer waits: no new readers),
// kSleepers (some thread sleeps, or is about to, on the word) and the reader count above them.
// A thread sets kSleepers, by a compare-exchange that also sees the state that blocks it,
// before it sleeps on exactly that value; whoever releases the lock and finds kSleepers clears
// it and then wakes every sleeper, which try again and set it anew if still blocked. Because
// the bit is cleared before the wake, a sleeper either is woken or finds the word changed and
// does not sleep at all: no wake-up is lost.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tangle {

class RwLock {
public:
    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock_shared() {
        for (unsigned spins = 0;; ++spins) {
            std::uint32_t s = state_.load(std::memory_order_relaxed);
            if ((s & (kWriter | kWriterWaiting)) == 0) {
                if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                continue;
            }
            wait(spins, s);
        }
    }
    void unlock_shared() {
        const std::uint32_t old = state_.fetch_sub(kReader, std::memory_order_release);
        // Only the last reader can unblock anyone (readers never wait for readers).
        if ((old & kSleepers) != 0 && (old >> kReaderShift) == 1) wake_all();
    }

    void lock() {
        for (unsigned spins = 0;; ++spins) {
            std::uint32_t s = state_.load(std::memory_order_relaxed);
            if ((s & ~(kWriterWaiting | kSleepers)) == 0) {
                // kWriterWaiting is dropped (other waiting writers set it again); kSleepers
                // stays, so this writer's unlock wakes the sleepers.
                if (state_.compare_exchange_weak(s, kWriter | (s & kSleepers),
                                                 std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                continue;
            }
            if ((s & kWriterWaiting) == 0) {
                state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
                continue;
            }
            wait(spins, s);
        }
    }
    void unlock() {
        const std::uint32_t old = state_.fetch_and(~kWriter, std::memory_order_release);
        if ((old & kSleepers) != 0) wake_all();
    }

    // For a reader that copies guarded data without taking the lock: the lock word as seen now
    // (an acquire load, which writes nothing). A copy is consistent when a look before it and
    // one after it both find no writer (holds_writer) and the data's own version number is
    // unchanged between them, provided every guarded word the copy reads is written with
    // release stores and read with acquire loads: a copy that reads one store of a writer
    // then finds that writer in the word after it, or, once the writer is gone, its new
    // version number.
    std::uint32_t look() const { return state_.load(std::memory_order_acquire); }
    static bool holds_writer(std::uint32_t word) { return (word & kWriter) != 0; }

private:
    static constexpr std::uint32_t kWriter = 1;
    static constexpr std::uint32_t kWriterWaiting = 2;
    static constexpr std::uint32_t kSleepers = 4;
    static constexpr unsigned kReaderShift = 3;
    static constexpr std::uint32_t kReader = 1u << kReaderShift;
    static constexpr unsigned kSpins = 100;

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }

    // One step of waiting on the blocked state `seen`: a pause while the spin lasts, then a
    // sleep, after which the spin starts again (the lock is likely free soon).
    void wait(unsigned& spins, std::uint32_t seen) {
        if (spins < kSpins) {
            pause();
            return;
        }
        sleep_while(seen);
        spins = 0;
    }

    // Sleeps while the word still holds `seen` (a blocked state) with kSleepers set.
    void sleep_while(std::uint32_t seen) {
        const std::uint32_t marked = seen | kSleepers;
        if (seen != marked &&
            !state_.compare_exchange_strong(seen, marked, std::memory_order_relaxed,
                                            std::memory_order_relaxed))
            return;  // the state moved on: look again
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, marked,
                nullptr, nullptr, 0);
#else
        state_.wait(marked, std::memory_order_relaxed);
#endif
    }

    void wake_all() {
        state_.fetch_and(~kSleepers, std::memory_order_relaxed);
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, INT_MAX,
                nullptr, nullptr, 0);
#else
        state_.notify_all();
#endif
    }

    std::atomic<std::uint32_t> state_{0};
};

static_assert(sizeof(RwLock) == sizeof(std::uint32_t));

}  // namespace tangle
