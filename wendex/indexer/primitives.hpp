// Small concurrency primitives of the index writer:
//   BoundedChannel  a multi-producer, multi-consumer queue of fixed capacity; senders block while
//                   it is full; it closes when its last Sender is dropped (receivers then drain
//                   what is left and see the end) and a send fails once no Receiver is left.
//   JobResult<T>    the one-shot end of a background job: ready with a value, or pending on a
//                   std::promise; a promise dropped without a value reads as
//                   SystemError(failure text).
//   NamedPool       a fixed set of named threads running fire-and-forget jobs in order of
//                   submission; an exception escaping a job is a panic: it ends that job, the
//                   pool's panic handler sees its text and the thread keeps serving. A caller
//                   that would only wait for its job may run it itself when a one-thread pool
//                   is idle (run_here_if_idle).
//   OpstampGenerator the writer's stamper (one atomic counter shared with the segment updater).
//
// All handles may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wendex/directory/error.hpp"

namespace wendex {

using Opstamp = std::uint64_t;

class OpstampGenerator {
public:
    explicit OpstampGenerator(Opstamp first) : next_(first) {}
    // The current value, then +1, in one atomic step.
    Opstamp stamp() { return next_.fetch_add(1); }
    // The value the next stamp() returns.
    Opstamp peek() const { return next_.load(); }

private:
    std::atomic<Opstamp> next_;
};

template <class T>
class BoundedChannel {
    struct State {
        std::mutex mutex;
        std::condition_variable not_empty;
        std::condition_variable not_full;
        std::deque<T> items;
        std::size_t capacity = 0;
        std::size_t senders = 0;
        std::size_t receivers = 0;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            if (s_) { std::lock_guard l(s_->mutex); ++s_->senders; }
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept { release(); s_ = std::move(o.s_); return *this; }
        ~Sender() { release(); }
        // Blocks while full. False (the item dropped) when no receiver is left or the handle is empty.
        bool send(T item) {
            if (!s_) return false;
            std::unique_lock l(s_->mutex);
            s_->not_full.wait(l, [&] { return s_->items.size() < s_->capacity || s_->receivers == 0; });
            if (s_->receivers == 0) return false;
            s_->items.push_back(std::move(item));
            s_->not_empty.notify_one();
            return true;
        }
        bool is_disconnected() const {
            if (!s_) return true;
            std::lock_guard l(s_->mutex);
            return s_->receivers == 0;
        }
        std::size_t len() const {
            if (!s_) return 0;
            std::lock_guard l(s_->mutex);
            return s_->items.size();
        }

    private:
        // The state is held until the lock is given back: this handle may hold its last reference.
        void release() {
            if (!s_) return;
            const std::shared_ptr<State> s = std::move(s_);
            std::lock_guard l(s->mutex);
            if (--s->senders == 0) s->not_empty.notify_all();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
            if (s_) { std::lock_guard l(s_->mutex); ++s_->receivers; }
        }
        Receiver(const Receiver& o) : Receiver(o.s_) {}
        Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
        Receiver& operator=(Receiver o) noexcept { release(); s_ = std::move(o.s_); return *this; }
        ~Receiver() { release(); }
        // Blocks until an item comes; nothing once every sender is gone and the queue is empty.
        std::optional<T> recv() {
            if (!s_) return std::nullopt;
            std::unique_lock l(s_->mutex);
            s_->not_empty.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (s_->items.empty()) return std::nullopt;
            T item = std::move(s_->items.front());
            s_->items.pop_front();
            s_->not_full.notify_one();
            return item;
        }

    private:
        // As Sender::release.
        void release() {
            if (!s_) return;
            const std::shared_ptr<State> s = std::move(s_);
            std::lock_guard l(s->mutex);
            if (--s->receivers == 0) s->not_full.notify_all();
        }
        std::shared_ptr<State> s_;
    };

    // A view of the queue that neither keeps it open nor counts as a receiver: what is left in
    // a channel whose receivers all ended can still be taken out.
    class Leftovers {
    public:
        Leftovers() = default;
        explicit Leftovers(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::deque<T> take_all() {
            if (!s_) return {};
            std::lock_guard l(s_->mutex);
            std::deque<T> out = std::move(s_->items);
            s_->items.clear();
            s_->not_full.notify_all();
            return out;
        }

    private:
        std::shared_ptr<State> s_;
    };

    struct Ends {
        Sender sender;
        Receiver receiver;
        Leftovers leftovers;
    };
    static Ends make(std::size_t capacity) {
        auto state = std::make_shared<State>();
        state->capacity = capacity;
        return Ends{Sender(state), Receiver(state), Leftovers(state)};
    }
};

template <class T>
class JobResult {
public:
    static JobResult ready(WendexResult<T> value) {
        JobResult r;
        r.ready_.emplace(std::move(value));
        return r;
    }
    static JobResult pending(std::future<WendexResult<T>> future, std::string failure_text) {
        JobResult r;
        r.future_ = std::move(future);
        r.failure_text_ = std::move(failure_text);
        return r;
    }
    WendexResult<T> wait() {
        if (ready_) return std::move(*ready_);
        try {
            return future_.get();
        } catch (const std::future_error&) {
            return base::fail(WendexError::system_error(failure_text_));
        }
    }

private:
    std::optional<WendexResult<T>> ready_;
    std::future<WendexResult<T>> future_;
    std::string failure_text_;
};

class NamedPool {
public:
    using PanicHandler = std::function<void(const std::string&)>;
    // Threads named name_of(i) (cut to 15 characters). SystemError(`spawn_failure`) when a
    // thread cannot start.
    static WendexResult<std::unique_ptr<NamedPool>> create(std::size_t threads,
                                                           const std::function<std::string(std::size_t)>& name_of,
                                                           std::string spawn_failure,
                                                           PanicHandler on_panic = {});
    // Stops taking jobs, runs what is queued, joins the threads.
    ~NamedPool();
    void spawn(std::function<void()> job);
    // Runs `job` on the calling thread, as a job of the pool, when the pool has one thread that
    // runs nothing and no job waits: jobs still run one at a time in order of submission, and
    // a caller that waits for its job at once saves the two thread switches of the round trip.
    // The job is then destroyed (a panic as in the pool) and true returned; otherwise false,
    // and `job` is left untouched for spawn(). Jobs submitted meanwhile run after it.
    bool run_here_if_idle(std::function<void()>& job);
    // Jobs run by run_here_if_idle (for tests).
    std::uint64_t run_here_count() const { return run_here_.load(); }

private:
    NamedPool() = default;
    void run();
    void run_guarded(const std::function<void()>& job) const;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t running_ = 0;      // jobs the pool's threads run
    bool caller_running_ = false;  // a job run_here_if_idle runs
    std::atomic<std::uint64_t> run_here_{0};
    bool stopping_ = false;
    PanicHandler on_panic_;
    std::vector<std::thread> threads_;
};

}  // namespace wendex
