// A piece of work run beside the caller on a thread of its own, joined before its results are
// read.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread.hpp"

namespace base {

// Runs `work` on a thread named `name`; where no thread can start, `join` runs it on the
// caller's thread instead. `join` waits for it and throws what it threw; a second `join` does
// nothing. The destructor waits for a running thread (without rethrowing), so whatever the work
// refers to must outlive the object.
class SideThread {
public:
    SideThread(std::string_view name, std::function<void()> work) : work_(std::move(work)) {
        try {
            thread_ = std::thread([this, name = std::string(name)] {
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
        if (thread_.joinable()) {
            thread_.join();
        } else if (!ran_) {
            run();
        }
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

}  // namespace base
