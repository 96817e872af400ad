// ReadGate: what makes a VTQL statement read one state of the graph. A statement reads through
// a ReadView it holds from its first read to its last; a write lands (engine transaction and
// in-memory effects: adjacency, counts, secondary indexes) under the gate's publication, which
// waits until no view is held and keeps new views out until it is done. So a view sees every
// write that landed before it was taken, whole, and nothing of one that lands later.
//
// Writers come first: a view asked for while a write waits to land waits for that write (else
// a steady stream of overlapping statements would hold commits back for ever). A write lands
// after the views held when it arrived have ended, so a long statement delays the commits that
// come while it runs, and the statements after them.
//
// A thread that holds a view of a gate may take another of the same gate (it nests and takes
// nothing more); a write landing on a thread that holds a view of its gate is refused instead
// of waiting for itself. Readers must not wait, while they hold a view, for anything a writer
// holds while it waits to land (the graph's commit_mutex, statement_write_mutex, a transaction
// commit's reply).
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace vetchdb {

class ReadGate {
public:
    ReadGate() = default;
    ReadGate(const ReadGate&) = delete;
    ReadGate& operator=(const ReadGate&) = delete;

    // A held view; ends when destroyed. It belongs to the thread that took it (it may be moved
    // within that thread, not handed to another).
    class View {
    public:
        View() = default;
        View(View&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        View& operator=(View&& other) noexcept;
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        ~View() { release(); }
        // Ends the view now (before the statement writes, say).
        void release();
        bool held() const { return gate_ != nullptr; }

    private:
        friend class ReadGate;
        explicit View(ReadGate* gate) : gate_(gate) {}
        ReadGate* gate_ = nullptr;
    };

    // Held while one write lands; ends when destroyed.
    class Publication {
    public:
        Publication(Publication&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Publication& operator=(Publication&&) = delete;
        Publication(const Publication&) = delete;
        ~Publication();

    private:
        friend class ReadGate;
        explicit Publication(ReadGate* gate) : gate_(gate) {}
        ReadGate* gate_;
    };

    // Waits while a write lands or waits to land, then holds a view.
    View view();
    // Waits until no view is held and no other write lands. None (nothing held) when the
    // calling thread holds a view of this gate: the write would wait for itself.
    std::optional<Publication> publish();

    // Whether the calling thread holds a view of this gate.
    bool held_by_this_thread() const;

private:
    void end_view();
    void end_publication();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t readers_ = 0;
    std::size_t writers_waiting_ = 0;
    bool writing_ = false;
};

}  // namespace vetchdb
