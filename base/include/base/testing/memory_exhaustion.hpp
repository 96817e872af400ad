// For tests of what a thread does when memory has run out: in a child process (a death test's),
// malloc is made to refuse everything and a thread then makes its call.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace base::testing {

// Takes every byte the calling thread's malloc can give, and returns it for give_back_memory.
// Under a cap on the address space, that is all there is for this thread.
inline void* drain_malloc() {
    void* held = nullptr;
    for (std::size_t bytes = 1 << 20; bytes >= sizeof(void*); bytes /= 2)
        while (void* more = std::malloc(bytes)) {
            *static_cast<void**>(more) = held;
            held = more;
        }
    return held;
}

// Takes every byte malloc can give under a cap on the address space (everything mapped so far
// plus 256 MiB), and returns what it took for give_back_memory. Ends the process with 3 where
// the cap cannot be set.
inline void* exhaust_memory() {
    rlimit cap{};
    ::getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = 0;
    if (FILE* status = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(status, "%lu", &pages) == 1) cap.rlim_cur = pages * ::sysconf(_SC_PAGESIZE) + (256ul << 20);
        std::fclose(status);
    }
    if (cap.rlim_cur == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
    return drain_malloc();
}

// Frees what exhaust_memory or drain_malloc took (the cap stays).
inline void give_back_memory(void* held) {
    while (held != nullptr) {
        void* next = *static_cast<void**>(held);
        std::free(held);
        held = next;
    }
}

// In a child: a thread that waited while memory ran out does `first` and the child exits with
// its answer.
//
// A thread's malloc draws on its own arena first, and a child's new thread may take over an
// arena that an ended thread of the parent left with free chunks in it: the thread attaches to
// its arena before memory runs out and then drains that arena as well.
template <class First>
[[noreturn]] void in_a_thread_after_memory_ran_out(First first) {
    std::atomic<int> go{0};
    std::atomic<int> answer{-1};
    std::thread thread([&] {
        std::free(std::malloc(1));
        go.store(1);
        while (go.load() == 1) std::this_thread::yield();
        (void)drain_malloc();
        answer.store(first());
    });
    while (go.load() == 0) std::this_thread::yield();
    (void)exhaust_memory();
    go.store(2);
    thread.join();
    _exit(answer.load());
}

}  // namespace base::testing
