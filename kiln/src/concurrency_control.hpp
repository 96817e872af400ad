// ConcurrencyControl: the process-wide gate between ordinary tree operations (readers) and
// batches and transactions (exclusive). Until the first exclusive entry of the process, readers
// enter and leave with one atomic add and subtract; from then on (for the life of the process)
// every reader takes the shared side of a reader-writer lock, so an exclusive holder runs with
// no reader inside.
//
// Rules for callers: an entry belongs to one thread and is left on that thread. Point operations
// pin their epoch guard first and enter second; batches enter first and pin second (a pin never
// waits, so the two orders cannot deadlock). Never enter exclusively while holding a reader
// entry on the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace kiln {

class ConcurrencyControl {
public:
    static constexpr std::uint64_t EXCLUSIVE_BIT = std::uint64_t{1} << 31;

    class ReadEntry {
    public:
        ReadEntry(ReadEntry&& o) noexcept : cc_(o.cc_), locked_(o.locked_) { o.cc_ = nullptr; }
        ReadEntry(const ReadEntry&) = delete;
        ReadEntry& operator=(const ReadEntry&) = delete;
        ReadEntry& operator=(ReadEntry&&) = delete;
        ~ReadEntry();
        bool locked() const { return locked_; }

    private:
        friend class ConcurrencyControl;
        ReadEntry(ConcurrencyControl* cc, bool locked) : cc_(cc), locked_(locked) {}
        ConcurrencyControl* cc_;
        bool locked_;
    };

    class WriteEntry {
    public:
        WriteEntry(WriteEntry&& o) noexcept : cc_(o.cc_) { o.cc_ = nullptr; }
        WriteEntry(const WriteEntry&) = delete;
        WriteEntry& operator=(const WriteEntry&) = delete;
        WriteEntry& operator=(WriteEntry&&) = delete;
        ~WriteEntry() { release(); }
        void release();

    private:
        friend class ConcurrencyControl;
        explicit WriteEntry(ConcurrencyControl* cc) : cc_(cc) {}
        ConcurrencyControl* cc_;
    };

    // The process-wide gate, built on first use.
    static ConcurrencyControl& global();

    ReadEntry read();
    WriteEntry write();

    // For tests: whether an exclusive entry has ever been requested in this process.
    bool exclusive_requested() const { return readers_.load() & EXCLUSIVE_BIT; }

private:
    std::atomic<std::uint64_t> readers_{0};
    std::shared_mutex lock_;
    std::atomic<bool> drained_{false};
};

}  // namespace kiln
