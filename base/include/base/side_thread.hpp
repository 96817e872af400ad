// A piece of work run beside the caller on a thread of its own, joined before its results are
// read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.hpp"

namespace base {

// Runs `work` on a thread named `name`; where no thread can start, or the new thread cannot
// ready its thread-local storage, `join` runs it on the caller's thread instead. `join` waits for
// it and throws what it threw; a second `join` does nothing. The destructor waits for a running
// thread (without rethrowing), so whatever the work refers to must outlive the object.
// The constructor does not wait for the new thread to be scheduled (start_thread does, to tell
// its caller whether the thread took the work): on a busy machine that wait is a time slice or
// more per thread, and a caller starting several side threads one after another would pay it
// for each before its own share begins.
class SideThread {
public:
    SideThread(std::string_view name, std::function<void()> work) : work_(std::move(work)) {
        try {
            thread_ = std::thread([this, name = std::string(name)] {
                if (!ready_thread_storage()) return;  // left to join(), on the caller's thread
                set_current_thread_name(name);
                run();
            });
        } catch (const std::system_error&) {
            // run by join()
        }
    }
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;
    ~SideThread() {
        if (thread_.joinable()) thread_.join();
    }

    void join() {
        if (thread_.joinable()) thread_.join();  // what the thread wrote is seen from here on
        if (!ran_) run();
        if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    }

private:
    void run() {
        ran_ = true;
        try {
            work_();
        } catch (...) {
            thrown_ = std::current_exception();
        }
    }

    std::function<void()> work_;
    bool ran_ = false;
    std::exception_ptr thrown_;
    std::thread thread_;
};

// Runs `work(begin, end)` over [0, count) cut into `slices` contiguous ranges of near-equal size
// (at least one): the first on the caller's thread, each other one beside it on a SideThread
// named `name`. Returns once every range has run; what a range threw is thrown again. The
// ranges must touch disjoint data.
template <class Work>
void in_slices(std::string_view name, std::size_t count, std::size_t slices, const Work& work) {
    slices = std::max<std::size_t>(1, std::min(slices, count));
    const std::size_t step = (count + slices - 1) / slices;
    std::vector<std::unique_ptr<SideThread>> beside;
    for (std::size_t s = 1; s < slices; ++s) {
        const std::size_t begin = std::min(count, s * step), end = std::min(count, begin + step);
        beside.push_back(std::make_unique<SideThread>(name, [&work, begin, end] { work(begin, end); }));
    }
    work(std::size_t{0}, std::min(count, step));
    for (auto& slice : beside) slice->join();
}

}  // namespace base
