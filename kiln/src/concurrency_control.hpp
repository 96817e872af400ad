// ConcurrencyControl: the process-wide gate between ordinary tree operations (readers) and
// batches and transactions (exclusive). Readers enter and leave with one atomic add and
// subtract on a counter. An exclusive entry takes the exclusive side of a reader-writer lock
// (so it waits for readers that hold its shared side, and for another exclusive holder), then
// sets a bit on the counter and waits until the readers counted there have left. A reader
// that finds the bit set leaves the counter and takes the lock's shared side instead, so it
// waits until the exclusive holder is gone.
//
// Rules for callers: an entry belongs to one thread and is left on that thread. Point operations
// pin their epoch guard first and enter second; batches enter first and pin second (a pin never
// waits, so the two orders cannot deadlock). Never enter exclusively while holding a reader
// entry on the same thread. A reader entry taken inside another one on the same thread touches
// nothing (the thread is inside already), so it never waits for an exclusive entry that waits
// for the outer one.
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
        ReadEntry(ReadEntry&& o) noexcept : cc_(o.cc_), kind_(o.kind_) { o.cc_ = nullptr; }
        ReadEntry(const ReadEntry&) = delete;
        ReadEntry& operator=(const ReadEntry&) = delete;
        ReadEntry& operator=(ReadEntry&&) = delete;
        ~ReadEntry();
        bool locked() const { return kind_ == Kind::Locked; }

    private:
        friend class ConcurrencyControl;
        // Counted on the counter, holding the lock's shared side, or inside another entry.
        enum class Kind : std::uint8_t { Counted, Locked, Nested };
        ReadEntry(ConcurrencyControl* cc, Kind kind) : cc_(cc), kind_(kind) {}
        ConcurrencyControl* cc_;
        Kind kind_;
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
    // The reader entries the calling thread holds (of any gate), nested ones included.
    static std::uint32_t entries_of_this_thread();

private:
    // Readers inside without the lock, plus EXCLUSIVE_BIT while an exclusive entry runs or
    // waits for them (set and cleared only by the holder of the lock's exclusive side).
    std::atomic<std::uint64_t> readers_{0};
    std::shared_mutex lock_;
};

}  // namespace kiln
