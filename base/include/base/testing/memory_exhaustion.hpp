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
    void* held = nullptr;
    for (std::size_t bytes = 1 << 20; bytes >= sizeof(void*); bytes /= 2)
        while (void* more = std::malloc(bytes)) {
            *static_cast<void**>(more) = held;
            held = more;
        }
    return held;
}

// Frees what exhaust_memory took (the cap stays).
inline void give_back_memory(void* held) {
    while (held != nullptr) {
        void* next = *static_cast<void**>(held);
        std::free(held);
        held = next;
    }
}

// In a child: a thread that waited while memory ran out does `first` and the child exits with
// its answer.
template <class First>
[[noreturn]] void in_a_thread_after_memory_ran_out(First first) {
    std::atomic<int> go{0};
    std::atomic<int> answer{-1};
    std::thread thread([&] {
        while (go.load() == 0) std::this_thread::yield();
        answer.store(first());
    });
    (void)exhaust_memory();
    go.store(1);
    thread.join();
    _exit(answer.load());
}

}  // namespace base::testing
