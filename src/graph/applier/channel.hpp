// The two channels of the write applier: the bounded many-to-one queue of work items, and the
// one-shot reply through which each producer gets its item's result.
//
// Both are safe to use from any thread. Neither throws for a peer that has gone: a send to a
// closed queue hands the item back, a reply to a receiver that stopped waiting is dropped, and
// a receiver whose sender went away without answering learns so from an empty result.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vetchdb::applier {

// A one-shot reply. The sender answers at most once; destroying it unanswered wakes the
// receiver with nothing.
template <class T>
class Reply {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool sender_gone = false;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { close(); }

        // Delivers the answer; a receiver that no longer waits simply never reads it.
        void send(T value) {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->value.emplace(std::move(value));
                state_->sender_gone = true;
            }
            state_->ready.notify_all();
            state_.reset();
        }

    private:
        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_gone = true;
            }
            state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        // Waits for the answer; nothing when the sender went away without one.
        std::optional<T> wait() {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock, [&] { return state_->sender_gone; });
            return std::move(state_->value);
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

// Bounded queue with many producers and one consumer. `close_sending` marks that no producer
// remains (the consumer drains what is queued, then sees the end); `close_receiving` marks that
// the consumer has gone (every later send hands its item back).
template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Waits while the queue is full. Returns nothing when the item was queued, or the item
    // itself when the consumer has gone.
    std::optional<T> send(T item) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return items_.size() < capacity_ || receiving_closed_; });
        if (receiving_closed_) return std::optional<T>(std::move(item));
        items_.push_back(std::move(item));
        lock.unlock();
        not_empty_.notify_one();
        return std::nullopt;
    }

    // Waits for an item; nothing once every producer has gone and the queue is drained.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !items_.empty() || sending_closed_; });
        return pop_locked(lock);
    }

    // An item already queued, without waiting.
    std::optional<T> try_receive() {
        std::unique_lock lock(mutex_);
        return pop_locked(lock);
    }

    void close_sending() {
        {
            std::lock_guard lock(mutex_);
            sending_closed_ = true;
        }
        not_empty_.notify_all();
    }

    void close_receiving() {
        {
            std::lock_guard lock(mutex_);
            receiving_closed_ = true;
        }
        not_full_.notify_all();
    }

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return out;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    bool sending_closed_ = false;
    bool receiving_closed_ = false;
};

}  // namespace vetchdb::applier
