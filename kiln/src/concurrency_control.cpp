// The process-wide reader/exclusive gate of tree operations, batches and transactions.
#include "concurrency_control.hpp"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

namespace kiln {

namespace {
// Spins with a pause hint and yields the processor once the wait gets long, so a drain that
// waits for a descheduled reader does not burn a core.
void relax(std::uint32_t& spins) {
    if (++spins < 1024) _mm_pause();
    else sched_yield();
}
}  // namespace

namespace {
// The gate of this process; gates live until the process ends. A child forked while other
// threads were inside the gate has none of those threads, so its copy would stay entered for
// ever and its first exclusive entry would wait for ever: the child gets a fresh gate instead.
// Entries never outlive a call, and a child never uses its parent's databases, so nothing of
// the child reaches the abandoned one.
std::atomic<ConcurrencyControl*> g_gate{nullptr};

void fresh_gate_in_child() { g_gate.store(new ConcurrencyControl(), std::memory_order_release); }
}  // namespace

ConcurrencyControl& ConcurrencyControl::global() {
    static const bool made = [] {
        g_gate.store(new ConcurrencyControl(), std::memory_order_release);
        pthread_atfork(nullptr, nullptr, fresh_gate_in_child);
        return true;
    }();
    (void)made;
    return *g_gate.load(std::memory_order_acquire);
}

ConcurrencyControl::ReadEntry ConcurrencyControl::read() {
    // Once set, the exclusive bit stays set: a reader that sees it goes to the lock at once,
    // instead of an add and a subtract on the counter every reader shares.
    if (readers_.load(std::memory_order_acquire) & EXCLUSIVE_BIT) {
        lock_.lock_shared();
        return ReadEntry(this, true);
    }
    const std::uint64_t prev = readers_.fetch_add(1, std::memory_order_acq_rel);
    if (prev >= EXCLUSIVE_BIT) {
        readers_.fetch_sub(1, std::memory_order_acq_rel);
        lock_.lock_shared();
        return ReadEntry(this, true);
    }
    return ReadEntry(this, false);
}

ConcurrencyControl::ReadEntry::~ReadEntry() {
    if (!cc_) return;
    if (locked_) cc_->lock_.unlock_shared();
    else cc_->readers_.fetch_sub(1, std::memory_order_acq_rel);
}

ConcurrencyControl::WriteEntry ConcurrencyControl::write() {
    std::uint64_t cur = readers_.load(std::memory_order_acquire);
    while (!readers_.compare_exchange_weak(cur, cur | EXCLUSIVE_BIT, std::memory_order_acq_rel)) {
    }
    std::uint32_t spins = 0;
    if (!(cur & EXCLUSIVE_BIT)) {
        // First exclusive entry of the process: wait until every lock-free reader has left.
        while (readers_.load(std::memory_order_acquire) != EXCLUSIVE_BIT) relax(spins);
        drained_.store(true, std::memory_order_release);
    }
    while (!drained_.load(std::memory_order_acquire)) relax(spins);
    lock_.lock();
    return WriteEntry(this);
}

void ConcurrencyControl::WriteEntry::release() {
    if (!cc_) return;
    cc_->lock_.unlock();
    cc_ = nullptr;
}

}  // namespace kiln
