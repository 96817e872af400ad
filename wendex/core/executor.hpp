// Executor: runs one fallible function per argument, on the calling thread (in order, stopping
// at the first error) or as tasks on a pool (oneTBB; plain threads under ThreadSanitizer) whose
// results travel back over an unbounded channel and are filed by position. Either way the
// results come back in argument order, or the first error (on a pool: the first one received).
//
// ResultChannel is that channel: senders may send from any thread; once the receiving side is
// closed a send fails and the task logs "Failed to send search task. ..." at error level under
// "wendex::core::executor" and goes on. A task that throws sends nothing, and the mapping then
// fails with "One of the mapped execution failed.".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wendex/directory/error.hpp"

namespace wendex {

template <class T>
class ResultChannel {
public:
    using Message = std::pair<std::size_t, WendexResult<T>>;

    // False when the receiving side is closed (the message is dropped).
    bool send(Message message) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        messages_.push_back(std::move(message));
        return true;
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    std::vector<Message> drain() {
        std::lock_guard lock(mutex_);
        return std::move(messages_);
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<Message> messages_;
};

// The body of one pool task: runs `fn` and sends (index, result); a failed send is logged. An
// exception escaping `fn` (a panic of the task) is caught and logged; no result is sent.
template <class T>
void run_search_task(const std::function<WendexResult<T>(std::size_t)>& fn, ResultChannel<T>& channel,
                     std::size_t index);
void log_failed_send();
void log_task_panic(std::size_t index);

class Executor {
public:
    static Executor single_thread() { return Executor(); }
    // A pool of `num_threads` threads named prefix + index; SystemError when it cannot be made.
    static WendexResult<Executor> multi_thread(std::size_t num_threads, std::string prefix);

    bool is_pool() const { return pool_ != nullptr; }

    template <class T>
    WendexResult<std::vector<T>> map(const std::function<WendexResult<T>(std::size_t)>& fn,
                                     std::size_t count) const {
        std::vector<T> out;
        out.reserve(count);
        if (!pool_) {
            for (std::size_t i = 0; i < count; ++i) out.push_back(TRY(fn(i)));
            return out;
        }
        ResultChannel<T> channel;
        run_tasks(count, [&](std::size_t i) { run_search_task<T>(fn, channel, i); });
        channel.close_receiver();
        std::vector<std::optional<T>> slots(count);
        std::size_t filled = 0;
        for (auto& [index, result] : channel.drain()) {
            if (!result) return base::fail(std::move(result.error()));
            if (index >= count) continue;
            if (!slots[index]) ++filled;
            slots[index] = std::move(*result);
        }
        if (filled < count) return base::fail(WendexError::internal_error("One of the mapped execution failed."));
        for (auto& slot : slots) out.push_back(std::move(*slot));
        return out;
    }

private:
    struct Pool;
    Executor() = default;
    // Runs task(0..count-1) on the pool and waits for all of them.
    void run_tasks(std::size_t count, const std::function<void(std::size_t)>& task) const;

    std::shared_ptr<Pool> pool_;
};

template <class T>
void run_search_task(const std::function<WendexResult<T>(std::size_t)>& fn, ResultChannel<T>& channel,
                     std::size_t index) {
    std::optional<WendexResult<T>> result;
    try {
        result.emplace(fn(index));
    } catch (...) {
        // A task that panics ends without a result; the mapping reports the missing one.
        log_task_panic(index);
        return;
    }
    if (!channel.send({index, std::move(*result)})) log_failed_send();
}

}  // namespace wendex
