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

namespace {
// Reader entries this thread holds (of the process's current gate: a child of fork starts
// with the forking thread's count, which is 0 since no call forks inside an entry).
thread_local std::uint32_t t_read_entries = 0;
}  // namespace

std::uint32_t ConcurrencyControl::entries_of_this_thread() { return t_read_entries; }

ConcurrencyControl::ReadEntry ConcurrencyControl::read() {
    if (t_read_entries++ > 0) return ReadEntry(this, ReadEntry::Kind::Nested);
    if (!(readers_.fetch_add(1, std::memory_order_acq_rel) & EXCLUSIVE_BIT))
        return ReadEntry(this, ReadEntry::Kind::Counted);
    // An exclusive holder runs or waits for the counted readers: wait for it on the lock.
    readers_.fetch_sub(1, std::memory_order_acq_rel);
    lock_.lock_shared();
    return ReadEntry(this, ReadEntry::Kind::Locked);
}

ConcurrencyControl::ReadEntry::~ReadEntry() {
    if (!cc_) return;
    --t_read_entries;
    if (kind_ == Kind::Locked) cc_->lock_.unlock_shared();
    else if (kind_ == Kind::Counted) cc_->readers_.fetch_sub(1, std::memory_order_acq_rel);
}

ConcurrencyControl::WriteEntry ConcurrencyControl::write() {
    lock_.lock();
    readers_.fetch_or(EXCLUSIVE_BIT, std::memory_order_acq_rel);
    // Readers that come from now on go to the lock; those counted before leave on their own.
    std::uint32_t spins = 0;
    while (readers_.load(std::memory_order_acquire) != EXCLUSIVE_BIT) relax(spins);
    return WriteEntry(this);
}

void ConcurrencyControl::WriteEntry::release() {
    if (!cc_) return;
    cc_->readers_.fetch_and(~EXCLUSIVE_BIT, std::memory_order_acq_rel);
    cc_->lock_.unlock();
    cc_ = nullptr;
}

}  // namespace kiln
